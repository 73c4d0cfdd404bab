#pragma once
// The mail store on an IMAP server, as the store's objects use it: folders
// with stable local ids, special folders, and the messages of a folder by
// their ids, all carried out on the session's connection; and the watcher
// behind the folders' notifications.
//
// Folders. The folders directly under the account's root are the mailboxes
// of the personal namespace one level down (LIST "" "PREFIX%"), INBOX
// first, then in the order of their local ids; their display names are the
// mailbox names without the prefix, decoded from modified UTF-7. Mailboxes
// that cannot hold messages (\Noselect, \NonExistent) are not listed. A new
// folder is made at that level (CREATE, then SUBSCRIBE so that mail clients
// show it); a name with the hierarchy delimiter, a line break or a LIST
// wildcard, or the name INBOX, is refused.
//
// Special folders: INBOX is the inbox; the deleted, sent and drafts folders
// are the mailboxes the server marks \Trash, \Sent and \Drafts (SPECIAL-USE,
// which may lie deeper, like "[Gmail]/Trash"); where the server marks none,
// the special-folder file of the local state names a top-level folder, and
// the outbox always comes from that file. A special folder that does not
// exist is made when it is first opened.
//
// Messages: ids are the UIDs under the mailbox's UIDVALIDITY, through the
// local state's epochs (LocalState); every operation selects the mailbox,
// which checks the UIDVALIDITY, and an id of another epoch names no message.
// Texts are read with BODY.PEEK[], so nothing is marked read. Moves use UID
// MOVE; without MOVE, UID COPY, STORE +FLAGS (\Deleted) and UID EXPUNGE of
// that one message (UIDPLUS); without UIDPLUS either, the copy's original
// is left marked \Deleted for the mail client to expunge (a plain EXPUNGE
// would also remove what the user marked).
//
// Without the server. A store opened with `openOffline` (the store library
// does) opens when the server cannot be reached (no connection, no secure
// handshake; a refused certificate or login still fails): it works from
// what the server told when it was last reached (LocalState's
// tarnix-server), connects in the background with a pause that grows from
// the watcher's firstPause to its maxPause, and catches up once it gets
// through. Until then nothing waits for the server: folders come from the
// local state; reading answers "no such message", walks find an empty
// folder, moves and deletions answer S_FALSE (nothing done), counts are 0,
// a new message is refused; each such call leaves one log line.
// Notifications registered meanwhile start from the highest UID announced
// before (tarnix-seen), so what arrived meanwhile is announced once when
// the server answers, as after a lost connection. (On a start without the
// server, the messages that arrived since the folder was last watched
// cannot be told from those that arrived since the start: all of them are
// announced.)
//
// Provisional folders. A folder that cannot be named without the server (a
// special folder on a first start with nothing recorded, a folder made
// while the server cannot be reached) is given a provisional id (from
// LocalState::kProvisionalIds) and bound to its mailbox when the server
// answers: the special folder it marks (made when missing), or the folder
// of that name (made when missing). Notifications registered on it start
// then, from what is there at that moment. A folder asked to be made is
// listed meanwhile; if the process ends before the server answers, it is
// not made, and that is logged.
//
// Keeping watch. A thread of the store checks the watched folders from the
// command connection every `checkInterval` (STATUS UIDVALIDITY UIDNEXT):
// a deleted folder, or one made again under a new UIDVALIDITY, is then
// noticed even where the server never tells an IDLE that holds it (see
// Watcher::Checked).
#include "platform/store/imap/imapaccount.h"
#include "platform/store/imap/imapsession.h"
#include "platform/store/imap/imapwatcher.h"
#include "platform/store/imap/localstate.h"
#include "platform/store/storeapi.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::imap {

struct StoreOptions {
    Session::Options session;
    Watcher::Options watcher;
    Watcher::Poster poster;         // empty: WM_NEWMSGS through the window layer
    QList<QSslCertificate> extraCa; // tests
    bool openOffline = false;       // see "Without the server" above
    std::chrono::milliseconds checkInterval{std::chrono::minutes(1)};
};

class ImapStore {
public:
    struct Folder {
        STOREFOLDERID id = 0;
        std::string mailbox; // the server's name
        std::string display; // the name the store shows
        int kind = -1;       // special folder kind, -1 for none
        std::uint32_t total = 0;
        std::uint32_t unread = 0;
        bool provisional = false; // not bound to a mailbox yet (`mailbox` is empty)
    };
    struct Message {
        MESSAGEID id;
        std::uint64_t size;
    };
    // Where a special folder came from (for `tarnix store account test`).
    enum class SpecialSource { Inbox, SpecialUse, File, Missing };

    ImapStore(Endpoint endpoint, std::string stateFolder, StoreOptions options = {});
    ~ImapStore();
    ImapStore(const ImapStore&) = delete;
    ImapStore& operator=(const ImapStore&) = delete;

    // Logs in and reads the server's special folders; false and why (see
    // "Without the server" above for `openOffline`).
    bool Open(std::string& error);
    Session& session() { return *session_; }
    LocalState& local() { return local_; }
    Watcher::Mode NotificationMode() const;
    bool Online() const { return session_ && session_->Online(); }

    // The folder a provisional id stands for, once it is bound (binding it
    // now when the server can be reached); false meanwhile.
    bool Bind(STOREFOLDERID id, Folder& folder);

    HRESULT TopLevelFolders(std::vector<Folder>& folders);
    HRESULT FolderById(STOREFOLDERID id, Folder& folder);
    // The special folder; `create` makes a missing one.
    HRESULT SpecialFolder(int kind, bool create, Folder& folder, SpecialSource* source = nullptr);
    HRESULT CreateFolder(const std::string& display, Folder& folder);
    int SpecialKindOf(const std::string& mailbox);
    HRESULT Counts(const std::string& mailbox, std::uint32_t& total, std::uint32_t& unread);

    // The folder's messages in id order, with their sizes.
    HRESULT Messages(const std::string& mailbox, std::vector<Message>& messages);
    // The texts of those ids that are still there.
    HRESULT Texts(const std::string& mailbox, const std::vector<MESSAGEID>& ids,
                  std::map<MESSAGEID, std::string>& texts);
    // S_FALSE when the folder has no such message.
    HRESULT Text(const std::string& mailbox, MESSAGEID id, std::string& text);
    HRESULT Append(const std::string& mailbox, const std::string& text, MESSAGEID& id);
    HRESULT Delete(const std::string& mailbox, MESSAGEID id);
    HRESULT Move(const std::string& from, const std::string& to, MESSAGEID id);
    HRESULT Copy(const std::string& from, const std::string& to, MESSAGEID id);

    HRESULT Register(const void* owner, const Folder& folder, STOREHWND window);
    HRESULT Unregister(const void* owner, const Folder& folder, STOREHWND window);
    void RemoveOwner(const void* owner);

    // Whether createFolder takes the name (see above).
    bool IsValidFolderName(const std::string& display) const;

private:
    struct Listed {
        std::string mailbox;
        std::vector<std::string> attributes; // upper case
        bool hasCounts = false;
        std::uint32_t total = 0, unread = 0;
    };
    struct Provisional {
        int kind = -1;       // a special folder, or
        std::string display; // a folder of this name
        std::string mailbox; // once bound
        std::vector<std::pair<const void*, STOREHWND>> registrations;
    };
    enum class Ran { Done, Offline };

    // Runs the job on the command connection; Offline when the session is
    // offline, or went offline during the job (it lost the connection and
    // could not get it back).
    Ran run(const Session::Job& job);
    // One log line for a call answered without the server.
    void offline(const char* what, const std::string& mailbox = {}) const;

    bool list(Session::Link& link, const std::string& pattern, bool specialUse, bool counts,
              std::vector<Listed>& out);
    HRESULT readSpecialUse();
    HRESULT listTopLevel(std::vector<Folder>& folders);
    void rememberFacts();
    bool listedBefore(const std::string& mailbox);

    Folder provisional(int kind, const std::string& display);
    bool resolve(STOREFOLDERID id);
    void resolvePending();
    HRESULT findOrCreate(const std::string& display, Folder& folder);
    HRESULT registerMailbox(const void* owner, const std::string& mailbox, STOREHWND window);
    HRESULT registerFromMark(const void* owner, const std::string& mailbox, STOREHWND window);

    void keep();
    void nudgeKeeper();
    void reached();
    void checkWatched();
    std::string displayOf(const std::string& mailbox) const;
    bool mailboxOf(const std::string& display, std::string& mailbox) const;
    Folder folderOf(const std::string& mailbox);
    // Selects the mailbox and turns the id into its UID; E_FAIL when the
    // mailbox cannot be selected, S_FALSE when the id is of another epoch.
    HRESULT resolve(Session::Link& link, const std::string& mailbox, MESSAGEID id,
                    std::uint32_t& uid, Selection& selection);
    // Whether the UID is (still) in the selected mailbox.
    HRESULT present(Session::Link& link, std::uint32_t uid, bool& there);
    // resolve() to a UID that is still in the mailbox, which is then
    // selected; false for anything else.
    bool resolvePresent(Session::Link& link, const std::string& mailbox, MESSAGEID id,
                        std::uint32_t& uid, Selection& selection);
    // Whether `to` already holds a copy of the message (same Message-ID,
    // arrival time and size): a move cut off by a broken line may have
    // copied it and not yet removed the original. Leaves `from` selected;
    // false when that cannot be done.
    bool copiedBefore(Session::Link& link, const std::string& from, const Selection& selection,
                      std::uint32_t uid, const std::string& to, bool& copied);
    // Deleting a message, and the second half of a move by copying: marks
    // it deleted and expunges it where UIDPLUS allows; false when it cannot
    // be marked.
    bool removeMessage(Session::Link& link, const std::string& mailbox, std::uint32_t uid);
    // The texts (or, without `texts`, just the presence) of UIDs of the
    // selected mailbox; `allThere` tells whether every one was found.
    HRESULT fetch(Session::Link& link, std::vector<std::uint32_t> uids, bool texts,
                  std::map<std::uint32_t, std::string>& found, bool* allThere = nullptr);
    Watcher& watcher();

    Endpoint endpoint_;
    LocalState local_;
    StoreOptions options_;
    std::unique_ptr<Session> session_;
    mutable std::mutex mutex_;
    ServerFacts facts_; // what is known of the server now (the special folders it marks ...)
    ServerFacts saved_; // as last written to the local state
    bool factsKnown_ = false;
    std::map<STOREFOLDERID, Provisional> provisional_;
    STOREFOLDERID nextProvisional_ = LocalState::kProvisionalIds;
    std::mutex resolveMutex_;
    std::unique_ptr<Watcher> watcher_;

    std::thread keeper_;
    std::mutex keeperMutex_;
    std::condition_variable keeperWake_;
    bool keeperStop_ = false;
    bool keeperNudged_ = false;
};

// The store namespace class over the configured IMAP account.
HRESULT CreateImapNamespace(REFIID iid, void** object);
// The same over a given endpoint and state folder (tests).
HRESULT CreateImapNamespaceFor(Endpoint endpoint, std::string stateFolder, StoreOptions options,
                               REFIID iid, void** object);

} // namespace platform::imap
