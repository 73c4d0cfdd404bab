/*
 * Builds the tray icon and its popup menu of five named actions, with a separator after the third.
 * The menu opens on a plain click as well as being the context menu. Show skips the icon when
 * there is no display, and ShowBalloon reports each balloon through BalloonShown.
 */
#include "app/TrayIcon.h"

#include "platform/ui/messagebox.h"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <cstdio>

namespace {

// The object name lets the action be found by name; an icon is set only when an image path is
// given.
QAction* addItem(QMenu* menu, const char* name, const QString& caption, const char* image) {
    QAction* action = menu->addAction(caption);
    action->setObjectName(QLatin1String(name));
    if (image)
        action->setIcon(QIcon(QLatin1String(image)));
    return action;
}

} // namespace

TTrayIcon::TTrayIcon(QObject* parent)
    : QObject(parent), FMenu(std::make_unique<QMenu>()), FIcon(new QSystemTrayIcon(this)) {
    FMenu->setObjectName(QStringLiteral("PopupMenu1"));
    // The images 2, 5 and 3 of the menu's image list.
    Folderscan1 = addItem(FMenu.get(), "Folderscan1", QStringLiteral("&Folder scan"),
                          ":/icons/folderscan.png");
    Configure1 =
        addItem(FMenu.get(), "Configure1", QStringLiteral("&Settings"), ":/icons/settings.png");
    eaching1 = addItem(FMenu.get(), "eaching1", QStringLiteral("Teaching"), ":/icons/teaching.png");
    FMenu->addSeparator();
    est1 = addItem(FMenu.get(), "est1", QStringLiteral("&About"), nullptr);
    Close1 = addItem(FMenu.get(), "Close1", QStringLiteral("&Close"), nullptr);

    FIcon->setIcon(QIcon(QStringLiteral(":/icons/tarnix.png")));
    FIcon->setToolTip(QLatin1String(kHint));
    FIcon->setContextMenu(FMenu.get());
    connect(FIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                // Trigger is the plain click; the context-menu click is already covered by
                // setContextMenu.
                if (why == QSystemTrayIcon::Trigger)
                    FMenu->popup(QCursor::pos());
            });
}

TTrayIcon::~TTrayIcon() {
    // The menu goes after the icon that shows it.
    delete FIcon;
    FIcon = nullptr;
}

void TTrayIcon::Show() {
    // Without a display there is nothing to show it on.
    if (!platform::HasDisplay())
        return;
    FIcon->show();
    // Checked after show: the icon stays requested, and the message points to another way of
    // opening the settings.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fprintf(stderr, "filtrum: no system tray to show the icon in; open the settings "
                             "window with: tarnix send settings\n");
        std::fflush(stderr);
    }
}

void TTrayIcon::ShowBalloon(const QString& title, const QString& text,
                            QSystemTrayIcon::MessageIcon kind, int milliseconds) {
    FIcon->showMessage(title, text, kind, milliseconds);
    // Emitted after the message is shown, with its title and text.
    emit BalloonShown(title, text);
}
