#pragma once
// TfrmFolderScan: the folder scan window. The user picks a top-level folder
// and presses Start; a worker job classifies every message of it and moves
// spam into "Spam (filtered)" (TFolderScanController). Start is enabled only
// for a name the store has (letter case ignored); enabling it again (Stop,
// Cancel, a new choice) stops the run. Stop and Cancel also hide the window,
// and a hidden window shows no result; a visible one tells the folder's
// message count and the spam found in a balloon.
#include "app/AppForm.h"
#include "app/Windows.h"
#include "app/WorkerJobs.h"

#include <atomic>

class QLabel;
class QProgressBar;
class QPushButton;
class TComboBox;
class THintBalloon;

class TfrmFolderScan : public TAppForm {
    Q_OBJECT
public:
    static constexpr const char* kExplanation =
        "When you scan a folder, junk mail will be \r\nmoved to the SPAM folder and good "
        "\r\nmessages will be left in place.";

    explicit TfrmFolderScan(TWindows& windows);
    ~TfrmFolderScan() override;

    void cbFoldersChange();
    void bStartClick();
    void bStopClick();
    void bCancelClick();
    // The program's end: the run is asked to stop; true while a job still runs.
    bool StopJobs();
    // Jobs of the window still running.
    int RunningJobs() const { return FJobs.Running(); }

    TComboBox* cbFolders;
    QProgressBar* ProgressBar1;
    QLabel* lInfo;
    QPushButton* bStart;
    QPushButton* bStop;
    QPushButton* bCancel;
    THintBalloon* ALHintBalloonControl1;

    // Messages moved in the current scan, and the count it set out to look at.
    std::atomic<int> FSpamFound{0};
    std::atomic<int> FScanned{0};

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void CreateControls();
    void FormShow();
    void SetStartEnabled(bool enabled);
    platform::LRESULT WMScanDone(platform::WPARAM wParam, platform::LPARAM lParam);

    TWindows& FWindows;
    TStartSignal FStartSignal;
    TWorkerJobs FJobs;
    TUnregisterFirst FUnregisterFirst{this};
};
