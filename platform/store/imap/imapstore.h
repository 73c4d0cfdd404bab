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
#include "platform/store/imap/imapaccount.h"
#include "platform/store/imap/imapsession.h"
#include "platform/store/imap/imapwatcher.h"
#include "platform/store/imap/localstate.h"
#include "platform/store/storeapi.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::imap {

struct StoreOptions {
    Session::Options session;
    Watcher::Options watcher;
    Watcher::Poster poster;         // empty: WM_NEWMSGS through the window layer
    QList<QSslCertificate> extraCa; // tests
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

    // Logs in and reads the server's special folders; false and why.
    bool Open(std::string& error);
    Session& session() { return *session_; }
    LocalState& local() { return local_; }
    Watcher::Mode NotificationMode() const;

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

    HRESULT Register(const void* owner, const std::string& mailbox, STOREHWND window);
    HRESULT Unregister(const void* owner, const std::string& mailbox, STOREHWND window);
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
    bool list(Session::Link& link, const std::string& pattern, bool specialUse, bool counts,
              std::vector<Listed>& out);
    HRESULT readSpecialUse();
    std::string displayOf(const std::string& mailbox) const;
    bool mailboxOf(const std::string& display, std::string& mailbox) const;
    Folder folderOf(const std::string& mailbox);
    // Selects the mailbox and turns the id into its UID; E_FAIL when the
    // mailbox cannot be selected, S_FALSE when the id is of another epoch.
    HRESULT resolve(Session::Link& link, const std::string& mailbox, MESSAGEID id,
                    std::uint32_t& uid, Selection& selection);
    // Whether the UID is (still) in the selected mailbox.
    HRESULT present(Session::Link& link, std::uint32_t uid, bool& there);
    // The texts (or, without `texts`, just the presence) of UIDs of the
    // selected mailbox; `allThere` tells whether every one was found.
    HRESULT fetch(Session::Link& link, std::vector<std::uint32_t> uids, bool texts,
                  std::map<std::uint32_t, std::string>& found, bool* allThere = nullptr);
    Watcher& watcher();

    Endpoint endpoint_;
    LocalState local_;
    StoreOptions options_;
    std::unique_ptr<Session> session_;
    std::mutex mutex_;
    std::map<int, std::string> specialUse_; // kind -> mailbox, as the server marks them
    std::unique_ptr<Watcher> watcher_;
};

// The store namespace class over the configured IMAP account.
HRESULT CreateImapNamespace(REFIID iid, void** object);
// The same over a given endpoint and state folder (tests).
HRESULT CreateImapNamespaceFor(Endpoint endpoint, std::string stateFolder, StoreOptions options,
                               REFIID iid, void** object);

} // namespace platform::imap
