#pragma once
// What the window channel tests and the helper process `windowpeer` agree on.
#include "platform/win/messages.h"

namespace windowpeer {

using platform::UINT;
using platform::WM_USER;

// Messages the helper's settings window answers besides recording them.
constexpr UINT kSum = WM_USER + 100;      // returns wParam + lParam
constexpr UINT kHang = WM_USER + 101;     // blocks the helper's GUI thread for good
constexpr UINT kExit = WM_USER + 102;     // ends the helper at once, without answering
constexpr UINT kCount = WM_USER + 103;    // returns how many messages were recorded
constexpr UINT kFill = WM_USER + 104;     // fills wParam bytes at lParam with kPattern(i)
constexpr UINT kByteSum = WM_USER + 105;  // returns the sum of the wParam bytes at lParam
constexpr UINT kRecorded = WM_USER + 106; // recorded like any other message, answers 0

inline unsigned char Pattern(unsigned i) {
    return static_cast<unsigned char>(i * 7 + 1);
}

// Classes and captions of the helper's windows: the settings window, and under
// it a view with two lists.
constexpr const char* kViewClass = "TPeerView";
constexpr const char* kListClass = "TPeerList";
constexpr const char* kExtraClass = "TPeerExtra";

} // namespace windowpeer
