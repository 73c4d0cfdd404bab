#pragma once
// The mail reader's main window (class "Outlook Express Browser Class"): a
// menu, the toolbar band container ("SizableRebar") with the reader's own
// buttons and the Tarnix add-in's, the folder tree, and the message view
// ("Outlook Express Message View") with the message list ("Outlook Express
// Message List" holding the list control) over the preview pane.
//
// Delete moves the selected messages into the store's deleted folder (in
// the deleted folder itself it removes them for good, after asking). The
// shown folder follows the store: the store's new-message notification adds
// a row, and a change of the folder's message count (a message moved away
// by another program) reloads it.
//
// The band container takes WM_COMMAND: 40122 opens the properties window of
// the current message, and the command of an add-in button clicks it.
#include "platform/ui/form.h"
#include "reader/MailFolders.h"

#include <QPointer>
#include <memory>

class QLabel;
class QSplitter;
class QTimer;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace reader {

class MessageListControl;
class PreviewPane;
class PropertiesWindow;
class ToolbarAddIn;

class MainWindow : public platform::Form {
    Q_OBJECT
public:
    static constexpr const char* kClassName = "Outlook Express Browser Class";
    // How often the shown folder's message count is compared with the list.
    static constexpr int kRecountMs = 1500;

    explicit MainWindow(std::unique_ptr<MailFolders> folders);
    ~MainWindow() override;

    void OpenFolder(const std::string& name);
    const std::string& CurrentFolder() const { return FFolder; }
    void DeleteSelected();
    // Opens the properties window of the current message; null without one.
    PropertiesWindow* OpenProperties();

    MessageListControl* List() const { return FList; }
    PreviewPane* Preview() const { return FPreview; }
    ToolbarAddIn* AddIn() const { return FAddIn; }
    platform::Form* Rebar() const { return FRebar; }
    QTreeWidget* FolderTree() const { return FFolderTree; }

private:
    void BuildMenu();
    void BuildToolbar();
    void FillFolderTree();
    void ShowCurrentMessage(std::uint32_t id);
    void OnNewMessage(std::uint32_t id);
    void Recount();
    void UpdateStatus();
    void UpdateCaption();

    std::unique_ptr<MailFolders> FFolders;
    std::string FFolder;
    platform::Form* FRebar = nullptr;
    QToolBar* FToolbar = nullptr;
    ToolbarAddIn* FAddIn = nullptr;
    QTreeWidget* FFolderTree = nullptr;
    platform::Form* FMessageView = nullptr;
    platform::Form* FMessageList = nullptr;
    MessageListControl* FList = nullptr;
    PreviewPane* FPreview = nullptr;
    QLabel* FStatusCount = nullptr;
    QLabel* FStatusProgram = nullptr;
    QLabel* FStatusNote = nullptr;
    QTimer* FRecount = nullptr;
    QPointer<PropertiesWindow> FProperties;
};

} // namespace reader
