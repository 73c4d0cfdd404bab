#pragma once
// Synthesised keys arriving as window messages (see platform/win/keyinput.h)
// become key events of the widget that has the keyboard focus in this
// process, as a key typed by the user would; when no widget has the focus,
// the widget the message was addressed to takes it. Forms call this for
// WM_KEYDOWN and WM_KEYUP when they have no handler of their own.
#include "platform/win/winapi.h"

class QWidget;

namespace platform {

// The Qt key of a virtual key code; 0 for one that has none here.
int QtKeyOfVirtualKey(WPARAM virtualKey);

// Sends the key press (or release) to the focus widget, else to `addressed`.
// False for a key without a Qt key.
bool DeliverKeyMessage(QWidget* addressed, bool down, WPARAM virtualKey);

} // namespace platform
