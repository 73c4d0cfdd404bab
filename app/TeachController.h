#pragma once
// TTeachController: the teaching window's work without its widgets.
//
// TeachFolders teaches every message of a folder of good mail as not spam,
// then every message of a folder of spam as spam, each pass followed by the
// Bayesian filter's pruning, all inside one batch of the spam manager (no
// knowledge is saved before the run ends). It runs on a worker thread; the
// folder names are copies taken when the run started. A stop ends the pass
// after the current message; that pass's folder is still closed and pruned,
// and the next pass does not begin. A message the engine cannot learn is
// told ("Cannot understand message with Id: N") and the run goes on.
//
// When the process may use more than one core, a helper thread reads the
// folder and decodes its messages a window ahead of the teaching, which only
// one thread can do (see TSpamManager::Learn). A message over 256 KB is
// fetched again when its turn comes, so that the window stays small.
#include "app/FolderWalk.h"

#include <cstddef>
#include <cstdint>
#include <string>

class TSpamManager;
class TStorvane;

// The teaching window's view: its status bar and its message box besides
// the information label and the progress bar.
class ITeachView : public IWorkView {
public:
    // Status panel 0 or 1.
    virtual void SetStatus(int panel, const std::string& text) = 0;
    // A message box; the job waits until it is closed.
    virtual void ShowMessage(const std::string& text) = 0;
};

class TTeachController {
public:
    static constexpr const char* kNotSpamPass = "NOT SPAM Messages";
    static constexpr const char* kSpamPass = "SPAM Messages";
    static constexpr const char* kBuilding = "Building knowledge base... ";
    static constexpr const char* kCannotUnderstand = "Cannot understand message with Id: ";

    // `readAhead`: whether messages are read and decoded ahead (by default
    // when the process may use more than one core).
    TTeachController(TStorvane& store, TSpamManager& manager, std::string decimalSeparator);
    TTeachController(TStorvane& store, TSpamManager& manager, std::string decimalSeparator,
                     bool readAhead);

    void TeachFolders(const std::string& notSpamFolder, const std::string& spamFolder,
                      ITeachView& view);

private:
    void TeachPass(const std::string& folderName, bool spam, ITeachView& view);
    struct TAheadMessage;
    TAheadMessage ReadAhead(std::uint32_t folder, std::size_t position, std::int32_t& cursor) const;
    void TeachOne(std::uint32_t folder, const std::string& folderName, TAheadMessage& message,
                  bool spam, ITeachView& view);

    TStorvane& FStore;
    TSpamManager& FManager;
    std::string FDecimalSeparator;
    bool FReadAhead;
};
