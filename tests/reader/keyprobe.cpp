// keyprobe CLASS: a plain Xlib window (not Qt) of WM_CLASS CLASS for the
// desktop tests. Prints "mapped WINDOW" once it is shown, "focus" when it gets
// the input focus, and "key NAME" for every key pressed in it. Runs until
// killed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 320, 200,
                                              1, BlackPixel(display, 0), WhitePixel(display, 0));
    XClassHint hint{argv[1], argv[1]};
    XSetClassHint(display, window, &hint);
    XStoreName(display, window, argv[1]);
    XSelectInput(display, window, KeyPressMask | FocusChangeMask | StructureNotifyMask);
    XMapWindow(display, window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify)
            std::printf("mapped %lu\n", static_cast<unsigned long>(window));
        else if (event.type == FocusIn)
            std::printf("focus\n");
        else if (event.type == KeyPress) {
            const KeySym symbol = XLookupKeysym(&event.xkey, 0);
            const char* name = XKeysymToString(symbol);
            std::printf("key %s\n", name ? name : "?");
        }
        std::fflush(stdout);
    }
}
