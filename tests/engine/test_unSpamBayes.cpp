/*
 * Exercises the Bayes spam engine end to end: splitting text into tokens, building the per-message
 * token set, the per-token probability formula, the sorted token table with its loading, pruning
 * and saving, the sixteen-slot classification report, and the number formatting and exact
 * comparison helpers behind that report. The helpers at the top write binary token files into a
 * KnowledgeFolder. Each TSpamBayes reads tokenlist.txt when it is constructed, so the file must be
 * in place before the object is built. Several tests check the engine against a byte-by-byte or
 * exact-integer reference on random inputs from fixed seeds, so a failure repeats on every run.
 */
#include "engine/unSpamBayes.h"

#include "EngineTestSupport.h"
#include "platform/core/collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>

namespace {

using enginetest::FakeWriter;
using enginetest::KnowledgeFolder;
using enginetest::MessageBoxRecorder;
using enginetest::ReadFile;
using enginetest::WriteFile;

using Lines = std::vector<std::string>;

// One record of the binary token file as the tests write it: the text with its spam and good
// occurrence counts.
struct StoredToken {
    std::string text;
    std::int32_t spam;
    std::int32_t good;
};

// Appends the low 32 bits of value, least significant byte first. The cast to uint32 wraps
// negative values to two's complement, so -5 reads back as -5 when taken as a 32-bit signed int.
// Example: 258 becomes the bytes 2, 1, 0, 0.
void putInt(std::string& out, std::int64_t value) {
    auto u = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((u >> (8 * i)) & 0xff);
}

// Builds one record: spam count, good count, declared length, then the text bytes. The length is a
// separate argument so that damaged files can declare a length that differs from the text actually
// appended.
std::string record(const std::string& text, std::int32_t spam, std::int32_t good,
                   std::int64_t length) {
    std::string out;
    putInt(out, spam);
    putInt(out, good);
    putInt(out, length);
    return out + text;
}

// Builds a whole file, a token count followed by one record per token with its true length.
// Records stay in the order given, so callers that want a well-formed table must pass tokens
// already in byte order.
std::string tokenFile(const std::vector<StoredToken>& tokens) {
    std::string out;
    putInt(out, static_cast<std::int64_t>(tokens.size()));
    for (const auto& token : tokens)
        out += record(token.text, token.spam, token.good,
                      static_cast<std::int64_t>(token.text.size()));
    return out;
}

// Copies the table out by index, from 0 to TokenCount() - 1, so tests can check both contents and
// stored order.
std::vector<TMailToken> tableOf(const TSpamBayes& bayes) {
    std::vector<TMailToken> tokens;
    for (int i = 0; i < bayes.TokenCount(); ++i)
        tokens.push_back(bayes.Token(i));
    return tokens;
}

// Only the texts of tableOf, in table order, which makes whole-table comparisons with a list of
// strings short.
std::vector<std::string> textsOf(const TSpamBayes& bayes) {
    std::vector<std::string> texts;
    for (const auto& token : tableOf(bayes))
        texts.push_back(token.TokenText);
    return texts;
}

// ---------------------------------------------------------------------------
// Tokens

TEST(Tokenizer, CutsRunsOfTokenCharactersOfThreeToNineteenBytes) {
    // One case: a label for SCOPED_TRACE, the input text and the tokens expected in order.
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> tokens;
    };
    // The rows pin down the rule. In "a/bc/def.gh" the slash splits the runs "a", "bc" and
    // "def.gh", and only the last has three bytes or more. "12345678901234567890" is 20 bytes, so
    // it is dropped whole, not cut to 19. In the 8-bit row, byte 0xE9 ends the run "ab", which is
    // then too short to keep.
    const Row rows[] = {
        {"words", "Buy cheap V1agra now!!!", {"Buy", "cheap", "V1agra", "now"}},
        {"slashes", "a/bc/def.gh", {"def.gh"}},
        {"colon and short run", "e-mail: ab x.yz", {"e-mail:", "x.yz"}},
        {"dollar", "price:$100", {"price:$100"}},
        {"slashes again", "a/b/c/def", {"def"}},
        {"lengths",
         "ok abc 1234567890123456789 12345678901234567890",
         {"abc", "1234567890123456789"}},
        {"brackets and caret", "[ab] {cd} ^_`x <ef> (gh)", {"[ab]", "^_`x"}},
        {"at sign and quotes", "user@host.com \"abc\" 'def'", {"user", "host.com", "abc", "def"}},
        {"8-bit bytes separate",
         "ab\xe9"
         "cde caf\xc3\xa9s",
         {"cde", "caf"}},
        {"backslash is a token character", "C:\\\\dir", {"C:\\\\dir"}},
        {"equals and plus separate", "a=bcd+efg", {"bcd", "efg"}},
        {"empty", "", {}},
    };
    // SCOPED_TRACE labels any failure with the row name, because one test covers all the rows.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Tokenize(row.text), row.tokens);
    }
}

// The tokenizer's rule, byte by byte, as written: the reference for the
// block-wise scanner.
std::vector<std::string> referenceTokenize(const std::string& text) {
    // 65..122 covers both letter cases plus the six punctuation bytes between them, and 45..58
    // without 47 covers '-', '.', the digits and ':'. 36 is '$'. The caller casts to unsigned char
    // first, so bytes from 0x80 up land above 122 and act as separators.
    auto isTokenChar = [](unsigned char c) {
        return (c >= 65 && c <= 122) || (c >= 45 && c <= 58 && c != 47) || c == 36;
    };
    std::vector<std::string> tokens;
    std::string run;
    // The loop runs one step past the end, to i == size, so a run reaching the end of the text is
    // flushed by the same code as any other run.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && isTokenChar(static_cast<unsigned char>(text[i]))) {
            run += text[i];
            continue;
        }
        // Runs shorter than 3 or longer than 19 bytes are discarded whole.
        if (run.size() >= 3 && run.size() <= 19)
            tokens.push_back(run);
        run.clear();
    }
    return tokens;
}

TEST(Tokenizer, AgreesWithTheByteByByteRuleOnRandomTexts) {
    // Fixed seed: the same 3000 texts on every run.
    std::mt19937 random(99);
    // Token characters, separators and the bytes at the edges of the ranges.
    const std::string alphabet = std::string("aZ[`z$-.9:/ @,!\"<>=\t{~\x80\xff") + '\0' + "AM";
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Each text has up to 89 groups of one repeated byte.
        for (int n = static_cast<int>(random() % 90); n > 0; --n) {
            // Long runs as well as short ones, so that runs cross blocks.
            char c = alphabet[random() % alphabet.size()];
            // One group in four repeats its byte 1 to 25 times and the rest 1 to 3 times. The long
            // groups make runs longer than 19 bytes and runs that cross the scanner's blocks.
            text.append(1 + random() % (random() % 4 == 0 ? 25 : 3), c);
        }
        // PrintToString shows the failing text with its unprintable bytes escaped.
        ASSERT_EQ(Tokenize(text), referenceTokenize(text)) << testing::PrintToString(text);
    }
}

TEST(MessageTokens, AreDistinctIgnoringCaseSortedAndInTheFormMetFirst) {
    std::mt19937 random(5);
    // Letters in both cases plus token punctuation, so words that differ only in case turn up
    // often.
    const std::string letters = "aAbB:.-$";
    for (int round = 0; round < 200; ++round) {
        Lines body(3);
        std::vector<std::string> met;
        for (int n = 0; n < 80; ++n) {
            // "Prefix" followed by zero to two 'x' gives many words that share a long start and
            // differ only near the end, which is where a case-folding comparison has to look.
            std::string word = "Prefix" + std::string(random() % 3, 'x'); // shared prefixes
            for (int k = static_cast<int>(random() % 8); k > 0; --k)
                word += letters[random() % letters.size()];
            // Words go at random into three body lines, separated by spaces, so a token's first
            // form can lie in any line.
            body[random() % 3] += word + " ";
        }
        // met lists every token in body order, line by line, the order in which a form counts as
        // met first.
        for (const auto& line : body)
            for (const auto& token : Tokenize(line))
                met.push_back(token);
        Lines tokens = MessageTokens({}, body);
        // Strictly ascending under the case-insensitive comparison shows that the result is sorted
        // and also has no two tokens equal ignoring case.
        for (std::size_t i = 1; i < tokens.size(); ++i)
            ASSERT_LT(platform::CompareTextIgnoreCase(tokens[i - 1], tokens[i]), 0);
        for (const auto& token : tokens) {
            // The first token of the body that matches ignoring case must be exactly the form
            // kept, byte for byte.
            auto first = std::find_if(met.begin(), met.end(), [&](const std::string& m) {
                return platform::SameTextIgnoreCase(m, token);
            });
            ASSERT_EQ(*first, token);
        }
        // Folding every met token byte by byte and putting it in a set counts the distinct tokens
        // ignoring case.
        std::set<std::string> folded;
        for (auto token : met) {
            for (char& c : token)
                c = static_cast<char>(platform::FoldCase(static_cast<unsigned char>(c)));
            folded.insert(token);
        }
        // Equal sizes mean that no distinct token was lost from the set.
        ASSERT_EQ(tokens.size(), folded.size());
    }
}

// Header tokens are the key, '*', and each token of the value, so the subject gives two tokens.
// The expected list has just one date token, "date*Tue", from the later SetValue call. The single
// backslash given for Path shows up doubled in the token, so the token carries the value as the
// header store keeps it, not as it was passed.
TEST(MessageTokens, HeaderTokensCarryTheKeyAndTheStoredValue) {
    TAssArray headers;
    headers.SetValue("Subject", "Cheap pills");
    headers.SetValue("Date", "Mon, 1 Jan 2024");
    headers.SetValue("date", "Tue");
    headers.SetValue("Path", "C:\\dir");
    EXPECT_EQ(MessageTokens(headers, {}),
              (Lines{"date*Tue", "Path*C:\\\\dir", "Subject*Cheap", "Subject*pills"}));
}

TEST(MessageTokens, EachTokenCountsOnceIgnoringCaseInTheFormMetFirst) {
    TAssArray headers;
    // Each repeated word keeps the form met first: "free" from the first line and "Beta" from the
    // third. The result is then sorted ignoring case: alpha, Beta, free, gamma.
    EXPECT_EQ(MessageTokens(headers, {"free Free", "FREE gamma", "Beta alpha beta"}),
              (Lines{"alpha", "Beta", "free", "gamma"}));
    // Here "FREE" comes first, so that form is the one kept.
    EXPECT_EQ(MessageTokens(headers, {"FREE free"}), Lines{"FREE"});
    // Long texts fold across whole machine words too.
    EXPECT_EQ(MessageTokens(headers, {"ABCDEFGHIJKLMNOPQRS abcdefghijklmnopqrs"}),
              Lines{"ABCDEFGHIJKLMNOPQRS"});
}

// ---------------------------------------------------------------------------
// Probabilities

TEST(TokenProbability, FollowsTheSharesOfBothClasses) {
    // Token counts, the numbers of spam and good messages, and the expected probability.
    struct Row {
        std::int32_t spam, good, nSpam, nGood;
        double probability;
    };
    // Worked rows: 9 of 10 spam gives a spam share of 0.9, and 1 good of 20 counts twice, giving
    // 2/20 = 0.1, so the result is 0.9 / (0.9 + 0.1) = 0.9. With 0 spam messages, 3 spam
    // occurrences give a share of 1, so 3/3 gives 1 / (1 + 6/20) = 1/1.3. Counts of 0 and 0 give
    // 0.0, not a clamped value.
    const Row rows[] = {
        {3, 3, 10, 20, 0.5},
        {6, 0, 10, 20, 0.99},
        {0, 6, 10, 20, 0.01},
        {9, 1, 10, 20, 0.9},
        {8, 2, 10, 20, 0.8},
        {30, 0, 10, 20, 0.99}, // the share is capped at 1
        // An empty class: any occurrence counts as its full share.
        {6, 0, 0, 20, 0.99},
        {0, 6, 10, 0, 0.01},
        {3, 3, 0, 20, 1.0 / 1.3},
        {3, 3, 10, 0, 0.3 / 1.3},
        {3, 3, 0, 0, 0.5},
        // Counts no learning makes (a damaged file) still give a usable value.
        {10, -4, 10, 20, 0.99},
        {0, 0, 10, 20, 0.0},
    };
    // The trace shows counts and class sizes, since the rows have no names.
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << row.spam << "/" << row.good << " of " << row.nSpam << "/" << row.nGood);
        // EXPECT_DOUBLE_EQ allows a few units in the last place, because values such as 1.0 / 1.3
        // here may be reached by a different order of operations inside the engine.
        EXPECT_DOUBLE_EQ(TSpamBayes::ComputeProbability(row.spam, row.good, row.nSpam, row.nGood),
                         row.probability);
    }
}

// ---------------------------------------------------------------------------
// The table: learning, searching, loading, writing

TEST(SpamBayes, LearningCountsTokensOncePerMessageInByteOrder) {
    // KnowledgeFolder gives the test its own folder for the table files. It must exist before
    // TSpamBayes, whose constructor loads the table.
    KnowledgeFolder folder;
    // The two numbers are the spam and good message counts used for probabilities at load time;
    // with no file, nothing is loaded.
    TSpamBayes bayes(0, 0);
    TAssArray headers;
    headers.SetValue("Subject", "free offer");
    bayes.LearnSpamTokens(headers, {"Free free offer"});
    bayes.LearnGoodTokens({}, {"free"});
    auto tokens = tableOf(bayes);
    // Byte order puts 'F' (70) before 'S' (83) before 'f' (102). The spam body keeps only "Free"
    // of its two forms. The good message's "free" is a separate entry, because the table compares
    // bytes, not case.
    ASSERT_EQ(textsOf(bayes), (Lines{"Free", "Subject*free", "Subject*offer", "free", "offer"}));
    // tokens[0] is "Free", counted once although its message held it twice.
    EXPECT_EQ(tokens[0].SpamCount, 1); // "free" of the same message is the same token
    EXPECT_EQ(tokens[0].GoodCount, 0);
    // tokens[3] is "free", known only from the good message.
    EXPECT_EQ(tokens[3].SpamCount, 0);
    EXPECT_EQ(tokens[3].GoodCount, 1);
    // A token learned while running has no probability until the next load.
    for (const auto& token : tokens)
        EXPECT_EQ(token.Probability, 0.0);
    EXPECT_EQ(bayes.TokenProbability("Free"), 0.0);
}

TEST(SpamBayes, FindTokenAnswersTheIndexWhereTheTokenIsOrWouldGo) {
    KnowledgeFolder folder;
    TSpamBayes bayes(0, 0);
    // The table becomes "Zzz", "bbb", "ddd" in byte order, because 'Z' (90) sorts before 'b' (98).
    bayes.LearnSpamTokens({}, {"bbb ddd Zzz"});
    struct Row {
        const char* token;
        int index;
        bool found;
    };
    // "Aaa" sorts before "Zzz" and would go at 0, while "aaa" sorts after it and would go at 1.
    // "bbbb" sorts after its prefix "bbb" and would go at 2. A found token reports its own index.
    const Row rows[] = {{"Aaa", 0, false},  {"Zzz", 0, true}, {"aaa", 1, false}, {"bbb", 1, true},
                        {"bbbb", 2, false}, {"ddd", 2, true}, {"eee", 3, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.token);
        auto result = bayes.FindToken(row.token);
        EXPECT_EQ(result.Index, row.index);
        EXPECT_EQ(result.Found, row.found);
    }
}

TEST(SpamBayes, WritesTheBinaryTableAndItsReadableCopyByteForByte) {
    KnowledgeFolder folder;
    TSpamBayes bayes(0, 0);
    TAssArray spamHeaders;
    spamHeaders.SetValue("Subject", "Buy cheap");
    spamHeaders.SetValue("Date", "Mon, 1 Jan 2024 10:00:00");
    spamHeaders.SetValue("X-Path", "C:\\tmp");
    // The 0xE9 byte in the second line splits "caf" from nothing further, so that line adds only
    // the "now" already met.
    bayes.LearnSpamTokens(spamHeaders, {"cheap pills now", "caf\xe9 now"});
    TAssArray goodHeaders;
    goodHeaders.SetValue("Subject", "Meeting");
    bayes.LearnGoodTokens(goodHeaders, {"see you at noon, cheap"});
    // WriteKnowledge writes at once, unlike the deferred Save tested further on.
    ASSERT_TRUE(bayes.WriteKnowledge());
    // TARNIX_TEST_DATA names the folder holding the expected files for this test.
    const std::string data = TARNIX_TEST_DATA "/engine/";
    // Byte-for-byte comparison fixes both the binary layout and the readable copy written next to
    // it.
    EXPECT_EQ(ReadFile("tokenlist.txt"), ReadFile(data + "learned.tokenlist.txt"));
    EXPECT_EQ(ReadFile("tokenlist.txt.lst.txt"), ReadFile(data + "learned.tokenlist.txt.lst.txt"));

    // And the file loads back as it was, with the probabilities of the
    // counts given at load time.
    TSpamBayes loaded(1, 1);
    // loaded was built from the file just written. Probabilities are left out of the comparison
    // because the two objects have different message counts.
    auto before = tableOf(bayes), after = tableOf(loaded);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].TokenText, before[i].TokenText);
        EXPECT_EQ(after[i].SpamCount, before[i].SpamCount);
        EXPECT_EQ(after[i].GoodCount, before[i].GoodCount);
    }
}

TEST(SpamBayes, LoadingComputesProbabilitiesAboveFiveOccurrencesOnly) {
    KnowledgeFolder folder;
    // Total occurrences are 5 for "five", 6 for "mixed" and 6 for "six". Only the last two get a
    // probability at load.
    WriteFile("tokenlist.txt", tokenFile({{"five", 5, 0}, {"mixed", 3, 3}, {"six", 6, 0}}));
    TSpamBayes bayes(10, 20);
    // Five occurrences are not enough, so the probability stays 0, as it does for an unknown
    // token.
    EXPECT_EQ(bayes.TokenProbability("five"), 0.0);
    // 3 of 10 spam and 3 of 20 good, the latter counted twice, give equal shares, so the result is
    // 0.5.
    EXPECT_EQ(bayes.TokenProbability("mixed"), 0.5);
    EXPECT_EQ(bayes.TokenProbability("six"), 0.99);
    EXPECT_EQ(bayes.TokenProbability("seven"), 0.0);
}

TEST(SpamBayes, DamagedTableFilesLoadWhatIsThere) {
    // The largest 32-bit count or length, used to claim far more than the file holds.
    const std::int64_t huge = std::numeric_limits<std::int32_t>::max();
    // Two well-formed records with 3-byte texts, reused in many rows.
    const std::string a = record("aaa", 1, 2, 3), b = record("bbb", 3, 4, 3);
    // Prefixes any count to any records, so the count can disagree with what follows.
    auto withCount = [](std::int64_t n, const std::string& records) {
        std::string out;
        putInt(out, n);
        return out + records;
    };
    // Whole: the file is what the writer makes, so nothing was lost loading
    // it; a file that did not load whole is kept aside before it is saved over.
    struct Row {
        const char* name;
        std::string file;
        Lines tokens;
        bool whole;
    };
    // The rows show that the count bounds how many records are read, and that a zero, negative or
    // overlong length ends reading after the tokens already read. A 100-byte text is skipped while
    // later records still load, a 99-byte text is kept, and a text stops at a zero byte. Records
    // out of order load as they stand, and that file still counts as whole.
    const Row rows[] = {
        {"empty file", "", {}, true},
        {"count cut short", "\x02\x00\x00", {}, false},
        {"count only", withCount(5, ""), {}, false},
        {"no tokens", withCount(0, ""), {}, true},
        {"count claims 2^31 - 1", withCount(huge, a + b), {"aaa", "bbb"}, false},
        {"count claims -2^31", withCount(std::numeric_limits<std::int32_t>::min(), a), {}, false},
        {"count smaller than the records", withCount(1, a + b), {"aaa"}, false},
        {"length 0 ends reading", withCount(3, a + record("", 1, 1, 0) + b), {"aaa"}, false},
        {"negative length ends reading",
         withCount(3, a + record("", 1, 1, -5) + b),
         {"aaa"},
         false},
        {"100 bytes are dropped, as written",
         withCount(3, record(std::string(100, 'x'), 1, 1, 100) + a + b),
         {"aaa", "bbb"},
         true},
        {"100 bytes are dropped, count smaller",
         withCount(2, record(std::string(100, 'x'), 1, 1, 100) + a + b),
         {"aaa", "bbb"},
         false},
        {"99 bytes are kept",
         withCount(1, record(std::string(99, 'x'), 1, 1, 99)),
         {std::string(99, 'x')},
         true},
        {"length 2^31 - 1 past the end",
         withCount(3, a + record("ccc", 1, 1, huge)),
         {"aaa"},
         false},
        {"text cut short", withCount(3, a + record("cc", 1, 1, 3)), {"aaa"}, false},
        {"record head cut short",
         withCount(3, a + std::string("\x01\x00\x00\x00\x02", 5)),
         {"aaa"},
         false},
        {"text up to a zero byte",
         withCount(1, record(std::string("ab\0cd", 5), 1, 1, 5)),
         {"ab"},
         false},
        {"negative count", withCount(1, record("aaa", -7, 2, 3)), {"aaa"}, false},
        {"order is trusted", withCount(2, b + a), {"bbb", "aaa"}, true},
    };
    // Each row gets a fresh folder, so no file survives from the row before. Unreadable stays
    // false for every row here, however damaged the file.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KnowledgeFolder folder;
        WriteFile("tokenlist.txt", row.file);
        TSpamBayes bayes(10, 20);
        EXPECT_EQ(textsOf(bayes), row.tokens);
        EXPECT_EQ(bayes.LoadedWhole(), row.whole);
        EXPECT_FALSE(bayes.Unreadable());
    }
}

TEST(SpamBayes, ADamagedOrderStillTakesNewTokensWithoutLosingAny) {
    KnowledgeFolder folder;
    // The file is out of byte order and holds "bbb" twice.
    WriteFile("tokenlist.txt", tokenFile({{"ddd", 1, 0}, {"bbb", 1, 0}, {"bbb", 2, 0}}));
    TSpamBayes bayes(10, 20);
    // Of the five words, only "bbb" is already in the table, so three new tokens are added: "aaa",
    // "ccc" and "eee".
    bayes.LearnSpamTokens({}, {"aaa bbb ccc eee"});
    auto tokens = tableOf(bayes);
    // Three loaded tokens plus three learned ones: none lost and "bbb" not added again.
    ASSERT_EQ(tokens.size(), 6u);
    int bbbCounts = 0;
    for (const auto& token : tokens)
        if (token.TokenText == "bbb")
            bbbCounts += token.SpamCount;
    EXPECT_EQ(bbbCounts, 4); // the first "bbb" learned once more
}

TEST(SpamBayes, PruneDropsRareTokensAndReportsEveryThousandth) {
    KnowledgeFolder folder;
    std::vector<StoredToken> stored;
    // 2500 tokens t0000 to t2499. Even ones have 2 spam occurrences and odd ones 1 good
    // occurrence, and the even ones are the ones that survive.
    for (int i = 0; i < 2500; ++i) {
        // Eight bytes hold "t2499" and its terminator.
        char text[8];
        std::snprintf(text, sizeof text, "t%04d", i);
        stored.push_back({text, i % 2 == 0 ? 2 : 0, i % 2 == 0 ? 0 : 1});
    }
    WriteFile("tokenlist.txt", tokenFile(stored));
    FakeWriter files;
    // The FakeWriter counts writes per file name and stands in for the writes the engine makes.
    TSpamBayes bayes(10, 20, files.writer());
    std::vector<std::pair<std::string, std::string>> reports;
    // The callback gets a progress line and a second line; reports come at the 1000th and 2000th
    // of 2500 tokens, hence 40% and 80%.
    bayes.Prune([&](const std::string& progress, const std::string& neurons) {
        reports.emplace_back(progress, neurons);
    });
    EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{
                           {"Progress: 40%", "Neurons: 1499 <-> 2000"},
                           {"Progress: 80%", "Neurons: 499 <-> 1500"}}));
    // Half remain, the even tokens, so the last one, at index 1249, is t2498.
    ASSERT_EQ(bayes.TokenCount(), 1250);
    EXPECT_EQ(bayes.Token(0).TokenText, "t0000");
    EXPECT_EQ(bayes.Token(1249).TokenText, "t2498");
    EXPECT_TRUE(bayes.FindToken("t0002").Found);
    EXPECT_FALSE(bayes.FindToken("t0001").Found);
    // Pruning alone does not make the table due for writing.
    bayes.Save();
    bayes.Save();
    EXPECT_EQ(files.writes("tokenlist.txt"), 0);
    // A learned message after it does, and the smaller table is written.
    bayes.LearnGoodTokens({}, {"t0001"});
    bayes.Save();
    bayes.Save();
    EXPECT_EQ(files.writes("tokenlist.txt"), 1);
    // 1250 kept tokens plus "t0001", learned again after pruning.
    TSpamBayes reloaded(10, 20);
    EXPECT_EQ(reloaded.TokenCount(), 1251);
}

TEST(SpamBayes, DeferredSaveWritesAfterAQuietCallAndNotInABatch) {
    KnowledgeFolder folder;
    FakeWriter files;
    TSpamBayes bayes(0, 0, files.writer());
    // While a batch is open, Saves do not write.
    bayes.BeginUpdate();
    bayes.LearnSpamTokens({}, {"token"});
    bayes.Save();
    bayes.Save();
    EXPECT_EQ(files.writes("tokenlist.txt"), 0);
    bayes.EndUpdate();
    // The first Save after the batch ends only notes a quiet call; the second one writes.
    bayes.Save();
    EXPECT_EQ(files.writes("tokenlist.txt"), 0);
    bayes.Save();
    EXPECT_EQ(files.writes("tokenlist.txt"), 1);
    EXPECT_EQ(files.writes("tokenlist.txt.lst.txt"), 1);
    // The readable copy has one line per token: spam count, good count and text, separated by ';'
    // and ending in CRLF.
    EXPECT_EQ(ReadFile("tokenlist.txt.lst.txt"), "1;0;token\r\n");
}

TEST(SpamBayes, AFailedWriteCountsAsDoneAndKeepsTheOldFile) {
    KnowledgeFolder folder;
    MessageBoxRecorder boxes;
    FakeWriter files;
    TSpamBayes bayes(0, 0, files.writer());
    // Written directly, not through the FakeWriter, so this is the file a failed write must leave
    // alone.
    WriteFile("tokenlist.txt", "old");
    // Every write to tokenlist.txt through the FakeWriter now fails.
    files.fail("tokenlist.txt");
    bayes.LearnSpamTokens({}, {"token"});
    bayes.Save();
    // The second Save tries the write, which fails, so it returns false.
    EXPECT_FALSE(bayes.Save());
    EXPECT_TRUE(bayes.Save()); // not tried again without a further change
    EXPECT_EQ(files.writes("tokenlist.txt"), 1);
    // After the binary file fails, the readable copy is not written.
    EXPECT_EQ(files.writes("tokenlist.txt.lst.txt"), 0);
    EXPECT_EQ(boxes.texts(), Lines{"Cannot save database"});
    EXPECT_EQ(ReadFile("tokenlist.txt"), "old");
}

TEST(SpamBayes, AnyOtherSaveFailureKeepsTheMarksSoTheNextCallTriesAgain) {
    KnowledgeFolder folder;
    MessageBoxRecorder boxes;
    int calls = 0;
    // The writer wraps DurableFileWriter and throws once instead of returning false, to reach the
    // other failure path.
    TSpamBayes bayes(
        0, 0,
        [&, real = DurableFileWriter()](const std::string& path, std::string_view data) -> bool {
            // Thanks to the && short circuit, calls counts only writes to the temporary name of
            // tokenlist.txt.
            if (path == KnowledgeTempName("tokenlist.txt") && ++calls == 1)
                throw std::runtime_error("unexpected");
            return real(path, data);
        });
    bayes.LearnSpamTokens({}, {"token"});
    bayes.Save();
    // The thrown exception makes this Save fail and leaves the table marked as due.
    EXPECT_FALSE(bayes.Save());
    // The marks were kept, so this Save writes again at once and succeeds, making the second temp
    // write.
    EXPECT_TRUE(bayes.Save());
    EXPECT_EQ(calls, 2); // tried again at once
    EXPECT_EQ(boxes.texts(), Lines{"Cannot save changes in Bayes knowledge"});
    EXPECT_EQ(ReadFile("tokenlist.txt.lst.txt"), "1;0;token\r\n");
}

// ---------------------------------------------------------------------------
// Scoring

struct Score {
    // Spam verdict, the two word lists and the report, all as Classify fills them.
    bool spam;
    std::string good, bad, report;
};

// Each call gets its own folder. An empty table writes no file at all, so the engine starts with
// nothing loaded. The headers passed to Classify are empty, so only the body is scored.
Score classify(const std::vector<StoredToken>& table, std::int32_t nSpam, std::int32_t nGood,
               const Lines& body) {
    KnowledgeFolder folder;
    if (!table.empty())
        WriteFile("tokenlist.txt", tokenFile(table));
    TSpamBayes bayes(nSpam, nGood);
    Score score;
    score.spam = bayes.Classify({}, body, score.good, score.bad, score.report);
    return score;
}

// Expected report: the combined value, a dashed line, the given slots and then "0.5 " lines up to
// 16. The report always has sixteen slot lines, and an empty slot prints as 0.5 with no token
// after the space.
std::string reportOf(const std::string& first, const Lines& slots) {
    std::string report = first + " = SPAM probability\r\n--------------------\r\n";
    for (const auto& slot : slots)
        report += slot + "\r\n";
    for (std::size_t i = slots.size(); i < 16; ++i)
        report += "0.5 \r\n";
    return report;
}

// Every line ends in CRLF, so Lines(16, "") gives sixteen bare CRLFs.
std::string joined(const Lines& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\r\n";
    return text;
}

// Counts that give these probabilities with nSpam = 10 and nGood = 20.
StoredToken at099(const std::string& text) {
    // Six occurrences pass the load threshold: a spam share of 0.6 against 0 gives 1, which is
    // clamped to 0.99.
    return {text, 6, 0};
}
StoredToken at001(const std::string& text) {
    // The mirror case: a spam share of 0 is clamped up to 0.01.
    return {text, 0, 6};
}

TEST(Classify, AnEmptyTableGivesTheNeutralScore) {
    // With no file, every token is unknown and all sixteen slots stay empty.
    Score score = classify({}, 0, 0, {"anything at all"});
    EXPECT_FALSE(score.spam);
    EXPECT_EQ(score.report, reportOf("0.5", {}));
    EXPECT_EQ(score.bad, "");
    // Each of the sixteen slots adds a line to one of the two lists; here all sixteen are empty
    // lines in the good list.
    EXPECT_EQ(score.good, joined(Lines(16, "")));
}

TEST(Classify, OneTellingTokenDecidesAlone) {
    // "other" has only two occurrences, so it has no probability and takes no slot. "unknown" is
    // not in the table.
    Score score = classify({at099("V1agra"), {"other", 1, 1}}, 10, 20, {"V1agra other unknown"});
    EXPECT_TRUE(score.spam);
    EXPECT_EQ(score.report, reportOf("0.99", {"0.99 V1agra"}));
    EXPECT_EQ(score.bad, "V1agra\r\n");
    EXPECT_EQ(score.good, joined(Lines(15, "")));
}

TEST(Classify, TheThresholdIsTheDoubleNearestToNinetyPercent) {
    // 9 of 10 spam and 2/20 good give exactly the double 0.9, and that counts as spam.
    Score nearest = classify({{"edge", 9, 1}}, 10, 20, {"edge"});
    EXPECT_TRUE(nearest.spam);
    EXPECT_EQ(nearest.report, reportOf("0.9", {"0.9 edge"}));
    // 5 spam / 1 good of 1 / 18 messages gives the next smaller double.
    ASSERT_EQ(TSpamBayes::ComputeProbability(5, 1, 1, 18), std::nextafter(0.9, 0.0));
    Score below = classify({{"edge", 5, 1}}, 1, 18, {"edge"});
    EXPECT_FALSE(below.spam);
    // Fifteen digits print both values as 0.9, so the report alone cannot tell them apart.
    EXPECT_EQ(below.report, reportOf("0.9", {"0.9 edge"}));
}

TEST(Classify, OppositeClampsNearlyCancel) {
    // Combining gives 0.99 · 0.01 / (0.99 · 0.01 + 0.01 · 0.99) = 0.5, below the threshold.
    Score score = classify({at099("spammy"), at001("hammy")}, 10, 20, {"spammy hammy"});
    EXPECT_FALSE(score.spam);
    // 0.01 is a little further from 0.5 than 0.99: it takes the first slot.
    EXPECT_EQ(score.report, reportOf("0.5", {"0.01 hammy", "0.99 spammy"}));
    EXPECT_EQ(score.good, "hammy\r\n" + joined(Lines(14, "")));
    EXPECT_EQ(score.bad, "spammy\r\n");
}

TEST(Classify, SixteenTokensAtTheLowerClampScoreZero) {
    std::vector<StoredToken> table;
    Lines body, slots;
    // Two-digit numbers give every name exactly three bytes, the tokenizer's minimum.
    for (int i = 10; i < 26; ++i) {
        table.push_back(at001("g" + std::to_string(i)));
        body.push_back("g" + std::to_string(i));
        slots.push_back("0.01 g" + std::to_string(i));
    }
    table.push_back(at099("late"));
    body.push_back("late"); // nothing enters once sixteen 0.01 tokens are in
    Score score = classify(table, 10, 20, body);
    EXPECT_FALSE(score.spam);
    // The combination 0.01^16 / (0.01^16 + 0.99^16) is about 1.17E-32, which rounds to millionths
    // as 0 and prints "0".
    EXPECT_EQ(score.report, reportOf("0", slots));
}

TEST(Classify, OnlyTheFirstSixteenEquallyTellingTokensInSetOrderCount) {
    std::vector<StoredToken> table;
    Lines body, slots;
    // The token set is sorted, so s11 to s30 arrive in that order whatever the body order.
    for (int i = 30; i >= 11; --i) { // the body order does not matter, the set order does
        table.push_back(at099("s" + std::to_string(i)));
        body.push_back("s" + std::to_string(i));
    }
    for (int i = 11; i <= 26; ++i)
        slots.push_back("0.99 s" + std::to_string(i));
    Score score = classify(table, 10, 20, body);
    EXPECT_TRUE(score.spam);
    // Sixteen 0.99 slots combine to a value that rounds to 1.
    EXPECT_EQ(score.report, reportOf("1", slots));
}

TEST(Classify, TheFormMetFirstIsTheOneLookedUp) {
    // The set keeps "FREE"; the table knows only "free".
    Score score = classify({at099("free")}, 10, 20, {"FREE free"});
    EXPECT_FALSE(score.spam);
    EXPECT_EQ(score.report, reportOf("0.5", {}));
}

TEST(Classify, AMoreTellingLateTokenPushesTheLastSlotOut) {
    std::vector<StoredToken> table;
    Lines body, slots{"0.01 zzz"};
    for (int i = 10; i < 26; ++i) {
        table.push_back(at099("a" + std::to_string(i)));
        body.push_back("a" + std::to_string(i));
        if (i < 25)
            slots.push_back("0.99 a" + std::to_string(i));
    }
    // "zzz" sits at 0.01, a little further from 0.5 than 0.99, so it comes before the 0.99 tokens
    // and the sixteenth of them, a25, drops out.
    table.push_back(at001("zzz"));
    body.push_back("zzz");
    Score score = classify(table, 10, 20, body);
    EXPECT_TRUE(score.spam);
    // Fifteen 0.99 slots against one 0.01 slot still round to 1.
    EXPECT_EQ(score.report, reportOf("1", slots));
}

TEST(Classify, EqualInterestKeepsSetOrderAndTheLastBinaryDigitCounts) {
    struct Row {
        const char* name;
        std::vector<StoredToken> table;
        std::int32_t nSpam, nGood;
        Lines slots;
    };
    // Worked: 6 of 8 spam is 0.75, and 2 of 16 good, counted twice, is 0.25, giving 0.75 / 1.0 =
    // 0.75. 0.75 and 0.25 are exact doubles at equal distance from 0.5, so set order decides. The
    // doubles nearest 0.8 and 0.2 are not mirror images, and 0.8's lies further out. Every row
    // combines to 0.5.
    const Row rows[] = {
        {"0.75 first", {{"aaa", 6, 2}, {"bbb", 2, 6}}, 8, 16, {"0.75 aaa", "0.25 bbb"}},
        {"0.25 first", {{"aaa", 2, 6}, {"bbb", 6, 2}}, 8, 16, {"0.25 aaa", "0.75 bbb"}},
        {"0.8 beats 0.2", {{"aaa", 2, 8}, {"bbb", 8, 2}}, 10, 20, {"0.8 bbb", "0.2 aaa"}},
        {"exactly 0.5 never enters", {{"aaa", 3, 3}}, 10, 20, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The body puts "bbb" first, but the set sorts "aaa" ahead of it.
        Score score = classify(row.table, row.nSpam, row.nGood, {"bbb aaa"});
        EXPECT_EQ(score.report, reportOf("0.5", row.slots));
    }
}

TEST(Classify, AppendsTheWordListsAndReplacesTheReport) {
    KnowledgeFolder folder;
    WriteFile("tokenlist.txt", tokenFile({at099("cheap")}));
    TSpamBayes bayes(10, 20);
    // The prefilled values show that the lists are appended to while the report is replaced.
    std::string good = "G:", bad = "W:", report = "old report";
    EXPECT_TRUE(bayes.Classify({}, {"cheap"}, good, bad, report));
    EXPECT_EQ(bad, "W:cheap\r\n");
    EXPECT_EQ(good, "G:" + joined(Lines(15, "")));
    EXPECT_EQ(report, reportOf("0.99", {"0.99 cheap"}));
}

TEST(Classify, HeaderTokensScoreToo) {
    KnowledgeFolder folder;
    // A header token is stored and looked up under its key*value text.
    WriteFile("tokenlist.txt", tokenFile({at099("Subject*cheap"), at099("V1agra")}));
    TSpamBayes bayes(10, 20);
    TAssArray headers;
    headers.SetValue("Subject", "cheap");
    std::string good, bad, report;
    EXPECT_TRUE(bayes.Classify(headers, {"V1agra"}, good, bad, report));
    // 0.99^2 / (0.99^2 + 0.01^2) is about 0.99989798, which rounds to millionths as 0.999898.
    EXPECT_EQ(report, reportOf("0.999898", {"0.99 Subject*cheap", "0.99 V1agra"}));
}

// ---------------------------------------------------------------------------
// Numbers and exact comparisons

TEST(NumberText, IsTheShortestFormOfFifteenSignificantDigits) {
    struct Row {
        double value;
        const char* text;
    };
    // Fixed notation runs from 0.00001 up to just below 1E15, and values outside that range use E
    // with no plus sign or padding. 0.1 + 0.2 is a little above 0.3, but at 15 digits it prints as
    // 0.3.
    const Row rows[] = {
        {0.99, "0.99"},
        {0.5, "0.5"},
        {1, "1"},
        {2.0 / 3.0, "0.666666666666667"},
        {0, "0"},
        {0.1 + 0.2, "0.3"},
        {0.999898, "0.999898"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {0.000001, "1E-6"},
        {0.0000012345, "1.2345E-6"},
        {9.9999999999999995e-6, "0.00001"}, // rounds up to 1E-5 at 15 digits
        {1.174456366419813e-32, "1.17445636641981E-32"},
        {123.456, "123.456"},
        {100, "100"},
        {123456789012345, "123456789012345"},
        {1e15, "1E15"},
        {-0.25, "-0.25"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(NumberText(row.value), row.text) << row.text;
}

// number(x) as the rule reads: round to 15 significant digits, strip the
// trailing zeros, fixed notation from 0.00001 up to 1E15.
std::string referenceNumberText(double value) {
    // Handled first so zero needs no exponent; negative zero compares equal and also prints "0".
    if (value == 0)
        return "0";
    char buffer[64];
    // %.14e gives one digit, a point and 14 digits, so printf rounds to 15 significant digits. The
    // sign is added back separately.
    std::snprintf(buffer, sizeof buffer, "%.14e", std::fabs(value));
    // The 15 digits without the decimal point at buffer[1].
    std::string digits = std::string(1, buffer[0]) + std::string(buffer + 2, 14);
    int exponent = std::atoi(std::strchr(buffer, 'e') + 1);
    // Trailing zeros go, but at least one digit stays.
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    std::string text = value < 0 ? "-" : "";
    // Exponent -5 is 0.00001 and stays fixed, while -6 switches to E; so does 15 and above.
    if (exponent < -5 || exponent >= 15) {
        // For example, digits "12345" with exponent -6 give "1.2345E-6".
        text += digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "");
        return text + "E" + std::to_string(exponent);
    }
    if (exponent < 0)
        return text + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    // The number of digits before the point is the exponent plus one.
    std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    // Too few digits get zeros added: 100 has digits "1" and exponent 2, giving "100".
    if (digits.size() <= whole)
        return text + digits + std::string(whole - digits.size(), '0');
    return text + digits.substr(0, whole) + "." + digits.substr(whole);
}

TEST(NumberText, AgreesWithFifteenDigitRoundingOnRandomValues) {
    std::mt19937_64 random(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int round = 0; round < 100000; ++round) {
        double value;
        // Four kinds of value take turns, so each gets 25000 rounds.
        switch (round % 4) {
        case 0:
            value = unit(random); // probabilities: mostly 16 or 17 digits
            break;
        case 1:
            value = static_cast<double>(random() % 1000000) / 1000000.0; // report values
            break;
        case 2:
            // Scaling by 2^-100 up to 2^19 reaches far into the E notation range.
            value = std::ldexp(unit(random), static_cast<int>(random() % 120) - 100);
            break;
        default:
            // One ulp away from a two-decimal value, toward 0 or toward 1e9 by turns, where
            // 15-digit rounding must still land on the short form.
            value = std::nextafter(static_cast<double>(random() % 100000) / 100.0,
                                   round % 8 < 4 ? 0.0 : 1e9); // near short decimals
        }
        // hexfloat prints the exact failing double.
        ASSERT_EQ(NumberText(value), referenceNumberText(value)) << std::hexfloat << value;
    }
}

TEST(NumberText, UsesTheLocaleDecimalSeparator) {
    // A null name only asks for the current setting.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied at once, because the string setlocale returns can be overwritten by the next
    // setlocale call.
    std::string saved = previous ? previous : "C";
    bool found = false;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "hu_HU.UTF-8"})
        if (std::setlocale(LC_NUMERIC, name)) {
            found = true;
            break;
        }
    // Without such a locale the test cannot say anything, so it is skipped rather than passed.
    if (!found)
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    std::string text = NumberText(0.25);
    std::string small = NumberText(0.0000015);
    // The saved locale is restored before the checks, so later tests run in the locale they
    // started with.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(text, "0,25");
    EXPECT_EQ(small, "1,5E-6");
}

// |p - 0.5| scaled by 2^112, exactly, for 2^-60 <= p <= 1.
__int128 scaledInterest(double p) {
    int exponent = 0;
    double mantissa = std::frexp(p, &exponent); // p = mantissa * 2^exponent, 0.5 <= mantissa < 1
    // The mantissa times 2^53 is an exact integer below 2^53.
    auto m = static_cast<__int128>(std::ldexp(mantissa, 53)); // 53-bit integer
    // p is m · 2^(exponent - 53), so the shift is exponent + 59. p at least 2^-60 keeps the shift
    // from going negative, and p at most 1 keeps the result below 2^113, which fits in __int128.
    __int128 scaled = m << (exponent - 53 + 112);
    // 0.5 on the same 2^112 scale.
    __int128 half = static_cast<__int128>(1) << 111;
    return scaled > half ? scaled - half : half - scaled;
}

TEST(Interest, IsComparedExactlyNotAfterRoundingToADouble) {
    // 0.5 - 0.01 and 0.99 - 0.5 are the same double, but not the same number.
    ASSERT_EQ(0.5 - 0.01, 0.99 - 0.5);
    struct Row {
        double p, q;
        int order;
    };
    // order is the sign of (interest of p) minus (interest of q).
    const Row rows[] = {
        {0.01, 0.99, 1}, {0.99, 0.01, -1}, {0.75, 0.25, 0}, {0.8, 0.2, 1},
        {0.2, 0.8, -1},  {0.5, 0.5, 0},    {0.49, 0.51, 0}, {0.3, 0.7, 1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CompareInterest(row.p, row.q), row.order) << row.p << " " << row.q;

    // Against exact integer arithmetic, on random doubles and on their mirror
    // images around 0.5, where the rounding of p - 0.5 hides the difference.
    std::mt19937_64 random(12345);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    int hidden = 0;
    for (int round = 0; round < 200000; ++round) {
        // The floor keeps p within scaledInterest's range.
        double p = std::max(uniform(random), 0x1p-60);
        // Odd rounds take the nearest double to 1 - p; even rounds move it one ulp toward 0 or
        // toward 1, so near-mirrors are tested as well as mirrors.
        double q = round % 2 ? 1.0 - p : std::nextafter(1.0 - p, round % 4 ? 0.0 : 1.0);
        q = std::max(q, 0x1p-60);
        __int128 a = scaledInterest(p), b = scaledInterest(q);
        // The sign of the exact comparison: -1, 0 or 1.
        int exact = (a > b) - (a < b);
        // The cases where the rounded differences tie but the exact ones do not.
        if (exact != 0 && std::fabs(p - 0.5) == std::fabs(q - 0.5))
            ++hidden;
        ASSERT_EQ(CompareInterest(p, q), exact) << p << " " << q;
    }
    EXPECT_GT(hidden, 1000); // the cases a double comparison would get wrong did occur
}

TEST(RoundToMillionths, RoundsTheExactProductWithTiesToEven) {
    struct Row {
        double p;
        double rounded;
    };
    const Row rows[] = {
        {0.0078125, 0.007812}, // 7812.5 exactly: to even
        {0.0234375, 0.023438}, // 23437.5 exactly: to even
        {0.6000005, 0.600001}, // the double product is 600000.5, the exact one above it
        {0.6000015, 0.600001}, // the double product is 600001.5, the exact one below it
        {0.9998984, 0.999898}, {1.174456366419813e-32, 0}, {1, 1},
    };
    // Exact equality, because the result must be the double nearest the rounded millionths value.
    for (const auto& row : rows)
        EXPECT_EQ(RoundToMillionths(row.p), row.rounded) << row.p;
}

} // namespace
