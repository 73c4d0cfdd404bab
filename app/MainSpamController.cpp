/*
 * Holds the spam engine and the store binding behind the settings window. DeferredInit makes the
 * engine, loads the store, opens the four folders and registers the windows for notices on Deleted
 * and Inbox. While a spam or not-spam mark is pending, a message arriving in Deleted is taught to
 * the engine and moved on. The heartbeat, saving, analysis and list edits go through this object,
 * and Shutdown undoes DeferredInit and then makes the last save.
 */
#include "app/MainSpamController.h"

#include "app/AppForm.h"
#include "message/TextLines.h"
#include "platform/core/registry.h"
#include "platform/core/sysutil.h"
#include "platform/win/toolbar.h"

#include <QLoggingCategory>
#include <cmath>
#include <stdexcept>

namespace {

Q_LOGGING_CATEGORY(lcSettings, "tarnix.settings")

using platform::kProgramKey;

} // namespace

TMainSpamController::TMainSpamController(ISpamCounters& counters, StoreFactory makeStore,
                                         platform::MessageBoxHook report)
    : FCounters(counters), FMakeStore(std::move(makeStore)), FReport(std::move(report)) {
    // Empty hooks get the defaults: the real store binding and the platform's message box.
    if (!FMakeStore)
        FMakeStore = [] { return std::make_unique<TStorvane>(); };
    if (!FReport)
        FReport = [](const std::string& text, const std::string& caption, unsigned flags) {
            return platform::MessageBox(text, caption, flags);
        };
}

TMainSpamController::~TMainSpamController() = default;

std::recursive_mutex* TMainSpamController::EngineLock() const {
    // Null until DeferredInit has made the engine; callers then change the lists without a lock.
    return FSpamManager ? &FSpamManager->Lock() : nullptr;
}

void TMainSpamController::Report(const char* text, unsigned flags) {
    FReport(text, kApplicationTitle, flags);
}

std::uint32_t TMainSpamController::OpenFolder(const char* name) {
    std::uint32_t folder = FStorvane->OpenOrCreateFolder(name);
    // 0 stands for a folder that is not open; the caller keeps it, and the later calls on that
    // folder get 0.
    if (folder == 0)
        qCWarning(lcSettings, "the folder \"%s\" is not open; the program runs on without it",
                  name);
    return folder;
}

void TMainSpamController::DeferredInit(platform::HWND settingsWindow,
                                       platform::HWND inboxWatchWindow) {
    FPendingSpam = 0;
    FPendingNotSpam = 0;
    // Only the store part is inside the try; an exception from making or initialising the engine
    // leaves this method.
    FSpamManager = std::make_unique<TSpamManager>(FCounters, FBlackListItems, FWhiteListItems);
    FSpamManager->Init();
    try {
        FStorvane = FMakeStore();
        FStorvane->Load();
        // A library that did not load is only logged; the folders are opened all the same.
        if (!FStorvane->Loaded())
            qCWarning(lcSettings, "the store library could not be loaded; no folder is watched");
        FDeletedFolder = OpenFolder("Deleted");
        FStorvane->RegisterNotification(FDeletedFolder, settingsWindow);
        FSpamFolder = OpenFolder("Spam");
        FFilteredFolder = OpenFolder("Spam (filtered)");
        FInboxFolder = OpenFolder("Inbox");
        FStorvane->RegisterNotification(FInboxFolder, inboxWatchWindow);
    } catch (const std::exception& error) {
        qCWarning(lcSettings, "the store could not be opened: %s", error.what());
        Report(kCannotConnect, platform::MB_OK);
    }
}

void TMainSpamController::DeletedMessageArrived(std::uint32_t id) {
    // The mark is taken before the work: teaching lets events run, and an
    // arrival handled meanwhile must not take the same mark again.
    if (FPendingSpam > 0) {
        --FPendingSpam;
        Transit(id, true);
    } else if (FPendingNotSpam > 0) {
        --FPendingNotSpam;
        Transit(id, false);
    }
}

void TMainSpamController::Transit(std::uint32_t id, bool spam) {
    try {
        if (!FStorvane || !FSpamManager)
            throw std::runtime_error("the store is not open");
        // Held across both the teaching and the move.
        TBusy busy(*this);
        {
            TStoreText text(FStorvane->GetMessage(FDeletedFolder, id), TFreeMem{FStorvane.get()});
            if (text) {
                if (spam)
                    FSpamManager->LearnSpam(text.get());
                else
                    FSpamManager->LearnNotSpam(text.get());
            } else {
                qCWarning(lcSettings, "marked message %u could not be read; nothing was learned",
                          id);
            }
        }
        // The move happens even when the text could not be read, so the message leaves Deleted
        // either way: spam goes to Spam, not spam goes to Inbox.
        FStorvane->MoveMessage(FDeletedFolder, spam ? FSpamFolder : FInboxFolder, id);
    } catch (const std::exception& error) {
        qCWarning(lcSettings, "marked message %u: %s", id, error.what());
        // Every failure here, including a store that is not open, shows the same box.
        Report(kCannotFindSpamFolder, platform::MB_OK);
    }
}

bool TMainSpamController::HeartbeatTick() {
    ++FTickCount;
    const int ticksPerMinute = static_cast<int>(std::lround(60000.0 / kHeartbeatInterval));
    // True only on the one tick that reaches five minutes, because the count keeps rising; with a
    // 1000 ms interval that is tick 300, and every tick after it answers false.
    return FTickCount == 5 * ticksPerMinute;
}

void TMainSpamController::SaveKnowledge() {
    // A save failure shows a box, whose event loop goes on ticking: a save
    // that comes up meanwhile is left to the next tick.
    if (!FSpamManager || FSaving)
        return;
    FSaving = true;
    TBusy busy(*this);
    try {
        FSpamManager->SaveKnowledge();
    } catch (...) {
        // Cleared on the failure path before rethrowing, so a later tick can save again.
        FSaving = false;
        throw;
    }
    FSaving = false;
}

std::string TMainSpamController::Analyze(const std::string& source) {
    // A source of fewer than two lines is answered without the engine, even before it exists.
    if (SplitLines(source).size() < 2)
        return kSourceEmpty;
    if (!FSpamManager)
        throw std::runtime_error("the spam manager is not ready yet");
    TBusy busy(*this);
    std::string report;
    FSpamManager->AnalyzeMessage(source, report);
    return report;
}

bool TMainSpamController::WhiteListOfferDue(bool settingsVisible) const {
    // A missing value reads as "0", so the offer is due until WhiteListOfferMade has written "1".
    return !FlagToBool(RegReadString(kProgramKey, "whitelistbuilt", "0")) && !settingsVisible;
}

void TMainSpamController::WhiteListOfferMade() {
    RegWriteString(kProgramKey, "whitelistbuilt", "1");
}

void TMainSpamController::AddToList(TSortedTextList& list, std::string text) {
    std::recursive_mutex* lock = EngineLock();
    std::unique_lock<std::recursive_mutex> guard;
    if (lock)
        guard = std::unique_lock<std::recursive_mutex>(*lock);
    list.Add(std::move(text));
    if (FSpamManager)
        FSpamManager->SenderLists().MarkChanged();
}

void TMainSpamController::DeleteFromList(TSortedTextList& list, int row, const std::string& shown) {
    std::recursive_mutex* lock = EngineLock();
    std::unique_lock<std::recursive_mutex> guard;
    if (lock)
        guard = std::unique_lock<std::recursive_mutex>(*lock);
    // The view may not have caught up with a change a worker made.
    if (row < 0 || row >= list.Count() || list.Strings(row) != shown) {
        row = -1;
        for (int i = 0; i < list.Count() && row < 0; ++i)
            if (list.Strings(i) == shown)
                row = i;
        if (row < 0)
            return;
    }
    list.Delete(row);
    if (FSpamManager)
        FSpamManager->SenderLists().MarkChanged();
}

bool TMainSpamController::ReadSwitch(const char* valueName, bool current) {
    // The current setting is the default when the value is missing.
    return FlagToBool(RegReadString(kProgramKey, valueName, BoolToFlag(current)));
}

void TMainSpamController::WriteSwitch(const char* valueName, bool on) {
    RegWriteString(kProgramKey, valueName, BoolToFlag(on));
}

void TMainSpamController::Shutdown(platform::HWND settingsWindow, platform::HWND inboxWatchWindow) {
    if (FStorvane) {
        try {
            FStorvane->UnRegisterNotification(FDeletedFolder, settingsWindow);
            FStorvane->UnRegisterNotification(FInboxFolder, inboxWatchWindow);
            for (std::uint32_t* folder :
                 {&FInboxFolder, &FFilteredFolder, &FSpamFolder, &FDeletedFolder}) {
                FStorvane->CloseFolder(*folder);
                *folder = 0;
            }
            FStorvane->Unload();
            FStorvane.reset();
        } catch (const std::exception& error) {
            // An exception here skips the remaining store steps and leaves the binding in place;
            // the knowledge is still saved below.
            qCWarning(lcSettings, "closing the store: %s", error.what());
        }
    }
    // What was learned and counted since the last heartbeat save reaches the
    // disk and the settings now, after the store is closed.
    if (FSpamManager) {
        try {
            FSpamManager->FlushKnowledge();
            FSpamManager->SaveKnowledge();
        } catch (const std::exception& error) {
            qCWarning(lcSettings, "the last save failed: %s", error.what());
        }
        // Dropped even after a failed save, so EngineLock answers null from here on.
        FSpamManager.reset();
    }
}
