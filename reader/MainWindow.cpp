#include "reader/MainWindow.h"

#include "platform/core/hooks.h"
#include "reader/MessageListControl.h"
#include "reader/PreviewPane.h"
#include "reader/PropertiesWindow.h"
#include "reader/ToolbarAddIn.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace reader {
namespace {

constexpr int kFolderNameRole = Qt::UserRole;
const char* const kProgramTitle = "Tarnix Mail";

// A window of the reader that takes messages from outside.
class CommandWindow : public platform::Form {
public:
    using platform::Form::Form;
    using platform::Form::OnMessage;
    ~CommandWindow() override { Unregister(); }
};

} // namespace

MainWindow::MainWindow(std::unique_ptr<MailFolders> folders)
    : platform::Form(kClassName), FFolders(std::move(folders)) {
    setObjectName(QStringLiteral("frmMailReader"));
    setWindowIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
    resize(1024, 700);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    BuildMenu();
    layout->setMenuBar(findChild<QMenuBar*>());
    BuildToolbar();
    layout->addWidget(FRebar);

    auto* panes = new QSplitter(Qt::Horizontal, this);
    panes->setObjectName(QStringLiteral("spPanes"));
    FFolderTree = new QTreeWidget(panes);
    FFolderTree->setObjectName(QStringLiteral("tvFolders"));
    FFolderTree->setHeaderLabel(QStringLiteral("Folders"));
    FFolderTree->setRootIsDecorated(true);

    FMessageView = new platform::Form("Outlook Express Message View", panes);
    auto* viewLayout = new QVBoxLayout(FMessageView);
    viewLayout->setContentsMargins(0, 0, 0, 0);
    auto* stack = new QSplitter(Qt::Vertical, FMessageView);
    stack->setObjectName(QStringLiteral("spMessageView"));
    FMessageList = new platform::Form("Outlook Express Message List", stack);
    auto* listLayout = new QVBoxLayout(FMessageList);
    listLayout->setContentsMargins(0, 0, 0, 0);
    FList = new MessageListControl(FMessageList);
    listLayout->addWidget(FList);
    FMessageList->setFocusProxy(FList);
    FPreview = new PreviewPane(stack);
    stack->addWidget(FMessageList);
    stack->addWidget(FPreview);
    stack->setStretchFactor(0, 2);
    stack->setStretchFactor(1, 3);
    viewLayout->addWidget(stack);

    panes->addWidget(FFolderTree);
    panes->addWidget(FMessageView);
    panes->setStretchFactor(0, 0);
    panes->setStretchFactor(1, 1);
    panes->setSizes({200, 824});
    layout->addWidget(panes, 1);

    auto* status = new QStatusBar(this);
    status->setObjectName(QStringLiteral("sbStatus"));
    FStatusCount = new QLabel(status);
    FStatusNote = new QLabel(status);
    FStatusProgram = new QLabel(status);
    status->addWidget(FStatusCount);
    status->addWidget(FStatusNote, 1);
    status->addPermanentWidget(FStatusProgram);
    layout->addWidget(status);

    connect(FFolderTree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (item && !item->data(0, kFolderNameRole).toString().isEmpty())
            OpenFolder(item->data(0, kFolderNameRole).toString().toStdString());
    });
    connect(FList, &MessageListControl::currentMessageChanged, this,
            [this](std::uint32_t id) { ShowCurrentMessage(id); });
    connect(FList, &MessageListControl::deleteRequested, this, [this] { DeleteSelected(); });
    connect(FList, &MessageListControl::propertiesRequested, this, [this] { OpenProperties(); });
    connect(FAddIn, &ToolbarAddIn::programStateChanged, this, [this] { UpdateStatus(); });
    connect(FAddIn, &ToolbarAddIn::sent, this, [this](const QString& caption, bool delivered) {
        FStatusNote->setText(delivered ? QStringLiteral("\"%1\" sent to Tarnix").arg(caption)
                                       : QStringLiteral("Tarnix is not running"));
    });

    OnMessage(platform::WM_NEWMSGS, [this](platform::WPARAM id, platform::LPARAM) {
        OnNewMessage(static_cast<std::uint32_t>(id));
        return platform::LRESULT{0};
    });
    FRecount = new QTimer(this);
    connect(FRecount, &QTimer::timeout, this, [this] { Recount(); });
    FRecount->start(kRecountMs);

    FillFolderTree();
    UpdateStatus();
}

MainWindow::~MainWindow() {
    Unregister();
    FFolders->StopWatching();
}

void MainWindow::BuildMenu() {
    auto* menu = new QMenuBar(this);
    QMenu* file = menu->addMenu(QStringLiteral("&File"));
    QAction* properties =
        file->addAction(QStringLiteral("P&roperties"), this, [this] { OpenProperties(); });
    properties->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Return));
    file->addSeparator();
    file->addAction(QStringLiteral("E&xit"), QKeySequence::Quit, this, [this] { close(); });
    QMenu* edit = menu->addMenu(QStringLiteral("&Edit"));
    edit->addAction(QStringLiteral("&Delete"), this, [this] { DeleteSelected(); });
    edit->addAction(QStringLiteral("Select &All"), QKeySequence::SelectAll, this,
                    [this] { FList->Tree()->selectAll(); });
    QMenu* view = menu->addMenu(QStringLiteral("&View"));
    view->addAction(QStringLiteral("&Refresh"), QKeySequence::Refresh, this,
                    [this] { OpenFolder(FFolder); });
}

void MainWindow::BuildToolbar() {
    auto* rebar = new CommandWindow("SizableRebar", this);
    FRebar = rebar;
    FRebar->setObjectName(QStringLiteral("rbToolbars"));
    auto* rebarLayout = new QVBoxLayout(FRebar);
    rebarLayout->setContentsMargins(2, 2, 2, 2);
    FToolbar = new QToolBar(FRebar);
    FToolbar->setObjectName(QStringLiteral("tbMain"));
    FToolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    FToolbar->setIconSize(QSize(24, 24));
    FToolbar->setMovable(false);
    rebarLayout->addWidget(FToolbar);

    QAction* remove =
        FToolbar->addAction(style()->standardIcon(QStyle::SP_TrashIcon), QStringLiteral("Delete"),
                            this, [this] { DeleteSelected(); });
    remove->setObjectName(QStringLiteral("tbDelete"));
    QAction* properties =
        FToolbar->addAction(style()->standardIcon(QStyle::SP_FileDialogInfoView),
                            QStringLiteral("Properties"), this, [this] { OpenProperties(); });
    properties->setObjectName(QStringLiteral("tbProperties"));
    QAction* refresh =
        FToolbar->addAction(style()->standardIcon(QStyle::SP_BrowserReload),
                            QStringLiteral("Refresh"), this, [this] { OpenFolder(FFolder); });
    refresh->setObjectName(QStringLiteral("tbRefresh"));
    FAddIn = new ToolbarAddIn(FToolbar);

    rebar->OnMessage(platform::WM_COMMAND, [this](platform::WPARAM wParam, platform::LPARAM) {
        const auto command = static_cast<platform::UINT>(wParam & 0xFFFF);
        if (command == platform::CMD_MESSAGE_PROPERTIES)
            OpenProperties();
        else
            FAddIn->Click(command);
        return platform::LRESULT{0};
    });
}

void MainWindow::FillFolderTree() {
    FFolderTree->clear();
    auto* root = new QTreeWidgetItem(FFolderTree, {QStringLiteral("Local Folders")});
    root->setIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
    QTreeWidgetItem* inbox = nullptr;
    for (const std::string& name : FFolders->FolderNames()) {
        auto* item = new QTreeWidgetItem(root, {DisplayText(name)});
        item->setData(0, kFolderNameRole, QString::fromStdString(name));
        QStyle::StandardPixmap icon = QStyle::SP_DirIcon;
        if (FFolders->IsInboxFolder(name)) {
            icon = QStyle::SP_DirHomeIcon;
            inbox = item;
        } else if (FFolders->IsDeletedFolder(name)) {
            icon = QStyle::SP_TrashIcon;
        }
        item->setIcon(0, style()->standardIcon(icon));
    }
    FFolderTree->expandAll();
    if (inbox)
        FFolderTree->setCurrentItem(inbox);
    else if (!FFolders->IsOpen())
        FStatusNote->setText(QStringLiteral("The mail store cannot be opened"));
}

void MainWindow::OpenFolder(const std::string& name) {
    if (name.empty())
        return;
    const bool other = name != FFolder;
    FFolder = name;
    FFolders->Watch(name, handle());
    FList->SetMessages(FFolders->Messages(name));
    if (other)
        ShowCurrentMessage(FList->CurrentId());
    UpdateCaption();
    UpdateStatus();
}

void MainWindow::ShowCurrentMessage(std::uint32_t id) {
    if (id == 0) {
        FPreview->Clear();
        return;
    }
    const std::string source = FFolders->Source(FFolder, id);
    if (source.empty()) {
        FPreview->Clear();
        return;
    }
    FPreview->ShowMessage(SummarizeMessage(id, source), source);
}

void MainWindow::DeleteSelected() {
    const std::vector<std::uint32_t> ids = FList->SelectedIds();
    if (ids.empty()) {
        FStatusNote->setText(QStringLiteral("No message selected"));
        return;
    }
    if (FFolders->IsDeletedFolder(FFolder)) {
        const std::string question =
            ids.size() == 1 ? "Are you sure you want to permanently delete this message?"
                            : "Are you sure you want to permanently delete these " +
                                  std::to_string(ids.size()) + " messages?";
        if (platform::MessageBox(question, kProgramTitle,
                                 platform::MB_YESNO | platform::MB_ICONWARNING) != platform::IDYES)
            return;
        for (std::uint32_t id : ids)
            FFolders->DeleteForGood(FFolder, id);
    } else {
        for (std::uint32_t id : ids)
            FFolders->MoveToDeleted(FFolder, id);
    }
    FList->RemoveMessages(ids);
    FStatusNote->clear();
    UpdateStatus();
}

PropertiesWindow* MainWindow::OpenProperties() {
    std::uint32_t id = FList->CurrentId();
    if (id == 0 && !FList->SelectedIds().empty())
        id = FList->SelectedIds().front();
    if (id == 0)
        return nullptr;
    const std::string source = FFolders->Source(FFolder, id);
    if (source.empty())
        return nullptr;
    auto* window = new PropertiesWindow(SummarizeMessage(id, source), source, FFolder, this);
    FProperties = window;
    window->show();
    window->activateWindow();
    FAddIn->ReportPropertiesWindow(window->ReportedChild());
    return window;
}

void MainWindow::OnNewMessage(std::uint32_t id) {
    MessageSummary summary;
    if (FFolders->Summary(FFolder, id, summary))
        FList->AddMessage(summary);
    UpdateStatus();
}

void MainWindow::Recount() {
    if (FFolder.empty() || !FFolders->IsOpen())
        return;
    if (FFolders->MessageCount(FFolder) != FList->RowCount()) {
        FList->SetMessages(FFolders->Messages(FFolder));
        UpdateStatus();
    }
}

void MainWindow::UpdateStatus() {
    const int count = FList->RowCount();
    FStatusCount->setText(count == 1 ? QStringLiteral("1 message")
                                     : QStringLiteral("%1 messages").arg(count));
    FStatusProgram->setText(FAddIn->ProgramRunning() ? QStringLiteral("Tarnix: filtering")
                                                     : QStringLiteral("Tarnix: not running"));
}

void MainWindow::UpdateCaption() {
    setWindowTitle(DisplayText(FFolder) + QStringLiteral(" - ") +
                   QString::fromLatin1(kProgramTitle));
}

} // namespace reader
