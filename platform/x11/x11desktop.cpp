#include "platform/x11/x11desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <strings.h>
#include <vector>

namespace platform::x11 {

struct Desktop::Display {
    ::Display* x = nullptr;
    XErrorHandler previous = nullptr; // the process's handler, given back at the end
};

namespace {

// Errors of requests about windows that went meanwhile are expected.
int IgnoreErrors(::Display*, XErrorEvent*) {
    return 0;
}

std::vector<::Window> WindowListProperty(::Display* display, ::Window window, const char* name) {
    std::vector<::Window> windows;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, name, True);
    if (property == None ||
        XGetWindowProperty(display, window, property, 0, 1 << 16, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) != Success)
        return windows;
    if (type == XA_WINDOW && format == 32 && data) {
        const auto* list = reinterpret_cast<const unsigned long*>(data);
        windows.assign(list, list + count);
    }
    if (data)
        XFree(data);
    return windows;
}

bool ClassMatches(::Display* display, ::Window window, const std::string& wanted) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint))
        return false;
    const bool matches = (hint.res_name && strcasecmp(hint.res_name, wanted.c_str()) == 0) ||
                         (hint.res_class && strcasecmp(hint.res_class, wanted.c_str()) == 0);
    if (hint.res_name)
        XFree(hint.res_name);
    if (hint.res_class)
        XFree(hint.res_class);
    return matches;
}

bool Supports(::Display* display, const char* name) {
    const Atom supported = XInternAtom(display, "_NET_SUPPORTED", True);
    const Atom wanted = XInternAtom(display, name, True);
    if (supported == None || wanted == None)
        return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display, DefaultRootWindow(display), supported, 0, 1 << 16, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count && !found; ++i)
            found = atoms[i] == wanted;
    }
    if (data)
        XFree(data);
    return found;
}

} // namespace

bool IsWaylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (type && strcasecmp(type, "wayland") == 0) || (wayland && *wayland);
}

std::unique_ptr<Desktop> Desktop::Open(std::string& why) {
    ::Display* x = XOpenDisplay(nullptr);
    if (!x) {
        why = "cannot open the X display";
        return nullptr;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(x, &event, &error, &major, &minor)) {
        XCloseDisplay(x);
        why = "the X server has no test extension";
        return nullptr;
    }
    auto display = std::make_unique<Display>();
    display->x = x;
    display->previous = XSetErrorHandler(IgnoreErrors);
    return std::unique_ptr<Desktop>(new Desktop(std::move(display)));
}

Desktop::Desktop(std::unique_ptr<Display> display) : FDisplay(std::move(display)) {}

Desktop::~Desktop() {
    XCloseDisplay(FDisplay->x);
    XSetErrorHandler(FDisplay->previous);
}

Window Desktop::FindClientWindow(const std::string& windowClass) {
    ::Display* x = FDisplay->x;
    const ::Window root = DefaultRootWindow(x);
    std::vector<::Window> candidates = WindowListProperty(x, root, "_NET_CLIENT_LIST");
    if (candidates.empty()) {
        ::Window parent = 0, rootReturn = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(x, root, &rootReturn, &parent, &children, &count) && children) {
            candidates.assign(children, children + count);
            XFree(children);
        }
    }
    for (::Window window : candidates)
        if (ClassMatches(x, window, windowClass))
            return window;
    return 0;
}

bool Desktop::Activate(Window window) {
    ::Display* x = FDisplay->x;
    XWindowAttributes attributes{};
    if (window == 0 || !XGetWindowAttributes(x, window, &attributes))
        return false;
    const ::Window root = DefaultRootWindow(x);
    if (Supports(x, "_NET_ACTIVE_WINDOW")) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // the request comes from a pager or task bar
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(x, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        XRaiseWindow(x, window);
        XSetInputFocus(x, window, RevertToParent, CurrentTime);
    }
    XSync(x, False);
    return true;
}

bool Desktop::PressKey(unsigned long keysym) {
    ::Display* x = FDisplay->x;
    const KeyCode code = XKeysymToKeycode(x, keysym);
    if (code == 0)
        return false;
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    XSync(x, False);
    return true;
}

unsigned long DeleteKeysym() {
    return XK_Delete;
}

} // namespace platform::x11
