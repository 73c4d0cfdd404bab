/*
 * Small helpers that the web windows share: the fixed, always-on-top tool-window frame, centring
 * on a screen, and taking the focus.
 */
#include "web/WebForms.h"

#include <QApplication>
#include <QScreen>

void SetUpWebDialog(QWidget& form, int clientWidth, int clientHeight) {
    form.setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                        Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    form.setFixedSize(clientWidth, clientHeight);
}

void CenterOnScreen(QWidget& form) {
    // Falls back to the primary screen, and does nothing when there is no screen at all.
    QScreen* screen = form.screen() ? form.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // frameGeometry includes the title bar and borders. With an area 1920 wide at left 0 and a
    // frame 400 wide, the window moves to x = 760.
    const QSize size = form.frameGeometry().size();
    form.move(area.left() + (area.width() - size.width()) / 2,
              area.top() + (area.height() - size.height()) / 2);
}

void TakeFocus(QWidget& form) {
    form.raise();
    form.activateWindow();
    form.setFocus(Qt::ActiveWindowFocusReason);
}
