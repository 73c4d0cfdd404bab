#pragma once
// Memory of other processes, in place of the system's process memory and file
// mapping functions. Display-free; the memory managers of the window
// automation build on it.
//
// - ReadProcessMemory / WriteProcessMemory copy bytes out of and into another
//   process of the same user with process_vm_readv / process_vm_writev. The
//   kernel checks the right to do so (same user, and whatever ptrace
//   restrictions the system has); nothing here widens it.
// - MemoryLedger is the owner's side of memory that another process reserves
//   in this one (through the window channel, see platform/win/remotememory.h):
//   it maps the memory, remembers what it handed out and frees only that.
// - SharedMemory is read-write memory that several mappings share, anonymous
//   or found by name within this user's processes.
//
// Errors are errno values, 0 meaning success.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>

namespace platform {

// How far a copy between processes got.
struct MemoryTransfer {
    std::size_t done = 0; // bytes copied, from the start of the range
    int error = 0;        // why it stopped before the end; 0 when all was copied
    bool ok() const { return error == 0; }
};

// Copies `size` bytes at `remote` in process `pid` to `local`. A range that
// runs into memory the process does not have is copied up to there: `done`
// says how far, `error` is EFAULT. ESRCH: no such process; EPERM: not allowed
// (another user's process). Bytes of `local` past `done` are left as they were.
[[nodiscard]] MemoryTransfer ReadProcessMemory(pid_t pid, std::uint64_t remote, void* local,
                                               std::size_t size);
// Copies `size` bytes from `local` to `remote` in process `pid`, with the same
// partial and error reports. Nothing outside [remote, remote + done) is written.
[[nodiscard]] MemoryTransfer WriteProcessMemory(pid_t pid, std::uint64_t remote, const void* local,
                                                std::size_t size);

// Read-write memory mapped in this process on behalf of another one. Each
// piece is zero-filled, page-aligned and lies below 4 GiB, so its address
// fits the 32-bit records of the memory managers. Not thread-safe: one owner
// (one connection of the window channel) uses it.
class MemoryLedger {
public:
    // What one ledger may hold, so that a peer cannot exhaust this process.
    static constexpr std::size_t kMaxPiece = 64u << 20;
    static constexpr std::size_t kMaxTotal = 256u << 20;

    MemoryLedger() = default;
    ~MemoryLedger(); // unmaps everything still held
    MemoryLedger(const MemoryLedger&) = delete;
    MemoryLedger& operator=(const MemoryLedger&) = delete;

    // Maps at least `size` bytes (rounded up to whole pages). EINVAL for 0,
    // ENOMEM past the limits above or when no memory below 4 GiB is left.
    [[nodiscard]] int Reserve(std::size_t size, std::uint64_t& address);
    // Unmaps a piece this ledger handed out, given by its start address.
    // EINVAL for any other address (never handed out, already released, or
    // inside a piece): nothing is unmapped then.
    [[nodiscard]] int Release(std::uint64_t address);
    void ReleaseAll();

    std::size_t Pieces() const { return pieces_.size(); }
    std::size_t Bytes() const { return total_; }

private:
    std::map<std::uint64_t, std::size_t> pieces_; // start -> mapped length
    std::size_t total_ = 0;
};

// Shared read-write memory. An empty name makes a new anonymous object each
// time (memfd); a name makes or opens the object of that name among this
// user's processes (POSIX shared memory "/tarnix-<uid>-<name>"), so that
// another process can map the same memory by name. The process that created a
// named object removes the name when its SharedMemory goes; mappings that
// others hold stay valid.
class SharedMemory {
public:
    // nullptr on failure, with `error` set: EINVAL for size 0, a name with '/'
    // or longer than 200 bytes, or an existing object smaller than `size`;
    // EACCES for an object of that name that another user owns; otherwise
    // what the system reported.
    static std::unique_ptr<SharedMemory> Open(const std::string& name, std::size_t size,
                                              int& error);
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    const std::string& name() const { return name_; }
    std::size_t size() const { return size_; }
    // The object did not exist before this Open (always true without a name).
    bool created() const { return created_; }
    void* data() const { return data_; }
    // The object's file descriptor, e.g. to hand it to another process.
    int fd() const { return fd_; }

private:
    SharedMemory(std::string name, std::string objectName, std::size_t size, bool created, int fd,
                 void* data)
        : name_(std::move(name)), objectName_(std::move(objectName)), size_(size),
          created_(created), fd_(fd), data_(data) {}

    std::string name_;
    std::string objectName_; // the system's name; empty when anonymous
    std::size_t size_;
    bool created_;
    int fd_;
    void* data_;
};

} // namespace platform
