#include "TextLines.h"

#include <cstring>

std::vector<std::string> SplitLines(std::string_view text) {
    if (const void* nul = std::memchr(text.data(), '\0', text.size()))
        text = text.substr(0, static_cast<const char*>(nul) - text.data());
    std::vector<std::string> lines;
    // A guess, not a count: counting the line ends first would read the
    // whole text once more than the split itself does.
    lines.reserve(text.size() / 48 + 8);
    const char* p = text.data();
    const char* end = p + text.size();
    // The next LF is remembered until passed, so that text with lone CRs
    // only is not searched to its end again for every line.
    const char* lf = nullptr;
    while (p < end) {
        const char* start = p;
        if (lf == nullptr || (lf != end && lf < p)) {
            const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            lf = found ? static_cast<const char*>(found) : end;
        }
        // The first CR before that LF, if any, ends the line first.
        const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(lf - p));
        p = cr ? static_cast<const char*>(cr) : lf;
        lines.emplace_back(start, p);
        if (p < end && *p == '\r')
            ++p;
        if (p < end && *p == '\n')
            ++p;
    }
    return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
    return JoinLineRange(lines);
}
