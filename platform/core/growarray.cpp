#include "growarray.h"

#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {
namespace {

// From this size on an array has a mapping of its own: below it, the
// allocator's copies are cheap and a mapping's page rounding is not.
constexpr std::size_t kMapFrom = std::size_t{1} << 20;

std::size_t pageRounded(std::size_t bytes) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

} // namespace

void* GrowArrayResize(void* block, std::size_t oldBytes, std::size_t newBytes, bool& mapped) {
    if (newBytes < kMapFrom && !mapped) {
        void* moved = std::realloc(block, newBytes);
        if (!moved)
            throw std::bad_alloc();
        return moved;
    }
    if (mapped) {
        void* moved = ::mremap(block, pageRounded(oldBytes), pageRounded(newBytes), MREMAP_MAYMOVE);
        if (moved == MAP_FAILED)
            throw std::bad_alloc();
        return moved;
    }
    void* fresh = ::mmap(nullptr, pageRounded(newBytes), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fresh == MAP_FAILED)
        throw std::bad_alloc();
    if (block) {
        std::memcpy(fresh, block, oldBytes);
        std::free(block);
    }
    mapped = true;
    return fresh;
}

void GrowArrayFree(void* block, std::size_t bytes, bool mapped) noexcept {
    if (mapped)
        ::munmap(block, pageRounded(bytes));
    else
        std::free(block);
}

} // namespace platform
