// The arrays of the token table grow through three kinds of memory: the
// allocator's blocks, a move into a mapping of its own, and mappings that the
// kernel extends. Whatever the array held must come through every step.
#include "platform/core/growarray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

struct Item {
    std::uint64_t Key;
    std::uint32_t Length;
};

Item itemAt(std::size_t i) {
    return {i * 0x9e3779b97f4a7c15ULL, static_cast<std::uint32_t>(i)};
}

// Which item is wrong first, or -1: one failure instead of millions.
long firstWrong(const platform::GrowArray<Item>& items, std::size_t count) {
    if (items.size() != count)
        return -2;
    for (std::size_t i = 0; i < count; ++i)
        if (items[i].Key != itemAt(i).Key || items[i].Length != itemAt(i).Length)
            return static_cast<long>(i);
    return -1;
}

TEST(GrowArray, KeepsEveryItemFromSmallBlocksThroughGrowingMappings) {
    // 16 bytes an item: four million items pass the allocator's sizes, the
    // move into a mapping at one megabyte, and five extensions of it.
    platform::GrowArray<Item> items;
    constexpr std::size_t kCount = std::size_t{4} << 20;
    for (std::size_t i = 0; i < kCount; ++i) {
        items.push_back(itemAt(i));
        // Checked at every power of two, where a step has just happened.
        if ((i & (i + 1)) == 0) {
            ASSERT_EQ(firstWrong(items, i + 1), -1) << "after " << i + 1 << " items";
        }
    }
    EXPECT_EQ(firstWrong(items, kCount), -1);
}

TEST(GrowArray, AppendsReservesMovesAndClears) {
    platform::GrowArray<char> text;
    std::string expected;
    // Appends of every length up to 4 KB: the text crosses a megabyte.
    for (std::size_t n = 0; expected.size() < (std::size_t{3} << 20); n = (n + 1) % 4096) {
        std::string piece(n, static_cast<char>('a' + n % 26));
        text.append(piece.data(), piece.size());
        expected += piece;
    }
    ASSERT_EQ(std::string_view(text.data(), text.size()), expected);

    // Reserving keeps the text, and a moved array takes it all.
    text.reserve(text.size() * 3);
    platform::GrowArray<char> moved(std::move(text));
    EXPECT_EQ(text.size(), 0u);
    EXPECT_EQ(std::string_view(moved.data(), moved.size()), expected);
    // The array moved from is usable again.
    text.append("xyz", 3);
    EXPECT_EQ(std::string_view(text.data(), text.size()), "xyz");

    moved.clear();
    EXPECT_TRUE(moved.empty());
    moved.append("again", 5);
    EXPECT_EQ(std::string_view(moved.data(), moved.size()), "again");

    moved = std::move(text);
    EXPECT_EQ(std::string_view(moved.data(), moved.size()), "xyz");
}

} // namespace
