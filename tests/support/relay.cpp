#include "tests/support/relay.h"

#include <string_view>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace imaptesting {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

bool writeAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns writing to a closed peer into an error instead of SIGPIPE ending the
        // test process; partial sends loop until all is written.
        ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

Relay::Relay(std::uint16_t target) : target_(target) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0 || !listen())
        throw std::runtime_error("the relay cannot listen");
    // The thread starts only after listening worked, so a throw leaves no thread to join.
    thread_ = std::thread([this] { serve(); });
}

Relay::~Relay() {
    apply(Want::Stop);
    thread_.join();
    // Safe to close after the join: the thread that used these descriptors has ended.
    cutAll();
    if (listener_ >= 0)
        ::close(listener_);
    ::close(wake_);
}

bool Relay::listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // port_ is 0 only the first time, so the kernel picks a free port; later calls bind that port
    // again.
    sockaddr_in address = loopback(port_);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
        ::close(listener_);
        listener_ = -1;
        return false;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    return true;
}

void Relay::cutAll() {
    for (auto [client, server] : pairs_) {
        ::close(client);
        ::close(server);
    }
    pairs_.clear();
}

bool Relay::Up() {
    return apply(Want::Up);
}

void Relay::Down() {
    apply(Want::Down);
}

// Hands the change to the relay's thread, which owns every descriptor.
bool Relay::apply(Want want) {
    std::unique_lock lock(mutex_);
    want_ = want;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    // Stop does not wait: the thread returns without answering, and the destructor joins it.
    if (want == Want::Stop)
        return true;
    done_.wait(lock, [&] { return want_ == Want::None; });
    return result_;
}

void Relay::CutOn(std::string text) {
    std::lock_guard lock(mutex_);
    cutOn_ = std::move(text);
}

// Whether the client's bytes hold the text to cut on (once).
bool Relay::cutHere(const char* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    // An empty cutOn_ means nothing is armed; clearing it on a match cuts only one connection.
    if (cutOn_.empty() || std::string_view(data, size).find(cutOn_) == std::string_view::npos)
        return false;
    cutOn_.clear();
    return true;
}

void Relay::serve() {
    for (;;) {
        // The wake is always at index 0 and the listener at 1 when open; the pairs follow from
        // `first`, two entries each.
        std::vector<pollfd> fds{{wake_, POLLIN, 0}};
        if (listener_ >= 0)
            fds.push_back({listener_, POLLIN, 0});
        const std::size_t first = fds.size();
        const std::size_t polled = pairs_.size(); // pairs accepted below wait for the next poll
        for (auto [client, server] : pairs_) {
            fds.push_back({client, POLLIN, 0});
            fds.push_back({server, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        // A wake is handled alone, and the round starts again with a fresh descriptor list.
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
            std::lock_guard guard(mutex_);
            if (want_ == Want::Stop)
                return;
            if (want_ == Want::Down) {
                if (listener_ >= 0)
                    ::close(listener_);
                listener_ = -1;
                cutAll();
                result_ = true;
            } else if (want_ == Want::Up) {
                // Up while already listening only reports success.
                result_ = listener_ >= 0 || listen();
            }
            if (want_ != Want::None) {
                want_ = Want::None;
                done_.notify_all();
            }
            continue; // the descriptors may have changed
        }
        if (listener_ >= 0 && (fds[1].revents & POLLIN)) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address = loopback(target_);
                // A client whose server connection fails is closed at once, so it sees the line
                // drop.
                if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    pairs_.emplace_back(client, server);
                } else {
                    ::close(server);
                    ::close(client);
                }
            }
        }
        std::vector<std::size_t> broken;
        for (std::size_t i = 0; i < polled; ++i) {
            for (int side = 0; side < 2; ++side) {
                const pollfd& fd = fds[first + 2 * i + side];
                // POLLHUP and POLLERR are included so that recv reports the end or error and the
                // pair gets closed.
                if (!(fd.revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buffer[16384];
                ssize_t n = ::recv(fd.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                int to = side == 0 ? pairs_[i].second : pairs_[i].first;
                // The cut test comes before the write, so the matching bytes never reach the
                // server.
                if (n <= 0 || (side == 0 && cutHere(buffer, static_cast<std::size_t>(n))) ||
                    !writeAll(to, buffer, n)) {
                    broken.push_back(i);
                    // Leaves the other side of this pair, so each broken pair is listed once.
                    break;
                }
            }
        }
        // Indices were added in rising order; erasing from the last keeps the earlier ones valid.
        for (auto it = broken.rbegin(); it != broken.rend(); ++it) {
            ::close(pairs_[*it].first);
            ::close(pairs_[*it].second);
            pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
        }
    }
}

} // namespace imaptesting
