#include "unWebBrowser2.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QImage>
#include <QLoggingCategory>
#include <QPointer>
#include <QTextDocument>
#include <QThread>

namespace {

Q_LOGGING_CATEGORY(lcPages, "tarnix.pages")

// res://filtrum.exe/NAME -> ":/res/NAME", or "" for anything else.
QString BuiltInPath(const QUrl& url) {
    if (!url.isValid() || url.scheme().compare(QLatin1String("res"), Qt::CaseInsensitive) != 0 ||
        url.host().compare(QLatin1String("filtrum.exe"), Qt::CaseInsensitive) != 0 ||
        !url.userInfo().isEmpty() || url.port() != -1 || url.hasQuery() || url.hasFragment())
        return {};
    const QString path = url.path();
    if (path.size() < 2 || path.front() != QLatin1Char('/') ||
        path.indexOf(QLatin1Char('/'), 1) != -1)
        return {};
    const QString name = path.mid(1).toUpper();
    for (QChar c : name)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || c == QLatin1Char('_')))
            return {};
    return QStringLiteral(":/res/") + name;
}

// The page's own document: it asks nothing of Qt's default loader, which
// would fall back to reading local files. A refused picture becomes one
// transparent pixel, because an empty answer makes the picture handler try
// the address as a file name.
class TPageDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int type, const QUrl& name) override {
        const QByteArray bytes = TWebBrowser::BuiltInResource(name);
        QVariant answer;
        if (type == QTextDocument::ImageResource) {
            QImage picture;
            if (bytes.isEmpty() || !picture.loadFromData(bytes)) {
                qCInfo(lcPages) << "picture refused:" << name.toString();
                picture = QImage(1, 1, QImage::Format_ARGB32);
                picture.fill(Qt::transparent);
            }
            answer = picture;
        } else if (!bytes.isEmpty()) {
            answer = bytes;
        } else {
            qCInfo(lcPages) << "resource refused:" << name.toString();
            answer = QByteArray();
        }
        // Kept for the document's life, so each address is asked (and logged) once.
        addResource(type, name, answer);
        return answer;
    }
};

} // namespace

TWebBrowser::TWebBrowser(QWidget* parent) : QTextBrowser(parent) {
    setDocument(new TPageDocument(this));
    // The page frame asks for no margins around the header picture.
    document()->setDocumentMargin(0);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, &TWebBrowser::LinkClicked);
}

QByteArray TWebBrowser::BuiltInResource(const QUrl& url) {
    const QString path = BuiltInPath(url);
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Asked by QTextBrowser itself (its own navigation); the page's pictures go
// through TPageDocument.
QVariant TWebBrowser::loadResource(int /*type*/, const QUrl& name) {
    const QByteArray bytes = BuiltInResource(name);
    return bytes.isEmpty() ? QVariant() : QVariant(bytes);
}

void TWebBrowser::LinkClicked(const QUrl& url) {
    if (url.isRelative() && url.path().isEmpty() && url.hasFragment()) {
        scrollToAnchor(url.fragment());
        return;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        if (!QDesktopServices::openUrl(url))
            qCWarning(lcPages) << "cannot open" << url.toString() << "in the desktop's browser";
        return;
    }
    qCInfo(lcPages) << "link refused:" << url.toString();
}

void LoadHtmlIntoBrowser(TWebBrowser* browser, const std::string& page) {
    if (!browser) {
        qCWarning(lcPages) << "no browser to load the page into";
        return;
    }
    const unsigned serial = ++browser->FLoadSerial;
    browser->clear();
    QPointer<TWebBrowser> alive(browser);
    QCoreApplication::processEvents();
    QThread::yieldCurrentThread();
    if (!alive) {
        qCInfo(lcPages) << "the browser went away while its page was loading";
        return;
    }
    if (serial != browser->FLoadSerial) {
        qCInfo(lcPages) << "a newer page was loaded meanwhile; this one is dropped";
        return;
    }
    browser->setHtml(QString::fromLatin1(page.data(), static_cast<qsizetype>(page.size())));
}
