#pragma once
// TEngineRequestServer: the running program's side of engine requests (see
// EngineRequests.h): `tarnix classify`, `analyze`, `learn`, `teach` and
// `stats` carried out on the knowledge the program holds.
//
// Threads. An accepting thread and one thread per connection (at most
// kMaxConnections at a time; more wait in the socket's backlog). None of them
// is the GUI thread: every request is an ordinary spam manager call, which
// the manager's lock serialises with the inbox watch and the working windows
// one message at a time, so a long teaching run never holds the GUI up for
// more than one message (or one pruning). Nothing here shows a message box:
// a thread that waited for the GUI thread could hold up the program's end.
//
// What a request does, as the program itself would:
//   - classifying and analysing are quiet: no counter moves and the settings
//     window's last message stays (TRecording::Quietly);
//   - learning runs in a batch (BeginUpdate) that the connection opens; when
//     it ends, what changed is written at once, as one set, and what the save
//     said goes back to the command. A connection that ends without closing
//     its batches (the command was killed) has them closed; the heartbeat's
//     deferred save then writes what was learned;
//   - a request from another user is refused (peer credentials), and so is a
//     malformed or oversized frame; each leaves one line in the log.
//
// Stop (before the spam manager goes) closes the socket and every connection
// and waits for the calls under way to return: an engine call is never cut
// in the middle, and a command whose connection ends before its answer says
// so or works on alone (see tools/tarnix).
#include "unSpamManager.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TEngineRequestServer {
public:
    static constexpr int kMaxConnections = 32;

    // Serves `manager`, which holds the knowledge of the current folder and
    // must outlive the server (Stop first).
    explicit TEngineRequestServer(TSpamManager& manager);
    ~TEngineRequestServer();
    TEngineRequestServer(const TEngineRequestServer&) = delete;
    TEngineRequestServer& operator=(const TEngineRequestServer&) = delete;

    // Starts serving; false, with the reason, when the socket cannot be made.
    bool Start(std::string& error);
    // Stops serving and waits for the calls under way. Any thread but a
    // connection's own; idempotent.
    void Stop();
    // The socket's path while serving.
    const std::string& SocketPath() const { return FPath; }

private:
    struct TConnection;
    void Accept();
    void Serve(TConnection& connection);
    void Reap(bool all);

    TSpamManager& FManager;
    std::string FPath;
    unsigned long long FSocketInode = 0;
    int FListen = -1;
    int FWake = -1;
    std::thread FAcceptor;
    std::mutex FLock;
    std::condition_variable FSlotFree;
    std::list<std::unique_ptr<TConnection>> FConnections; // under FLock
    bool FStopping = false;                               // under FLock
};
