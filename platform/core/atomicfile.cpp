#include "atomicfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

void setError(std::string* error, const std::string& what) {
    if (error)
        *error = what + ": " + std::strerror(errno);
}

// Reads to the end of the file straight into `data` (no buffer in between):
// one read takes a file of the expected size whole and is the last (asked for
// a byte more, it stopped short at the size); a file that grew since its size
// was taken is read on to its end. What was read before a failure stays in
// `data`; errno tells why.
bool readInto(int fd, off_t expected, std::string& data) {
    data.clear();
    data.resize(expected > 0 ? static_cast<std::size_t>(expected) + 1 : 65536);
    std::size_t used = 0;
    for (;;) {
        if (used == data.size())
            data.resize(data.size() * 2);
        ssize_t n = ::read(fd, data.data() + used, data.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int saved = errno;
            data.resize(used);
            errno = saved;
            return n == 0;
        }
        used += static_cast<std::size_t>(n);
        if (expected > 0 && used == static_cast<std::size_t>(expected)) {
            data.resize(used);
            return true;
        }
    }
}

} // namespace

std::string FolderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteFileAtomically(const std::string& path, std::string_view data, std::string* error) {
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        setError(error, "cannot create a temporary file beside " + path);
        return false;
    }
    // Keep the permissions of the file being replaced; new files get 0644
    // (mkstemp makes 0600).
    struct stat old {};
    ::fchmod(fd, ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
    bool ok = WriteAll(fd, data) && ::fsync(fd) == 0;
    if (!ok)
        setError(error, "cannot write " + temp);
    if (::close(fd) != 0 && ok) {
        setError(error, "cannot write " + temp);
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        setError(error, "cannot replace " + path);
        ok = false;
    }
    if (!ok) {
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return false;
    }
    // Make the rename itself durable.
    int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& data) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    bool ok = readInto(fd, ::fstat(fd, &info) == 0 ? info.st_size : 0, data);
    ::close(fd);
    return ok;
}

bool ReadRegularFile(int fd, std::string& data, std::string* reason) {
    data.clear();
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        if (reason)
            *reason = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        if (reason)
            *reason = S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return false;
    }
    if (readInto(fd, info.st_size, data))
        return true;
    if (reason)
        *reason = std::strerror(errno);
    return false;
}

ReadResult ReadRegularFile(const std::string& path, std::string& data, std::string* reason,
                           bool followLink) {
    data.clear();
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        if (errno == ENOENT)
            return ReadResult::Missing;
        if (reason)
            *reason = errno == ELOOP && !followLink ? "a symbolic link" : std::strerror(errno);
        return ReadResult::Failed;
    }
    bool ok = ReadRegularFile(fd, data, reason);
    ::close(fd);
    return ok ? ReadResult::Read : ReadResult::Failed;
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool MakeDirectories(const std::string& path) {
    if (path.empty())
        return false;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    std::string parent = FolderOf(path);
    if (parent != path && parent != "." && !MakeDirectories(parent))
        return false;
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

namespace {

// Whether the open file is the one now at the path.
bool isFileAt(int fd, const std::string& path) {
    struct stat opened {
    }, named{};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

} // namespace

FileLock::FileLock(const std::string& lockPath, Mode mode) : path_(lockPath) {
    // Each round that finds the locked file replaced means another process
    // made a new one meanwhile; the rounds end when that stops.
    for (int round = 0; round < 1000; ++round) {
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return;
        int how = LOCK_EX | (mode == Mode::Try ? LOCK_NB : 0);
        int rc;
        do
            rc = ::flock(fd, how);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(fd);
            return;
        }
        if (isFileAt(fd, lockPath)) {
            fd_ = fd;
            return;
        }
        ::close(fd); // locked a file that is no longer the lock file: again
    }
}

bool FileLock::StillHeld() const {
    return fd_ >= 0 && isFileAt(fd_, path_);
}

FileLock::~FileLock() {
    if (fd_ >= 0)
        ::close(fd_); // closing the descriptor releases the lock
}

} // namespace platform
