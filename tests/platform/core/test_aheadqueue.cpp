// Items worked out ahead on helper threads reach the taker in order, whatever
// order the helpers finish them in; errors come in their turn; a queue
// dropped half way stops its helpers.
#include "platform/core/aheadqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// An item that owns memory, so that the sanitizers see it freed once.
struct Item {
    std::size_t Index;
    std::unique_ptr<std::string> Text;
};

Item make(std::size_t i) {
    // Uneven work: helpers finish out of order.
    if (i % 7 == 3)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (i % 97 == 50)
        throw std::runtime_error("item " + std::to_string(i));
    return {i, std::make_unique<std::string>(i % 13, 'x')};
}

TEST(AheadQueue, TakesEveryItemInOrderWithItsErrorInItsTurn) {
    for (unsigned helpers : {0u, 1u, 3u}) {
        for (std::size_t window : {2u, 5u, 48u}) {
            SCOPED_TRACE(testing::Message() << helpers << " helpers, window " << window);
            constexpr std::size_t kCount = 1000;
            platform::AheadQueue<Item> queue(kCount, make, helpers, window);
            EXPECT_EQ(queue.Helpers(), helpers);
            for (std::size_t i = 0; i < kCount; ++i) {
                if (i % 97 == 50) {
                    EXPECT_THROW(queue.Next(), std::runtime_error) << i;
                    continue;
                }
                Item& item = queue.Next();
                ASSERT_EQ(item.Index, i);
                ASSERT_EQ(*item.Text, std::string(i % 13, 'x'));
            }
        }
    }
}

TEST(AheadQueue, NeverHoldsMoreThanTheWindowAhead) {
    std::atomic<std::size_t> made{0};
    constexpr std::size_t kWindow = 6;
    platform::AheadQueue<std::size_t> queue(
        100, [&](std::size_t i) { return made++, i; }, 2, kWindow);
    for (std::size_t taken = 0; taken < 30; ++taken) {
        EXPECT_EQ(queue.Next(), taken);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The one held and the window behind it.
        EXPECT_LE(made.load(), taken + kWindow + 1);
    }
}

TEST(AheadQueue, ADroppedQueueStopsItsHelpers) {
    std::atomic<std::size_t> made{0};
    {
        platform::AheadQueue<Item> queue(
            100000,
            [&](std::size_t i) {
                return made++, Item{i, std::make_unique<std::string>()};
            },
            2, 16);
        EXPECT_EQ(queue.Next().Index, 0u);
    }
    const std::size_t afterwards = made.load();
    EXPECT_LE(afterwards, 20u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(made.load(), afterwards);
}

} // namespace
