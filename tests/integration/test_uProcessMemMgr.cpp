// The process memory managers: block keeping on a fake process (its regions
// and memory in a map), then the own-process and shared-view managers on
// real memory, and the refusals of the real edges.
#include "integration/uProcessMemMgr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace {

// A process that lends regions from 0x00100000 on, 0x10000 apart, and keeps
// their bytes. Reads and writes outside a region fail with EFAULT.
struct FakeProcess {
    // Keyed by start address. Each vector holds the region's bytes and is exactly the size passed
    // to Reserve.
    std::map<std::uint32_t, std::vector<char>> regions;
    // Advances by each reservation rounded up to a multiple of 0x10000. A 16384-byte reservation
    // therefore places the next region at R + 0x10000.
    std::uint32_t next = 0x00100000;
    // Records every Release call in order, including calls for unknown addresses.
    std::vector<std::uint32_t> released;
    // Logs every Read as (source, size), including failed ones, so tests can see how a reader
    // split its reads.
    std::vector<std::pair<std::uint32_t, std::size_t>> reads;
    // When nonzero, Reserve returns this code instead of lending a region.
    int reserveError = 0;

    // Returns a pointer only when the whole range [address, address + size) lies inside one
    // region. The 64-bit sum keeps the end from wrapping past 2^32. For example, a 16384-byte
    // region at R with address R + 16376 and size 16 ends at R + 16392, which is past R + 16384,
    // so the result is nullptr.
    char* find(std::uint32_t address, std::size_t size) {
        for (auto& [start, bytes] : regions)
            if (address >= start && std::uint64_t{address} + size <= start + bytes.size())
                return bytes.data() + (address - start);
        return nullptr;
    }
};

class FakeAccess : public TProcessMemoryAccess {
public:
    explicit FakeAccess(FakeProcess& process) : process_(process) {}
    pid_t Pid() const override { return 4242; }
    // Returns errno-style codes: 0 on success, EFAULT when no region holds the whole range.
    int Read(std::uint32_t source, void* destination, std::size_t size) override {
        process_.reads.emplace_back(source, size);
        char* bytes = process_.find(source, size);
        if (!bytes)
            return EFAULT;
        std::memcpy(destination, bytes, size);
        return 0;
    }
    int Write(const void* source, std::uint32_t destination, std::size_t size) override {
        char* bytes = process_.find(destination, size);
        if (!bytes)
            return EFAULT;
        std::memcpy(bytes, source, size);
        return 0;
    }

private:
    FakeProcess& process_;
};

class FakeRegions : public TRemoteRegionSource {
public:
    explicit FakeRegions(FakeProcess& process) : process_(process) {}
    // Lends a zero-filled region at `next` unless reserveError is set.
    int Reserve(std::size_t size, std::uint32_t& address) override {
        if (process_.reserveError)
            return process_.reserveError;
        address = process_.next;
        process_.regions[address] = std::vector<char>(size, 0);
        process_.next += static_cast<std::uint32_t>((size + 0xFFFF) / 0x10000 * 0x10000);
        return 0;
    }
    // Returns EINVAL when no region starts at `address`.
    int Release(std::uint32_t address) override {
        process_.released.push_back(address);
        return process_.regions.erase(address) ? 0 : EINVAL;
    }

private:
    FakeProcess& process_;
};

// The access and the region source share one FakeProcess, so bytes written through one are visible
// to the other.
std::unique_ptr<TWinNTProcessMemMgr> MakeManager(FakeProcess& process) {
    return std::make_unique<TWinNTProcessMemMgr>(std::make_unique<FakeAccess>(process),
                                                 std::make_unique<FakeRegions>(process));
}

constexpr std::uint32_t R = 0x00100000; // the first region's address

using Blocks = std::vector<TMemBlockRec>;

} // namespace

// Requests are cut back to back from the first region. 1024 bytes go at R, 32 at R + 1024 and 40
// at R + 1056, leaving a free rest of 16384 - 1096 = 15288 bytes at R + 1096.
TEST(ForeignProcessMemMgr, CutsRequestsFromOneRegionByFirstFit) {
    FakeProcess process;
    auto manager = MakeManager(process);
    EXPECT_EQ(manager->AllocMem(1024), R);
    EXPECT_EQ(manager->AllocMem(32), R + 1024);
    EXPECT_EQ(manager->AllocMem(40), R + 1056);
    EXPECT_EQ(process.regions.size(), 1u);
    EXPECT_EQ(process.regions.at(R).size(), 16384u);
    // Each record reads as address, size, a third field that is 0 for the first region and 1 for
    // the second (see the later tests), and whether the block is in use.
    EXPECT_EQ(manager->Blocks(), (Blocks{{R, 1024, 0, true},
                                         {R + 1024, 32, 0, true},
                                         {R + 1056, 40, 0, true},
                                         {R + 1096, 16384 - 1096, 0, false}}));
}

TEST(ForeignProcessMemMgr, SizesNewRegionsByTheRequest) {
    struct Row {
        std::uint32_t request;
        std::uint64_t region;
    };
    // Any request up to 16384 gets a 16384-byte region. Larger requests round up to a multiple of
    // 4096: 16385 and 20000 both become 20480, and 65536 stays 65536.
    const Row rows[] = {{1, 16384},     {16383, 16384}, {16384, 16384},
                        {16385, 20480}, {20000, 20480}, {65536, 65536}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        EXPECT_EQ(TForeignProcessMemMgr::RegionSizeFor(row.request), row.region);
        FakeProcess process;
        auto manager = MakeManager(process);
        // Each row uses a fresh process, so the block always starts at R.
        EXPECT_EQ(manager->AllocMem(row.request), R);
        EXPECT_EQ(process.regions.at(R).size(), row.region);
    }
}

// Freeing a block joins it only with a free block right after it. Freeing `second` and then
// `first` gives one 1056-byte piece. In the reversed order, `b`'s free neighbour lies before it,
// so two pieces stay.
TEST(ForeignProcessMemMgr, MergesFreedPiecesForwardOnly) {
    FakeProcess process;
    auto manager = MakeManager(process);
    const std::uint32_t first = manager->AllocMem(1024);
    const std::uint32_t second = manager->AllocMem(32);
    manager->AllocMem(40);

    manager->FreeMem(second);
    manager->FreeMem(first);
    EXPECT_EQ(
        manager->Blocks(),
        (Blocks{{R, 1056, 0, false}, {R + 1056, 40, 0, true}, {R + 1096, 16384 - 1096, 0, false}}));

    FakeProcess other;
    auto reversed = MakeManager(other);
    const std::uint32_t a = reversed->AllocMem(1024);
    const std::uint32_t b = reversed->AllocMem(32);
    reversed->AllocMem(40);
    reversed->FreeMem(a);
    reversed->FreeMem(b);
    EXPECT_EQ(reversed->Blocks(), (Blocks{{R, 1024, 0, false},
                                          {R + 1024, 32, 0, false},
                                          {R + 1056, 40, 0, true},
                                          {R + 1096, 16384 - 1096, 0, false}}));
    // A merged piece is found again by the next request that fits it.
    EXPECT_EQ(manager->AllocMem(1050), R);
}

TEST(ForeignProcessMemMgr, NeverMergesAcrossRegionsAndReleasesEveryRegion) {
    FakeProcess process;
    {
        auto manager = MakeManager(process);
        // Because 16384 leaves no free rest, the 100-byte request opens a second region, 0x10000
        // further on.
        const std::uint32_t whole = manager->AllocMem(16384); // fills the first region
        const std::uint32_t more = manager->AllocMem(100);
        EXPECT_EQ(more, R + 0x10000);
        manager->FreeMem(whole);
        manager->FreeMem(more);
        // In the second region, the 100-byte block rejoins its free rest into 16384 bytes but
        // stays a record separate from the first region.
        EXPECT_EQ(manager->Blocks(),
                  (Blocks{{R, 16384, 0, false}, {R + 0x10000, 16384, 1, false}}));
    }
    // Destroying the manager at the end of the scope releases every region, in address order.
    EXPECT_EQ(process.released, (std::vector<std::uint32_t>{R, R + 0x10000}));
    EXPECT_TRUE(process.regions.empty());
}

TEST(ForeignProcessMemMgr, RefusesAddressesItNeverHandedOut) {
    FakeProcess process;
    auto manager = MakeManager(process);
    const std::uint32_t block = manager->AllocMem(64);
    // Each refused address fails differently: 0 and 0xDEAD0000 are outside every region, block + 1
    // lies inside a block but is not its start, and R + 64 starts the free rest, which was never
    // handed out.
    const std::uint32_t refused[] = {0, block + 1, 0xDEAD0000, R + 64 /* the free rest */};
    for (std::uint32_t address : refused) {
        SCOPED_TRACE(address);
        try {
            manager->FreeMem(address);
            ADD_FAILURE() << "freed";
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), "ProcessMemMgr.FreeMem: unknown pointer");
        }
    }
    manager->FreeMem(block);
    EXPECT_THROW(manager->FreeMem(block), std::logic_error) << "a second free";
}

// Write accepts only memory that this manager reserved. The region at 0x00900000 is added straight
// to the process, so FakeAccess would accept a write there but the manager refuses it.
TEST(ForeignProcessMemMgr, WritesOnlyIntoItsOwnRegions) {
    FakeProcess process;
    auto manager = MakeManager(process);
    const std::uint32_t block = manager->AllocMem(16);
    // Memory of the process that this manager did not reserve.
    process.regions[0x00900000] = std::vector<char>(8192, 'x');

    const char bytes[32] = "abc";
    manager->Write(bytes, block, 16);
    // Any part of the reserved region is writable, not only the allocated 16 bytes.
    manager->WriteStr("hello", block + 100); // a free part of its own region is fine
    EXPECT_EQ(manager->ReadStr(block + 100), "hello");

    struct Row {
        const char* name;
        std::uint32_t address;
        std::uint32_t size;
    };
    const Row rows[] = {
        {"another process's memory", 0x00900000, 4},
        {"runs past the region's end", R + 16384 - 8, 16},
        {"before the region", R - 4, 8},
        {"address zero", 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            manager->Write(bytes, row.address, row.size);
            ADD_FAILURE() << "written";
        } catch (const EProcessMemMgr& error) {
            EXPECT_STREQ(error.what(), "ProcessMemMgr.Write: address outside the reserved memory");
        }
    }
    EXPECT_EQ(process.regions.at(0x00900000), std::vector<char>(8192, 'x'));
    // 20000 characters plus the terminator exceed the 16384 bytes that start at the block.
    EXPECT_THROW(manager->WriteStr(std::string(20000, 'y'), block), EProcessMemMgr);
}

TEST(ForeignProcessMemMgr, ReadStrWalksPageByPage) {
    FakeProcess process;
    auto manager = MakeManager(process);
    const std::uint32_t block = manager->AllocMem(12000);
    // The block is at R, which is page aligned, so the first read runs from R + 0x100 to R +
    // 0x1000: 4096 - 256 = 3840 bytes. The zero at start + 5000 falls inside the next full
    // 4096-byte page, so two reads suffice.
    const std::uint32_t start = block + 0x100; // 3840 bytes before the page ends
    const std::string text(5000, 'q');
    manager->WriteStr(text, start);

    process.reads.clear();
    EXPECT_EQ(manager->ReadStr(start), text);
    EXPECT_EQ(process.reads, (std::vector<std::pair<std::uint32_t, std::size_t>>{
                                 {start, 3840}, {start + 3840, 4096}}));

    // A text ending at the last byte of the region's last page is read without
    // touching the memory after it.
    const std::uint32_t end = R + 16384;
    // The 99 bytes plus the zero end exactly on the region's last byte. The reads stop at the page
    // holding the zero, so nothing past `end` is touched.
    manager->WriteStr(std::string(99, 'z'), end - 100);
    EXPECT_EQ(manager->ReadStr(end - 100), std::string(99, 'z'));

    // Address zero gives an empty string rather than raising.
    EXPECT_EQ(manager->ReadStr(0), "");
    // No zero until memory ends: the failed read raises.
    manager->Write(std::string(100, 'n').data(), end - 100, 100);
    try {
        manager->ReadStr(end - 100);
        ADD_FAILURE() << "read";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EFAULT);
    }
}

TEST(ForeignProcessMemMgr, RaisesWhenNoMemoryComes) {
    // A region source that refuses: its error is raised as it stands.
    FakeProcess refusing;
    refusing.reserveError = ENOMEM;
    auto manager = MakeManager(refusing);
    try {
        manager->AllocMem(10);
        ADD_FAILURE() << "allocated";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOMEM);
    }

    // A manager whose NeedMoreMemory adds nothing: the second pass fails too.
    class Starved : public TForeignProcessMemMgr {
    public:
        // Built without a region source. Its NeedMoreMemory only counts calls, so the retry that
        // AllocMem makes after it finds no room either.
        explicit Starved(FakeProcess& process)
            : TForeignProcessMemMgr(std::make_unique<FakeAccess>(process)) {}
        int calls = 0;

    protected:
        void NeedMoreMemory(std::uint32_t) override { ++calls; }
    };
    FakeProcess process;
    Starved starved(process);
    try {
        starved.AllocMem(10);
        ADD_FAILURE() << "allocated";
    } catch (const EProcessMemMgr& error) {
        EXPECT_STREQ(error.what(), "ProcessMemMgr.AllocMem: not enough memory");
    }
    // One call shows AllocMem asks for more memory once before giving up.
    EXPECT_EQ(starved.calls, 1);
}

TEST(ForeignProcessMemMgr, ReadFailuresRaiseTheSystemError) {
    FakeProcess process;
    auto manager = MakeManager(process);
    char buffer[8];
    try {
        manager->Read(0x7000, buffer, sizeof buffer);
        ADD_FAILURE() << "read";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EFAULT);
    }
}

// --- real memory --------------------------------------------------------------

TEST(OwnProcessMemMgr, HandsOutZeroedMemoryBelow4GiBAndChecksCopies) {
    // For the calling process's own pid, the factory picks the own-process manager. Its addresses
    // are plain pointers that must fit in 32 bits.
    auto manager = CreateProcessMemMgr(::getpid());
    ASSERT_NE(dynamic_cast<TOwnProcessMemMgr*>(manager.get()), nullptr);
    const std::uint32_t block = manager->AllocMem(100);
    ASSERT_NE(block, 0u);
    const auto* bytes = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(block));
    EXPECT_EQ(std::string(bytes, 100), std::string(100, '\0'));

    manager->WriteStr("own text", block);
    EXPECT_STREQ(bytes, "own text");
    EXPECT_EQ(manager->ReadStr(block), "own text");
    char copy[4] = {};
    manager->Read(block, copy, 3);
    EXPECT_STREQ(copy, "own");

    const char other[] = "not ours";
    // A stack array is not memory this manager handed out, so Write raises and the array is left
    // unchanged.
    const auto outside = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(other));
    EXPECT_THROW(manager->Write("x", outside, 1), EProcessMemMgr);
    EXPECT_STREQ(other, "not ours");
    EXPECT_THROW(manager->FreeMem(block + 8), std::logic_error);
    manager->FreeMem(block);
    // After FreeMem the block is unmapped again, so reading it raises a system error.
    EXPECT_THROW(manager->ReadStr(block), std::system_error) << "unmapped again";
}

// 1024 bytes open the first view. 20000 bytes do not fit its rest, so a second 20480-byte view
// opens. The 32 bytes then go right after `a` by first fit. That makes three records in view 0 and
// two in view 1 (20000 used, 480 free).
TEST(Win9xProcessMemMgr, CutsSharedViews) {
    TWin9xProcessMemMgr manager(::getpid());
    const std::uint32_t a = manager.AllocMem(1024);
    const std::uint32_t b = manager.AllocMem(20000);
    EXPECT_EQ(manager.AllocMem(32), a + 1024);
    const Blocks blocks = manager.Blocks();
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[3], (TMemBlockRec{b, 20000, 1, true}));
    EXPECT_EQ(blocks[4], (TMemBlockRec{b + 20000, 480, 1, false}));

    // View addresses are pointers in this process, so the text is readable directly.
    manager.WriteStr("through the view", b + 10);
    EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(b + 10)),
                 "through the view");
    EXPECT_EQ(manager.ReadStr(b + 10), "through the view");
}

TEST(SharedMem, NamedObjectsAndTheErrorText) {
    const std::string name = "procmem-test-" + std::to_string(::getpid());
    // The first object with a name creates it. A second with the same name opens it instead,
    // reports Created() as false and maps the same bytes.
    TSharedMem first(name, 8192);
    EXPECT_TRUE(first.Created());
    EXPECT_NE(first.Handle(), 0);
    EXPECT_EQ(first.Size(), 8192u);
    TSharedMem second(name, 8192);
    EXPECT_FALSE(second.Created());
    std::strcpy(reinterpret_cast<char*>(static_cast<std::uintptr_t>(first.Buffer())), "shared");
    EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(second.Buffer())),
                 "shared");
    try {
        TSharedMem bad("a/b", 4096);
        ADD_FAILURE() << "made";
    } catch (const std::runtime_error& error) {
        // The error text carries the name and, in parentheses, the errno value, here EINVAL.
        EXPECT_EQ(std::string(error.what()),
                  "Error creating shared memory a/b (" + std::to_string(EINVAL) + ")");
    }
}

// As root, the test needs a process it may not open, so it forks a child that switches to uid and
// gid 65534. Without root, pid 1 already belongs to another user.
TEST(CreateProcessMemMgr, RefusesProcessesItMayNotOpen) {
    // A process of another user: a child that dropped to nobody when we are
    // root, else the first process of the system.
    pid_t foreign = 1;
    pid_t child = 0;
    if (::geteuid() == 0) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        child = ::fork();
        if (child == 0) {
            // setgid must come before setuid, because after giving up root the child can no longer
            // change its group.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(1);
            (void)!::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        char byte;
        // Waiting for the byte ensures the child's ids have already changed before the factory is
        // called.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        foreign = child;
    }
    struct Row {
        const char* name;
        pid_t pid;
        int error;
    };
    // Pid 0 is expected to fail with ESRCH, and another user's process with EPERM.
    const Row rows[] = {{"another user's process", foreign, EPERM}, {"no such process", 0, ESRCH}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            CreateProcessMemMgr(row.pid);
            ADD_FAILURE() << "opened";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), row.error);
        }
    }
    // A child exists only when the test ran as root. It is killed and reaped so that no process
    // outlives the test.
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}
