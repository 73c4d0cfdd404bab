#include "iso2022.h"

#include "logline.h"

#include <algorithm>
#include <iconv.h>

namespace platform {

std::optional<std::string> Iso2022JpToUtf8(std::string_view text) {
    if (text.find("\x1b$") == std::string_view::npos ||
        std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return std::nullopt;
    // The -2 variant reads every set of the plain one and its extensions.
    iconv_t converter = ::iconv_open("UTF-8", "ISO-2022-JP-2");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        LogLine("display", "no ISO-2022-JP converter: Japanese headers show as they are");
        return std::nullopt;
    }
    // A two-byte character of ISO-2022-JP takes three bytes of UTF-8 at most,
    // and the escape sequences none.
    std::string out(text.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* to = out.data();
    std::size_t toLeft = out.size();
    const bool converted =
        ::iconv(converter, &in, &inLeft, &to, &toLeft) != static_cast<std::size_t>(-1) &&
        ::iconv(converter, nullptr, nullptr, &to, &toLeft) != static_cast<std::size_t>(-1);
    ::iconv_close(converter);
    out.resize(out.size() - toLeft);
    // The converter passes escapes it does not know through as they are.
    if (!converted || out.find('\x1b') != std::string::npos)
        return std::nullopt;
    return out;
}

} // namespace platform
