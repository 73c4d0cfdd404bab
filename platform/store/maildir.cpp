/*
 * Implements the Maildir message operations: listing and counting a folder, opening, stat-ing and
 * removing message files, delivering new messages and moving them between folders. Message
 * operations reach a file through OpenSubfolder, which opens the folder and then its sub folder
 * without following links, and then act with the *at calls relative to that descriptor. Each
 * rename goes through renameNoReplace, so an existing message is never overwritten. On a clash,
 * Deliver and MoveFile retry with names from UniqueName up to kNameAttempts times.
 */
#include "platform/store/maildir.h"

#include "platform/core/atomicfile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace platform::maildir {
namespace {

// Upper bound on name retries in Deliver and MoveFile before they give up with EEXIST.
constexpr int kNameAttempts = 100;
// O_NOFOLLOW refuses a link as the last path part, and O_DIRECTORY fails with ENOTDIR on anything
// but a directory.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A descriptor closed at the end of its scope.
class Fd {
public:
    // Owns one descriptor, -1 meaning none; copying is deleted, so the descriptor is closed once.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to the caller, who must close it; the destructor then closes nothing.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

bool makeDirectory(const std::string& path) {
    // An existing path counts only when lstat sees a real directory, so a link already in place
    // makes this fail.
    return ::mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && IsRealDirectory(path));
}

// Host names go into file names: "/" and ":" would break the name and its
// info part, so they are written as octal escapes as Maildir writers do.
std::string safeHostName() {
    char host[256] = {};
    // The buffer is zeroed and one byte less is passed, so the name always ends in a NUL even when
    // truncated. An empty or failing name falls back to "localhost".
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return "localhost";
    std::string out;
    for (const char* p = host; *p; ++p) {
        if (*p == '/')
            out += "\\057";
        else if (*p == ':')
            out += "\\072";
        else
            out += *p;
    }
    return out;
}

// Renames without replacing anything. Where the file system cannot refuse
// a taken name itself, the name is checked first: Maildir names are unique,
// so the window between check and rename only matters for made-up names.
int renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
    // renameat2 refuses a taken target itself. EINVAL or ENOSYS mean the file system or kernel
    // lacks RENAME_NOREPLACE, and only then does the check-then-rename fallback run; the answer is
    // 0 or an errno.
    if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    struct stat info {};
    if (::fstatat(toDir, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0 ? 0 : errno;
}

// "new/NAME" → the sub folder and the name.
bool splitRelative(const std::string& relative, std::string& sub, std::string& name) {
    // Accepts only new/ or cur/ followed by one plain name: "cur/A:2,S" gives "cur" and "A:2,S",
    // while "tmp/A", "new/" and "new/a/b" are refused.
    std::size_t slash = relative.find('/');
    if (slash == std::string::npos)
        return false;
    sub = relative.substr(0, slash);
    name = relative.substr(slash + 1);
    return (sub == "new" || sub == "cur") && !name.empty() && name.find('/') == std::string::npos;
}

// Calls found(name, d_type or the type fstatat tells) for every entry of a
// sub folder opened without following links; false when it cannot be read.
template <typename Found>
bool forEachEntry(const std::string& dir, const char* sub, Found&& found) {
    int fd = OpenSubfolder(dir, sub);
    if (fd < 0)
        return false;
    // fdopendir takes over fd on success, and closedir then closes it; on failure fd is still open
    // here and must be closed.
    DIR* handle = ::fdopendir(fd);
    if (!handle) {
        ::close(fd);
        return false;
    }
    while (dirent* entry = ::readdir(handle)) {
        std::string_view name = entry->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        bool regular = entry->d_type == DT_REG;
        // File systems that do not fill d_type report DT_UNKNOWN; then fstatat without following
        // decides, so a link never counts as regular.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            regular = ::fstatat(::dirfd(handle), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISREG(info.st_mode);
        }
        if (regular)
            found(name);
    }
    ::closedir(handle);
    return true;
}

} // namespace

std::string BaseName(std::string_view fileName) {
    // A name without a colon is kept whole: "A:2,S" gives "A", and "A" gives "A".
    return std::string(fileName.substr(0, fileName.find(':')));
}

bool IsRealDirectory(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsMaildir(const std::string& dir) {
    return IsRealDirectory(dir) && IsRealDirectory(dir + "/cur") && IsRealDirectory(dir + "/new") &&
           IsRealDirectory(dir + "/tmp");
}

bool MakeMaildir(const std::string& dir, bool subfolder) {
    if (!makeDirectory(dir))
        return false;
    for (const char* sub : {"tmp", "new", "cur"})
        if (!makeDirectory(dir + "/" + sub))
            return false;
    if (subfolder) {
        int fd = ::open((dir + "/maildirfolder").c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return false;
        ::close(fd);
    }
    return true;
}

int OpenSubfolder(const std::string& dir, const char* sub) {
    // The folder's own last path part must not be a link, while parts above it are followed. The
    // folder descriptor closes on return; the sub folder descriptor is the caller's.
    Fd folder(::open(dir.c_str(), kDirectoryFlags));
    if (folder.get() < 0)
        return -1;
    return ::openat(folder.get(), sub, kDirectoryFlags);
}

bool ScanMessages(const std::string& dir, std::vector<MessageFile>& files) {
    files.clear();
    // Maps each base name to its index in files, so a later find in cur/ replaces the relative
    // path instead of adding a second entry: "new/A" then "cur/A:2,S" leave one entry with
    // "cur/A:2,S".
    std::unordered_map<std::string, std::size_t> seen;
    for (const char* sub : {"new", "cur"}) {
        bool read = forEachEntry(dir, sub, [&](std::string_view name) {
            std::string base = BaseName(name);
            std::string relative = std::string(sub) + "/" + std::string(name);
            auto [it, added] = seen.try_emplace(base, files.size());
            if (added)
                files.push_back({std::move(base), std::move(relative)});
            else
                files[it->second].relative = std::move(relative);
        });
        if (!read)
            return false;
    }
    return true;
}

bool CountMessages(const std::string& dir, std::uint32_t& total, std::uint32_t& unread) {
    total = unread = 0;
    for (const char* sub : {"new", "cur"}) {
        bool isNew = sub[0] == 'n';
        bool read = forEachEntry(dir, sub, [&](std::string_view name) {
            ++total;
            // A file counts as seen when an "S" follows the ":2," marker: "A:2,RS" is read, while
            // "A:2,R" and any file in new/ are unread.
            std::size_t info = name.find(":2,");
            bool seen = info != name.npos && name.find('S', info + 3) != name.npos;
            if (isNew || !seen)
                ++unread;
        });
        if (!read)
            return false;
    }
    return true;
}

int OpenMessageFile(const std::string& dir, const std::string& relative) {
    std::string sub, name;
    if (!splitRelative(relative, sub, name)) {
        errno = EINVAL;
        return -1;
    }
    Fd folder(OpenSubfolder(dir, sub.c_str()));
    if (folder.get() < 0)
        return -1;
    // O_NONBLOCK keeps open from waiting on a FIFO; the fstat after it refuses anything but a
    // regular file with EINVAL.
    Fd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        return -1;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return -1;
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return file.release();
}

bool StatMessageFile(const std::string& dir, const std::string& relative, struct stat& info) {
    std::string sub, name;
    if (!splitRelative(relative, sub, name)) {
        errno = EINVAL;
        return false;
    }
    Fd folder(OpenSubfolder(dir, sub.c_str()));
    // fstatat without following reports a link as a link, which the S_ISREG check then refuses.
    if (folder.get() < 0 || ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

int RemoveMessageFile(const std::string& dir, const std::string& relative) {
    std::string sub, name;
    if (!splitRelative(relative, sub, name))
        return EINVAL;
    Fd folder(OpenSubfolder(dir, sub.c_str()));
    if (folder.get() < 0)
        return errno;
    return ::unlinkat(folder.get(), name.c_str(), 0) == 0 ? 0 : errno;
}

std::string UniqueName() {
    // The counter differs on each call within a process and the salt differs per process; together
    // with the seconds, microseconds and pid they form "SECONDS.MMICROSPPIDQCOUNTRSALT.HOST".
    // Function-local statics are initialised once, even with several threads.
    static std::atomic<unsigned> counter{0};
    static const std::string host = safeHostName();
    static const unsigned salt = std::random_device{}();
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds);
    char name[128];
    std::snprintf(name, sizeof name, "%lld.M%lldP%dQ%uR%08x.",
                  static_cast<long long>(seconds.count()), static_cast<long long>(micros.count()),
                  static_cast<int>(::getpid()), ++counter, salt);
    return name + host;
}

int Deliver(const std::string& dir, std::string_view text, std::string& base) {
    Fd tmp(OpenSubfolder(dir, "tmp"));
    // A missing tmp/ under a real folder is made once more before the delivery gives up.
    if (tmp.get() < 0 && errno == ENOENT && IsRealDirectory(dir) &&
        makeDirectory(dir + "/tmp")) // some clients drop tmp/
        tmp.reset(OpenSubfolder(dir, "tmp"));
    if (tmp.get() < 0)
        return errno;
    // new/ is opened before anything is written, so a folder without it fails with nothing to
    // clean up.
    Fd fresh(OpenSubfolder(dir, "new"));
    if (fresh.get() < 0)
        return errno;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = UniqueName();
        int fd = ::openat(tmp.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        // fsync puts the text on disk before the rename can make the message appear in new/.
        bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
        int error = ok ? 0 : errno;
        // A close error counts only when every step before it succeeded; otherwise the first errno
        // is kept.
        if (::close(fd) != 0 && ok) {
            ok = false;
            error = errno;
        }
        if (ok)
            error = renameNoReplace(tmp.get(), name, fresh.get(), name);
        if (error == 0) {
            ::fsync(fresh.get());
            base = name;
            return 0;
        }
        ::unlinkat(tmp.get(), name.c_str(), 0);
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

int MoveFile(const std::string& fromDir, const std::string& relative, const std::string& toDir,
             std::string& newRelative, bool freshName) {
    std::string sub, name;
    if (!splitRelative(relative, sub, name))
        return EINVAL;
    Fd from(OpenSubfolder(fromDir, sub.c_str()));
    if (from.get() < 0)
        return errno;
    Fd to(OpenSubfolder(toDir, sub.c_str()));
    if (to.get() < 0)
        return errno;
    // The info part runs from the first ":" on, or is empty when there is none (std::min turns
    // npos into the end). For example, "A:2,S" with freshName gives UniqueName() + ":2,S".
    std::string info = name.substr(std::min(name.size(), name.find(':')));
    std::string candidate = freshName ? UniqueName() + info : name;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        int error = renameNoReplace(from.get(), name, to.get(), candidate);
        if (error == 0) {
            newRelative = sub + "/" + candidate;
            return 0;
        }
        if (error != EEXIST)
            return error;
        candidate = UniqueName() + info;
    }
    return EEXIST;
}

int MoveFileAs(const std::string& fromDir, const std::string& relative, const std::string& toDir,
               const std::string& target) {
    std::string sub, name, targetSub, targetName;
    // Both paths must name new/ or cur/, but they may differ, so this can move a file from new/ to
    // cur/. Only one attempt is made.
    if (!splitRelative(relative, sub, name) || !splitRelative(target, targetSub, targetName))
        return EINVAL;
    Fd from(OpenSubfolder(fromDir, sub.c_str()));
    if (from.get() < 0)
        return errno;
    Fd to(OpenSubfolder(toDir, targetSub.c_str()));
    if (to.get() < 0)
        return errno;
    return renameNoReplace(from.get(), name, to.get(), targetName);
}

} // namespace platform::maildir
