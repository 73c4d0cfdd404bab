#pragma once
// The records of the list view requests (LVM_GETCOLUMNA, LVM_GETITEMA) as they
// lie in the memory of the process that owns the list: the 32-bit layout,
// whose text fields are 32-bit addresses in that process. The requests'
// lParam is the address of such a record there; the caller puts the record
// and its text buffer into the list's process first (see the process memory
// managers of the window automation).
#include "platform/win/messages.h"

#include <cstdint>

namespace platform {

// LVCOLUMNA.mask
constexpr std::uint32_t LVCF_FMT = 0x0001;
constexpr std::uint32_t LVCF_WIDTH = 0x0002;
constexpr std::uint32_t LVCF_TEXT = 0x0004;
constexpr std::uint32_t LVCF_SUBITEM = 0x0008;
// LVITEMA.mask
constexpr std::uint32_t LVIF_TEXT = 0x0001;
constexpr std::uint32_t LVIF_IMAGE = 0x0002;
constexpr std::uint32_t LVIF_PARAM = 0x0004;
constexpr std::uint32_t LVIF_STATE = 0x0008;
// Item states.
constexpr std::uint32_t LVIS_FOCUSED = 0x0001;
constexpr std::uint32_t LVIS_SELECTED = 0x0002;
// LVM_GETNEXTITEM flags (lParam): 0 is every item.
constexpr std::uint32_t LVNI_ALL = 0x0000;
constexpr std::uint32_t LVNI_FOCUSED = 0x0001;
constexpr std::uint32_t LVNI_SELECTED = 0x0002;
// Column formats.
constexpr std::int32_t LVCFMT_LEFT = 0;

struct LVCOLUMNA {
    std::uint32_t mask;
    std::int32_t fmt;
    std::int32_t cx;
    std::uint32_t pszText; // address of the text buffer in the list's process
    std::int32_t cchTextMax;
    std::int32_t iSubItem;
    std::int32_t iImage;
    std::int32_t iOrder;
};
static_assert(sizeof(LVCOLUMNA) == 32);

struct LVITEMA {
    std::uint32_t mask;
    std::int32_t iItem;
    std::int32_t iSubItem;
    std::uint32_t state;
    std::uint32_t stateMask;
    std::uint32_t pszText; // address of the text buffer in the list's process
    std::int32_t cchTextMax;
    std::int32_t iImage;
    std::int32_t lParam;
    std::int32_t iIndent;
};
static_assert(sizeof(LVITEMA) == 40);

} // namespace platform
