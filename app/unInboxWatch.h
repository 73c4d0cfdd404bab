#pragma once
// The inbox watch: the automatic filter the program runs for.
//
// TfrmInboxWatch is a hidden window that is never shown; the store sends it
// WM_NEWMSGS (message id in wParam) for every message that arrives in the
// Inbox. Each one is fetched, copied out of the library's buffer (which is
// given back at once), classified, and moved into "Spam (filtered)" when it
// is spam. A source longer than 300000 characters or an empty one is left in
// the Inbox unclassified and uncounted, with one log line saying why. A read
// or a move that fails is tried again (TArrivalRetries): an IMAP store that
// lost its server a moment after announcing a message cannot read or move it
// until it is connected again, and the message must not stay unfiltered for
// that. A failure of the classification reaches the default exception
// report.
#include "app/AppForm.h"
#include "app/Windows.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class QTimer;

class TSpamManager;
class TStorvane;

// The longest source that is examined, in characters (up to the first NUL).
inline constexpr std::size_t kMaxExaminedLength = 300000;

// SpamNotMoved: spam (counted as such) that the store did not move.
enum class TInboxResult { Unreadable, TooLong, Empty, NotSpam, Spam, SpamNotMoved };

// What the inbox watch does with the message `id` of `inbox`.
TInboxResult FilterInboxMessage(TStorvane& store, std::uint32_t inbox, std::uint32_t filtered,
                                TSpamManager& manager, std::uint32_t id);

// Arrivals whose read or move failed, and when each is tried again: every
// kFirstInterval for its first kQuickTries tries, then every kLaterInterval,
// kTries tries in all (about half an hour), after which it is left as it is.
class TArrivalRetries {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kFirstInterval{5};
    static constexpr std::chrono::seconds kLaterInterval{60};
    static constexpr int kQuickTries = 12;
    static constexpr int kTries = 42;

    // A try for `id` failed at `now`; false when that was its last try.
    bool Failed(std::uint32_t id, Clock::time_point now);
    // `id` went through.
    void Done(std::uint32_t id) { FEntries.erase(id); }
    // The ids due for another try at `now`, in id order.
    std::vector<std::uint32_t> Due(Clock::time_point now) const;
    // The failed tries for `id` so far; 0 when it is not waited for.
    int Tries(std::uint32_t id) const;
    bool Empty() const { return FEntries.empty(); }
    void Clear() { FEntries.clear(); }

private:
    struct TEntry {
        int Tries = 0;
        Clock::time_point Next;
    };
    std::map<std::uint32_t, TEntry> FEntries;
};

class TfrmInboxWatch : public TAppForm {
    Q_OBJECT
public:
    explicit TfrmInboxWatch(TWindows& windows);

private:
    platform::LRESULT WMNewMsgs(platform::WPARAM wParam, platform::LPARAM lParam);
    void Filter(std::uint32_t id);
    void MoveToFiltered(std::uint32_t id);
    void MoveRefused(std::uint32_t id);
    bool Readable(std::uint32_t id);
    void RetryTimer();
    // Counts a failed try; the text says what failed ("read", "moved").
    void Failed(TArrivalRetries& retries, std::uint32_t id, const char* what);

    TWindows& FWindows;
    TArrivalRetries FUnread, FUnmoved;
    QTimer* FRetryTimer;
    TUnregisterFirst FUnregisterFirst{this};
};
