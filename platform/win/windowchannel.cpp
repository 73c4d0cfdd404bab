// The window channel: the server thread of this process and the client
// connections to other processes.
//
// Choices and the races they settle:
// - A socket is bound under a temporary name and renamed to "<name>.sock"
//   only once it listens, so a ".sock" that refuses connections is always
//   stale and anyone may remove it. A temporary name is stale once its
//   process has ended.
// - The server thread never waits for a window: look-ups read the table,
//   posts and sends are queued to the window's thread as within the process.
//   A busy or hung window thread therefore delays only the sends to its own
//   windows, and look-ups of a hung process still get answers.
// - A send's answer is written later, from the window's thread, through a
//   writer shared with the connection. Dropping the connection closes the
//   writer under its lock, so a late answer never reaches a descriptor
//   number that was reused meanwhile.
// - A client closes a connection whose exchange failed in any way (time-out,
//   broken frame, peer gone): a late answer can never be taken for the answer
//   to the next request.
// - Peer credentials are checked on both ends: the server refuses clients of
//   another user, the client refuses a socket that another user serves.
#include "platform/win/windowchannel.h"

#include "platform/procmem/processmemory.h"
#include "platform/win/channelclient_p.h"
#include "platform/win/windowlog.h"
#include "platform/win/windowsession.h"
#include "platform/win/windowtable_p.h"

#include <QCoreApplication>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcWindows, "tarnix.windows", QtWarningMsg)

namespace platform {
namespace {

constexpr const char* kSocketSuffix = ".sock";
constexpr const char* kBindingSuffix = ".new";
constexpr std::size_t kMaxPeers = 128;
constexpr int kBacklog = 64;

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

pid_t pidOfChannel(const std::string& name) {
    return static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
}

bool processGone(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The address of a socket in `dir`. A path too long for sun_path is reached
// through this process's descriptor of the folder.
class SocketAddress {
public:
    SocketAddress() = default;
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;
    ~SocketAddress() {
        if (dirFd_ >= 0)
            ::close(dirFd_);
    }
    bool set(const std::string& dir, const std::string& name) {
        std::string path = dir + "/" + name;
        if (path.size() >= sizeof address_.sun_path) {
            dirFd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dirFd_ < 0)
                return false;
            path = "/proc/self/fd/" + std::to_string(dirFd_) + "/" + name;
            if (path.size() >= sizeof address_.sun_path)
                return false;
        }
        address_.sun_family = AF_UNIX;
        std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
        return true;
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t size() const { return sizeof address_; }

private:
    sockaddr_un address_{};
    int dirFd_ = -1;
};

int seqpacketSocket() {
    return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

// Whether a ".sock" of a living process still has a server behind it.
bool refusesConnections(const std::string& dir, const std::string& name) {
    SocketAddress address;
    int fd = seqpacketSocket();
    if (fd < 0 || !address.set(dir, name)) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    const bool refused = ::connect(fd, address.get(), address.size()) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* folder = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(folder))
            names.emplace_back(entry->d_name);
        ::closedir(folder);
    }
    return names;
}

// Removes the sockets of processes that have ended, and sockets that no
// longer listen.
void removeStaleSockets(const std::string& dir, const std::string& own) {
    for (const std::string& name : entriesOf(dir)) {
        const bool socket = endsWith(name, kSocketSuffix);
        if (!socket && !endsWith(name, kBindingSuffix))
            continue;
        if (name.rfind(own + ".", 0) == 0)
            continue;
        if (processGone(pidOfChannel(name)) || (socket && refusesConnections(dir, name)))
            ::unlink((dir + "/" + name).c_str());
    }
}

// Under a ptrace restriction that only lets a process read the memory of its
// descendants, the process that reserved memory here is allowed to read and
// write it (the latest such process; same user only, as always).
void allowMemoryAccess(pid_t pid) {
    static const bool restricted = [] {
        std::ifstream scope("/proc/sys/kernel/yama/ptrace_scope");
        int value = 0;
        return static_cast<bool>(scope >> value) && value == 1;
    }();
    if (restricted)
        ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
}

// Writes the answers of one connection, from the server thread and, for
// sends, from the windows' threads.
class ReplyWriter {
public:
    ReplyWriter(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
    void send(const wire::Reply& reply) {
        const std::string frame = wire::Encode(reply);
        std::lock_guard lock(lock_);
        if (fd_ < 0)
            return;
        if (::send(fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 ||
            errno == EPIPE || errno == ECONNRESET)
            return;
        // A client that does not read its answers loses its connection; the
        // server thread sees the end and drops it.
        qCWarning(lcWindows, "dropping the window channel connection of pid %d: %s",
                  static_cast<int>(pid_), std::strerror(errno));
        ::shutdown(fd_, SHUT_RDWR);
    }
    void close() {
        std::lock_guard lock(lock_);
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    std::mutex lock_;
    int fd_;
    const pid_t pid_;
};

class Server {
public:
    Server(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
    ~Server() { stop(); }

    bool start() {
        removeStaleSockets(dir_, name_);
        const std::string binding = name_ + kBindingSuffix;
        const std::string bindingPath = dir_ + "/" + binding;
        path_ = dir_ + "/" + name_ + kSocketSuffix;
        SocketAddress address;
        listen_ = seqpacketSocket();
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ::unlink(bindingPath.c_str());
        if (listen_ < 0 || wake_ < 0 || !address.set(dir_, binding) ||
            ::bind(listen_, address.get(), address.size()) != 0 ||
            ::listen(listen_, kBacklog) != 0 || ::rename(bindingPath.c_str(), path_.c_str()) != 0) {
            qCWarning(lcWindows, "cannot serve windows at %s: %s", path_.c_str(),
                      std::strerror(errno));
            ::unlink(bindingPath.c_str());
            path_.clear();
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }

    void stop() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
            thread_.join();
        }
        peers_.clear(); // closes the connections, frees what they reserved
        for (int* fd : {&listen_, &wake_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        if (!path_.empty())
            ::unlink(path_.c_str());
        path_.clear();
    }

private:
    struct Peer {
        Peer(int fd, pid_t pid)
            : fd(fd), pid(pid), writer(std::make_shared<ReplyWriter>(fd, pid)) {}
        ~Peer() {
            writer->close();
            ledger.ReleaseAll();
        }
        const int fd;
        const pid_t pid;
        std::shared_ptr<ReplyWriter> writer;
        MemoryLedger ledger;
    };

    void run() {
        std::vector<pollfd> fds;
        std::vector<char> buffer(wire::kMaxFrame);
        for (;;) {
            fds.assign({{wake_, POLLIN, 0}, {listen_, POLLIN, 0}});
            for (const auto& peer : peers_)
                fds.push_back({peer->fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                qCWarning(lcWindows, "the window channel stopped: %s", std::strerror(errno));
                return;
            }
            if (fds[0].revents != 0)
                return;
            // Backwards, so that dropping a peer does not move the ones still to look at.
            for (std::size_t i = peers_.size(); i-- > 0;)
                if (fds[i + 2].revents != 0 && !serve(*peers_[i], buffer))
                    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i));
            if (fds[1].revents != 0)
                acceptAll();
        }
    }

    void acceptAll() {
        for (;;) {
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    qCWarning(lcWindows, "the window channel cannot accept: %s",
                              std::strerror(errno));
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                return;
            }
            ucred peer{};
            socklen_t size = sizeof peer;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
                qCWarning(lcWindows, "refused a connection to the window channel: no credentials");
                ::close(fd);
            } else if (peer.uid != ::geteuid()) {
                qCWarning(lcWindows,
                          "refused a connection to the window channel from uid %u (pid %d)",
                          static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
                ::close(fd);
            } else if (peers_.size() >= kMaxPeers) {
                qCWarning(lcWindows,
                          "refused a connection to the window channel from pid %d: %zu open",
                          static_cast<int>(peer.pid), peers_.size());
                ::close(fd);
            } else {
                peers_.push_back(std::make_unique<Peer>(fd, peer.pid));
            }
        }
    }

    // Handles what the peer sent; false when the connection is to be dropped.
    bool serve(Peer& peer, std::vector<char>& buffer) {
        for (int frames = 0; frames < 64; ++frames) {
            const ssize_t size =
                ::recv(peer.fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
            if (size < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            if (size == 0)
                return false; // the peer ended the connection
            if (static_cast<std::size_t>(size) > buffer.size()) {
                qCWarning(lcWindows, "refused a frame of %zd bytes from pid %d (at most %zu)", size,
                          static_cast<int>(peer.pid), buffer.size());
                return false;
            }
            wire::Request request;
            std::string why;
            if (!wire::Decode(buffer.data(), static_cast<std::size_t>(size), request, why)) {
                qCWarning(lcWindows, "refused a malformed frame from pid %d: %s",
                          static_cast<int>(peer.pid), why.c_str());
                return false;
            }
            answer(peer, request);
        }
        return true;
    }

    void answer(Peer& peer, const wire::Request& request) {
        wire::Reply reply;
        reply.kind = request.kind;
        reply.id = request.id;
        switch (request.kind) {
        case wire::Kind::Find:
            reply.window =
                table::Find(request.window, request.after, request.className, request.caption);
            break;
        case wire::Kind::Info: {
            const table::WindowInfo info = table::Info(request.window);
            reply.ok = info.exists;
            reply.parent = info.parent;
            reply.visible = info.visible;
            reply.x = info.rect.x();
            reply.y = info.rect.y();
            reply.width = info.rect.width();
            reply.height = info.rect.height();
            reply.className = info.className.substr(0, wire::kMaxText);
            reply.caption = info.caption.substr(0, wire::kMaxText);
            break;
        }
        case wire::Kind::Post:
            reply.ok =
                table::Post(request.window, request.message, static_cast<WPARAM>(request.wParam),
                            static_cast<LPARAM>(request.lParam));
            break;
        case wire::Kind::Send: {
            // Answered by the window's thread once it has handled the message.
            auto done = [writer = peer.writer, reply](bool handled, LRESULT result) mutable {
                reply.ok = handled;
                reply.result = result;
                writer->send(reply);
            };
            if (table::SendAsync(request.window, request.message,
                                 static_cast<WPARAM>(request.wParam),
                                 static_cast<LPARAM>(request.lParam), std::move(done)))
                return;
            reply.ok = false;
            break;
        }
        case wire::Kind::Foreground:
            reply.ok = table::Foreground(request.window);
            break;
        case wire::Kind::Reserve: {
            allowMemoryAccess(peer.pid);
            std::uint64_t address = 0;
            reply.error =
                request.size > SIZE_MAX
                    ? ENOMEM
                    : peer.ledger.Reserve(static_cast<std::size_t>(request.size), address);
            reply.address = address;
            break;
        }
        case wire::Kind::Release:
            reply.error = peer.ledger.Release(request.address);
            break;
        }
        peer.writer->send(reply);
    }

    const std::string dir_;
    const std::string name_;
    std::string path_;
    int listen_ = -1;
    int wake_ = -1;
    std::thread thread_;
    std::vector<std::unique_ptr<Peer>> peers_; // only the server thread touches it while it runs
};

std::mutex gServerLock;
std::unique_ptr<Server> gServer;

// --- client ---

struct Links {
    std::map<std::string, std::unique_ptr<channel::Connection>> open;
};
thread_local Links tLinks;

// Rounded up, so that a wait never ends before the deadline.
int millisecondsLeft(channel::Deadline deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
}

// Waits for `events` on fd until the deadline; false on time-out.
bool waitFor(int fd, short events, channel::Deadline deadline) {
    for (;;) {
        pollfd one{fd, events, 0};
        const int ready = ::poll(&one, 1, millisecondsLeft(deadline));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready == 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

const char* kindName(wire::Kind kind) {
    switch (kind) {
    case wire::Kind::Find:
        return "find";
    case wire::Kind::Info:
        return "window";
    case wire::Kind::Post:
        return "post";
    case wire::Kind::Send:
        return "send";
    case wire::Kind::Foreground:
        return "foreground";
    case wire::Kind::Reserve:
        return "reserve";
    case wire::Kind::Release:
        return "release";
    }
    return "?";
}

} // namespace

namespace channel {

Deadline DeadlineIn(int milliseconds) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
}

std::unique_ptr<Connection> Connection::Open(const std::string& channel, Deadline deadline,
                                             int& error) {
    const std::string dir = session::Directory();
    SocketAddress address;
    if (dir.empty() || !address.set(dir, channel + kSocketSuffix)) {
        error = ENOENT;
        return nullptr;
    }
    int fd = seqpacketSocket();
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    for (;;) {
        if (::connect(fd, address.get(), address.size()) == 0)
            break;
        error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // backlog full
            continue;
        }
        ::close(fd);
        if (error == EAGAIN)
            error = ETIMEDOUT;
        if (error == ECONNREFUSED && processGone(pidOfChannel(channel)))
            ::unlink((dir + "/" + channel + kSocketSuffix).c_str());
        return nullptr;
    }
    ucred server{};
    socklen_t size = sizeof server;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &size) != 0 ||
        server.uid != ::geteuid()) {
        qCWarning(lcWindows, "not using the window channel %s: it is served by uid %u",
                  channel.c_str(), static_cast<unsigned>(server.uid));
        ::close(fd);
        error = EACCES;
        return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(fd, server.pid, channel));
}

Connection::~Connection() {
    ::close(fd_);
}

bool Connection::Exchange(wire::Request& request, wire::Reply& reply, Deadline deadline, int& error,
                          bool& sent) {
    sent = false;
    request.id = nextId_++;
    const std::string frame = wire::Encode(request);
    while (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) {
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd_, POLLOUT, deadline))
            continue;
        error = errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : EPIPE;
        return false;
    }
    sent = true;
    std::vector<char> buffer(wire::kMaxFrame);
    for (;;) {
        if (!waitFor(fd_, POLLIN, deadline)) {
            error = ETIMEDOUT;
            return false;
        }
        const ssize_t size = ::recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (size <= 0) {
            error = EPIPE;
            return false;
        }
        std::string why;
        if (static_cast<std::size_t>(size) > buffer.size() ||
            !wire::Decode(buffer.data(), static_cast<std::size_t>(size), reply, why) ||
            reply.kind != request.kind || reply.id != request.id) {
            qCWarning(lcWindows, "pid %d answered a %s request with a malformed frame%s%s",
                      static_cast<int>(pid_), kindName(request.kind), why.empty() ? "" : ": ",
                      why.c_str());
            error = EPROTO;
            return false;
        }
        return true;
    }
}

bool Exchange(const std::string& channel, wire::Request& request, wire::Reply& reply, int timeoutMs,
              pid_t* peer) {
    const Deadline deadline = DeadlineIn(timeoutMs);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto& link = tLinks.open[channel];
        const bool reused = link != nullptr;
        int error = 0;
        if (!link)
            link = Connection::Open(channel, deadline, error);
        if (!link) {
            tLinks.open.erase(channel);
            if (error == ETIMEDOUT)
                qCWarning(lcWindows, "the window channel %s takes no connections", channel.c_str());
            return false;
        }
        bool sent = false;
        if (link->Exchange(request, reply, deadline, error, sent)) {
            if (peer)
                *peer = link->peer();
            return true;
        }
        const pid_t pid = link->peer();
        tLinks.open.erase(channel);
        if (reused && !sent && error == EPIPE)
            continue; // the peer had closed this idle connection; try a new one
        if (error == ETIMEDOUT)
            qCWarning(lcWindows, "pid %d did not answer a %s request within %d ms",
                      static_cast<int>(pid), kindName(request.kind), timeoutMs);
        else if (error == EPIPE && sent)
            qCWarning(lcWindows, "pid %d ended the connection during a %s request",
                      static_cast<int>(pid), kindName(request.kind));
        return false;
    }
    return false;
}

std::vector<std::string> Peers() {
    std::vector<std::string> peers;
    const std::string dir = session::Directory();
    if (dir.empty())
        return peers;
    const std::string own = session::OwnChannelName();
    for (const std::string& name : entriesOf(dir)) {
        if (!endsWith(name, kSocketSuffix))
            continue;
        std::string channel = name.substr(0, name.size() - std::strlen(kSocketSuffix));
        if (channel == own)
            continue;
        if (processGone(pidOfChannel(channel))) {
            ::unlink((dir + "/" + name).c_str());
            continue;
        }
        peers.push_back(std::move(channel));
    }
    return peers;
}

std::vector<std::string> ChannelsOfProcess(pid_t pid) {
    std::vector<std::string> channels;
    const std::string dir = session::Directory();
    const std::string prefix = std::to_string(pid) + "-";
    for (const std::string& name : entriesOf(dir))
        if (name.rfind(prefix, 0) == 0 && endsWith(name, kSocketSuffix))
            channels.push_back(name.substr(0, name.size() - std::strlen(kSocketSuffix)));
    return channels;
}

} // namespace channel

bool StartWindowChannel() {
    std::lock_guard lock(gServerLock);
    if (gServer)
        return true;
    if (!QCoreApplication::instance()) {
        qCWarning(lcWindows, "the window channel needs a QCoreApplication");
        return false;
    }
    const std::string dir = session::Directory(); // says itself why it is unusable
    const std::string name = session::OwnChannelName();
    if (dir.empty() || name.empty())
        return false;
    auto server = std::make_unique<Server>(dir, name);
    if (!server->start())
        return false;
    gServer = std::move(server);
    qAddPostRoutine(StopWindowChannel);
    return true;
}

void StopWindowChannel() {
    std::unique_ptr<Server> server;
    {
        std::lock_guard lock(gServerLock);
        server = std::move(gServer);
    }
    if (!server)
        return;
    server->stop();
    qRemovePostRoutine(StopWindowChannel);
}

bool WindowChannelRunning() {
    std::lock_guard lock(gServerLock);
    return gServer != nullptr;
}

} // namespace platform
