/*
 * Passes the web windows' requests on to the mail client's window automation and to the tray
 * window's fields, reached through TWindows.
 */
#include "app/ProgramWebHost.h"

#include "app/Unit1.h"
#include "integration/MailClientAutomation.h"

void TProgramWebHost::selectedRow(std::string& first, std::string& others) {
    ReadSelectedMessageRow(first, others);
}

std::string TProgramWebHost::previewHtml() {
    std::string html;
    ReadPreviewHtml(html);
    return html;
}

void TProgramWebHost::pressDelete() {
    PressDeleteInMessageList();
}

std::string TProgramWebHost::memberId() const {
    // Reads the tray window's field at each call, so that window must exist while the host is
    // used.
    return FWindows.VtFiltrum->FMemberId;
}

int TProgramWebHost::baseButtonCount() const {
    return FWindows.VtFiltrum->FBaseButtonCount;
}
