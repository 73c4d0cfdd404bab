#pragma once
// The store's command connection, on a thread of its own.
//
// The store's objects are called from whatever thread calls the store
// library (the program's main thread, the working windows' threads), but a
// TLS socket belongs to one thread. So one thread of the store layer owns
// the connection and runs the store's operations one after the other:
// Run() hands a job over and waits for it.
//
// A job works through a Link: the open connection, the mailbox selected on
// it, and Command(), which runs a command and, when the connection broke on
// the way and the job says the command may be repeated, connects again
// (trying for up to `reconnectFor`, with growing pauses), selects the same
// mailbox again and repeats it once. Commands that must not run twice
// (APPEND) are never repeated: the job sees that the connection broke.
//
// Selecting checks the mailbox's UIDVALIDITY every time; a server changes it
// under a selected mailbox only by ending the session (BYE), so a mailbox
// that stays selected keeps the UIDVALIDITY seen when it was selected.
#include "platform/store/imap/imapconnection.h"

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace platform::imap {

// The mailbox selected on a connection, as SELECT or EXAMINE told.
struct Selection {
    std::string mailbox;
    std::uint32_t validity = 0;
    std::uint32_t uidNext = 0; // 0: the server did not say
    std::uint32_t exists = 0;
};

// Reads UIDVALIDITY, UIDNEXT and EXISTS from the responses to SELECT or EXAMINE.
void ReadSelection(const std::vector<Response>& untagged, Selection& selection);

class Session {
public:
    struct Options {
        Connection::Timeouts timeouts;
        std::chrono::milliseconds reconnectFor{5000};
        std::chrono::milliseconds firstPause{100};
    };

    class Link {
    public:
        Connection& connection() { return *connection_; }
        // Runs a command; see above for `mayRepeat`.
        Reply Command(const imap::Command& command, bool mayRepeat);
        // Selects the mailbox unless it is selected already. False when it
        // cannot be (the reply says why; Broken() when the connection is gone).
        bool Select(const std::string& mailbox, Selection& selection, Reply* failure = nullptr);
        // Forgets the selection (after a command that closes it).
        void Unselect() { selected_ = Selection{}; }
        // Before a command that must not be repeated: makes sure the
        // connection is still there (and connects again when it is not).
        bool Fresh();

    private:
        friend class Session;
        bool reconnect();
        Session* session_ = nullptr;
        Connection* connection_ = nullptr;
        Selection selected_;
    };
    using Job = std::function<void(Link&)>;

    Session(Endpoint endpoint, Options options);
    ~Session(); // interrupts a running job and ends the thread
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts the thread and logs in; false, and why, when that fails.
    bool Start(std::string& error);
    // Runs the job on the session's thread and waits for it. False (and
    // why) when no connection could be made for it; the job did not run.
    bool Run(const Job& job, std::string* error = nullptr);

    // What the server offered when the session logged in.
    bool Has(std::string_view capability) const;
    std::string Prefix() const;
    char Delimiter() const;
    const Endpoint& endpoint() const { return endpoint_; }

private:
    struct Pending {
        const Job* job = nullptr;
        bool done = false;
        bool connected = false;
        std::string error;
    };
    void run();
    bool ensureOpen(std::string& error);
    bool pause(std::chrono::milliseconds duration);
    void learn();

    Endpoint endpoint_;
    Options options_;
    int wake_ = -1;
    std::unique_ptr<QThread> thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Pending*> queue_;
    std::vector<std::string> capabilities_;
    std::string prefix_;
    char delimiter_ = '/';

    // Only on the session's thread:
    std::unique_ptr<Connection> connection_;
    Link link_;
};

} // namespace platform::imap
