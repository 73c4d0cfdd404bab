#pragma once
// The client side of the window channel (internal to the window layer).
//
// A thread keeps one connection to each process it talks to, so what one
// thread posts to one window arrives in order. Every exchange has a
// deadline; a connection that missed one, or whose peer broke the protocol,
// is closed, so a late answer can never be taken for the next one.
#include "platform/win/channelwire.h"

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::channel {

using Deadline = std::chrono::steady_clock::time_point;
Deadline DeadlineIn(int milliseconds);

// One connection to a peer's channel. Not thread-safe.
class Connection {
public:
    // Connects to the channel socket of the process named `channel`. nullptr
    // on failure with `error`: ENOENT/ECONNREFUSED (no such channel, or it is
    // gone), EACCES (the socket belongs to another user), ETIMEDOUT.
    static std::unique_ptr<Connection> Open(const std::string& channel, Deadline deadline,
                                            int& error);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends the request (its id is set here) and waits for its reply. On
    // failure, with `error` ETIMEDOUT, EPIPE (the peer ended or closed the
    // connection; `sent` says whether the request had left) or EPROTO, the
    // connection is of no further use.
    bool Exchange(wire::Request& request, wire::Reply& reply, Deadline deadline, int& error,
                  bool& sent);
    pid_t peer() const { return pid_; }

private:
    Connection(int fd, pid_t pid, std::string channel)
        : fd_(fd), pid_(pid), channel_(std::move(channel)) {}
    int fd_;
    pid_t pid_;
    std::string channel_;
    std::uint32_t nextId_ = 1;
};

// One exchange over the calling thread's connection to `channel`; false on
// any failure. `peer` receives the peer's process id.
bool Exchange(const std::string& channel, wire::Request& request, wire::Reply& reply, int timeoutMs,
              pid_t* peer = nullptr);

// The channel names of the other processes of the session that have a channel
// socket (those of ended processes are skipped and their sockets removed).
std::vector<std::string> Peers();

// The channel names whose socket names process `pid`.
std::vector<std::string> ChannelsOfProcess(pid_t pid);

} // namespace platform::channel
