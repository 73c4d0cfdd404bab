/*
 * Tests the builder of the program's information pages. FillPlaceholders turns capital-letter
 * placeholders in brackets into the figures of a TInfoPageFigures. WrapPage puts a page body into
 * a fixed frame, checked against a golden file. BuildInfoPage reads a template from a path
 * relative to the current folder, fills it and wraps it. The fixture moves the current folder into
 * a temporary folder of its own for each test and moves it back afterwards. A last test checks the
 * templates in the source tree against the placeholders the program knows.
 */
#include "app/unAbout.h"
#include "platform/core/version.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TInfoPageFigures SampleFigures() {
    TInfoPageFigures f;
    f.InstallDate = "2024-03-05";
    f.FileVersion = "2.3.0.234";
    f.WhiteListCount = 12;
    f.BlackListCount = 3;
    f.ScanCount = 4567;
    f.SpamCount = 1234;
    f.SpamSigCount = 89;
    f.NotSpamSigCount = 21;
    f.SigFilterEnabled = true;
    return f;
}

// A file that cannot be opened reads as "", which the callers' ASSERT_FALSE(empty) checks catch.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode, so "\r\n" and zero bytes reach the file exactly as given.
void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct FillCase {
    const char* name;
    std::string text;
    std::string filled;
};

TEST(FillPlaceholders, ReplacesEveryPlaceholderByTheRules) {
    // In the 8-bit case the length 12 is given because the text holds a zero byte. The literal is
    // split after "\xe9\0" so that "234" is not read as part of an octal escape. The result is 12
    // - 7 ("[BUILD]") + 3 ("234") = 8 bytes.
    const FillCase cases[] = {
        {"install date", "[INSTALLDATE]", "2024-03-05"},
        {"version before the last dot", "v[VERSION]", "v2.3.0"},
        {"build after the last dot", "b[BUILD]", "b234"},
        {"white list", "[WHITELISTCOUNT]", "12"},
        {"black list", "[BLACKLISTCOUNT]", "3"},
        {"scanned", "[SCANCOUNT]", "4567"},
        {"spam", "[SPAMCOUNT]", "1234"},
        {"spam signatures", "[SPAMSIGCOUNT]", "89"},
        {"good signatures", "[NOTSPAMSIGCOUNT]", "21"},
        {"switch on", "[SIGFILTERENABLED]", "<img src=res://filtrum.exe/CHECKED_GIF>"},
        {"twice", "[SPAMCOUNT] of [SCANCOUNT], [SPAMCOUNT]", "1234 of 4567, 1234"},
        {"adjacent", "[BUILD][BUILD]", "234234"},
        {"inside brackets", "[[BUILD]]", "[234]"},
        {"lower case stays", "[spamcount] [SpamCount] [Build]", "[spamcount] [SpamCount] [Build]"},
        {"broken placeholder stays", "[SPAM COUNT] [SPAMCOUNT [BUILD",
         "[SPAM COUNT] [SPAMCOUNT [BUILD"},
        {"shorter than any placeholder", "[BUIL", "[BUIL"},
        {"empty", "", ""},
        {"8-bit and zero bytes pass", std::string("\xe9\0[BUILD]\xff\r\n", 12),
         std::string("\xe9\0"
                     "234\xff\r\n",
                     8)},
        {"all in one",
         "[INSTALLDATE] [VERSION].[BUILD] [WHITELISTCOUNT]/[BLACKLISTCOUNT] "
         "[SCANCOUNT]/[SPAMCOUNT] [SPAMSIGCOUNT]/[NOTSPAMSIGCOUNT]",
         "2024-03-05 2.3.0.234 12/3 4567/1234 89/21"},
    };
    // Each case gets fresh SampleFigures; the trace names the failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FillPlaceholders(c.text, SampleFigures()), c.filled);
    }
}

TEST(FillPlaceholders, TheSwitchOffShowsTheEmptyBox) {
    auto figures = SampleFigures();
    figures.SigFilterEnabled = false;
    EXPECT_EQ(FillPlaceholders("<p>[SIGFILTERENABLED]</p>", figures),
              "<p><img src=res://filtrum.exe/NOTCHECKED_GIF></p>");
}

// -2147483647 - 1 is written so because 2147483648 does not fit in an int before negation.
TEST(FillPlaceholders, NumbersArePlainDecimals) {
    auto figures = SampleFigures();
    figures.ScanCount = 0;
    figures.SpamCount = -7;
    figures.WhiteListCount = 2147483647;
    figures.BlackListCount = -2147483647 - 1;
    EXPECT_EQ(
        FillPlaceholders("[SCANCOUNT] [SPAMCOUNT] [WHITELISTCOUNT] [BLACKLISTCOUNT]", figures),
        "0 -7 2147483647 -2147483648");
}

// Each placeholder is one pass over the text as the earlier passes left it:
// a later pass sees what an earlier one inserted, never the other way round,
// and no pass searches what it has just inserted itself.
TEST(FillPlaceholders, PassesRunInTheirOrderOverTheTextSoFar) {
    // Trace: the INSTALLDATE pass gives "[VERSION]/[INSTALLDATE] [BUILD]". The version
    // "[INSTALLDATE]x.7" splits into "[INSTALLDATE]x" and "7". The VERSION pass then gives
    // "[INSTALLDATE]x/[INSTALLDATE] [BUILD]", and its inserted placeholder is left alone. The
    // BUILD pass gives "7".
    auto figures = SampleFigures();
    figures.InstallDate = "[VERSION]/[INSTALLDATE]";
    figures.FileVersion = "[INSTALLDATE]x.7";
    EXPECT_EQ(FillPlaceholders("[INSTALLDATE] [BUILD]", figures), "[INSTALLDATE]x/[INSTALLDATE] 7");
}

TEST(FillPlaceholders, VersionAndBuildSplitAtTheLastDot) {
    struct {
        const char* fileVersion;
        const char* filled;
    } cases[] = {
        {"2.3.0.234", "2.3.0|234"},
        {"", "|"},        // no version resource
        {"7", "7|"},      // no dot: all version
        {"1.2.", "1.2|"}, // nothing after the last dot
        {".5", "|5"},     // nothing before it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileVersion);
        auto figures = SampleFigures();
        figures.FileVersion = c.fileVersion;
        EXPECT_EQ(FillPlaceholders("[VERSION]|[BUILD]", figures), c.filled);
    }
}

// Holds only while GetFileVersionString answers a version that splits into "2.3.0" and "234".
TEST(FillPlaceholders, TheProgramsOwnVersionGivesItsVersionAndBuild) {
    auto figures = SampleFigures();
    figures.FileVersion = GetFileVersionString("filtrum.exe", "FileVersion");
    EXPECT_EQ(FillPlaceholders("[VERSION] build [BUILD]", figures), "2.3.0 build 234");
}

TEST(WrapPage, MatchesTheFrameByteForByte) {
    // The input carries an 8-bit byte and bracketed text, so the golden file pins how they pass
    // through the frame.
    const std::string golden = ReadFile(fs::path(PAGES_TEST_DATA) / "wrapped-page.htm");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(WrapPage("<p>Caf\xe9 [x]</p>\r\n"), golden);
}

class BuildInfoPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps parallel test processes apart. remove_all clears
        // whatever an earlier run left behind.
        dir_ = fs::temp_directory_path() / ("tarnix-pages-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        old_ = fs::current_path();
        // BuildInfoPage resolves the page names relative to this folder.
        fs::current_path(dir_);
    }
    void TearDown() override {
        // The current folder is restored before the removal, so the process never sits in a
        // deleted folder.
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    fs::path dir_, old_;
};

TEST_F(BuildInfoPageTest, WithoutResourcesEveryPageIsTheFrameAlone) {
    for (const char* page : {kStatsPage, kDeveloperPage, kSpamSigPage, kGoodSigPage}) {
        SCOPED_TRACE(page);
        // A missing template gives an empty body, not an error.
        EXPECT_EQ(BuildInfoPage(page, SampleFigures()), WrapPage(""));
    }
    // A folder where the template should be is no template either.
    fs::create_directories(dir_ / kStatsPage);
    EXPECT_EQ(BuildInfoPage(kStatsPage, SampleFigures()), WrapPage(""));
}

TEST_F(BuildInfoPageTest, ReadsTheTemplateFromTheCurrentFolder) {
    // Creates the folder, so that writing kStatsPage succeeds.
    fs::create_directories("Resources");
    WriteFile(kStatsPage, "<b>[SPAMCOUNT]</b>");
    EXPECT_EQ(BuildInfoPage(kStatsPage, SampleFigures()), WrapPage("<b>1234</b>"));
}

// Placeholders that straddle the 2048-byte blocks the template is read in
// are found all the same, and every byte value arrives unchanged.
TEST_F(BuildInfoPageTest, ALongTemplateIsReadWholeAcrossBlocks) {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    // The filler cycles through all 256 byte values, zero included.
    auto filler = [&](std::size_t size) {
        std::string text;
        while (text.size() < size)
            text += bytes;
        text.resize(size);
        // No "[" in the filler, so it holds no placeholder of its own.
        for (char& c : text)
            if (c == '[')
                c = '_';
        return text;
    };
    // The sizes make 2040 + 11 + 2040 + 13 + 889 + 7 = 5000 bytes. "[SPAMCOUNT]" covers bytes 2040
    // to 2050, across 2048, and "[INSTALLDATE]" covers 4091 to 4103, across 4096.
    const std::string a = filler(2040), b = filler(2040), c = filler(889);
    WriteFile("long.htm", a + "[SPAMCOUNT]" + b + "[INSTALLDATE]" + c + "[BUILD]");
    ASSERT_EQ(fs::file_size("long.htm"), 5000u);
    EXPECT_EQ(BuildInfoPage("long.htm", SampleFigures()),
              WrapPage(a + "1234" + b + "2024-03-05" + c + "234"));
}

// "[" + capital letters + "]", or "" when there is none.
std::string FirstPlaceholderLeft(const std::string& text) {
    // Each "[" is tried in turn. "[[BUILD]" fails at the first "[" and answers "[BUILD]" from the
    // second. At least one capital letter and a closing "]" are required.
    for (auto open = text.find('['); open != std::string::npos; open = text.find('[', open + 1)) {
        auto end = open + 1;
        while (end < text.size() && text[end] >= 'A' && text[end] <= 'Z')
            ++end;
        if (end > open + 1 && end < text.size() && text[end] == ']')
            return text.substr(open, end - open + 1);
    }
    return "";
}

// The templates we ship use only the placeholders the program fills in, and
// the statistics page shows every one of them.
TEST(ShippedTemplates, UseOnlyKnownPlaceholders) {
    // TARNIX_SOURCE_DIR is the source tree the shipped templates sit in.
    const fs::path root = TARNIX_SOURCE_DIR;
    for (const char* page : {kStatsPage, kDeveloperPage, kSpamSigPage, kGoodSigPage}) {
        SCOPED_TRACE(page);
        const std::string text = ReadFile(root / page);
        ASSERT_FALSE(text.empty());
        const std::string filled = FillPlaceholders(text, SampleFigures());
        // A placeholder left after filling would be one the program does not know.
        EXPECT_EQ(FirstPlaceholderLeft(filled), "");
        // Each char is taken as unsigned char, so bytes of 0x80 and above are not seen as
        // negative.
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; }))
            << "non-ASCII byte";
    }
    const std::string stats = ReadFile(root / kStatsPage);
    for (const char* name : {"[INSTALLDATE]", "[VERSION]", "[BUILD]", "[WHITELISTCOUNT]",
                             "[BLACKLISTCOUNT]", "[SCANCOUNT]", "[SPAMCOUNT]", "[SPAMSIGCOUNT]",
                             "[NOTSPAMSIGCOUNT]", "[SIGFILTERENABLED]"})
        EXPECT_NE(stats.find(name), std::string::npos) << name;
    EXPECT_NE(ReadFile(root / kDeveloperPage).find("[VERSION]"), std::string::npos);
    EXPECT_NE(ReadFile(root / kDeveloperPage).find("[BUILD]"), std::string::npos);
}

} // namespace
