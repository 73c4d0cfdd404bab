/*
 * Tests the browser helpers with a RecordingOpener installed through SetBrowserOpener in place of
 * a real browser; it records each URL and, for a local-file URL, the page's bytes and permission
 * bits at the moment of opening. The tests check which addresses OpenInBrowser passes on, how
 * FormPageHtml escapes fields into a page that submits itself, and how SubmitFormInBrowser writes
 * that page into FormPageFolder and later removes it. The opener must be installed before any call
 * that opens, and its destructor clears the hook so the next test again starts with no browser.
 */
#include "platform/net/browser.h"
#include "tests/qtpump.h"

#include <QUrl>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform;
using namespace std::chrono_literals;
using testing_qt::PumpUntil;

namespace {

// Full paths of the files in the form-page folder whose names start with kFormPagePrefix; a folder
// that cannot be opened gives an empty list, the same answer as "no pages".
std::vector<std::string> formPages() {
    std::vector<std::string> pages;
    const std::string folder = FormPageFolder();
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name).rfind(kFormPagePrefix, 0) == 0)
                pages.push_back(folder + entry->d_name);
        closedir(dir);
    }
    return pages;
}

// Reads the whole file in binary mode so every form byte comes back unaltered; a file that cannot
// be opened gives "".
std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Remembers what it was asked to open, and what a page held then.
struct RecordingOpener {
    // Every URL handed over, in order, including ones for which the opener then reports failure.
    std::vector<std::string> urls;
    // The page is read inside the callback, while the file is sure to exist, because
    // SubmitFormInBrowser may delete it later.
    std::string page;
    // st_mode masked to 07777, so only the permission bits remain; 0600 means read and write for
    // the owner only.
    mode_t mode = 0;
    // What the opener returns; false plays a browser that could not be started.
    bool answer = true;

    // The lifetime goes to SetBrowserOpener along with the callback; the folder test passes 300 ms
    // and then waits for its page to disappear.
    void install(std::chrono::milliseconds lifetime = 200ms) {
        SetBrowserOpener({[this](const std::string& url) {
                              urls.push_back(url);
                              const QUrl parsed(QString::fromStdString(url));
                              // Only file URLs are inspected; web addresses are just recorded.
                              if (parsed.isLocalFile()) {
                                  const std::string path = parsed.toLocalFile().toStdString();
                                  page = fileText(path);
                                  struct stat info {};
                                  ::stat(path.c_str(), &info);
                                  mode = info.st_mode & 07777;
                              }
                              return answer;
                          },
                          lifetime});
    }
    // Clearing the opener restores the state in which BrowserAvailable is false, which the first
    // test checks before installing one.
    ~RecordingOpener() { SetBrowserOpener({}); }
};

} // namespace

// The scheme is compared without regard to letter case, so HTTPS passes; an empty text, a bare
// scheme, a non-web scheme and a leading blank are all turned down before the opener sees them, so
// urls ends with just the two accepted addresses.
TEST(Browser, OnlyWebAddressesAreOpened) {
    EXPECT_FALSE(BrowserAvailable()) << "offscreen, and no opener set";
    RecordingOpener opener;
    opener.install();
    EXPECT_TRUE(BrowserAvailable());
    for (const char* url : {"http://example.com/", "HTTPS://example.com/download"})
        EXPECT_TRUE(OpenInBrowser(url)) << url;
    for (const char* url : {"", "http://", "file:///etc/passwd", "javascript:alert(1)",
                            "ftp://example.com/", " http://example.com/"})
        EXPECT_FALSE(OpenInBrowser(url)) << url;
    EXPECT_EQ(opener.urls,
              (std::vector<std::string>{"http://example.com/", "HTTPS://example.com/download"}));
    opener.answer = false;
    EXPECT_FALSE(OpenInBrowser("http://example.com/")) << "no browser started";
}

// The length 19 is given explicitly so the text keeps its high bytes and the 0x01 byte; "a\0b"
// needs a length of 3, or the text would end at the NUL.
TEST(Browser, TheFormPageCarriesEveryByteOfTheFields) {
    const std::string page =
        FormPageHtml("http://host.example/a?b=1&c=\"2\"",
                     {{"submit", "x"},
                      {"text", std::string("<b>&amp;</b>\r\n\t\x80\xE9\xFF\x01", 19)},
                      {"zero", std::string("a\0b", 3)}},
                     "application/x-www-form-urlencoded");
    EXPECT_NE(page.find("<meta charset=\"windows-1252\">"), std::string::npos);
    EXPECT_NE(page.find("accept-charset=\"windows-1252\" enctype=\"application/x-www-form-"
                        "urlencoded\" action=\"http://host.example/a?b=1&amp;c=&quot;2&quot;\""),
              std::string::npos);
    // A field named submit would shadow form.submit, so the page must call the prototype's method.
    EXPECT_NE(page.find("HTMLFormElement.prototype.submit.call(document.forms[0])"),
              std::string::npos)
        << "a field named submit must not hide the form's own";
    // &, <, > and the quote are escaped, CR, LF, tab and 0x01 become numeric references, and the
    // bytes 0x80, 0xE9 and 0xFF go through raw, for the page declared as windows-1252.
    EXPECT_NE(page.find("name=\"text\" value=\"&lt;b&gt;&amp;amp;&lt;/b&gt;&#13;&#10;&#9;"
                        "\x80\xE9\xFF&#1;\""),
              std::string::npos);
    // The NUL byte is dropped from the value, leaving "ab".
    EXPECT_NE(page.find("name=\"zero\" value=\"ab\""), std::string::npos);
    EXPECT_NE(FormPageHtml("http://h/", {}, "text/plain").find("enctype=\"text/plain\""),
              std::string::npos);
    // An enctype other than the two a form knows falls back to application/x-www-form-urlencoded,
    // while text/plain is kept.
    EXPECT_NE(FormPageHtml("http://h/", {}, "text/html")
                  .find("enctype=\"application/x-www-form-urlencoded\""),
              std::string::npos);
}

// Points XDG_RUNTIME_DIR at a fresh folder made by mkdtemp, so only this test's pages are counted;
// Restore puts the variable back and removes the folder even when an ASSERT ends the test early.
TEST(Browser, AFormPageIsPrivateAndGoesAfterUse) {
    // A runtime folder of this test's own.
    std::string folder = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/pages-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, hence the writable folder.data().
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::string shared = std::getenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    struct Restore {
        std::string shared, folder;
        ~Restore() {
            ::setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);
            ::rmdir(folder.c_str());
        }
    } restore{shared, folder};
    // FormPageFolder follows the variable at the time of the call and ends with a slash.
    EXPECT_EQ(FormPageFolder(), folder + "/");
    ASSERT_TRUE(formPages().empty());
    RecordingOpener opener;
    opener.install(300ms);
    ASSERT_TRUE(SubmitFormInBrowser("https://post.example/scan", {{"k", "v"}},
                                    "application/x-www-form-urlencoded"));
    ASSERT_EQ(opener.urls.size(), 1u);
    const std::string path =
        QUrl(QString::fromStdString(opener.urls[0])).toLocalFile().toStdString();
    EXPECT_EQ(path.rfind(FormPageFolder() + kFormPagePrefix, 0), 0u) << path;
    // Expected length: folder + prefix + 24 hex digits + ".html" (5 characters).
    EXPECT_EQ(path.size(), FormPageFolder().size() + std::string(kFormPagePrefix).size() + 24 + 5)
        << "24 random hexadecimal digits and .html";
    EXPECT_EQ(opener.mode, 0600u);
    EXPECT_NE(opener.page.find("name=\"k\" value=\"v\""), std::string::npos);
    EXPECT_EQ(formPages().size(), 1u) << "kept while the browser may still load it";
    // Events are pumped for up to 10 s while waiting for the page to be removed.
    EXPECT_TRUE(PumpUntil([] { return formPages().empty(); }, std::chrono::seconds(10)));

    // A second page gets another name; a browser that cannot start leaves none.
    opener.answer = false;
    // With the opener failing, the call returns false and its page is already gone, yet the URL is
    // still recorded, and it differs from the first one.
    EXPECT_FALSE(SubmitFormInBrowser("https://post.example/scan", {}, ""));
    EXPECT_TRUE(formPages().empty());
    ASSERT_EQ(opener.urls.size(), 2u);
    EXPECT_NE(opener.urls[0], opener.urls[1]);
    // A non-web action is turned down before any page is written or the opener is called.
    EXPECT_FALSE(SubmitFormInBrowser("file:///tmp/x", {}, ""));
    EXPECT_EQ(opener.urls.size(), 2u) << "a page for a non-web address is never written";
}
