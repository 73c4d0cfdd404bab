#pragma once
// The mail reader's view of the store: its top-level folders, the rows of a
// folder, a message's source, and the two ways a message leaves a folder.
// Everything goes through the store library (TStorvane), like every other
// program of Tarnix; no file of the store is touched here. Display-free.
//
// One folder handle is kept open per folder that was looked at; a walk
// through a folder uses a handle of its own, closed at its end, because the
// store allows one walk per handle.
#include "integration/unStorvane.h"
#include "reader/MessageFormat.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace reader {

class MailFolders {
public:
    // The store's special names of the folder a deleted message goes to and
    // of the Inbox.
    static constexpr const char* kDeleted = "Deleted";
    static constexpr const char* kInbox = "Inbox";

    explicit MailFolders(std::unique_ptr<TStorvane> store);
    ~MailFolders(); // closes the folders and the store
    MailFolders(const MailFolders&) = delete;
    MailFolders& operator=(const MailFolders&) = delete;

    // Loads the store library and opens the store; false when it is missing.
    bool Open();
    bool IsOpen() const { return FStore->Loaded(); }

    std::vector<std::string> FolderNames();
    // Whether the folder (by display name) is the store's deleted folder, or
    // its Inbox, as the store maps its special folders.
    bool IsDeletedFolder(const std::string& name);
    bool IsInboxFolder(const std::string& name);

    // The rows of the folder in the store's order; empty when it cannot be opened.
    std::vector<MessageSummary> Messages(const std::string& folder);
    std::int32_t MessageCount(const std::string& folder);
    // The message's source, "" when the folder has no such message.
    std::string Source(const std::string& folder, std::uint32_t id);
    // The row of one message, false when it is not there.
    bool Summary(const std::string& folder, std::uint32_t id, MessageSummary& summary);

    // Moves the message into the store's deleted folder.
    void MoveToDeleted(const std::string& folder, std::uint32_t id);
    // Removes the message for good (a message deleted in the deleted folder).
    void DeleteForGood(const std::string& folder, std::uint32_t id);

    // Asks the store to post its new-message notification for the folder to
    // `window`; the registration of the window before it ends.
    void Watch(const std::string& folder, std::uint32_t window);
    void StopWatching();

private:
    bool IsSpecialFolder(const std::string& name, const char* specialName);
    std::uint32_t Handle(const std::string& folder);

    std::unique_ptr<TStorvane> FStore;
    std::map<std::string, std::uint32_t> FHandles;
    std::string FWatchedFolder;
    std::uint32_t FWatcher = 0;
};

} // namespace reader
