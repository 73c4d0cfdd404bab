#include "app/TeachController.h"

#include "engine/unSpamManager.h"
#include "integration/unStorvane.h"
#include "platform/core/aheadqueue.h"
#include "platform/core/logline.h"

#include <cstring>
#include <optional>

namespace {

// Messages read ahead at most.
constexpr std::size_t kWindow = 32;

} // namespace

// A position of the walk as read ahead: the message decoded, or its text
// (reading alone), or neither (too large, or no memory for it): fetched again.
struct TTeachController::TAheadMessage {
    std::int32_t Id = -1;
    bool Present = false; // the store gave a text
    std::size_t Length = 0;
    std::optional<TLearningInput> Input;
    std::optional<std::string> Text;
};

TTeachController::TTeachController(TStorvane& store, TSpamManager& manager,
                                   std::string decimalSeparator)
    : TTeachController(store, manager, std::move(decimalSeparator), platform::UsableCores() > 1) {}

TTeachController::TTeachController(TStorvane& store, TSpamManager& manager,
                                   std::string decimalSeparator, bool readAhead)
    : FStore(store), FManager(manager), FDecimalSeparator(std::move(decimalSeparator)),
      FReadAhead(readAhead) {}
void TTeachController::TeachFolders(const std::string& notSpamFolder, const std::string& spamFolder,
                                    ITeachView& view) {
    FManager.BeginUpdate();
    // The batch ends however the run does, or nothing would be saved again.
    struct EndUpdate {
        TSpamManager& manager;
        ~EndUpdate() { manager.EndUpdate(); }
    } endUpdate{FManager};
    if (!view.Stopped())
        TeachPass(notSpamFolder, false, view);
    if (!view.Stopped())
        TeachPass(spamFolder, true, view);
    view.SetInfo({});
}

void TTeachController::TeachPass(const std::string& folderName, bool spam, ITeachView& view) {
    view.SetStatus(1, spam ? kSpamPass : kNotSpamPass);
    const std::uint32_t folder = FStore.OpenOrCreateFolder(folderName.c_str());
    const std::int32_t count = FStore.GetMessageCount(folder);
    view.SetProgressMax(count);
    {
        // The walk's cursor belongs to the one thread that reads: the helper,
        // or this thread when it reads alone.
        std::int32_t cursor = -1;
        platform::AheadQueue<TAheadMessage> messages(
            count > 0 ? static_cast<std::size_t>(count) : 0,
            [&](std::size_t position) { return ReadAhead(folder, position, cursor); },
            FReadAhead ? 1 : 0, kWindow);
        // As the walk of the other jobs: the stop is read before every
        // position, and a position without a message still counts.
        for (std::int32_t index = 1; index <= count && !view.Stopped(); ++index) {
            TAheadMessage& message = messages.Next();
            if (message.Present) {
                view.SetInfo(
                    MessageProgressText(index, count, message.Length, " ", FDecimalSeparator));
                TeachOne(folder, folderName, message, spam, view);
            }
            view.SetStatus(0, "Processing: " + std::to_string(PercentDone(index, count)) + "%");
            view.SetProgress(index);
        }
    } // the reader has stopped before the folder is closed
    FStore.CloseFolder(folder);
    view.SetInfo(kBuilding);
    FManager.Prune([&view](const std::string& progress, const std::string& neurons) {
        view.SetStatus(0, progress);
        view.SetStatus(1, neurons);
    });
}

TTeachController::TAheadMessage TTeachController::ReadAhead(std::uint32_t folder,
                                                            std::size_t position,
                                                            std::int32_t& cursor) const {
    TAheadMessage message;
    TStoreText text(position == 0 ? FStore.GetFirstMessage(folder, cursor)
                                  : FStore.GetNextMessage(folder, cursor),
                    TFreeMem{&FStore});
    message.Id = cursor;
    if (!text)
        return message;
    message.Present = true;
    message.Length = std::strlen(text.get());
    const std::string_view source(text.get(), message.Length);
    try {
        if (!FReadAhead)
            message.Text.emplace(source);
        else if (message.Length <= kLargestLearningAhead)
            message.Input = PrepareLearningInput(source);
    } catch (const std::bad_alloc&) {
        message.Input.reset(); // fetched again in its turn
        message.Text.reset();
    }
    return message;
}

void TTeachController::TeachOne(std::uint32_t folder, const std::string& folderName,
                                TAheadMessage& message, bool spam, ITeachView& view) {
    const std::string what = "message " + std::to_string(static_cast<std::uint32_t>(message.Id)) +
                             " of \"" + folderName + "\" was not taught";
    auto learn = [&](std::string_view source) {
        if (spam)
            FManager.LearnSpam(source);
        else
            FManager.LearnNotSpam(source);
    };
    if (!Swallowed("teach", what, [&] {
            if (message.Input) {
                FManager.Learn(*message.Input, spam);
            } else if (message.Text) {
                learn(*message.Text);
            } else {
                TStoreText text(FStore.GetMessage(folder, static_cast<std::uint32_t>(message.Id)),
                                TFreeMem{&FStore});
                if (text)
                    learn(text.get());
                else
                    platform::LogLine("teach", what + ": it left the folder meanwhile");
            }
        }))
        view.ShowMessage(kCannotUnderstand +
                         std::to_string(static_cast<std::uint32_t>(message.Id)));
}
