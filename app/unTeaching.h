#pragma once
// TfrmTeach: the teaching window. The user picks a folder of good mail and a
// folder of spam and presses Start; a worker job teaches both
// (TTeachController) while the window shows its progress. Start may be
// pressed only for two different folders of the store; it is enabled again
// by Stop or by a change of either choice, and that is what stops a run.
// Cancel only hides the window; a run goes on meanwhile. The end of a run
// (also a stopped one) is told in a balloon when the window is visible.
#include "app/AppForm.h"
#include "app/Windows.h"
#include "app/WorkerJobs.h"

#include <QString>

class QLabel;
class QProgressBar;
class QPushButton;
class QStatusBar;
class TComboBox;
class THintBalloon;

class TfrmTeach : public TAppForm {
    Q_OBJECT
public:
    static constexpr const char* kExplanation =
        "To get better SPAM filtering, you should tell the \r\nthe engine what is SPAM and what "
        "is not. This \r\ncan be done by selecting a folder containing \r\ngood messages and a "
        "folder containing SPAM. ";
    static constexpr const char* kFinished = "Teaching finished successfully! ";

    explicit TfrmTeach(TWindows& windows);
    ~TfrmTeach() override;

    void UpdateStartButton();
    void bStartClick();
    void bStopClick();
    void bCancelClick();
    // The program's end: the run is asked to stop; true while a job still runs.
    bool StopJobs();
    // Jobs of the window still running.
    int RunningJobs() const { return FJobs.Running(); }
    // The text of status panel 0 or 1.
    QString StatusText(int panel) const;

    TComboBox* cbNotSpam;
    TComboBox* cbSpam;
    QProgressBar* ProgressBar1;
    QLabel* lInfo;
    QPushButton* bStart;
    QPushButton* bStop;
    QPushButton* bCancel;
    QStatusBar* StatusBar1;
    THintBalloon* ALHintBalloonControl1;

    QString FSpamPrompt;
    QString FNotSpamPrompt;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void CreateControls();
    void FormCreate();
    void FormShow();
    // bStart's enabled state; enabling it stops the run.
    void SetStartEnabled(bool enabled);
    platform::LRESULT WMTeachDone(platform::WPARAM wParam, platform::LPARAM lParam);

    TWindows& FWindows;
    QLabel* FPanels[2] = {};
    TStartSignal FStartSignal;
    TWorkerJobs FJobs;
    TUnregisterFirst FUnregisterFirst{this};
};
