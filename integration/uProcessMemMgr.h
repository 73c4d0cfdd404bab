#pragma once
// The process memory managers: a small heap inside another process, so that
// records and text buffers can be placed where that process's windows expect
// them (the mail client's message list reads and writes them in its own
// address space).
//
// Three managers behind one interface, chosen by CreateProcessMemMgr:
// - TOwnProcessMemMgr, when the other process is this one;
// - TWinNTProcessMemMgr, the one used for another process on this platform:
//   regions reserved in the other process through its window channel, cut
//   into blocks by first fit;
// - TWin9xProcessMemMgr: the same cutting over shared memory views, which
//   only works where every process sees a view at the same address. Kept for
//   the platforms that do; CreateProcessMemMgr never picks it here.
//
// Addresses are 32-bit. That holds for real: the window channel maps the
// memory it lends below 4 GiB, and the own and shared-view managers map
// theirs there too (MAP_32BIT), so a remote address is the address the other
// process uses, without any translation.
//
// Failures raise: std::system_error with the operating system's error for a
// process that cannot be opened (ESRCH: gone or without a window channel;
// EPERM: another user's) or a copy that fails (EFAULT, ESRCH, ...);
// EProcessMemMgr when the blocks cannot satisfy a request or a write would
// leave the manager's own memory; std::logic_error for FreeMem of an address
// that was never handed out. Nothing is ever written into the other process
// outside the regions the manager reserved there.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {
class SharedMemory;
}

class EProcessMemMgr : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The copies into and out of the managed process. Errors are errno values,
// 0 meaning that all `size` bytes were copied.
class TProcessMemoryAccess {
public:
    virtual ~TProcessMemoryAccess() = default;
    virtual pid_t Pid() const = 0;
    virtual int Read(std::uint32_t source, void* destination, std::size_t size) = 0;
    virtual int Write(const void* source, std::uint32_t destination, std::size_t size) = 0;
};

// Regions of memory reserved in the managed process (zero-filled, read-write,
// below 4 GiB), given back by their start address. Errors as above.
class TRemoteRegionSource {
public:
    virtual ~TRemoteRegionSource() = default;
    virtual int Reserve(std::size_t size, std::uint32_t& address) = 0;
    virtual int Release(std::uint32_t address) = 0;
};

// The real edges: "opening" process `pid` checks that it exists and belongs
// to this user and raises std::system_error (ESRCH, EPERM) otherwise; copies
// go through the kernel's process memory calls, which fail cleanly (EFAULT)
// on memory the process does not have.
std::unique_ptr<TProcessMemoryAccess> OpenProcessMemory(pid_t pid);
// Regions lent by process `pid` through its window channel; raises
// std::system_error (ESRCH: no channel, EACCES, ETIMEDOUT).
std::unique_ptr<TRemoteRegionSource> ConnectRemoteRegions(pid_t pid);

class TProcessMemMgr {
public:
    virtual ~TProcessMemMgr() = default;
    TProcessMemMgr(const TProcessMemMgr&) = delete;
    TProcessMemMgr& operator=(const TProcessMemMgr&) = delete;

    // A block of at least `size` bytes.
    virtual std::uint32_t AllocMem(std::uint32_t size) = 0;
    virtual void FreeMem(std::uint32_t address) = 0;
    virtual void Read(std::uint32_t source, void* destination, std::uint32_t size) = 0;
    // The zero-terminated 8-bit text at `source`; empty for address 0.
    virtual std::string ReadStr(std::uint32_t source) = 0;
    virtual void Write(const void* source, std::uint32_t destination, std::uint32_t size) = 0;
    // The text's bytes as they are, then a zero.
    virtual void WriteStr(const std::string& text, std::uint32_t destination) = 0;

protected:
    TProcessMemMgr() = default;
};

// Memory of this very process: zero-filled pages below 4 GiB, one mapping
// per block, all unmapped when the manager goes. Copies go through the same
// checked calls as for another process, so a wrong address raises instead of
// crashing.
class TOwnProcessMemMgr : public TProcessMemMgr {
public:
    TOwnProcessMemMgr();
    explicit TOwnProcessMemMgr(std::unique_ptr<TProcessMemoryAccess> access);
    ~TOwnProcessMemMgr() override;

    std::uint32_t AllocMem(std::uint32_t size) override;
    void FreeMem(std::uint32_t address) override;
    void Read(std::uint32_t source, void* destination, std::uint32_t size) override;
    std::string ReadStr(std::uint32_t source) override;
    void Write(const void* source, std::uint32_t destination, std::uint32_t size) override;
    void WriteStr(const std::string& text, std::uint32_t destination) override;

private:
    struct TAllocation {
        std::uint32_t Address;
        std::size_t Length; // mapped bytes
    };
    std::mutex FLock;
    std::vector<TAllocation> FAllocations;
    std::unique_ptr<TProcessMemoryAccess> FAccess;
};

// One piece of managed memory, in address order within its region.
struct TMemBlockRec {
    std::uint32_t Address;
    std::uint32_t Size;
    std::uint32_t BlockNo; // index of the region it lies in, from 0 in order of creation
    bool InUse;

    bool operator==(const TMemBlockRec&) const = default;
};

// The block keeping shared by the managers of another process.
class TForeignProcessMemMgr : public TProcessMemMgr {
public:
    // A new region holds this much when the request is smaller...
    static constexpr std::uint32_t kMinRegionSize = 0x4000;
    // ...and is a multiple of this otherwise.
    static constexpr std::uint32_t kRegionGranularity = 4096;
    static constexpr std::uint32_t kPageSize = 4096;

    ~TForeignProcessMemMgr() override;

    std::uint32_t AllocMem(std::uint32_t size) override;
    void FreeMem(std::uint32_t address) override;
    void Read(std::uint32_t source, void* destination, std::uint32_t size) override;
    std::string ReadStr(std::uint32_t source) override;
    void Write(const void* source, std::uint32_t destination, std::uint32_t size) override;
    void WriteStr(const std::string& text, std::uint32_t destination) override;

    // The size of the region made for a request of `size` bytes.
    static std::uint64_t RegionSizeFor(std::uint32_t size);
    // A copy of the block records, for looking at the heap.
    std::vector<TMemBlockRec> Blocks();
    pid_t ProcessId() const { return FProcess->Pid(); }

protected:
    explicit TForeignProcessMemMgr(std::unique_ptr<TProcessMemoryAccess> process);
    // Adds a new free region able to hold `size` bytes (through AddRegion).
    // Called with FLock held.
    virtual void NeedMoreMemory(std::uint32_t size) = 0;
    // Appends the free record of a new region with the next block number.
    void AddRegion(std::uint32_t address, std::uint32_t size);

private:
    struct TRegion {
        std::uint32_t Address;
        std::uint32_t Size;
    };
    bool TakeFirstFit(std::uint32_t size, std::uint32_t& address);
    bool InsideRegion(std::uint32_t address, std::uint64_t size);

    std::unique_ptr<TProcessMemoryAccess> FProcess;
    std::mutex FLock; // guards FBlocks and FRegions
    std::vector<TMemBlockRec> FBlocks;
    std::vector<TRegion> FRegionRanges; // by block number
};

// Regions reserved in the other process (through its window channel).
class TWinNTProcessMemMgr : public TForeignProcessMemMgr {
public:
    explicit TWinNTProcessMemMgr(pid_t pid);
    TWinNTProcessMemMgr(std::unique_ptr<TProcessMemoryAccess> process,
                        std::unique_ptr<TRemoteRegionSource> regions);
    // Releases every region, then closes the process.
    ~TWinNTProcessMemMgr() override;

protected:
    void NeedMoreMemory(std::uint32_t size) override;

private:
    std::unique_ptr<TRemoteRegionSource> FRegionSource;
    std::vector<std::uint32_t> FRegions;
};

// A system handle (here a file descriptor) closed on destruction when not 0.
class THandledObject {
public:
    virtual ~THandledObject();
    THandledObject(const THandledObject&) = delete;
    THandledObject& operator=(const THandledObject&) = delete;
    int Handle() const { return FHandle; }

protected:
    THandledObject() = default;
    int FHandle = 0;
};

// A shared memory object with one writable view, mapped below 4 GiB. An
// empty name makes an anonymous one. Raises std::runtime_error("Error
// creating shared memory NAME (ERRNO)") when it cannot be made or mapped.
class TSharedMem : public THandledObject {
public:
    TSharedMem(const std::string& name, std::uint32_t size);
    ~TSharedMem() override;

    const std::string& Name() const { return FName; }
    std::uint32_t Size() const { return FSize; }
    bool Created() const { return FCreated; }
    std::uint32_t Buffer() const { return FBuffer; }

private:
    std::string FName;
    std::uint32_t FSize = 0;
    bool FCreated = false;
    std::uint32_t FBuffer = 0;
    std::unique_ptr<platform::SharedMemory> FMapping;
};

// Blocks in shared memory views of this process.
class TWin9xProcessMemMgr : public TForeignProcessMemMgr {
public:
    explicit TWin9xProcessMemMgr(pid_t pid);
    explicit TWin9xProcessMemMgr(std::unique_ptr<TProcessMemoryAccess> process);
    ~TWin9xProcessMemMgr() override;

protected:
    void NeedMoreMemory(std::uint32_t size) override;

private:
    std::vector<std::unique_ptr<TSharedMem>> FSharedMems;
};

// The platform family the managers are chosen by: 2 (NT) here.
inline constexpr int kPlatformFamilyNT = 2;
int PlatformFamily();

// The manager for process `pid`: the own one for this process, else the NT
// family's. The caller owns it; destroying it gives everything back.
std::unique_ptr<TProcessMemMgr> CreateProcessMemMgr(pid_t pid);
// CreateProcessMemMgr of the process that owns the window. Raises
// std::system_error(ESRCH) for a window that does not exist.
std::unique_ptr<TProcessMemMgr> CreateProcessMemMgrForWnd(std::uint32_t window);
