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
//
// Online and offline. A session is online while it has a connection or may
// get one back within `reconnectFor`. When a first connection, or a
// reconnection, fails, it is offline: Run() then fails at once, without
// trying, so that no caller (the program's GUI thread above all) waits for
// a server that is not there; Reach() is how the store's own threads try
// again, in the background, and bring it back online.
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

    // What a session knows of the server before it first logs in (what
    // the server told when it was last reached).
    struct Known {
        std::vector<std::string> capabilities;
        std::string prefix;
        char delimiter = '/';
    };
    // Called on the session's thread whenever it goes online or offline.
    using Listener = std::function<void(bool online)>;

    Session(Endpoint endpoint, Options options, Known known);
    Session(Endpoint endpoint, Options options) : Session(std::move(endpoint), options, Known{}) {}
    ~Session(); // interrupts a running job and ends the thread
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Set before Start.
    void SetListener(Listener listener) { listener_ = std::move(listener); }

    // Starts the thread and tries to log in once; false, and why, when that
    // fails (the session is then offline). `unreachable` tells whether the
    // server could not be reached at all (no connection, no secure
    // handshake begun), as opposed to a server that answered and refused
    // (a certificate, the login).
    bool Start(std::string& error, bool* unreachable = nullptr);
    // Runs the job on the session's thread and waits for it. False (and
    // why) when the session is offline, or no connection could be made for
    // it; the job did not run then.
    bool Run(const Job& job, std::string* error = nullptr);
    // Online: true at once. Offline: tries to log in once, on the session's
    // thread, and waits for the outcome.
    bool Reach(std::string* error = nullptr);
    bool Online() const { return online_; }

    // What the server offered when the session last logged in.
    bool Has(std::string_view capability) const;
    std::vector<std::string> Capabilities() const;
    std::string Prefix() const;
    char Delimiter() const;
    const Endpoint& endpoint() const { return endpoint_; }

private:
    struct Pending {
        const Job* job = nullptr; // null: only a connection is wanted
        bool done = false;
        bool connected = false;
        bool unreachable = false;
        std::string error;
    };
    bool submit(Pending& pending);
    void run();
    bool ensureOpen(std::string& error, std::chrono::milliseconds patience,
                    bool* unreachable = nullptr);
    bool pause(std::chrono::milliseconds duration);
    void learn();
    void setOnline(bool online);

    Endpoint endpoint_;
    Options options_;
    int wake_ = -1;
    std::unique_ptr<QThread> thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> online_{false};
    std::atomic<bool> everOpen_{false};
    Listener listener_;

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
