/*
 * Runs the settings window as both a control panel and the program's receiver of window messages.
 * The constructor builds the controls, wires their signals, registers a table of message handlers
 * and calls FormCreate, which posts the deferred-initialisation message to itself and starts the
 * heartbeat, so the heavier start-up work runs later from the message queue. Showing the window
 * passes through setVisible, which resets the pages before they appear. Page changes, list edits
 * and toolbar commands are mostly forwarded to TMainSpamController or to the other windows held in
 * TWindows. The source box keeps the raw 8-bit text in FShownSource beside its display form, so
 * the analysis reads back the exact bytes unless the user has edited the box.
 */
#include "app/unMain.h"
#include "app/unMain_p.h"

#include "app/SenderListModel.h"
#include "app/Unit1.h"
#include "app/unAbout.h"
#include "app/unAddString.h"
#include "app/unInboxWatch.h"
#include "app/unPendingForms.h"
#include "app/unWebBrowser2.h"
#include "integration/MailClientAutomation.h"
#include "message/TextLines.h"
#include "platform/core/version.h"
#include "platform/ui/messagebox.h"
#include "web/unIPReject.h"
#include "web/unPreferences.h"
#include "web/unProductUpdate.h"

#include <QCheckBox>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QListView>
#include <QLoggingCategory>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

namespace {

using namespace unmain;

// Off by default; QT_LOGGING_RULES="tarnix.startup.info=true" shows it.
Q_LOGGING_CATEGORY(lcStartup, "tarnix.startup", QtWarningMsg)

// 8-bit text shown as it is: one character per byte, lines at CR LF, CR or LF.
QString toDisplay(const std::string& text) {
    QString shown;
    bool first = true;
    // The flag puts a separator only between lines, never before the first, so every line end of
    // any kind becomes one LF: "a\r\nb" becomes "a\nb".
    ForEachLine(text, [&](std::string_view line) {
        if (!first)
            shown += QLatin1Char('\n');
        // QLatin1String maps each byte to the code point of the same value, so bytes above 0x7F
        // show as Latin-1 characters instead of being decoded as UTF-8, and toLatin1 later turns
        // them back into the same bytes.
        shown += QLatin1String(line.data(), static_cast<qsizetype>(line.size()));
        first = false;
    });
    return shown;
}

} // namespace

TfrmMainSpam::TfrmMainSpam(TWindows& windows, TMainSpamController::StoreFactory makeStore)
    : TAppForm("TfrmMainSpam", nullptr,
               // A tool window has no taskbar button; the program shows none.
               StayOnTop(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint)),
      FWindows(windows), FController(*windows.VtFiltrum, std::move(makeStore)) {
    setWindowTitle(QStringLiteral("Vantor TARNIX - Settings"));
    setFixedSize(504, 402);
    // Controls must exist before ConnectControls wires their signals; FormCreate comes last
    // because it reads and sets the check boxes and starts the timer that CreateControls made.
    CreateControls();
    ConnectControls();
    // Placed in the centre of the screen at first.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // Static, so one table serves every instance; each entry routes a platform message id to a
    // handler, and both ignored ids go to WMIgnored, which only returns 0.
    static const TMessageEntry<TfrmMainSpam> messages[] = {
        {platform::WM_NEWMSGS, &TfrmMainSpam::WMNewMsgs},
        {platform::WM_DIALOG_OPENED, &TfrmMainSpam::WMDialogOpened},
        {platform::WM_DIALOG_OPENED_SECOND, &TfrmMainSpam::WMDialogOpenedSecond},
        {platform::WM_ANALYZE_SOURCE, &TfrmMainSpam::WMAnalyzeSource},
        {platform::WM_IGNORED_A1FC, &TfrmMainSpam::WMIgnored},
        {platform::WM_IGNORED_A1FD, &TfrmMainSpam::WMIgnored},
        {platform::WM_SHOW_PREFERENCES, &TfrmMainSpam::WMShowPreferences},
        {platform::WM_CMD_API, &TfrmMainSpam::WMCmdApi},
        {platform::WM_CMD_SPAM, &TfrmMainSpam::WMCmdSpam},
        {platform::WM_CMD_NOT_SPAM, &TfrmMainSpam::WMCmdNotSpam},
        {platform::WM_CMD_TEACH, &TfrmMainSpam::WMCmdTeach},
        {platform::WM_CMD_FOLDER_SCAN, &TfrmMainSpam::WMCmdFolderScan},
        {platform::WM_CMD_SETTINGS, &TfrmMainSpam::WMCmdSettings},
        {platform::WM_REPORT_IP, &TfrmMainSpam::WMReportIP},
        {platform::WM_POST_MESSAGE, &TfrmMainSpam::WMPostMessage},
        {platform::WM_SAVE_KNOWLEDGE, &TfrmMainSpam::WMSaveKnowledge},
        {platform::WM_MAKE_TOPMOST, &TfrmMainSpam::WMMakeTopmost},
        {platform::WM_DEFERRED_INIT, &TfrmMainSpam::WMDeferredInit},
        {platform::WM_WHITELIST_OFFER, &TfrmMainSpam::WMWhiteListOffer},
    };
    // Registered before FormCreate posts WM_DEFERRED_INIT, so its handler is in the table by the
    // time the queue delivers that message.
    DeclareMessages(messages);
    FormCreate();
}

// The list views go before the lists they show.
TfrmMainSpam::~TfrmMainSpam() {
    // Deleted in the body, so the models, which read FController's lists and take its engine lock,
    // are gone before the FController member is destroyed.
    delete FWhiteModel;
    delete FBlackModel;
}

void TfrmMainSpam::ConnectControls() {
    // A page "shows" when it becomes visible: switched to, or shown with the window.
    for (QWidget* tab : {tabMessage, tabMsgSource, tabMsgResult})
        tab->installEventFilter(this);
    connect(tvDir, &QTreeWidget::itemClicked, this, Guarded([this] { tvDirClick(); }));
    // Each switch is written at once on every click, under the same name FormCreate reads it back
    // with.
    connect(cbFilterSig, &QCheckBox::clicked, this,
            [](bool on) { TMainSpamController::WriteSwitch("cbFilterSig", on); });
    connect(cbFilterList, &QCheckBox::clicked, this,
            [](bool on) { TMainSpamController::WriteSwitch("cbFilterList", on); });
    // The value's name is spelled so.
    connect(cbFilterBayes, &QCheckBox::clicked, this,
            [](bool on) { TMainSpamController::WriteSwitch("cbFilterBays", on); });
    connect(bAddToWhiteList, &QPushButton::clicked, this,
            Guarded([this] { ListAddClick(FController.FWhiteListItems); }));
    // Button2 is the black list's Add button; the lists go by reference, so the controller edits
    // the very lists the models show.
    connect(Button2, &QPushButton::clicked, this,
            Guarded([this] { ListAddClick(FController.FBlackListItems); }));
    connect(bDeleteFromWhiteList, &QPushButton::clicked, this,
            Guarded([this] { ListDeleteClick(lbWhiteList, FController.FWhiteListItems); }));
    connect(bDeleteFromBlackList, &QPushButton::clicked, this,
            Guarded([this] { ListDeleteClick(lbBlackList, FController.FBlackListItems); }));
    connect(bBuildWhiteList, &QPushButton::clicked, this,
            Guarded([this] { FWindows.BuildWhiteList->show(); }));
    connect(bFolderScan, &QPushButton::clicked, this,
            Guarded([this] { FWindows.VtFiltrum->Folderscan1Click(); }));
    connect(Button1, &QPushButton::clicked, this,
            Guarded([this] { FWindows.VtFiltrum->eaching1Click(); }));
    connect(bBrowserForMessage, &QPushButton::clicked, this,
            Guarded([this] { FWindows.MessageBrowser->show(); }));
    // Ok and Cancel both only hide the window; nothing here commits or rolls back, since each
    // switch is already written when clicked.
    for (QPushButton* button : {bOk, bCancel})
        connect(button, &QPushButton::clicked, this, &QWidget::hide);
    // File > Close also only hides the window, like Ok.
    connect(TBItem2, &QAction::triggered, this, &QWidget::hide);
    connect(TBItem5, &QAction::triggered, this,
            Guarded([this] { FWindows.Preferences->ShowModal(); }));
    connect(TBItem1, &QAction::triggered, this,
            Guarded([this] { FWindows.VtFiltrum->est1Click(); }));
    connect(tHeartBeat, &QTimer::timeout, this, Guarded([this] { tHeartBeatTimer(); }));
}

void TfrmMainSpam::FormCreate() {
    // Posted, not called: the controller's initialisation runs once the event loop delivers the
    // message, after construction has returned.
    platform::PostMessage(handle(), platform::WM_DEFERRED_INIT, 0, 0);
    FController.FTickCount = 0;
    // The current check state, set to checked in CreateGeneralPage, is passed as the fallback for
    // a switch that was never stored.
    cbFilterSig->setChecked(
        TMainSpamController::ReadSwitch("cbFilterSig", cbFilterSig->isChecked()));
    cbFilterList->setChecked(
        TMainSpamController::ReadSwitch("cbFilterList", cbFilterList->isChecked()));
    cbFilterBayes->setChecked(
        TMainSpamController::ReadSwitch("cbFilterBays", cbFilterBayes->isChecked()));
    // The heartbeat runs from creation, whether or not the window is ever shown.
    tHeartBeat->start();
}

// Runs before the window and its pages show, so that the pages that show
// with it find the boxes already cleared.
void TfrmMainSpam::setVisible(bool visible) {
    // isHidden is read before the base call changes it, so FormShow runs only on a hidden-to-shown
    // change, not on a repeated show().
    const bool showing = visible && isHidden();
    if (showing)
        FormShow();
    TAppForm::setVisible(visible);
    if (showing)
        BringForward(this); // and take the focus
}

void TfrmMainSpam::FormShow() {
    CentreOnMailClient(this);
    PlaceCaptionPanel();
    tvDir->expandAll();
    // The statistics page is rebuilt on each show, so its counts are current.
    LoadInfoPage(kStatsPage);
    PageControlMsg->setCurrentIndex(0);
    // Both boxes are emptied each time the window opens; the Message page refills the source box
    // when it shows.
    reMessageResults->clear();
    SetLastMessageSource({});
}

void TfrmMainSpam::PlaceCaptionPanel() {
    // Activating the layout first settles PageControl1's geometry, which is read next; before the
    // first layout pass it would not yet have its final size.
    if (layout())
        layout()->activate();
    const QRect pages = PageControl1->geometry();
    // Tall enough to cover the tab bar and never shorter than the label plus 6 pixels: a 24 px tab
    // bar and a 15 px label give max(24, 21) = 24.
    const int height =
        std::max(PageControl1->tabBar()->sizeHint().height(), lCaption->sizeHint().height() + 6);
    // Made after the pages, it lies over them.
    panelCaption->setGeometry(pages.left(), pages.top(), pages.width(), height);
}

bool TfrmMainSpam::eventFilter(QObject* watched, QEvent* event) {
    // PageControl1 is watched from CreateControls, so the panel follows it on every resize or
    // move.
    if (watched == PageControl1 &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        PlaceCaptionPanel();
    if (event->type() != QEvent::Show)
        return TAppForm::eventFilter(watched, event);
    RunGuarded([&] {
        // When the Message page shows, the source box is refilled from the manager's last message,
        // or emptied while there is no manager yet, and the inner tabs return to the source.
        if (watched == tabMessage) { // tabMessageShow
            SetLastMessageSource(FController.FSpamManager ? FController.FSpamManager->LastMessage()
                                                          : std::string());
            PageControlMsg->setCurrentIndex(0);
        } else if (watched == tabMsgSource) { // tabMsgSourceShow
            SetLastMessageSource(FController.FSpamManager ? FController.FSpamManager->LastMessage()
                                                          : std::string());
        } else if (watched == tabMsgResult && !FAnalysing) { // tabMsgResultShow
            platform::PostMessage(handle(), platform::WM_ANALYZE_SOURCE, 0, 0);
        }
        return platform::LRESULT{0};
    });
    // The event is always passed on; the filter never swallows a show.
    return TAppForm::eventFilter(watched, event);
}

void TfrmMainSpam::ShowPage(int page, int subIndex, const QString& caption) {
    // A page number at or above kPageCount leaves the tab and caption as they are, but still
    // reaches the sub-page checks below.
    if (page < kPageCount) {
        PageControl1->setCurrentIndex(page);
        lCaption->setText(caption);
    }
    // Page 3 is the info page: sub-index 0 loads statistics, 3 the spam signatures, 4 the good
    // signatures, and any other, such as 1 or 2, the developer page.
    if (page == 3) {
        switch (subIndex) {
        case 0:
            LoadInfoPage(kStatsPage);
            break;
        case 3:
            LoadInfoPage(kSpamSigPage);
            break;
        case 4:
            LoadInfoPage(kGoodSigPage);
            break;
        default:
            LoadInfoPage(kDeveloperPage);
            break;
        }
    }
    // On the lists page the sub-index picks the inner tab: 0 white, 1 black, in the order
    // CreateListPage adds them.
    if (page == 1)
        PageControlLists->setCurrentIndex(subIndex);
}

void TfrmMainSpam::tvDirClick() {
    QTreeWidgetItem* node = tvDir->currentItem();
    if (!node || !node->isSelected())
        return;
    // Page and sub-index come from the data roles set when the tree was built from kTreeNodes.
    ShowPage(node->data(0, kPageRole).toInt(), node->data(0, kSubIndexRole).toInt(), node->text(0));
}

void TfrmMainSpam::SelectLastNode() {
    // With an empty tree topLevelItem(-1) returns null and the current item is cleared.
    QTreeWidgetItem* last = tvDir->topLevelItem(tvDir->topLevelItemCount() - 1);
    // Descends through each last child, so the deepest last node is chosen, not merely the last
    // top-level one; setCurrentItem emits no itemClicked, so no page is switched here.
    while (last && last->childCount() > 0)
        last = last->child(last->childCount() - 1);
    tvDir->setCurrentItem(last);
}

void TfrmMainSpam::LoadInfoPage(const char* templateFile) {
    const TfrmVtFiltrum& tray = *FWindows.VtFiltrum;
    TInfoPageFigures figures;
    figures.InstallDate = tray.FInstallDate;
    figures.FileVersion = GetFileVersionString("filtrum.exe", "FileVersion");
    figures.ScanCount = tray.ScanCount();
    figures.SpamCount = tray.SpamCount();
    // The list and signature counts stay at TInfoPageFigures' defaults until the manager exists
    // and reports itself initialised.
    if (TSpamManager* manager = FController.FSpamManager.get(); manager && manager->Initialized()) {
        figures.WhiteListCount = manager->WhiteCount();
        figures.BlackListCount = manager->BlackCount();
        figures.SpamSigCount = manager->SpamSignatureCount();
        figures.NotSpamSigCount = manager->GoodSignatureCount();
    }
    figures.SigFilterEnabled = cbFilterSig->isChecked();
    LoadHtmlIntoBrowser(wbAbout, BuildInfoPage(templateFile, figures));
}

void TfrmMainSpam::SetLastMessageSource(const std::string& source) {
    // The raw bytes are kept beside the display text, because the display loses the kind of line
    // end and LastMessageSourceText compares against them.
    FShownSource = source;
    reLastMessage->setPlainText(toDisplay(source));
}

// The source given, while the box shows it unchanged; else what the box
// holds, with the line ends of the source it was given.
std::string TfrmMainSpam::LastMessageSourceText() const {
    // The raw text keeps non-breaking spaces; its paragraph ends are U+2029.
    const QString shown = reLastMessage->document()->toRawText().replace(QChar::ParagraphSeparator,
                                                                         QLatin1Char('\n'));
    // An unchanged box returns the exact original bytes, line ends included.
    if (shown == toDisplay(FShownSource))
        return FShownSource;
    // The line-end style is taken from the source: one CR LF anywhere makes every LF a CR LF;
    // otherwise LF is kept and lone CRs stay LF.
    const bool crlf = FShownSource.find("\r\n") != std::string::npos;
    std::string text;
    // toLatin1 undoes QLatin1String byte for byte; a typed character above U+00FF does not fit and
    // becomes '?'.
    for (char c : shown.toLatin1()) {
        if (c == '\n' && crlf)
            text += '\r';
        text += c;
    }
    // When the source ended with CR or LF, one line end of its style is appended: source "a\r\n"
    // edited to "ab" gives "ab\r\n"; an empty result gets none.
    const char last = FShownSource.empty() ? '\0' : FShownSource.back();
    if ((last == '\n' || last == '\r') && !text.empty())
        text += crlf ? "\r\n" : "\n";
    return text;
}

void TfrmMainSpam::ListAddClick(TSortedTextList& list) {
    // Only an Ok result adds, using the address the dialog holds after it closes.
    if (FWindows.AddString->ShowModal() == mrOk)
        FController.AddToList(list, FWindows.AddString->EmailAddress());
}

void TfrmMainSpam::ListDeleteClick(QListView* view, TSortedTextList& list) {
    const QModelIndex selected = view->currentIndex();
    if (!selected.isValid() || !view->selectionModel()->isSelected(selected))
        return; // nothing selected: nothing to delete
    // The cast relies on each list view here having a TSenderListModel, as CreateListPage sets.
    auto* model = static_cast<TSenderListModel*>(view->model());
    // Both row and text are passed, so the controller gets the item by position and by value.
    FController.DeleteFromList(list, selected.row(), model->ItemText(selected.row()));
}

void TfrmMainSpam::tHeartBeatTimer() {
    // Stopped during the tick and restarted at its end, so the interval counts from the end of
    // this tick and a slow tick cannot have others queue behind it.
    tHeartBeat->stop();
    platform::PostMessage(handle(), platform::WM_SAVE_KNOWLEDGE, 0, 0);
    // An update check goes to the product-update window only on ticks where HeartbeatTick returns
    // true, and only while that window exists.
    if (FController.HeartbeatTick() && FWindows.ProductUpdate)
        platform::PostMessage(FWindows.ProductUpdate->handle(), platform::WM_CHECK_UPDATE, 0, 0);
    tHeartBeat->start();
}

void TfrmMainSpam::Shutdown() {
    // The timer stops first so no tick posts more work during the controller's shutdown.
    tHeartBeat->stop();
    FController.Shutdown(handle(), FWindows.InboxWatch->handle());
}

void TfrmMainSpam::ShowSettings() {
    show();
    BringForward(this);
}

// ---------------------------------------------------------------------------
// Window messages

platform::LRESULT TfrmMainSpam::WMNewMsgs(platform::WPARAM wParam, platform::LPARAM) {
    // The wParam is narrowed to 32 bits; any upper bits of a wider WPARAM are dropped.
    FController.DeletedMessageArrived(static_cast<std::uint32_t>(wParam));
    return 0;
}

platform::LRESULT TfrmMainSpam::WMDialogOpened(platform::WPARAM wParam, platform::LPARAM) {
    ReportPropertiesWindow(static_cast<platform::HWND>(wParam));
    return 0;
}

platform::LRESULT TfrmMainSpam::WMDialogOpenedSecond(platform::WPARAM wParam, platform::LPARAM) {
    ReportSecondDialogWindow(static_cast<platform::HWND>(wParam));
    return 0;
}

platform::LRESULT TfrmMainSpam::WMAnalyzeSource(platform::WPARAM, platform::LPARAM) {
    // Reads the box, not FShownSource directly, so a source the user edited is what gets analysed.
    reMessageResults->setPlainText(toDisplay(FController.Analyze(LastMessageSourceText())));
    FAnalysing = true; // the Results page showing now asks for no second analysis
    PageControlMsg->setCurrentIndex(1);
    // Cleared right after the synchronous page switch, so a later show of the Results page
    // analyses again.
    FAnalysing = false;
    return 0;
}

platform::LRESULT TfrmMainSpam::WMIgnored(platform::WPARAM, platform::LPARAM) {
    return 0;
}

platform::LRESULT TfrmMainSpam::WMShowPreferences(platform::WPARAM, platform::LPARAM) {
    ShowSettings();
    // The first tree node's text becomes the caption of page 0.
    ShowPage(0, 0, QLatin1String(kTreeNodes[0].text));
    return 0;
}

// The API button: the header copy runs on a worker thread, which posts
// 0xA263 here when it is done.
platform::LRESULT TfrmMainSpam::WMCmdApi(platform::WPARAM, platform::LPARAM) {
    StartCopySelectedMessageHeaders(handle());
    return 0;
}

platform::LRESULT TfrmMainSpam::WMPostMessage(platform::WPARAM, platform::LPARAM) {
    PostSelectedMessage(*FWindows.Preferences, *FWindows.Web);
    return 0;
}

platform::LRESULT TfrmMainSpam::WMReportIP(platform::WPARAM, platform::LPARAM) {
    ReportSenderIP(*FWindows.RejectIP);
    return 0;
}

platform::LRESULT TfrmMainSpam::WMCmdSpam(platform::WPARAM, platform::LPARAM) {
    FController.MarkSpam();
    PressDeleteInMessageList();
    return 0;
}

platform::LRESULT TfrmMainSpam::WMCmdNotSpam(platform::WPARAM, platform::LPARAM) {
    FController.MarkNotSpam();
    PressDeleteInMessageList();
    return 0;
}

platform::LRESULT TfrmMainSpam::WMCmdTeach(platform::WPARAM, platform::LPARAM) {
    FWindows.Teach->show();
    return 0;
}

platform::LRESULT TfrmMainSpam::WMCmdFolderScan(platform::WPARAM, platform::LPARAM) {
    FWindows.VtFiltrum->Folderscan1Click();
    return 0;
}

platform::LRESULT TfrmMainSpam::WMCmdSettings(platform::WPARAM, platform::LPARAM) {
    ShowSettings();
    return 0;
}

platform::LRESULT TfrmMainSpam::WMSaveKnowledge(platform::WPARAM, platform::LPARAM) {
    FController.SaveKnowledge();
    return 0;
}

// Always on top already; on top of the others again, without activating it.
platform::LRESULT TfrmMainSpam::WMMakeTopmost(platform::WPARAM, platform::LPARAM) {
    // Without a display there is nothing to raise, and a hidden window is left as it is.
    if (isVisible() && platform::HasDisplay())
        raise();
    return 0;
}

platform::LRESULT TfrmMainSpam::WMDeferredInit(platform::WPARAM, platform::LPARAM) {
    FController.DeferredInit(handle(), FWindows.InboxWatch->handle());
    // Reloaded after DeferredInit so that the list and signature counts, now available, appear.
    LoadInfoPage(kStatsPage);
    // Posted, so the offer comes after this handler and after any messages already queued.
    platform::PostMessage(handle(), platform::WM_WHITELIST_OFFER, 0, 0);
    // FSpamManager is dereferenced unchecked here, so DeferredInit must have created it.
    qCInfo(lcStartup, "deferred initialisation done: %d tokens",
           FController.FSpamManager->TokenCount());
    return 0;
}

platform::LRESULT TfrmMainSpam::WMWhiteListOffer(platform::WPARAM, platform::LPARAM) {
    // The controller decides from the window's visibility whether the offer is due; when it is
    // not, nothing is shown.
    if (!FController.WhiteListOfferDue(isVisible()))
        return 0;
    platform::MessageBox(TMainSpamController::kWhiteListOffer, kApplicationTitle,
                         platform::MB_OK | platform::MB_ICONINFORMATION);
    // The builder opens and starts as soon as the information box is dismissed; only then is the
    // offer recorded through WhiteListOfferMade.
    FWindows.BuildWhiteList->show();
    FWindows.BuildWhiteList->bStartClick();
    FController.WhiteListOfferMade();
    return 0;
}
