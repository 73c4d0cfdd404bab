/*
 * Lets the user pick a folder and scans it on a worker job, reporting the end through
 * WM_SCAN_DONE. Start is enabled only while the box holds a name the store has; cbFoldersChange
 * re-checks this on every edit. Enabling Start raises FStartSignal, which stops a running scan.
 * bStartClick resets the atomic counters FScanned and FSpamFound, which the job then updates
 * through references while the GUI thread may read them. WMScanDone reads the counters into the
 * result balloon only if the window is still visible, since Stop and Cancel both hide it.
 */
#include "app/unFolderScan.h"

#include "app/FolderScanController.h"
#include "app/MainSpamController.h"
#include "app/WorkingForm.h"
#include "app/unMain.h"
#include "platform/ui/hintballoon.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QShowEvent>

TfrmFolderScan::TfrmFolderScan(TWindows& windows)
    : TAppForm("TfrmFolderScan", nullptr,
               StayOnTop(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint)),
      FWindows(windows) {
    setWindowTitle(QStringLiteral("Vantor TARNIX"));
    CreateControls();
    FixClientSize(this, 254, 188);
    PlaceInScreenCentre(this);
    // Every keystroke or selection in the box re-checks whether Start may be pressed.
    connect(cbFolders, &QComboBox::editTextChanged, this, Guarded([this] { cbFoldersChange(); }));
    connect(bStart, &QPushButton::clicked, this, Guarded([this] { bStartClick(); }));
    connect(bStop, &QPushButton::clicked, this, Guarded([this] { bStopClick(); }));
    connect(bCancel, &QPushButton::clicked, this, Guarded([this] { bCancelClick(); }));
    static const TMessageEntry<TfrmFolderScan> messages[] = {
        {platform::WM_SCAN_DONE, &TfrmFolderScan::WMScanDone},
    };
    DeclareMessages(messages);
}

TfrmFolderScan::~TfrmFolderScan() = default;

void TfrmFolderScan::CreateControls() {
    cbFolders =
        Named(new TComboBox(QStringLiteral("- Select folder to scan -"), this), "cbFolders");
    ProgressBar1 = MakeProgressBar(this);
    lInfo = Named(new QLabel(this), "lInfo");
    bStart = Named(new QPushButton(QStringLiteral("&Start"), this), "bStart");
    bStop = Named(new QPushButton(QStringLiteral("&Stop"), this), "bStop");
    bCancel = Named(new QPushButton(QStringLiteral("&Cancel"), this), "bCancel");
    // Start stays disabled until the box holds a folder name the store knows.
    bStart->setEnabled(false);
    bStop->setEnabled(false);
    ALHintBalloonControl1 = Named(new THintBalloon(this), "ALHintBalloonControl1");
    ALHintBalloonControl1->Duration = 20000;

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(5);
    grid->addWidget(MakePicture(this), 0, 0, 2, 1);
    grid->addWidget(MakeTitle(QStringLiteral("Folder scan"), this), 0, 1);
    grid->addWidget(MakeText(kExplanation, this), 1, 1);
    grid->addWidget(cbFolders, 2, 0, 1, 2);
    grid->addWidget(ProgressBar1, 3, 0, 1, 2);
    grid->addWidget(lInfo, 4, 0, 1, 2);
    auto* buttons = MakeButtonRow({bStart, bStop, bCancel});
    grid->addLayout(buttons, 5, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(4, 1);
}

void TfrmFolderScan::showEvent(QShowEvent* event) {
    TAppForm::showEvent(event);
    RunOnShow(event, [this] { FormShow(); });
}

void TfrmFolderScan::FormShow() {
    bCancel->setText(QStringLiteral("&Cancel"));
    ProgressBar1->setValue(0);
    lInfo->setText(QStringLiteral("Click here to start"));
    std::vector<std::string> names;
    std::string text;
    // Without a store the names stay empty, so the box is filled with an empty list.
    if (TStorvane* store = FWindows.MainSpam->Controller().FStorvane.get())
        store->GetFolderNames(names, text);
    // The list is refilled at each showing, so the names reflect the store as it is now.
    cbFolders->SetItems(names);
    CentreOnMailClient(this);
    BringForward(this);
    cbFolders->setFocus(Qt::OtherFocusReason);
}

void TfrmFolderScan::SetStartEnabled(bool enabled) {
    bStart->setEnabled(enabled);
    if (enabled)
        FStartSignal.Raise();
}

void TfrmFolderScan::cbFoldersChange() {
    TStorvane* store = FWindows.MainSpam->Controller().FStorvane.get();
    // HasFolder decides on the name FolderName derives from the box. A known name re-enables
    // Start, and that raises the stop signal, so changing the choice during a run ends it.
    SetStartEnabled(store && store->HasFolder(FolderName(cbFolders->currentText())));
}

void TfrmFolderScan::bStartClick() {
    // The counters are zeroed before any check, so a start that is refused still leaves zeros.
    FSpamFound = 0;
    FScanned = 0;
    TMainSpamController& main = FWindows.MainSpam->Controller();
    if (!main.FStorvane || !main.FSpamManager)
        return; // not initialised yet, or shut down already
    const std::string folder = FolderName(cbFolders->currentText());
    // The folder is checked here as well as in cbFoldersChange, so a direct call with an unknown
    // name starts nothing.
    if (!main.FStorvane->HasFolder(folder))
        return;
    // The run's first step, taken here so that Start cannot be pressed twice.
    SetStartEnabled(false);
    bStop->setEnabled(true);
    // The folder name is captured by value, so editing the box during the run does not change what
    // is scanned. The counters are reached through `this` and written by ScanFolder from the
    // worker.
    FJobs.Start(
        [this, store = main.FStorvane.get(), manager = main.FSpamManager.get(), folder,
         separator = DecimalSeparator(), queue = TGuiQueue(this), info = lInfo, bar = ProgressBar1,
         stopped = FStartSignal.ForRun()] {
            // When the run ends, the callback restores Start and turns Stop off, the same state
            // bStopClick leaves.
            TQueuedRunView view(queue, info, bar, stopped, [this] {
                SetStartEnabled(true);
                bStop->setEnabled(false);
            });
            TFolderScanController(*store, *manager, separator)
                .ScanFolder(folder, view, FScanned, FSpamFound);
        },
        handle(), platform::WM_SCAN_DONE);
}

void TfrmFolderScan::bStopClick() {
    SetStartEnabled(true);
    bStop->setEnabled(false);
    // Stop hides the window as well, so a stopped scan shows no result balloon.
    hide();
}

void TfrmFolderScan::bCancelClick() {
    bStopClick();
    hide();
}

bool TfrmFolderScan::StopJobs() {
    // Used at program end: the run is asked to stop, and true tells the caller a job is still
    // running.
    FStartSignal.Raise();
    return FJobs.Running() > 0;
}

// The window's cancel button.
void TfrmFolderScan::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        bCancel->click();
        return;
    }
    TAppForm::keyPressEvent(event);
}

platform::LRESULT TfrmFolderScan::WMScanDone(platform::WPARAM, platform::LPARAM) {
    if (!isVisible())
        return 0; // hidden by Stop or Cancel
    BringForward(this);
    // The balloon points at the folder box and shows the scanned and spam counts as the job left
    // them.
    ALHintBalloonControl1->ShowTextHintBalloon(
        QStringLiteral("Results"),
        QStringLiteral("Folderscan finished successfully! \nScanned %1 messages and found %2 spam.")
            .arg(FScanned.load())
            .arg(FSpamFound.load()),
        cbFolders, 50, 50, 400, THintBalloon::bkInformation);
    // After a finished scan the close button reads Ok; FormShow turns it back into Cancel at the
    // next showing.
    bCancel->setText(QStringLiteral("&Ok"));
    return 0;
}
