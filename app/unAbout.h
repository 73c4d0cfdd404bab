#pragma once
// The information pages of the settings window: a template file from
// Resources/ is filled with the program's figures of the moment and wrapped in
// the page frame with the header picture. Display-free: 8-bit texts in and
// out, no character set conversion; the browser widget (unWebBrowser2) shows
// the result.
#include <cstdint>
#include <string>

// The four templates, relative to the process's current directory.
inline constexpr const char* kStatsPage = "Resources/stats.htm";
inline constexpr const char* kDeveloperPage = "Resources/developer.htm";
inline constexpr const char* kSpamSigPage = "Resources/siginfo.htm";
inline constexpr const char* kGoodSigPage = "Resources/siginfo2.htm";

// What the placeholders are replaced with. The caller gathers it from the tray
// window, the sender lists, the signature stores and the settings window at
// the moment the page is shown.
struct TInfoPageFigures {
    std::string InstallDate; // FInstallDate of the tray window, "yyyy-mm-dd"
    std::string FileVersion; // "FileVersion" of the program, e.g. "2.3.0.234"; may be empty
    std::int32_t WhiteListCount = 0, BlackListCount = 0, ScanCount = 0, SpamCount = 0,
                 SpamSigCount = 0, NotSpamSigCount = 0;
    bool SigFilterEnabled = true; // the switch cbFilterSig
};

// "[VERSION]" and "[BUILD]" of a file version: the text before and after its
// last ".". A version without a "." is all version and no build; an empty one
// gives two empty texts.
std::string VersionPart(const std::string& fileVersion);
std::string BuildPart(const std::string& fileVersion);

// Replaces the ten placeholders ("[INSTALLDATE]", "[VERSION]", ...,
// "[SIGFILTERENABLED]") in that fixed order. Each pass replaces every
// occurrence, case-sensitive, left to right, without overlaps and without
// searching again inside what it has just inserted; a later pass does see
// what an earlier one inserted.
std::string FillPlaceholders(const std::string& text, const TInfoPageFigures& figures);

// The page frame: title, style, header picture and a table whose second cell
// holds the filled template. Byte for byte the frame the pages have always had.
std::string WrapPage(const std::string& filled);

// Reads the template (in blocks of 2048 bytes), fills and wraps it. A missing
// or unreadable template gives the frame alone, and one line on standard
// error.
std::string BuildInfoPage(const std::string& fileName, const TInfoPageFigures& figures);
