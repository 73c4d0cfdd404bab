/*
 * Posts a synthesised key message to the foreground window, or logs and returns false when there
 * is none.
 */
#include "platform/win/keyinput.h"

#include "platform/win/windowlog.h"

namespace platform {
bool keybd_event(std::uint8_t virtualKey, std::uint8_t scanCode, std::uint32_t flags,
                 std::uintptr_t) {
    const HWND target = GetForegroundWindow();
    if (target == 0) {
        qCWarning(lcWindows, "key %u pressed with no foreground window: it goes nowhere",
                  unsigned{virtualKey});
        return false;
    }
    const bool up = (flags & KEYEVENTF_KEYUP) != 0;
    // Scan code 0x1E gives 0x001E0001 for a press and 0xC01E0001 for a release.
    LPARAM lParam = 1 | (LPARAM{scanCode} << 16);
    if (up)
        lParam |= (LPARAM{1} << 30) | (LPARAM{1} << 31);
    return PostMessage(target, up ? WM_KEYUP : WM_KEYDOWN, virtualKey, lParam);
}

} // namespace platform
