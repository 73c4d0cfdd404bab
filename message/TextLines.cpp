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
    while (p < end) {
        const char* stop = FindLineBreak(p, end);
        lines.emplace_back(p, stop);
        p = stop;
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
