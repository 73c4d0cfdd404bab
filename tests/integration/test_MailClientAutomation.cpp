// The mail client automation against stand-in windows of the client.
#include "integration/MailClientAutomation.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

using platform::MessageWindow;

MessageWindow::Handler ignore() {
    return [](platform::UINT, platform::WPARAM, platform::LPARAM) { return platform::LRESULT{0}; };
}

// The client's windows down to its message list; `depth` windows of the path.
struct StandInClient {
    // Builds the first `depth` classes of `path` as a chain. Window 0 is top-level (parent 0) and
    // each later window is a child of the one before. Depth 0 builds nothing, and depth 4 reaches
    // the list class.
    explicit StandInClient(int depth) {
        const char* path[] = {kMailClientMainClass, "Outlook Express Message View",
                              "Outlook Express Message List", "ATL:SysListView32"};
        platform::HWND parent = 0;
        for (int i = 0; i < depth; ++i) {
            windows.push_back(
                std::make_unique<MessageWindow>(path[i], "", ignore(), nullptr, parent));
            parent = windows.back()->handle();
        }
    }
    // at() throws for an index past the windows actually built.
    platform::HWND handle(int i) const { return windows.at(i)->handle(); }
    std::vector<std::unique_ptr<MessageWindow>> windows;
};

// Depths 0 to 3 stop short of the list class, so FindMessageList yields 0 and pressing delete must
// leave `other` in front. Only the full four-window chain is found.
TEST(PressDeleteInMessageList, FindsTheListThroughTheWholePathOrDoesNothing) {
    MessageWindow other("SomethingElse", "", ignore());
    for (int depth = 0; depth < 4; ++depth) {
        SCOPED_TRACE(depth);
        StandInClient client(depth);
        EXPECT_EQ(FindMailClientMainWindow(), depth > 0 ? client.handle(0) : 0u);
        EXPECT_EQ(FindMessageList(FindMailClientMainWindow()), 0u);
        platform::SetForegroundWindow(other.handle());
        PressDeleteInMessageList();
        EXPECT_EQ(platform::GetForegroundWindow(), other.handle()); // nothing brought forward
    }
    StandInClient client(4);
    EXPECT_EQ(FindMessageList(client.handle(0)), client.handle(3));
    platform::SetForegroundWindow(other.handle());
    PressDeleteInMessageList();
    // The list first, then the main window, which keeps the foreground.
    EXPECT_EQ(platform::GetForegroundWindow(), client.handle(0));
}

TEST(DialogReports, TakeEffectOnlyWhileSomeoneWaits) {
    ClearDialogReports();
    // With no event set in GPropertiesEvent, the report returns false and GPropertiesWnd stays 0.
    EXPECT_FALSE(ReportPropertiesWindow(77));
    EXPECT_EQ(GPropertiesWnd, 0u);

    auto event = std::make_shared<TWaitEvent>();
    {
        std::lock_guard<std::mutex> guard(GDialogReportLock);
        // Publishing the event under GDialogReportLock is what lets the next report take effect.
        GPropertiesEvent = event;
    }
    std::thread reporter([] { EXPECT_TRUE(ReportPropertiesWindow(42)); });
    EXPECT_TRUE(event->Wait(std::chrono::seconds(10)));
    reporter.join();
    EXPECT_EQ(GPropertiesWnd, 42u);
    // The first Wait consumed the signal, so a second wait times out.
    EXPECT_FALSE(event->Wait(std::chrono::milliseconds(1))); // auto-reset

    // Nobody ever waits on the second slot.
    EXPECT_FALSE(ReportSecondDialogWindow(43));
    // The refused report also leaves the second slot's handle at 0.
    EXPECT_EQ(GSecondDialogWnd, 0u);

    ClearDialogReports();
    // ClearDialogReports resets the stored handle and drops the waiting event, so the next report
    // is refused again.
    EXPECT_EQ(GPropertiesWnd, 0u);
    EXPECT_FALSE(ReportPropertiesWindow(44));
}

} // namespace
