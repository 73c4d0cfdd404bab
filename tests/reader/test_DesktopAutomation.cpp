// The automation on a real X11 desktop (a private Xvfb with openbox): Delete
// pressed in another toolkit's window named by the mail client setting, and
// the API button's header copy from the reader's properties window onto the
// desktop clipboard. Skipped when Xvfb or openbox is missing.
#include "integration/MailClientAutomation.h"
#include "platform/core/registry.h"
#include "platform/win/keyinput.h"
#include "platform/win/toolbar.h"
#include "platform/win/windowchannel.h"
#include "reader/HookState.h"
#include "tests/qtpump.h"
#include "tests/reader/readerprocess.h"
#include "tests/reader/xsession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using readertest::RunningReader;

std::unique_ptr<readertest::XSession> gSession;

class DesktopAutomation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gSession = std::make_unique<readertest::XSession>();
        readertest::UsePrivateRuntimeFolder();
        platform::StartWindowChannel();
    }
    static void TearDownTestSuite() { gSession.reset(); }
    void SetUp() override {
        if (!gSession->Available())
            GTEST_SKIP() << "no Xvfb or openbox";
    }
    void TearDown() override {
        RegWriteString(platform::kProgramKey, kMailClientClassValue, "");
        ::unsetenv("WAYLAND_DISPLAY");
    }
};

void Settle(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    testing_qt::PumpUntil([&] { return std::chrono::steady_clock::now() > end; });
}

// A line of the probe within a short time, "" when none.
std::string Next(peertest::PeerProcess& probe, int seconds = 3) {
    return probe.ReadLine(std::chrono::seconds(seconds));
}

std::string Shell(const std::string& command) {
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        while (std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe))
            out.append(chunk, got);
        ::pclose(pipe);
    }
    return out;
}

TEST_F(DesktopAutomation, DeleteGoesToTheNamedClientAfterTheWaits) {
    const std::string errors = std::string(std::getenv("HOME")) + "/probe.err";
    peertest::PeerProcess client({KEYPROBE, "TarnixKeyProbe"}, errors);
    ASSERT_EQ(Next(client, 10).rfind("mapped", 0), 0u);
    // Another window comes later and has the focus when the mark is made.
    peertest::PeerProcess decoy({KEYPROBE, "Decoy"}, errors);
    ASSERT_EQ(Next(decoy, 10).rfind("mapped", 0), 0u);
    Settle(500ms);

    RegWriteString(platform::kProgramKey, kMailClientClassValue, "tarnixkeyprobe");
    const auto start = std::chrono::steady_clock::now();
    PressDeleteInMessageList();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    std::string line;
    do
        line = Next(client);
    while (line == "focus");
    EXPECT_EQ(line, "key Delete");
    do
        line = Next(decoy, 1);
    while (line == "focus");
    EXPECT_EQ(line, "") << "the window that had the focus got no key";

    // A class no window has, and a Wayland session: nothing is pressed.
    RegWriteString(platform::kProgramKey, kMailClientClassValue, "NoSuchClient");
    PressDeleteInMessageList();
    RegWriteString(platform::kProgramKey, kMailClientClassValue, "TarnixKeyProbe");
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    const auto quick = std::chrono::steady_clock::now();
    PressDeleteInMessageList();
    EXPECT_LT(std::chrono::steady_clock::now() - quick, 200ms);
    do
        line = Next(client, 1);
    while (line == "focus");
    EXPECT_EQ(line, "");
}

TEST_F(DesktopAutomation, ApiButtonCopiesTheHeadersToTheClipboard) {
    // This process plays the program: its settings window takes the add-in's
    // report and the end of the copy; its tray window is in the hook record.
    std::atomic<platform::HWND> reported{0};
    std::atomic<bool> done{false};
    platform::MessageWindow settings(
        platform::kSettingsWindowClass, platform::kSettingsWindowCaption,
        [&](platform::UINT message, platform::WPARAM wParam, platform::LPARAM) {
            if (message == platform::WM_DIALOG_OPENED) {
                reported = static_cast<platform::HWND>(wParam);
                ReportPropertiesWindow(reported);
            } else if (message == platform::WM_POST_MESSAGE) {
                done = true;
            }
            return platform::LRESULT{0};
        });
    platform::MessageWindow tray(
        "TfrmVtFiltrum", "Vantor Black List",
        [](platform::UINT, platform::WPARAM, platform::LPARAM) { return platform::LRESULT{0}; });
    ASSERT_TRUE(reader::WriteHookState({::getpid(), tray.handle()}));
    Shell("echo before | xclip -selection clipboard -i >/dev/null 2>&1");

    RunningReader reader(readertest::MakeStore("api", {"1-plain.eml", "2-html.eml"}),
                         {"QT_QPA_PLATFORM=xcb"});
    ASSERT_NE(reader.main(), 0u) << reader.process().Errors();
    platform::SetForegroundWindow(FindMessageList(reader.main()));
    platform::SetForegroundWindow(reader.main());
    Settle(500ms);
    platform::keybd_event(platform::VK_DOWN, 0, 0);
    platform::keybd_event(platform::VK_DOWN, 0, platform::KEYEVENTF_KEYUP);
    Settle(500ms);

    StartCopySelectedMessageHeaders(settings.handle());
    ASSERT_TRUE(testing_qt::PumpUntil([&] { return done.load(); }, std::chrono::seconds(20)));
    EXPECT_NE(reported.load(), 0u) << "0xA198 arrived";
    Settle(500ms);
    EXPECT_EQ(Shell("xclip -selection clipboard -o"),
              "From: Deals <offers@deals.example>\r\nTo: bob@example.net\r\n"
              "Subject: =?iso-8859-1?Q?Save_80=25_on_ink?=\r\n"
              "Date: Wed, 5 Mar 2003 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
              "Content-Type: text/html; charset=us-ascii\r\n");
    EXPECT_EQ(platform::FindWindowEx(reader.main(), 0, "#32770", ""), 0u) << "closed";
    reader::ClearHookState(::getpid());
}

} // namespace
