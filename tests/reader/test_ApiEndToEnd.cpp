// The API button end to end on a private X display, where the two programs
// share the desktop's clipboard: the mail reader (tarnix-mail) shows the
// Inbox; its API button reaches the program's settings window, whose worker
// has the reader open its properties window, copy the header text and close
// it; the program then writes the form page with the header text's sender
// and what the reader shows. The browser is replaced by a recorder.
//
// This program has a main of its own: its QApplication must be made on the
// private display.
#include "integration/MailClientAutomation.h"
#include "platform/net/browser.h"
#include "platform/win/keyinput.h"
#include "platform/win/windowchannel.h"
#include "tests/app/AppTesting.h"
#include "tests/reader/readerprocess.h"
#include "tests/reader/xsession.h"
#include "web/unPreferences.h"

#include <QApplication>
#include <QClipboard>
#include <QUrl>
#include <cstring>

namespace {

using namespace std::chrono_literals;
using apptesting::ProgramTest;
using readertest::RunningReader;

bool gDisplay = false; // the private display is up

class ApiEndToEnd : public ProgramTest {
protected:
    static void SetUpTestSuite() {
        readertest::UsePrivateRuntimeFolder();
        platform::StartWindowChannel();
    }
    void SetUp() override {
        if (!gDisplay)
            GTEST_SKIP() << "no Xvfb or openbox";
        ProgramTest::SetUp();
    }
    void TearDown() override {
        platform::SetBrowserOpener({});
        if (gDisplay)
            ProgramTest::TearDown();
    }
    static void settle(std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        testing_qt::PumpUntil([&] { return std::chrono::steady_clock::now() > end; });
    }
};

TEST_F(ApiEndToEnd, TheHeaderTextCrossesTheClipboardIntoTheFormPage) {
    for (const char* sub : {"/tmp", "/new", "/cur"})
        std::filesystem::create_directories(maildir_.root() + sub);
    for (const char* fixture : {"1-plain.eml", "2-html.eml"})
        storetesting::DeliverExternally(
            maildir_.root(), fixture,
            apptesting::ReadFile(std::string(TARNIX_TEST_DATA) + "/reader/" + fixture));
    Start();
    windows().Preferences->cbEnableAPI->setChecked(true);
    windows().Preferences->bOkClick();
    QApplication::clipboard()->setText(QStringLiteral("before"));

    RunningReader reader(maildir_.root());
    ASSERT_NE(reader.main(), 0u) << reader.process().Errors();
    platform::SetForegroundWindow(FindMessageList(reader.main()));
    platform::SetForegroundWindow(reader.main());
    settle(500ms);
    platform::keybd_event(platform::VK_DOWN, 0, 0);
    platform::keybd_event(platform::VK_DOWN, 0, platform::KEYEVENTF_KEYUP);
    settle(500ms);

    std::vector<std::string> pages;
    platform::SetBrowserOpener(
        {[&pages](const std::string& url) {
             pages.push_back(apptesting::ReadFile(
                 QUrl(QString::fromStdString(url)).toLocalFile().toStdString()));
             return true;
         },
         60s});
    const platform::HWND bands = platform::FindWindowEx(reader.main(), 0, "SizableRebar", "");
    ASSERT_TRUE(platform::PostMessage(bands, platform::WM_COMMAND, platform::WM_CMD_API, 0));
    ASSERT_TRUE(testing_qt::PumpUntil([&] { return !pages.empty(); }, 30s))
        << reader.process().Errors();

    EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
              "From: Deals <offers@deals.example>\r\nTo: bob@example.net\r\n"
              "Subject: =?iso-8859-1?Q?Save_80=25_on_ink?=\r\n"
              "Date: Wed, 5 Mar 2003 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
              "Content-Type: text/html; charset=us-ascii\r\n");
    EXPECT_EQ(
        pages.front(),
        platform::FormPageHtml(
            windows().Preferences->ePostURL->text().toStdString(),
            {{"mailfromname", "Deals"},
             {"mailfrom", "offers@deals.example"},
             {"mailsubject", " Save 80% on ink 2003-03-05 10:00"},
             {"mailtext", "<p>Cheap <b>ink</b> <img src=\"http://tracker.example/p.gif\"></p>"}},
            "application/x-www-form-urlencoded"));
    EXPECT_EQ(platform::FindWindowEx(reader.main(), 0, "#32770", ""), 0u) << "closed";
    EXPECT_EQ(boxTexts(), std::vector<std::string>{});
}

} // namespace

// On a display, Qt's platform plugin talks to the session bus; the bus
// library keeps a buffer to the end that the leak check would count against
// this program. Only that library's allocations are left out.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
    // Listing the tests needs no display.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    std::unique_ptr<readertest::XSession> session;
    if (!listing) {
        session = std::make_unique<readertest::XSession>();
        gDisplay = session->Available();
    }
    // The reader started by the test inherits the platform.
    ::setenv("QT_QPA_PLATFORM", gDisplay ? "xcb" : "offscreen", 1);
    int status = 0;
    {
        QApplication app(argc, argv);
        testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    return status;
}
