/*
 * Percent-encodes text byte by byte for URL queries and form bodies.
 */
#include "web/vtUrl.h"

std::string UrlEncode(const std::string& Text, bool SpaceAsPlus) {
    static const char hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(Text.size());
    for (unsigned char c : Text) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            result += static_cast<char>(c);
        } else if (c == ' ') {
            result += SpaceAsPlus ? "+" : "%20";
        } else {
            result += '%';
            // High nibble first, then low; e.g. "&" (0x26) gives "%26".
            result += hex[c >> 4];
            result += hex[c & 15];
        }
    }
    return result;
}
