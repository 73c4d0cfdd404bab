#pragma once
// TfrmVtFiltrum: the tray window, the program's main window. It is never
// shown; closing it ends the program.
//
// It holds the program-wide state (the counters the spam manager keeps up,
// `memberid`, `installDate`, the program folder), writes what the toolbar
// add-in reads at every start, starts and stops the add-in's hook library,
// keeps the tray icon with its menu, and runs the shutdown when it closes,
// for whatever reason: the menu's Close (refused while the mail client
// runs), a termination signal, or the end of the desktop session.
#include "app/AppForm.h"
#include "app/Windows.h"
#include "engine/unSpamManager.h"
#include "platform/win/toolbar.h"

#include <atomic>
#include <cstdint>
#include <string>

class QPushButton;
class TTrayIcon;

class TfrmVtFiltrum : public TAppForm, public ISpamCounters {
    Q_OBJECT
public:
    static constexpr const char* kCannotClose =
        "This application cannot be closed if Outlook Express is running";

    // `hookLibrary`: the toolbar add-in's hook library, by file name.
    TfrmVtFiltrum(TWindows& windows, std::string hookLibrary = platform::kHookLibrary);
    ~TfrmVtFiltrum() override;

    // The counters: changed by engine calls on any thread (under the
    // engine's lock), read by the windows.
    std::int32_t ScanCount() const override { return FScanCount; }
    void IncrementScanCount() override { Increment(FScanCount); }
    std::int32_t SpamCount() const override { return FSpamCount; }
    void IncrementSpamCount() override { Increment(FSpamCount); }
    std::int32_t SavedScanCount() const override { return FSavedScanCount; }
    void SetSavedScanCount(std::int32_t count) override { FSavedScanCount = count; }

    // The tray menu.
    void Folderscan1Click();
    void Configure1Click();
    void eaching1Click();
    void est1Click();
    void Close1Click();
    // The hook library's start and stop.
    void bInstallClick();
    void bUninstallClick();

    // Closes the window, which shuts the program down, once the engine call
    // that is running (if any) has returned. Also for signals and the end of
    // the session: no close rule applies.
    void CloseWhenIdle();
    bool Closed() const { return FClosed; }

    TTrayIcon* TrayIcon() const { return FTrayIcon; }

    std::string FMemberId;
    std::string FExeDir;
    std::string FInstallDate;
    std::int32_t FBaseButtonCount = 0;
    QPushButton* bInstall;
    QPushButton* bUninstall;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    static void Increment(std::atomic<std::int32_t>& counter);
    void FormCreate();
    void FormClose();
    platform::LRESULT WMTrayNoop(platform::WPARAM wParam, platform::LPARAM lParam);

    TWindows& FWindows;
    platform::HookLibrary FHookLibrary;
    TTrayIcon* FTrayIcon;
    std::atomic<std::int32_t> FSpamCount{0};
    std::atomic<std::int32_t> FScanCount{0};
    std::atomic<std::int32_t> FSavedScanCount{0};
    bool FClosed = false;
    TUnregisterFirst FUnregisterFirst{this};
};
