#pragma once
// TfrmMainSpam: the settings window, and the program's central receiver of
// window messages.
//
// As a control panel it shows the filter switches, the white and black lists
// (the very lists the engine uses), the last classified message with its
// analysis, and the information pages; pages are chosen through the tree
// `tvDir` alone, the page tabs being covered by the caption panel. As the
// receiver it takes the deferred initialisation, the toolbar commands, the
// store's notifications for the deleted folder (the mark transit) and its own
// heartbeat, whether shown or hidden. The work is TMainSpamController's; the
// form lays out, names and forwards.
#include "app/AppForm.h"
#include "app/MainSpamController.h"
#include "app/Windows.h"

#include <QString>
#include <string>

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QListView;
class QMenuBar;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTimer;
class QTreeWidget;
class TSenderListModel;
class TWebBrowser;

class TfrmMainSpam : public TAppForm {
    Q_OBJECT
public:
    TfrmMainSpam(TWindows& windows, TMainSpamController::StoreFactory makeStore = {});
    ~TfrmMainSpam() override;

    TMainSpamController& Controller() { return FController; }

    // ShowPage(page, sub-index, caption), as the tree nodes ask for it.
    void ShowPage(int page, int subIndex, const QString& caption);
    // The tree's click: shows the page of the selected node, if any.
    void tvDirClick();
    // The "Developer" node: the last node of the tree.
    void SelectLastNode();
    // Puts a message source (8-bit) into the message source box.
    void SetLastMessageSource(const std::string& source);
    // What the analysis reads: the box's text, 8-bit.
    std::string LastMessageSourceText() const;
    // One heartbeat tick.
    void tHeartBeatTimer();
    // The settings window's part of the program's shutdown.
    void Shutdown();
    void setVisible(bool visible) override;

    QMenuBar* MenuBar;
    QAction* TBItem2; // File > Close
    QAction* TBItem5; // Edit > API preferences
    QAction* TBItem1; // Help > About
    QTreeWidget* tvDir;
    QTabWidget* PageControl1;
    QFrame* panelCaption;
    QLabel* lCaption;
    QWidget* tabGeneral;
    QWidget* tabWhiteList;
    QWidget* tabMessage;
    QWidget* tabAbout;
    QPushButton* Button1;
    QPushButton* bFolderScan;
    QCheckBox* cbFilterSig;
    QCheckBox* cbFilterList;
    QCheckBox* cbFilterBayes;
    QPushButton* bBuildWhiteList;
    QTabWidget* PageControlLists;
    QWidget* tabListWhite;
    QWidget* tabListBlack;
    QListView* lbWhiteList;
    QListView* lbBlackList;
    QPushButton* bAddToWhiteList;
    QPushButton* bDeleteFromWhiteList;
    QPushButton* Button2;
    QPushButton* bDeleteFromBlackList;
    QPushButton* bBrowserForMessage;
    QTabWidget* PageControlMsg;
    QWidget* tabMsgSource;
    QWidget* tabMsgResult;
    QPlainTextEdit* reLastMessage;
    QPlainTextEdit* reMessageResults;
    TWebBrowser* wbAbout;
    QPushButton* bOk;
    QPushButton* bCancel;
    QTimer* tHeartBeat;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateControls();
    QWidget* CreateGeneralPage();
    QWidget* CreateListPage();
    QWidget* CreateMessagePage();
    void ConnectControls();
    void FormCreate();
    void FormShow();
    void PlaceCaptionPanel();
    void LoadInfoPage(const char* templateFile);
    void ListAddClick(TSortedTextList& list);
    void ListDeleteClick(QListView* view, TSortedTextList& list);
    void ShowSettings();

    platform::LRESULT WMNewMsgs(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMDialogOpened(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMDialogOpenedSecond(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMAnalyzeSource(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMIgnored(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMShowPreferences(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMCmdApi(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMPostMessage(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMReportIP(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMCmdSpam(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMCmdNotSpam(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMCmdTeach(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMCmdFolderScan(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMCmdSettings(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMSaveKnowledge(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMMakeTopmost(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMDeferredInit(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT WMWhiteListOffer(platform::WPARAM wParam, platform::LPARAM lParam);

    TWindows& FWindows;
    TMainSpamController FController;
    TSenderListModel* FWhiteModel = nullptr;
    TSenderListModel* FBlackModel = nullptr;
    std::string FShownSource; // the 8-bit source last put into reLastMessage
    bool FAnalysing = false;  // the analysis turns to the Results page itself
    TUnregisterFirst FUnregisterFirst{this};
};
