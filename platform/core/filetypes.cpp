#include "filetypes.h"

#include "atomicfile.h"
#include "collation.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

// The system table, and its extensions (without the dot) with their types
// as views into it, ordered by extension ignoring case. Every process that
// meets an attachment reads it, so it is cut up in place rather than into
// a string per word. Built where it stays: a move could carry a short text
// away from its views.
struct TTypeTable {
    TTypeTable();
    TTypeTable(const TTypeTable&) = delete;
    TTypeTable& operator=(const TTypeTable&) = delete;

    std::string Text;
    std::vector<std::pair<std::string_view, std::string_view>> Entries;
};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The blank-separated words of a line, in order.
template <typename Found>
void forEachWord(std::string_view line, Found&& found) {
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && isBlank(line[at]))
            ++at;
        std::size_t end = at;
        while (end < line.size() && !isBlank(line[end]))
            ++end;
        if (end > at)
            found(line.substr(at, end - at));
        at = end;
    }
}

// mime.types: "type/subtype ext1 ext2 ...", "#" starts a comment. The first
// line that names an extension wins.
TTypeTable::TTypeTable() {
    const char* path = std::getenv("TARNIX_MIME_TYPES");
    if (!ReadWholeFile(path && *path ? path : "/etc/mime.types", Text))
        return;
    std::string_view text = Text;
    while (!text.empty()) {
        std::size_t lineEnd = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, lineEnd);
        text.remove_prefix(std::min(lineEnd + 1, text.size()));
        line = line.substr(0, line.find('#'));
        std::string_view type;
        forEachWord(line, [&](std::string_view word) {
            if (type.empty())
                type = word;
            else if (type.find('/') != std::string_view::npos)
                Entries.emplace_back(word, type);
        });
    }
    std::stable_sort(Entries.begin(), Entries.end(), [](const auto& a, const auto& b) {
        return CompareTextIgnoreCase(a.first, b.first) < 0;
    });
}

} // namespace

std::string MimeTypeOfExtension(std::string_view extensionWithDot) {
    static const TTypeTable table;
    if (extensionWithDot.size() < 2 || extensionWithDot.front() != '.')
        return "";
    std::string_view extension = extensionWithDot.substr(1);
    auto found = std::lower_bound(table.Entries.begin(), table.Entries.end(), extension,
                                  [](const auto& entry, std::string_view key) {
                                      return CompareTextIgnoreCase(entry.first, key) < 0;
                                  });
    if (found == table.Entries.end() || CompareTextIgnoreCase(found->first, extension) != 0)
        return "";
    return std::string(found->second);
}

} // namespace platform
