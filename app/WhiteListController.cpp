/*
 * Collects recipient addresses from the store's sent messages into the engine's white list.
 * ExtractRecipients parses a raw message with the spam manager, joins its recipient headers and
 * cuts them with splitAtSemicolons. BuildFromSentItems walks the sent folder, reports progress to
 * the view, and hands each message's addresses to AddAddresses, which takes the engine lock for
 * each address.
 */
#include "app/WhiteListController.h"

#include "engine/SortedTextList.h"
#include "engine/unSpamManager.h"
#include "integration/unStorvane.h"

#include <mutex>

namespace {

// Cut at every ";": each piece before a separator counts (an empty one too),
// the piece after the last one only when it is not empty.
std::vector<std::string_view> splitAtSemicolons(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t semicolon; (semicolon = text.find(';', start)) != std::string_view::npos;
         start = semicolon + 1)
        pieces.push_back(text.substr(start, semicolon - start));
    // Example: "a;;b;" gives "a", "" and "b"; "a" alone gives "a"; an empty text gives nothing.
    if (start < text.size())
        pieces.push_back(text.substr(start));
    return pieces;
}

} // namespace

void ExtractRecipients(const TSpamManager& manager, std::string_view rawText,
                       std::vector<std::string>& addresses) {
    TPreparedMessage message = manager.PrepareMessage(rawText);
    std::string recipients = message.HeaderMap.GetValue("To");
    for (const char* name : {"Cc", "CC", "Bcc"}) {
        const std::string value = message.HeaderMap.GetValue(name);
        if (!value.empty())
            recipients += ";" + value;
    }
    for (std::string_view piece : splitAtSemicolons(recipients)) {
        const std::size_t open = piece.find('<');
        if (open == std::string_view::npos)
            continue;
        const std::size_t close = piece.find('>', open + 1);
        addresses.emplace_back(close == std::string_view::npos
                                   ? std::string_view()
                                   : piece.substr(open + 1, close - open - 1));
    }
    // The addresses were copied out of recipients as strings, so nothing refers to the prepared
    // message after this release.
    manager.ReleaseMessage(message);
}

TWhiteListController::TWhiteListController(TStorvane& store, TSpamManager& manager,
                                           TSortedTextList& whiteList, std::string decimalSeparator)
    : FStore(store), FManager(manager), FWhiteList(whiteList),
      FDecimalSeparator(std::move(decimalSeparator)) {}

void TWhiteListController::BuildFromSentItems(IRunView& view) {
    const std::uint32_t folder = FStore.OpenOrCreateFolder(kSentFolder);
    const std::int32_t count = FStore.GetMessageCount(folder);
    view.SetProgressMax(count);
    std::vector<std::string> addresses;
    WalkFolder(
        FStore, folder, count, view,
        [&](std::int32_t index, std::int32_t id, const char* text, std::size_t length) {
            view.SetInfo(MessageProgressText(index, count, length, "  ", FDecimalSeparator));
            // A message that fails to parse or add is logged under "whitelist" with its id and
            // skipped, and the walk goes on with the next message.
            Swallowed("whitelist",
                      "sent message " + std::to_string(static_cast<std::uint32_t>(id)) +
                          " was skipped",
                      [&] {
                          // The vector is reused across messages and cleared first, so each
                          // message adds only its own recipients.
                          addresses.clear();
                          ExtractRecipients(FManager, std::string_view(text, length), addresses);
                          AddAddresses(addresses);
                      });
        },
        [&](std::int32_t index) { view.SetProgress(index); });
    FStore.CloseFolder(folder);
    view.RunEnded();
}

int TWhiteListController::AddAddresses(const std::vector<std::string>& addresses) {
    int added = 0;
    for (const std::string& address : addresses) {
        // The lock is taken once per address, so other engine users can run between additions. A
        // duplicate within the same vector is found by IndexOf once its first copy has been added.
        std::lock_guard<std::recursive_mutex> guard(FManager.Lock());
        if (FWhiteList.IndexOf(address) >= 0)
            continue;
        FWhiteList.Add(address);
        FManager.SenderLists().MarkChanged();
        ++added;
    }
    return added;
}
