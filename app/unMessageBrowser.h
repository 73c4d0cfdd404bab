#pragma once
// TfrmMessageBrowser: the message browser. The user picks a top-level
// folder and presses Open; a worker job lists its messages (sender,
// subject, date, and the store id in a hidden column) into the list, after
// what it already holds (TBrowserController). The user selects a row and
// presses Analyze: the message goes to the settings window, which shows it
// and the report of its analysis on its Results page. Ok stops every load of
// the window and hides it. Changing the folder choice empties the list.
#include "app/AppForm.h"
#include "app/Windows.h"
#include "app/WorkerJobs.h"

#include <atomic>

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class TComboBox;
class THintBalloon;

class TfrmMessageBrowser : public TAppForm {
    Q_OBJECT
public:
    static constexpr const char* kExplanation =
        "Pick a folder, then select a message you wish to scan, to see \r\nhow the decision was "
        "made by Vantor TARNIX. The results\r\ncan be viewedon the Settings form.";
    // The list's columns.
    enum { kSenderColumn, kSubjectColumn, kDateColumn, kIdColumn };

    explicit TfrmMessageBrowser(TWindows& windows);
    ~TfrmMessageBrowser() override;

    void cbFoldersChange();
    void bOpenClick();
    void lvMailSelectItem();
    void bAnalyzeClick();
    void bOkClick();
    // The program's end: every load is asked to stop; true while one still runs.
    bool StopJobs();
    // Jobs of the window still running.
    int RunningJobs() const { return FJobs.Running(); }

    TComboBox* cbFolders;
    QPushButton* bOpen;
    QTableWidget* lvMail;
    QPushButton* bAnalyze;
    QProgressBar* ProgressBar1;
    QLabel* lInfo;
    QPushButton* bOk;
    THintBalloon* ALHintBalloonControl1;
    THintBalloon* ALHintBalloonControl2;

    // Set by Ok, read by the loads before every message.
    std::shared_ptr<std::atomic<bool>> FStopLoading;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void CreateControls();
    void FormShow();
    void BeginRows();
    void AddRow(const std::string& from, const std::string& subject, const std::string& date,
                std::uint32_t id, const std::string& folder);
    void EndRows();
    platform::LRESULT WMTip(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMLoaded(platform::WPARAM wParam, platform::LPARAM lParam);

    TWindows& FWindows;
    int FLoadsListing = 0; // loads between their BeginRows and EndRows
    TWorkerJobs FJobs;
    TUnregisterFirst FUnregisterFirst{this};
};
