// The small-block cache behind operator new and delete: every block holds
// its whole size and no two live blocks share a byte, however blocks of
// mixed sizes are freed (sized and unsized, on this thread or another) and
// handed out again; failures follow the rules of operator new. Sanitizer
// builds leave the cache out; the checks of blocks then hold for the
// sanitizer's own operators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <malloc.h>
#include <new>
#include <random>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCacheBuiltIn = false;
#else
constexpr bool kCacheBuiltIn = true;
#endif

struct TBlock {
    unsigned char* Data;
    std::size_t Size;
    unsigned char Mark;
};

TBlock take(std::size_t size, unsigned char mark) {
    auto* data = static_cast<unsigned char*>(::operator new(size));
    if (size > 0)
        std::memset(data, mark, size);
    return {data, size, mark};
}

bool intact(const TBlock& block) {
    return std::all_of(block.Data, block.Data + block.Size,
                       [&](unsigned char c) { return c == block.Mark; });
}

void give(const TBlock& block, bool sized) {
    if (sized)
        ::operator delete(block.Data, block.Size);
    else
        ::operator delete(block.Data);
}

TEST(BlockCache, MixedSizesFreedBothWaysKeepEveryBlockWholeAndApart) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> size(0, 300);
    std::vector<TBlock> live;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 400; ++i) {
            TBlock block = take(size(random), static_cast<unsigned char>(live.size()));
            EXPECT_GE(malloc_usable_size(block.Data), block.Size);
            live.push_back(block);
        }
        for (const TBlock& block : live)
            ASSERT_TRUE(intact(block)) << "a block of " << block.Size << " bytes was overwritten";
        // Free a random half, alternately with and without the size.
        std::shuffle(live.begin(), live.end(), random);
        for (std::size_t i = live.size() / 2; i < live.size(); ++i)
            give(live[i], i % 2 == 0);
        live.resize(live.size() / 2);
    }
    for (std::size_t i = 0; i < live.size(); ++i)
        give(live[i], i % 2 == 0);
}

TEST(BlockCache, AFreedSmallBlockIsHandedOutAgainForItsSizeClass) {
    if (!kCacheBuiltIn)
        GTEST_SKIP() << "sanitizer build: the library's own operators are in use";
    for (std::size_t size : {1, 16, 17, 100, 255, 256}) {
        void* first = ::operator new(size);
        ::operator delete(first, size);
        // Any size of the same 16-byte class gets the same block back.
        const std::size_t sameClass = (size + 15) / 16 * 16;
        void* second = ::operator new(sameClass);
        EXPECT_EQ(first, second) << size;
        EXPECT_GE(malloc_usable_size(second), sameClass);
        ::operator delete(second);
    }
}

TEST(BlockCache, BlocksFreedOnAThreadThatEndsStayUsable) {
    std::vector<TBlock> blocks;
    for (int i = 0; i < 5000; ++i)
        blocks.push_back(take(static_cast<std::size_t>(i % 64) * 4, 0x5a));
    // The other thread keeps what its cache holds and frees the rest; when it
    // ends, its cache is freed too. None of that may touch this thread's.
    std::thread([&] {
        for (const TBlock& block : blocks)
            give(block, false);
    }).join();
    std::vector<TBlock> again;
    for (int i = 0; i < 5000; ++i)
        again.push_back(take(static_cast<std::size_t>(i % 64) * 4, 0xa5));
    for (const TBlock& block : again) {
        EXPECT_TRUE(intact(block));
        give(block, true);
    }
}

TEST(BlockCache, FailureThrowsOrAnswersNullAfterAskingTheNewHandler) {
    if (!kCacheBuiltIn)
        GTEST_SKIP() << "sanitizer build: its allocator stops the program on a failed request";
    constexpr std::size_t tooLarge = std::numeric_limits<std::size_t>::max() / 2;
    EXPECT_THROW(static_cast<void>(::operator new(tooLarge)), std::bad_alloc);
    EXPECT_EQ(::operator new(tooLarge, std::nothrow), nullptr);

    static int calls = 0;
    calls = 0;
    std::set_new_handler([] {
        ++calls;
        std::set_new_handler(nullptr); // the next failure throws
    });
    EXPECT_THROW(static_cast<void>(::operator new(tooLarge)), std::bad_alloc);
    EXPECT_EQ(calls, 1);

    // A handler that gives up by throwing: the nothrow form answers null.
    calls = 0;
    std::set_new_handler([] {
        ++calls;
        throw std::bad_alloc();
    });
    EXPECT_EQ(::operator new(tooLarge, std::nothrow), nullptr);
    EXPECT_EQ(::operator new[](tooLarge, std::nothrow), nullptr);
    EXPECT_EQ(calls, 2);
    std::set_new_handler(nullptr);
}

} // namespace
