#pragma once
// Copies to and from this process's own memory at addresses that another
// process gave in a window message (the list view records and their text
// buffers). They go through the kernel's process memory calls, so a wrong
// address fails (EFAULT) instead of crashing the reader.
#include <cstddef>
#include <cstdint>

namespace reader {

bool ReadOwnMemory(std::uint64_t address, void* destination, std::size_t size);
bool WriteOwnMemory(std::uint64_t address, const void* source, std::size_t size);

} // namespace reader
