#pragma once
// Local sockets (AF_UNIX) between the processes of one user: where they
// live, how a server puts one in place and whom a connection comes from.
// Shared by the window channel and the program's engine requests.
//
// A server's socket lives in a private folder of the session's runtime
// folder (mode 0700, owned by the user), so other users cannot reach it; the
// peer credentials are checked all the same on both ends.
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace platform {

// "<session runtime folder>/<name>", made with mode 0700 when missing; ""
// when it is not a private folder of this user (owned by another user, open
// to others, not a folder, cannot be made), with the reason in `why`.
std::string PrivateRuntimeFolder(const std::string& name, std::string* why = nullptr);

// The address of a socket file. A path too long for sun_path is reached
// through a descriptor of its folder that the address keeps open.
class LocalSocketAddress {
public:
    LocalSocketAddress() = default;
    ~LocalSocketAddress();
    LocalSocketAddress(const LocalSocketAddress&) = delete;
    LocalSocketAddress& operator=(const LocalSocketAddress&) = delete;
    // False when the folder cannot be opened or the path is too long anyway.
    bool Set(const std::string& dir, const std::string& name);
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t Size() const { return sizeof address_; }

private:
    sockaddr_un address_{};
    int dirFd_ = -1;
};

// A listening socket of `type` (SOCK_STREAM, SOCK_SEQPACKET; flags such as
// SOCK_NONBLOCK may be or-ed in) at dir/name. It is bound under the name
// "<name>.new", made to listen and only then renamed to `name`, so a socket
// found at `name` that refuses connections is always stale, and a stale one
// is replaced at once. -1 with errno on failure (nothing is left behind).
int ListenLocalSocket(const std::string& dir, const std::string& name, int type, int backlog);

// The user and process at the other end of a connection; false when the
// kernel does not say.
bool PeerCredentials(int fd, uid_t& uid, pid_t& pid);

} // namespace platform
