/*
 * Runs the hidden tray window. At construction it wires the two hook buttons and the five tray
 * menu actions to their handlers through Guarded, declares its window message table, loads the
 * saved program state, starts the hook library and then shows the tray icon. The counters are
 * atomics that any thread bumps with a compare-and-swap loop. Closing goes through CloseWhenIdle,
 * which polls until no worker job and no controller call is running and then calls close().
 * closeEvent leads to FormClose, which shuts down the settings window's work, stops the hook and
 * ends the event loop, only once because of FClosed.
 */
#include "app/Unit1.h"

#include "app/ProgramState.h"
#include "app/TrayIcon.h"
#include "app/unFolderScan.h"
#include "app/unMain.h"
#include "app/unTeaching.h"
#include "integration/MailClientAutomation.h"
#include "platform/core/dynlib.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QPushButton>
#include <QTimer>

TfrmVtFiltrum::TfrmVtFiltrum(TWindows& windows, std::string hookLibrary)
    : TAppForm("TfrmVtFiltrum"), FWindows(windows), FHookLibrary(std::move(hookLibrary)),
      FTrayIcon(new TTrayIcon(this)) {
    setWindowTitle(QStringLiteral("Vantor Black List"));
    bInstall = new QPushButton(QStringLiteral("Start"), this);
    bInstall->setObjectName(QStringLiteral("bInstall"));
    bInstall->setVisible(false);
    bUninstall = new QPushButton(QStringLiteral("Stop"), this);
    bUninstall->setObjectName(QStringLiteral("bUninstall"));
    // The Start button stays hidden, and Stop is placed just below where Start would sit, using
    // Start's preferred height.
    bUninstall->move(0, bInstall->sizeHint().height());

    connect(bInstall, &QPushButton::clicked, this, Guarded([this] { bInstallClick(); }));
    connect(bUninstall, &QPushButton::clicked, this, Guarded([this] { bUninstallClick(); }));
    connect(FTrayIcon->Folderscan1, &QAction::triggered, this,
            Guarded([this] { Folderscan1Click(); }));
    connect(FTrayIcon->Configure1, &QAction::triggered, this,
            Guarded([this] { Configure1Click(); }));
    connect(FTrayIcon->eaching1, &QAction::triggered, this, Guarded([this] { eaching1Click(); }));
    connect(FTrayIcon->est1, &QAction::triggered, this, Guarded([this] { est1Click(); }));
    connect(FTrayIcon->Close1, &QAction::triggered, this, Guarded([this] { Close1Click(); }));

    static const TMessageEntry<TfrmVtFiltrum> messages[] = {
        {platform::WM_TRAY_NOOP, &TfrmVtFiltrum::WMTrayNoop},
    };
    DeclareMessages(messages);
    // FormCreate ends by starting the hook library with this window's handle, so the hook runs
    // before the tray icon is shown.
    FormCreate();
    FTrayIcon->Show();
}

TfrmVtFiltrum::~TfrmVtFiltrum() = default;

void TfrmVtFiltrum::Increment(std::atomic<std::int32_t>& counter) {
    // Wraps at 32 bits, as the counters always did.
    std::int32_t value = counter.load();
    // Retries until no other thread has changed the value in between. The add is done in unsigned
    // arithmetic, so 2147483647 wraps to -2147483648 instead of overflowing a signed int.
    while (!counter.compare_exchange_weak(
        value, static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1u))) {
    }
}

void TfrmVtFiltrum::FormCreate() {
    FBaseButtonCount = kBaseButtonCount;
    TProgramState state = LoadProgramState(platform::ProgramDirectory());
    FExeDir = state.ExeDir;
    FInstallDate = state.InstallDate;
    FSpamCount = state.SpamCount;
    FScanCount = state.ScanCount;
    // The saved scan count starts equal to the loaded scan count.
    FSavedScanCount = state.ScanCount;
    FMemberId = state.MemberId;
    ClearDialogReports();
    bInstallClick();
}

void TfrmVtFiltrum::bInstallClick() {
    FHookLibrary.Start(handle());
}

void TfrmVtFiltrum::bUninstallClick() {
    FHookLibrary.Stop();
}

// Hidden and shown again, so that the window's opening actions run again.
void TfrmVtFiltrum::Folderscan1Click() {
    FWindows.FolderScan->hide();
    FWindows.FolderScan->show();
}

void TfrmVtFiltrum::Configure1Click() {
    FWindows.MainSpam->hide();
    FWindows.MainSpam->show();
}

void TfrmVtFiltrum::eaching1Click() {
    FWindows.Teach->hide();
    FWindows.Teach->show();
}

// The settings window on its developer page.
void TfrmVtFiltrum::est1Click() {
    Configure1Click();
    FWindows.MainSpam->SelectLastNode();
    FWindows.MainSpam->tvDirClick();
}

void TfrmVtFiltrum::Close1Click() {
    // A nonzero handle means the mail client's main window exists, so the program stays open and
    // only shows a message.
    if (FindMailClientMainWindow() != 0) {
        platform::MessageBox(kCannotClose, "Vantor Quillon", platform::MB_OK);
        return;
    }
    CloseWhenIdle();
}

void TfrmVtFiltrum::CloseWhenIdle() {
    if (FClosed)
        return;
    // An engine call below us on the stack lets events run while it parses,
    // and the working windows' jobs use the engine and the store: neither
    // may go before they return. The jobs are asked to stop first.
    const bool working = AskWorkingWindowsToStop(FWindows);
    if (working || (FWindows.MainSpam && FWindows.MainSpam->Controller().Busy())) {
        // Retried every 10 ms from the event loop until both are idle. The FClosed check above
        // ends this polling once the window has been closed some other way.
        QTimer::singleShot(10, this, [this] { CloseWhenIdle(); });
        return;
    }
    close();
}

void TfrmVtFiltrum::closeEvent(QCloseEvent* event) {
    FormClose();
    event->accept();
}

// Whatever closes the tray window ends the program, in this order.
void TfrmVtFiltrum::FormClose() {
    if (FClosed)
        return;
    // Set before the shutdown steps, so a second close event or a pending CloseWhenIdle does
    // nothing.
    FClosed = true;
    if (FWindows.MainSpam)
        FWindows.MainSpam->Shutdown();
    bUninstallClick();
    // exit only asks the event loop to end, so the accept in closeEvent still runs after this
    // returns.
    QCoreApplication::exit(0);
}

platform::LRESULT TfrmVtFiltrum::WMTrayNoop(platform::WPARAM, platform::LPARAM) {
    return 0;
}
