/*
 * Checks the window that offers a product update: its fixed layout and texts, and what its two
 * buttons do. Each test builds a PrivateEnvironment before the window. The second test starts a
 * local HTTP server whose reply carries the download address, points the web service setting at it
 * and installs a recording opener. It then constructs the window and drives it through a posted
 * check message and button clicks.
 */
#include "web/unProductUpdate.h"

#include "tests/platform/net/HttpTestServer.h"
#include "tests/qtpump.h"
#include "tests/web/WebTestSupport.h"

#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace testing_web;
using namespace testing_net;
using testing_qt::PumpUntil;

TEST(TfrmProductUpdate, LayoutAndTexts) {
    PrivateEnvironment environment;
    TfrmProductUpdate window;
    // Looking the window up by class name and caption must return its own handle, so construction
    // alone registers it under both.
    EXPECT_EQ(platform::FindWindow("TfrmProductUpdate", "Vantor TARNIX - Update"), window.handle());
    EXPECT_EQ(window.size(), QSize(298, 170));
    EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(window.findChild<QLabel*>("Label1")->text(),
              "TARNIX Update:\nNew version is available");
    EXPECT_TRUE(window.findChild<QLabel*>("Label1")->font().bold());
    EXPECT_EQ(window.findChild<QLabel*>("Label1")->font().pixelSize(), 16);
    EXPECT_EQ(window.findChild<QLabel*>("Label2")->text(),
              "A new version is available for download\nat the product website. Updates "
              "provide\nbetter functionality. Please download!");
    EXPECT_EQ(window.findChild<QLabel*>("Image1")->size(), QSize(32, 32));
    EXPECT_EQ(window.findChild<QPushButton*>("bGetNow")->text(), "Download NOW!");
    EXPECT_EQ(window.findChild<QPushButton*>("Button2")->text(), "Remind me later!");
    EXPECT_FALSE(window.isVisible()) << "made hidden";
}

TEST(TfrmProductUpdate, TheCheckMessageOffersAndDownloadNowOpensTheAddress) {
    PrivateEnvironment environment;
    // The server gives every request the same two-line reply; the test expects the text after the
    // CRLF to end up in FDownloadURL.
    HttpTestServer server([](const Request&) {
        return Response::text("NEW VERSION\r\nhttps://download.vantor.example/filtrum-2.4");
    });
    SetSetting(kWebServiceValue, server.origin());
    const auto now = At(2024, 6, 1);
    SetSetting("LastUpdate", "1"); // long ago
    FixedClock clock(now);
    RecordingOpener opener;
    TfrmProductUpdate window;

    // Posting is asynchronous, so the test pumps the event loop until the window shows; ASSERT
    // ends the test if PumpUntil gives up.
    ASSERT_TRUE(platform::PostMessage(window.handle(), platform::WM_CHECK_UPDATE, 0, 0));
    ASSERT_TRUE(PumpUntil([&] { return window.isVisible(); }));
    EXPECT_EQ(window.FDownloadURL, "https://download.vantor.example/filtrum-2.4");
    window.findChild<QPushButton*>("bGetNow")->click();
    // Exactly one address reached the opener, the one taken from the server's reply.
    EXPECT_EQ(opener.urls,
              (std::vector<std::string>{"https://download.vantor.example/filtrum-2.4"}));
    EXPECT_FALSE(window.isVisible());

    // "Remind me later!" hides and records nothing.
    window.show();
    // The stamp is read after the check has run, so an unchanged value afterwards shows that this
    // button writes no LastUpdate.
    const std::string stamp = Setting("LastUpdate");
    window.findChild<QPushButton*>("Button2")->click();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(Setting("LastUpdate"), stamp);
    EXPECT_EQ(opener.urls.size(), 1u);

    // An empty address is not handed to the browser; the window still hides.
    window.FDownloadURL.clear();
    window.show();
    window.findChild<QPushButton*>("bGetNow")->click();
    EXPECT_EQ(opener.urls.size(), 1u);
    EXPECT_FALSE(window.isVisible());
}

// No RecordingOpener is installed here; the only requirement is that the click still hides the
// window.
TEST(TfrmProductUpdate, WithoutABrowserDownloadNowOnlyHides) {
    PrivateEnvironment environment;
    TfrmProductUpdate window;
    window.FDownloadURL = "https://download.vantor.example/";
    window.show();
    window.findChild<QPushButton*>("bGetNow")->click();
    EXPECT_FALSE(window.isVisible());
}
