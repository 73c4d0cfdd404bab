#pragma once
// The Tarnix toolbar add-in inside the mail reader.
//
// Its buttons come from the program's registry values: `buttons` says how
// many (5, or 6 with the API button), `buttonNCaption` and `buttonNCommand`
// give each one's caption and the window message (decimal) its click posts
// to the settings window (class "TfrmMainSpam"); the API button shows
// `button7Caption` when that is set. The values are read again whenever they
// change, so a button enabled in the API preferences appears without a
// restart of the reader.
//
// The add-in works while the program has its hook library started (see
// HookState.h): then its buttons are enabled, and it reports every
// properties window the reader opens to the settings window with 0xA198
// (WParam: a window whose parent is the properties window). Without the
// program, the buttons are disabled and nothing is reported.
#include "platform/win/winapi.h"

#include <QObject>
#include <string>
#include <vector>

class QAction;
class QTimer;
class QToolBar;

namespace reader {

struct AddInButton {
    std::string caption;
    platform::UINT command = 0;
};

// The buttons as the registry describes them now.
std::vector<AddInButton> ReadAddInButtons();

class ToolbarAddIn : public QObject {
    Q_OBJECT
public:
    // The band goes into `toolbar`, after what is there.
    explicit ToolbarAddIn(QToolBar* toolbar);

    // Whether the program runs with its hook started.
    bool ProgramRunning() const { return FRunning; }
    // Clicks the button whose command is `command`; false when there is none.
    bool Click(platform::UINT command);
    // Tells the settings window about an opened properties window.
    void ReportPropertiesWindow(platform::HWND childOfDialog);
    const std::vector<AddInButton>& Buttons() const { return FButtons; }

signals:
    void programStateChanged(bool running);
    void sent(const QString& caption, bool delivered);

private:
    void Refresh();
    void Rebuild();
    bool Post(platform::UINT message, platform::WPARAM wParam);

    QToolBar* FToolbar;
    QTimer* FTimer;
    std::vector<AddInButton> FButtons;
    std::vector<QAction*> FActions;
    QAction* FSeparator = nullptr;
    bool FRunning = false;
};

} // namespace reader
