/*
 * Table-driven check of UrlEncode: only ASCII letters and digits pass unchanged, every other byte
 * (including bytes above 127, NUL and '+' itself) becomes '%' plus two uppercase hex digits, and
 * the flag picks '+' or %20 for a blank.
 */
#include "web/vtUrl.h"

#include <gtest/gtest.h>

TEST(UrlEncode, KeepsLettersAndDigitsAndEscapesTheRest) {
    struct Row {
        const char* name;
        std::string text;
        bool spaceAsPlus;
        const char* encoded;
    } rows[] = {
        {"empty", "", true, ""},
        {"letters and digits stay", "AZaz09", true, "AZaz09"},
        {"blank as plus", "a b", true, "a+b"},
        {"blank as %20", "a b", false, "a%20b"},
        {"dot, dash, underscore, star", ".-_*", true, "%2E%2D%5F%2A"},
        {"ampersand and equals", "Q&A=1", true, "Q%26A%3D1"},
        {"byte above 127", "\xE9\xFF", true, "%E9%FF"},
        {"zero and line breaks", std::string("a\0\r\n", 4), true, "a%00%0D%0A"},
        {"plus itself", "+", true, "%2B"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(UrlEncode(row.text, row.spaceAsPlus), row.encoded) << row.name;
}
