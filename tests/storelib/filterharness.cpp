/*
 * Reproduces the program's inbox filtering and its "Spam"/"Not spam" mark transit against the real
 * store library, counting every outcome per message Subject. The constructor makes a fresh
 * temporary knowledge folder current, builds the spam manager over the black and white lists,
 * opens the four folders and registers one hidden window for new messages in Deleted and another
 * for the Inbox. Those windows call onDeleted and onInbox while the test pumps events; reads or
 * moves that fail go into unread_ and unmoved_ and are replayed by a one-second timer through
 * retryUnread until both sets are empty. The destructor undoes all of this in reverse.
 */
#include "tests/storelib/filterharness.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace imaptesting {
namespace {

// A message longer than this many characters is never classified: onInbox leaves its copy empty
// and returns without counting it.
constexpr std::size_t kLargestExamined = 300000;

} // namespace

// Only header lines are scanned: the loop stops at the first empty line (after a trailing CR is
// stripped), so a Subject in the body is never found. The line must begin exactly with "Subject:
// "; for example "From: a\r\nSubject: Hi\r\n\r\nbody" gives "Hi", and a text with no such header
// gives "".
std::string SubjectOf(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        if (line.rfind("Subject: ", 0) == 0)
            return line.substr(9);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return {};
}

FilterHarness::FilterHarness() {
    previousFolder_ = std::filesystem::current_path();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnix-harness-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the path of the folder it made.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a knowledge folder");
    knowledgeFolder_ = pattern;
    // Becomes current before the spam manager is built, so anything it keeps by relative path
    // lands inside this temporary folder.
    std::filesystem::current_path(knowledgeFolder_);

    manager_ = std::make_unique<TSpamManager>(counters_, black_, white_);
    manager_->Init();
    {
        // The lists belong to the manager once it is built, so they are filled under its own lock.
        std::lock_guard lock(manager_->Lock());
        black_.Add(kSpammer);
        white_.Add(kFriend);
    }

    store_ = library_.openStore();
    // A folder that can be neither opened nor made stays in folders_ as handle 0; Ready reports
    // it, and the registration and close steps skip it.
    for (const char* name : {"Deleted", "Spam", "Spam (filtered)", "Inbox"}) {
        storvane::FolderHandle handle = library_.openFolder(store_, name);
        if (!handle) {
            library_.createFolder(store_, name);
            handle = library_.openFolder(store_, name);
        }
        folders_[name] = handle;
    }
    deletedWindow_ = std::make_unique<platform::MessageWindow>(
        "TfrmMainSpam", "",
        [this](platform::UINT message, platform::WPARAM wParam, platform::LPARAM) {
            if (message == platform::WM_NEWMSGS)
                onDeleted(static_cast<std::uint32_t>(wParam));
            return platform::LRESULT{0};
        });
    inboxWindow_ = std::make_unique<platform::MessageWindow>(
        "TfrmInboxWatch", "",
        [this](platform::UINT message, platform::WPARAM wParam, platform::LPARAM) {
            if (message == platform::WM_NEWMSGS)
                onInbox(static_cast<std::uint32_t>(wParam));
            return platform::LRESULT{0};
        });
    // The timer is created stopped; onInbox and moveToFiltered start it on their first failure,
    // and retryUnread stops it.
    retry_ = std::make_unique<QTimer>();
    retry_->setInterval(std::chrono::seconds(1));
    QObject::connect(retry_.get(), &QTimer::timeout, [this] { retryUnread(); });
    // Registration comes last, after both windows and the timer exist, so a notification can never
    // reach a half-built harness.
    if (folder("Deleted"))
        library_.registerNotification(store_, folder("Deleted"), deletedWindow_->handle());
    if (folder("Inbox"))
        library_.registerNotification(store_, folder("Inbox"), inboxWindow_->handle());
}

FilterHarness::~FilterHarness() {
    if (folder("Deleted"))
        library_.unRegisterNotification(store_, folder("Deleted"), deletedWindow_->handle());
    if (folder("Inbox"))
        library_.unRegisterNotification(store_, folder("Inbox"), inboxWindow_->handle());
    // Folders close in the reverse of their opening order, all before the store itself.
    for (const char* name : {"Inbox", "Spam (filtered)", "Spam", "Deleted"})
        if (folder(name))
            library_.closeFolder(store_, folder(name));
    library_.closeStore(store_);
    // The manager is released while the knowledge folder is still current, before the previous
    // folder is restored and the knowledge folder removed.
    manager_.reset();
    std::filesystem::current_path(previousFolder_);
    std::error_code ignored;
    std::filesystem::remove_all(knowledgeFolder_, ignored);
}

bool FilterHarness::Ready(std::string& why) const {
    for (const auto& [name, handle] : folders_) {
        if (!handle) {
            why = "the folder " + name + " could not be opened";
            return false;
        }
    }
    return true;
}

storvane::FolderHandle FilterHarness::folder(const std::string& name) const {
    auto found = folders_.find(name);
    return found == folders_.end() ? 0 : found->second;
}

// As the inbox watch: read (what cannot be read, the store having lost the
// server a moment before, is tried again), give the library's text back,
// classify, and move spam on.
void FilterHarness::onInbox(std::uint32_t id) {
    ++inboxNotifications_;
    // A null text means the message could not be read; its id is queued and the timer retries it
    // every second.
    char* text = library_.getMessage(store_, folder("Inbox"), id);
    if (!text) {
        unread_.insert(id);
        if (!retry_->isActive())
            retry_->start();
        return;
    }
    unread_.erase(id);
    std::string copy;
    // The copy is taken before freeMem gives the library's buffer back; an oversized or empty
    // message leaves it empty.
    if (std::strlen(text) <= kLargestExamined)
        copy = text;
    library_.freeMem(text);
    if (copy.empty())
        return;
    std::string reason;
    bool spam = manager_->IsSpam(copy, reason);
    // Messages that share a Subject share one Tally; a message without a Subject is counted under
    // "".
    Tally& tally = tally_[SubjectOf(copy)];
    ++tally.classified;
    tally.lastVerdict = spam;
    if (spam)
        moveToFiltered(id, tally);
    tally.lastHandled = std::chrono::steady_clock::now();
}

// As the inbox watch: a move cut off while the message cannot be read either
// (the store lost the server) is tried again.
void FilterHarness::moveToFiltered(std::uint32_t id, Tally& tally) {
    // moveMessage answers 0 on success.
    if (library_.moveMessage(store_, folder("Inbox"), folder("Spam (filtered)"), id) == 0) {
        ++tally.filtered;
        unmoved_.erase(id);
        return;
    }
    // A failed move is retried only when the message cannot be read either; if it still reads, the
    // refusal is taken as final and the id is dropped.
    char* text = library_.getMessage(store_, folder("Inbox"), id);
    if (text) {
        unmoved_.erase(id); // refused by a store that reaches the message
    } else {
        unmoved_.insert(id);
        if (!retry_->isActive())
            retry_->start();
    }
    library_.freeMem(text);
}

void FilterHarness::retryUnread() {
    // Works on copies, since onInbox and moveToFiltered insert into and erase from the live sets
    // during the loop.
    const std::set<std::uint32_t> ids = unread_;
    for (std::uint32_t id : ids) {
        --inboxNotifications_; // a try again, not an arrival
        onInbox(id);
    }
    const std::set<std::uint32_t> unmoved = unmoved_;
    for (std::uint32_t id : unmoved) {
        char* text = library_.getMessage(store_, folder("Inbox"), id);
        // An id that still cannot be read stays in unmoved_ and is tried again on the next tick.
        std::string copy = text ? text : "";
        library_.freeMem(text);
        if (!copy.empty())
            moveToFiltered(id, tally_[SubjectOf(copy)]);
    }
    // The timer runs only while something is left to retry.
    if (unread_.empty() && unmoved_.empty())
        retry_->stop();
}

// As the settings window's mark transit.
void FilterHarness::onDeleted(std::uint32_t id) {
    ++deletedNotifications_;
    // A pending "Spam" mark wins: when both kinds of mark are pending, the arrival is taken as
    // spam.
    bool asSpam = pendingSpam_ > 0;
    if (!asSpam && pendingNotSpam_ <= 0)
        return; // an ordinary deletion
    char* text = library_.getMessage(store_, folder("Deleted"), id);
    std::string copy = text ? text : "";
    library_.freeMem(text);
    // A message that cannot be read is not taught, but it is still moved and its mark is still
    // used up.
    Tally& tally = tally_[SubjectOf(copy)];
    if (!copy.empty()) {
        if (asSpam) {
            manager_->LearnSpam(copy);
            ++tally.learnedSpam;
        } else {
            manager_->LearnNotSpam(copy);
            ++tally.learnedGood;
        }
    }
    storvane::FolderHandle target = asSpam ? folder("Spam") : folder("Inbox");
    if (library_.moveMessage(store_, folder("Deleted"), target, id) == 0)
        ++(asSpam ? tally.markedSpamMoved : tally.returned);
    // One mark is used up per handled arrival, whether or not the move succeeded.
    --(asSpam ? pendingSpam_ : pendingNotSpam_);
    tally.lastHandled = std::chrono::steady_clock::now();
}

} // namespace imaptesting
