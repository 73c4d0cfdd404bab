// Memory of other processes: copies into and out of a forked child, the
// owner's ledger of lent memory, and shared memory by name.
#include "platform/procmem/processmemory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace platform;

namespace {

// Every offset below is counted in pages of this size, so the page-boundary cases hold whatever
// the system's page size is.
const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// A forked child that keeps the parent's memory layout and does what it is
// told over a pipe: each command byte runs `step(command)`, whose answer goes
// back. Ended and reaped when the object goes.
class Child {
public:
    // The child runs `step` in its own copy of the parent's memory, at the same addresses, so a
    // lambda that captures by reference reads and writes the child's copy of those objects, not
    // the parent's.
    template <typename Step>
    explicit Child(Step step) {
        int toChild[2], toParent[2];
        // If a pipe cannot be made, no child is forked and pid_ stays -1; the tests'
        // `ASSERT_GT(child.pid(), 0)` catches this.
        if (::pipe(toChild) != 0 || ::pipe(toParent) != 0)
            return;
        pid_ = ::fork();
        // The child closes the pipe ends it does not use, so that its read sees end of file once
        // the parent closes its write end.
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            char command = 0;
            // The loop ends when the parent closes `out_`, which lets the child exit and the
            // destructor's waitpid return.
            while (::read(toChild[0], &command, 1) == 1) {
                const std::string answer = step(command);
                // A short or failed write ends the child, and the parent's Ask then sees a short
                // read.
                if (::write(toParent[1], answer.data(), answer.size()) !=
                    static_cast<ssize_t>(answer.size()))
                    break;
            }
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        // The parent keeps only the write end toward the child and the read end back from it.
        out_ = toChild[1];
        in_ = toParent[0];
    }
    // `out_` is closed before waiting so that the child's read returns 0 and it exits; waiting
    // first would hang.
    ~Child() {
        ::close(out_);
        ::close(in_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // Ask sends one command byte, then reads until exactly `answerSize` bytes have arrived,
    // because one pipe read may return fewer. On any failure it returns an empty string, which
    // never equals the non-empty answers the tests expect.
    std::string Ask(char command, std::size_t answerSize) {
        std::string answer(answerSize, '\0');
        if (::write(out_, &command, 1) != 1)
            return "";
        for (std::size_t got = 0; got < answerSize;) {
            const ssize_t n = ::read(in_, answer.data() + got, answerSize - got);
            if (n <= 0)
                return "";
            got += static_cast<std::size_t>(n);
        }
        return answer;
    }

private:
    // The -1 defaults leave the destructor harmless when the pipes or fork failed.
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
};

// Three pages; the child unmaps the third on 'u', so a range can run off
// its memory, and shows its first two on 'd'.
struct Pages {
    // The mapping is made before the child is forked, so the child has the same three pages at the
    // same addresses. Only the first two are filled, and only the child ever unmaps the third.
    Pages() {
        base = static_cast<char*>( // unmapped with the object
            ::mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // The byte value depends on the offset, so a copy taken from the wrong place does not
        // match `expected`.
        for (std::size_t i = 0; i < 2 * kPage; ++i)
            base[i] = static_cast<char>(i % 251);
        expected.assign(base, 2 * kPage);
    }
    ~Pages() { ::munmap(base, 3 * kPage); }
    // Because of fork, an address in this process is also the matching address in the child.
    std::uint64_t at(std::size_t offset) const {
        return reinterpret_cast<std::uintptr_t>(base) + offset;
    }
    char* base;
    // Tests update this string after each write, so it always mirrors what the child should hold.
    std::string expected; // the child's first two pages as the test expects them
};

TEST(ProcessMemory, ReadsAndWritesTheOtherProcessNotThisOne) {
    Pages pages;
    // The step ignores the command and always answers with the child's first two pages.
    Child child([&](char) { return std::string(pages.base, 2 * kPage); });
    ASSERT_GT(child.pid(), 0);

    std::string read(100, '\0');
    // This reads the last 50 bytes of the first page and the first 50 bytes of the second.
    MemoryTransfer result = ReadProcessMemory(child.pid(), pages.at(kPage - 50), read.data(), 100);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.done, 100u);
    EXPECT_EQ(read, pages.expected.substr(kPage - 50, 100)) << "across a page boundary";

    // Written in the child only, and only where asked.
    const std::string text(300, 'W');
    // Of the 300 bytes, 100 land at the end of the first page and 200 at the start of the second.
    result = WriteProcessMemory(child.pid(), pages.at(kPage - 100), text.data(), text.size());
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.done, text.size());
    // The private mapping is copied on write after fork, so the child's write leaves the parent's
    // byte with its original pattern.
    EXPECT_EQ(pages.base[kPage - 100], static_cast<char>((kPage - 100) % 251)) << "not here";
    pages.expected.replace(kPage - 100, text.size(), text);
    // The child reports its own two pages, which must now contain the 300 'W' bytes and nothing
    // else changed.
    EXPECT_TRUE(child.Ask('d', 2 * kPage) == pages.expected);

    // A zero-length copy succeeds even with a null buffer.
    EXPECT_TRUE(ReadProcessMemory(child.pid(), pages.at(0), nullptr, 0).ok()) << "nothing to copy";
}

TEST(ProcessMemory, ARangeRunningIntoUnmappedMemoryIsCopiedUpToThere) {
    Pages pages;
    // 'u' unmaps the third page in the child only and answers "y" or "n"; any other command dumps
    // the first two pages.
    Child child([&](char command) {
        if (command == 'u')
            return std::string(::munmap(pages.base + 2 * kPage, kPage) == 0 ? "y" : "n");
        return std::string(pages.base, 2 * kPage);
    });
    // The page must be gone before the reads below, or they would not run off the end of the
    // child's memory.
    ASSERT_EQ(child.Ask('u', 1), "y");

    // The read starts at kPage + 100 and asks for kPage + 200 bytes. Only kPage - 100 bytes are
    // mapped before the unmapped third page, so the last 300 bytes of the buffer must keep their
    // '#'.
    std::string read(kPage + 200, '#');
    MemoryTransfer result =
        ReadProcessMemory(child.pid(), pages.at(kPage + 100), read.data(), read.size());
    EXPECT_EQ(result.error, EFAULT);
    EXPECT_EQ(result.done, kPage - 100);
    EXPECT_EQ(read.substr(0, result.done), pages.expected.substr(kPage + 100, kPage - 100));
    EXPECT_EQ(read.substr(result.done), std::string(300, '#')) << "the rest left alone";

    const std::string text(kPage, 'Z');
    // The write starts halfway into the second page, so only kPage / 2 of its kPage bytes fit
    // before the unmapped page.
    result = WriteProcessMemory(child.pid(), pages.at(kPage + kPage / 2), text.data(), text.size());
    EXPECT_EQ(result.error, EFAULT);
    EXPECT_EQ(result.done, kPage / 2);
    pages.expected.replace(kPage + kPage / 2, kPage / 2, std::string(kPage / 2, 'Z'));
    EXPECT_TRUE(child.Ask('d', 2 * kPage) == pages.expected)
        << "written up to the end of its memory, nothing before";

    // Address 0 is not mapped in the child, so nothing at all is copied.
    result = ReadProcessMemory(child.pid(), 0, read.data(), 16);
    EXPECT_EQ(result.error, EFAULT);
    EXPECT_EQ(result.done, 0u);
}

TEST(ProcessMemory, GoneProcessAndAnotherUsersProcessAreErrors) {
    // The child exits at once and is reaped, so its pid names no process when it is read below.
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    char byte = 0;
    int value = 42;
    MemoryTransfer result =
        ReadProcessMemory(gone, reinterpret_cast<std::uintptr_t>(&value), &byte, 1);
    EXPECT_EQ(result.error, ESRCH);
    EXPECT_EQ(result.done, 0u);

    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    // A child that becomes another user may not read or write this process.
    const pid_t parent = ::getpid();
    // Errors come back over a pipe because the child's variables are its own copy and the parent
    // cannot see them.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t other = ::fork();
    if (other == 0) {
        int errors[2] = {0, 0};
        // The group is changed before the user, since after dropping to another user the process
        // can no longer change its group. If either call fails, both errors stay 0 and the EPERM
        // checks below fail.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            int copy = 0;
            // After fork `&value` in the child is the same address as the parent's `value`, so
            // this targets the parent's memory.
            errors[0] = ReadProcessMemory(parent, reinterpret_cast<std::uintptr_t>(&value), &copy,
                                          sizeof copy)
                            .error;
            // The write would put 0 into the parent's `value`; the check that `value` is still 42
            // shows it was refused.
            errors[1] = WriteProcessMemory(parent, reinterpret_cast<std::uintptr_t>(&value), &copy,
                                           sizeof copy)
                            .error;
        }
        ::_exit(::write(report[1], errors, sizeof errors) == sizeof errors ? 0 : 1);
    }
    // These start at -1 so that a report that never arrives cannot pass as a success.
    int errors[2] = {-1, -1};
    ASSERT_EQ(::read(report[0], errors, sizeof errors), static_cast<ssize_t>(sizeof errors));
    ::waitpid(other, nullptr, 0);
    EXPECT_EQ(errors[0], EPERM);
    EXPECT_EQ(errors[1], EPERM);
    EXPECT_EQ(value, 42);
}

// This reads one byte of this process through the same call, so it succeeds only while the address
// is mapped. The ledger tests use it to see whether a release unmapped its piece.
bool mappedHere(std::uint64_t address) {
    char byte = 0;
    return ReadProcessMemory(::getpid(), address, &byte, 1).ok();
}

TEST(MemoryLedger, HandsOutLowZeroedPagesAndReleasesOnlyThose) {
    MemoryLedger ledger;
    std::uint64_t small = 0, large = 0, none = 7;
    // Even 40 bytes take a whole page, as the Bytes total below shows.
    ASSERT_EQ(ledger.Reserve(40, small), 0);
    ASSERT_EQ(ledger.Reserve(20000, large), 0);
    EXPECT_EQ(ledger.Pieces(), 2u);
    // With 4096-byte pages this is 4096 + 20480 = 24576: one page for the small piece, and 20000
    // rounded up to five pages.
    EXPECT_EQ(ledger.Bytes(), kPage + (20000 + kPage - 1) / kPage * kPage);
    for (std::uint64_t address : {small, large}) {
        EXPECT_EQ(address % kPage, 0u);
        // Every piece lies below 4 GiB and starts on a page boundary.
        EXPECT_LT(address, std::uint64_t{1} << 32);
    }
    // The address from the ledger can be used directly as a pointer in this process.
    auto* bytes = reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(large));
    EXPECT_EQ(std::count(bytes, bytes + 20000, 0), 20000) << "zero-filled";
    bytes[19999] = 1; // writable

    struct Row {
        const char* name;
        std::size_t size;
        int error;
    };
    // An empty request and one larger than kMaxPiece fail with distinct errors.
    for (const Row& row :
         {Row{"empty", 0, EINVAL}, Row{"over one piece", MemoryLedger::kMaxPiece + 1, ENOMEM}})
        EXPECT_EQ(ledger.Reserve(row.size, none), row.error) << row.name;
    EXPECT_EQ(none, 7u) << "no address on failure";

    // Only the exact start of a live piece is accepted; an address inside a piece, or any other
    // address, is refused.
    for (std::uint64_t wrong : {std::uint64_t{0}, small + 8, large + kPage, std::uint64_t{0x1000}})
        EXPECT_EQ(ledger.Release(wrong), EINVAL) << wrong;
    EXPECT_TRUE(mappedHere(small));
    // The refused releases must not have unmapped the large piece.
    EXPECT_TRUE(mappedHere(large + kPage));
    EXPECT_EQ(ledger.Release(small), 0);
    EXPECT_FALSE(mappedHere(small));
    EXPECT_EQ(ledger.Release(small), EINVAL) << "twice";

    ledger.ReleaseAll();
    EXPECT_FALSE(mappedHere(large));
    EXPECT_EQ(ledger.Pieces(), 0u);
    EXPECT_EQ(ledger.Bytes(), 0u);
}

TEST(MemoryLedger, TheTotalIsLimited) {
    MemoryLedger ledger;
    std::uint64_t address = 0;
    std::size_t taken = 0;
    while (ledger.Reserve(MemoryLedger::kMaxPiece, address) == 0)
        ++taken;
    EXPECT_EQ(taken, MemoryLedger::kMaxTotal / MemoryLedger::kMaxPiece);
    EXPECT_EQ(ledger.Reserve(1, address), ENOMEM);
    // `address` still holds the last piece that succeeded, because the failed Reserve left it
    // unchanged.
    ASSERT_EQ(ledger.Release(address), 0);
    EXPECT_EQ(ledger.Reserve(1, address), 0) << "room again after a release";
}

// The pid in the name keeps test runs that happen at the same time from opening each other's
// objects.
std::string uniqueName(const char* what) {
    return std::string("test-") + what + "-" + std::to_string(::getpid());
}

TEST(SharedMemory, AnonymousObjectsAreNewEachTime) {
    int error = -1;
    // An empty name gives an object with no name, so each Open makes a new one.
    auto first = SharedMemory::Open("", 100, error);
    ASSERT_TRUE(first) << error;
    auto second = SharedMemory::Open("", 100, error);
    ASSERT_TRUE(second);
    EXPECT_TRUE(first->created());
    EXPECT_TRUE(second->created());
    static_cast<char*>(first->data())[0] = 'x';
    // The second object is zero-filled and unaffected by the first, so they are distinct.
    EXPECT_EQ(static_cast<char*>(second->data())[0], '\0');
}

TEST(SharedMemory, ANamedObjectIsSharedWithAnotherProcess) {
    const std::string name = uniqueName("named");
    int error = -1;
    auto made = SharedMemory::Open(name, 8192, error);
    ASSERT_TRUE(made) << error;
    EXPECT_TRUE(made->created());
    // Opening an existing object with a size no larger than its own succeeds and reports that it
    // was not created.
    auto opened = SharedMemory::Open(name, 4096, error);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->created());
    std::strcpy(static_cast<char*>(made->data()), "from the maker");
    EXPECT_STREQ(static_cast<char*>(opened->data()), "from the maker");

    // The child opens the object by name on its own, so success shows sharing by name, not memory
    // inherited through fork.
    pid_t child = ::fork();
    if (child == 0) {
        int childError = 0;
        auto there = SharedMemory::Open(name, 8192, childError);
        // Exit code 1 means the child did not find the object, or made a new one.
        if (!there || there->created())
            ::_exit(1);
        std::strcpy(static_cast<char*>(there->data()) + 4096, "from the child");
        ::_exit(0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    // A status of 0 means the child exited normally with code 0.
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(static_cast<char*>(made->data()) + 4096, "from the child");

    // The opener is closed first; the name is removed when the maker's handle goes, so the next
    // Open creates a new, zeroed object.
    opened.reset();
    made.reset(); // the maker's end removes the name
    auto again = SharedMemory::Open(name, 4096, error);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->created());
    EXPECT_EQ(static_cast<char*>(again->data())[0], '\0');
}

TEST(SharedMemory, RefusalsCarryTheReason) {
    const std::string name = uniqueName("small");
    int error = 0;
    auto small = SharedMemory::Open(name, 4096, error);
    ASSERT_TRUE(small);
    struct Row {
        const char* case_;
        std::string name;
        std::size_t size;
        int error;
    };
    // The last row asks for 8192 bytes from an existing object of 4096, which is refused rather
    // than grown.
    const Row rows[] = {
        {"size 0", "", 0, EINVAL},
        {"slash in the name", "a/b", 10, EINVAL},
        {"name too long", std::string(201, 'n'), 10, EINVAL},
        {"existing object too small", name, 8192, EINVAL},
    };
    for (const Row& row : rows) {
        error = 0;
        // Each refusal returns null and sets `error` to its reason; `error` is reset before each
        // row so a stale value cannot pass.
        EXPECT_EQ(SharedMemory::Open(row.name, row.size, error), nullptr) << row.case_;
        EXPECT_EQ(error, row.error) << row.case_;
    }
    // The refused larger open left the existing object usable at its own size.
    EXPECT_TRUE(SharedMemory::Open(name, 4096, error)) << "the object itself is untouched";
}

} // namespace
