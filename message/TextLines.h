#pragma once
// The two text conventions of message decoding: how a text becomes lines and
// how lines become a text again. Every split and join of the parser goes
// through these two, so that a part re-split after joining keeps its lines.
#include "platform/core/bytescan.h"

#include <string>
#include <string_view>
#include <vector>

// The first CR or LF in [p, end), or end.
inline const char* FindLineBreak(const char* p, const char* end) {
    return platform::FindFirstOf<'\r', '\n'>(p, end);
}

// Splits a text into lines. A line ends at CR LF, at a lone CR and at a lone
// LF; a line end at the very end of the text adds no empty line after it. The
// text ends at its first NUL byte (the store hands out zero-terminated texts).
std::vector<std::string> SplitLines(std::string_view text);

// Calls line(view) for each line of the text, as SplitLines cuts them,
// without making a string of each.
template <typename Line>
void ForEachLine(std::string_view text, Line&& line) {
    text = text.substr(0, text.find('\0'));
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* stop = FindLineBreak(p, end);
        line(std::string_view(p, static_cast<std::size_t>(stop - p)));
        if (stop == end)
            break;
        p = stop + (*stop == '\r' && stop + 1 < end && stop[1] == '\n' ? 2 : 1);
    }
}

// Joins lines, every line followed by CR LF, the last one too.
std::string JoinLines(const std::vector<std::string>& lines);

// Same, over any run of lines (a part of a larger list).
template <typename Range>
std::string JoinLineRange(const Range& lines) {
    std::size_t size = 0;
    for (const std::string& line : lines)
        size += line.size() + 2;
    std::string text;
    text.reserve(size);
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}
