/*
 * Runs the folder scan: every message of the chosen folder is classified, and those judged spam
 * are moved into the filtered folder. Both folders are opened up front. WalkFolder then feeds each
 * text to the spam manager inside Swallowed, while the view receives the progress texts.
 */
#include "app/FolderScanController.h"

#include "engine/unSpamManager.h"
#include "integration/unStorvane.h"

TFolderScanController::TFolderScanController(TStorvane& store, TSpamManager& manager,
                                             std::string decimalSeparator)
    : FStore(store), FManager(manager), FDecimalSeparator(std::move(decimalSeparator)) {}

void TFolderScanController::ScanFolder(const std::string& folderName, IRunView& view,
                                       std::atomic<int>& scanned, std::atomic<int>& spamFound) {
    const std::uint32_t folder = FStore.OpenOrCreateFolder(folderName.c_str());
    const std::uint32_t target = FStore.OpenOrCreateFolder(kFilteredFolder);
    const std::int32_t count = FStore.GetMessageCount(folder);
    view.SetProgressMax(count);
    // Set to the count taken at the start, before the walk, so it stays the same even when the
    // scan is stopped early.
    scanned = count;
    WalkFolder(
        FStore, folder, count, view,
        [&](std::int32_t index, std::int32_t id, const char* text, std::size_t length) {
            view.SetInfo(MessageProgressText(index, count, length, "  ", FDecimalSeparator));
            const std::string what = "message " + std::to_string(static_cast<std::uint32_t>(id)) +
                                     " of \"" + folderName + "\" counts as not spam";
            Swallowed("scan", what, [&] {
                std::string reason;
                if (FManager.IsSpamUnattended(std::string_view(text, length), reason)) {
                    FStore.MoveMessage(folder, target, static_cast<std::uint32_t>(id));
                    // Counted only after MoveMessage returns; a move that throws is swallowed and
                    // leaves the count unchanged.
                    ++spamFound;
                }
            });
        },
        [&](std::int32_t index) { view.SetProgress(index); });
    // Both folders are closed before RunEnded hands the window's buttons back.
    FStore.CloseFolder(folder);
    FStore.CloseFolder(target);
    view.RunEnded();
}
