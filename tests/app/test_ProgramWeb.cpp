// The web services in the whole program, with the mail reader (tarnix-mail,
// offscreen) as the mail client: the API button's flow ends in a form page
// holding what the reader shows, the IP report is made before the reader's
// message is deleted, and the heartbeat's tick 100 runs the real update
// window's check.
//
// Offscreen, each program has a clipboard of its own, so the header text the
// reader copies does not reach this one; the test puts it there itself (the
// desktop test of the reader follows it through a real clipboard).
#include "AppTesting.h"

#include "app/Unit1.h"
#include "integration/MailClientAutomation.h"
#include "platform/core/sysutil.h"
#include "platform/net/browser.h"
#include "platform/win/keyinput.h"
#include "platform/win/windowchannel.h"
#include "tests/platform/net/HttpTestServer.h"
#include "tests/reader/readerprocess.h"
#include "web/WebService.h"
#include "web/unIPReject.h"
#include "web/unPreferences.h"
#include "web/unProductUpdate.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QUrl>
#include <atomic>

namespace {

using namespace std::chrono_literals;
using apptesting::ProgramTest;
using platform::kProgramKey;
using readertest::CountMessages;
using readertest::RunningReader;

class ProgramWeb : public ProgramTest {
protected:
    static void SetUpTestSuite() {
        readertest::UsePrivateRuntimeFolder();
        ASSERT_TRUE(platform::StartWindowChannel());
    }
    void TearDown() override {
        platform::SetBrowserOpener({});
        ProgramTest::TearDown();
    }

    // The fixture messages in the Inbox, before the program starts.
    void deliver(const std::vector<std::string>& fixtures) {
        for (const char* sub : {"/tmp", "/new", "/cur"})
            std::filesystem::create_directories(maildir_.root() + sub);
        for (const std::string& fixture : fixtures)
            storetesting::DeliverExternally(
                maildir_.root(), fixture,
                apptesting::ReadFile(std::string(TARNIX_TEST_DATA) + "/reader/" + fixture));
    }
    static void settle(std::chrono::milliseconds time = 400ms) {
        const auto end = std::chrono::steady_clock::now() + time;
        testing_qt::PumpUntil([&] { return std::chrono::steady_clock::now() > end; });
    }
    static void press(std::uint8_t key) {
        platform::keybd_event(key, 0, 0);
        platform::keybd_event(key, 0, platform::KEYEVENTF_KEYUP);
    }
    // Selects the reader's second row ("Deals"), as a user would.
    static void selectSecondRow(const RunningReader& reader) {
        platform::SetForegroundWindow(FindMessageList(reader.main()));
        platform::SetForegroundWindow(reader.main());
        settle();
        press(platform::VK_DOWN);
        settle();
    }
    static void setClipboard(const std::string& text) {
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    }
};

TEST_F(ProgramWeb, TheApiButtonPostsWhatTheReaderShows) {
    deliver({"1-plain.eml", "2-html.eml"});
    Start();
    // The API button is enabled in the API preferences, with a post address
    // that has a query of its own.
    TfrmPreferences& preferences = *windows().Preferences;
    preferences.ePostURL->setText("https://api.example/scan?key=a b");
    preferences.cbEnableAPI->setChecked(true);
    preferences.bOkClick();
    ASSERT_EQ(setting("buttons"), "6");

    RunningReader reader(maildir_.root());
    ASSERT_NE(reader.main(), 0u) << reader.process().Errors();
    selectSecondRow(reader);
    setClipboard("From: Deals <offers@deals.example>\r\nTo: bob@example.net\r\n");

    std::vector<std::string> pages;
    platform::SetBrowserOpener(
        {[&pages](const std::string& url) {
             pages.push_back(apptesting::ReadFile(
                 QUrl(QString::fromStdString(url)).toLocalFile().toStdString()));
             return true;
         },
         60s});
    // The reader's API button: the add-in posts 0xA1FF to the settings
    // window, whose worker opens the reader's properties window, waits for
    // the add-in's report, copies and closes, and posts 0xA263.
    const platform::HWND bands = platform::FindWindowEx(reader.main(), 0, "SizableRebar", "");
    ASSERT_TRUE(platform::PostMessage(bands, platform::WM_COMMAND, platform::WM_CMD_API, 0));
    ASSERT_TRUE(testing_qt::PumpUntil([&] { return !pages.empty(); }, 20s))
        << reader.process().Errors();
    EXPECT_EQ(
        pages.front(),
        platform::FormPageHtml(
            "https://api.example/scan",
            {{"key", "a b"},
             {"mailfromname", "Deals"},
             {"mailfrom", "offers@deals.example"},
             {"mailsubject", " Save 80% on ink 2003-03-05 10:00"},
             {"mailtext", "<p>Cheap <b>ink</b> <img src=\"http://tracker.example/p.gif\"></p>"}},
            "application/x-www-form-urlencoded"));
    EXPECT_EQ(platform::FindWindowEx(reader.main(), 0, "#32770", ""), 0u)
        << "the properties window was closed";
    EXPECT_EQ(boxTexts(), std::vector<std::string>{});
    EXPECT_EQ(pages.size(), 1u);
}

TEST_F(ProgramWeb, TheIPReportIsMadeAndThenTheReadersMessageIsDeleted) {
    deliver({"1-plain.eml", "2-html.eml"});
    std::atomic<int> inboxAtRequest{-1};
    testing_net::HttpTestServer server([&](const testing_net::Request&) {
        inboxAtRequest = CountMessages(maildir_.root(), "");
        return testing_net::Response::text("ok");
    });
    RegWriteString(kProgramKey, kWebServiceValue, server.origin());
    Start();
    RunningReader reader(maildir_.root());
    ASSERT_NE(reader.main(), 0u) << reader.process().Errors();
    selectSecondRow(reader);

    setClipboard("Received: from localhost (localhost [127.0.0.1])\r\n"
                 "Received: from mail.deals.example (mail.deals.example [203.0.113.7])\r\n"
                 "\tby mx.example.net\r\nFrom: Deals <offers@deals.example>\r\n");
    ASSERT_TRUE(platform::PostMessage(settings().handle(), platform::WM_REPORT_IP, 0, 0));
    TfrmRejectIP& report = *windows().RejectIP;
    ASSERT_TRUE(testing_qt::PumpUntil([&] { return report.isVisible(); }, 10s));
    EXPECT_EQ(report.lIP->text(), "203.0.113.7");

    report.bKitilt->click();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target,
              "/index.php?owpn=181&ipcim=203.0.113.7&kitilto=" + tray().FMemberId);
    EXPECT_EQ(inboxAtRequest.load(), 2) << "nothing deleted before the report";
    EXPECT_FALSE(report.isVisible());
    ASSERT_TRUE(testing_qt::PumpUntil(
        [&] { return CountMessages(maildir_.root(), "Deleted Items") == 1; }, 10s));
    EXPECT_EQ(CountMessages(maildir_.root(), ""), 1);
    EXPECT_NE(texts("Deleted Items").begin()->find("offers@deals.example"), std::string::npos);
}

TEST_F(ProgramWeb, TheUpdateWindowChecksAtTick100Once) {
    testing_net::HttpTestServer server([](const testing_net::Request&) {
        return testing_net::Response::text("NEW VERSION\r\nhttps://download.example/tarnix");
    });
    RegWriteString(kProgramKey, kWebServiceValue, server.origin());
    // The last check was nine days ago.
    RegWriteString(kProgramKey, "LastUpdate", std::to_string(UnixNow() - 9 * 86400));
    Start();
    TfrmProductUpdate& update = *windows().ProductUpdate;
    // The window's own timer may have ticked already on a slow machine.
    while (controller().FTickCount < 99)
        settings().tHeartBeatTimer();
    Pump();
    EXPECT_EQ(server.requests().size(), 0u);
    settings().tHeartBeatTimer(); // tick 100
    ASSERT_TRUE(testing_qt::PumpUntil([&] { return update.isVisible(); }, 20s));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target.rfind("/check4update/index.php?version=", 0), 0u);
    EXPECT_EQ(update.FDownloadURL, "https://download.example/tarnix");

    // Later ticks ask nothing more, even when a check would be due again.
    RegWriteString(kProgramKey, "LastUpdate", std::to_string(UnixNow() - 9 * 86400));
    for (int tick = 0; tick < 150; ++tick)
        settings().tHeartBeatTimer();
    settle(300ms);
    EXPECT_EQ(server.requests().size(), 1u);
}

} // namespace
