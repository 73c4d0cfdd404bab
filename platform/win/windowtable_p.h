#pragma once
// This process's handle table as the window channel's server sees it
// (internal to the window layer). Every function answers for windows of this
// process only and may be called from any thread.
#include "platform/win/winapi.h"

#include <functional>
#include <string>

namespace platform::table {

struct WindowInfo {
    bool exists = false;
    HWND parent = 0;
    bool visible = false; // the window and all its parents
    QRect rect;
    std::string className;
    std::string caption;
};

// The first window with that parent (0: top level) and a handle above
// `after` that matches the texts as FindWindowEx does. With a parent, `after`
// (when not 0) must be a child of it, or the answer is 0.
HWND Find(HWND parent, HWND after, const std::string& className, const std::string& caption);
WindowInfo Info(HWND window);
bool Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Queues the message like a SendMessage from another thread and returns at
// once; `done` is called on whatever thread ends the call: with true and the
// result once the window has handled it, with false when the window went
// first. False (and `done` never called) when there is no such window.
bool SendAsync(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
               std::function<void(bool handled, LRESULT result)> done);
bool Foreground(HWND window);

} // namespace platform::table
