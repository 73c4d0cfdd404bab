// Renders the four information pages into PNG files, each in a TWebBrowser of
// the given sizes, with figures like those of a program that has run for a
// while. For looking at the templates and pictures; tools/render-pages.sh runs
// it under Xvfb.
//
//   render-pages [--root DIR] [--out DIR] [--size WxH]...
//
// --root is the folder holding Resources/ (default: the current one), --out
// where the PNGs go (default: the current folder). Without --size it renders
// at 360x330, the page area of the settings window, and at 520x460.
#include "app/unAbout.h"
#include "app/unWebBrowser2.h"
#include "platform/core/version.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QSize>
#include <QStringList>
#include <cstdio>
#include <vector>

namespace {

struct Page {
    const char* name;
    const char* file;
    bool sigFilterOn;
};

TInfoPageFigures SampleFigures(bool sigFilterOn) {
    TInfoPageFigures f;
    f.InstallDate = "2024-09-14";
    f.FileVersion = GetFileVersionString("filtrum.exe", "FileVersion");
    f.WhiteListCount = 143;
    f.BlackListCount = 27;
    f.ScanCount = 18452;
    f.SpamCount = 6391;
    f.SpamSigCount = 412;
    f.NotSpamSigCount = 96;
    f.SigFilterEnabled = sigFilterOn;
    return f;
}

bool ParseSize(const QString& text, QSize& size) {
    const QStringList parts = text.split(QLatin1Char('x'));
    bool okW = false, okH = false;
    if (parts.size() == 2)
        size = QSize(parts[0].toInt(&okW), parts[1].toInt(&okH));
    return okW && okH && size.width() > 0 && size.height() > 0;
}

int Usage() {
    std::fprintf(stderr, "usage: render-pages [--root DIR] [--out DIR] [--size WxH]...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString root = QDir::currentPath(), out = QDir::currentPath();
    std::vector<QSize> sizes;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (i + 1 >= args.size())
            return Usage();
        const QString& option = args[i];
        const QString& value = args[++i];
        QSize size;
        if (option == QLatin1String("--root"))
            root = value;
        else if (option == QLatin1String("--out"))
            out = QDir(value).absolutePath();
        else if (option == QLatin1String("--size") && ParseSize(value, size))
            sizes.push_back(size);
        else
            return Usage();
    }
    if (sizes.empty())
        sizes = {QSize(360, 330), QSize(520, 460)};
    if (!QDir::setCurrent(root)) {
        std::fprintf(stderr, "render-pages: no folder %s\n", qPrintable(root));
        return 1;
    }
    QDir().mkpath(out);

    const Page pages[] = {
        {"stats", kStatsPage, true},         {"stats-sigoff", kStatsPage, false},
        {"developer", kDeveloperPage, true}, {"siginfo", kSpamSigPage, true},
        {"siginfo2", kGoodSigPage, true},
    };
    for (const QSize& size : sizes) {
        for (const Page& page : pages) {
            TWebBrowser browser;
            browser.resize(size);
            browser.show();
            LoadHtmlIntoBrowser(&browser,
                                BuildInfoPage(page.file, SampleFigures(page.sigFilterOn)));
            QCoreApplication::processEvents();
            const QString file = QStringLiteral("%1/%2-%3x%4.png")
                                     .arg(out, QLatin1String(page.name))
                                     .arg(size.width())
                                     .arg(size.height());
            if (!browser.grab().save(file)) {
                std::fprintf(stderr, "render-pages: cannot write %s\n", qPrintable(file));
                return 1;
            }
            std::printf("%s\n", qPrintable(file));
        }
    }
    return 0;
}
