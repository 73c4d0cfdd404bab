#pragma once
// The inbox watch: the automatic filter the program runs for.
//
// TfrmInboxWatch is a hidden window that is never shown; the store sends it
// WM_NEWMSGS (message id in wParam) for every message that arrives in the
// Inbox. Each one is fetched, copied out of the library's buffer (which is
// given back at once), classified, and moved into "Spam (filtered)" when it
// is spam. A source longer than 300000 characters, an empty one, or one that
// cannot be read (gone already, store error) is left in the Inbox
// unclassified and uncounted, with one log line saying why. A failure of the
// classification or of the move reaches the default exception report.
#include "app/AppForm.h"
#include "app/Windows.h"

#include <cstddef>
#include <cstdint>

class TSpamManager;
class TStorvane;

// The longest source that is examined, in characters (up to the first NUL).
inline constexpr std::size_t kMaxExaminedLength = 300000;

enum class TInboxResult { Unreadable, TooLong, Empty, NotSpam, Spam };

// What the inbox watch does with the message `id` of `inbox`.
TInboxResult FilterInboxMessage(TStorvane& store, std::uint32_t inbox, std::uint32_t filtered,
                                TSpamManager& manager, std::uint32_t id);

class TfrmInboxWatch : public TAppForm {
    Q_OBJECT
public:
    explicit TfrmInboxWatch(TWindows& windows);

private:
    platform::LRESULT WMNewMsgs(platform::WPARAM wParam, platform::LPARAM lParam);

    TWindows& FWindows;
    TUnregisterFirst FUnregisterFirst{this};
};
