/*
 * Tests the IP rejection dialog and the two helpers that feed it. FindSenderIP scans header text
 * for the first usable Received line and splits out its address literal and the remainder after
 * "from ". ReportSenderIP reads the clipboard and shows the form only when such a line is found.
 * Each dialog test first builds a PrivateEnvironment and a FakeHost, so settings and the host's
 * recorded calls stay separate per test. The Kitilt path runs against a local HttpTestServer: one
 * GET report must arrive before the host is asked to delete the message, and the deletion still
 * happens when the service refuses connections.
 */
#include "web/unIPReject.h"

#include "tests/platform/net/HttpTestServer.h"
#include "tests/qtpump.h"
#include "tests/web/WebTestSupport.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <gtest/gtest.h>

using namespace testing_web;
using namespace testing_net;
using testing_qt::PumpUntil;

namespace {

// Puts text on the system clipboard, decoded from UTF-8 into a QString, which is the form the code
// under test reads back.
void setClipboard(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

} // namespace

TEST(TfrmRejectIP, LayoutAndTexts) {
    PrivateEnvironment environment;
    FakeHost host;
    TfrmRejectIP form(host);
    // The platform lookup by window class and caption must return the form's own handle, so the
    // form has to be registered under exactly these names.
    EXPECT_EQ(platform::FindWindow("TfrmRejectIP", "IP cím kitíltás"), form.handle());
    EXPECT_EQ(form.size(), QSize(466, 194));
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(form.findChild<QGroupBox*>("GroupBox1")->title(), " IP cím kitiltás ");
    EXPECT_EQ(form.findChild<QLabel*>("Label1")->text(),
              "Nem kívánok a jövőben ettől a géptől levelet fogadni:");
    EXPECT_EQ(form.findChild<QLabel*>("Label2")->text(), "IP cím:");
    EXPECT_EQ(form.findChild<QLabel*>("Label3")->text(), "Név:");
    EXPECT_NE(form.findChild<QLabel*>("lIP"), nullptr);
    EXPECT_NE(form.findChild<QPlainTextEdit*>("lName"), nullptr);
    EXPECT_EQ(form.findChild<QPushButton*>("bKitilt")->text(), "Kitilt");
    EXPECT_EQ(form.findChild<QPushButton*>("Button1")->text(), "Mégse");
    // Kitilt must come before Button1 in the focus chain, so tabbing from the default button lands
    // on the cancel button.
    EXPECT_EQ(form.bKitilt->nextInFocusChain(), form.Button1) << "Kitilt first in tab order";
}

TEST(FindSenderIP, OffersTheFirstReceivedLineWithAnotherAddressLiteral) {
    struct Row {
        const char* name;
        const char* headers;
        const char* ip; // "" for none
        const char* rest;
    } rows[] = {
        {"local hand-over skipped",
         "Received: from localhost (localhost [127.0.0.1])\r\n\tby mx.example\r\n"
         "Received: from mail.sender.example (mail.sender.example [203.0.113.7])\r\n"
         "Received: from relay.example ([198.51.100.1])\r\n",
         "203.0.113.7", "mail.sender.example (mail.sender.example [203.0.113.7])"},
        {"continuation line not read",
         "Received: from mail.sender.example\r\n\t(mail.sender.example [203.0.113.7])\r\n", "", ""},
        {"injected keys rejected, the next line offered",
         "Received: from evil ([1.2.3.4&x=y])\r\nReceived: from good ([192.0.2.5])\r\n",
         "192.0.2.5", "good ([192.0.2.5])"},
        {"injected path rejected", "Received: from evil ([1.2.3.4/../admin])\r\n", "", ""},
        {"no closing bracket", "Received: from host [192.0.2.9\r\n", "", ""},
        {"not an address", "Received: from host [unknown]\r\n", "", ""},
        {"out of range", "Received: from host [256.1.1.1]\r\n", "", ""},
        {"IPv6", "Received: from host ([2001:db8::25])\r\n", "2001:db8::25",
         "host ([2001:db8::25])"},
        {"IPv6 mail literal", "Received: from host ([IPv6:2001:db8::25])\r\n", "IPv6:2001:db8::25",
         "host ([IPv6:2001:db8::25])"},
        {"case matters", "received: from host ([192.0.2.1])\r\n", "", ""},
        {"at the first character only", " Received: from host ([192.0.2.1])\r\n", "", ""},
        {"blanks and controls trimmed", "Received: from \t host [192.0.2.1] \t", "192.0.2.1",
         "host [192.0.2.1]"},
        {"no Received lines", "From: a@b.example\r\nSubject: hi\r\n", "", ""},
        {"empty", "", "", ""},
    };
    for (const Row& row : rows) {
        // Both outputs start as "unchanged" and are compared only when a match is reported, so
        // what FindSenderIP leaves in them on failure is not checked.
        std::string ip = "unchanged", rest = "unchanged";
        const bool found = FindSenderIP(row.headers, ip, rest);
        // An empty expected ip means "no match". For example, the "IPv6" row expects true and the
        // "no closing bracket" row expects false.
        EXPECT_EQ(found, *row.ip != '\0') << row.name;
        if (found) {
            EXPECT_EQ(ip, row.ip) << row.name;
            EXPECT_EQ(rest, row.rest) << row.name;
        }
    }
}

TEST(ReportSenderIP, OffersWhatTheClipboardHolds) {
    PrivateEnvironment environment;
    FakeHost host;
    TfrmRejectIP form(host);
    // 0xA261 to the settings window starts the offer.
    platform::MessageWindow settings(
        "TfrmMainSpam", "Vantor TARNIX - Settings",
        [&](platform::UINT message, platform::WPARAM, platform::LPARAM) {
            // Calling ReportSenderIP from the window's handler makes the offer run from the
            // message loop, as it does when the settings window receives the message.
            if (message == platform::WM_REPORT_IP)
                ReportSenderIP(form);
            return platform::LRESULT(0);
        });
    QGuiApplication::clipboard()->clear();
    ReportSenderIP(form);
    EXPECT_FALSE(form.isVisible()) << "empty clipboard";
    QImage image(2, 2, QImage::Format_RGB32);
    QGuiApplication::clipboard()->setImage(image);
    ReportSenderIP(form);
    EXPECT_FALSE(form.isVisible()) << "an image";
    // 10 << 20 is 10,485,760 bytes of 'R'. Text this large with no Received line must still leave
    // the form hidden.
    setClipboard(std::string(10 << 20, 'R'));
    ReportSenderIP(form);
    EXPECT_FALSE(form.isVisible()) << "10 MB without a Received line";

    setClipboard("Received: from mx.sender.example ([198.51.100.23])\r\n  by us\r\n");
    // PostMessage only queues the message, so the form cannot be visible until PumpUntil runs the
    // event loop and the handler fires.
    ASSERT_TRUE(platform::PostMessage(settings.handle(), platform::WM_REPORT_IP, 0, 0));
    ASSERT_TRUE(PumpUntil([&] { return form.isVisible(); }));
    EXPECT_EQ(form.lIP->text(), "198.51.100.23");
    // The name box holds only the text after "from " on the first physical line; the "  by us"
    // continuation is not included.
    EXPECT_EQ(form.lName->toPlainText(), "mx.sender.example ([198.51.100.23])");
}

TEST(TfrmRejectIP, KitiltReportsTheAddressThenDeletesTheMessage) {
    PrivateEnvironment environment;
    HttpTestServer server([](const Request&) { return Response::text("ok"); });
    // Records how many reports had arrived when the message was deleted.
    struct Host : FakeHost {
        // Gives pressDelete a way to count the server's requests at the moment the deletion is
        // asked for.
        HttpTestServer* server = nullptr;
        void pressDelete() override {
            // "pressDelete after 1" proves that the report reached the server before the message
            // was deleted.
            calls.push_back("pressDelete after " + std::to_string(server->requests().size()));
        }
    } host;
    host.server = &server;
    // Points the web service setting at the local server so the report lands there.
    SetSetting(kWebServiceValue, server.origin());
    TfrmRejectIP form(host);
    form.Offer("203.0.113.7", "mail.sender.example");
    ASSERT_TRUE(form.isVisible());
    form.bKitilt->click();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    // The ip is sent exactly as it was given to Offer. Under this PrivateEnvironment the kitilto
    // value is expected to be 96 'Q' characters.
    EXPECT_EQ(server.requests()[0].target,
              "/index.php?owpn=181&ipcim=203.0.113.7&kitilto=" + std::string(96, 'Q'));
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(host.calls, (std::vector<std::string>{"pressDelete after 1"}));

    // "Mégse" hides and sends nothing.
    form.Offer("203.0.113.8", "other");
    form.Button1->click();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(server.requests().size(), 1u);
    // The count staying at 1 shows that cancelling never asks the host to delete anything.
    EXPECT_EQ(host.calls.size(), 1u);
}

TEST(TfrmRejectIP, AnUnreachableServiceStillDeletesTheMessage) {
    PrivateEnvironment environment;
    FakeHost host;
    // A port that refuses connections makes the report fail. This FakeHost records a plain
    // "pressDelete" with no request count.
    SetSetting(kWebServiceValue, "http://127.0.0.1:" + std::to_string(RefusingPort()));
    TfrmRejectIP form(host);
    form.Offer("203.0.113.7", "x");
    form.bKitilt->click();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(host.calls, (std::vector<std::string>{"pressDelete"}));
}
