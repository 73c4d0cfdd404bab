#pragma once
// TProgramWebHost: what the web windows reach through WebHost, in the
// program: the mail client through the window automation (the selected row,
// the preview pane, Delete) and the tray window's member id and toolbar
// button count. Made before the windows that use it, gone after them.
#include "app/Windows.h"
#include "web/WebHost.h"

class TProgramWebHost : public WebHost {
public:
    explicit TProgramWebHost(TWindows& windows) : FWindows(windows) {}

    // Raises what ReadSelectedMessageRow raises (a mail client that goes or
    // hangs during the reading).
    void selectedRow(std::string& first, std::string& others) override;
    std::string previewHtml() override;
    void pressDelete() override;
    std::string memberId() const override;
    int baseButtonCount() const override;

private:
    TWindows& FWindows;
};
