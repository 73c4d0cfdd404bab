#include "TextLines.h"

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    // A guess, not a count: counting the line ends first would read the
    // whole text once more than the split itself does.
    lines.reserve(text.size() / 48 + 8);
    ForEachLine(text, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
    return JoinLineRange(lines);
}
