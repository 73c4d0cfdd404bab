#pragma once
// TMainSpamController: the settings window's work without its widgets.
//
// It owns what the settings window owns for the whole run: the two sender
// lists the engine looks senders up in (and the window's list boxes show),
// the one spam manager, the one store binding and the four folders kept open
// ("Deleted", "Spam", "Spam (filtered)", "Inbox"). It does the deferred
// initialisation, the mark transit through the store's deleted folder, the
// heartbeat's count and save, the analysis of a message source, the one-time
// white list offer's bookkeeping, direct edits of the sender lists, and the
// shutdown of the store and the engine, which ends with one save of the
// knowledge and the counters.
//
// Errors are shown as the system says through the reporter (a message box
// function) and otherwise logged. Everything runs on the GUI thread; the
// engine and the store library have their own locks against the working
// windows' threads.
#include "engine/SortedTextList.h"
#include "engine/unSpamManager.h"
#include "integration/unStorvane.h"
#include "platform/core/hooks.h"
#include "platform/win/winapi.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class TMainSpamController {
public:
    using StoreFactory = std::function<std::unique_ptr<TStorvane>()>;

    // The message texts of this window.
    static constexpr const char* kCannotConnect = "Cannot connect to Outlook Express";
    static constexpr const char* kCannotFindSpamFolder = "Error: cannot find spam folder";
    static constexpr const char* kSourceEmpty = "The message source is empty";
    static constexpr const char* kWhiteListOffer =
        "TARNIX will read your Sent Items folder to build \r\na white list, and to learn NON "
        "Spam characteristics!";
    static constexpr int kHeartbeatInterval = 3000; // ms

    // `counters` (the tray window's) must outlive the controller.
    explicit TMainSpamController(ISpamCounters& counters, StoreFactory makeStore = {},
                                 platform::MessageBoxHook report = {});
    ~TMainSpamController();
    TMainSpamController(const TMainSpamController&) = delete;
    TMainSpamController& operator=(const TMainSpamController&) = delete;

    // The engine's lock, null before the deferred initialisation.
    std::recursive_mutex* EngineLock() const;

    // 0xA2C4, up to the information page: the spam manager with its
    // knowledge, the store and the four folders, the two registrations.
    void DeferredInit(platform::HWND settingsWindow, platform::HWND inboxWatchWindow);

    // 0xA200 / 0xA201: one more pending mark (the caller then has the mail
    // client delete its selected message).
    void MarkSpam() { ++FPendingSpam; }
    void MarkNotSpam() { ++FPendingNotSpam; }
    // WM_NEWMSGS for the deleted folder: the next pending mark takes the
    // message (spam first), teaches it and moves it to "Spam" or back to the
    // Inbox; without a pending mark it is an ordinary deletion.
    void DeletedMessageArrived(std::uint32_t id);

    // One heartbeat tick; true once, at the tick five minutes after start,
    // when the update check is due.
    bool HeartbeatTick();
    // 0xA264: the knowledge and counter save.
    void SaveKnowledge();

    // The analysis of a message source box's text (8-bit): the report, or
    // the empty-source text when it holds fewer than two lines.
    std::string Analyze(const std::string& source);

    // 0xA2C5: whether the white list offer is to be made now, and noting that
    // it was made.
    bool WhiteListOfferDue(bool settingsVisible) const;
    void WhiteListOfferMade();

    // Direct edits of a sender list (under the engine's lock, then
    // MarkChanged). Deleting takes the item at `row` when it still reads
    // `shown`, else the first item that does; nothing when none does.
    void AddToList(TSortedTextList& list, std::string text);
    void DeleteFromList(TSortedTextList& list, int row, const std::string& shown);

    // The filter switches, kept under the program key.
    static bool ReadSwitch(const char* valueName, bool current);
    static void WriteSwitch(const char* valueName, bool on);

    // The shutdown: both registrations undone, the folders closed, the store
    // unloaded (failures swallowed, the rest of these steps skipped); then the
    // knowledge and the counters saved once, and the spam manager freed.
    void Shutdown(platform::HWND settingsWindow, platform::HWND inboxWatchWindow);

    // Marks the time an engine call runs from a window message: the parser
    // lets events run meanwhile, and a shutdown must wait for it to return.
    class TBusy {
    public:
        explicit TBusy(TMainSpamController& owner) : FOwner(owner) { ++FOwner.FBusy; }
        ~TBusy() { --FOwner.FBusy; }

    private:
        TMainSpamController& FOwner;
    };
    bool Busy() const { return FBusy > 0; }

    // The lists first: the spam manager refers to them.
    TSortedTextList FBlackListItems;
    TSortedTextList FWhiteListItems;

    std::int32_t FPendingSpam = 0;
    std::int32_t FPendingNotSpam = 0;
    std::int32_t FTickCount = 0;
    std::unique_ptr<TSpamManager> FSpamManager;
    std::unique_ptr<TStorvane> FStorvane;
    std::uint32_t FDeletedFolder = 0;
    std::uint32_t FSpamFolder = 0;
    std::uint32_t FFilteredFolder = 0;
    std::uint32_t FInboxFolder = 0;

private:
    void Report(const char* text, unsigned flags);
    std::uint32_t OpenFolder(const char* name);
    void Transit(std::uint32_t id, bool spam);

    ISpamCounters& FCounters;
    StoreFactory FMakeStore;
    platform::MessageBoxHook FReport;
    int FBusy = 0;
    bool FSaving = false;
};
