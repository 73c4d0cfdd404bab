#pragma once
// Header fields of Japanese mail, for showing.
//
// Decoding a header keeps the bytes of whatever character set the message
// used; the windows show valid UTF-8 as it is and anything else one
// character per byte. Japanese mail mostly writes its headers in ISO-2022-JP:
// seven-bit bytes that switch between character sets with escape sequences,
// so they pass as UTF-8 and would show as the escapes and ASCII letters.
// That set announces itself, and is converted here.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The text as UTF-8 when it is ISO-2022-JP text that switches to a
// two-byte set (ESC $ ...) and converts cleanly, escapes and all; nothing
// otherwise.
std::optional<std::string> Iso2022JpToUtf8(std::string_view text);

} // namespace platform
