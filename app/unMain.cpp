#include "app/unMain.h"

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

#include <QCheckBox>
#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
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
#include <QVBoxLayout>

namespace {

Q_LOGGING_CATEGORY(lcSettingsWindow, "tarnix.settings")
// Off by default; QT_LOGGING_RULES="tarnix.startup.info=true" shows it.
Q_LOGGING_CATEGORY(lcStartup, "tarnix.startup", QtWarningMsg)

// The tree: each node's text becomes the caption of the page it shows.
struct TTreeNode {
    const char* text;
    int page;
    int subIndex;
    int parent; // index of the parent node, -1 at the top
};
constexpr TTreeNode kTreeNodes[] = {
    {"Preferences", 0, 0, -1}, {"General", 0, 0, 0},    {"Message", 2, 0, 0},
    {"Addresses", 1, 0, -1},   {"White list", 1, 0, 3}, {"Black list", 1, 1, 3},
    {"Signitures", 3, 0, -1},  {"Spam", 3, 3, 6},       {"Not spam", 3, 4, 6},
    {"About", 3, 0, -1},       {"Statistics", 3, 0, 9}, {"Developer", 3, 2, 9},
};
constexpr int kPageRole = Qt::UserRole;
constexpr int kSubIndexRole = Qt::UserRole + 1;
constexpr int kPageCount = 4;

// 8-bit text shown as it is: one character per byte, lines at CR LF, CR or LF.
QString toDisplay(const std::string& text) {
    QString shown;
    bool first = true;
    ForEachLine(text, [&](std::string_view line) {
        if (!first)
            shown += QLatin1Char('\n');
        shown += QLatin1String(line.data(), static_cast<qsizetype>(line.size()));
        first = false;
    });
    return shown;
}

template <typename T>
T* named(T* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QLabel* heading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

QLabel* hint(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

QPlainTextEdit* sourceBox(const char* name, QWidget* parent) {
    auto* box = named(new QPlainTextEdit(parent), name);
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    box->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return box;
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
    CreateControls();
    ConnectControls();
    // Placed in the centre of the screen at first.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    static const TMessageEntry<TfrmMainSpam> messages[] = {
        {platform::WM_NEWMSGS, &TfrmMainSpam::WMNewMsgs},
        {platform::WM_DIALOG_OPENED, &TfrmMainSpam::WMDialogOpened},
        {platform::WM_DIALOG_OPENED_SECOND, &TfrmMainSpam::WMDialogOpenedSecond},
        {platform::WM_ANALYZE_SOURCE, &TfrmMainSpam::WMAnalyzeSource},
        {platform::WM_IGNORED_A1FC, &TfrmMainSpam::WMIgnored},
        {platform::WM_IGNORED_A1FD, &TfrmMainSpam::WMIgnored},
        {platform::WM_SHOW_PREFERENCES, &TfrmMainSpam::WMShowPreferences},
        {platform::WM_CMD_API, &TfrmMainSpam::WMPostingApiNotAvailable},
        {platform::WM_CMD_SPAM, &TfrmMainSpam::WMCmdSpam},
        {platform::WM_CMD_NOT_SPAM, &TfrmMainSpam::WMCmdNotSpam},
        {platform::WM_CMD_TEACH, &TfrmMainSpam::WMCmdTeach},
        {platform::WM_CMD_FOLDER_SCAN, &TfrmMainSpam::WMCmdFolderScan},
        {platform::WM_CMD_SETTINGS, &TfrmMainSpam::WMCmdSettings},
        {platform::WM_REPORT_IP, &TfrmMainSpam::WMPostingApiNotAvailable},
        {platform::WM_POST_MESSAGE, &TfrmMainSpam::WMPostingApiNotAvailable},
        {platform::WM_SAVE_KNOWLEDGE, &TfrmMainSpam::WMSaveKnowledge},
        {platform::WM_MAKE_TOPMOST, &TfrmMainSpam::WMMakeTopmost},
        {platform::WM_DEFERRED_INIT, &TfrmMainSpam::WMDeferredInit},
        {platform::WM_WHITELIST_OFFER, &TfrmMainSpam::WMWhiteListOffer},
    };
    DeclareMessages(messages);
    FormCreate();
}

// The list views go before the lists they show.
TfrmMainSpam::~TfrmMainSpam() {
    delete FWhiteModel;
    delete FBlackModel;
}

void TfrmMainSpam::CreateControls() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 8);
    root->setSpacing(6);

    MenuBar = named(new QMenuBar(this), "MenuBar");
    TBItem2 = named(MenuBar->addMenu(QStringLiteral("&File"))->addAction(QStringLiteral("&Close")),
                    "TBItem2");
    TBItem5 = named(
        MenuBar->addMenu(QStringLiteral("&Edit"))->addAction(QStringLiteral("&API preferences")),
        "TBItem5");
    TBItem1 = named(MenuBar->addMenu(QStringLiteral("&Help"))->addAction(QStringLiteral("&About")),
                    "TBItem1");
    root->setMenuBar(MenuBar);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(8, 0, 8, 0);
    auto* treeColumn = new QVBoxLayout;
    treeColumn->addWidget(heading(QStringLiteral("User preferences"), this));
    tvDir = named(new QTreeWidget(this), "tvDir");
    tvDir->setHeaderHidden(true);
    tvDir->setFixedWidth(132);
    tvDir->setEditTriggers(QAbstractItemView::NoEditTriggers);
    std::vector<QTreeWidgetItem*> items;
    for (const TTreeNode& node : kTreeNodes) {
        auto* item =
            node.parent < 0 ? new QTreeWidgetItem(tvDir) : new QTreeWidgetItem(items[node.parent]);
        item->setText(0, QLatin1String(node.text));
        item->setData(0, kPageRole, node.page);
        item->setData(0, kSubIndexRole, node.subIndex);
        items.push_back(item);
    }
    treeColumn->addWidget(tvDir);
    body->addLayout(treeColumn);

    PageControl1 = named(new QTabWidget(this), "PageControl1");
    tabGeneral = named(CreateGeneralPage(), "tabGeneral");
    tabWhiteList = named(CreateListPage(), "tabWhiteList");
    tabMessage = named(CreateMessagePage(), "tabMessage");
    tabAbout = named(new QWidget, "tabAbout");
    wbAbout = named(new TWebBrowser(tabAbout), "wbAbout");
    auto* aboutLayout = new QVBoxLayout(tabAbout);
    aboutLayout->setContentsMargins(0, 0, 0, 0);
    aboutLayout->addWidget(wbAbout);
    PageControl1->addTab(tabGeneral, QStringLiteral("General"));
    PageControl1->addTab(tabWhiteList, QStringLiteral("White list"));
    PageControl1->addTab(tabMessage, QStringLiteral("Message"));
    PageControl1->addTab(tabAbout, QStringLiteral("&About"));
    body->addWidget(PageControl1, 1);
    root->addLayout(body, 1);

    // Over the page tabs: the pages are chosen through the tree alone.
    panelCaption = named(new QFrame(this), "panelCaption");
    panelCaption->setAutoFillBackground(true);
    panelCaption->setStyleSheet(
        QStringLiteral("#panelCaption { background: #2f5283; } #lCaption { color: white; }"));
    lCaption = named(new QLabel(QStringLiteral("Vantor TARNIX"), panelCaption), "lCaption");
    QFont captionFont = lCaption->font();
    captionFont.setBold(true);
    lCaption->setFont(captionFont);
    auto* captionLayout = new QHBoxLayout(panelCaption);
    captionLayout->setContentsMargins(8, 0, 8, 0);
    captionLayout->addWidget(lCaption);
    PageControl1->installEventFilter(this);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(8, 0, 8, 0);
    buttons->addStretch();
    bOk = named(new QPushButton(QStringLiteral("&Ok"), this), "bOk");
    bCancel = named(new QPushButton(QStringLiteral("&Cancel"), this), "bCancel");
    buttons->addWidget(bOk);
    buttons->addWidget(bCancel);
    root->addLayout(buttons);

    tHeartBeat = named(new QTimer(this), "tHeartBeat");
    tHeartBeat->setInterval(TMainSpamController::kHeartbeatInterval);
}

QWidget* TfrmMainSpam::CreateGeneralPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(heading(QStringLiteral("General options"), page));
    layout->addWidget(hint(QStringLiteral("TARNIX checks every message that arrives in your "
                                          "Inbox and moves spam to \"Spam (filtered)\". Teach it "
                                          "with your own mail to make it better."),
                           page));
    auto* actions = new QGridLayout;
    Button1 = named(new QPushButton(QStringLiteral("&Teaching"), page), "Button1");
    bFolderScan = named(new QPushButton(QStringLiteral("&Folder scan"), page), "bFolderScan");
    const int width = std::max(Button1->sizeHint().width(), bFolderScan->sizeHint().width());
    Button1->setFixedWidth(width);
    bFolderScan->setFixedWidth(width);
    actions->addWidget(new QLabel(QStringLiteral("Teach TARNIX:"), page), 0, 0);
    actions->addWidget(Button1, 0, 1);
    actions->addWidget(new QLabel(QStringLiteral("Scan a message folder:"), page), 1, 0);
    actions->addWidget(bFolderScan, 1, 1);
    actions->setColumnStretch(2, 1);
    layout->addLayout(actions);
    layout->addSpacing(6);
    cbFilterSig =
        named(new QCheckBox(QStringLiteral("Enable SPAM Signiture based filtering"), page),
              "cbFilterSig");
    cbFilterList = named(
        new QCheckBox(QStringLiteral("Enable black list and white list based filtering"), page),
        "cbFilterList");
    cbFilterBayes =
        named(new QCheckBox(QStringLiteral("Enable Bayesian filtering"), page), "cbFilterBayes");
    for (QCheckBox* box : {cbFilterSig, cbFilterList, cbFilterBayes}) {
        box->setChecked(true);
        layout->addWidget(box);
    }
    layout->addStretch();
    return page;
}

QWidget* TfrmMainSpam::CreateListPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(heading(QStringLiteral("Address lists"), page));
    auto* build = new QHBoxLayout;
    build->addWidget(hint(QStringLiteral("Build a white list from the people you wrote to, "
                                         "in your Sent Items folder."),
                          page),
                     1);
    bBuildWhiteList =
        named(new QPushButton(QStringLiteral("Build white list"), page), "bBuildWhiteList");
    build->addWidget(bBuildWhiteList);
    layout->addLayout(build);

    PageControlLists = named(new QTabWidget(page), "PageControlLists");
    auto listTab = [this](TSortedTextList& items, const char* tabName, const char* listName,
                          QPushButton*& add, const char* addName, QPushButton*& remove,
                          const char* removeName, QListView*& view, TSenderListModel*& model) {
        auto* tab = named(new QWidget, tabName);
        auto* row = new QHBoxLayout(tab);
        view = named(new QListView(tab), listName);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        view->setUniformItemSizes(true);
        model = new TSenderListModel(
            items, [this] { return FController.EngineLock(); }, this);
        view->setModel(model);
        row->addWidget(view, 1);
        auto* buttons = new QVBoxLayout;
        add = named(new QPushButton(QStringLiteral("&Add"), tab), addName);
        remove = named(new QPushButton(QStringLiteral("&Delete"), tab), removeName);
        buttons->addWidget(add);
        buttons->addWidget(remove);
        buttons->addStretch();
        row->addLayout(buttons);
        return tab;
    };
    tabListWhite = listTab(FController.FWhiteListItems, "tabListWhite", "lbWhiteList",
                           bAddToWhiteList, "bAddToWhiteList", bDeleteFromWhiteList,
                           "bDeleteFromWhiteList", lbWhiteList, FWhiteModel);
    tabListBlack =
        listTab(FController.FBlackListItems, "tabListBlack", "lbBlackList", Button2, "Button2",
                bDeleteFromBlackList, "bDeleteFromBlackList", lbBlackList, FBlackModel);
    PageControlLists->addTab(tabListWhite, QStringLiteral("White list"));
    PageControlLists->addTab(tabListBlack, QStringLiteral("Black list"));
    layout->addWidget(PageControlLists, 1);
    return page;
}

QWidget* TfrmMainSpam::CreateMessagePage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(heading(QStringLiteral("Message analysis"), page));
    auto* browse = new QHBoxLayout;
    browse->addWidget(hint(QStringLiteral("The last message TARNIX checked. Open Results to see "
                                          "how it was judged."),
                           page),
                      1);
    bBrowserForMessage = named(new QPushButton(QStringLiteral("Browse for message ..."), page),
                               "bBrowserForMessage");
    browse->addWidget(bBrowserForMessage);
    layout->addLayout(browse);
    PageControlMsg = named(new QTabWidget(page), "PageControlMsg");
    tabMsgSource = named(new QWidget, "tabMsgSource");
    tabMsgResult = named(new QWidget, "tabMsgResult");
    reLastMessage = sourceBox("reLastMessage", tabMsgSource);
    reMessageResults = sourceBox("reMessageResults", tabMsgResult);
    for (auto [tab, box] :
         {std::pair{tabMsgSource, reLastMessage}, std::pair{tabMsgResult, reMessageResults}}) {
        auto* fill = new QVBoxLayout(tab);
        fill->setContentsMargins(2, 2, 2, 2);
        fill->addWidget(box);
    }
    PageControlMsg->addTab(tabMsgSource, QStringLiteral("Message source"));
    PageControlMsg->addTab(tabMsgResult, QStringLiteral("Results"));
    layout->addWidget(PageControlMsg, 1);
    return page;
}

void TfrmMainSpam::ConnectControls() {
    // A page "shows" when it becomes visible: switched to, or shown with the window.
    for (QWidget* tab : {tabMessage, tabMsgSource, tabMsgResult})
        tab->installEventFilter(this);
    connect(tvDir, &QTreeWidget::itemClicked, this, Guarded([this] { tvDirClick(); }));
    connect(cbFilterSig, &QCheckBox::clicked, this,
            [](bool on) { TMainSpamController::WriteSwitch("cbFilterSig", on); });
    connect(cbFilterList, &QCheckBox::clicked, this,
            [](bool on) { TMainSpamController::WriteSwitch("cbFilterList", on); });
    // The value's name is spelled so.
    connect(cbFilterBayes, &QCheckBox::clicked, this,
            [](bool on) { TMainSpamController::WriteSwitch("cbFilterBays", on); });
    connect(bAddToWhiteList, &QPushButton::clicked, this,
            Guarded([this] { ListAddClick(FController.FWhiteListItems); }));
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
    for (QPushButton* button : {bOk, bCancel})
        connect(button, &QPushButton::clicked, this, &QWidget::hide);
    connect(TBItem2, &QAction::triggered, this, &QWidget::hide);
    connect(TBItem5, &QAction::triggered, this,
            Guarded([this] { FWindows.Preferences->ShowModal(); }));
    connect(TBItem1, &QAction::triggered, this,
            Guarded([this] { FWindows.VtFiltrum->est1Click(); }));
    connect(tHeartBeat, &QTimer::timeout, this, Guarded([this] { tHeartBeatTimer(); }));
}

void TfrmMainSpam::FormCreate() {
    platform::PostMessage(handle(), platform::WM_DEFERRED_INIT, 0, 0);
    FController.FTickCount = 0;
    cbFilterSig->setChecked(
        TMainSpamController::ReadSwitch("cbFilterSig", cbFilterSig->isChecked()));
    cbFilterList->setChecked(
        TMainSpamController::ReadSwitch("cbFilterList", cbFilterList->isChecked()));
    cbFilterBayes->setChecked(
        TMainSpamController::ReadSwitch("cbFilterBays", cbFilterBayes->isChecked()));
    tHeartBeat->start();
}

// Runs before the window and its pages show, so that the pages that show
// with it find the boxes already cleared.
void TfrmMainSpam::setVisible(bool visible) {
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
    LoadInfoPage(kStatsPage);
    PageControlMsg->setCurrentIndex(0);
    reMessageResults->clear();
    SetLastMessageSource({});
}

void TfrmMainSpam::PlaceCaptionPanel() {
    if (layout())
        layout()->activate();
    const QRect pages = PageControl1->geometry();
    const int height =
        std::max(PageControl1->tabBar()->sizeHint().height(), lCaption->sizeHint().height() + 6);
    // Made after the pages, it lies over them.
    panelCaption->setGeometry(pages.left(), pages.top(), pages.width(), height);
}

bool TfrmMainSpam::eventFilter(QObject* watched, QEvent* event) {
    if (watched == PageControl1 &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        PlaceCaptionPanel();
    if (event->type() != QEvent::Show)
        return TAppForm::eventFilter(watched, event);
    RunGuarded([&] {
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
    return TAppForm::eventFilter(watched, event);
}

void TfrmMainSpam::ShowPage(int page, int subIndex, const QString& caption) {
    if (page < kPageCount) {
        PageControl1->setCurrentIndex(page);
        lCaption->setText(caption);
    }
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
    if (page == 1)
        PageControlLists->setCurrentIndex(subIndex);
}

void TfrmMainSpam::tvDirClick() {
    QTreeWidgetItem* node = tvDir->currentItem();
    if (!node || !node->isSelected())
        return;
    ShowPage(node->data(0, kPageRole).toInt(), node->data(0, kSubIndexRole).toInt(), node->text(0));
}

void TfrmMainSpam::SelectLastNode() {
    QTreeWidgetItem* last = tvDir->topLevelItem(tvDir->topLevelItemCount() - 1);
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
    FShownSource = source;
    reLastMessage->setPlainText(toDisplay(source));
}

// The source given, while the box shows it unchanged; else what the box
// holds, with the line ends of the source it was given.
std::string TfrmMainSpam::LastMessageSourceText() const {
    // The raw text keeps non-breaking spaces; its paragraph ends are U+2029.
    const QString shown = reLastMessage->document()->toRawText().replace(QChar::ParagraphSeparator,
                                                                         QLatin1Char('\n'));
    if (shown == toDisplay(FShownSource))
        return FShownSource;
    const bool crlf = FShownSource.find("\r\n") != std::string::npos;
    std::string text;
    for (char c : shown.toLatin1()) {
        if (c == '\n' && crlf)
            text += '\r';
        text += c;
    }
    const char last = FShownSource.empty() ? '\0' : FShownSource.back();
    if ((last == '\n' || last == '\r') && !text.empty())
        text += crlf ? "\r\n" : "\n";
    return text;
}

void TfrmMainSpam::ListAddClick(TSortedTextList& list) {
    if (FWindows.AddString->ShowModal() == mrOk)
        FController.AddToList(list, FWindows.AddString->EmailAddress());
}

void TfrmMainSpam::ListDeleteClick(QListView* view, TSortedTextList& list) {
    const QModelIndex selected = view->currentIndex();
    if (!selected.isValid() || !view->selectionModel()->isSelected(selected))
        return; // nothing selected: nothing to delete
    auto* model = static_cast<TSenderListModel*>(view->model());
    FController.DeleteFromList(list, selected.row(), model->ItemText(selected.row()));
}

void TfrmMainSpam::tHeartBeatTimer() {
    tHeartBeat->stop();
    platform::PostMessage(handle(), platform::WM_SAVE_KNOWLEDGE, 0, 0);
    if (FController.HeartbeatTick() && FWindows.ProductUpdate)
        platform::PostMessage(FWindows.ProductUpdate->handle(), platform::WM_CHECK_UPDATE, 0, 0);
    tHeartBeat->start();
}

void TfrmMainSpam::Shutdown() {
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
    reMessageResults->setPlainText(toDisplay(FController.Analyze(LastMessageSourceText())));
    FAnalysing = true; // the Results page showing now asks for no second analysis
    PageControlMsg->setCurrentIndex(1);
    FAnalysing = false;
    return 0;
}

platform::LRESULT TfrmMainSpam::WMIgnored(platform::WPARAM, platform::LPARAM) {
    return 0;
}

platform::LRESULT TfrmMainSpam::WMShowPreferences(platform::WPARAM, platform::LPARAM) {
    ShowSettings();
    ShowPage(0, 0, QLatin1String(kTreeNodes[0].text));
    return 0;
}

// The posting API (0xA1FF, 0xA263) and the address report (0xA261) come with
// the web services.
platform::LRESULT TfrmMainSpam::WMPostingApiNotAvailable(platform::WPARAM, platform::LPARAM) {
    qCWarning(lcSettingsWindow, "the posting service is not available yet");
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
    if (isVisible() && platform::HasDisplay())
        raise();
    return 0;
}

platform::LRESULT TfrmMainSpam::WMDeferredInit(platform::WPARAM, platform::LPARAM) {
    FController.DeferredInit(handle(), FWindows.InboxWatch->handle());
    LoadInfoPage(kStatsPage);
    platform::PostMessage(handle(), platform::WM_WHITELIST_OFFER, 0, 0);
    qCInfo(lcStartup, "deferred initialisation done: %d tokens",
           FController.FSpamManager->TokenCount());
    return 0;
}

platform::LRESULT TfrmMainSpam::WMWhiteListOffer(platform::WPARAM, platform::LPARAM) {
    if (!FController.WhiteListOfferDue(isVisible()))
        return 0;
    platform::MessageBox(TMainSpamController::kWhiteListOffer, kApplicationTitle,
                         platform::MB_OK | platform::MB_ICONINFORMATION);
    FWindows.BuildWhiteList->show();
    FWindows.BuildWhiteList->bStartClick();
    FController.WhiteListOfferMade();
    return 0;
}
