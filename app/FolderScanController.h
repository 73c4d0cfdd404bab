#pragma once
// TFolderScanController: the folder scan window's work without its widgets.
//
// ScanFolder classifies every message of one top-level folder, as mail that
// no person chose (a broken uuencoded block is judged on what was read
// before it), and moves each message judged spam into "Spam (filtered)".
// It runs on a worker thread; the folder name is a copy taken when the scan
// started. A failure while classifying or moving one message is logged and
// otherwise swallowed: that message counts as not spam and the scan goes
// on. A message moved out of the folder by someone else meanwhile is
// skipped; the walk goes on with the next one.
#include "app/FolderWalk.h"

#include <atomic>
#include <string>

class TSpamManager;
class TStorvane;

class TFolderScanController {
public:
    static constexpr const char* kFilteredFolder = "Spam (filtered)";

    TFolderScanController(TStorvane& store, TSpamManager& manager, std::string decimalSeparator);

    // `scanned` becomes the folder's message count taken at the start;
    // `spamFound` counts the messages moved.
    void ScanFolder(const std::string& folderName, IRunView& view, std::atomic<int>& scanned,
                    std::atomic<int>& spamFound);

private:
    TStorvane& FStore;
    TSpamManager& FManager;
    std::string FDecimalSeparator;
};
