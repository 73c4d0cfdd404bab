#pragma once
// GrowArray: an array of plain items (trivially copyable) that grows by
// doubling without copying what it holds once it is large. The engine's token
// table keeps its records and texts in two such arrays, megabytes each; a
// vector copies them into fresh memory at every doubling, and on this scale
// the copy and the first touch of the fresh pages cost more than the records
// they hold. A large array lives in a mapping of its own, which the kernel
// extends (mremap) by moving page table entries: the items stay where they
// are in memory, and only pages written for the first time are touched.
// Small arrays use the C allocator.
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

// The memory of a GrowArray. Throw std::bad_alloc when it cannot be had.
void* GrowArrayResize(void* block, std::size_t oldBytes, std::size_t newBytes, bool& mapped);
void GrowArrayFree(void* block, std::size_t bytes, bool mapped) noexcept;

template <typename T>
class GrowArray {
    static_assert(std::is_trivially_copyable_v<T>, "the items are moved as bytes");

public:
    GrowArray() = default;
    GrowArray(const GrowArray&) = delete;
    GrowArray& operator=(const GrowArray&) = delete;
    GrowArray(GrowArray&& other) noexcept { swap(other); }
    GrowArray& operator=(GrowArray&& other) noexcept {
        GrowArray(std::move(other)).swap(*this);
        return *this;
    }
    ~GrowArray() { GrowArrayFree(FData, FCapacity * sizeof(T), FMapped); }

    std::size_t size() const { return FSize; }
    bool empty() const { return FSize == 0; }
    T* data() { return FData; }
    const T* data() const { return FData; }
    T& operator[](std::size_t i) { return FData[i]; }
    const T& operator[](std::size_t i) const { return FData[i]; }
    // Keeps the memory.
    void clear() { FSize = 0; }
    void reserve(std::size_t count) {
        if (count > FCapacity)
            setCapacity(count);
    }
    void push_back(const T& item) {
        if (FSize == FCapacity)
            grow(FSize + 1);
        FData[FSize++] = item;
    }
    void append(const T* items, std::size_t count) {
        if (count > FCapacity - FSize)
            grow(FSize + count);
        if (count > 0)
            std::memcpy(FData + FSize, items, count * sizeof(T));
        FSize += count;
    }
    void swap(GrowArray& other) noexcept {
        std::swap(FData, other.FData);
        std::swap(FSize, other.FSize);
        std::swap(FCapacity, other.FCapacity);
        std::swap(FMapped, other.FMapped);
    }

private:
    void grow(std::size_t needed) {
        if (needed < FSize) // the count wrapped
            throw std::bad_alloc();
        std::size_t capacity = FCapacity < 16 ? 16 : FCapacity;
        while (capacity < needed)
            capacity = capacity > ~std::size_t{0} / 2 ? needed : capacity * 2;
        setCapacity(capacity);
    }
    void setCapacity(std::size_t capacity) {
        if (capacity > ~std::size_t{0} / sizeof(T))
            throw std::bad_alloc();
        FData = static_cast<T*>(
            GrowArrayResize(FData, FCapacity * sizeof(T), capacity * sizeof(T), FMapped));
        FCapacity = capacity;
    }

    T* FData = nullptr;
    std::size_t FSize = 0;
    std::size_t FCapacity = 0;
    bool FMapped = false;
};

} // namespace platform
