/*
 * Fills the message browser's list from one folder and copies out a message source for analysis,
 * both through the shared store. LoadFolder opens the folder and sets the progress maximum to the
 * message count. It then walks the folder with WalkFolder, parsing each text into a row, and a
 * guard makes sure EndRows is called even when the walk throws. AnalyzableSource copies the text
 * before the store's buffer is handed back, then closes the folder.
 */
#include "app/BrowserController.h"

#include "integration/unStorvane.h"
#include "message/QebMsg.h"
#include "platform/core/logline.h"

#include <cstring>

TBrowserController::TBrowserController(TStorvane& store, std::string decimalSeparator)
    : FStore(store), FDecimalSeparator(std::move(decimalSeparator)) {}

void TBrowserController::LoadFolder(const std::string& folderName, IBrowserView& view) {
    const std::uint32_t folder = FStore.OpenOrCreateFolder(folderName.c_str());
    const std::int32_t count = FStore.GetMessageCount(folder);
    view.SetProgressMax(count);
    view.BeginRows();
    // The rows added so far are put in order however the load ends.
    bool ended = false;
    // If WalkFolder or one of its callbacks throws, the guard's destructor still calls EndRows; on
    // the normal path `ended` is set first, so EndRows runs exactly once.
    struct EndRows {
        IBrowserView& view;
        bool& ended;
        ~EndRows() {
            if (!ended)
                view.EndRows();
        }
    } endRows{view, ended};
    WalkFolder(
        FStore, folder, count, view,
        [&](std::int32_t index, std::int32_t id, const char* text, std::size_t length) {
            view.SetInfo(MessageProgressText(index, count, length, "  ", FDecimalSeparator));
            // If parsing a message or adding its row throws, the message is left out with one log
            // line, and the walk goes on.
            Swallowed("browser",
                      "message " + std::to_string(static_cast<std::uint32_t>(id)) + " of \"" +
                          folderName + "\" is not listed",
                      [&] {
                          TQebMsg message;
                          message.ParseRawText(std::string_view(text, length));
                          view.AddRow(message.From, message.Subject, message.Date,
                                      static_cast<std::uint32_t>(id));
                      });
        },
        [&](std::int32_t index) { view.SetProgress(index); });
    ended = true;
    view.EndRows();
    // The number reported is the count taken at the start, not the number of rows actually added.
    view.SetInfo("Folder opened with " + std::to_string(count) + " messages");
    FStore.CloseFolder(folder);
    view.Loaded();
}

std::optional<std::string> TBrowserController::AnalyzableSource(const std::string& folderName,
                                                                std::uint32_t id) {
    const std::uint32_t folder = FStore.OpenOrCreateFolder(folderName.c_str());
    std::optional<std::string> source;
    {
        // The inner block hands the text back to the store through TFreeMem before CloseFolder
        // runs.
        TStoreText text(FStore.GetMessage(folder, id), TFreeMem{&FStore});
        if (text) {
            const std::size_t length = std::strlen(text.get());
            // A source of exactly 300000 bytes is still analysed, while 300001 bytes is logged and
            // none is answered; a text that cannot be read answers none without any log.
            if (length <= kMaxAnalysedLength)
                source.emplace(text.get(), length);
            else
                platform::LogLine("browser", "message " + std::to_string(id) + " of \"" +
                                                 folderName +
                                                 "\" is longer than 300000 bytes and is not "
                                                 "analysed");
        }
    }
    FStore.CloseFolder(folder);
    return source;
}
