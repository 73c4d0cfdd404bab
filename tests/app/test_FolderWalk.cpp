// The progress texts of the working windows.
#include "app/FolderWalk.h"

#include <gtest/gtest.h>

namespace {

TEST(KilobytesText, TruncatesToTwoDecimalsInTheShortestForm) {
    struct Row {
        std::size_t bytes;
        const char* separator;
        const char* text;
    } rows[] = {
        {0, ".", "0"},
        {1000, ".", "0.97"}, // 97.65 hundredths, truncated
        {1000, ",", "0,97"}, // the locale's separator
        {1024, ".", "1"},
        {1034, ".", "1"},    // 100.97 hundredths: no trailing decimals
        {1035, ".", "1.01"}, // a leading zero in the decimals stays
        {1536, ".", "1.5"},  // no trailing zero
        {2048, ".", "2"},
        {300000, ".", "292.96"},
        {5368709120ull, ".", "5242880"}, // 5 GiB: no overflow of bytes * 100
    };
    for (const Row& row : rows)
        EXPECT_EQ(KilobytesText(row.bytes, row.separator), row.text) << row.bytes;
}

TEST(MessageProgressText, PutsTheGapOfEachWindowBeforeTheSize) {
    EXPECT_EQ(MessageProgressText(3, 10, 1536, " ", "."), "Message 3/10 Size: 1.5 Kb");
    EXPECT_EQ(MessageProgressText(3, 10, 1536, "  ", "."), "Message 3/10  Size: 1.5 Kb");
}

TEST(PercentDone, RoundsHalvesToEven) {
    struct Row {
        std::int64_t index, count, percent;
    } rows[] = {
        {1, 8, 12},  // 12.5
        {3, 8, 38},  // 37.5
        {1, 200, 0}, // 0.5
        {3, 200, 2}, // 1.5
        {1, 3, 33},  // 33.33
        {2, 3, 67},  // 66.67
        {7, 7, 100}, //
        {1, 0, 0},   // an empty folder has no positions
    };
    for (const Row& row : rows)
        EXPECT_EQ(PercentDone(row.index, row.count), row.percent) << row.index << "/" << row.count;
}

} // namespace
