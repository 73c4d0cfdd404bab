#include "app/unAbout.h"
#include "app/unWebBrowser2.h"

#include <QColor>
#include <QDesktopServices>
#include <QDir>
#include <QImage>
#include <QPointer>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>
#include <gtest/gtest.h>

namespace {

// A fresh browser answers each address; an answer that is not valid gives an empty byte array and
// so a null image.
QImage PictureAt(const QString& address) {
    TWebBrowser browser;
    const QVariant answer = browser.loadResource(QTextDocument::ImageResource, QUrl(address));
    return QImage::fromData(answer.toByteArray());
}

TEST(TWebBrowser, AnswersTheBuiltInPictures) {
    struct {
        const char* name;
        QSize size;
        // Only the 1×1 colour pictures have their single pixel checked.
        QColor pixel; // invalid: not checked
    } cases[] = {
        {"FEJLEC_JPG", {310, 54}, {}},
        {"CHECKED_GIF", {13, 13}, {}},
        {"NOTCHECKED_GIF", {13, 13}, {}},
        {"SMALLBLUE_GIF", {1, 1}, QColor("#2f6fd6")},
        {"SMALLGREEN_GIF", {1, 1}, QColor("#2e9e4f")},
        {"SMALLORANGE_GIF", {1, 1}, QColor("#f0901e")},
        {"SMALLRED_GIF", {1, 1}, QColor("#d63b3b")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage picture = PictureAt(QStringLiteral("res://filtrum.exe/") + c.name);
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(picture.size(), c.size);
        if (c.pixel.isValid()) {
            EXPECT_EQ(picture.pixelColor(0, 0).rgb(), c.pixel.rgb());
        }
    }
    // The two check marks are different pictures.
    EXPECT_NE(PictureAt("res://filtrum.exe/CHECKED_GIF"),
              PictureAt("res://filtrum.exe/NOTCHECKED_GIF"));
    // Resource names are not case-sensitive, nor is the program's name.
    EXPECT_EQ(PictureAt("res://FILTRUM.EXE/fejlec_jpg").size(), QSize(310, 54));
}

TEST(TWebBrowser, RefusesEveryOtherAddress) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A real picture named FEJLEC_JPG is put on disk so that a refusal cannot come from the file
    // being missing.
    const QString onDisk = dir.filePath("FEJLEC_JPG");
    QImage(4, 4, QImage::Format_RGB32).save(onDisk, "PNG");
    // The rows cover other schemes, a bare name, another host, an unknown or empty name, an extra
    // path segment, ".." written plainly and percent-encoded, a query, user info and a port.
    const QString refused[] = {
        QUrl::fromLocalFile(onDisk).toString(),
        onDisk,
        "file:///etc/hostname",
        "http://127.0.0.1/FEJLEC_JPG",
        "https://127.0.0.1/FEJLEC_JPG",
        "qrc:/res/FEJLEC_JPG",
        ":/res/FEJLEC_JPG",
        "data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs=",
        "FEJLEC_JPG",
        "res://other.exe/FEJLEC_JPG",
        "res://filtrum.exe/NOSUCH_GIF",
        "res://filtrum.exe/",
        "res://filtrum.exe/23/FEJLEC_JPG",
        "res://filtrum.exe/../icons/tarnix.png",
        "res://filtrum.exe/%2E%2E%2Ficons%2Ftarnix.png",
        "res://filtrum.exe/FEJLEC_JPG?x=1",
        "res://user@filtrum.exe/FEJLEC_JPG",
        "res://filtrum.exe:80/FEJLEC_JPG",
    };
    TWebBrowser browser;
    for (const QString& address : refused) {
        SCOPED_TRACE(address.toStdString());
        // Each address is asked for as an image, as HTML and as a style sheet, and none may give a
        // valid answer.
        for (int type : {int(QTextDocument::ImageResource), int(QTextDocument::HtmlResource),
                         int(QTextDocument::StyleSheetResource)})
            EXPECT_FALSE(browser.loadResource(type, QUrl(address)).isValid());
    }
}

bool HasColour(const QImage& image, QRgb colour) {
    // Pixels are compared as exact QRgb values; callers convert to RGB32 first, so alpha is 0xFF
    // on both sides.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) == colour)
                return true;
    return false;
}

// What the page shows, not only what loadResource answers: a picture on disk
// reached by path, relative name or file: address stays off the screen, while
// a built-in colour stretched into a bar shows.
TEST(TWebBrowser, APageShowsBuiltInPicturesAndNoFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage magenta(40, 30, QImage::Format_RGB32);
    magenta.fill(QColor(255, 0, 255));
    ASSERT_TRUE(magenta.save(dir.filePath("m.png")));
    const QString oldFolder = QDir::currentPath();
    // The working directory is moved into the temporary folder so that the relative "m.png" would
    // resolve to the magenta file.
    ASSERT_TRUE(QDir::setCurrent(dir.path()));

    TWebBrowser browser;
    browser.resize(400, 300);
    // The page reaches the magenta file by absolute path, by file: address, by relative name and
    // as a table background. The red 1×1 built-in picture is stretched to 50×20, large enough to
    // appear in the grab.
    const QString html =
        QStringLiteral("<p><img src=\"%1\"><img src=\"%2\"><img src=\"m.png\">"
                       "<img src=res://filtrum.exe/SMALLRED_GIF width=50 height=20></p>"
                       "<table background=\"m.png\"><tr><td>cell</td></tr></table>")
            .arg(dir.filePath("m.png"), QUrl::fromLocalFile(dir.filePath("m.png")).toString());
    browser.setHtml(html);
    const QImage shown = browser.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The working directory is restored before any check, so a failing EXPECT does not leave the
    // process in the temporary folder.
    QDir::setCurrent(oldFolder);

    EXPECT_TRUE(HasColour(shown, QColor("#d63b3b").rgb()));
    EXPECT_FALSE(HasColour(shown, QColor(255, 0, 255).rgb()));
}

// Records what would have been handed to the desktop's browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Each address handed over is appended in order, so the test can compare both which links were
    // opened and in what order.
    void open(const QUrl& url) { opened.append(url); }
};

TEST(TWebBrowser, OnlyWebLinksLeaveForTheDesktopBrowser) {
    UrlRecorder recorder;
    const char* schemes[] = {"http", "https", "file", "mailto", "res", "ftp", "javascript"};
    // Every scheme in the list is routed to the recorder, so a link the browser does pass to
    // QDesktopServices is recorded instead of reaching a real desktop application.
    for (const char* scheme : schemes)
        QDesktopServices::setUrlHandler(scheme, &recorder, "open");

    TWebBrowser browser;
    browser.setHtml("<p>page text</p>");
    const QString links[] = {"http://example.org/a",
                             "https://example.org/b",
                             "file:///etc/passwd",
                             "mailto:someone@example.org",
                             "res://filtrum.exe/FEJLEC_JPG",
                             "ftp://example.org/c",
                             "javascript:alert(1)",
                             "stats.htm",
                             "#top"};
    for (const QString& link : links)
        emit browser.anchorClicked(QUrl(link));
    for (const char* scheme : schemes)
        QDesktopServices::unsetUrlHandler(scheme);

    EXPECT_EQ(recorder.opened,
              (QList<QUrl>{QUrl("http://example.org/a"), QUrl("https://example.org/b")}));
    // No link navigates the browser away from its page.
    EXPECT_EQ(browser.toPlainText(), "page text");
}

QList<QString> ImageNames(QTextDocument* document) {
    // Every fragment of every block is visited in document order, and the names of image fragments
    // are collected.
    QList<QString> names;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isImageFormat())
                names.append(it.fragment().charFormat().toImageFormat().name());
    return names;
}

TEST(LoadHtmlIntoBrowser, ShowsTheWholePageWithItsPictures) {
    TWebBrowser browser;
    browser.resize(360, 330);
    TInfoPageFigures figures;
    figures.SigFilterEnabled = false;
    // With the signature filter off, the placeholder becomes the unchecked picture. The wrapped
    // page puts the FEJLEC_JPG header picture before it.
    LoadHtmlIntoBrowser(&browser,
                        WrapPage(FillPlaceholders("<p>Spam: [SIGFILTERENABLED]</p>", figures)));

    EXPECT_TRUE(browser.toPlainText().contains("Spam:"));
    EXPECT_EQ(ImageNames(browser.document()),
              (QList<QString>{"res://filtrum.exe/FEJLEC_JPG", "res://filtrum.exe/NOTCHECKED_GIF"}));
    // Only after the grab does the document hold the pictures it fetched, so resource() below
    // reads those pictures back.
    browser.grab(); // lays the page out and paints it, which loads its pictures
    for (const char* address :
         {"res://filtrum.exe/FEJLEC_JPG", "res://filtrum.exe/NOTCHECKED_GIF"}) {
        SCOPED_TRACE(address);
        const QVariant loaded =
            browser.document()->resource(QTextDocument::ImageResource, QUrl(address));
        EXPECT_EQ(loaded.value<QImage>().size(),
                  QString(address).endsWith("JPG") ? QSize(310, 54) : QSize(13, 13));
    }
}

TEST(LoadHtmlIntoBrowser, ReadsThePageAsLatin1) {
    TWebBrowser browser;
    // Each byte becomes the code point of the same value: 0xE9 gives é, and "\xc3(", which is not
    // valid UTF-8, stays as the two characters Ã and "(".
    LoadHtmlIntoBrowser(&browser, std::string("<p>Caf\xe9 \xff\x80 \xc3(</p>"));
    EXPECT_EQ(browser.toPlainText(), QString::fromUtf8("Caf\u00e9 \u00ff\u0080 \u00c3("));
}

// Pending events run while the blank page stands, before the new page comes.
TEST(LoadHtmlIntoBrowser, TheBrowserIsBlankWhilePendingEventsRun) {
    TWebBrowser browser;
    browser.setHtml("<p>old page</p>");
    QString seen = "nothing ran";
    // The queued lambda can only run while LoadHtmlIntoBrowser processes events. Seeing "" shows
    // that it ran while the page was blank.
    QMetaObject::invokeMethod(
        &browser, [&] { seen = browser.toPlainText(); }, Qt::QueuedConnection);
    LoadHtmlIntoBrowser(&browser, "<p>new page</p>");
    EXPECT_EQ(seen, "");
    EXPECT_EQ(browser.toPlainText(), "new page");
}

// A page asked for while another waits for its blank page is the one that
// stays: the older request gives up instead of covering it.
TEST(LoadHtmlIntoBrowser, ANewerPageLoadedMeanwhileStays) {
    TWebBrowser browser;
    // The queued call starts a second load while the first waits on its blank page; the inner load
    // finishes, and the outer one then leaves the page alone.
    QMetaObject::invokeMethod(
        &browser, [&] { LoadHtmlIntoBrowser(&browser, "<p>developer</p>"); }, Qt::QueuedConnection);
    LoadHtmlIntoBrowser(&browser, "<p>statistics</p>");
    EXPECT_EQ(browser.toPlainText(), "developer");
}

TEST(LoadHtmlIntoBrowser, ABrowserDestroyedMeanwhileIsLeftAlone) {
    QObject context;
    QPointer<TWebBrowser> browser = new TWebBrowser;
    // The queued delete runs while LoadHtmlIntoBrowser processes events, so the browser is gone
    // before the load can set the page; the test needs the call to return without touching it.
    QMetaObject::invokeMethod(
        &context, [&] { delete browser.data(); }, Qt::QueuedConnection);
    LoadHtmlIntoBrowser(browser.data(), "<p>page</p>");
    EXPECT_TRUE(browser.isNull());
}

} // namespace

#include "test_unWebBrowser2.moc"
