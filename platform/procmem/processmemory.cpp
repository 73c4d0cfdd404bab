/*
 * Copies bytes between this process and another with process_vm_readv and process_vm_writev, maps
 * pages below 4 GiB on behalf of a peer, and opens shared memory either anonymously or by name.
 * Both copy functions hand a direction-specific lambda to one transfer template. That template
 * splits the remote range into page-bounded iovecs and loops until every byte has moved or the
 * kernel reports an error. MemoryLedger records each mapping it makes in a start-to-length map
 * with a running total, so Release and ReleaseAll unmap only what Reserve returned.
 * SharedMemory::Open creates or opens the object, sizes or checks it and maps it, and the
 * destructor undoes those steps.
 */
#include "platform/procmem/processmemory.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// Exclusive end that a piece from mapBelow4GiB must not pass: a mapping ending exactly at 4 GiB is
// kept.
constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

std::size_t pageSize() {
    // Queried on the first call only; a function-local static is initialised once, even when first
    // calls race.
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// One transfer between this process and `pid`. The kernel stops a transfer
// between iovec elements, not inside one, so the remote range is cut at page
// boundaries: a range that runs into unmapped memory is then copied up to the
// last whole page it can reach, and the next round reports why it stopped.
template <typename Call>
MemoryTransfer transfer(pid_t pid, std::uint64_t remote, char* local, std::size_t size, Call call) {
    MemoryTransfer result;
    if (size == 0)
        return result;
    // Rejects ranges whose start or end does not fit a pointer on this build, before any address
    // is cast to void*.
    if (remote > UINTPTR_MAX || size > UINTPTR_MAX - remote) {
        result.error = EFAULT;
        return result;
    }
    const std::size_t page = pageSize();
    std::vector<iovec> pieces;
    // Each round restarts at the first byte not yet copied, so a short count from the kernel makes
    // the next round begin where the last one stopped.
    while (result.done < size) {
        pieces.clear();
        std::uint64_t at = remote + result.done;
        std::size_t planned = 0;
        // At most IOV_MAX pieces per call; a longer range takes several rounds.
        while (result.done + planned < size && pieces.size() < IOV_MAX) {
            // Example with 4096-byte pages: 0x30 bytes at 0x1ff0 give a piece of 0x10 up to
            // 0x2000, then a piece of 0x20.
            const std::size_t toPageEnd = page - static_cast<std::size_t>(at % page);
            const std::size_t piece = std::min(toPageEnd, size - result.done - planned);
            pieces.push_back(
                iovec{reinterpret_cast<void*>(static_cast<std::uintptr_t>(at)), piece});
            at += piece;
            planned += piece;
        }
        // The local side is one contiguous buffer covering exactly the bytes planned for this
        // round.
        iovec mine{local + result.done, planned};
        const ssize_t moved = call(pid, &mine, pieces.data(), pieces.size());
        if (moved < 0) {
            result.error = errno;
            return result;
        }
        // Zero bytes moved means the first remote page of the round was not reached; reporting
        // EFAULT keeps the loop from spinning.
        if (moved == 0) {
            result.error = EFAULT;
            return result;
        }
        // A partial count still advances done, so the next round starts at the page that failed
        // and returns its errno.
        result.done += static_cast<std::size_t>(moved);
    }
    return result;
}

void* mapBelow4GiB(std::size_t length) {
#if defined(__x86_64__)
    // The kernel's own placement in the low 2 GiB.
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                  -1, 0);
#else
    // Without MAP_FIXED the address is only a hint and the kernel may place the mapping elsewhere,
    // so the result is checked against 4 GiB.
    void* at = ::mmap(reinterpret_cast<void*>(std::uintptr_t{0x10000000}), length,
                      PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at != MAP_FAILED && reinterpret_cast<std::uintptr_t>(at) + length > k4GiB) {
        ::munmap(at, length);
        // Callers read errno after MAP_FAILED, so it is set to the reason for this case.
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return at;
#endif
}

} // namespace

MemoryTransfer ReadProcessMemory(pid_t pid, std::uint64_t remote, void* local, std::size_t size) {
    return transfer(pid, remote, static_cast<char*>(local), size,
                    [](pid_t target, const iovec* mine, const iovec* theirs, std::size_t count) {
                        return ::process_vm_readv(target, mine, 1, theirs, count, 0);
                    });
}

MemoryTransfer WriteProcessMemory(pid_t pid, std::uint64_t remote, const void* local,
                                  std::size_t size) {
    // The kernel only reads from the local side of a write.
    return transfer(pid, remote, const_cast<char*>(static_cast<const char*>(local)), size,
                    [](pid_t target, const iovec* mine, const iovec* theirs, std::size_t count) {
                        return ::process_vm_writev(target, mine, 1, theirs, count, 0);
                    });
}

MemoryLedger::~MemoryLedger() {
    ReleaseAll();
}

// With 4096-byte pages, size 5000 is rounded to 8192, and 8192 is what counts toward kMaxTotal.
int MemoryLedger::Reserve(std::size_t size, std::uint64_t& address) {
    if (size == 0)
        return EINVAL;
    const std::size_t page = pageSize();
    // Checking the size before rounding keeps the rounding addition from overflowing.
    if (size > kMaxPiece)
        return ENOMEM;
    const std::size_t length = (size + page - 1) / page * page;
    if (total_ + length > kMaxTotal)
        return ENOMEM;
    void* at = mapBelow4GiB(length);
    if (at == MAP_FAILED)
        return errno ? errno : ENOMEM;
    address = reinterpret_cast<std::uintptr_t>(at);
    // Keyed by start address, the only address Release accepts.
    pieces_.emplace(address, length);
    total_ += length;
    return 0;
}

int MemoryLedger::Release(std::uint64_t address) {
    auto found = pieces_.find(address);
    if (found == pieces_.end())
        return EINVAL;
    ::munmap(reinterpret_cast<void*>(static_cast<std::uintptr_t>(found->first)), found->second);
    total_ -= found->second;
    pieces_.erase(found);
    return 0;
}

void MemoryLedger::ReleaseAll() {
    for (const auto& [start, length] : pieces_)
        ::munmap(reinterpret_cast<void*>(static_cast<std::uintptr_t>(start)), length);
    // Emptying the map and zeroing total_ lets the ledger be reused, and it makes the destructor's
    // later call do nothing.
    pieces_.clear();
    total_ = 0;
}

std::unique_ptr<SharedMemory> SharedMemory::Open(const std::string& name, std::size_t size,
                                                 int& error) {
    error = 0;
    // These limits keep the object name a single path component of bounded length.
    if (size == 0 || name.size() > 200 || name.find('/') != std::string::npos) {
        error = EINVAL;
        return nullptr;
    }
    std::string objectName;
    bool created = true;
    int fd = -1;
    // A memfd has no name, and objectName stays empty, so nothing is ever unlinked for it.
    if (name.empty()) {
        fd = ::memfd_create("tarnix-shared", MFD_CLOEXEC);
    } else {
        objectName = "/tarnix-" + std::to_string(::geteuid()) + "-" + name;
        // O_EXCL decides who is the creator; on EEXIST the object is opened without O_CREAT, and
        // this caller neither sizes nor unlinks it.
        fd = ::shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            fd = ::shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0);
        }
    }
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    // Every failure after the fd exists goes through here: the creator removes the name it just
    // made, so no half-built object stays findable, and the fd is closed.
    auto fail = [&](int code) -> std::unique_ptr<SharedMemory> {
        error = code;
        if (created && !objectName.empty())
            ::shm_unlink(objectName.c_str());
        ::close(fd);
        return nullptr;
    };
    if (created) {
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
            return fail(errno);
    } else {
        // The creator sizes the object right after making it; wait a moment
        // for that before judging its size.
        struct stat info {};
        // Up to 51 fstat calls 2 ms apart, about 100 ms in all, while the size still reads 0.
        for (int tries = 0;; ++tries) {
            if (::fstat(fd, &info) != 0)
                return fail(errno);
            if (info.st_size != 0 || tries == 50)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (info.st_uid != ::geteuid())
            return fail(EACCES);
        // A larger existing object is accepted; only its first size bytes are mapped.
        if (static_cast<std::uint64_t>(info.st_size) < size)
            return fail(EINVAL);
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED)
        return fail(errno);
    return std::unique_ptr<SharedMemory>(
        new SharedMemory(name, std::move(objectName), size, created, fd, data));
}

SharedMemory::~SharedMemory() {
    ::munmap(data_, size_);
    ::close(fd_);
    if (created_ && !objectName_.empty())
        ::shm_unlink(objectName_.c_str());
}

} // namespace platform
