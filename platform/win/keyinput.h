#pragma once
// Synthesised key presses, in place of the system's keyboard event call.
//
// A key goes to whatever window has the keyboard focus: here, the process
// that owns the foreground window (the window last made foreground or
// activated, see winapi.h) receives it as WM_KEYDOWN / WM_KEYUP, and its
// window layer hands it to the widget that has the focus there (forms do this
// for every key message they have no handler of their own for). A window of
// another process of the session is reached through its window channel.
// Without a foreground window the key goes nowhere, as it would on a desktop
// without a focused window, and one line says so in the log category
// "tarnix.windows".
#include "platform/win/winapi.h"

#include <cstdint>

namespace platform {

// Virtual key codes of the keys the system presses, and a few more that the
// forms understand (letters and digits are their upper-case ASCII codes).
enum VirtualKey : std::uint8_t {
    VK_BACK = 0x08,
    VK_TAB = 0x09,
    VK_RETURN = 0x0D,
    VK_ESCAPE = 0x1B,
    VK_SPACE = 0x20,
    VK_PRIOR = 0x21,
    VK_NEXT = 0x22,
    VK_END = 0x23,
    VK_HOME = 0x24,
    VK_LEFT = 0x25,
    VK_UP = 0x26,
    VK_RIGHT = 0x27,
    VK_DOWN = 0x28,
    VK_INSERT = 0x2D,
    VK_DELETE = 0x2E,
};

constexpr std::uint32_t KEYEVENTF_KEYUP = 0x0002;

// Presses (flags 0) or releases (KEYEVENTF_KEYUP) a key. The WM_KEYDOWN /
// WM_KEYUP message carries the key in wParam and, in lParam, a repeat count
// of 1, the scan code in bits 16 to 23 and, for a release, bits 30 and 31.
// False when there is no foreground window or it did not take the message.
bool keybd_event(std::uint8_t virtualKey, std::uint8_t scanCode, std::uint32_t flags,
                 std::uintptr_t extraInfo = 0);

} // namespace platform
