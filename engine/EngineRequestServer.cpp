/*
 * Serves engine requests on a local stream socket for the spam manager. Start makes the listening
 * socket and a wake eventfd, then an accepting thread hands each connection from a peer with the
 * same effective uid to its own serving thread, holding new ones back while kMaxConnections are
 * live. A serving thread reads a frame, makes one spam manager call and sends the answer, until
 * the peer closes, stays idle, sends something malformed or does not take an answer. The
 * connection list, each Done flag and FStopping are shared under FLock, and FSlotFree wakes the
 * acceptor when a slot frees or Stop begins. Stop shuts the live connections down, wakes and joins
 * the acceptor, then joins every serving thread before closing and unlinking.
 */
#include "EngineRequestServer.h"

#include "EngineRequests.h"
#include "platform/core/localsocket.h"
#include "platform/core/logline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kLogCategory = "requests";
// A connection that sends nothing for this long is closed.
constexpr auto kIdleTime = std::chrono::minutes(10);
// An answer the command does not take within this time ends the connection.
constexpr auto kSendTime = std::chrono::seconds(60);

using enginewire::Answer;
using enginewire::Kind;
using enginewire::Request;

// Only kinds from Hello (1) to Stats (8) pass, so Progress (9) and any kind with the answer bit
// set, such as 0x8008, are refused before the cast to Kind.
bool knownRequest(std::uint16_t kind) {
    return kind >= static_cast<std::uint16_t>(Kind::Hello) &&
           kind <= static_cast<std::uint16_t>(Kind::Stats);
}

} // namespace

struct TEngineRequestServer::TConnection {
    TConnection(int fd, pid_t pid) : Fd(fd), Pid(pid) {}
    const int Fd;
    const pid_t Pid;
    std::thread Thread;
    bool Done = false; // the descriptor is closed; under the server's lock
    // Batches this connection opened with Begin and has not yet closed with End; only its own
    // serving thread touches it, and whatever is left is closed when the connection ends.
    int OpenBatches = 0;
};

TEngineRequestServer::TEngineRequestServer(TSpamManager& manager) : FManager(manager) {}

TEngineRequestServer::~TEngineRequestServer() {
    Stop();
}

bool TEngineRequestServer::Start(std::string& error) {
    // The knowledge folder is the working folder: its device and inode name the socket, so a
    // command run on the same folder finds this server.
    struct stat folder {};
    if (::stat(".", &folder) != 0) {
        error = std::string("the knowledge folder: ") + std::strerror(errno);
        return false;
    }
    std::string why;
    const std::string dir = enginewire::SocketFolder(&why);
    if (dir.empty()) {
        error = "no private runtime folder for the socket: " + why;
        return false;
    }
    const std::string name = enginewire::SocketName(folder.st_dev, folder.st_ino);
    FListen = platform::ListenLocalSocket(dir, name, SOCK_STREAM | SOCK_NONBLOCK, SOMAXCONN);
    FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct stat socket {};
    // The socket's inode is kept so that Stop can tell whether the path still names this server's
    // socket. On failure Stop closes whichever descriptor was made and, with FPath still empty,
    // unlinks nothing.
    if (FListen < 0 || FWake < 0 || ::lstat((dir + "/" + name).c_str(), &socket) != 0) {
        error = dir + "/" + name + ": " + std::strerror(errno);
        Stop();
        return false;
    }
    FPath = dir + "/" + name;
    FSocketInode = socket.st_ino;
    // Cleared before the acceptor starts, because any earlier Stop, including the one run on a
    // failed Start, leaves it set.
    FStopping = false;
    FAcceptor = std::thread([this] { Accept(); });
    return true;
}

void TEngineRequestServer::Stop() {
    {
        std::lock_guard lock(FLock);
        FStopping = true;
        // Only shutdown, not close: the serving thread's poll or recv wakes to a closed
        // connection, and that thread stays the one that closes the descriptor. Entries already
        // Done are skipped because their number may belong to another file by now.
        for (auto& connection : FConnections)
            if (!connection->Done)
                ::shutdown(connection->Fd, SHUT_RDWR);
    }
    // Wakes an acceptor that is waiting for a free slot, so it sees FStopping, closes the
    // connection it holds and returns.
    FSlotFree.notify_all();
    if (FAcceptor.joinable()) {
        const std::uint64_t one = 1;
        // The eventfd becomes readable, the acceptor's poll reports the wake descriptor and the
        // thread returns.
        [[maybe_unused]] ssize_t written = ::write(FWake, &one, sizeof one);
        FAcceptor.join();
    }
    // Joins every serving thread, finished or not; an engine call under way runs to its end,
    // because only the sockets were shut down.
    Reap(true);
    for (int* fd : {&FListen, &FWake})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    // Only the socket this server made: a later program may have put its own there.
    struct stat socket {};
    if (!FPath.empty() && ::lstat(FPath.c_str(), &socket) == 0 && socket.st_ino == FSocketInode)
        ::unlink(FPath.c_str());
    // Cleared so that a second Stop, such as the destructor's after an explicit one, unlinks
    // nothing.
    FPath.clear();
}

void TEngineRequestServer::Reap(bool all) {
    // Entries are moved out under the lock and joined outside it, because a serving thread takes
    // FLock to mark itself Done. With all false, only Done entries go, and their threads have
    // nothing left to do but return.
    std::list<std::unique_ptr<TConnection>> finished;
    {
        std::lock_guard lock(FLock);
        for (auto it = FConnections.begin(); it != FConnections.end();) {
            // Taken before the splice, which moves the node into `finished`.
            auto next = std::next(it);
            if (all || (*it)->Done)
                finished.splice(finished.end(), FConnections, it);
            it = next;
        }
    }
    for (auto& connection : finished)
        if (connection->Thread.joinable())
            connection->Thread.join();
}

void TEngineRequestServer::Accept() {
    for (;;) {
        pollfd fds[2] = {{FWake, POLLIN, 0}, {FListen, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            platform::LogLine(kLogCategory,
                              std::string("stopped taking requests: ") + std::strerror(errno));
            return;
        }
        // Any event on the wake descriptor ends the thread, even with connections still waiting in
        // the backlog.
        if (fds[0].revents != 0)
            return;
        // The listening socket is non-blocking, so this loop takes every pending connection and
        // goes back to poll on EAGAIN.
        for (;;) {
            int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    platform::LogLine(kLogCategory, std::string("cannot take a request: ") +
                                                        std::strerror(errno));
                    // For other errors the pause keeps the loop from spinning, since poll may
                    // report the socket ready again at once.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                break;
            }
            uid_t uid = 0;
            pid_t pid = 0;
            // When the credentials cannot be read, the log line shows uid 0 and pid 0.
            if (!platform::PeerCredentials(fd, uid, pid) || uid != ::geteuid()) {
                platform::LogLine(kLogCategory, "refused a request from uid " +
                                                    std::to_string(uid) + " (pid " +
                                                    std::to_string(pid) + ")");
                ::close(fd);
                continue;
            }
            // Joins finished threads before counting, so the list holds only entries whose threads
            // have not been joined yet.
            Reap(false);
            std::unique_lock lock(FLock);
            // Only entries not yet Done count as live; while kMaxConnections are live, later
            // connections wait in the socket's backlog.
            FSlotFree.wait(lock, [this] {
                const auto live = std::count_if(FConnections.begin(), FConnections.end(),
                                                [](const auto& c) { return !c->Done; });
                return FStopping || live < kMaxConnections;
            });
            if (FStopping) {
                ::close(fd);
                return;
            }
            // The entry is listed under the lock before its thread starts, so Reap and Stop always
            // find the thread to join.
            auto& connection = FConnections.emplace_back(std::make_unique<TConnection>(fd, pid));
            TConnection* served = connection.get();
            // The pointer stays valid because list nodes never move, and Reap removes an entry
            // only before joining its thread.
            served->Thread = std::thread([this, served] { Serve(*served); });
        }
    }
}

void TEngineRequestServer::Serve(TConnection& connection) {
    const int fd = connection.Fd;
    // Each answer gets its own 60-second deadline from the moment it is sent; a false result ends
    // the connection.
    auto send = [fd](const Answer& answer) {
        return enginewire::SendFrame(fd, enginewire::Encode(answer),
                                     std::chrono::steady_clock::now() + kSendTime) ==
               enginewire::IoResult::Done;
    };
    for (;;) {
        std::uint16_t kind = 0;
        std::string payload;
        // The 10-minute deadline covers the whole frame, header and payload, counted from the
        // start of the wait.
        const auto received = enginewire::ReceiveFrame(
            fd, kind, payload, std::chrono::steady_clock::now() + kIdleTime);
        // Closed and TimedOut end the connection without a log line; only a Malformed frame is
        // logged.
        if (received != enginewire::IoResult::Done) {
            if (received == enginewire::IoResult::Malformed)
                platform::LogLine(kLogCategory, "refused a malformed frame from pid " +
                                                    std::to_string(connection.Pid));
            break;
        }
        Request request;
        if (!knownRequest(kind) || !enginewire::Decode(static_cast<Kind>(kind), payload, request)) {
            platform::LogLine(kLogCategory, "refused a malformed request from pid " +
                                                std::to_string(connection.Pid));
            break;
        }
        payload = std::string(); // a message can be large: not kept twice
        Answer answer;
        answer.kind = request.kind;
        try {
            switch (request.kind) {
            case Kind::Hello: {
                // A version other than kVersion is answered kFailed but still carries the blocked
                // reason, and the connection stays open.
                if (request.text != std::to_string(enginewire::kVersion))
                    answer.status = enginewire::kFailed;
                auto blocked = FManager.SaveBlockedReason();
                answer.flag = blocked.has_value();
                answer.texts = {blocked.value_or("")};
                break;
            }
            case Kind::Classify: {
                // The log line of a broken block goes to the command, which shows it.
                std::string reason, note;
                // The flag chooses unattended classification; only that call can fill `note`,
                // which becomes texts[1] when it is not empty.
                answer.flag =
                    request.flag
                        ? FManager.IsSpamUnattended(request.text, reason, TRecording::Quietly, note)
                        : FManager.IsSpam(request.text, reason, TRecording::Quietly);
                answer.texts = {std::move(reason)};
                if (!note.empty())
                    answer.texts.push_back(std::move(note));
                break;
            }
            case Kind::Analyze: {
                std::string report;
                answer.flag = FManager.AnalyzeMessage(request.text, report, TRecording::Quietly);
                answer.texts = {std::move(report)};
                break;
            }
            case Kind::Learn:
                if (request.flag)
                    FManager.LearnSpam(request.text);
                else
                    FManager.LearnNotSpam(request.text);
                break;
            case Kind::Begin:
                FManager.BeginUpdate();
                // Counted only after BeginUpdate returns, so a BeginUpdate that throws leaves no
                // batch to close later.
                ++connection.OpenBatches;
                break;
            case Kind::End:
                // An End without a Begin on this connection closes nothing, so it cannot close
                // another connection's batch; the save it asks for still runs.
                if (connection.OpenBatches > 0) {
                    FManager.EndUpdate();
                    --connection.OpenBatches;
                }
                if (request.flag) {
                    std::vector<std::string> said;
                    if (!FManager.FlushKnowledge(said)) {
                        answer.status = enginewire::kFailed;
                        // A failed save that said nothing gets the blocked reason or a fixed
                        // sentence, so this kFailed answer has a texts[0].
                        if (said.empty())
                            said.push_back(FManager.SaveBlockedReason().value_or(
                                "the knowledge could not be saved"));
                    }
                    answer.texts = std::move(said);
                }
                break;
            case Kind::Prune:
                FManager.Prune([&](const std::string& progress, const std::string& neurons) {
                    Answer step;
                    step.kind = Kind::Progress;
                    step.texts = {progress, neurons};
                    send(step); // a command that went away finds out from the answer
                });
                break;
            case Kind::Stats:
                // The order of the five numbers is the one EngineRequests.h gives for Stats.
                answer.numbers[0] = FManager.SpamSignatureCount();
                answer.numbers[1] = FManager.GoodSignatureCount();
                answer.numbers[2] = FManager.TokenCount();
                answer.numbers[3] = FManager.BlackCount();
                answer.numbers[4] = FManager.WhiteCount();
                break;
            case Kind::Progress:
                break; // not a request (refused above)
            }
        } catch (const std::exception& error) {
            // Any std::exception from the engine becomes a kFailed answer with its text, and the
            // connection goes on serving.
            answer.status = enginewire::kFailed;
            answer.flag = false;
            answer.texts = {error.what()};
        }
        // The message text is released before the send, which can wait up to 60 seconds.
        request = Request();
        if (!send(answer))
            break;
    }
    // A command that ended without closing its batches: the knowledge is
    // saved again as usual (the heartbeat's deferred save).
    try {
        // If EndUpdate throws, the loop stops there and the remaining batches stay counted.
        for (; connection.OpenBatches > 0; --connection.OpenBatches)
            FManager.EndUpdate();
    } catch (const std::exception& error) {
        platform::LogLine(kLogCategory, std::string("closing a batch: ") + error.what());
    }
    {
        // Closed under the lock: Stop never shuts down a number reused meanwhile.
        std::lock_guard lock(FLock);
        ::close(fd);
        // Done is set together with the close, under the lock, so Stop skips this descriptor from
        // then on; the notify below frees the slot for the acceptor.
        connection.Done = true;
    }
    FSlotFree.notify_all();
}
