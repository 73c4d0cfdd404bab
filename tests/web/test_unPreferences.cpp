/*
 * Tests the API preferences dialog and the helpers behind posting the selected message.
 * SenderAddressOf pulls the sender out of clipboard headers. BuildPostRequest splits the post URL
 * into an address and a body and appends four url-encoded mail fields. ReadClipboardText accepts
 * text only. PostSelectedMessage reads the host, writes a form page into the runtime folder and
 * passes its file URL to a browser opener. The dialog tests check that defaults derive from the
 * web service setting, that Ok writes the settings plus a button count while Cancel or closing
 * writes nothing, and that focusing the checkbox raises a restart hint.
 */
#include "web/unPreferences.h"

#include "platform/ui/messagebox.h"
#include "tests/platform/net/HttpTestServer.h"
#include "tests/qtpump.h"
#include "tests/web/WebTestSupport.h"
#include "web/WebForms.h"
#include "web/vtUrl.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QTimer>
#include <QUrl>
#include <filesystem>
#include <gtest/gtest.h>

using namespace testing_web;
using namespace testing_net;
using testing_qt::PumpUntil;

namespace {

void setClipboard(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

// Counts the files whose names begin with kFormPagePrefix. rfind(prefix, 0) == 0 is a starts-with
// test, and the resulting bool adds 0 or 1 to the count.
std::size_t formPagesIn(const std::string& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        count += entry.path().filename().string().rfind(platform::kFormPagePrefix, 0) == 0;
    return count;
}

} // namespace

TEST(TfrmPreferences, LayoutAndTexts) {
    PrivateEnvironment environment;
    FakeHost host;
    TfrmPreferences form(host);
    EXPECT_EQ(platform::FindWindow("TfrmPreferences", "API preferences"), form.handle());
    EXPECT_EQ(form.size(), QSize(493, 256));
    EXPECT_EQ(form.findChild<QGroupBox*>("GroupBox1")->title(), " E-mail API settings ");
    EXPECT_EQ(form.findChild<QLabel*>("Label1")->text(),
              "The built in Application Programming Interface (API) of Vantor Quillon, \n"
              "enables you to post the selected message to a webserver application \n"
              "with a mouse click. \n\n"
              "This is useful for application developers who want to do further processing \n"
              "with selected e-mail messages.");
    EXPECT_EQ(form.findChild<QLabel*>("Label2")->text(), "Button text:");
    EXPECT_EQ(form.findChild<QLabel*>("Label3")->text(), "Post URL:");
    EXPECT_EQ(form.findChild<QCheckBox*>("cbEnableAPI")->text(), "Enable API button");
    EXPECT_EQ(form.findChild<QPushButton*>("bOk")->text(), "&Ok");
    EXPECT_EQ(form.findChild<QPushButton*>("bCancel")->text(), "&Cancel");
    EXPECT_NE(form.findChild<THintBalloon*>("ALHintBalloonControl1"), nullptr);
    EXPECT_EQ(form.findChild<QLineEdit*>("eButtonText")->parentWidget(),
              form.findChild<QGroupBox*>("GroupBox1"));
}

TEST(TfrmPreferences, ReadsItsSettingsWithTheirDefaults) {
    PrivateEnvironment environment;
    FakeHost host;
    {
        TfrmPreferences form(host);
        // With no settings stored, the URL, button text and checkbox all show their built-in
        // defaults.
        EXPECT_EQ(form.ePostURL->text(), "https://www.vantor.example/scan/index.php");
        EXPECT_EQ(form.eButtonText->text(), "Vantor");
        EXPECT_FALSE(form.cbEnableAPI->isChecked());
    }
    SetSetting(kWebServiceValue, "http://127.0.0.1:8080/");
    EXPECT_EQ(TfrmPreferences(host).ePostURL->text(), "http://127.0.0.1:8080/scan/index.php");
    // Once ePostUrl, eButtonText and cbEnableAPI are stored, they override the derived defaults.
    SetSetting("ePostUrl", "http://apps.example/in?key=1");
    SetSetting("eButtonText", "Post it");
    SetSetting("cbEnableAPI", "1");
    TfrmPreferences form(host);
    EXPECT_EQ(form.ePostURL->text(), "http://apps.example/in?key=1");
    EXPECT_EQ(form.eButtonText->text(), "Post it");
    EXPECT_TRUE(form.cbEnableAPI->isChecked());
}

TEST(TfrmPreferences, OkWritesTheSettingsAndTheButtonCount) {
    PrivateEnvironment environment;
    FakeHost host;
    TfrmPreferences form(host);
    form.ePostURL->setText("http://apps.example/in");
    form.eButtonText->setText("My API");
    form.cbEnableAPI->setChecked(true);
    // The zero-delay timer queues the click so that it runs inside ShowModal's own event loop. A
    // direct click before ShowModal would fire before the dialog is shown.
    QTimer::singleShot(0, form.bOk, &QPushButton::click);
    EXPECT_EQ(form.ShowModal(), TfrmPreferences::mrOk);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(Setting("ePostUrl"), "http://apps.example/in");
    EXPECT_EQ(Setting("eButtonText"), "My API");
    EXPECT_EQ(Setting("cbEnableAPI"), "1");
    // With the API enabled, the stored button count is "6" and the caption goes under
    // button7Caption.
    EXPECT_EQ(Setting("buttons"), "6");
    EXPECT_EQ(Setting("button7Caption"), "My API");

    form.cbEnableAPI->setChecked(false);
    form.eButtonText->setText("Other");
    QTimer::singleShot(0, form.bOk, &QPushButton::click);
    EXPECT_EQ(form.ShowModal(), TfrmPreferences::mrOk);
    EXPECT_EQ(Setting("cbEnableAPI"), "0");
    // Disabling the API drops the count to "5" without clearing the earlier caption.
    EXPECT_EQ(Setting("buttons"), "5");
    EXPECT_EQ(Setting("button7Caption"), "My API") << "left as it was";
}

TEST(TfrmPreferences, CancelWritesNothingAndTheBoxKeepsItsText) {
    PrivateEnvironment environment;
    FakeHost host;
    RecordingOpener opener;
    TfrmPreferences form(host);
    form.ePostURL->setText("http://typed.example/post");
    QTimer::singleShot(0, form.bCancel, &QPushButton::click);
    EXPECT_EQ(form.ShowModal(), TfrmPreferences::mrCancel);
    // An empty Setting means the key was never written, so Cancel left both keys untouched.
    EXPECT_EQ(Setting("ePostUrl"), "");
    EXPECT_EQ(Setting("buttons"), "");
    // Closing the window through QWidget::close must also end ShowModal with mrCancel.
    QTimer::singleShot(0, &form, &QWidget::close);
    EXPECT_EQ(form.ShowModal(), TfrmPreferences::mrCancel) << "closing the window";

    // The settings window's 0xA263 reaches the post, which takes the box's text.
    platform::MessageWindow settings(
        "TfrmMainSpam", "Vantor TARNIX - Settings",
        [&](platform::UINT message, platform::WPARAM, platform::LPARAM) {
            if (message == platform::WM_POST_MESSAGE)
                PostSelectedMessage(form, host);
            return platform::LRESULT(0);
        });
    setClipboard("From: John Smith <john@example.com>\r\n");
    ASSERT_TRUE(platform::PostMessage(settings.handle(), platform::WM_POST_MESSAGE, 0, 0));
    // RecordingOpener captures the URL instead of launching a browser, so its first entry is the
    // page PostSelectedMessage produced.
    ASSERT_TRUE(PumpUntil([&] { return !opener.urls.empty(); }));
    const std::string page =
        QUrl(QString::fromStdString(opener.urls[0])).toLocalFile().toStdString();
    // The file URL must map to a path that begins with the runtime folder followed by
    // kFormPagePrefix.
    EXPECT_EQ(page.rfind(environment.runtimeFolder() + "/" + platform::kFormPagePrefix, 0), 0u);
    // The host is asked for the selected row before the preview HTML.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"selectedRow", "previewHtml"}));
}

TEST(TfrmPreferences, TheCheckBoxAdvisesARestart) {
    PrivateEnvironment environment;
    FakeHost host;
    TfrmPreferences form(host);
    form.show();
    // The form must be the active window for setFocus to reach the checkbox and trigger the hint.
    QApplication::setActiveWindow(&form);
    form.cbEnableAPI->setFocus(Qt::TabFocusReason);
    THintBalloon* balloon = form.findChild<THintBalloon*>("ALHintBalloonControl1");
    // The balloon may take a while to appear, so the test waits up to 5 seconds.
    ASSERT_TRUE(PumpUntil([&] { return balloon->IsShowing(); }, std::chrono::seconds(5)));
    EXPECT_EQ(balloon->Title(), "Infot");
    EXPECT_EQ(balloon->Text(), "The API will work after you restart TARNIX! ");
    EXPECT_EQ(balloon->Duration, 20000);
    // The tip points at (50, 50) inside bOk, converted to global screen coordinates.
    EXPECT_EQ(balloon->Tip(), form.bOk->mapToGlobal(QPoint(50, 50)));
    EXPECT_LE(balloon->Balloon()->width(), 400);
}

TEST(TfrmPreferences, ShowsCentredOnTheMailClientsMainWindow) {
    PrivateEnvironment environment;
    FakeHost host;
    platform::MessageWindow mailClient(
        "Outlook Express Browser Class", "Inbox - Mail",
        [](platform::UINT, platform::WPARAM, platform::LPARAM) { return platform::LRESULT(0); });
    // For 800 by 601 the centre is (500, 500), because 601 / 2 truncates to 300. The form's
    // top-left is that centre minus half of its own frame size.
    mailClient.setGeometry(QRect(100, 200, 800, 601));
    mailClient.setVisible(true);
    TfrmPreferences form(host);
    form.show();
    const QSize own = form.frameGeometry().size();
    EXPECT_EQ(form.frameGeometry().topLeft(),
              QPoint(100 + 400 - own.width() / 2, 200 + 300 - own.height() / 2));
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
}

// Only a line starting with the exact "From: " counts. The address is the text between the first
// "<" and the next ">", or the whole rest of the line when there is no "<". A missing blank or
// missing ">" gives the results shown in the rows.
TEST(SenderAddressOf, TakesTheAddressOfTheFirstFromLine) {
    struct Row {
        const char* name;
        const char* headers;
        const char* address;
    } rows[] = {
        {"name and address", "Subject: x\r\nFrom: \"John Smith\" <john@example.com>\r\n",
         "john@example.com"},
        {"bare address", "From: john@example.com", "john@example.com"},
        {"no \">\"", "From: John <john@example.com", ""},
        {"no \"<\"", "From: john@example.com>", "john@example.com>"},
        {"no From line", "Subject: x\r\nfrom: a@b.example\r\nX-From: c@d.example", ""},
        {"no blank", "From:john@example.com", "From:john@example.com"},
        {"first of two", "From: <a@b.example> <c@d.example>\nFrom: e@f.example", "a@b.example"},
        {"first physical line only", "From: John\r\n <john@example.com>", "John"},
        {"empty clipboard", "", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(SenderAddressOf(row.headers), row.address) << row.name;
}

// The address is everything before the first "?". The body starts with the query (empty if there
// is none) and then "&mailfromname=". A second "?" stays inside the body.
TEST(BuildPostRequest, QueryFirstThenTheFourKeysEncoded) {
    struct Row {
        const char* name;
        const char* postUrl;
        const char* address;
        const char* bodyStart;
    } rows[] = {
        {"with a query", "http://apps.example/scan/index.php?user=7&x=1",
         "http://apps.example/scan/index.php", "user=7&x=1&mailfromname="},
        {"without a query", "http://apps.example/scan", "http://apps.example/scan",
         "&mailfromname="},
        {"several \"?\"", "http://apps.example/a?b=1?c=2", "http://apps.example/a", "b=1?c=2&"},
        {"empty", "", "", "&mailfromname="},
    };
    for (const Row& row : rows) {
        const TPostRequest request = BuildPostRequest(row.postUrl, "", "", "", "");
        EXPECT_EQ(request.Address, row.address) << row.name;
        // rfind(start, 0) == 0 checks that the body begins with the expected text; the full body
        // is printed on failure.
        EXPECT_EQ(request.Body.rfind(row.bodyStart, 0), 0u) << row.name << ": " << request.Body;
    }
    // Blanks become "+", and "@", ".", "&", ":", "<" and "/" become %XX. For example, " Q&A:
    // prices" becomes "+Q%26A%3A+prices".
    EXPECT_EQ(BuildPostRequest("http://a.example/p?k=v", "John Smith", "john@example.com",
                               " Q&A: prices", "<p>Hi</p>")
                  .Body,
              "k=v&mailfromname=John+Smith&mailfrom=john%40example%2Ecom"
              "&mailsubject=+Q%26A%3A+prices&mailtext=%3Cp%3EHi%3C%2Fp%3E");
}

TEST(ReadClipboardText, TakesTextOnly) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    EXPECT_EQ(ReadClipboardText(), "");
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    clipboard->setImage(image);
    EXPECT_EQ(ReadClipboardText(), "");
    // 10 MB of text comes back whole, with no truncation.
    const std::string large(10 << 20, 'x');
    setClipboard(large);
    EXPECT_EQ(ReadClipboardText().size(), large.size());
    // Non-ASCII UTF-8 bytes must round-trip through the clipboard unchanged.
    setClipboard("From: a@b.example\r\nSubject: \xC3\xA9t\xC3\xA9");
    EXPECT_EQ(ReadClipboardText(), "From: a@b.example\r\nSubject: \xC3\xA9t\xC3\xA9");
}

TEST(PostSelectedMessage, WithoutABrowserSaysSoAndPostsNothing) {
    PrivateEnvironment environment;
    platform::MessageBoxRecorder boxes;
    boxes.install();
    FakeHost host;
    TfrmPreferences form(host);
    setClipboard("From: a@b.example");
    PostSelectedMessage(form, host);
    // The recorder is removed before the ASSERT, so an early return on failure cannot leave
    // message boxes intercepted for later tests.
    platform::UninstallMessageBoxes();
    ASSERT_EQ(boxes.shown().size(), 1u);
    EXPECT_EQ(boxes.shown()[0].text, "Could not create IE");
    // With no browser available the attempt stops before reading anything from the host, and no
    // page file is written.
    EXPECT_TRUE(host.calls.empty()) << "nothing read from the mail client";
    EXPECT_EQ(formPagesIn(environment.runtimeFolder()), 0u);
}
