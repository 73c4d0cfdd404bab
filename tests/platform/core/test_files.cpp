/*
 * Checks the platform file helpers against a real folder: atomic replacement of a file and what a
 * failed write leaves behind, whole-file and regular-file reads, a lock file shared across
 * processes, the extension-to-type table, and the temporary and per-user data folders taken from
 * the environment. The fixture gives each test a fresh folder, and tests count that folder's
 * entries to show that no temporary file outlives a write. Failures that need a second process run
 * in forked children: a write stopped by a file size limit, and a lock waiter. The children report
 * through their exit status or through a pipe.
 */
#include "platform/core/atomicfile.h"
#include "platform/core/filetypes.h"
#include "platform/core/tempdir.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps concurrent runs of the suite out of each other's folders, and
        // anything left from an earlier run with the same id is removed first.
        dir_ = fs::temp_directory_path() / ("tarnix-files-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Owner rights are added back first so that remove_all can still enter and delete every
        // entry if a test narrowed the folder's permissions.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(Files, AnAtomicWriteReplacesTheWholeFile) {
    std::string path = (dir_ / "knowledge.txt").string();
    ASSERT_TRUE(platform::WriteFileAtomically(path, "old contents\r\n"));
    ::chmod(path.c_str(), 0640);
    // Twelve bytes with a NUL in the middle, so the write and the read must treat the contents as
    // bytes and not as a C string.
    std::string bytes("new\0contents", 12);
    ASSERT_TRUE(platform::WriteFileAtomically(path, bytes));
    std::string read;
    ASSERT_TRUE(platform::ReadWholeFile(path, read));
    EXPECT_EQ(read, bytes);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The file was set to 0640 before the second write, so the replacement has to carry the old
    // mode over rather than get a default one.
    EXPECT_EQ(info.st_mode & 0777, 0640u); // the replaced file's permissions stay
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Files, AFailedWriteLeavesTheOldFileWhole) {
    std::string path = (dir_ / "knowledge.txt").string();
    ASSERT_TRUE(platform::WriteFileAtomically(path, "old contents"));
    // A full disk, simulated by a file size limit the write runs into.
    std::string limited = (dir_ / "limited.txt").string();
    ASSERT_TRUE(platform::WriteFileAtomically(limited, "old contents"));
    // The size limit is set only in the child so that the test process keeps writing freely. The
    // child's exit status is 0 only when the write failed and the error text names the file.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits of 4096 bytes, far below the 100000 bytes the child tries to write.
        struct rlimit limit {
            4096, 4096
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        bool ok = platform::WriteFileAtomically(limited, std::string(100000, 'x'), &error);
        ::_exit(!ok && error.find("limited.txt") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string read;
    ASSERT_TRUE(platform::ReadWholeFile(limited, read));
    // The failed write in the child must leave the earlier contents in place.
    EXPECT_EQ(read, "old contents");
    // A folder in the way of the rename.
    fs::create_directories(dir_ / "blocked");
    fs::create_directories(dir_ / "blocked" / "inside");
    // The rename cannot put a file over a folder that has contents, so the write must report
    // failure and leave the folder and its contents untouched.
    EXPECT_FALSE(platform::WriteFileAtomically((dir_ / "blocked").string(), "x"));
    // The three entries counted next are knowledge.txt, limited.txt and blocked.
    EXPECT_TRUE(fs::is_directory(dir_ / "blocked" / "inside"));
    // No temporary file is left behind by either failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

TEST_F(Files, AWriteIntoAMissingFolderFails) {
    // The write does not create a missing parent folder; MakeDirectories is the call that creates
    // every missing level.
    EXPECT_FALSE(platform::WriteFileAtomically((dir_ / "no" / "file").string(), "x"));
    std::string read;
    EXPECT_FALSE(platform::ReadWholeFile((dir_ / "no" / "file").string(), read));
    EXPECT_TRUE(platform::MakeDirectories((dir_ / "no" / "such").string()));
    EXPECT_TRUE(fs::is_directory(dir_ / "no" / "such"));
}

TEST_F(Files, ALockIsExclusiveUntilReleased) {
    std::string lockPath = (dir_ / "tarnix.lock").string();
    {
        // Mode::Try returns at once without the lock when it is already held, so the second object
        // reports not locked instead of blocking.
        platform::FileLock first(lockPath, platform::FileLock::Mode::Try);
        ASSERT_TRUE(first.locked());
        platform::FileLock second(lockPath, platform::FileLock::Mode::Try);
        EXPECT_FALSE(second.locked());
    }
    // Leaving the scope destroyed both objects and released the lock, so a third Try gets it.
    platform::FileLock third(lockPath, platform::FileLock::Mode::Try);
    EXPECT_TRUE(third.locked());
}

// Whether a byte arrives on the descriptor within the time.
bool arrives(int fd, int milliseconds) {
    // poll answers 1 when this one descriptor becomes readable within the time, 0 on timeout and
    // -1 on error; only 1 counts as arrival.
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, milliseconds) == 1;
}

TEST_F(Files, ALockOnAFileNoLongerAtThePathIsNotTakenAndNotKept) {
    std::string lockPath = (dir_ / "tarnix.lock").string();
    // A waiter in another process (made before the lock, so that it shares
    // none of its descriptors) opens the lock file when told and waits for
    // its lock, then says whether it got it and holds it until it is ended.
    int go[2], said[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(said), 0);
    pid_t waiter = ::fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        ::close(said[0]);
        char start = 0;
        // The child blocks on the go pipe until the parent holds the lock, so its waiting FileLock
        // starts while the lock is taken.
        if (::read(go[0], &start, 1) != 1)
            ::_exit(1);
        platform::FileLock lock(lockPath);
        char got = lock.locked() ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = ::write(said[1], &got, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(said[1]);
    // The guard kills and reaps the waiter on every way out of the test, including a failed
    // ASSERT, so the child never stays behind blocked in pause.
    struct EndWaiter {
        pid_t pid;
        ~EndWaiter() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } endWaiter{waiter};
    auto first = std::make_unique<platform::FileLock>(lockPath);
    ASSERT_TRUE(first->locked());
    EXPECT_TRUE(first->StillHeld());
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    // The pause gives the waiter time to open the original file and start waiting on its lock
    // before that file is removed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The file is removed under the holder, who can tell; the next process
    // makes a new one and gets in.
    fs::remove(lockPath);
    // StillHeld turns false once the path no longer names the file on which the lock was taken.
    EXPECT_FALSE(first->StillHeld());
    auto second = std::make_unique<platform::FileLock>(lockPath, platform::FileLock::Mode::Try);
    ASSERT_TRUE(second->locked());
    // The old file's lock comes free: the waiter must not take that for the
    // lock while the new file's lock is held...
    first.reset();
    // Releasing the old file wakes the waiter's wait on it. The waiter must see that the path now
    // names another file and wait again, so nothing may arrive on the pipe for half a second.
    EXPECT_FALSE(arrives(said[0], 500));
    // ...and gets the lock once the new file's lock is free.
    second.reset();
    // The longer limit leaves room for the waiter to take the lock on the new file after its
    // release.
    ASSERT_TRUE(arrives(said[0], 5000));
    char got = 0;
    EXPECT_EQ(::read(said[0], &got, 1), 1);
    EXPECT_EQ(got, 'y');
    // The waiter now holds the lock and stays paused, so a Try from this process fails.
    EXPECT_FALSE(platform::FileLock(lockPath, platform::FileLock::Mode::Try).locked());
    // said[1] was closed right after the fork, so these are the three descriptors still open here.
    for (int fd : {go[0], go[1], said[0]})
        ::close(fd);
}

TEST_F(Files, ReadingARegularFileRefusesWhatIsNotOneAtOnce) {
    const std::string file = (dir_ / "file").string(), link = (dir_ / "link").string();
    ASSERT_TRUE(platform::WriteFileAtomically(file, "text"));
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir_ / "folder");
    // Each row gives a path, whether a symbolic link may be followed, the expected result and the
    // exact reason text.
    struct Row {
        std::string path;
        bool followLink;
        platform::ReadResult result;
        std::string reason;
    };
    // A link is read through only when followLink is true. A folder fails with the system's EISDIR
    // text while a FIFO gets its own text, and a missing path is Missing with no reason.
    const Row rows[] = {
        {file, false, platform::ReadResult::Read, ""},
        {link, true, platform::ReadResult::Read, ""},
        {link, false, platform::ReadResult::Failed, "a symbolic link"},
        {(dir_ / "missing").string(), true, platform::ReadResult::Missing, ""},
        {(dir_ / "folder").string(), true, platform::ReadResult::Failed, std::strerror(EISDIR)},
        {(dir_ / "fifo").string(), true, platform::ReadResult::Failed, "not a regular file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        std::string data, reason;
        EXPECT_EQ(platform::ReadRegularFile(row.path, data, &reason, row.followLink), row.result);
        EXPECT_EQ(reason, row.reason);
        // On any result other than Read, the data must stay empty.
        EXPECT_EQ(data, row.result == platform::ReadResult::Read ? "text" : "");
    }
}

struct TypeCase {
    const char* extension;
    const char* expected;
};

TEST(MimeTypeOfExtension, ReadsTheSystemTable) {
    // The answers come from the host's table, so the test is skipped where there is none. Case is
    // ignored, and the leading dot is required: ".HTML" matches but "html" does not.
    if (!fs::exists("/etc/mime.types"))
        GTEST_SKIP() << "no /etc/mime.types";
    const TypeCase cases[] = {
        {".html", "text/html"},
        {".HTML", "text/html"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".pdf", "application/pdf"},
        {".nosuchextension", ""},
        {"", ""},
        {".", ""},
        {"html", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::MimeTypeOfExtension(c.extension), c.expected) << c.extension;
}

TEST(TempDirectory, EndsWithASlash) {
    // A TMPDIR that does not exist falls back to /tmp/. An existing one is used as given, with a
    // slash appended.
    setenv("TMPDIR", "/nonexistent-folder", 1);
    EXPECT_EQ(platform::TempDirectory(), "/tmp/");
    std::string here = fs::current_path().string();
    setenv("TMPDIR", here.c_str(), 1);
    EXPECT_EQ(platform::TempDirectory(), here + "/");
    // Unset afterwards so that later tests in the process do not inherit the value.
    unsetenv("TMPDIR");
    EXPECT_EQ(platform::TempDirectory(), "/tmp/");
}

TEST(UserDataDirectory, FollowsXdgDataHomeOnlyWhenItIsAbsolute) {
    const std::string home = std::getenv("HOME");
    struct Row {
        const char* name;
        const char* dataHome; // nullptr: unset
        std::string expected;
    } rows[] = {
        {"unset", nullptr, home + "/.local/share/tarnix"},
        {"empty", "", home + "/.local/share/tarnix"},
        {"relative, ignored", "data", home + "/.local/share/tarnix"},
        {"absolute", "/srv/data", "/srv/data/tarnix"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A null dataHome unsets the variable, which keeps unset and empty as separate cases. Only
        // an absolute path replaces the default under HOME.
        if (row.dataHome)
            setenv("XDG_DATA_HOME", row.dataHome, 1);
        else
            unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(platform::UserDataDirectory(), row.expected);
    }
    unsetenv("XDG_DATA_HOME");
}

} // namespace
