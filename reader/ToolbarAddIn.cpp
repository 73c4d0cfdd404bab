/*
 * Runs the toolbar add-in. ReadAddInButtons reads the button list from the program's registry key.
 * A ToolbarAddIn polls once a second, rebuilding its QActions when that list changes and enabling
 * them only while the recorded hook state names a live tray window. Clicking a button or reporting
 * a properties window posts a message to the settings window found by class; the sent signal
 * carries each click's delivery result. Refresh keeps FButtons, FActions and FRunning in step, and
 * Rebuild reads FButtons, so it runs only after FButtons is replaced.
 */
#include "reader/ToolbarAddIn.h"

#include "platform/core/registry.h"
#include "platform/core/sysutil.h"
#include "platform/win/toolbar.h"
#include "reader/HookState.h"
#include "reader/MessageFormat.h"

#include <QAction>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <algorithm>

namespace reader {

namespace {

// A picture for the commands the add-in knows, so the band looks like the
// reader's own buttons.
QStyle::StandardPixmap IconOf(platform::UINT command) {
    // Any command not listed here gets the forward arrow.
    switch (command) {
    case platform::WM_CMD_SPAM:
        return QStyle::SP_MessageBoxCritical;
    case platform::WM_CMD_NOT_SPAM:
        return QStyle::SP_DialogApplyButton;
    case platform::WM_CMD_FOLDER_SCAN:
        return QStyle::SP_FileDialogContentsView;
    case platform::WM_CMD_TEACH:
        return QStyle::SP_FileDialogDetailedView;
    case platform::WM_CMD_SETTINGS:
        return QStyle::SP_ComputerIcon;
    default:
        return QStyle::SP_ArrowForward;
    }
}

} // namespace

std::vector<AddInButton> ReadAddInButtons() {
    const std::string key = platform::kProgramKey;
    // The count defaults to 5 and is clamped to 0..6, so a stored 9 reads as 6 and 0 gives no
    // buttons.
    const int count = std::clamp<int>(DigitsToInt(RegReadString(key, "buttons", "5")), 0, 6);
    std::vector<AddInButton> buttons;
    for (int i = 1; i <= count; ++i) {
        const std::string name = "button" + std::to_string(i);
        AddInButton button;
        button.caption = RegReadString(key, name + "Caption", "");
        // For the sixth button, button7Caption overrides button6Caption; button6Caption is passed
        // as the default, so it is what the sixth button shows when button7Caption is not set.
        if (i == 6)
            button.caption = RegReadString(key, "button7Caption", button.caption);
        button.command =
            static_cast<platform::UINT>(DigitsToInt(RegReadString(key, name + "Command", "0")));
        // A button with an empty caption or command 0 is dropped, so positions in the list need
        // not match the registry numbers.
        if (!button.caption.empty() && button.command != 0)
            buttons.push_back(button);
    }
    return buttons;
}

ToolbarAddIn::ToolbarAddIn(QToolBar* toolbar)
    : QObject(toolbar), FToolbar(toolbar), FTimer(new QTimer(this)) {
    connect(FTimer, &QTimer::timeout, this, &ToolbarAddIn::Refresh);
    // One-second polling picks up registry and program changes; the direct call builds the band
    // before the first tick.
    FTimer->start(1000);
    Refresh();
}

void ToolbarAddIn::Refresh() {
    HookState state;
    // Both the stored state and a live tray window are needed, so a record left behind by a
    // program that has ended reads as not running.
    const bool running = ReadHookState(state) && platform::IsWindow(state.trayWindow);
    std::vector<AddInButton> buttons = ReadAddInButtons();
    // The size check comes first, so std::equal never walks past the end of FButtons.
    const bool changed = buttons.size() != FButtons.size() ||
                         !std::equal(buttons.begin(), buttons.end(), FButtons.begin(),
                                     [](const AddInButton& a, const AddInButton& b) {
                                         return a.caption == b.caption && a.command == b.command;
                                     });
    if (changed) {
        FButtons = std::move(buttons);
        Rebuild();
    }
    // A rebuild also re-applies state and tooltips, since new actions carry only their caption as
    // text; the signal fires for button changes as well as program changes.
    if (running != FRunning || changed) {
        FRunning = running;
        for (QAction* action : FActions) {
            action->setEnabled(running);
            action->setToolTip(running
                                   ? action->text()
                                   : action->text() + QStringLiteral(" (Tarnix is not running)"));
        }
        emit programStateChanged(running);
    }
}

void ToolbarAddIn::Rebuild() {
    for (QAction* action : FActions)
        delete action;
    FActions.clear();
    // The separator is added once, the first time there are buttons, and stays even if the list
    // later empties.
    if (!FSeparator && !FButtons.empty())
        FSeparator = FToolbar->addSeparator();
    for (const AddInButton& button : FButtons) {
        QAction* action = FToolbar->addAction(
            FToolbar->style()->standardIcon(IconOf(button.command)), DisplayText(button.caption));
        // Command 41000 gives "tbAddIn41000"; two buttons with one command share a name.
        action->setObjectName(QStringLiteral("tbAddIn%1").arg(button.command));
        action->setEnabled(FRunning);
        const platform::UINT command = button.command;
        // The command is captured by value, so the slot does not depend on FButtons after a later
        // rebuild.
        connect(action, &QAction::triggered, this, [this, command] { Click(command); });
        FActions.push_back(action);
    }
}

bool ToolbarAddIn::Click(platform::UINT command) {
    // With duplicate commands, the first matching button's caption is reported.
    auto found = std::find_if(FButtons.begin(), FButtons.end(),
                              [command](const AddInButton& b) { return b.command == command; });
    if (found == FButtons.end())
        return false;
    // sent is emitted whether or not the post reached the settings window; its second argument
    // says which.
    emit sent(DisplayText(found->caption), Post(command, 0));
    return true;
}

void ToolbarAddIn::ReportPropertiesWindow(platform::HWND childOfDialog) {
    // Refreshing first means a program started or stopped since the last tick is seen before
    // deciding to post.
    Refresh();
    if (FRunning)
        Post(platform::WM_DIALOG_OPENED, childOfDialog);
}

bool ToolbarAddIn::Post(platform::UINT message, platform::WPARAM wParam) {
    const platform::HWND settings = platform::FindWindow(platform::kSettingsWindowClass, "");
    // False when no settings window exists or the post fails; the empty title is passed as the
    // window name.
    return settings != 0 && platform::PostMessage(settings, message, wParam, 0);
}

} // namespace reader
