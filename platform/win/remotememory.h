#pragma once
// Memory reserved in another process of the user's session, for the memory
// managers that place records and text buffers where another process's
// windows expect them.
//
// The other process must run its window channel (windowchannel.h): it maps
// the memory itself, remembers what it handed out over this connection,
// releases only that, and releases all of it when the connection ends
// (this object is destroyed, or this process ends). Bytes are copied in and
// out with ReadProcessMemory / WriteProcessMemory (platform/procmem).
//
//     int error = 0;
//     auto memory = platform::RemoteMemory::Connect(platform::GetWindowProcessId(list), error);
//     std::uint64_t record = 0;
//     if (memory && memory->Reserve(16384, record) == 0)
//         WriteProcessMemory(memory->pid(), record, &item, sizeof item);
//
// Errors are errno values, 0 meaning success.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace platform {
namespace channel {
class Connection;
}
namespace wire {
struct Request;
struct Reply;
} // namespace wire

class RemoteMemory {
public:
    static constexpr int kDefaultTimeoutMs = 2000;

    // Connects to the window channel of process `pid`. nullptr on failure,
    // with `error`: ESRCH when the process has no window channel (or is
    // gone), EACCES when it belongs to another user, ETIMEDOUT.
    static std::unique_ptr<RemoteMemory> Connect(pid_t pid, int& error,
                                                 int timeoutMs = kDefaultTimeoutMs);
    ~RemoteMemory(); // ends the connection: the other process frees everything reserved
    RemoteMemory(const RemoteMemory&) = delete;
    RemoteMemory& operator=(const RemoteMemory&) = delete;

    pid_t pid() const { return pid_; }

    // Reserves at least `size` bytes of zero-filled read-write memory in the
    // process (whole pages, at an address below 4 GiB). EINVAL for 0; ENOMEM
    // when the process refuses (it lends at most 64 MiB at a time and 256 MiB
    // in all to one connection).
    [[nodiscard]] int Reserve(std::size_t size, std::uint64_t& address);
    // Releases memory reserved through this object, given by the address
    // Reserve gave. EINVAL for any other address: nothing is released.
    [[nodiscard]] int Release(std::uint64_t address);

    // After ETIMEDOUT or EPIPE (the process did not answer in time, or ended)
    // the connection is closed, the process has freed everything reserved
    // through it, and every further call answers EPIPE.
    bool broken() const;

private:
    RemoteMemory(std::unique_ptr<channel::Connection> connection, pid_t pid, int timeoutMs);
    int exchange(wire::Request& request, wire::Reply& reply);

    mutable std::mutex lock_;
    std::unique_ptr<channel::Connection> connection_;
    const pid_t pid_;
    const int timeoutMs_;
};

} // namespace platform
