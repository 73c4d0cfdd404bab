/*
 * Watches the new and cur subdirectories of each registered folder with inotify on one background
 * thread, and turns what changes there into notifications of message ids for the registered
 * windows. Add starts the thread lazily, syncs the folder's index and takes the highest id already
 * assigned as announced. Events never pick ids themselves: they only mark a folder dirty, record
 * files still being written, or record base names renamed away. Each dirty folder then gets a look
 * that posts every id above its announced mark. All shared state is guarded by mutex_, and posts
 * are delivered after the lock is released, so the poster never runs under mutex_.
 */
#include "platform/store/watcher.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// Posts WM_NEWMSGS through the window layer (notify.cpp).
void PostNewMessage(STOREHWND window, MESSAGEID id);

namespace {

// Departures too: the folder's index learns at once that a message left, so
// that it is a new arrival should it come back.
// A new/ or cur/ that is a link is not watched (the store does not use it).
constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW;

} // namespace

StoreWatcher::StoreWatcher(Poster poster)
    : poster_(poster ? std::move(poster) : Poster(PostNewMessage)) {}

// Writing the eventfd makes it readable, which run takes as the order to return. The descriptors
// are closed only after the join, so the thread never polls a closed one.
StoreWatcher::~StoreWatcher() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    if (inotify_ >= 0)
        ::close(inotify_);
    if (wake_ >= 0)
        ::close(wake_);
}

// Called with mutex_ held. A descriptor made by a failed earlier call is kept, so a later call
// creates only what is still missing.
bool StoreWatcher::startLocked() {
    if (thread_.joinable())
        return true;
    if (inotify_ < 0)
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (wake_ < 0)
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ < 0 || wake_ < 0)
        return false;
    try {
        thread_ = std::thread(&StoreWatcher::run, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool StoreWatcher::Add(const void* owner, const std::shared_ptr<FolderIndex>& folder,
                       STOREHWND window) {
    std::lock_guard guard(mutex_);
    if (!startLocked())
        return false;
    const std::string& dir = folder->dir();
    auto found = folders_.find(dir);
    if (found == folders_.end()) {
        Watched watched;
        watched.index = folder;
        watched.wdNew = ::inotify_add_watch(inotify_, (dir + "/new").c_str(), kMask);
        watched.wdCur = ::inotify_add_watch(inotify_, (dir + "/cur").c_str(), kMask);
        // Both subdirectories must be watched and the index synced. Otherwise any watch that did
        // succeed is removed and nothing is recorded.
        if (watched.wdNew < 0 || watched.wdCur < 0 || !folder->Sync()) {
            if (watched.wdNew >= 0)
                ::inotify_rm_watch(inotify_, watched.wdNew);
            if (watched.wdCur >= 0)
                ::inotify_rm_watch(inotify_, watched.wdCur);
            return false;
        }
        // What is there now is not new to the window.
        watched.announced = folder->LastAssigned();
        // Both watch descriptors map to the folder path, so an event leads back to its folder.
        byWatch_[watched.wdNew] = dir;
        byWatch_[watched.wdCur] = dir;
        found = folders_.emplace(dir, std::move(watched)).first;
    }
    auto& registrations = found->second.registrations;
    std::pair<const void*, STOREHWND> entry{owner, window};
    // A repeated owner/window pair is kept once, and Add still returns true.
    if (std::find(registrations.begin(), registrations.end(), entry) == registrations.end())
        registrations.push_back(entry);
    return true;
}

bool StoreWatcher::Remove(const void* owner, const std::string& dir, STOREHWND window) {
    std::lock_guard guard(mutex_);
    auto found = folders_.find(dir);
    if (found == folders_.end())
        return false;
    auto& registrations = found->second.registrations;
    auto entry = std::find(registrations.begin(), registrations.end(),
                           std::pair<const void*, STOREHWND>{owner, window});
    if (entry == registrations.end())
        return false;
    registrations.erase(entry);
    // Removing the last registration drops the watches and the whole entry, including its
    // announced mark. A later Add therefore starts over from the index's current last id.
    if (registrations.empty())
        unwatchLocked(found);
    return true;
}

void StoreWatcher::RemoveOwner(const void* owner) {
    std::lock_guard guard(mutex_);
    for (auto it = folders_.begin(); it != folders_.end();) {
        auto& registrations = it->second.registrations;
        std::erase_if(registrations, [owner](const auto& entry) { return entry.first == owner; });
        if (registrations.empty()) {
            // The iterator is advanced before unwatchLocked erases the node it pointed at.
            auto gone = it++;
            unwatchLocked(gone);
        } else {
            ++it;
        }
    }
}

void StoreWatcher::unwatchLocked(std::map<std::string, Watched>::iterator folder) {
    for (int wd : {folder->second.wdNew, folder->second.wdCur}) {
        if (wd >= 0) {
            ::inotify_rm_watch(inotify_, wd);
            // The byWatch_ entry may already be gone after IN_IGNORED; erasing a missing key does
            // nothing.
            byWatch_.erase(wd);
        }
    }
    folders_.erase(folder);
}

void StoreWatcher::run() {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        int timeout;
        {
            std::lock_guard guard(mutex_);
            // The timeout is -1 (wait for an event) unless a file is being written; then poll
            // wakes at the earliest deadline.
            timeout = timeoutLocked();
        }
        int ready = ::poll(fds, 2, timeout);
        // On EINTR, ready is negative and the loop still checks deadlines and dirty folders.
        if (ready < 0 && errno != EINTR)
            return;
        // Checked before reading events, so shutdown wins even when inotify has data pending.
        if (ready > 0 && (fds[1].revents & POLLIN))
            return; // the store is going away
        std::vector<Post> posts;
        {
            std::lock_guard guard(mutex_);
            if (ready > 0 && (fds[0].revents & POLLIN))
                readEventsLocked();
            auto now = Clock::now();
            for (auto& [dir, folder] : folders_) {
                // A created file that got no IN_CLOSE_WRITE within kCreateGrace stops blocking:
                // the folder is looked at again and its held ids are posted.
                folder.dirty |= std::erase_if(folder.writing, [now](const auto& entry) {
                                    return entry.second <= now;
                                }) > 0;
                if (folder.dirty) {
                    folder.dirty = false;
                    lookLocked(folder, posts);
                }
            }
        }
        for (const Post& post : posts)
            poster_(post.window, post.id);
    }
}

void StoreWatcher::readEventsLocked() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        // The descriptor is non-blocking, so the loop ends once the queue is drained (EAGAIN) or
        // read returns 0.
        ssize_t n = ::read(inotify_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (char* p = buffer; p < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            // The pointer advances past the header and name before any continue, so a skipped
            // event still moves on to the next one.
            p += sizeof(inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                for (auto& [dir, folder] : folders_)
                    folder.dirty = true;
                continue;
            }
            auto dir = byWatch_.find(event->wd);
            if (dir == byWatch_.end())
                continue;
            // The kernel sends this after a removed directory or inotify_rm_watch. Only the
            // mapping goes; the folder entry stays until its registrations do.
            if (event->mask & IN_IGNORED) { // the directory went away
                byWatch_.erase(dir);
                continue;
            }
            auto folder = folders_.find(dir->second);
            if (folder == folders_.end() || event->len == 0 || (event->mask & IN_ISDIR))
                continue;
            std::string name = event->name;
            if (name.empty() || name[0] == '.')
                continue;
            Watched& watched = folder->second;
            std::string base = maildir::BaseName(name);
            if (event->mask & IN_CREATE) {
                const char* sub = event->wd == watched.wdNew ? "/new/" : "/cur/";
                struct stat info {};
                // A regular file with more than one link, such as a delivery linked in from
                // another directory, is already complete and is looked at at once. Any other file
                // waits until now plus kCreateGrace.
                bool linked = ::stat((dir->second + sub + name).c_str(), &info) == 0 &&
                              S_ISREG(info.st_mode) && info.st_nlink > 1;
                if (linked)
                    watched.dirty = true;
                else
                    watched.writing[base] = Clock::now() + kCreateGrace;
            }
            if (event->mask & IN_CLOSE_WRITE) {
                watched.writing.erase(base);
                watched.dirty = true;
            }
            if (event->mask & (IN_MOVED_TO | IN_MOVED_FROM))
                renamedLocked(watched, *event, base);
            if (event->mask & (IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE))
                watched.dirty = true;
        }
    }
}

// A rename within the folder (new/ to cur/, new flags) comes as a pair with
// one cookie. A base name renamed away and then renamed in with another
// cookie went elsewhere and came back; if its id was already announced, it
// is dropped (the next look gives it a new one). An id not yet announced
// will be announced anyway.
void StoreWatcher::renamedLocked(Watched& folder, const inotify_event& event,
                                 const std::string& base) {
    // The move-away records its cookie under the base name; the matching move-in decides below.
    if (event.mask & IN_MOVED_FROM) {
        folder.departed[base] = event.cookie;
        return;
    }
    auto away = folder.departed.find(base);
    if (away == folder.departed.end())
        return;
    // Example: new/x moved to cur/x with flags gives the same cookie 7 on both sides, so the id is
    // kept. Moved elsewhere with cookie 7 and back in with cookie 9, an id at or below announced
    // is forgotten.
    bool cameBack = away->second != event.cookie;
    folder.departed.erase(away);
    FolderIndex::Uid uid = folder.index->UidOf(base);
    if (cameBack && uid != 0 && uid <= folder.announced)
        folder.index->Forget(uid);
}

void StoreWatcher::lookLocked(Watched& folder, std::vector<Post>& posts) {
    // If the sync fails, the folder stays clean until its next event.
    if (!folder.index->Sync())
        return;
    FolderIndex::Uid lastAssigned = 0;
    std::vector<FolderIndex::Uid> fresh =
        folder.index->PresentAfter(folder.announced, lastAssigned);
    // Held ids still present are checked again; one that has left is dropped.
    for (FolderIndex::Uid uid : folder.held)
        if (folder.index->IsPresent(uid))
            fresh.push_back(uid);
    std::sort(fresh.begin(), fresh.end());
    // Sorting gives posts in id order; unique removes a held id that PresentAfter also returned.
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    folder.held.clear();
    // A window registered by two owners gets one post per id.
    std::vector<STOREHWND> windows;
    for (const auto& [owner, window] : folder.registrations)
        if (std::find(windows.begin(), windows.end(), window) == windows.end())
            windows.push_back(window);
    for (FolderIndex::Uid uid : fresh) {
        // Example: a new id 12 whose base name is still in writing is held. It is posted by the
        // look after its IN_CLOSE_WRITE or after its deadline passes.
        if (folder.writing.count(folder.index->BaseOf(uid))) {
            folder.held.insert(uid);
            continue;
        }
        for (STOREHWND window : windows)
            posts.push_back({window, uid});
    }
    // Only up to what this look saw: ids given since (by a walk on another
    // thread, say) are announced by the next look.
    folder.announced = std::max(folder.announced, lastAssigned);
    // What left for good is no longer in the index; what is still there may
    // come back with events not read yet.
    std::erase_if(folder.departed,
                  [&](const auto& entry) { return folder.index->UidOf(entry.first) == 0; });
}

int StoreWatcher::timeoutLocked() {
    auto earliest = Clock::time_point::max();
    for (const auto& [dir, folder] : folders_)
        for (const auto& [base, deadline] : folder.writing)
            earliest = std::min(earliest, deadline);
    if (earliest == Clock::time_point::max())
        return -1;
    // Example: a deadline 120.3 ms away waits 121 ms. A deadline already past gives a negative
    // count, which is clamped to 0, so poll returns at once.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, INT_MAX));
}

} // namespace platform
