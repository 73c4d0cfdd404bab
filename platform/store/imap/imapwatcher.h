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
// start again. If the watcher saw the mailbox deleted meanwhile (a LIST
// with \NonExistent, or EXAMINE refused), the new mailbox is a new folder
// and everything in it arrived after the deletion: all of it is announced.
// Otherwise (the server rebuilt the mailbox, or it was deleted and made
// again while the watcher was not connected) what is in it now cannot be
// told from what was there before, and is taken as seen: nothing is
// announced that might be an old message, and the change is logged.
// Announced ids are the store's message ids (see LocalState): an id given
// before the change never names a message after it.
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

    enum class Mode { Notify, Idle };
    using Options = WatcherOptions;

    // The default poster posts WM_NEWMSGS through the window layer.
    Watcher(Mode mode, Opener opener, IdMapper ids, Poster poster = {}, Options options = {});
    ~Watcher(); // stops and joins every thread
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    Mode mode() const { return mode_; }

    // Registers `window` for the mailbox on behalf of `owner` (a folder
    // object). `lastUid` is the highest UID already there under `validity`:
    // those messages are not announced.
    bool Add(const void* owner, const std::string& mailbox, STOREHWND window,
             std::uint32_t validity, std::uint32_t lastUid);
    // False when that registration does not exist.
    bool Remove(const void* owner, const std::string& mailbox, STOREHWND window);
    void RemoveOwner(const void* owner);

private:
    struct Folder {
        std::uint32_t validity = 0;
        std::uint32_t lastUid = 0;
        bool sawDeleted = false;
        std::vector<std::pair<const void*, STOREHWND>> registrations;
    };
    class Worker;
    class IdleWorker;
    class NotifyWorker;

    // Called by the workers.
    bool watching(const std::string& mailbox);
    void sawDeleted(const std::string& mailbox);
    // After EXAMINE: settles a changed UIDVALIDITY; answers the first UID to
    // look for (0: the folder is no longer watched).
    std::uint32_t startOfLook(const std::string& mailbox, std::uint32_t validity,
                              std::uint32_t uidNext);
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

    std::mutex mutex_;
    std::map<std::string, Folder> folders_;
    std::uint64_t generation_ = 0; // changes whenever the set of folders does
    std::map<std::string, std::unique_ptr<Worker>> idleWorkers_;
    std::unique_ptr<Worker> notifyWorker_;
};

} // namespace platform::imap
