// The settings window's controls: their layout and their names.
#include "app/SenderListModel.h"
#include "app/unMain.h"
#include "app/unMain_p.h"
#include "app/unWebBrowser2.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

using namespace unmain;

template <typename T>
T* named(T* widget, const char* name) {
    // Returns the same pointer so creation and naming fit in one expression; the object names are
    // what the caption style sheet's #id selectors match.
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

// Word wrap lets long hints fill the page width over several lines instead of widening the
// fixed-size window.
QLabel* hint(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

QPlainTextEdit* sourceBox(const char* name, QWidget* parent) {
    auto* box = named(new QPlainTextEdit(parent), name);
    // No wrapping and a fixed-width font keep message lines and headers laid out as in the raw
    // source, with both scroll bars always shown.
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    box->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return box;
}

} // namespace

void TfrmMainSpam::CreateControls() {
    auto* root = new QVBoxLayout(this);
    // No top margin, so the menu bar sits flush; 8 px at the bottom leaves room under the Ok and
    // Cancel row.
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
    // setMenuBar places the bar above the layout's other items, outside its margins.
    root->setMenuBar(MenuBar);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(8, 0, 8, 0);
    auto* treeColumn = new QVBoxLayout;
    treeColumn->addWidget(heading(QStringLiteral("User preferences"), this));
    tvDir = named(new QTreeWidget(this), "tvDir");
    tvDir->setHeaderHidden(true);
    tvDir->setFixedWidth(132);
    tvDir->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Items are indexed in creation order, so each kTreeNodes entry's parent must name an earlier
    // entry; a negative parent makes a top-level item.
    std::vector<QTreeWidgetItem*> items;
    for (const TTreeNode& node : kTreeNodes) {
        auto* item =
            node.parent < 0 ? new QTreeWidgetItem(tvDir) : new QTreeWidgetItem(items[node.parent]);
        item->setText(0, QLatin1String(node.text));
        // Page and sub-index travel with each item in custom data roles, read back in tvDirClick.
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
    // The order of these tabs sets the page numbers ShowPage uses: 0 General, 1 lists, 2 Message,
    // 3 the info page in wbAbout.
    PageControl1->addTab(tabGeneral, QStringLiteral("General"));
    PageControl1->addTab(tabWhiteList, QStringLiteral("White list"));
    PageControl1->addTab(tabMessage, QStringLiteral("Message"));
    PageControl1->addTab(tabAbout, QStringLiteral("&About"));
    body->addWidget(PageControl1, 1);
    root->addLayout(body, 1);

    // Over the page tabs: the pages are chosen through the tree alone.
    panelCaption = named(new QFrame(this), "panelCaption");
    // The panel fills its own background so the tabs beneath it do not show through.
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
    // The panel is in no layout; PlaceCaptionPanel sets its geometry, and this filter lets it
    // follow every resize or move of the tab widget.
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
    // Only the interval is set here; FormCreate starts the timer.
    tHeartBeat->setInterval(TMainSpamController::kHeartbeatInterval);
}

QWidget* TfrmMainSpam::CreateGeneralPage() {
    // Created without a parent; addTab in CreateControls reparents it into PageControl1.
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
    // Both action buttons get the wider of their preferred widths, so they line up in the grid's
    // second column.
    const int width = std::max(Button1->sizeHint().width(), bFolderScan->sizeHint().width());
    Button1->setFixedWidth(width);
    bFolderScan->setFixedWidth(width);
    actions->addWidget(new QLabel(QStringLiteral("Teach TARNIX:"), page), 0, 0);
    actions->addWidget(Button1, 0, 1);
    actions->addWidget(new QLabel(QStringLiteral("Scan a message folder:"), page), 1, 0);
    actions->addWidget(bFolderScan, 1, 1);
    // An empty, stretching third column keeps the labels and buttons packed at the left.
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
    // All three switches start checked; FormCreate then replaces each with its stored value, using
    // this state as the fallback.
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
    // Builds one list tab and writes the new view, model and buttons back through the reference
    // parameters into the form's members.
    auto listTab = [this](TSortedTextList& items, const char* tabName, const char* listName,
                          QPushButton*& add, const char* addName, QPushButton*& remove,
                          const char* removeName, QListView*& view, TSenderListModel*& model) {
        auto* tab = named(new QWidget, tabName);
        auto* row = new QHBoxLayout(tab);
        view = named(new QListView(tab), listName);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        view->setUniformItemSizes(true);
        // The model reads the controller's list directly and takes the engine lock through the
        // callback; it is parented to the form, yet the destructor still deletes it explicitly.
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
    // White is added first, so sub-index 0 is the white list and 1 the black list, matching
    // ShowPage's setCurrentIndex(subIndex).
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
    // Each box is created on its own tab; the loop below gives each tab a layout that fills it
    // with its box.
    reLastMessage = sourceBox("reLastMessage", tabMsgSource);
    reMessageResults = sourceBox("reMessageResults", tabMsgResult);
    for (auto [tab, box] :
         {std::pair{tabMsgSource, reLastMessage}, std::pair{tabMsgResult, reMessageResults}}) {
        auto* fill = new QVBoxLayout(tab);
        // A 2 px margin keeps each box just inside its tab's frame.
        fill->setContentsMargins(2, 2, 2, 2);
        fill->addWidget(box);
    }
    // Source is tab 0 and Results tab 1: the indices the Message page handler and WMAnalyzeSource
    // switch to.
    PageControlMsg->addTab(tabMsgSource, QStringLiteral("Message source"));
    PageControlMsg->addTab(tabMsgResult, QStringLiteral("Results"));
    layout->addWidget(PageControlMsg, 1);
    return page;
}
