#pragma once
// TfrmBuildWhiteList: the white list builder. Start walks the Sent Items
// folder on a worker job (TWhiteListController) and adds the recipients of
// the sent mail to the white list; Stop (or Cancel, which also hides the
// window) ends the walk after the current message. A visible window tells
// the end in a balloon, and the tray icon says the program runs on in the
// background when the settings window is not open.
#include "app/AppForm.h"
#include "app/Windows.h"
#include "app/WorkerJobs.h"

class QLabel;
class QProgressBar;
class QPushButton;
class THintBalloon;

class TfrmBuildWhiteList : public TAppForm {
    Q_OBJECT
public:
    static constexpr const char* kExplanation =
        "Build a list of valid sender addresses\r\nbased on your Sent Items forlder!";
    static constexpr const char* kFinished = "The white list has been built successfully! ";
    static constexpr const char* kBackground = "Tarnix is running in the background.";

    explicit TfrmBuildWhiteList(TWindows& windows);
    ~TfrmBuildWhiteList() override;

    // The start button: starts the build (also pressed by the first-run offer).
    void bStartClick();
    void bStopClick();
    void bCancelClick();
    // The program's end: the run is asked to stop; true while a job still runs.
    bool StopJobs();
    // Jobs of the window still running.
    int RunningJobs() const { return FJobs.Running(); }

    QProgressBar* ProgressBar1;
    QLabel* lInfo;
    QPushButton* bStart;
    QPushButton* bStop;
    QPushButton* bCancel;
    THintBalloon* ALHintBalloonControl1;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void CreateControls();
    void FormShow();
    void SetStartEnabled(bool enabled);
    platform::LRESULT WMBuildDone(platform::WPARAM wParam, platform::LPARAM lParam);

    TWindows& FWindows;
    TStartSignal FStartSignal;
    TWorkerJobs FJobs;
    TUnregisterFirst FUnregisterFirst{this};
};
