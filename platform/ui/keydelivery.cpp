/*
 * Turns a virtual key code into a Qt key and sends it as a press or release to the widget that
 * holds keyboard focus. When no widget has focus, it falls back to the widget the message was
 * addressed to. Codes without a Qt key are refused before any widget is looked up.
 */
#include "platform/ui/keydelivery.h"

#include "platform/win/keyinput.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

namespace platform {

int QtKeyOfVirtualKey(WPARAM virtualKey) {
    // Letters and digits share their codes with ASCII, as do Qt's keys.
    if ((virtualKey >= '0' && virtualKey <= '9') || (virtualKey >= 'A' && virtualKey <= 'Z'))
        return static_cast<int>(virtualKey);
    // Codes outside the digit and letter ranges are looked up here; 0x25 is VK_LEFT and gives
    // Qt::Key_Left rather than '%'.
    switch (virtualKey) {
    case VK_BACK:
        return Qt::Key_Backspace;
    case VK_TAB:
        return Qt::Key_Tab;
    case VK_RETURN:
        return Qt::Key_Return;
    case VK_ESCAPE:
        return Qt::Key_Escape;
    case VK_SPACE:
        return Qt::Key_Space;
    case VK_PRIOR:
        return Qt::Key_PageUp;
    case VK_NEXT:
        return Qt::Key_PageDown;
    case VK_END:
        return Qt::Key_End;
    case VK_HOME:
        return Qt::Key_Home;
    case VK_LEFT:
        return Qt::Key_Left;
    case VK_UP:
        return Qt::Key_Up;
    case VK_RIGHT:
        return Qt::Key_Right;
    case VK_DOWN:
        return Qt::Key_Down;
    case VK_INSERT:
        return Qt::Key_Insert;
    case VK_DELETE:
        return Qt::Key_Delete;
    default:
        return 0;
    }
}

bool DeliverKeyMessage(QWidget* addressed, bool down, WPARAM virtualKey) {
    const int key = QtKeyOfVirtualKey(virtualKey);
    if (key == 0)
        return false;
    QWidget* target = QApplication::focusWidget();
    if (!target)
        target = addressed;
    if (!target)
        return false;
    QString text;
    // Only printable ASCII keys and Return carry text: 'A' (0x41) gives "a", space gives " ", and
    // keys such as Backspace send none. The event never carries modifiers.
    if (key < 0x80 && key >= 0x20)
        text = QString(QChar(key)).toLower();
    else if (key == Qt::Key_Return)
        text = QStringLiteral("\r");
    QKeyEvent event(down ? QEvent::KeyPress : QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &event);
    return true;
}

} // namespace platform
