#pragma once
// What the store over IMAP keeps on this machine for one account, in a
// folder of its own (see LocalStateFolder), shared by every process of the
// user (the program, the front end) under a lock file:
//
//   tarnix-folders          "ID MAILBOX" lines: stable 32-bit folder ids.
//                           INBOX is 1; every other mailbox gets the next id
//                           the first time the store sees it, for good.
//   tarnix-uidvalidity      "VALIDITY OFFSET RESERVED MAILBOX" lines: the
//                           message id epochs (below).
//   tarnix-special-folders  which mailbox is which special folder, for
//                           servers that do not say (no SPECIAL-USE).
//   tarnix-server           what the server told when it was last reached:
//                           its capabilities, its personal namespace, the
//                           special folders it marks and the folders
//                           directly under the root. The store opens on it
//                           (and the program starts) while the server cannot
//                           be reached.
//   tarnix-seen             "VALIDITY UID MAILBOX" lines: per watched
//                           mailbox the highest UID announced under that
//                           UIDVALIDITY, where notifications catch up from
//                           when the store opened without the server.
//
// Message ids. A message id is the server's UID, as long as the mailbox
// keeps its UIDVALIDITY. When the server gives a mailbox a new UIDVALIDITY
// (it was deleted and made again, or rebuilt), its UIDs start again and UID
// 5 of the new mailbox is another message than UID 5 of the old one; yet the
// program may still hold ids from before (a notification, a walk). So every
// UIDVALIDITY of a mailbox is an epoch with an offset: id = OFFSET + UID. The
// first epoch has the offset 0 (ids are the UIDs); a later one starts past
// every id the epochs before may have given (RESERVED: the highest UID an
// epoch has given ids for, rounded up by kReserveStep so that the file is
// written once per thousands of messages, not for each). An id therefore
// names one message of one epoch for good, and an id of an epoch that is
// not the mailbox's current one names nothing.
//
// Files are appended to under "tarnix-state.lock" and read again whenever
// another process has changed them.
#include "platform/store/storeapi.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::imap {

// What the server told when it was last reached (tarnix-server).
struct ServerFacts {
    std::vector<std::string> capabilities; // upper case
    std::string prefix;                    // of the personal namespace
    char delimiter = '/';                  // 0 for a flat server
    std::map<int, std::string> specialUse; // kind -> mailbox, as the server marks them
    std::vector<std::string> topLevel;     // mailboxes directly under the root, as last listed
    bool operator==(const ServerFacts&) const = default;
};

// Where the notifications of a mailbox stand (tarnix-seen).
struct SeenMark {
    std::uint32_t validity = 0; // 0: none recorded
    std::uint32_t uid = 0;      // the highest UID announced under it
};

class LocalState {
public:
    static constexpr STOREFOLDERID kInboxId = 1;
    // Folder ids from here on are never recorded: the store gives them to
    // folders it cannot name yet (see ImapStore).
    static constexpr STOREFOLDERID kProvisionalIds = 0xFFFF0000u;
    static constexpr std::uint32_t kReserveStep = 4096;

    explicit LocalState(std::string dir);
    const std::string& dir() const { return dir_; }

    // Makes the folder (mode 0700) and writes the special-folder file when
    // it is missing.
    bool Open(std::string& error);

    // The mailbox's folder id, given now when it has none; 0 when no id can
    // be recorded.
    STOREFOLDERID FolderId(const std::string& mailbox);
    bool MailboxOf(STOREFOLDERID id, std::string& mailbox);

    // The id of a UID of the mailbox under that UIDVALIDITY; 0 when none can
    // be given (ids of the mailbox used up, the file cannot be written).
    MESSAGEID IdOf(const std::string& mailbox, std::uint32_t validity, std::uint32_t uid);
    // The UID an id stands for when the mailbox's UIDVALIDITY is `validity`;
    // false for an id of another epoch (a message of the mailbox as it was
    // before), which names nothing now.
    bool UidOf(const std::string& mailbox, std::uint32_t validity, MESSAGEID id,
               std::uint32_t& uid);

    // The mailbox display name the special-folder file gives for a kind
    // (FOLDER_OUTBOX ...), empty when it names none.
    std::string SpecialName(int kind);

    // False when the server was never reached from this machine (or the
    // file cannot be read).
    bool LoadFacts(ServerFacts& facts);
    bool SaveFacts(const ServerFacts& facts);

    SeenMark LoadSeen(const std::string& mailbox);
    // Records the mark; under the same UIDVALIDITY it never goes down (two
    // processes may watch the same mailbox).
    bool SaveSeen(const std::string& mailbox, SeenMark mark);

private:
    struct Epoch {
        std::uint32_t validity;
        std::uint64_t offset;
        std::uint64_t reserved;
    };
    struct FileState {
        ino_t inode = 0;
        off_t size = -1;
    };

    bool changed(const std::string& path, FileState& state);
    void readFoldersLocked();
    void readEpochsLocked();
    Epoch* findLocked(const std::string& mailbox, std::uint32_t validity);
    bool appendLocked(const std::string& file, const std::string& line);

    std::string dir_;
    std::mutex mutex_;
    std::map<std::string, STOREFOLDERID> folders_;
    std::map<std::string, std::vector<Epoch>> epochs_;
    FileState foldersFile_;
    FileState epochsFile_;
};

} // namespace platform::imap
