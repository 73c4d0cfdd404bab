/*
 * Runs the white list build on a worker job and reports its end through a window message.
 * bStartClick checks that the controller has a store and a spam manager, disables Start, and hands
 * the job raw pointers, widgets and the current run's stop flag from FStartSignal. Raising that
 * signal is how Stop, Cancel, StopJobs and the view's end callback all end a run. When the job
 * returns, FJobs posts WM_BUILD_DONE to this window's handle. WMBuildDone then marks the sender
 * lists changed and shows the result, but only while the window is still visible.
 */
#include "app/unBuildWhiteList.h"

#include "app/MainSpamController.h"
#include "app/TrayIcon.h"
#include "app/Unit1.h"
#include "app/WhiteListController.h"
#include "app/WorkingForm.h"
#include "app/unMain.h"
#include "platform/ui/hintballoon.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QShowEvent>
#include <QSystemTrayIcon>
#include <mutex>

TfrmBuildWhiteList::TfrmBuildWhiteList(TWindows& windows)
    : TAppForm("TfrmBuildWhiteList", nullptr,
               StayOnTop(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint)),
      FWindows(windows) {
    setWindowTitle(QStringLiteral("Vantor TARNIX"));
    CreateControls();
    FixClientSize(this, 283, 141);
    PlaceInScreenCentre(this);
    connect(bStart, &QPushButton::clicked, this, Guarded([this] { bStartClick(); }));
    connect(bStop, &QPushButton::clicked, this, Guarded([this] { bStopClick(); }));
    connect(bCancel, &QPushButton::clicked, this, Guarded([this] { bCancelClick(); }));
    // The table is shared by every instance; it maps WM_BUILD_DONE to WMBuildDone, and
    // DeclareMessages registers it for this window.
    static const TMessageEntry<TfrmBuildWhiteList> messages[] = {
        {platform::WM_BUILD_DONE, &TfrmBuildWhiteList::WMBuildDone},
    };
    DeclareMessages(messages);
}

TfrmBuildWhiteList::~TfrmBuildWhiteList() = default;

void TfrmBuildWhiteList::CreateControls() {
    ProgressBar1 = MakeProgressBar(this);
    lInfo = Named(new QLabel(QStringLiteral("Click start to begin"), this), "lInfo");
    bStart = Named(new QPushButton(QStringLiteral("&Start"), this), "bStart");
    bStop = Named(new QPushButton(QStringLiteral("&Stop"), this), "bStop");
    bCancel = Named(new QPushButton(QStringLiteral("&Cancel"), this), "bCancel");
    // Stop is enabled only while a run is in progress; bStartClick turns it on.
    bStop->setEnabled(false);
    ALHintBalloonControl1 = Named(new THintBalloon(this), "ALHintBalloonControl1");
    ALHintBalloonControl1->Duration = 20000;

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(5);
    grid->addWidget(MakePicture(this), 0, 0, 2, 1);
    grid->addWidget(MakeTitle(QStringLiteral("Building white list"), this), 0, 1);
    grid->addWidget(MakeText(kExplanation, this), 1, 1);
    grid->addWidget(ProgressBar1, 2, 0, 1, 2);
    grid->addWidget(lInfo, 3, 0, 1, 2);
    auto* buttons = MakeButtonRow({bStart, bStop, bCancel});
    grid->addLayout(buttons, 4, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(3, 1);
}

void TfrmBuildWhiteList::showEvent(QShowEvent* event) {
    TAppForm::showEvent(event);
    RunOnShow(event, [this] { FormShow(); });
}

void TfrmBuildWhiteList::FormShow() {
    ProgressBar1->setValue(0);
    lInfo->setText(QStringLiteral("Click start to begin"));
    CentreOnMailClient(this);
    BringForward(this);
    // WMBuildDone changes this caption to Ok after a finished run, so each new showing restores
    // Cancel.
    bCancel->setText(QStringLiteral("&Cancel"));
}

void TfrmBuildWhiteList::SetStartEnabled(bool enabled) {
    bStart->setEnabled(enabled);
    // Making Start pressable again is what tells the running walk to stop, since the run watches
    // the flag it took with ForRun(). Every path that re-enables Start therefore ends the current
    // run. Disabling Start raises nothing.
    if (enabled)
        FStartSignal.Raise();
}

void TfrmBuildWhiteList::bStartClick() {
    TMainSpamController& main = FWindows.MainSpam->Controller();
    if (!main.FStorvane || !main.FSpamManager)
        return; // not initialised yet, or shut down already
    // The walk's first step, taken here so that Start cannot be pressed twice.
    SetStartEnabled(false);
    bStop->setEnabled(true);
    // The job captures pointers and the decimal separator now, on the GUI side, rather than
    // reading the controller later. The view's callback restores the buttons to the state Stop
    // leaves them in.
    FJobs.Start(
        [this, store = main.FStorvane.get(), manager = main.FSpamManager.get(),
         whiteList = &main.FWhiteListItems, separator = DecimalSeparator(), queue = TGuiQueue(this),
         info = lInfo, bar = ProgressBar1, stopped = FStartSignal.ForRun()] {
            TQueuedRunView view(queue, info, bar, stopped, [this] {
                SetStartEnabled(true);
                bStop->setEnabled(false);
            });
            TWhiteListController(*store, *manager, *whiteList, separator).BuildFromSentItems(view);
        },
        handle(), platform::WM_BUILD_DONE);
}

void TfrmBuildWhiteList::bStopClick() {
    SetStartEnabled(true);
    bStop->setEnabled(false);
}

void TfrmBuildWhiteList::bCancelClick() {
    // Cancel is Stop plus hide. A hidden window makes WMBuildDone return without a balloon.
    bStopClick();
    hide();
}

bool TfrmBuildWhiteList::StopJobs() {
    FStartSignal.Raise();
    // Used at program end: the run is asked to stop, and true tells the caller a job is still
    // running.
    return FJobs.Running() > 0;
}

// The window's cancel button.
void TfrmBuildWhiteList::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        bCancel->click();
        return;
    }
    TAppForm::keyPressEvent(event);
}

platform::LRESULT TfrmBuildWhiteList::WMBuildDone(platform::WPARAM, platform::LPARAM) {
    if (!isVisible())
        return 0; // cancelled: what was added is marked changed already
    BringForward(this);
    TMainSpamController& main = FWindows.MainSpam->Controller();
    if (main.FSpamManager) {
        // The sender lists are marked changed under the spam manager's own recursive lock.
        std::lock_guard<std::recursive_mutex> guard(main.FSpamManager->Lock());
        main.FSpamManager->SenderLists().MarkChanged();
    }
    ALHintBalloonControl1->ShowTextHintBalloon(QStringLiteral("Results"), QLatin1String(kFinished),
                                               bCancel, 50, 50, 400, THintBalloon::bkInformation);
    // The finished run leaves Ok as the way to close the window; FormShow turns it back into
    // Cancel.
    bCancel->setText(QStringLiteral("&Ok"));
    // The tray balloon appears only when the settings window is not open.
    if (!FWindows.MainSpam->isVisible())
        FWindows.VtFiltrum->TrayIcon()->ShowBalloon(
            QStringLiteral("Info"), QLatin1String(kBackground), QSystemTrayIcon::Information, 5000);
    return 0;
}
