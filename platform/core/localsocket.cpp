/*
 * Sets up local sockets for one user. PrivateRuntimeFolder makes and vets a folder under the
 * session runtime folder. LocalSocketAddress turns a folder and name into a socket address, and
 * ListenLocalSocket uses it to bind under a temporary name before renaming the socket into place.
 * PeerCredentials reports who connected.
 */
#include "localsocket.h"

#include "instancemutex.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::string PrivateRuntimeFolder(const std::string& name, std::string* why) {
    const std::string dir = SessionRuntimeDirectory() + "/" + name;
    ::mkdir(dir.c_str(), 0700); // an existing folder is judged below like a new one
    struct stat info {};
    std::string problem;
    // lstat rather than stat, so a symbolic link at the folder's name counts as "not a folder"
    // instead of being followed.
    if (::lstat(dir.c_str(), &info) != 0)
        problem = std::strerror(errno);
    else if (!S_ISDIR(info.st_mode))
        problem = "not a folder";
    else if (info.st_uid != ::geteuid())
        problem = "owned by another user";
    else if ((info.st_mode & 077) != 0)
        problem = "open to other users";
    else if (::access(dir.c_str(), W_OK | X_OK) != 0)
        problem = std::strerror(errno);
    if (problem.empty())
        return dir;
    if (why)
        *why = problem;
    return "";
}

LocalSocketAddress::~LocalSocketAddress() {
    if (dirFd_ >= 0)
        ::close(dirFd_);
}

bool LocalSocketAddress::Set(const std::string& dir, const std::string& name) {
    std::string path = dir + "/" + name;
    // sun_path must also hold the terminating null, so a path exactly as long as sun_path is
    // already too long.
    if (path.size() >= sizeof address_.sun_path) {
        if (dirFd_ < 0)
            dirFd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd_ < 0)
            return false;
        // The kept descriptor stands for the folder, so this short path reaches the same socket
        // file however long the folder's own path is.
        path = "/proc/self/fd/" + std::to_string(dirFd_) + "/" + name;
        if (path.size() >= sizeof address_.sun_path) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int ListenLocalSocket(const std::string& dir, const std::string& name, int type, int backlog) {
    const std::string binding = name + ".new";
    const std::string bindingPath = dir + "/" + binding;
    LocalSocketAddress address;
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    ::unlink(bindingPath.c_str());
    // bind fails on an existing file, which is why a leftover "<name>.new" is unlinked just
    // before; rename then replaces a stale socket at `name` in one step.
    if (fd < 0 || !address.Set(dir, binding) || ::bind(fd, address.Get(), address.Size()) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::rename(bindingPath.c_str(), (dir + "/" + name).c_str()) != 0) {
        // unlink and close may change errno, so the failing call's errno is restored for the
        // caller.
        const int saved = errno;
        ::unlink(bindingPath.c_str());
        if (fd >= 0)
            ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool PeerCredentials(int fd, uid_t& uid, pid_t& pid) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    uid = peer.uid;
    pid = peer.pid;
    return true;
}

} // namespace platform
