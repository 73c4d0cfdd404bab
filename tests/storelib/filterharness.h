#pragma once
// The program's automatic filtering and its mark transit, done at the
// store library's level with the real library, the real spam manager and
// real windows, as the program's inbox watch and settings window do them:
//
//   - opened like the program: "Deleted", "Spam", "Spam (filtered)" and
//     "Inbox" (each made when missing), the Deleted folder registered to one
//     window and the Inbox to another;
//   - a new Inbox message: its text (up to 300000 characters) is classified,
//     and spam is moved to "Spam (filtered)";
//   - a new message in the Deleted folder: with a "Spam" mark pending it is
//     taught as spam and moved to "Spam"; with a "Not spam" mark pending it
//     is taught as good mail and moved back to the Inbox, where it arrives
//     again; without a mark it is left alone.
//
// The spam manager knows two senders: mail from kSpammer is spam (black
// list), mail from kFriend is good (white list); teaching moves a sender
// between the lists. Everything that happens is counted per Subject.
//
// Notifications are window messages: they are handled while the test lets
// the main thread handle its events (testing_qt::PumpUntil). The harness
// makes a knowledge folder of its own the current folder while it lives.
#include "engine/unSpamManager.h"
#include "platform/win/winapi.h"
#include "tests/storelib/storvane_library.h"

#include <QTimer>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace imaptesting {

class FilterHarness {
public:
    static constexpr const char* kSpammer = "spammer@example.com";
    static constexpr const char* kFriend = "friend@example.org";

    struct Tally {
        int classified = 0;
        int filtered = 0; // moved to "Spam (filtered)"
        int learnedSpam = 0;
        int learnedGood = 0;
        int markedSpamMoved = 0; // moved from Deleted to "Spam"
        int returned = 0;        // moved from Deleted back to the Inbox
        bool lastVerdict = false;
        std::chrono::steady_clock::time_point lastHandled{};
    };

    FilterHarness();
    ~FilterHarness();
    FilterHarness(const FilterHarness&) = delete;
    FilterHarness& operator=(const FilterHarness&) = delete;

    // False, and why, when the store or a folder could not be opened.
    bool Ready(std::string& why) const;

    // What the toolbar's "Spam" and "Not spam" commands count before the
    // mail client deletes the message.
    void MarkSpam() { ++pendingSpam_; }
    void MarkNotSpam() { ++pendingNotSpam_; }

    const std::map<std::string, Tally>& tally() const { return tally_; }
    int InboxNotifications() const { return inboxNotifications_; }
    int DeletedNotifications() const { return deletedNotifications_; }
    // Message boxes the library showed.
    std::vector<std::string> Boxes() { return boxes_.take(); }

    storetesting::StorvaneLibrary& library() { return library_; }
    storvane::StoreHandle store() const { return store_; }
    storvane::FolderHandle folder(const std::string& name) const;

private:
    void onInbox(std::uint32_t id);
    void onDeleted(std::uint32_t id);
    void retryUnread();
    void moveToFiltered(std::uint32_t id, Tally& tally);

    std::filesystem::path previousFolder_;
    std::filesystem::path knowledgeFolder_;
    storetesting::BoxRecorder boxes_;
    storetesting::StorvaneLibrary library_;
    TMemoryCounters counters_;
    TSortedTextList black_, white_;
    std::unique_ptr<TSpamManager> manager_;
    storvane::StoreHandle store_ = 0;
    std::map<std::string, storvane::FolderHandle> folders_;
    std::unique_ptr<platform::MessageWindow> inboxWindow_;
    std::unique_ptr<platform::MessageWindow> deletedWindow_;
    int pendingSpam_ = 0;
    int pendingNotSpam_ = 0;
    int inboxNotifications_ = 0;
    int deletedNotifications_ = 0;
    std::map<std::string, Tally> tally_;
    std::set<std::uint32_t> unread_;  // arrivals to read again
    std::set<std::uint32_t> unmoved_; // spam to move again
    std::unique_ptr<QTimer> retry_;
};

// The Subject of a message text ("" when it has none).
std::string SubjectOf(const std::string& text);

} // namespace imaptesting
