/*
 * Runs PostSelectedMessage end to end: a headless browser loads the generated form page and
 * submits it to a local HttpTestServer. The test then checks the request target, content type and
 * raw body. decodedFields turns both the posted body and BuildPostRequest's body into name and
 * value pairs, so every field can be compared byte for byte regardless of escaping. formPagesIn
 * confirms that the page file is gone afterwards, and the test is skipped when no browser program
 * is found.
 */
#include "web/unPreferences.h"

#include "tests/platform/net/HttpTestServer.h"
#include "tests/qtpump.h"
#include "tests/web/HeadlessChromium.h"
#include "tests/web/WebTestSupport.h"

#include <QClipboard>
#include <QGuiApplication>
#include <filesystem>
#include <gtest/gtest.h>

using namespace testing_web;
using namespace testing_net;
using testing_qt::PumpUntil;

namespace {

void setClipboard(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

std::size_t formPagesIn(const std::string& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        count += entry.path().filename().string().rfind(platform::kFormPagePrefix, 0) == 0;
    return count;
}

// A form body as name and value pairs, decoded ("+" a blank, "%XX" a byte);
// empty pieces carry nothing.
std::vector<std::pair<std::string, std::string>> decodedFields(const std::string& body) {
    // A "%" is decoded only when at least two characters follow it. Otherwise it is copied as it
    // is, and std::stoi reads the two hex digits.
    auto decode = [](const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '+')
                out += ' ';
            else if (text[i] == '%' && i + 2 < text.size())
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)), i += 2;
            else
                out += text[i];
        }
        return out;
    };
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t start = 0;
    // Using start <= size lets a trailing empty piece be seen, and the npos from find is clamped
    // to size. For example, "a=1&&b" yields ("a","1") and ("b",""), and the empty piece between
    // the "&"s is skipped.
    while (start <= body.size()) {
        std::size_t end = std::min(body.find('&', start), body.size());
        const std::string piece = body.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t equals = piece.find('=');
            fields.emplace_back(decode(piece.substr(0, equals)),
                                equals == std::string::npos ? ""
                                                            : decode(piece.substr(equals + 1)));
        }
        start = end + 1;
    }
    return fields;
}

} // namespace

// End to end: the form page in a real browser delivers the post to a local
// web application.
TEST(PostSelectedMessage, HeadlessChromiumDeliversTheFormToTheServer) {
    if (HeadlessChromium::program().isEmpty())
        GTEST_SKIP() << "chromium is not installed (tools/install-deps.sh installs it)";
    PrivateEnvironment environment;
    HttpTestServer server([](const Request& request) {
        if (request.method == "POST")
            return Response::text("<html><body>Thanks</body></html>", 200, "OK",
                                  "Content-Type: text/html\r\n");
        return Response::text("", 404, "Not Found");
    });
    FakeHost host;
    // The subject carries a leading blank, "&", ":" and UTF-8 bytes, so the browser's escaping of
    // each one is exercised.
    host.others = " Q&A: prices \xC3\xA9";
    TfrmPreferences form(host);
    form.ePostURL->setText(
        QString::fromStdString(server.origin() + "/scan/index.php?owner=42&mode=test"));
    setClipboard("Return-Path: <bounce@example.com>\r\nFrom: \"John Smith\" <john@example.com>\r\n"
                 "Subject: Q&A\r\n");
    HeadlessChromium chromium;
    platform::SetBrowserOpener(
        {[&](const std::string& url) { return chromium.open(url); }, std::chrono::seconds(2)});
    PostSelectedMessage(form, host);

    auto posted = [&] {
        for (const Request& request : server.requests())
            if (request.method == "POST")
                return true;
        return false;
    };
    // A browser can start slowly, so up to 90 seconds are allowed for the POST to arrive.
    ASSERT_TRUE(PumpUntil(posted, std::chrono::seconds(90))) << "no post reached the server";
    chromium.stop();
    // Resets the opener so that later tests do not reach the stopped browser.
    platform::SetBrowserOpener({});
    Request post;
    // If several POSTs arrived, the last one is kept.
    for (const Request& request : server.requests())
        if (request.method == "POST")
            post = request;

    EXPECT_EQ(post.target, "/scan/index.php") << "the address without its query";
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded");
    // The browser's own escaping: "." stays as it is, everything else as the
    // body was built ("+" for blanks, "%26" for "&", "%C3%A9" for each byte).
    EXPECT_EQ(post.body, "owner=42&mode=test&mailfromname=John+Smith&mailfrom=john%40example.com"
                         "&mailsubject=+Q%26A%3A+prices+%C3%A9&mailtext=%3Cp%3EHi%3C%2Fp%3E");
    const TPostRequest built = BuildPostRequest(form.ePostURL->text().toStdString(), host.first,
                                                "john@example.com", host.others, host.html);
    // Decoding both bodies ignores differences such as "." versus "%2E" but still checks every
    // field and byte.
    EXPECT_EQ(decodedFields(post.body), decodedFields(built.Body))
        << "every field and byte as the post built it";
    // The page may be deleted asynchronously, so the test waits up to 10 seconds for the runtime
    // folder to hold no form page.
    EXPECT_TRUE(PumpUntil([&] { return formPagesIn(environment.runtimeFolder()) == 0; },
                          std::chrono::seconds(10)))
        << "the form page is removed after use";
}
