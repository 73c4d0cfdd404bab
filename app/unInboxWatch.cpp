#include "app/unInboxWatch.h"

#include "app/MainSpamController.h"
#include "app/unMain.h"
#include "engine/unSpamManager.h"
#include "integration/unStorvane.h"

#include <QLoggingCategory>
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
        qCWarning(lcInbox, "message %u left in the Inbox unexamined: %s", id,
                  result == TInboxResult::TooLong ? "longer than 300000 characters"
                                                  : "it could not be read");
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
    if (filtered == 0)
        qCWarning(lcInbox,
                  "message %u is spam but stays in the Inbox: the folder "
                  "\"Spam (filtered)\" is not open",
                  id);
    store.MoveMessage(inbox, filtered, id);
    return TInboxResult::Spam;
}

TfrmInboxWatch::TfrmInboxWatch(TWindows& windows) : TAppForm("TfrmInboxWatch"), FWindows(windows) {
    setWindowTitle(QStringLiteral("frmInboxWatch"));
    static const TMessageEntry<TfrmInboxWatch> messages[] = {
        {platform::WM_NEWMSGS, &TfrmInboxWatch::WMNewMsgs},
    };
    DeclareMessages(messages);
}

platform::LRESULT TfrmInboxWatch::WMNewMsgs(platform::WPARAM wParam, platform::LPARAM) {
    TMainSpamController& main = FWindows.MainSpam->Controller();
    if (!main.FStorvane || !main.FSpamManager)
        return 0; // not initialised yet, or shut down already
    TMainSpamController::TBusy busy(main);
    FilterInboxMessage(*main.FStorvane, main.FInboxFolder, main.FFilteredFolder, *main.FSpamManager,
                       static_cast<std::uint32_t>(wParam));
    return 0;
}
