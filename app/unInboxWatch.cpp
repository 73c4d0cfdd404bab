#include "app/unInboxWatch.h"

#include "app/MainSpamController.h"
#include "app/unMain.h"
#include "engine/unSpamManager.h"
#include "integration/unStorvane.h"

#include <QLoggingCategory>
#include <QTimer>
#include <cstring>

namespace {

Q_LOGGING_CATEGORY(lcInbox, "tarnix.inbox")

// The source as the inbox watch's own copy; nothing when there is no text to
// examine (why, in `result`). The library's buffer is given back as soon as
// the copy exists.
std::optional<std::string> fetchSource(TStorvane& store, std::uint32_t inbox, std::uint32_t id,
                                       TInboxResult& result) {
    result = TInboxResult::Unreadable;
    try {
        TStoreText text(store.GetMessage(inbox, id), TFreeMem{&store});
        if (!text)
            return std::nullopt;
        const std::size_t length = std::strlen(text.get());
        if (length > kMaxExaminedLength) {
            result = TInboxResult::TooLong;
            return std::nullopt;
        }
        std::string copy(text.get(), length);
        text.reset();
        return copy;
    } catch (const std::exception& error) {
        qCWarning(lcInbox, "message %u: cannot read it: %s", id, error.what());
        return std::nullopt;
    }
}

} // namespace

TInboxResult FilterInboxMessage(TStorvane& store, std::uint32_t inbox, std::uint32_t filtered,
                                TSpamManager& manager, std::uint32_t id) {
    TInboxResult result;
    std::optional<std::string> source = fetchSource(store, inbox, id, result);
    if (!source) {
        // An unreadable one is the caller's to try again and to report.
        if (result == TInboxResult::TooLong)
            qCWarning(lcInbox,
                      "message %u left in the Inbox unexamined: longer than 300000 characters", id);
        return result;
    }
    if (source->empty()) {
        qCWarning(lcInbox, "message %u left in the Inbox unexamined: it is empty", id);
        return TInboxResult::Empty;
    }
    std::string reason;
    // Nobody chose this message: a broken uuencoded block must not raise an
    // error box for every arrival, nor let the message pass unjudged.
    if (!manager.IsSpamUnattended(*source, reason))
        return TInboxResult::NotSpam;
    if (filtered == 0) {
        qCWarning(lcInbox,
                  "message %u is spam but stays in the Inbox: the folder "
                  "\"Spam (filtered)\" is not open",
                  id);
        return TInboxResult::Spam;
    }
    return store.MoveMessage(inbox, filtered, id) ? TInboxResult::Spam : TInboxResult::SpamNotMoved;
}

bool TArrivalRetries::Failed(std::uint32_t id, Clock::time_point now) {
    TEntry& entry = FEntries[id];
    ++entry.Tries;
    if (entry.Tries >= kTries) {
        FEntries.erase(id);
        return false;
    }
    entry.Next = now + (entry.Tries < kQuickTries ? kFirstInterval : kLaterInterval);
    return true;
}

std::vector<std::uint32_t> TArrivalRetries::Due(Clock::time_point now) const {
    std::vector<std::uint32_t> due;
    for (const auto& [id, entry] : FEntries)
        if (entry.Next <= now)
            due.push_back(id);
    return due;
}

int TArrivalRetries::Tries(std::uint32_t id) const {
    auto found = FEntries.find(id);
    return found == FEntries.end() ? 0 : found->second.Tries;
}

TfrmInboxWatch::TfrmInboxWatch(TWindows& windows)
    : TAppForm("TfrmInboxWatch"), FWindows(windows), FRetryTimer(new QTimer(this)) {
    setWindowTitle(QStringLiteral("frmInboxWatch"));
    static const TMessageEntry<TfrmInboxWatch> messages[] = {
        {platform::WM_NEWMSGS, &TfrmInboxWatch::WMNewMsgs},
    };
    DeclareMessages(messages);
    FRetryTimer->setInterval(std::chrono::seconds(1));
    connect(FRetryTimer, &QTimer::timeout, this, &TfrmInboxWatch::RetryTimer);
}

platform::LRESULT TfrmInboxWatch::WMNewMsgs(platform::WPARAM wParam, platform::LPARAM) {
    Filter(static_cast<std::uint32_t>(wParam));
    return 0;
}

void TfrmInboxWatch::Filter(std::uint32_t id) {
    TMainSpamController& main = FWindows.MainSpam->Controller();
    if (!main.FStorvane || !main.FSpamManager) {
        FUnread.Clear(); // not initialised yet, or shut down already
        FUnmoved.Clear();
        return;
    }
    TMainSpamController::TBusy busy(main);
    const int tries = FUnread.Tries(id);
    const TInboxResult result = FilterInboxMessage(*main.FStorvane, main.FInboxFolder,
                                                   main.FFilteredFolder, *main.FSpamManager, id);
    if (result == TInboxResult::Unreadable) {
        Failed(FUnread, id, "read");
        return;
    }
    if (tries > 0)
        qCInfo(lcInbox, "message %u was read at try %d", id, tries + 1);
    FUnread.Done(id);
    if (result == TInboxResult::SpamNotMoved)
        MoveRefused(id);
}

bool TfrmInboxWatch::Readable(std::uint32_t id) {
    TMainSpamController& main = FWindows.MainSpam->Controller();
    return main.FStorvane && TStoreText(main.FStorvane->GetMessage(main.FInboxFolder, id),
                                        TFreeMem{main.FStorvane.get()}) != nullptr;
}

// A move that failed while the message can still be read is the store's
// answer (its box was shown): asking again would only show it again. One
// that cannot be read either was cut off by an outage: it is tried again.
void TfrmInboxWatch::MoveRefused(std::uint32_t id) {
    if (Readable(id)) {
        FUnmoved.Done(id);
        qCWarning(lcInbox,
                  "message %u is spam but stays in the Inbox: the store refused to move it", id);
    } else {
        Failed(FUnmoved, id, "moved to \"Spam (filtered)\"");
    }
}

// Judged spam already (and counted): only the move is tried again, once the
// message can be read (the store reaches it, and it is still in the Inbox).
void TfrmInboxWatch::MoveToFiltered(std::uint32_t id) {
    TMainSpamController& main = FWindows.MainSpam->Controller();
    if (!main.FStorvane) {
        FUnmoved.Clear();
        return;
    }
    const int tries = FUnmoved.Tries(id);
    if (!Readable(id)) {
        Failed(FUnmoved, id, "moved to \"Spam (filtered)\"");
        return;
    }
    if (main.FStorvane->MoveMessage(main.FInboxFolder, main.FFilteredFolder, id)) {
        qCInfo(lcInbox, "message %u was moved at try %d", id, tries + 1);
        FUnmoved.Done(id);
    } else {
        MoveRefused(id);
    }
}

void TfrmInboxWatch::Failed(TArrivalRetries& retries, std::uint32_t id, const char* what) {
    const bool first = retries.Tries(id) == 0;
    if (!retries.Failed(id, TArrivalRetries::Clock::now())) {
        qCWarning(lcInbox,
                  "message %u gave up: it could not be %s in %d tries (it left the Inbox, or "
                  "the store cannot reach it)",
                  id, what, TArrivalRetries::kTries);
    } else if (first) {
        qCWarning(lcInbox, "message %u could not be %s; it is tried again for half an hour", id,
                  what);
        if (!FRetryTimer->isActive())
            FRetryTimer->start();
    }
}

void TfrmInboxWatch::RetryTimer() {
    const auto now = TArrivalRetries::Clock::now();
    for (std::uint32_t id : FUnread.Due(now))
        Filter(id);
    for (std::uint32_t id : FUnmoved.Due(now))
        MoveToFiltered(id);
    if (FUnread.Empty() && FUnmoved.Empty())
        FRetryTimer->stop();
}
