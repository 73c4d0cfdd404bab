#pragma once
// TBrowserController: the message browser's work without its widgets.
//
// LoadFolder lists every message of one top-level folder (sender, subject,
// date and store id) on a worker thread, the folder name being a copy taken
// when the load started. A message the parser cannot read is left out with
// one log line. AnalyzableSource fetches the source the settings window is
// to analyse; a message longer than 300000 bytes is not analysed.
#include "app/FolderWalk.h"

#include <cstdint>
#include <optional>
#include <string>

class TStorvane;

// The message browser's view: the list besides the information label and
// the progress bar.
class IBrowserView : public IWorkView {
public:
    // Many rows are coming; the list need not be kept in order until EndRows.
    virtual void BeginRows() = 0;
    virtual void AddRow(const std::string& from, const std::string& subject,
                        const std::string& date, std::uint32_t id) = 0;
    virtual void EndRows() = 0;
    // The last step of a load (the window posts itself its tip).
    virtual void Loaded() = 0;
};

class TBrowserController {
public:
    // The longest source the browser hands to the analysis, in bytes.
    static constexpr std::size_t kMaxAnalysedLength = 300000;

    TBrowserController(TStorvane& store, std::string decimalSeparator);

    void LoadFolder(const std::string& folderName, IBrowserView& view);
    // A copy of the message's source, or none when it cannot be read or is
    // longer than kMaxAnalysedLength.
    std::optional<std::string> AnalyzableSource(const std::string& folderName, std::uint32_t id);

private:
    TStorvane& FStore;
    std::string FDecimalSeparator;
};
