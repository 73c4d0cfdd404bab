#pragma once
// The X11 desktop, for pressing keys in the window of a mail client that is
// not one of ours: find its top-level window by class, bring it forward the
// way a task bar does, and press a key with the X server's test extension.
//
// Only this small library links Xlib and the test extension; nothing of X11
// shows in its interface. On a Wayland session no program may press keys in
// another: IsWaylandSession says so, and the caller does nothing.
#include <cstdint>
#include <memory>
#include <string>

namespace platform::x11 {

using Window = std::uint64_t;

// XDG_SESSION_TYPE is "wayland", or a Wayland display is named.
bool IsWaylandSession();

class Desktop {
public:
    // The display of $DISPLAY with the test extension; null with the reason
    // in `why` when there is no display or it lacks the extension.
    static std::unique_ptr<Desktop> Open(std::string& why);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // The first top-level client window (the window manager's client list,
    // else the root's children) whose WM_CLASS instance or class name is
    // `windowClass`, letter case ignored; 0 when none.
    Window FindClientWindow(const std::string& windowClass);
    // Asks the window manager to activate the window (_NET_ACTIVE_WINDOW, as
    // a pager does); without one that supports it, raises the window and
    // gives it the input focus. False for a window that is gone.
    bool Activate(Window window);
    // Presses and releases the key of the X key symbol (e.g. XK_Delete).
    bool PressKey(unsigned long keysym);

private:
    struct Display;
    explicit Desktop(std::unique_ptr<Display> display);
    std::unique_ptr<Display> FDisplay;
};

// The X key symbol of Delete.
unsigned long DeleteKeysym();

} // namespace platform::x11
