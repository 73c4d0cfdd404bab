// tarnix-mail: a small mail reader on the Tarnix mail store, with the Tarnix
// toolbar add-in.
#include "integration/unStorvane.h"
#include "platform/ui/messagebox.h"
#include "platform/win/windowchannel.h"
#include "reader/MailFolders.h"
#include "reader/MainWindow.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!std::getenv("QT_QPA_PLATFORM") && !(display && *display) && !(wayland && *wayland))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tarnix-mail"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tarnix Mail"));
    platform::InstallQtMessageBoxes();
    // Other programs of the session (Tarnix itself) reach the reader's windows.
    if (!platform::StartWindowChannel())
        std::fprintf(stderr, "tarnix-mail: other programs cannot reach this reader's windows\n");

    auto folders = std::make_unique<reader::MailFolders>(std::make_unique<TStorvane>());
    if (!folders->Open())
        std::fprintf(stderr, "tarnix-mail: the store library cannot be loaded\n");
    reader::MainWindow window(std::move(folders));
    window.show();
    window.activateWindow();
    std::printf("ready %u\n", window.handle());
    std::fflush(stdout);
    return app.exec();
}
