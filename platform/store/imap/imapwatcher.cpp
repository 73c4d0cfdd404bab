/*
 * Watches IMAP mailboxes and posts one message id to each registered window for every message that
 * arrives. Add, Remove and RemoveOwner keep (owner, window) pairs per canonical mailbox name under
 * mutex_, and a name's first pair starts a worker thread. In Idle mode that is one IdleWorker per
 * mailbox, which EXAMINEs it and waits in IDLE; in Notify mode it is one NotifyWorker for all of
 * them, with one connection under NOTIFY and another for looks. Both run look(): startOfLook turns
 * the stored UIDVALIDITY and last UID into the first UID to search, UID SEARCH finds newer ones,
 * and announce advances lastUid, calls marker_ and posts ids from ids_. Workers are always stopped
 * after mutex_ is released, because their threads take mutex_ and Stop waits for them.
 */
#include "platform/store/imap/imapwatcher.h"

#include "platform/store/imap/imaplog.h"
#include "platform/store/imap/imapsession.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

// Posts WM_NEWMSGS through the window layer (notify.cpp).
void PostNewMessage(STOREHWND window, MESSAGEID id);

namespace imap {
namespace {

// Only INBOX is case-insensitive: "inbox" or "Inbox" becomes "INBOX", while any other name, such
// as "Inbox/Sub", is returned unchanged. Every map key and lookup goes through this.
std::string canonical(const std::string& mailbox) {
    std::string upper = mailbox;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper == "INBOX" ? upper : mailbox;
}

// Makes an IMAP quoted string by putting a backslash before each quote and backslash: a"b gives
// "a\"b".
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// True when any item of the attribute list is the atom `name`; scan uses it to find \NonExistent
// in a LIST response.
bool hasAttribute(const Value& attributes, std::string_view name) {
    return std::any_of(attributes.items.begin(), attributes.items.end(),
                       [&](const Value& v) { return v.IsAtom(name); });
}

} // namespace

// A thread of the watcher with a wake-up descriptor that ends its waits.
class Watcher::Worker {
public:
    // The eventfd counter starts at 0. Being non-blocking lets drain's read return at once when
    // nothing was written.
    explicit Worker(Watcher& watcher) : watcher_(watcher) {
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    // Stop comes first so the thread has ended before the descriptor it polls is closed.
    virtual ~Worker() {
        Stop();
        if (wake_ >= 0)
            ::close(wake_);
    }
    // The thread runs the worker's loop and then, last on that thread, frees its TLS state, as the
    // transport requires.
    void Start() {
        thread_.reset(QThread::create([this] {
            run();
            EndOfTransportThread();
        }));
        thread_->start();
    }
    // Adds 1 to the eventfd counter, which makes it readable until drained; further wake-ups only
    // raise the count.
    void Wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
    // stopping_ is set before the wake-up so the woken thread sees it. A second call finds thread_
    // empty and only writes the wake-up again.
    void Stop() {
        stopping_ = true;
        Wake();
        if (thread_) {
            thread_->wait();
            thread_.reset();
        }
    }
    // Asks for another look at the mailbox; `fresh`: from a new session.
    // Any thread.
    virtual void Nudge(const std::string& mailbox, bool fresh) = 0;
    // The set of watched folders changed. Any thread.
    virtual void FoldersChanged() { Wake(); }

protected:
    // Runs on the worker's own thread and returns once stopping() is true.
    virtual void run() = 0;
    bool stopping() const { return stopping_; }
    const Options& options() const { return watcher_.options_; }

    // Takes the wake-up back, except the one that says "stop": that one
    // stays, so that no wait after it can miss it.
    void drain() {
        // A read resets the eventfd counter to 0, and finds nothing without blocking when it is
        // already 0.
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
        // Writing it back keeps the descriptor readable, so every later poll and IDLE wait ends at
        // once.
        if (stopping_)
            Wake();
    }
    void startWaiting() {
        std::lock_guard guard(waitMutex_);
        waiting_ = true;
    }
    // A nudge is kept by nudged(); its wake-up goes, or the next command
    // would take it for itself.
    void stopWaiting() {
        // Draining under the lock removes a wake-up written by wakeIfWaiting just before waiting_
        // went false, so the next command's wait does not end on it.
        std::lock_guard guard(waitMutex_);
        waiting_ = false;
        drain();
    }

    // Waits for `duration`, or until woken (or nudged); false when stopping.
    bool rest(std::chrono::milliseconds duration) {
        // nudged() is checked after waiting_ is set: a nudge made earlier saw waiting_ false and
        // wrote no wake-up, so only its flag shows it.
        startWaiting();
        if (!nudged()) {
            // The timeout is clamped to what poll takes: one hour is 3,600,000 ms, well below
            // INT_MAX.
            pollfd fd{wake_, POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<long long>(duration.count(), INT_MAX)));
        }
        stopWaiting();
        return !stopping_;
    }

    // Waits in IDLE as Connection::Await does; a nudge ends the wait.
    Transport::Wait await(Connection& connection, Clock::time_point deadline,
                          std::vector<Response>& untagged) {
        // The same order as in rest: a nudge that came before waiting_ was set ends the wait
        // without entering Await.
        startWaiting();
        Transport::Wait wait =
            nudged() ? Transport::Wait::Woken : connection.Await(deadline, untagged);
        stopWaiting();
        return wait;
    }

    // A nudge wakes the thread only where it waits (rest, IDLE): a wake-up
    // in the middle of a command (or a log-in) would end the command's wait
    // and break its connection. One that comes during a command is found
    // before the next wait. The lock makes "still waiting" and the wake-up
    // one step: a wake-up written just after the wait ended would be left
    // for the next command.
    void wakeIfWaiting() {
        std::lock_guard guard(waitMutex_);
        if (waiting_)
            Wake();
    }
    virtual bool nudged() const = 0;

    // Opens a connection; after a failure, waits a pause that grows each
    // time. The first failure of an outage is logged, not every attempt.
    bool open(Connection& connection) {
        // opener_ logs in on `connection`. Success ends the outage and resets the pause to
        // firstPause.
        std::string error;
        if (watcher_.opener_(connection, error)) {
            if (failing_)
                qCInfo(lcImap) << "notifications: connected again";
            failing_ = false;
            pause_ = options().firstPause;
            return true;
        }
        // After a stop, returns without logging and without resting.
        if (stopping())
            return false; // the stop broke off the log-in: nothing to report
        if (!failing_)
            qCWarning(lcImap) << "notifications: cannot connect, trying again:" << error.c_str();
        failing_ = true;
        // rest ends early on a wake-up or nudge. The pause doubles up to maxPause: with a
        // firstPause of 1 s it goes 1 s, 2 s, 4 s and so on.
        rest(pause_);
        pause_ = std::min(pause_ * 2, options().maxPause);
        return false;
    }

    // Done: finished, even when there was nothing to search. Broken: the look must be tried again,
    // because the connection failed, a session held a retired mailbox, or the gate was shut. Gone:
    // the server refused the search. IdleWorker examines again on anything but Done, while
    // NotifyWorker retries only Broken.
    enum class Look { Done, Broken, Gone };

    // A pause before trying again after a look that could not be finished
    // (the store cannot read yet, a session holds an old mailbox); it grows
    // each time and starts again after a look that went through.
    void stumble() {
        rest(stumblePause_);
        stumblePause_ = std::min(stumblePause_ * 2, options().maxPause);
    }

    // Announces the messages of a mailbox the connection has just examined
    // (`fresh`) or that has news; `more` when the server told of another
    // arrival meanwhile. Gone: the server says the mailbox is no more.
    Look look(Connection& connection, const std::string& mailbox, Selection selection, bool fresh,
              bool& more) {
        more = false;
        // `selection` is a copy, so the UIDNEXT worked out here stays local. With a highest UID of
        // 41, uidNext becomes 42. An empty mailbox answers with no number, and uidNext stays 0.
        if (fresh && selection.uidNext == 0) {
            // No UIDNEXT (servers must send it): the highest UID tells.
            Reply highest = connection.Run(Command("UID").Atom("SEARCH").Atom("UID").Atom("*"));
            if (highest.Broken())
                return Look::Broken;
            for (const Response& r : highest.untagged)
                if (r.name == "SEARCH" && !r.values.empty() &&
                    r.values[0].AsNumber(selection.uidNext))
                    ++selection.uidNext;
        }
        bool stale = false;
        // The UIDNEXT is passed only on a fresh look. startOfLook needs it only for a folder with
        // no known UIDVALIDITY, where it takes what is there as already seen.
        std::uint32_t from =
            watcher_.startOfLook(mailbox, selection.validity, fresh ? selection.uidNext : 0, stale);
        if (stale) {
            // It was made again since; a new session sees it as it is.
            connection.Close();
            stumble();
            return Look::Broken;
        }
        // 0 means nothing to search: the folder is not watched, there is no UIDVALIDITY, or the
        // last UID is the largest.
        if (from == 0)
            return Look::Done;
        // With lastUid 41, from is 42. A UIDNEXT of 42 means no message has reached 42 yet, so the
        // SEARCH is skipped.
        if (fresh && selection.uidNext != 0 && selection.uidNext <= from)
            return Look::Done; // nothing past the mark
        // When `from` is past the highest UID, IMAP reads from:* as *:from and still returns the
        // highest UID. The uid >= from test below drops it.
        Reply reply = connection.Run(
            Command("UID").Atom("SEARCH").Atom("UID").Atom(std::to_string(from) + ":*"));
        if (reply.Broken())
            return Look::Broken;
        // A NO or BAD answer here is taken as the mailbox being deleted under this session.
        if (!reply.Ok()) {
            // Dovecot: "NO Mailbox was deleted under us".
            qCWarning(lcImap) << "notifications: cannot look into" << mailbox.c_str() << ":"
                              << reply.Describe().c_str();
            watcher_.sawDeleted(mailbox);
            return Look::Gone;
        }
        std::vector<std::uint32_t> uids;
        for (const Response& response : reply.untagged) {
            if (response.name == "SEARCH") {
                for (const Value& value : response.values) {
                    std::uint32_t uid = 0;
                    if (value.AsNumber(uid) && uid >= from)
                        uids.push_back(uid);
                }
            } else if (response.hasNumber && response.name == "EXISTS") {
                more = true;
            }
        }
        // While the gate is shut nothing is announced and lastUid stays put, so the next look
        // finds the same UIDs again.
        if (!uids.empty() && !watcher_.gateOpen()) {
            qCInfo(lcImap) << "notifications: news in" << mailbox.c_str()
                           << "waits until the store can read it";
            stumble();
            return Look::Broken;
        }
        // announce discards UIDs that were already announced and does nothing with an empty list.
        // The stumble pause starts again only after a look that went through.
        watcher_.announce(mailbox, selection.validity, std::move(uids));
        stumblePause_ = options().firstPause;
        return Look::Done;
    }

    Watcher& watcher_;
    int wake_ = -1;

private:
    std::atomic<bool> stopping_{false};
    std::mutex waitMutex_;
    bool waiting_ = false; // under waitMutex_
    std::unique_ptr<QThread> thread_;
    bool failing_ = false;
    // This initialiser reads watcher_, which is declared earlier and therefore set first.
    std::chrono::milliseconds pause_{watcher_.options_.firstPause};
    std::chrono::milliseconds stumblePause_{watcher_.options_.firstPause};
};

// One mailbox, examined, in IDLE.
class Watcher::IdleWorker final : public Worker {
public:
    IdleWorker(Watcher& watcher, std::string mailbox)
        : Worker(watcher), mailbox_(std::move(mailbox)) {}
    // Stopping here ends the thread while this class's members, which run() uses, still exist; the
    // base destructor would be too late.
    ~IdleWorker() override { Stop(); }

    // The mailbox is ignored, since this worker has only one. A fresh nudge asks for a new
    // session; any other asks only for a look.
    void Nudge(const std::string&, bool fresh) override {
        (fresh ? nudgedFresh_ : nudgedLook_) = true;
        wakeIfWaiting();
    }

private:
    // EXISTS means news. An OK [UIDVALIDITY] means the mailbox was made anew, so it is examined
    // again. Any NO or BAD marks the session as in trouble.
    void scan(const std::vector<Response>& untagged) {
        for (const Response& response : untagged) {
            if (response.hasNumber && response.name == "EXISTS")
                dirty_ = true;
            else if (response.status == "OK" && response.code == "UIDVALIDITY")
                examined_ = false;
            else if (response.status == "NO" || response.status == "BAD")
                troubled_ = true; // Dovecot, when the mailbox is deleted: "NO Internal error"
        }
    }

    void run() override {
        Connection connection(wake_, options().timeouts);
        bool missing = false;
        auto missingPause = options().firstPause;
        auto troublePause = options().firstPause;
        while (!stopping()) {
            // Wake-ups are cleared at the top of each turn; the nudges' flags, read next, carry
            // what they asked for.
            drain();
            if (nudgedFresh_.exchange(false)) {
                qCInfo(lcImap) << "notifications: looking at" << mailbox_.c_str()
                               << "again from a new session";
                // Closing makes the next steps log in and EXAMINE again.
                connection.Close();
                missingPause = options().firstPause;
            }
            if (nudgedLook_.exchange(false))
                dirty_ = true;
            if (!connection.IsOpen()) {
                // A new connection has no mailbox open, so it must EXAMINE first.
                examined_ = false;
                if (!open(connection))
                    continue;
            }
            bool more = false;
            if (!examined_) {
                Reply reply = connection.Run(Command("EXAMINE").String(mailbox_));
                // The loop starts over, and a closed connection is opened again at the top.
                if (reply.Broken())
                    continue;
                if (!reply.Ok()) {
                    // missing logs only the first failure of an outage. The pause doubles between
                    // attempts, as in open.
                    if (!missing)
                        qCWarning(lcImap) << "notifications: the folder" << mailbox_.c_str()
                                          << "is gone:" << reply.Describe().c_str();
                    missing = true;
                    watcher_.sawDeleted(mailbox_);
                    // A session that saw the mailbox go may keep refusing it
                    // after it is made again: the next try logs in anew.
                    connection.Close();
                    rest(missingPause);
                    missingPause = std::min(missingPause * 2, options().maxPause);
                    continue;
                }
                missingPause = options().firstPause;
                missing = false;
                // The selection is cleared so that any value missing from this reply reads 0.
                selection_ = Selection{};
                ReadSelection(reply.untagged, selection_);
                examined_ = true;
                qCDebug(lcImap) << "notifications: watching" << mailbox_.c_str() << "UIDVALIDITY"
                                << selection_.validity << "UIDNEXT" << selection_.uidNext;
                if (look(connection, mailbox_, selection_, true, more) != Look::Done) {
                    examined_ = false;
                    continue;
                }
                // `more` leaves dirty_ set, so a second look follows before IDLE.
                dirty_ = more;
            }
            if (dirty_) {
                dirty_ = false;
                // A non-fresh look passes no UIDNEXT and searches from the stored last UID.
                if (look(connection, mailbox_, selection_, false, more) != Look::Done) {
                    examined_ = false;
                    continue;
                }
                if ((dirty_ = more))
                    continue;
            }
            // Without IDLE the mailbox is polled: after each pollInterval it is looked at, and its
            // UIDVALIDITY is checked.
            if (!idle_ || !connection.Has("IDLE")) {
                if (!rest(options().pollInterval))
                    break;
                dirty_ = true;
                recheck(connection);
                continue;
            }
            std::vector<Response> untagged;
            std::string error;
            if (!connection.StartIdle(untagged, error)) {
                // If the connection is still open, the server refused IDLE, and this worker polls
                // from then on. If it is closed, the next turn reconnects.
                if (connection.IsOpen()) {
                    qCWarning(lcImap) << "notifications:" << error.c_str() << "- asking every"
                                      << options().pollInterval.count() << "ms";
                    idle_ = false;
                }
                continue;
            }
            scan(untagged);
            // IDLE is ended and begun again at renewAt. The expiry also leads to the UIDVALIDITY
            // check.
            const auto renewAt = Clock::now() + options().idleRenew;
            // Trouble is counted from here, for this IDLE only.
            troubled_ = false;
            bool expired = false;
            while (!dirty_ && !troubled_ && examined_ && connection.Idling() && !stopping()) {
                untagged.clear();
                Transport::Wait wait = await(connection, renewAt, untagged);
                scan(untagged);
                expired = wait == Transport::Wait::Timeout;
                // The nudge's flags are read at the top of the loop; only the wake-up is taken
                // back here.
                if (wait == Transport::Wait::Woken)
                    drain();
                if (wait != Transport::Wait::Ready) {
                    qCDebug(lcImap) << "notifications: IDLE on" << mailbox_.c_str()
                                    << "ended:" << static_cast<int>(wait);
                    break;
                }
            }
            if (stopping())
                break;
            // The session is dropped without DONE, and the pause before logging in again doubles
            // up to maxPause.
            if (troubled_) {
                // A session in trouble (Dovecot repeats "NO Internal error"
                // for a mailbox deleted under it) may never answer DONE: a
                // new one looks at the mailbox as it is now.
                qCInfo(lcImap) << "notifications: the server reports trouble with"
                               << mailbox_.c_str() << "- looking again";
                connection.Close();
                rest(troublePause); // a server that warns at every IDLE is not hammered
                troublePause = std::min(troublePause * 2, options().maxPause);
                continue;
            }
            troublePause = options().firstPause;
            if (connection.IsOpen()) {
                untagged.clear();
                // DONE ends the IDLE, and its responses may still carry news or trouble.
                if (connection.StopIdle(untagged, error))
                    scan(untagged);
                if (troubled_ || expired)
                    recheck(connection);
            }
        }
        connection.Close();
    }

    // Whether the mailbox open here is still the one of that name: asked at
    // every renewal (an IDLE that began in the instant the mailbox was
    // deleted may never hear of it), and after a warning from the server.
    void recheck(Connection& connection) {
        // Nothing is asked without an examined mailbox on an open connection. A broken reply
        // leaves everything as it is.
        if (!examined_ || !connection.IsOpen())
            return;
        Reply reply = connection.Run(Command("STATUS").String(mailbox_).Atom("(UIDVALIDITY)"));
        if (reply.Broken())
            return;
        std::uint32_t validity = 0;
        // The reply reads * STATUS name (UIDVALIDITY n): values[1] holds name/value pairs, and i +
        // 1 stays inside the list.
        for (const Response& response : reply.untagged)
            if (response.name == "STATUS" && response.values.size() >= 2)
                for (std::size_t i = 0; i + 1 < response.values[1].items.size(); i += 2)
                    if (response.values[1].items[i].IsAtom("UIDVALIDITY"))
                        response.values[1].items[i + 1].AsNumber(validity);
        if (!reply.Ok())
            watcher_.sawDeleted(mailbox_);
        // A reply without UIDVALIDITY leaves validity 0, which also closes the session.
        if (!reply.Ok() || validity != selection_.validity) {
            // This session holds the mailbox as it was; a new one sees it as it is.
            examined_ = false;
            connection.Close();
        }
    }

    const std::string mailbox_;
    Selection selection_;
    bool examined_ = false;
    bool dirty_ = false;
    bool troubled_ = false;
    bool idle_ = true;
    // Atomics because Nudge sets them from other threads, while only the worker reads and clears
    // them.
    std::atomic<bool> nudgedLook_{false};
    std::atomic<bool> nudgedFresh_{false};

    bool nudged() const override { return nudgedLook_ || nudgedFresh_; }
};

// Every mailbox, through NOTIFY.
class Watcher::NotifyWorker final : public Worker {
public:
    explicit NotifyWorker(Watcher& watcher) : Worker(watcher) {}
    ~NotifyWorker() override { Stop(); }

    // Mailboxes gather in a set until the loop takes them. freshLooks_ stays true once any nudge
    // asks for a new session.
    void Nudge(const std::string& mailbox, bool fresh) override {
        {
            std::lock_guard guard(nudgeMutex_);
            nudged_.insert(mailbox);
            freshLooks_ = freshLooks_ || fresh;
        }
        // It is set after the lock is released, and nudged() reads it, so a wait that starts after
        // this ends at once.
        pendingNudge_ = true;
        wakeIfWaiting();
    }
    // Taken up at the next turn of the loop: waking the thread in the
    // middle of a log-in would break the connection.
    void FoldersChanged() override {
        pendingNudge_ = true;
        wakeIfWaiting();
    }

private:
    // NOTIFY reports news as STATUS responses: values[0] is the mailbox and values[1] its
    // name/value pairs. mayHaveNew decides whether a look is needed. For LIST, values[2] is the
    // name and values[0] the attributes.
    void scan(const std::vector<Response>& untagged) {
        for (const Response& response : untagged) {
            if (response.name == "STATUS" && response.values.size() >= 2 &&
                response.values[0].IsText()) {
                std::string mailbox = canonical(response.values[0].text);
                std::uint32_t validity = 0, uidNext = 0;
                const auto& items = response.values[1].items;
                for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
                    if (items[i].IsAtom("UIDNEXT"))
                        items[i + 1].AsNumber(uidNext);
                    else if (items[i].IsAtom("UIDVALIDITY"))
                        items[i + 1].AsNumber(validity);
                }
                if (watcher_.mayHaveNew(mailbox, validity, uidNext))
                    dirty_.insert(mailbox);
            } else if (response.name == "LIST" && response.values.size() >= 3 &&
                       response.values[2].IsText()) {
                std::string mailbox = canonical(response.values[2].text);
                if (!watcher_.watching(mailbox))
                    continue;
                if (hasAttribute(response.values[0], "\\NonExistent"))
                    watcher_.sawDeleted(mailbox);
                else
                    dirty_.insert(mailbox); // made (again) or renamed here
            }
        }
    }

    // For mailboxes A and B this builds NOTIFY SET (mailboxes ("A" "B") (MessageNew MessageExpunge
    // MailboxName)).
    Command notifySet(const std::vector<std::string>& mailboxes) {
        std::string list;
        for (const std::string& mailbox : mailboxes)
            list += (list.empty() ? "" : " ") + quoted(mailbox);
        return Command("NOTIFY").Atom("SET").Atom("(mailboxes (" + list +
                                                  ") (MessageNew MessageExpunge MailboxName))");
    }

    // `notices` stays in IDLE and receives NOTIFY events, while `looks` runs EXAMINE and SEARCH,
    // so a look never has to end the IDLE. Both share wake_.
    void run() override {
        Connection notices(wake_, options().timeouts);
        Connection looks(wake_, options().timeouts);
        // Marks that the notices connection has been told no set, so the next turn sends NOTIFY
        // SET.
        constexpr std::uint64_t kNothingSet = ~std::uint64_t{0};
        std::uint64_t notified = kNothingSet;
        bool polling = false;
        Clock::time_point renewAt{};
        while (!stopping()) {
            drain();
            {
                std::lock_guard guard(nudgeMutex_);
                // pendingNudge_ is cleared under the lock that guards nudged_, so a nudge that
                // comes after this sets it again.
                pendingNudge_ = false;
                dirty_.insert(nudged_.begin(), nudged_.end());
                nudged_.clear();
                // A fresh look needs a new session only for looks; notices keeps its own.
                if (freshLooks_)
                    looks.Close();
                freshLooks_ = false;
            }
            std::uint64_t generation = 0;
            // The names and their generation come from one locked read, so `notified` always
            // matches the set that was sent.
            std::vector<std::string> mailboxes = watcher_.mailboxes(generation);
            if (mailboxes.empty()) {
                notices.Close();
                looks.Close();
                notified = kNothingSet;
                // With nothing to watch, both connections are closed, and the thread sleeps until
                // woken by a change of folders or a stop.
                rest(std::chrono::hours(1));
                continue;
            }
            if (notices.IsOpen() && notified != generation && notified != kNothingSet) {
                // A second NOTIFY SET on one connection can leave the server
                // noticing changes only at its slow periodic check: a fresh
                // connection is told the new set once.
                notices.Close();
            }
            // A new connection has been told nothing, whatever `notified` said.
            if (!notices.IsOpen()) {
                notified = kNothingSet;
                if (!open(notices))
                    continue;
            }
            if (!looks.IsOpen() && !open(looks))
                continue;
            if (notified != generation) {
                std::vector<Response> untagged;
                std::string error;
                // No command can be sent while in IDLE, so the IDLE is ended first.
                if (notices.Idling() && !notices.StopIdle(untagged, error))
                    continue;
                if (!polling) {
                    Reply reply = notices.Run(notifySet(mailboxes));
                    if (reply.Broken())
                        continue;
                    if (!reply.Ok()) {
                        qCWarning(lcImap) << "notifications: the server refused NOTIFY ("
                                          << reply.Describe().c_str() << ") - asking every"
                                          << options().pollInterval.count() << "ms";
                        // Once NOTIFY is refused, the worker polls every folder from then on and
                        // never sends NOTIFY SET again.
                        polling = true;
                    }
                }
                notified = generation;
                // New folders need their first look; after a reconnection
                // every folder needs one.
                dirty_.insert(mailboxes.begin(), mailboxes.end());
            }
            bool broken = false;
            // One EXAMINE and look per dirty mailbox. A mailbox whose look reported `more` stays
            // dirty, and one that is gone leaves the set.
            for (auto it = dirty_.begin(); it != dirty_.end() && !broken;) {
                const std::string mailbox = *it;
                Reply reply = looks.Run(Command("EXAMINE").String(mailbox));
                if (reply.Broken()) {
                    broken = true;
                    break;
                }
                bool more = false;
                if (!reply.Ok()) {
                    // It comes back with a LIST; a session that saw it go may
                    // keep refusing it, so the next look logs in anew.
                    watcher_.sawDeleted(mailbox);
                    // After this close the next EXAMINE runs on a closed connection, and a broken
                    // reply sends the loop back to reconnect.
                    looks.Close();
                } else {
                    Selection selection;
                    ReadSelection(reply.untagged, selection);
                    if (look(looks, mailbox, selection, true, more) == Look::Broken) {
                        broken = true;
                        break;
                    }
                }
                it = more ? std::next(it) : dirty_.erase(it);
            }
            // Mailboxes not yet looked at stay in dirty_ for the next turn, after the connections
            // are opened again.
            if (broken || stopping())
                continue;
            if (polling) {
                if (!rest(options().pollInterval))
                    break;
                dirty_.insert(mailboxes.begin(), mailboxes.end());
                continue;
            }
            std::vector<Response> untagged;
            // IDLE starts only when the connection is not already in it. A wake-up leaves notices
            // idling, so renewAt keeps its first deadline.
            if (!notices.Idling()) {
                std::string error;
                if (!notices.StartIdle(untagged, error)) {
                    if (notices.IsOpen()) {
                        qCWarning(lcImap) << "notifications:" << error.c_str() << "- asking every"
                                          << options().pollInterval.count() << "ms";
                        polling = true;
                    }
                    continue;
                }
                renewAt = Clock::now() + options().idleRenew;
                scan(untagged);
                untagged.clear();
            }
            // News from scan or `more` is looked at before waiting; notices stays in IDLE
            // meanwhile.
            if (!dirty_.empty())
                continue;
            Transport::Wait wait = await(notices, renewAt, untagged);
            scan(untagged);
            // At renewal, or when the IDLE ended by itself, DONE is sent so the next turn starts a
            // new IDLE with a new renewAt.
            if (wait == Transport::Wait::Timeout || !notices.Idling()) {
                untagged.clear();
                std::string error;
                if (notices.StopIdle(untagged, error))
                    scan(untagged);
            }
        }
        notices.Close();
        looks.Close();
    }

    std::set<std::string> dirty_;
    std::mutex nudgeMutex_;
    std::set<std::string> nudged_;
    bool freshLooks_ = false;
    std::atomic<bool> pendingNudge_{false};

    bool nudged() const override { return pendingNudge_; }
};

// An empty poster falls back to PostNewMessage.
Watcher::Watcher(Mode mode, Opener opener, IdMapper ids, Poster poster, Options options)
    : mode_(mode), opener_(std::move(opener)), ids_(std::move(ids)),
      poster_(poster ? std::move(poster) : Poster(PostNewMessage)), options_(options) {}

Watcher::~Watcher() {
    // Workers are moved out under the lock and stopped after it is released, because their threads
    // lock mutex_ and Stop waits for them.
    std::vector<std::unique_ptr<Worker>> workers;
    {
        std::lock_guard guard(mutex_);
        for (auto& [mailbox, worker] : idleWorkers_)
            workers.push_back(std::move(worker));
        idleWorkers_.clear();
        if (notifyWorker_)
            workers.push_back(std::move(notifyWorker_));
        folders_.clear();
    }
    stop(workers);
}

// Stop waits for each thread. Clearing the vector then destroys the workers, whose own Stop only
// writes a wake-up.
void Watcher::stop(std::vector<std::unique_ptr<Worker>>& workers) {
    for (auto& worker : workers)
        worker->Stop();
    workers.clear();
}

bool Watcher::Add(const void* owner, const std::string& mailbox, STOREHWND window,
                  std::uint32_t validity, std::uint32_t lastUid) {
    const std::string name = canonical(mailbox);
    bool marked = false;
    {
        std::lock_guard guard(mutex_);
        auto [it, added] = folders_.try_emplace(name);
        Folder& folder = it->second;
        // A new folder, or a known one given another non-zero UIDVALIDITY, starts from the
        // caller's last UID with no retired values. A UIDVALIDITY of 0 leaves the first look to
        // take what is there as seen.
        if (added || (validity != 0 && folder.validity != validity)) {
            folder.validity = validity;
            folder.lastUid = lastUid;
            folder.retired.clear();
            marked = validity != 0;
        }
        std::pair<const void*, STOREHWND> entry{owner, window};
        // A pair that is already registered is not added twice.
        if (std::find(folder.registrations.begin(), folder.registrations.end(), entry) ==
            folder.registrations.end())
            folder.registrations.push_back(entry);
        if (added) {
            // The generation tells a NotifyWorker that its NOTIFY set is out of date.
            ++generation_;
            try {
                if (mode_ == Mode::Idle) {
                    auto worker = std::make_unique<IdleWorker>(*this, name);
                    worker->Start();
                    idleWorkers_[name] = std::move(worker);
                } else if (!notifyWorker_) {
                    notifyWorker_ = std::make_unique<NotifyWorker>(*this);
                    notifyWorker_->Start();
                } else {
                    notifyWorker_->FoldersChanged();
                }
            } catch (...) {
                // If the worker cannot be made or started, the folder is forgotten, along with any
                // pair just added to it.
                folders_.erase(it);
                return false;
            }
        }
    }
    // marker_ is called after the lock is released.
    if (marked && marker_)
        marker_(name, validity, lastUid);
    return true;
}

void Watcher::LookAgain() {
    std::lock_guard guard(mutex_);
    // Every watched folder gets a plain look. In Notify mode all the nudges go to the one worker.
    for (const auto& [mailbox, folder] : folders_)
        if (Worker* worker = workerFor(mailbox))
            worker->Nudge(mailbox, false);
}

std::vector<std::unique_ptr<Watcher::Worker>>
Watcher::removeLocked(std::map<std::string, Folder>::iterator it) {
    std::vector<std::unique_ptr<Worker>> stopped;
    std::string mailbox = it->first;
    folders_.erase(it);
    ++generation_;
    if (auto worker = idleWorkers_.find(mailbox); worker != idleWorkers_.end()) {
        stopped.push_back(std::move(worker->second));
        idleWorkers_.erase(worker);
    }
    if (notifyWorker_) {
        // The notify worker stops with the last folder; otherwise it reloads the set.
        if (folders_.empty())
            stopped.push_back(std::move(notifyWorker_));
        else
            notifyWorker_->FoldersChanged();
    }
    return stopped;
}

bool Watcher::Remove(const void* owner, const std::string& mailbox, STOREHWND window) {
    std::vector<std::unique_ptr<Worker>> stopped;
    {
        std::lock_guard guard(mutex_);
        auto it = folders_.find(canonical(mailbox));
        // Returns false when the name is not watched or the pair is not registered. The worker
        // stops only with the last pair.
        if (it == folders_.end())
            return false;
        auto& registrations = it->second.registrations;
        auto entry = std::find(registrations.begin(), registrations.end(),
                               std::pair<const void*, STOREHWND>{owner, window});
        if (entry == registrations.end())
            return false;
        registrations.erase(entry);
        if (registrations.empty())
            stopped = removeLocked(it);
    }
    stop(stopped);
    return true;
}

void Watcher::RemoveOwner(const void* owner) {
    std::vector<std::unique_ptr<Worker>> stopped;
    {
        std::lock_guard guard(mutex_);
        for (auto it = folders_.begin(); it != folders_.end();) {
            auto& registrations = it->second.registrations;
            std::erase_if(registrations, [owner](const auto& e) { return e.first == owner; });
            if (registrations.empty()) {
                // The iterator moves on before removeLocked erases the element it pointed to.
                auto gone = it++;
                for (auto& worker : removeLocked(gone))
                    stopped.push_back(std::move(worker));
            } else {
                ++it;
            }
        }
    }
    stop(stopped);
}

bool Watcher::watching(const std::string& mailbox) {
    std::lock_guard guard(mutex_);
    return folders_.count(canonical(mailbox)) > 0;
}

void Watcher::sawDeleted(const std::string& mailbox) {
    std::lock_guard guard(mutex_);
    // The flag changes only the wording of the log when a new UIDVALIDITY is seen; startOfLook
    // clears it.
    if (auto it = folders_.find(canonical(mailbox)); it != folders_.end())
        it->second.sawDeleted = true;
}

// Returns the first UID to search, or 0 for none, and updates the folder to `validity`. `stale` is
// set for a UIDVALIDITY retired since, which is held only by an older session.
std::uint32_t Watcher::startOfLook(const std::string& mailbox, std::uint32_t validity,
                                   std::uint32_t uidNext, bool& stale) {
    stale = false;
    std::unique_lock guard(mutex_);
    auto it = folders_.find(canonical(mailbox));
    if (it == folders_.end() || validity == 0)
        return 0;
    Folder& folder = it->second;
    if (folder.retired.count(validity)) {
        qCInfo(lcImap) << "notifications: a session still holds" << mailbox.c_str()
                       << "as it was before it was made again";
        stale = true;
        return 0;
    }
    bool changed = false;
    // With uidNext 42 lastUid becomes 41, so only messages from 42 on are new. Without a uidNext,
    // lastUid is 0 and everything counts as new.
    if (folder.validity == 0) {
        // Nothing was known of it: what is there now is taken as seen.
        folder.lastUid = uidNext > 0 ? uidNext - 1 : 0;
        changed = true;
    } else if (folder.validity != validity) {
        if (folder.sawDeleted)
            qCInfo(lcImap) << "notifications:" << mailbox.c_str()
                           << "was deleted and made again: everything in it is new";
        else
            qCWarning(lcImap) << "notifications: the UIDVALIDITY of" << mailbox.c_str()
                              << "changed from" << folder.validity << "to" << validity
                              << "- it was made anew, and everything in it is new";
        // The old value is retired, so a session still holding the old mailbox is recognised as
        // stale. lastUid 0 makes every message new.
        folder.retired.insert(folder.validity);
        folder.lastUid = 0;
        changed = true;
    }
    folder.validity = validity;
    folder.sawDeleted = false;
    const std::uint32_t lastUid = folder.lastUid;
    // marker_ hears the new state after the lock is released.
    if (changed && marker_) {
        guard.unlock();
        marker_(canonical(mailbox), validity, lastUid);
    }
    // For the largest UID there is nothing past it, so 0 is returned.
    return lastUid == 0xFFFFFFFFu ? 0 : lastUid + 1;
}

bool Watcher::gateOpen() {
    // With no gate set, the store can always read. The gate is called without mutex_.
    return !gate_ || gate_();
}

// The caller holds mutex_. Returns null when the mailbox has no worker.
Watcher::Worker* Watcher::workerFor(const std::string& mailbox) {
    if (mode_ == Mode::Notify)
        return notifyWorker_.get();
    auto found = idleWorkers_.find(mailbox);
    return found == idleWorkers_.end() ? nullptr : found->second.get();
}

std::vector<Watcher::Watched> Watcher::Mailboxes() {
    std::lock_guard guard(mutex_);
    std::vector<Watched> out;
    for (const auto& [mailbox, folder] : folders_)
        out.push_back({mailbox, folder.validity, folder.lastUid});
    return out;
}

// A check made elsewhere reports a mailbox's state, and the worker is nudged to match. A mailbox
// that is gone, or has an unknown UIDVALIDITY that was not retired, needs a new session. A known
// one with lastUid 41 and uidNext 43 needs only a look, because 42 > 41.
void Watcher::Checked(const std::string& mailbox, bool exists, std::uint32_t validity,
                      std::uint32_t uidNext) {
    std::lock_guard guard(mutex_);
    const std::string name = canonical(mailbox);
    auto it = folders_.find(name);
    if (it == folders_.end())
        return;
    Folder& folder = it->second;
    Worker* worker = workerFor(name);
    if (!worker)
        return;
    if (!exists) {
        if (!folder.sawDeleted)
            qCInfo(lcImap) << "notifications: the folder" << name.c_str() << "is gone";
        folder.sawDeleted = true;
        worker->Nudge(name, true);
    } else if (validity != 0 && folder.validity != 0 && validity != folder.validity &&
               !folder.retired.count(validity)) {
        qCInfo(lcImap) << "notifications: the folder" << name.c_str()
                       << "has another UIDVALIDITY than the one watched";
        worker->Nudge(name, true);
    } else if (folder.validity == 0 ||
               (validity == folder.validity && uidNext > 0 && uidNext - 1 > folder.lastUid)) {
        worker->Nudge(name, false);
    }
}

// Decides whether a NOTIFY STATUS calls for a look. A different UIDVALIDITY does, and so does a
// missing UIDNEXT, since nothing then rules news out. With lastUid 41, a UIDNEXT of 42 does not.
bool Watcher::mayHaveNew(const std::string& mailbox, std::uint32_t validity,
                         std::uint32_t uidNext) {
    std::lock_guard guard(mutex_);
    auto it = folders_.find(canonical(mailbox));
    if (it == folders_.end())
        return false;
    const Folder& folder = it->second;
    if (validity != 0 && validity != folder.validity)
        return true;
    return uidNext == 0 || uidNext - 1 > folder.lastUid;
}

void Watcher::announce(const std::string& mailbox, std::uint32_t validity,
                       std::vector<std::uint32_t> uids) {
    // Sorted and without duplicates, so uids.back() is the highest UID.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::vector<STOREHWND> windows;
    {
        std::lock_guard guard(mutex_);
        auto it = folders_.find(canonical(mailbox));
        // A look made under another UIDVALIDITY belongs to a mailbox that has since been made
        // anew, so it is dropped.
        if (it == folders_.end() || it->second.validity != validity)
            return;
        Folder& folder = it->second;
        // UIDs at or below lastUid were announced already, for instance by an earlier look.
        std::erase_if(uids, [&](std::uint32_t uid) { return uid <= folder.lastUid; });
        if (uids.empty())
            return;
        folder.lastUid = uids.back();
        // A window registered by more than one owner still gets each id once.
        for (const auto& [owner, window] : folder.registrations)
            if (std::find(windows.begin(), windows.end(), window) == windows.end())
                windows.push_back(window);
    }
    if (marker_)
        marker_(canonical(mailbox), validity, uids.back());
    for (std::uint32_t uid : uids) {
        MESSAGEID id = ids_(canonical(mailbox), validity, uid);
        // lastUid has already moved past this UID, so its missing id is not asked for again.
        if (id == 0) {
            qCWarning(lcImap) << "notifications: no message id for UID" << uid << "of"
                              << mailbox.c_str();
            continue;
        }
        for (STOREHWND window : windows)
            poster_(window, id);
    }
}

// The generation is read under the same lock as the names, so the two always match.
std::vector<std::string> Watcher::mailboxes(std::uint64_t& generation) {
    std::lock_guard guard(mutex_);
    generation = generation_;
    std::vector<std::string> names;
    for (const auto& [mailbox, folder] : folders_)
        names.push_back(mailbox);
    return names;
}

} // namespace imap
} // namespace platform
