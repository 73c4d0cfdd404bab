// Japanese header text in ISO-2022-JP becomes UTF-8 for the windows; every
// other text is left to the windows' own rule.
#include "platform/core/iso2022.h"

#include <gtest/gtest.h>

namespace {

TEST(Iso2022Jp, ConvertsTextThatSwitchesToATwoByteSetAndNothingElse) {
    struct Row {
        std::string text;
        std::optional<std::string> shown;
    };
    const Row rows[] = {
        // "nihongo" in hiragana, as an encoded word decodes to it.
        {"\x1b$B$K$[$s$4\x1b(B", "\xe3\x81\xab\xe3\x81\xbb\xe3\x82\x93\xe3\x81\x94"},
        // A surname (kanji) in a From field, with ASCII around it.
        {"\x1b$B;3ED\x1b(B <y@example.jp>", "\xe5\xb1\xb1\xe7\x94\xb0 <y@example.jp>"},
        // The older designation ESC $ @, and a text that ends in the two-byte
        // set without switching back.
        {"Re: \x1b$@$\"\x1b(J!", "Re: \xe3\x81\x82!"},
        {"\x1b$B$\"", "\xe3\x81\x82"},
        // No switch to a two-byte set: nothing to convert.
        {"plain ASCII", std::nullopt},
        {"\x1b(Bonly ASCII", std::nullopt},
        {"", std::nullopt},
        // Eight-bit bytes are no ISO-2022-JP (UTF-8 or Latin-1 text).
        {"\x1b$B$K\xc3\xa9", std::nullopt},
        // An odd byte in the two-byte set, or an unknown escape.
        {"\x1b$B$K$\x1b(B", std::nullopt},
        {"\x1b$Z$K$[", std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(platform::Iso2022JpToUtf8(row.text), row.shown)
            << testing::PrintToString(row.text);
}

} // namespace
