#pragma once
// The store's new-message notifications over IMAP: threads of the store
// layer that keep connections of their own to the server and post
// WM_NEWMSGS (message id in wParam) to every window registered on a folder,
// once for every message that appears in it, whoever put it there (another
// client's APPEND, COPY or MOVE, or this store's own).
//
// How the server is watched: where it offers NOTIFY, one thread with two
// connections: one that has asked to be told of new messages in every
// watched mailbox (STATUS responses) and of mailboxes made and deleted (LIST
// responses) and waits in IDLE, and one on which the new messages are looked
// up. Where it does not, one thread per watched mailbox, with a connection
// that has the mailbox open (EXAMINE) and waits in IDLE for EXISTS. A server
// without IDLE is asked every pollInterval. An IDLE is ended and started
// again before the server's 30-minute limit (idleRenew).
//
// What counts as new is decided by UIDs, not by the events: per folder the
// watcher keeps the highest UID it has announced; an event only says "look
// again", and a look announces every message with a higher UID, in UID
// order, and raises the mark. A lost connection, a BYE or a server restart
// is answered by connecting again after a pause that doubles from
// firstPause up to maxPause; the first look after that catches up from the
// mark, so nothing that arrived meanwhile is missed and nothing is announced
// twice.
//
// UIDVALIDITY. When a mailbox comes back with another UIDVALIDITY, its UIDs
// start again: the mailbox was deleted and made again (by another client,
// perhaps while the watcher was not connected, or without the server
// telling an IDLE that holds the old one), so everything in it arrived
// after the deletion and all of it is announced. (A server that rebuilds a
// mailbox under a new UIDVALIDITY makes its messages look new too; that is
// logged, and classifying them again is the safer mistake.) A session that
// still holds the mailbox as it was, and reports the old UIDVALIDITY again,
// is not believed. Announced ids are the store's message ids (see
// LocalState): an id given before the change never names a message after
// it.
//
// A mailbox registered without a UIDVALIDITY (the store opened while the
// server could not be reached, and nothing was recorded of the mailbox)
// takes what is in it at the first look as seen.
//
// The store checks the watched mailboxes now and then from its command
// connection (Checked): a mailbox that is gone, has another UIDVALIDITY or
// has UIDs past the last announced is looked at again, on a fresh
// connection where its UIDVALIDITY changed. Before it announces anything
// the watcher asks the store whether it can read what it announces (the
// gate): a watcher that got through to the server first does not announce
// messages that the program then cannot read.
#include "platform/store/imap/imapconnection.h"
#include "platform/store/storeapi.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform::imap {

struct WatcherOptions {
    std::chrono::milliseconds idleRenew{std::chrono::minutes(25)};
    std::chrono::milliseconds firstPause{250};
    std::chrono::milliseconds maxPause{std::chrono::seconds(30)};
    std::chrono::milliseconds pollInterval{std::chrono::seconds(30)};
    Connection::Timeouts timeouts;
};

class Watcher {
public:
    using Poster = std::function<void(STOREHWND window, MESSAGEID id)>;
    // Opens a connection on the calling thread (the watcher's own).
    using Opener = std::function<bool(Connection& connection, std::string& error)>;
    // The store's message id of a UID (see LocalState::IdOf); 0: none.
    using IdMapper = std::function<MESSAGEID(const std::string& mailbox, std::uint32_t validity,
                                             std::uint32_t uid)>;

    // Whether the store can read what is about to be announced (see above).
    using Gate = std::function<bool()>;
    // Called whenever the highest UID announced (or taken as seen) of a
    // mailbox changes, so that the store can record it.
    using Marker =
        std::function<void(const std::string& mailbox, std::uint32_t validity, std::uint32_t uid)>;

    enum class Mode { Notify, Idle };
    using Options = WatcherOptions;

    struct Watched {
        std::string mailbox;
        std::uint32_t validity = 0;
        std::uint32_t lastUid = 0;
    };

    // The default poster posts WM_NEWMSGS through the window layer.
    Watcher(Mode mode, Opener opener, IdMapper ids, Poster poster = {}, Options options = {});
    ~Watcher(); // stops and joins every thread
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    Mode mode() const { return mode_; }

    // Set before the first Add.
    void SetGate(Gate gate) { gate_ = std::move(gate); }
    void SetMarker(Marker marker) { marker_ = std::move(marker); }

    // Registers `window` for the mailbox on behalf of `owner` (a folder
    // object). `lastUid` is the highest UID already there under `validity`:
    // those messages are not announced.
    bool Add(const void* owner, const std::string& mailbox, STOREHWND window,
             std::uint32_t validity, std::uint32_t lastUid);
    // False when that registration does not exist.
    bool Remove(const void* owner, const std::string& mailbox, STOREHWND window);
    void RemoveOwner(const void* owner);

    // Every mailbox looked at again now (a worker that waits to connect
    // again tries at once): the store can reach the server again.
    void LookAgain();
    // The watched mailboxes and where they stand.
    std::vector<Watched> Mailboxes();
    // What a STATUS of the mailbox found (`exists` false: the server says
    // there is no such mailbox); see above.
    void Checked(const std::string& mailbox, bool exists, std::uint32_t validity,
                 std::uint32_t uidNext);

private:
    struct Folder {
        std::uint32_t validity = 0; // 0: the first look decides
        std::uint32_t lastUid = 0;
        bool sawDeleted = false;
        std::set<std::uint32_t> retired; // UIDVALIDITYs it had before
        std::vector<std::pair<const void*, STOREHWND>> registrations;
    };
    class Worker;
    class IdleWorker;
    class NotifyWorker;

    // Called by the workers.
    bool watching(const std::string& mailbox);
    void sawDeleted(const std::string& mailbox);
    // After EXAMINE: settles a changed UIDVALIDITY; answers the first UID to
    // look for (0: the folder is no longer watched, or `stale`: the session
    // holds the mailbox as it was before it was made again).
    std::uint32_t startOfLook(const std::string& mailbox, std::uint32_t validity,
                              std::uint32_t uidNext, bool& stale);
    bool gateOpen();
    void mark(const std::string& mailbox, std::uint32_t validity, std::uint32_t uid);
    Worker* workerFor(const std::string& mailbox);
    // Whether a STATUS (or a LIST) means the folder has something new.
    bool mayHaveNew(const std::string& mailbox, std::uint32_t validity, std::uint32_t uidNext);
    void announce(const std::string& mailbox, std::uint32_t validity,
                  std::vector<std::uint32_t> uids);
    std::vector<std::string> mailboxes(std::uint64_t& generation);

    std::vector<std::unique_ptr<Worker>> removeLocked(std::map<std::string, Folder>::iterator it);
    static void stop(std::vector<std::unique_ptr<Worker>>& workers);

    const Mode mode_;
    Opener opener_;
    IdMapper ids_;
    Poster poster_;
    Options options_;
    Gate gate_;
    Marker marker_;

    std::mutex mutex_;
    std::map<std::string, Folder> folders_;
    std::uint64_t generation_ = 0; // changes whenever the set of folders does
    std::map<std::string, std::unique_ptr<Worker>> idleWorkers_;
    std::unique_ptr<Worker> notifyWorker_;
};

} // namespace platform::imap
