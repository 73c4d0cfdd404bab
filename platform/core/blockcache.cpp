// Replaces the global operator new and delete of the program it is linked
// into with a per-thread cache of small freed blocks in front of malloc.
//
// Why: decoding and teaching a message makes a few hundred small
// allocations (a string per line, header values, token lists) and frees them
// all when the message is done. The C library keeps only seven freed blocks
// of a size at hand; the rest go to bins that every larger request then sorts
// and merges again, which cost about a third of the time spent decoding a
// message. Here freed blocks of up to 256 bytes are kept per thread, up to
// a thousand of each size class (at most about 2.4 MB a thread), and handed
// out again directly.
//
// Every block is an ordinary malloc block (of its size class rounded up), so
// memory that ends up in free() is still freed correctly. Linked only into
// executables: a library must not replace the global operators. Left out of
// sanitizer builds, whose own operators find use-after-free and leaks.
#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <new>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kLargest = 256;
constexpr std::size_t kClasses = kLargest / kGrain + 1;
constexpr unsigned kKeptPerClass = 1024;

struct TFreeBlock {
    TFreeBlock* Next;
};

class TBlockCache {
public:
    ~TBlockCache() {
        for (std::size_t c = 0; c < kClasses; ++c)
            while (FHead[c]) {
                TFreeBlock* block = FHead[c];
                FHead[c] = block->Next;
                std::free(block);
            }
        FClosed = true;
    }

    void* Take(std::size_t cls) {
        TFreeBlock* block = FHead[cls];
        if (!block)
            return nullptr;
        FHead[cls] = block->Next;
        --FCount[cls];
        return block;
    }

    bool Keep(void* p, std::size_t cls) {
        if (FClosed || FCount[cls] >= kKeptPerClass)
            return false;
        auto* block = static_cast<TFreeBlock*>(p);
        block->Next = FHead[cls];
        FHead[cls] = block;
        ++FCount[cls];
        return true;
    }

private:
    TFreeBlock* FHead[kClasses] = {};
    unsigned FCount[kClasses] = {};
    bool FClosed = false;
};

thread_local TBlockCache cache;

std::size_t classOf(std::size_t size) {
    return size == 0 ? 1 : (size + kGrain - 1) / kGrain;
}

void* allocate(std::size_t size) {
    if (size <= kLargest) {
        const std::size_t cls = classOf(size);
        if (void* p = cache.Take(cls))
            return p;
        size = cls * kGrain;
    }
    for (;;) {
        if (void* p = std::malloc(size))
            return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            return nullptr;
        handler();
    }
}

void release(void* p, std::size_t cls) noexcept {
    if (cls == 0 || cls >= kClasses || !cache.Keep(p, cls))
        std::free(p);
}

// A block asked for as c * 16 bytes has c * 16 + 8 usable bytes from
// malloc, so its class is found again from the block itself.
void release(void* p) noexcept {
    if (p)
        release(p, malloc_usable_size(p) / kGrain);
}

// With the size it was asked for, the block's class is known.
void releaseSized(void* p, std::size_t size) noexcept {
    if (p)
        release(p, size <= kLargest ? classOf(size) : 0);
}

void* allocateOrThrow(std::size_t size) {
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}

// A new handler may give up by throwing; the nothrow forms answer null then.
void* allocateOrNull(std::size_t size) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

void* operator new(std::size_t size) {
    return allocateOrThrow(size);
}
void* operator new[](std::size_t size) {
    return allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocateOrNull(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t size) noexcept {
    releaseSized(p, size);
}
void operator delete[](void* p, std::size_t size) noexcept {
    releaseSized(p, size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}

#endif
