/*
 * Runs every IMAP operation of the store on one worker thread that owns the Connection. A caller
 * builds a Pending on its own stack, and submit() queues a pointer to it and sleeps on changed_
 * until run() marks it done; a Pending without a job asks only for a connection. ensureOpen()
 * opens with doubling pauses and flips online_, which Run() reads so that it fails at once while
 * offline. Jobs get link_: its Select() caches the selected mailbox, and its Command() reconnects,
 * selects again and repeats once. The eventfd wake_ is also handed to the Connection, so the
 * destructor's write reaches both pause() and the Connection.
 */
#include "platform/store/imap/imapsession.h"

#include "platform/store/imap/imaplog.h"

#include <algorithm>
#include <cctype>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform::imap {

// Later responses overwrite earlier ones, and a value the server never sends stays as the caller
// had it, so callers pass a fresh Selection (uidNext 0 meaning unknown). Example: "* 7 EXISTS" and
// "* OK [UIDVALIDITY 3]" give exists 7 and validity 3.
void ReadSelection(const std::vector<Response>& untagged, Selection& selection) {
    for (const Response& response : untagged) {
        if (response.hasNumber && response.name == "EXISTS") {
            selection.exists = response.number;
        } else if (response.status == "OK" && !response.codeArgs.empty()) {
            if (response.code == "UIDVALIDITY")
                response.codeArgs[0].AsNumber(selection.validity);
            else if (response.code == "UIDNEXT")
                response.codeArgs[0].AsNumber(selection.uidNext);
        }
    }
}

Session::Session(Endpoint endpoint, Options options, Known known)
    : endpoint_(std::move(endpoint)), options_(options),
      capabilities_(std::move(known.capabilities)), prefix_(std::move(known.prefix)),
      delimiter_(known.delimiter) {
    // Nonblocking and close-on-exec. On failure it is -1, which Start() reports before any thread
    // is made.
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// The order matters. stopping_, set under the mutex, wakes run() from its queue wait, and the
// eventfd write wakes a pause() or the Connection waiting on the same descriptor; only then can
// the wait for the thread end.
Session::~Session() {
    if (thread_) {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        thread_->wait();
        thread_.reset();
    }
    if (wake_ >= 0)
        ::close(wake_);
}

bool Session::Start(std::string& error, bool* unreachable) {
    if (unreachable)
        *unreachable = false;
    if (wake_ < 0) {
        error = "cannot make an event descriptor";
        return false;
    }
    thread_.reset(QThread::create([this] { run(); }));
    thread_->start();
    // This first Pending carries no job, so run() makes a single attempt with zero patience and
    // reports whether the server was unreachable.
    Pending pending;
    bool connected = submit(pending);
    if (!connected) {
        error = pending.error;
        if (unreachable)
            *unreachable = pending.unreachable;
    }
    return connected;
}

bool Session::submit(Pending& pending) {
    std::unique_lock lock(mutex_);
    if (stopping_ || !thread_) {
        pending.error = "the store is closing";
        return false;
    }
    // The Pending lives on the caller's stack. Both the normal path and the shutdown path in run()
    // set done under the mutex before this wait can return, so the queued pointer is not used
    // after the caller's Pending is gone.
    queue_.push_back(&pending);
    changed_.notify_all();
    changed_.wait(lock, [&] { return pending.done; });
    return pending.connected;
}

bool Session::Run(const Job& job, std::string* error) {
    Pending pending;
    pending.job = &job;
    bool connected = false;
    // Checked here so that an offline session fails without queueing behind a running job. run()
    // checks online_ again, in case it changed in the meantime.
    if (!online_)
        pending.error = "not connected to " + endpoint_.host;
    else
        connected = submit(pending);
    if (!connected && error)
        *error = pending.error;
    return connected;
}

bool Session::Reach(std::string* error) {
    if (online_)
        return true;
    // A Pending without a job means one connection attempt; when it succeeds, ensureOpen() sets
    // online_.
    Pending pending;
    bool connected = submit(pending);
    if (!connected && error)
        *error = pending.error;
    return connected;
}

bool Session::Has(std::string_view capability) const {
    std::lock_guard guard(mutex_);
    // Only the wanted name is folded to upper case, so it matches only entries that are stored in
    // upper case.
    std::string wanted(capability);
    for (char& c : wanted)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::find(capabilities_.begin(), capabilities_.end(), wanted) != capabilities_.end();
}

std::vector<std::string> Session::Capabilities() const {
    std::lock_guard guard(mutex_);
    return capabilities_;
}

std::string Session::Prefix() const {
    std::lock_guard guard(mutex_);
    return prefix_;
}

char Session::Delimiter() const {
    std::lock_guard guard(mutex_);
    return delimiter_;
}

// Copied under the mutex so that Has(), Capabilities(), Prefix() and Delimiter() on other threads
// see the values of a single login.
void Session::learn() {
    std::lock_guard guard(mutex_);
    capabilities_ = connection_->Capabilities();
    prefix_ = connection_->Prefix();
    delimiter_ = connection_->Delimiter();
}

void Session::setOnline(bool online) {
    // exchange returns the previous value, so the listener hears only real changes, and it hears
    // them on the session's thread.
    if (online_.exchange(online) != online && listener_)
        listener_(online);
}

bool Session::pause(std::chrono::milliseconds duration) {
    pollfd fd{wake_, POLLIN, 0};
    // True only when the whole duration passed with no event on wake_ and no stop was requested.
    return ::poll(&fd, 1, static_cast<int>(duration.count())) == 0 && !stopping_;
}

bool Session::ensureOpen(std::string& error, std::chrono::milliseconds patience,
                         bool* unreachable) {
    if (connection_->IsOpen())
        return true;
    // A new connection has nothing selected. The old connection's cached selection would make
    // Select() skip a SELECT that is needed.
    link_.selected_ = Selection{};
    const auto deadline = Clock::now() + patience;
    auto wait = options_.firstPause;
    // Example with patience 5000 ms and firstPause 100 ms: attempts start at about 0, 100, 300,
    // 700, 1500 and 3100 ms. The next wait of 3200 ms would pass the deadline, so the sixth
    // failure returns. With patience 0, only one attempt is made.
    for (;;) {
        Connection::Failure failure = Connection::Failure::None;
        if (connection_->Open(endpoint_, error, &failure)) {
            if (everOpen_)
                qCInfo(lcImap) << "connected to" << endpoint_.host.c_str() << "again";
            everOpen_ = true;
            learn();
            setOnline(true);
            return true;
        }
        // A refused login, or a TLS failure after the peer's certificate fingerprint was seen,
        // means the server answered. Anything else counts as not reached.
        if (unreachable)
            *unreachable = failure != Connection::Failure::Login &&
                           !(failure == Connection::Failure::Tls &&
                             !connection_->transport().PeerFingerprint().empty());
        if (stopping_ || Clock::now() + wait > deadline) {
            // Warned only on the change from online, so repeated background attempts stay quiet.
            if (online_)
                qCWarning(lcImap) << "cannot connect to" << endpoint_.host.c_str()
                                  << "again:" << error.c_str();
            setOnline(false);
            return false;
        }
        if (!pause(wait))
            return false;
        wait *= 2;
    }
}

void Session::run() {
    // Made here so that the connection belongs to this thread from its start.
    connection_ = std::make_unique<Connection>(wake_, options_.timeouts);
    link_.session_ = this;
    link_.connection_ = connection_.get();
    for (;;) {
        Pending* pending = nullptr;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Every caller still queued is released with an error; the notify after the loop wakes
            // them.
            if (stopping_) {
                for (Pending* left : queue_) {
                    left->error = "the store is closing";
                    left->done = true;
                }
                queue_.clear();
                break;
            }
            pending = queue_.front();
            queue_.pop_front();
        }
        std::string error;
        bool unreachable = false;
        bool connected = false;
        // No job: one attempt with patience 0, reporting reachability. A job while online: retried
        // for up to reconnectFor. A job while offline: refused without trying.
        if (!pending->job)
            connected = ensureOpen(error, std::chrono::milliseconds(0), &unreachable);
        else if (online_)
            connected = ensureOpen(error, options_.reconnectFor);
        else
            error = "not connected to " + endpoint_.host;
        if (connected && pending->job) {
            // A throwing job is logged and swallowed, so the thread keeps serving and its caller
            // is still released. connected stays true for that job.
            try {
                (*pending->job)(link_);
            } catch (const std::exception& failure) {
                qCWarning(lcImap) << "a store operation failed:" << failure.what();
            } catch (...) {
                qCWarning(lcImap) << "a store operation failed";
            }
        }
        {
            // done is set last and under the mutex, because submit()'s predicate reads it.
            std::lock_guard guard(mutex_);
            pending->connected = connected;
            pending->unreachable = unreachable;
            pending->error = error;
            pending->done = true;
        }
        changed_.notify_all();
    }
    changed_.notify_all();
    connection_->Close();
    connection_.reset();
    EndOfTransportThread();
}

bool Session::Link::reconnect() {
    // Closed first so that ensureOpen() opens anew instead of returning at once on the old
    // connection.
    connection_->Close();
    selected_ = Selection{};
    std::string error;
    return session_->ensureOpen(error, session_->options_.reconnectFor);
}

bool Session::Link::Select(const std::string& mailbox, Selection& selection, Reply* failure) {
    if (selected_.mailbox == mailbox && connection_->IsOpen()) {
        selection = selected_;
        return true;
    }
    // A broken line is connected again. So is a refusal: a session of
    // Dovecot that saw the mailbox deleted and made again by another client
    // keeps refusing it ("Mailbox was deleted under us") until it logs in
    // anew; a mailbox that is really not there is refused once more.
    Reply reply;
    for (int attempt = 0; attempt < 2; ++attempt) {
        reply = connection_->Run(imap::Command("SELECT").String(mailbox));
        // Stops after success, after a BAD (a command the server could not parse, which a new
        // login would not change), after the second try, on shutdown, or when reconnecting fails.
        // Anything else, such as NO or a broken line, gets one new login.
        if (reply.Ok() || reply.status == Reply::Status::Bad || attempt == 1 ||
            session_->stopping_ || !reconnect())
            break;
    }
    // Cleared before the reply is examined, so a failed SELECT leaves nothing cached; the server
    // also leaves no mailbox selected after a failed SELECT.
    selected_ = Selection{};
    if (!reply.Ok()) {
        if (failure)
            *failure = std::move(reply);
        return false;
    }
    Selection now;
    ReadSelection(reply.untagged, now);
    now.mailbox = mailbox;
    selected_ = now;
    selection = now;
    return true;
}

Reply Session::Link::Command(const imap::Command& command, bool mayRepeat) {
    Reply reply = connection_->Run(command);
    if (!reply.Broken() || !mayRepeat || session_->stopping_)
        return reply;
    // Saved here because reconnect() clears selected_.
    const Selection before = selected_;
    if (!reconnect())
        return reply;
    if (!before.mailbox.empty()) {
        Selection now;
        if (!Select(before.mailbox, now))
            return reply;
        // On a UIDVALIDITY change, the first reply is returned with only its text replaced, and
        // the command is not sent again.
        if (now.validity != before.validity) {
            // The ids the command names belong to the mailbox as it was.
            reply.text = "the mailbox " + before.mailbox + " changed meanwhile (new UIDVALIDITY)";
            return reply;
        }
    }
    // Repeated exactly once; if the line breaks a second time, that reply is returned as it is.
    return connection_->Run(command);
}

bool Session::Link::Fresh() {
    std::vector<Response> unasked;
    // Drain() collects the responses the server sent without being asked. The line counts as fresh
    // when that succeeds and something was heard in the last 60 seconds.
    if (connection_->Drain(unasked) &&
        Clock::now() - connection_->LastHeard() < std::chrono::seconds(60))
        return true;
    // Gone, or silent for long: a NOOP tells (and a lost connection is made again).
    return !Command(imap::Command("NOOP"), true).Broken();
}

} // namespace platform::imap
