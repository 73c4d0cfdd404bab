/*
 * Builds the info page's HTML. It reads a template file, replaces the template's bracketed
 * placeholders with the program's figures, and wraps the result in a fixed frame with a header
 * picture. VersionPart and BuildPart split the file version at its last dot to fill the version
 * and build placeholders. A missing or unreadable template still gives the frame, with an empty
 * body.
 */
#include "unAbout.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace {

// One pass of a placeholder: every occurrence, left to right, continuing
// after each match in the original text, so that what was inserted is never
// searched again.
std::string ReplaceAll(const std::string& text, std::string_view placeholder,
                       std::string_view value) {
    std::string result;
    result.reserve(text.size());
    std::size_t from = 0;
    // Example: replacing "[X]" by "[X]1" in "a[X]b" gives "a[X]1b" and stops, because the search
    // resumes after the match in the source text.
    for (std::size_t hit; (hit = text.find(placeholder, from)) != std::string::npos;
         from = hit + placeholder.size()) {
        result.append(text, from, hit - from);
        result.append(value);
    }
    result.append(text, from);
    return result;
}

constexpr std::string_view kCheckedImage = "<img src=res://filtrum.exe/CHECKED_GIF>";
constexpr std::string_view kNotCheckedImage = "<img src=res://filtrum.exe/NOTCHECKED_GIF>";

constexpr std::string_view kFrameHead =
    "<HTML><HEAD><TITLE>VANTOR QUILLON</TITLE><STYLE type=\"text/css\">"
    "body,div,span,th,td,p{font-family: Arial, Helvetica; font-size: 11px;}</STYLE></HEAD>"
    "<BODY topmargin=\"0\" leftmargin=\"0\"  marginheight=\"0\" marginwidth=\"0\"><img src=\"";
constexpr std::string_view kHeaderPicture = "res://filtrum.exe/FEJLEC_JPG";
constexpr std::string_view kAfterPicture = "\"><br>";
constexpr std::string_view kTableHead = "<table><tr><td>&nbsp;&nbsp;&nbsp;</td><td>";
constexpr std::string_view kFrameTail = "</td></tr></table></BODY></HTML>";

constexpr std::size_t kBlockSize = 2048;

// The whole file, read block by block; false when it is missing (a folder of
// that name counts as missing) or cannot be read.
bool ReadTemplate(const std::string& fileName, std::string& text) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(fileName, error))
        return false;
    std::ifstream file(fileName, std::ios::binary);
    if (!file)
        return false;
    char block[kBlockSize];
    // The last, short block makes read fail but leaves gcount above 0, so it is still appended;
    // the next read gives 0 and ends the loop. Only bad() counts as a read error, because reaching
    // end of file also sets failbit.
    while (file.read(block, sizeof block) || file.gcount() > 0)
        text.append(block, static_cast<std::size_t>(file.gcount()));
    return !file.bad();
}

} // namespace

std::string VersionPart(const std::string& fileVersion) {
    auto dot = fileVersion.rfind('.');
    return dot == std::string::npos ? fileVersion : fileVersion.substr(0, dot);
}

std::string BuildPart(const std::string& fileVersion) {
    auto dot = fileVersion.rfind('.');
    return dot == std::string::npos ? std::string() : fileVersion.substr(dot + 1);
}

std::string FillPlaceholders(const std::string& text, const TInfoPageFigures& figures) {
    const std::pair<std::string_view, std::string> table[] = {
        {"[INSTALLDATE]", figures.InstallDate},
        {"[VERSION]", VersionPart(figures.FileVersion)},
        {"[BUILD]", BuildPart(figures.FileVersion)},
        {"[WHITELISTCOUNT]", std::to_string(figures.WhiteListCount)},
        {"[BLACKLISTCOUNT]", std::to_string(figures.BlackListCount)},
        {"[SCANCOUNT]", std::to_string(figures.ScanCount)},
        {"[SPAMCOUNT]", std::to_string(figures.SpamCount)},
        {"[SPAMSIGCOUNT]", std::to_string(figures.SpamSigCount)},
        {"[NOTSPAMSIGCOUNT]", std::to_string(figures.NotSpamSigCount)},
        {"[SIGFILTERENABLED]",
         std::string(figures.SigFilterEnabled ? kCheckedImage : kNotCheckedImage)},
    };
    std::string filled = text;
    // Placeholders are replaced one after another over the result so far, so text inserted for an
    // earlier placeholder is searched by the later passes.
    for (const auto& [placeholder, value] : table)
        filled = ReplaceAll(filled, placeholder, value);
    return filled;
}

std::string WrapPage(const std::string& filled) {
    std::string page;
    // The reserved space is the exact final size, so the appends below do not reallocate.
    page.reserve(kFrameHead.size() + kHeaderPicture.size() + kAfterPicture.size() +
                 kTableHead.size() + filled.size() + kFrameTail.size());
    page.append(kFrameHead);
    page.append(kHeaderPicture);
    page.append(kAfterPicture);
    page.append(kTableHead);
    page.append(filled);
    page.append(kFrameTail);
    return page;
}

std::string BuildInfoPage(const std::string& fileName, const TInfoPageFigures& figures) {
    std::string text;
    if (!ReadTemplate(fileName, text)) {
        // The page still shows: the frame with the header picture alone.
        std::fprintf(stderr,
                     "tarnix.pages: cannot read the page template %s; showing the frame alone\n",
                     fileName.c_str());
        // ReadTemplate may have appended part of the file before failing, so clearing the text
        // leaves only the frame.
        text.clear();
    }
    return WrapPage(FillPlaceholders(text, figures));
}
