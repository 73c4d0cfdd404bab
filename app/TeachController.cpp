#include "app/TeachController.h"

#include "engine/unSpamManager.h"
#include "integration/unStorvane.h"

TTeachController::TTeachController(TStorvane& store, TSpamManager& manager,
                                   std::string decimalSeparator)
    : FStore(store), FManager(manager), FDecimalSeparator(std::move(decimalSeparator)) {}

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
    WalkFolder(
        FStore, folder, count, view,
        [&](std::int32_t index, std::int32_t id, const char* text, std::size_t length) {
            view.SetInfo(MessageProgressText(index, count, length, " ", FDecimalSeparator));
            const std::string_view source(text, length);
            const std::string what = "message " + std::to_string(static_cast<std::uint32_t>(id)) +
                                     " of \"" + folderName + "\" was not taught";
            if (!Swallowed("teach", what, [&] {
                    if (spam)
                        FManager.LearnSpam(source);
                    else
                        FManager.LearnNotSpam(source);
                }))
                view.ShowMessage(kCannotUnderstand +
                                 std::to_string(static_cast<std::uint32_t>(id)));
        },
        [&](std::int32_t index) {
            view.SetStatus(0, "Processing: " + std::to_string(PercentDone(index, count)) + "%");
            view.SetProgress(index);
        });
    FStore.CloseFolder(folder);
    view.SetInfo(kBuilding);
    FManager.Prune([&view](const std::string& progress, const std::string& neurons) {
        view.SetStatus(0, progress);
        view.SetStatus(1, neurons);
    });
}
