/*
 * Reserves and releases memory in another process by sending Reserve and Release frames over one
 * channel connection to it. A failed exchange drops that connection for good.
 */
#include "platform/win/remotememory.h"

#include "platform/win/channelclient_p.h"

#include <cerrno>

namespace platform {

std::unique_ptr<RemoteMemory> RemoteMemory::Connect(pid_t pid, int& error, int timeoutMs) {
    error = ESRCH;
    const channel::Deadline deadline = channel::DeadlineIn(timeoutMs);
    // Normally one; a process id reused by a new process may have left more.
    for (const std::string& name : channel::ChannelsOfProcess(pid)) {
        int failure = 0;
        auto connection = channel::Connection::Open(name, deadline, failure);
        // A socket whose peer is a different process is skipped. The error stays ESRCH unless an
        // attempt fails with EACCES or ETIMEDOUT, and all attempts share one deadline.
        if (connection && connection->peer() == pid)
            return std::unique_ptr<RemoteMemory>(
                new RemoteMemory(std::move(connection), pid, timeoutMs));
        if (failure == EACCES || failure == ETIMEDOUT)
            error = failure;
    }
    return nullptr;
}

RemoteMemory::RemoteMemory(std::unique_ptr<channel::Connection> connection, pid_t pid,
                           int timeoutMs)
    : connection_(std::move(connection)), pid_(pid), timeoutMs_(timeoutMs) {}

RemoteMemory::~RemoteMemory() = default;

int RemoteMemory::exchange(wire::Request& request, wire::Reply& reply) {
    // The mutex serialises exchanges, since one Connection is not thread-safe.
    std::lock_guard lock(lock_);
    if (!connection_)
        return EPIPE;
    int error = 0;
    bool sent = false;
    if (connection_->Exchange(request, reply, channel::DeadlineIn(timeoutMs_), error, sent))
        return 0;
    connection_.reset(); // the other process frees what this connection reserved
    // EPROTO and any other failure are reported as EPIPE.
    return error == ETIMEDOUT ? ETIMEDOUT : EPIPE;
}

int RemoteMemory::Reserve(std::size_t size, std::uint64_t& address) {
    // A zero size is refused without contacting the process. address is written only when the
    // reply reports no error.
    if (size == 0)
        return EINVAL;
    wire::Request request;
    request.kind = wire::Kind::Reserve;
    request.size = size;
    wire::Reply reply;
    if (int error = exchange(request, reply))
        return error;
    if (reply.error == 0)
        address = reply.address;
    return reply.error;
}

int RemoteMemory::Release(std::uint64_t address) {
    wire::Request request;
    request.kind = wire::Kind::Release;
    request.address = address;
    wire::Reply reply;
    if (int error = exchange(request, reply))
        return error;
    return reply.error;
}

bool RemoteMemory::broken() const {
    std::lock_guard lock(lock_);
    return connection_ == nullptr;
}

} // namespace platform
