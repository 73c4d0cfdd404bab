#pragma once
// What the web windows and flows need from the rest of the program. The
// program passes one to the windows when it makes them; tests pass fakes.
#include <string>

class WebHost {
public:
    virtual ~WebHost() = default;

    // From the mail client automation.
    // The selected row of the mail client's message list: the first cell's
    // text into `first`, each other cell's text appended to `others` after a
    // blank (ReadSelectedMessageRow; neither is touched without a row).
    virtual void selectedRow(std::string& first, std::string& others) = 0;
    // The HTML of the message in the mail client's preview pane; empty
    // without one (ReadPreviewHtml).
    virtual std::string previewHtml() = 0;
    // Makes the mail client delete its selected message
    // (PressDeleteInMessageList).
    virtual void pressDelete() = 0;

    // From the tray window.
    // FMemberId: the installation's 96 capital letters.
    virtual std::string memberId() const = 0;
    // FBaseButtonCount: the toolbar buttons without the API button (5).
    virtual int baseButtonCount() const = 0;
};
