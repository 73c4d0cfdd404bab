/*
 * Lets the user teach from one folder of good mail and one folder of spam, running
 * TTeachController::TeachFolders in a worker job. The job reports through a TTeachView, which
 * queues status texts onto the GUI thread, and it checks a stop function taken from FStartSignal.
 * Enabling Start raises that signal, so Stop, a change of either folder choice, and StopJobs all
 * stop a running job. When the job ends, WM_TEACH_DONE comes back to the window and shows the
 * result balloon.
 */
#include "app/unTeaching.h"

#include "app/MainSpamController.h"
#include "app/TeachController.h"
#include "app/WorkingForm.h"
#include "app/unMain.h"
#include "platform/ui/hintballoon.h"
#include "platform/ui/messagebox.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QShowEvent>
#include <QStatusBar>
#include <QVBoxLayout>

namespace {

// The teaching window's controls, changed on the GUI thread.
class TTeachView : public TQueuedView<ITeachView> {
public:
    TTeachView(TGuiQueue queue, QLabel* info, QProgressBar* bar, std::function<bool()> stopped,
               QLabel* panel0, QLabel* panel1)
        : TQueuedView(std::move(queue), info, bar, std::move(stopped)), FPanels{panel0, panel1} {}

    // panel must be 0 or 1, the two labels the window passes in. The text is converted here so
    // that the queued call owns its own copy.
    void SetStatus(int panel, const std::string& text) override {
        FQueue([label = FPanels[panel], text = QString::fromStdString(text)] {
            label->setText(text);
        });
    }
    void ShowMessage(const std::string& text) override {
        // Not queued: the message box is shown from whichever thread calls this.
        platform::MessageBox(text, kApplicationTitle, platform::MB_OK);
    }

private:
    QLabel* FPanels[2];
};

} // namespace

TfrmTeach::TfrmTeach(TWindows& windows)
    : TAppForm("TfrmTeach", nullptr,
               StayOnTop(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint)),
      FWindows(windows) {
    setWindowTitle(QStringLiteral("Vantor TARNIX"));
    CreateControls();
    FixClientSize(this, 378, 293);
    PlaceInScreenCentre(this);
    // A text change in either combo, or the not-spam list closing up, re-checks Start, and that
    // check also stops a running job.
    connect(cbSpam, &QComboBox::editTextChanged, this, Guarded([this] { UpdateStartButton(); }));
    connect(cbNotSpam, &QComboBox::editTextChanged, this, Guarded([this] { UpdateStartButton(); }));
    connect(cbNotSpam, &TComboBox::closedUp, this, Guarded([this] { UpdateStartButton(); }));
    connect(bStart, &QPushButton::clicked, this, Guarded([this] { bStartClick(); }));
    connect(bStop, &QPushButton::clicked, this, Guarded([this] { bStopClick(); }));
    connect(bCancel, &QPushButton::clicked, this, Guarded([this] { bCancelClick(); }));
    static const TMessageEntry<TfrmTeach> messages[] = {
        {platform::WM_TEACH_DONE, &TfrmTeach::WMTeachDone},
    };
    DeclareMessages(messages);
    // Run after CreateControls, so the combos already show their prompts when FormCreate records
    // them.
    FormCreate();
}

TfrmTeach::~TfrmTeach() = default;

void TfrmTeach::CreateControls() {
    auto* title = MakeTitle(QStringLiteral("Teaching"), this);
    auto* explanation = MakeText(kExplanation, this);
    cbNotSpam = Named(new TComboBox(QStringLiteral("- Select folder of good messages - "), this),
                      "cbNotSpam");
    cbSpam =
        Named(new TComboBox(QStringLiteral("- Select folder containing SPAM -"), this), "cbSpam");
    auto* notSpamLabel = new QLabel(QStringLiteral("Not spam:"), this);
    notSpamLabel->setBuddy(cbNotSpam);
    auto* spamLabel = new QLabel(QStringLiteral("Spam:"), this);
    spamLabel->setBuddy(cbSpam);
    ProgressBar1 = MakeProgressBar(this);
    lInfo = Named(new QLabel(this), "lInfo");
    bStart = Named(new QPushButton(QStringLiteral("Start"), this), "bStart");
    bStop = Named(new QPushButton(QStringLiteral("&Stop"), this), "bStop");
    bCancel = Named(new QPushButton(QStringLiteral("&Cancel"), this), "bCancel");
    bStart->setEnabled(false);
    bStop->setEnabled(false);
    StatusBar1 = Named(new QStatusBar(this), "StatusBar1");
    StatusBar1->setSizeGripEnabled(false);
    for (int panel = 0; panel < 2; ++panel) {
        FPanels[panel] = new QLabel(StatusBar1);
        FPanels[panel]->setFrameShape(QFrame::NoFrame);
    }
    // Panel 0 keeps 130 pixels, and panel 1 takes the rest.
    FPanels[0]->setFixedWidth(130);
    FPanels[1]->setMinimumWidth(50);
    StatusBar1->addWidget(FPanels[0]);
    StatusBar1->addWidget(FPanels[1], 1); // the last panel reaches the right edge
    FPanels[0]->setText(QStringLiteral("Select folders!"));
    ALHintBalloonControl1 = Named(new THintBalloon(this), "ALHintBalloonControl1");
    ALHintBalloonControl1->Duration = 20000;

    auto* grid = new QGridLayout;
    grid->setContentsMargins(12, 12, 12, 4);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(6);
    grid->addWidget(MakePicture(this), 0, 0, 2, 1);
    grid->addWidget(title, 0, 1, 1, 2);
    grid->addWidget(explanation, 1, 1, 1, 2);
    grid->addItem(new QSpacerItem(0, 6), 2, 0);
    grid->addWidget(notSpamLabel, 3, 0, 1, 2);
    grid->addWidget(cbNotSpam, 3, 2);
    grid->addWidget(spamLabel, 4, 0, 1, 2);
    grid->addWidget(cbSpam, 4, 2);
    grid->addItem(new QSpacerItem(0, 6), 5, 0);
    grid->addWidget(ProgressBar1, 6, 0, 1, 3);
    grid->addWidget(lInfo, 7, 0, 1, 3);
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(8, 1);
    auto* buttons = MakeButtonRow({bStart, bStop, bCancel});
    buttons->setContentsMargins(12, 0, 12, 6);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addLayout(grid, 1);
    root->addLayout(buttons);
    root->addWidget(StatusBar1);
}

void TfrmTeach::FormCreate() {
    // The prompts are what the combos show before a folder is chosen; UpdateStartButton compares
    // against them to tell that no choice has been made.
    FSpamPrompt = cbSpam->currentText();
    FNotSpamPrompt = cbNotSpam->currentText();
    lInfo->clear();
}

void TfrmTeach::showEvent(QShowEvent* event) {
    TAppForm::showEvent(event);
    RunOnShow(event, [this] { FormShow(); });
}

// Prepares the window each time it is shown; a tool window has no taskbar
// button to hide.
void TfrmTeach::FormShow() {
    // Each show begins with Stop disabled and both folder lists refilled from the store, or
    // emptied if there is no store yet.
    bStop->setEnabled(false);
    std::vector<std::string> names;
    std::string text;
    if (TStorvane* store = FWindows.MainSpam->Controller().FStorvane.get())
        store->GetFolderNames(names, text);
    cbSpam->SetItems(names);
    cbNotSpam->SetItems(names);
    CentreOnMailClient(this);
    BringForward(this);
    lInfo->setText(QStringLiteral("Click start to begin!"));
    cbNotSpam->setFocus(Qt::OtherFocusReason);
    // WMTeachDone renames the button to Ok, and each show names it back to Cancel.
    bCancel->setText(QStringLiteral("&Cancel"));
}

void TfrmTeach::SetStartEnabled(bool enabled) {
    bStart->setEnabled(enabled);
    // Raising the signal is what a running job's stop check sees. Disabling raises nothing, so a
    // job that has just started keeps going.
    if (enabled)
        FStartSignal.Raise();
}

void TfrmTeach::UpdateStartButton() {
    bStop->setEnabled(false);
    SetStartEnabled(true); // which stops a run
    const QString spam = cbSpam->currentText();
    const QString notSpam = cbNotSpam->currentText();
    // For example, choosing the same folder in both combos gives false, and so does leaving either
    // combo on its prompt.
    bool startable = spam != FSpamPrompt && notSpam != FNotSpamPrompt && spam != notSpam;
    TStorvane* store = FWindows.MainSpam->Controller().FStorvane.get();
    if (startable)
        startable = store && store->HasFolder(FolderName(spam));
    if (startable)
        startable = store->HasFolder(FolderName(notSpam));
    bStart->setEnabled(startable);
}

void TfrmTeach::bStartClick() {
    TMainSpamController& main = FWindows.MainSpam->Controller();
    if (!main.FStorvane || !main.FSpamManager)
        return; // not initialised yet, or shut down already
    // Start is disabled before the job begins, so a second click cannot start another run
    // alongside this one.
    SetStartEnabled(false);
    // The folder names and the controls are taken now, on the GUI thread. The store and the
    // manager are handed over as raw pointers taken from the main controller.
    FJobs.Start(
        [store = main.FStorvane.get(), manager = main.FSpamManager.get(),
         notSpam = FolderName(cbNotSpam->currentText()), spam = FolderName(cbSpam->currentText()),
         separator = DecimalSeparator(), queue = TGuiQueue(this), info = lInfo, bar = ProgressBar1,
         stopped = FStartSignal.ForRun(), panel0 = FPanels[0], panel1 = FPanels[1]] {
            TTeachView view(queue, info, bar, stopped, panel0, panel1);
            TTeachController(*store, *manager, separator).TeachFolders(notSpam, spam, view);
        },
        handle(), platform::WM_TEACH_DONE);
    bStop->setEnabled(true);
}

void TfrmTeach::bStopClick() {
    // The job stops at its next check. Its WM_TEACH_DONE still arrives and shows the balloon if
    // the window is visible.
    SetStartEnabled(true);
    bStop->setEnabled(false);
    lInfo->clear();
}

void TfrmTeach::bCancelClick() {
    hide();
}

bool TfrmTeach::StopJobs() {
    FStartSignal.Raise();
    // Does not wait; the return value tells the caller whether the job is still running.
    return FJobs.Running() > 0;
}

QString TfrmTeach::StatusText(int panel) const {
    return FPanels[panel]->text();
}

// The window's cancel button.
void TfrmTeach::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Clicking the button runs bCancelClick the same way whether it reads Cancel or Ok.
        bCancel->click();
        return;
    }
    TAppForm::keyPressEvent(event);
}

platform::LRESULT TfrmTeach::WMTeachDone(platform::WPARAM, platform::LPARAM) {
    if (!isVisible())
        return 0; // hidden with Cancel during the run
    BringForward(this);
    ALHintBalloonControl1->ShowTextHintBalloon(QStringLiteral("Results"), QLatin1String(kFinished),
                                               bCancel, 50, 50, 400, THintBalloon::bkInformation);
    // The run is over, so Cancel becomes Ok until the next show.
    bCancel->setText(QStringLiteral("&Ok"));
    return 0;
}
