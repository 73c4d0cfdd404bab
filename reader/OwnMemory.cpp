/*
 * Reads and writes this process's own memory through the platform's process memory calls on its
 * own pid; a zero size succeeds without making any call.
 */
#include "reader/OwnMemory.h"

#include "platform/procmem/processmemory.h"

#include <unistd.h>

namespace reader {

bool ReadOwnMemory(std::uint64_t address, void* destination, std::size_t size) {
    return size == 0 || platform::ReadProcessMemory(::getpid(), address, destination, size).ok();
}

bool WriteOwnMemory(std::uint64_t address, const void* source, std::size_t size) {
    return size == 0 || platform::WriteProcessMemory(::getpid(), address, source, size).ok();
}

} // namespace reader
