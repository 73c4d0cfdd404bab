/*
 * Lists the messages of a store folder in a table and hands a chosen message to the settings
 * window for analysis. bOpenClick starts a worker job that runs TBrowserController::LoadFolder
 * against a TBrowserView. The view queues BeginRows, AddRow and EndRows onto the GUI thread, so
 * the table is only touched there. FLoadsListing counts the loads still adding rows, and the table
 * is sorted by sender only when the last of them ends. FStopLoading is one flag shared by every
 * job; Ok and StopJobs set it, and Open clears it before starting a new job.
 */
#include "app/unMessageBrowser.h"

#include "app/BrowserController.h"
#include "app/MainSpamController.h"
#include "app/WorkingForm.h"
#include "app/unMain.h"
#include "platform/core/collation.h"
#include "platform/ui/hintballoon.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QShowEvent>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

constexpr int kRawSenderRole = Qt::UserRole;  // the 8-bit sender the rows are sorted by
constexpr int kFolderRole = Qt::UserRole + 1; // the folder the row's message was listed from

// A row's first cell: rows are ordered by it, as the sorted lists are
// (letter case ignored).
class TSenderItem : public QTableWidgetItem {
public:
    // The cell shows the sender as HeaderText renders it, while the raw bytes and the row's folder
    // are kept in data roles. The bytes are used for sorting and the folder by bAnalyzeClick,
    // because after several Opens the table can hold rows from different folders.
    TSenderItem(const std::string& from, const std::string& folder)
        : QTableWidgetItem(HeaderText(from)) {
        setData(kRawSenderRole, QByteArray::fromStdString(from));
        setData(kFolderRole, FolderText(folder));
    }
    // Called by QTableWidget::sortItems. Comparing the stored bytes rather than the shown text
    // keeps the order independent of how HeaderText renders the sender.
    bool operator<(const QTableWidgetItem& other) const override {
        const QByteArray mine = data(kRawSenderRole).toByteArray();
        const QByteArray theirs = other.data(kRawSenderRole).toByteArray();
        return platform::CompareTextIgnoreCase(std::string_view(mine.data(), mine.size()),
                                               std::string_view(theirs.data(), theirs.size())) < 0;
    }
};

// The browser's controls, changed on the GUI thread.
class TBrowserView : public TQueuedView<IBrowserView> {
public:
    TBrowserView(TGuiQueue queue, QLabel* info, QProgressBar* bar, std::function<bool()> stopped,
                 std::function<void()> begin,
                 std::function<void(std::string, std::string, std::string, std::uint32_t)> add,
                 std::function<void()> end, platform::HWND window)
        : TQueuedView(std::move(queue), info, bar, std::move(stopped)), FBegin(std::move(begin)),
          FAdd(std::move(add)), FEnd(std::move(end)), FWindow(window) {}

    void BeginRows() override { FQueue(FBegin); }
    void AddRow(const std::string& from, const std::string& subject, const std::string& date,
                std::uint32_t id) override {
        // The strings and FAdd are captured by value because the call runs later on the GUI
        // thread, when this view, which lives on the worker's stack, may already be gone.
        FQueue([add = FAdd, from, subject, date, id] { add(from, subject, date, id); });
    }
    void EndRows() override { FQueue(FEnd); }
    // Posted straight to the window rather than queued; WMTip then shows the selection hint.
    void Loaded() override { platform::PostMessage(FWindow, platform::WM_BROWSER_TIP, 0, 0); }

private:
    std::function<void()> FBegin;
    std::function<void(std::string, std::string, std::string, std::uint32_t)> FAdd;
    std::function<void()> FEnd;
    platform::HWND FWindow;
};

} // namespace

// Each button and the combo's text change are wired to their handlers. The static table routes the
// two posted messages to their handlers: WM_BROWSER_TIP from the view's Loaded goes to WMTip, and
// WM_BROWSER_LOADED, handed to FJobs.Start, goes to WMLoaded.
TfrmMessageBrowser::TfrmMessageBrowser(TWindows& windows)
    : TAppForm("TfrmMessageBrowser", nullptr,
               StayOnTop(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint)),
      FStopLoading(std::make_shared<std::atomic<bool>>(false)), FWindows(windows) {
    setWindowTitle(QStringLiteral("Vantor TARNIX - Message Browser"));
    CreateControls();
    resize(638, 534);
    PlaceInScreenCentre(this);
    connect(cbFolders, &QComboBox::editTextChanged, this, Guarded([this] { cbFoldersChange(); }));
    connect(bOpen, &QPushButton::clicked, this, Guarded([this] { bOpenClick(); }));
    connect(lvMail, &QTableWidget::itemSelectionChanged, this,
            Guarded([this] { lvMailSelectItem(); }));
    connect(bAnalyze, &QPushButton::clicked, this, Guarded([this] { bAnalyzeClick(); }));
    connect(bOk, &QPushButton::clicked, this, Guarded([this] { bOkClick(); }));
    static const TMessageEntry<TfrmMessageBrowser> messages[] = {
        {platform::WM_BROWSER_TIP, &TfrmMessageBrowser::WMTip},
        {platform::WM_BROWSER_LOADED, &TfrmMessageBrowser::WMLoaded},
    };
    DeclareMessages(messages);
}

TfrmMessageBrowser::~TfrmMessageBrowser() = default;

void TfrmMessageBrowser::CreateControls() {
    cbFolders = Named(new TComboBox(QStringLiteral("- Select a folder -"), this), "cbFolders");
    bOpen = Named(new QPushButton(QStringLiteral("&Open"), this), "bOpen");
    lvMail = Named(new QTableWidget(0, 4, this), "lvMail");
    lvMail->setHorizontalHeaderLabels({QStringLiteral("Sender"), QStringLiteral("Subject"),
                                       QStringLiteral("Date"), QStringLiteral("Message ID")});
    lvMail->verticalHeader()->hide();
    // Each row is the font's height plus 6 pixels tall, so row height follows the font.
    lvMail->verticalHeader()->setDefaultSectionSize(lvMail->fontMetrics().height() + 6);
    lvMail->setShowGrid(true);
    lvMail->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvMail->setSelectionMode(QAbstractItemView::SingleSelection);
    lvMail->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvMail->setWordWrap(false);
    lvMail->setMinimumHeight(100);
    QHeaderView* header = lvMail->horizontalHeader();
    header->setHighlightSections(false);
    header->setSectionResizeMode(kSubjectColumn, QHeaderView::Stretch);
    lvMail->setColumnWidth(kSenderColumn, 114);
    lvMail->setColumnWidth(kDateColumn, 98);
    // The hidden column still holds each row's message id, which bAnalyzeClick reads back as text.
    lvMail->setColumnHidden(kIdColumn, true); // 0 wide
    bAnalyze = Named(new QPushButton(QStringLiteral("&Analyze"), this), "bAnalyze");
    bAnalyze->setEnabled(false);
    ProgressBar1 = MakeProgressBar(this);
    lInfo = Named(new QLabel(QStringLiteral("Open a folder"), this), "lInfo");
    bOk = Named(new QPushButton(QStringLiteral("&Ok"), this), "bOk");
    ALHintBalloonControl1 = Named(new THintBalloon(this), "ALHintBalloonControl1");
    ALHintBalloonControl2 = Named(new THintBalloon(this), "ALHintBalloonControl2");
    ALHintBalloonControl2->Duration = 20000;

    auto* top = new QGridLayout;
    top->setHorizontalSpacing(8);
    top->setVerticalSpacing(4);
    top->addWidget(MakePicture(this), 0, 0, 2, 1);
    top->addWidget(MakeTitle(QStringLiteral("Message analysis"), this), 0, 1, 1, 3);
    top->addWidget(MakeText(kExplanation, this), 1, 1, 1, 3);
    top->addWidget(new QLabel(QStringLiteral("Select a folder:"), this), 2, 1);
    top->addWidget(cbFolders, 2, 2);
    top->addWidget(bOpen, 2, 3);
    top->setColumnStretch(2, 1);
    auto* topPanel = new QWidget(this);
    topPanel->setObjectName(QStringLiteral("topPanel"));
    topPanel->setLayout(top);
    top->setContentsMargins(0, 0, 0, 0);
    topPanel->setMinimumSize(460, 92);

    auto* middle = new QHBoxLayout;
    middle->addWidget(lvMail, 1);
    auto* side = new QVBoxLayout;
    side->addWidget(bAnalyze);
    side->addStretch();
    middle->addLayout(side);

    auto* bottom = new QGridLayout;
    bottom->addWidget(ProgressBar1, 0, 0);
    bottom->addWidget(lInfo, 1, 0);
    bottom->addWidget(bOk, 0, 1, 2, 1, Qt::AlignBottom);
    bottom->setColumnStretch(0, 1);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(10, 10, 10, 10);
    root->addWidget(topPanel);
    root->addLayout(middle, 1);
    root->addLayout(bottom);
}

void TfrmMessageBrowser::showEvent(QShowEvent* event) {
    TAppForm::showEvent(event);
    RunOnShow(event, [this] { FormShow(); });
}

// The list keeps its rows from the last time.
void TfrmMessageBrowser::FormShow() {
    CentreOnMailClient(this);
    BringForward(this);
    std::vector<std::string> names;
    std::string text;
    // With no store yet, the combo gets an empty list.
    if (TStorvane* store = FWindows.MainSpam->Controller().FStorvane.get())
        store->GetFolderNames(names, text);
    cbFolders->SetItems(names);
    bAnalyze->setEnabled(false);
}

void TfrmMessageBrowser::cbFoldersChange() {
    // The rows came from the old choice, so they go, and Analyze is disabled with them because no
    // row is selected any more.
    lvMail->setRowCount(0);
    bAnalyze->setEnabled(false);
}

// bOpen stays enabled: a second Open starts a second load into the same list.
void TfrmMessageBrowser::bOpenClick() {
    TStorvane* store = FWindows.MainSpam->Controller().FStorvane.get();
    const std::string folder = FolderName(cbFolders->currentText());
    // Nothing starts unless the store exists and holds the folder, so a typed name that is not a
    // folder is ignored.
    if (!store || !store->HasFolder(folder))
        return;
    // Reset here rather than by the job, so that Ok pressed before the job
    // begins still stops it.
    *FStopLoading = false;
    // The job's captures are taken here on the GUI thread: the store pointer, the folder, the
    // decimal separator and the controls. The three row callbacks capture this, but they run
    // through the view's queue, so they touch the table only on the GUI thread. The stop check
    // reads the shared flag, which the copied shared_ptr keeps alive for as long as the job needs
    // it.
    FJobs.Start(
        [this, store, folder, separator = DecimalSeparator(), queue = TGuiQueue(this), info = lInfo,
         bar = ProgressBar1, stop = FStopLoading, window = handle()] {
            TBrowserView view(
                queue, info, bar, [stop] { return stop->load(); }, [this] { BeginRows(); },
                [this, folder](std::string from, std::string subject, std::string date,
                               std::uint32_t id) { AddRow(from, subject, date, id, folder); },
                [this] { EndRows(); }, window);
            TBrowserController(*store, separator).LoadFolder(folder, view);
        },
        handle(), platform::WM_BROWSER_LOADED);
}

void TfrmMessageBrowser::BeginRows() {
    ++FLoadsListing;
}

void TfrmMessageBrowser::AddRow(const std::string& from, const std::string& subject,
                                const std::string& date, std::uint32_t id,
                                const std::string& folder) {
    // The row goes at the end. The table is not set to sort itself, so the row stays there until
    // EndRows sorts.
    const int row = lvMail->rowCount();
    lvMail->insertRow(row);
    lvMail->setItem(row, kSenderColumn, new TSenderItem(from, folder));
    lvMail->setItem(row, kSubjectColumn, new QTableWidgetItem(HeaderText(subject)));
    lvMail->setItem(row, kDateColumn, new QTableWidgetItem(HeaderText(date)));
    lvMail->setItem(row, kIdColumn, new QTableWidgetItem(QString::number(id)));
}

void TfrmMessageBrowser::EndRows() {
    // With two Opens in flight, BeginRows runs twice and the count reaches 2. The first EndRows
    // brings it to 1 and leaves the table unsorted; the second brings it to 0 and sorts it.
    if (--FLoadsListing == 0)
        lvMail->sortItems(kSenderColumn, Qt::AscendingOrder);
}

void TfrmMessageBrowser::lvMailSelectItem() {
    bAnalyze->setEnabled(true);
}

void TfrmMessageBrowser::bAnalyzeClick() {
    const QModelIndexList selected = lvMail->selectionModel()->selectedRows();
    TStorvane* store = FWindows.MainSpam->Controller().FStorvane.get();
    if (selected.isEmpty() || !store)
        return;
    // Selection is single, so the first selected row is the only one.
    const int row = selected.first().row();
    // The folder is the one the row was listed from, not the combo's current choice.
    const std::string folder =
        FolderName(lvMail->item(row, kSenderColumn)->data(kFolderRole).toString());
    const std::uint32_t id = lvMail->item(row, kIdColumn)->text().toUInt();
    const std::optional<std::string> source =
        TBrowserController(*store, DecimalSeparator()).AnalyzableSource(folder, id);
    // Shown first: showing the settings window clears its source box.
    TfrmMainSpam& settings = *FWindows.MainSpam;
    settings.show();
    BringForward(&settings);
    if (!source)
        return; // unreadable, or too long to analyse
    settings.SetLastMessageSource(*source);
    // Posted, so the settings window handles the analysis from its message queue after this method
    // returns.
    platform::PostMessage(settings.handle(), platform::WM_ANALYZE_SOURCE, 0, 0);
}

void TfrmMessageBrowser::bOkClick() {
    *FStopLoading = true;
    hide();
}

bool TfrmMessageBrowser::StopJobs() {
    *FStopLoading = true;
    // Setting the flag does not wait; the return value tells the caller whether a load is still
    // running.
    return FJobs.Running() > 0;
}

platform::LRESULT TfrmMessageBrowser::WMTip(platform::WPARAM, platform::LPARAM) {
    // Shown only while the window is visible, so a load that finishes after Ok shows no balloon.
    if (isVisible())
        ALHintBalloonControl1->ShowTextHintBalloon(
            QStringLiteral("Tipp"), QStringLiteral("Select a message from the list! "), bAnalyze,
            50, 50, 400, THintBalloon::bkInformation);
    return 0;
}

platform::LRESULT TfrmMessageBrowser::WMLoaded(platform::WPARAM, platform::LPARAM) {
    // Same rule as WMTip; both hints point at the Analyze button.
    if (isVisible())
        ALHintBalloonControl1->ShowTextHintBalloon(
            QStringLiteral("Folder opened"), QStringLiteral("Select a message to analyze!"),
            bAnalyze, 50, 50, 400, THintBalloon::bkInformation);
    return 0;
}
