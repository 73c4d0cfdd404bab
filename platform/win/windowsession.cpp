// The session files of the window layer.
//
// The handle counter is a small text file replaced by rename under an
// exclusive lock on a separate lock file, so readers (who only want to know
// which process a block belongs to) never see half a file and never wait:
//
//   next 3073
//   1 4711-0badcafe
//   2049 4713-5eed1234
//
// A block's record goes when its process has ended (checked whenever a block
// is taken); the counter itself only grows, so a handle is never handed out
// twice in the session, and a handle of a block without a record names no
// window.
#include "platform/win/windowsession.h"

#include "platform/core/collation.h"
#include "platform/core/instancemutex.h"
#include "platform/win/windowlog.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::session {
namespace {

constexpr Handle kBlock = 1024;
constexpr Handle kLastHandle = INT32_MAX;
constexpr UINT kFirstMessage = 0xC000;
constexpr UINT kLastMessage = 0xFFFF;

std::mutex gLock;
// This process's identity and blocks; renewed in a forked child and when the
// session folder changes.
pid_t gPid = 0;
std::string gChannel;
std::string gBlocksDir;
std::vector<Handle> gOwnBlocks; // block starts
Handle gNext = 0, gEnd = 0;     // the rest of the current block
bool gOnItsOwn = false;         // the session folder was unusable: private handles only
Handle gPrivateNext = 1;        // private handles, counted up
Handle gTopNext = kLastHandle;  // handles taken when the session counter failed, counted down
// Blocks of other processes, as last read from gOthersDir.
std::map<Handle, std::string> gOthers;
std::string gOthersDir;
// Message numbers known so far; the private ones when the folder is unusable.
std::map<std::string, UINT, LessIgnoreCase> gMessages; // as last read from gMessagesDir
std::string gMessagesDir;
std::map<std::string, UINT, LessIgnoreCase> gPrivateMessages;
std::set<std::string> gReported; // folders already reported unusable

bool processAlive(const std::string& channel) {
    const long pid = std::strtol(channel.c_str(), nullptr, 10);
    return pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes through a temporary file and rename: readers see the old or the new text.
bool replaceFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t at = 0;
    while (at < text.size()) {
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
}

// Holds the session folder's lock file for the scope. Holders only read and
// replace a small file, so the lock is short; a holder that is stopped (a
// process being debugged) must not stall a window's registration for good, so
// the wait is bounded and the caller then works without the session file.
class FolderLock {
public:
    explicit FolderLock(const std::string& dir) {
        fd_ = ::open((dir + "/session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() > deadline) {
                ::close(fd_);
                fd_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~FolderLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct BlockFile {
    Handle next = 1;
    std::map<Handle, std::string> records;
};

// Lenient: the counter never goes below a block on record.
BlockFile parseBlocks(const std::string& text) {
    BlockFile file;
    std::istringstream in(text);
    std::string first, second;
    while (in >> first >> second) {
        if (first == "next") {
            file.next = std::max<Handle>(file.next, static_cast<Handle>(std::stoul(second)));
            continue;
        }
        char* end = nullptr;
        const unsigned long start = std::strtoul(first.c_str(), &end, 10);
        if (*end != '\0' || start == 0 || start > kLastHandle)
            continue;
        file.records[static_cast<Handle>(start)] = second;
        file.next = std::max<Handle>(file.next, static_cast<Handle>(start) + kBlock);
    }
    return file;
}

std::string formatBlocks(const BlockFile& file) {
    std::string text = "next " + std::to_string(file.next) + "\n";
    for (const auto& [start, channel] : file.records)
        text += std::to_string(start) + " " + channel + "\n";
    return text;
}

std::string newChannelName() {
    std::random_device random;
    char name[32];
    std::snprintf(name, sizeof name, "%d-%08x", static_cast<int>(::getpid()),
                  static_cast<unsigned>(random()));
    return name;
}

// Callers hold gLock.
void renewAfterFork() {
    if (gPid == ::getpid())
        return;
    gPid = ::getpid();
    gChannel = newChannelName();
    gOwnBlocks.clear();
    gBlocksDir.clear();
    gNext = gEnd = 0;
    gTopNext = kLastHandle;
}

// Callers hold gLock. Takes a new block from the session counter.
bool takeBlock(const std::string& dir) {
    FolderLock lock(dir);
    if (!lock.held())
        return false;
    const std::string path = dir + "/handles";
    BlockFile file;
    try {
        file = parseBlocks(readFile(path));
    } catch (const std::exception&) {
        return false; // a counter we cannot read is not one we may restart
    }
    std::erase_if(file.records, [](const auto& record) { return !processAlive(record.second); });
    const Handle start = file.next;
    if (start > kLastHandle - kBlock + 1)
        return false;
    file.records[start] = gChannel;
    file.next = start + kBlock;
    if (!replaceFile(path, formatBlocks(file)))
        return false;
    if (gBlocksDir != dir) {
        gOwnBlocks.clear();
        gBlocksDir = dir;
    }
    gOwnBlocks.push_back(start);
    gNext = start;
    gEnd = start + kBlock;
    gOthers.clear();
    return true;
}

} // namespace

std::string Directory() {
    const std::string dir = SessionRuntimeDirectory() + "/tarnix-windows";
    ::mkdir(dir.c_str(), 0700); // an existing folder is judged below like a new one
    struct stat info {};
    const bool usable = ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                        info.st_uid == ::geteuid() && (info.st_mode & 077) == 0 &&
                        ::access(dir.c_str(), W_OK | X_OK) == 0;
    if (usable)
        return dir;
    std::lock_guard lock(gLock);
    if (gReported.insert(dir).second)
        qCWarning(lcWindows,
                  "%s is not a private folder of this user: windows of other "
                  "processes are out of reach",
                  dir.c_str());
    return "";
}

std::string OwnChannelName() {
    const std::string dir = Directory();
    std::lock_guard lock(gLock);
    renewAfterFork();
    return dir.empty() ? std::string() : gChannel;
}

Handle AllocateHandle() {
    const std::string dir = Directory();
    std::lock_guard lock(gLock);
    renewAfterFork();
    if (dir.empty() || gOnItsOwn) {
        // No session to share: handles of this process only, none reachable
        // from outside, and every handle counts as this process's own.
        gOnItsOwn = true;
        return gPrivateNext < gTopNext ? gPrivateNext++ : 0;
    }
    if ((gNext == gEnd || gBlocksDir != dir) && !takeBlock(dir) &&
        gReported.insert(dir + "/handles").second)
        qCWarning(lcWindows,
                  "cannot take window handles from %s/handles: using handles from "
                  "the top of the range",
                  dir.c_str());
    if (gNext != gEnd && gBlocksDir == dir)
        return gNext++;
    // The session's counter grows from the bottom and in practice never gets
    // near the top: handles taken from there meet no other process's.
    return gTopNext > gPrivateNext ? gTopNext-- : 0;
}

bool IsOwnHandle(Handle handle) {
    if (handle == 0)
        return false;
    std::lock_guard lock(gLock);
    renewAfterFork();
    if (gOnItsOwn || handle > gTopNext)
        return true;
    for (Handle start : gOwnBlocks)
        if (handle >= start && handle - start < kBlock)
            return true;
    return false;
}

std::string OwnerChannelOf(Handle handle) {
    if (handle == 0 || IsOwnHandle(handle))
        return "";
    const std::string dir = Directory();
    if (dir.empty())
        return "";
    std::lock_guard lock(gLock);
    if (gOthersDir != dir) {
        gOthers.clear();
        gOthersDir = dir;
    }
    auto look = [&]() -> std::string {
        auto after = gOthers.upper_bound(handle);
        if (after == gOthers.begin())
            return "";
        --after;
        return handle - after->first < kBlock ? after->second : std::string();
    };
    if (std::string known = look(); !known.empty())
        return known;
    try {
        gOthers = parseBlocks(readFile(dir + "/handles")).records;
    } catch (const std::exception&) {
        gOthers.clear();
    }
    std::erase_if(gOthers, [](const auto& record) { return record.second == gChannel; });
    return look();
}

UINT MessageNumber(const std::string& name) {
    if (name.empty())
        return 0;
    const std::string dir = Directory();
    std::lock_guard lock(gLock);
    if (!dir.empty() && gMessagesDir != dir) {
        gMessages.clear();
        gMessagesDir = dir;
    }
    auto& known = dir.empty() ? gPrivateMessages : gMessages;
    if (auto found = known.find(name); found != known.end())
        return found->second;
    if (dir.empty()) {
        const UINT next = kFirstMessage + static_cast<UINT>(known.size());
        if (next > kLastMessage)
            return 0;
        known.emplace(name, next);
        return next;
    }
    FolderLock folder(dir);
    if (!folder.held())
        return 0;
    const std::string path = dir + "/messages";
    std::vector<std::string> names;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);)
        names.push_back(line);
    std::size_t index = 0;
    while (index < names.size() && !SameTextIgnoreCase(names[index], name))
        ++index;
    if (index == names.size()) {
        if (kFirstMessage + index > kLastMessage || name.find('\n') != std::string::npos)
            return 0;
        std::string text;
        for (const std::string& line : names)
            text += line + "\n";
        if (!replaceFile(path, text + name + "\n"))
            return 0;
        names.push_back(name);
    }
    known.clear();
    for (std::size_t i = 0; i < names.size(); ++i)
        known.emplace(names[i], kFirstMessage + static_cast<UINT>(i));
    return kFirstMessage + static_cast<UINT>(index);
}

} // namespace platform::session
