#pragma once
// The tray icon of the program with its menu.
//
// The icon owns its menu (PopupMenu1, whose items carry the names
// Folderscan1, Configure1, eaching1, est1 and Close1) and opens it on a left
// click as well as on a right click. It never quits the application by
// itself: the program runs on while all its windows are hidden. Without a
// tray host (or without a display) the icon cannot be seen; the program runs
// on all the same.
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

class QAction;
class QMenu;

class TTrayIcon : public QObject {
    Q_OBJECT
public:
    // The hint of the icon.
    static constexpr const char* kHint = "Vantor TARNIX";

    explicit TTrayIcon(QObject* parent = nullptr);
    ~TTrayIcon() override;

    QMenu* PopupMenu1() const { return FMenu.get(); }
    QSystemTrayIcon* Icon() const { return FIcon; }
    QAction* Folderscan1 = nullptr;
    QAction* Configure1 = nullptr;
    QAction* eaching1 = nullptr;
    QAction* est1 = nullptr;
    QAction* Close1 = nullptr;

    // Shows the icon. When no tray host can show it, says on standard error
    // how to reach the settings window instead.
    void Show();
    // A balloon from the icon with a title, a text and the icon of its kind,
    // for `milliseconds`. Where no tray host shows balloons, nobody sees it.
    void ShowBalloon(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon kind,
                     int milliseconds);

signals:
    // Every balloon asked for.
    void BalloonShown(const QString& title, const QString& text);

private:
    std::unique_ptr<QMenu> FMenu;
    QSystemTrayIcon* FIcon;
};
