// TKnowledgeReader and its token index: verdicts, reasons and reports byte
// for byte those of a spam manager on the same files, with the index fresh,
// damaged, stale or missing; and the cases it leaves to the spam manager.
#include "engine/KnowledgeReader.h"

#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using enginetest::KnowledgeFolder;
using enginetest::ReadFile;
using enginetest::WriteFile;

// TARNIX_TEST_DATA is a string literal, so the folder name is joined to it at compile time.
const std::string kData = TARNIX_TEST_DATA "/engine/";

// A spam manager on in-memory counters and empty sender lists, initialised when it is built. No
// writer is given, and it reads the knowledge in the current folder.
struct Engine {
    TMemoryCounters counters;
    TSortedTextList black, white;
    TSpamManager manager{counters, black, white};
    Engine() { manager.Init(); }
};

// Only regular files are read, sorted by path, so the taught and judged halves are the same on
// every run.
std::vector<std::string> readAll(const fs::path& folder) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file())
            paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> texts;
    for (const auto& path : paths)
        texts.push_back(ReadFile(path.string()));
    return texts;
}

// The verdict and reason of the manager, or the parser's error.
std::string judged(TSpamManager& manager, const std::string& raw) {
    std::string reason;
    try {
        bool spam = manager.IsSpam(raw, reason, TRecording::Quietly);
        return (spam ? "spam\n" : "good\n") + reason;
    } catch (const std::exception& error) {
        return std::string("error ") + error.what();
    }
}
// Same format through JudgeRawMessage, with Raise for broken uuencode. A message the manager
// rejects by throwing must be rejected the same way by the reader.
std::string judged(const TKnowledgeReader& reader, const std::string& raw) {
    std::string reason;
    try {
        bool spam = JudgeRawMessage(reader, raw, TBrokenUuencode::Raise, reason);
        return (spam ? "spam\n" : "good\n") + reason;
    } catch (const std::exception& error) {
        return std::string("error ") + error.what();
    }
}

TEST(KnowledgeReader, JudgesTheCorpusAsTheSpamManagerDoes) {
    const fs::path corpus = TARNIX_CORPUS_DIR;
    if (!fs::is_directory(corpus / "ham") || !fs::is_directory(corpus / "spam"))
        GTEST_SKIP() << "no corpus at " << corpus;
    const auto ham = readAll(corpus / "ham");
    const auto spam = readAll(corpus / "spam");
    KnowledgeFolder folder;
    // Half of each class taught (sender lists, signatures and tokens, pruned),
    // the other half judged: every stage decides some of them.
    {
        Engine engine;
        engine.manager.BeginUpdate();
        // Even indices are taught and odd ones judged later. Messages that fail to parse are
        // skipped, so one bad message does not stop the teaching.
        for (std::size_t i = 0; i < ham.size(); i += 2)
            try {
                engine.manager.LearnNotSpam(ham[i]);
            } catch (const std::runtime_error&) {
            }
        // Each class is pruned as soon as it has been taught.
        engine.manager.Prune();
        for (std::size_t i = 0; i < spam.size(); i += 2)
            try {
                engine.manager.LearnSpam(spam[i]);
            } catch (const std::runtime_error&) {
            }
        engine.manager.Prune();
        engine.manager.EndUpdate();
        // The flush writes the files that the fresh manager and the reader then open.
        ASSERT_TRUE(engine.manager.FlushKnowledge());
    }
    Engine engine;
    auto reader = TKnowledgeReader::Open();
    ASSERT_TRUE(reader);
    // The first reader finds no index, so it builds one and writes the index file.
    EXPECT_TRUE(reader->IndexMade());
    ASSERT_TRUE(fs::exists(TTokenIndex::kFileName));
    std::map<std::string, int> reasons;
    int compared = 0;
    for (const auto* messages : {&ham, &spam})
        for (std::size_t i = 1; i < messages->size(); i += 2) {
            const std::string& raw = (*messages)[i];
            const std::string expected = judged(engine.manager, raw);
            ASSERT_EQ(judged(*reader, raw), expected) << "message " << i;
            // Starting the search at 5 skips "spam\n" or "good\n", so the key is the verdict plus
            // the reason's first line. An "error " text is cut at its first newline after that
            // point.
            ++reasons[expected.substr(0, expected.find('\n', 5))];
            // With i = 1, 3, 5, …, this holds for i = 1, 21, 41, …: every tenth judged message
            // also gets its report compared. A runtime error from either side skips that
            // comparison.
            if (i % 20 == 1) {
                std::string report, expectedReport;
                try {
                    engine.manager.AnalyzeMessage(raw, expectedReport, TRecording::Quietly);
                    ExplainRawMessage(*reader, raw, report);
                    ASSERT_EQ(report, expectedReport) << "message " << i;
                } catch (const std::runtime_error&) {
                }
            }
            ++compared;
        }
    // More than 2000 compared means the corpus holds over 4000 messages across both classes.
    EXPECT_GT(compared, 2000);
    // The index made once is used as it is by the next reader.
    EXPECT_FALSE(TKnowledgeReader::Open()->IndexMade());
    // A zero scan count shows that judging quietly left the counters untouched.
    EXPECT_EQ(engine.counters.ScanCount(), 0);
}

// The fixture knowledge and a message decided by the Bayesian stage.
class ReaderWithKnowledge : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture files are copied by their bare names into the current folder, which folder_
        // made before SetUp ran.
        for (const auto& entry : fs::directory_iterator(kData + "knowledge"))
            fs::copy_file(entry.path(), entry.path().filename());
        raw_ = ReadFile(kData + "analyze-bayes.eml");
        Engine engine;
        expected_ = judged(engine.manager, raw_);
        // This first reader builds the index that the damage tests start from, and it must agree
        // with the manager.
        auto first = TKnowledgeReader::Open();
        ASSERT_TRUE(first);
        ASSERT_EQ(judged(*first, raw_), expected_);
    }
    KnowledgeFolder folder_;
    std::string raw_, expected_;
};

TEST_F(ReaderWithKnowledge, ADamagedOrStaleIndexIsMadeAgainAndNeverChangesAVerdict) {
    // The index as first built. Each row restores it before doing its damage.
    const std::string made = ReadFile(TTokenIndex::kFileName);
    struct Row {
        const char* name;
        std::function<void()> damage;
    };
    // Makes a damage step that XORs 0x40 into the byte at the given offset of the index on disk.
    auto flip = [](std::size_t at) {
        return [at] {
            std::string image = ReadFile(TTokenIndex::kFileName);
            image[at] = static_cast<char>(image[at] ^ 0x40);
            WriteFile(TTokenIndex::kFileName, image);
        };
    };
    const Row rows[] = {
        {"a header byte", flip(20)},
        {"every bucket",
         [&] {
             // A bucket's entries changed without its check: found on first use.
             std::string image = made;
             // Flips the low bit of one byte every 64 bytes from offset 128, stopping at least 100
             // bytes short of the end. For a 1000-byte image the flips land at 128, 192, …, 832,
             // since 896 + 64 passes the limit of 900.
             for (std::size_t at = 128; at + 64 <= image.size() - 100; at += 64)
                 image[at] = static_cast<char>(image[at] ^ 1);
             WriteFile(TTokenIndex::kFileName, image);
         }},
        {"a count in a record", flip(made.find("V1agra") - 13)},
        {"cut short", [&] { WriteFile(TTokenIndex::kFileName, made.substr(0, made.size() / 2)); }},
        {"empty", [] { WriteFile(TTokenIndex::kFileName, ""); }},
        {"missing", [] { fs::remove(TTokenIndex::kFileName); }},
        {"a folder in its place",
         [] {
             fs::remove(TTokenIndex::kFileName);
             fs::create_directory(TTokenIndex::kFileName);
         }},
        {"of an older table",
         [] {
             // The same bytes, written anew: another file, so another index.
             const std::string table = ReadFile("tokenlist.txt");
             fs::remove("tokenlist.txt");
             WriteFile("tokenlist.txt", table);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Restoring the original index first keeps each row's damage from building on the one
        // before it.
        WriteFile(TTokenIndex::kFileName, made);
        row.damage();
        // The damaged content is kept to show that the file was rewritten. It is empty when the
        // damage left no regular file.
        const std::string damaged = fs::is_regular_file(TTokenIndex::kFileName)
                                        ? ReadFile(TTokenIndex::kFileName)
                                        : std::string();
        auto reader = TKnowledgeReader::Open();
        ASSERT_TRUE(reader);
        EXPECT_EQ(judged(*reader, raw_), expected_);
        EXPECT_TRUE(reader->IndexMade());
        if (fs::is_directory(TTokenIndex::kFileName)) {
            // The folder keeps a new index from being written, so there is nothing for the next
            // reader to check.
            fs::remove_all(TTokenIndex::kFileName); // not replaced: used from memory
            continue;
        }
        // Made again, and good for the next reader.
        EXPECT_NE(ReadFile(TTokenIndex::kFileName), damaged);
        auto next = TKnowledgeReader::Open();
        ASSERT_TRUE(next);
        // The next reader must find the rewritten index good and not make it again.
        EXPECT_FALSE(next->IndexMade());
        EXPECT_EQ(judged(*next, raw_), expected_);
    }
}

TEST_F(ReaderWithKnowledge, LeavesWhatItDoesNotReadAloneToTheSpamManager) {
    struct Row {
        const char* name;
        std::function<void()> make;
    };
    // In every row Open must return nothing, leaving the case to the spam manager.
    const Row rows[] = {
        {"an interrupted save", [] { WriteFile(kKnowledgeCommitRecord, "half"); }},
        {"a signature list out of order",
         [] {
             WriteFile("spamsig.txt",
                       ReadFile("spamsig.txt") + "00000000000000000000000000000000\r\n");
         }},
        {"a signature twice, in other case",
         [] {
             WriteFile("notspamsig.txt",
                       "0000000000000000000000000000b000\r\n0000000000000000000000000000B000\r\n");
         }},
        {"a damaged token table",
         [] {
             const std::string table = ReadFile("tokenlist.txt");
             // Cutting the last 3 bytes leaves the table damaged.
             WriteFile("tokenlist.txt", table.substr(0, table.size() - 3));
         }},
        {"a list that cannot be read",
         [] {
             fs::remove("blacklist.txt");
             fs::create_directory("blacklist.txt");
         }},
        {"a table that cannot be read",
         [] {
             fs::remove("tokenlist.txt");
             fs::create_directory("tokenlist.txt");
         }},
    };
    // The knowledge is copied beside the folder as "<folder>-saved" and restored after each row,
    // so every row damages the original files and only one thing at a time.
    const fs::path saved = folder_.path().string() + "-saved";
    fs::create_directory(saved);
    for (const auto& entry : fs::directory_iterator("."))
        fs::copy(entry.path(), saved / entry.path().filename());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.make();
        EXPECT_FALSE(TKnowledgeReader::Open());
        // Everything in the folder is removed before the saved copy comes back, which also clears
        // the folders that some rows made.
        for (const auto& entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        for (const auto& entry : fs::directory_iterator(saved))
            fs::copy(entry.path(), entry.path().filename());
    }
    fs::remove_all(saved);
    // No table at all is knowledge it reads: no token has a probability.
    fs::remove("tokenlist.txt");
    auto reader = TKnowledgeReader::Open();
    ASSERT_TRUE(reader);
    Engine engine;
    EXPECT_EQ(judged(*reader, raw_), judged(engine.manager, raw_));
}

// A table image of (text, spam count, good count) records, in the given order.
std::string tableOf(const std::vector<std::tuple<std::string, int, int>>& records) {
    // The image is the record count, then for each record its spam count, good count and text
    // length as 4-byte little-endian values, then the text bytes. For example {"beta", 3, 4} adds
    // 03 00 00 00, 04 00 00 00, 04 00 00 00, then "beta".
    std::string image;
    auto put = [&](std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            image += static_cast<char>(value >> (8 * i));
    };
    put(static_cast<std::uint32_t>(records.size()));
    for (const auto& [text, spam, good] : records) {
        put(static_cast<std::uint32_t>(spam));
        put(static_cast<std::uint32_t>(good));
        put(static_cast<std::uint32_t>(text.size()));
        image += text;
    }
    return image;
}

TEST(TokenIndex, FindsTheFirstRecordOfATextInOrderedAndDamagedTables) {
    struct Row {
        const char* name;
        std::vector<std::tuple<std::string, int, int>> records;
    };
    // Tables in order, out of order and with a repeated text. For beta the counts of its first
    // record, 3 and 4, are expected, never the later 7 and 8.
    const Row rows[] = {
        {"in order", {{"Alpha", 1, 2}, {"beta", 3, 4}, {"gamma", 5, 6}}},
        {"out of order", {{"gamma", 5, 6}, {"Alpha", 1, 2}, {"beta", 3, 4}}},
        {"a text twice, apart", {{"beta", 3, 4}, {"Alpha", 1, 2}, {"beta", 7, 8}, {"gamma", 5, 6}}},
        {"a text twice, side by side",
         {{"Alpha", 1, 2}, {"beta", 3, 4}, {"beta", 7, 8}, {"gamma", 5, 6}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The build and the attach use the same default identity, so the image is expected to
        // attach as whole.
        const std::string image = TTokenIndex::Build(tableOf(row.records), TTableIdentity());
        TTokenIndex index;
        ASSERT_TRUE(index.Attach(image.data(), image.size(), TTableIdentity()));
        EXPECT_TRUE(index.Whole());
        // The token count includes repeated records: 4 in the rows with beta twice.
        EXPECT_EQ(index.TokenCount(), static_cast<std::int32_t>(row.records.size()));
        for (const auto& [text, spam, good] :
             {std::tuple<std::string, int, int>{"Alpha", 1, 2}, {"beta", 3, 4}, {"gamma", 5, 6}}) {
            std::int32_t spamCount = -1, goodCount = -1;
            ASSERT_TRUE(index.Find(text, spamCount, goodCount)) << text;
            EXPECT_EQ(spamCount, spam) << text;
            EXPECT_EQ(goodCount, good) << text;
        }
        std::int32_t spamCount = 0, goodCount = 0;
        // Lookups match case: "alpha" is not found beside "Alpha", and a text that is absent gives
        // false.
        EXPECT_FALSE(index.Find("alpha", spamCount, goodCount));
        EXPECT_FALSE(index.Find("delta", spamCount, goodCount));
    }
}

} // namespace
