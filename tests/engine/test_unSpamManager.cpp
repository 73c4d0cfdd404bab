/*
 * Exercises TSpamManager through its public calls: splitting a raw message into header block,
 * header map and body lines, judging it by signature, sender list and Bayes stages, teaching spam
 * and good mail, saving the knowledge files, and running from several threads or from a nested
 * event pump. Each test builds an Engine that ties one manager to its own memory counters and
 * black and white TSortedTextList objects. Most tests call Init first, since the guarded calls
 * throw std::logic_error before it. Files are named relative to the working directory, and the
 * log, message box and event hooks are reset to empty after use.
 */
#include "engine/unSpamManager.h"

#include "EngineTestSupport.h"
#include "message/QebAttFile.h"
#include "message/QebMsg.h"
#include "message/TextLines.h"
#include "platform/core/logline.h"
#include "platform/core/registry.h"
#include "platform/core/sysutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace {

using enginetest::FakeWriter;
using enginetest::KnowledgeFolder;
using enginetest::MessageBoxRecorder;
using enginetest::ReadFile;
using enginetest::WriteFile;

using Lines = std::vector<std::string>;

// TARNIX_TEST_DATA is a string literal macro joined with "/engine/" at compile time, so each
// fixture path is kData followed by a bare file name.
const std::string kData = TARNIX_TEST_DATA "/engine/";

// Returns the whole text of one fixture file, e.g. fixture("analyze-bayes.eml") reads kData +
// "analyze-bayes.eml".
std::string fixture(const std::string& name) {
    return ReadFile(kData + name);
}

// Copies every file of the knowledge fixture folder into the current directory under its bare
// name. copy_file with default options throws if a file of that name already exists, so this must
// run before anything else creates those files.
void copyKnowledgeFixture() {
    for (const auto& entry : std::filesystem::directory_iterator(kData + "knowledge"))
        std::filesystem::copy_file(entry.path(), entry.path().filename());
}

// Builds the smallest message the manager splits: two headers, the CR LF CR LF separator, the body
// and a closing CR LF. For example, message("a", "s", "b") gives "From: a\r\nSubject:
// s\r\n\r\nb\r\n", whose signature text is "\r\n\r\nb\r\n".
std::string message(const std::string& from, const std::string& subject, const std::string& body) {
    return "From: " + from + "\r\nSubject: " + subject + "\r\n\r\n" + body + "\r\n";
}

// A manager over its own counters and lists, in a fresh knowledge folder.
struct Engine {
    // The writer defaults to AtomicFileWriter; tests that count or fail writes pass
    // FakeWriter::writer() instead.
    explicit Engine(TFileWriter writer = AtomicFileWriter())
        : manager(counters, black, white, std::move(writer)) {}
    // Declared before manager, so these objects are built before its constructor receives them and
    // are destroyed after it, since members die in reverse order.
    TMemoryCounters counters;
    TSortedTextList black, white;
    TSpamManager manager;
};

// ---------------------------------------------------------------------------
// Preparing a message

TEST(PrepareMessage, TheFirstSeparatorPatternThatOccursWins) {
    // bodyStart is the offset where the separator begins, or nullopt when no pattern is found.
    struct Row {
        const char* name;
        std::string raw;
        std::optional<std::size_t> bodyStart;
    };
    // The rows fix part of the order in which patterns are tried. In row three, LF LF sits at 4
    // and CR LF CR LF at 7, and the result is 7. In row five, CR CR sits at 4 and LF LF at 7, and
    // the result is again 7. The last string is built with length 15 so that its zero byte stays
    // in it. The separator after that byte is not found.
    const Row rows[] = {
        {"CR LF CR LF", "A: 1\r\n\r\nbody", 4},
        {"only LF LF", "A: 1\nB: 2\n\nbody", 9},
        {"a later CR LF CR LF beats an earlier LF LF", "A: 1\n\nx\r\n\r\nbody", 7},
        {"LF CR LF CR", "A: 1\n\r\n\rbody", 4},
        {"LF LF before CR CR", "A: 1\r\rB\n\nbody", 7},
        {"CR CR", "A: 1\r\rbody", 4},
        {"no separator", "A: 1\r\nB: 2\r\n", std::nullopt},
        {"nothing after a zero byte counts", std::string("A: 1\r\n\0\r\n\r\nbody", 15),
         std::nullopt},
    };
    // PrepareMessage works on an Engine that has not run Init, unlike IsSpam and LearnSpam.
    Engine engine;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TPreparedMessage prepared = engine.manager.PrepareMessage(row.raw);
        EXPECT_EQ(prepared.BodyStart, row.bodyStart);
        if (row.bodyStart) {
            // With a separator, the header block is everything before it and the signature text
            // runs from it to the end, separator included. In the first row that text is
            // "\r\n\r\nbody".
            EXPECT_EQ(prepared.HeaderBlock, row.raw.substr(0, *row.bodyStart));
            EXPECT_EQ(TSpamManager::SignatureText(row.raw, prepared),
                      row.raw.substr(*row.bodyStart));
        } else {
            // Without a separator, HeaderBlock tests false and neither header entries nor body
            // lines are produced.
            EXPECT_FALSE(prepared.HeaderBlock);
            EXPECT_EQ(prepared.HeaderMap.Count(), 0);
            EXPECT_TRUE(prepared.BodyLines.empty());
        }
    }
}

TEST(PrepareMessage, TheHeaderMapJoinsFoldedAndRepeatedHeaders) {
    struct Row {
        const char* name;
        std::string headerBlock;
        std::vector<std::pair<std::string, std::string>> entries; // key, stored value
    };
    // A line beginning with a blank or tab continues the previous value after a comma, keeping its
    // leading whitespace. A repeated name joins values with a bare comma. A line splits only at
    // its first ": ", so "X-Test:value" and "From x  Mon" fall under the empty name whole. An
    // empty first value takes the next one without a comma, while an empty line adds a trailing
    // comma.
    const Row rows[] = {
        {"folded line keeps its blank", "Subject: Hello\r\n world", {{"Subject", "Hello, world"}}},
        {"folded with a tab", "Subject: a\n\tb", {{"Subject", "a,\tb"}}},
        {"repeated name", "Received: x\r\nReceived: y", {{"Received", "x,y"}}},
        {"no blank after the colon",
         "X-Test:value\r\n more\r\nA: 1",
         {{"", "X-Test:value, more"}, {"A", "1"}}},
        {"case kept, first \": \" splits", "FROM: a: b", {{"FROM", "a: b"}}},
        {"empty value", "A: \r\nA: x", {{"A", "x"}}},
        {"an empty line continues the header", "A: 1\r\rB: 2", {{"A", "1,"}, {"B", "2"}}},
        {"lines without a name share the empty name",
         "From x  Mon\r\nA: 1\r\nnoname",
         {{"", "From x  Mon,noname"}, {"A", "1"}}},
        {"a backslash is stored doubled", "Path: C:\\x", {{"Path", "C:\\\\x"}}},
    };
    Engine engine;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Three LFs after the block give an LF LF separator that none of the blocks contains, so
        // each whole block is the header block. In the \r\r row, LF LF wins over the earlier CR
        // CR.
        TPreparedMessage prepared = engine.manager.PrepareMessage(row.headerBlock + "\n\n\n");
        ASSERT_TRUE(prepared.HeaderBlock);
        std::vector<std::pair<std::string, std::string>> entries;
        // Entries are read by position, so the expected vector also fixes the order of the keys.
        for (int i = 0; i < prepared.HeaderMap.Count(); ++i)
            entries.emplace_back(prepared.HeaderMap.KeyAt(i), prepared.HeaderMap.StoredValueAt(i));
        EXPECT_EQ(entries, row.entries);
    }
}

TEST(PrepareMessage, BodyLinesHoldTheTextAttachmentNamesAndHtmlText) {
    struct Row {
        const char* name;
        std::string raw;
        Lines bodyLines;
    };
    // One plain text part, one base64 pdf attachment, and one html attachment whose text is sent
    // unencoded.
    const std::string multipart =
        "Subject: x\r\nContent-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n"
        "--BB\r\nContent-Type: text/plain\r\n\r\nhi there\r\n"
        "--BB\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
        "filename=\"a.pdf\"\r\n"
        "\r\nJVBERi0xLjQK\r\n"
        "--BB\r\nContent-Type: text/html; name=\"page.html\"\r\n"
        "Content-Disposition: attachment; filename=\"page.html\"\r\n\r\n"
        "<p>Cheap pills</p>\r\n<b>now</b>\r\n--BB--\r\n";
    // With no text and no attachment, the body is the single marker line "_EMPTY_BODY " with its
    // trailing blank. In the multipart row, each attachment name follows the text on one line,
    // after a blank. The first line of the html text joins that same line after a blank, and its
    // later lines stay separate.
    const Row rows[] = {
        {"plain text", "Subject: x\n\nline one\nline two\n", {"line one", "line two"}},
        {"no text and no attachment", "Subject: x\n\n", {"_EMPTY_BODY "}},
        {"an attachment name and the text of an html attachment",
         multipart,
         {"hi there", " a.pdf page.html <p>Cheap pills</p>", "<b>now</b>"}},
    };
    Engine engine;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(engine.manager.PrepareMessage(row.raw).BodyLines, row.bodyLines);
    }
}

TEST(PrepareMessage, BodyLinesAreTheJoinedAndSplitTextInEveryCase) {
    // part builds one MIME part under boundary BB. multipart wraps the parts in a message whose
    // Content-Type declares that boundary, then closes with --BB--.
    auto part = [](const std::string& headers, const std::string& body) {
        return "--BB\r\n" + headers + "\r\n\r\n" + body + "\r\n";
    };
    auto multipart = [](const std::string& parts) {
        return "Subject: x\r\nContent-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n" + parts +
               "--BB--\r\n";
    };
    // html and pdf are attachment headers. html64 and text64 add base64 transfer encoding, so
    // their bodies are decoded before becoming lines.
    const std::string html = "Content-Type: text/html; name=\"p.html\"\r\n"
                             "Content-Disposition: attachment; filename=\"p.html\"";
    const std::string html64 = html + "\r\nContent-Transfer-Encoding: base64";
    const std::string pdf = "Content-Type: application/pdf; name=\"a.pdf\"\r\n"
                            "Content-Disposition: attachment; filename=\"a.pdf\"";
    const std::string text64 = "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64";
    struct Row {
        const char* name;
        std::string raw;
    };
    // Each row names the edge case it covers. The expected lines are whatever
    // enginetest::ReferenceBodyLines computes for the same raw text, so PrepareMessage must agree
    // with it row by row.
    const Row rows[] = {
        {"html attachment with no text", multipart(part(html64, ""))},
        {"html text with CR-only line ends and an empty line",
         multipart(part(html64, "PGI+YQ08L2I+DQ1i"))},
        {"html text without a last line end", multipart(part(html64, "PGI+"))},
        {"attachment after an html attachment", multipart(part(html, "<b>x</b>") + part(pdf, ""))},
        {"text, then attachments", multipart(part("Content-Type: text/plain", "\r\nhello\r\n") +
                                             part(pdf, "") + part(html, "one\r\ntwo"))},
        {"decoded text with a zero byte", multipart(part(text64, "YQBiDQpj") + part(pdf, ""))},
        {"decoded text with a line break", multipart(part(text64, "YQ1i"))},
        {"html text with a zero byte", multipart(part(html64, "YQBi"))},
        {"empty text part", multipart(part("Content-Type: text/plain", ""))},
    };
    Engine engine;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(engine.manager.PrepareMessage(row.raw).BodyLines,
                  enginetest::ReferenceBodyLines(row.raw));
    }
}

// ---------------------------------------------------------------------------
// Classifying

class ManagerWithKnowledge : public testing::Test {
protected:
    // The knowledge files are copied before Init so that Init loads them. folder is declared
    // before engine and so is constructed first.
    void SetUp() override {
        copyKnowledgeFixture();
        engine.manager.Init();
    }
    KnowledgeFolder folder;
    Engine engine;
};

TEST_F(ManagerWithKnowledge, StagesDecideInOrderWithTheirReasons) {
    TSpamManager& manager = engine.manager;
    const std::string knownSpam = message("x <friend@good.example>", "s", "known spam");
    const std::string knownGood = message("spammer@bad.example", "s", "known good");
    // Each call receives the signature text of one of the messages above, from the separator on.
    // For message(..., "known spam"), that is "\r\n\r\nknown spam\r\n". Both calls are expected to
    // return false.
    ASSERT_FALSE(manager.Signatures().AddSpamSignature("\r\n\r\nknown spam\r\n"));
    ASSERT_FALSE(manager.Signatures().AddGoodSignature("\r\n\r\nknown good\r\n"));
    struct Row {
        const char* name;
        std::string raw;
        bool spam;
        std::string reason;
    };
    const Row rows[] = {
        {"spam signature beats the white list", knownSpam, true,
         "Spam, based on known message signiture"},
        {"good signature beats the black list", knownGood, false,
         "Not spam based on known message signiture"},
        {"black list", message("Spam Co <SPAMMER@bad.example>", "s", "x1"), true,
         "Spam, based on black list"},
        {"white list", message("friend@good.example", "Cheap V1agra", "x2"), false,
         "Not spam, based on white list"},
        {"Bayes", fixture("analyze-bayes.eml"), true, fixture("analyze-bayes.reason.txt")},
        {"no separator", "Subject: none\r\n", false, ""},
    };
    // Running tallies: each call adds one scan, and spams grows only for spam rows because a bool
    // adds as 0 or 1.
    int scans = 0, spams = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // reason starts out stale, which shows that IsSpam overwrites it, even with the empty
        // string.
        std::string reason = "stale";
        EXPECT_EQ(manager.IsSpam(row.raw, reason), row.spam);
        EXPECT_EQ(reason, row.reason);
        // LastMessage holds the raw text of the latest counted call.
        EXPECT_EQ(manager.LastMessage(), row.raw);
        EXPECT_EQ(engine.counters.ScanCount(), ++scans);
        EXPECT_EQ(engine.counters.SpamCount(), spams += row.spam);
    }
}

TEST_F(ManagerWithKnowledge, AnalyzeExplainsEveryStage) {
    std::string report;
    // Counted as a scan, like IsSpam, and returns the verdict along with a report that covers each
    // stage.
    EXPECT_TRUE(engine.manager.AnalyzeMessage(fixture("analyze-bayes.eml"), report));
    EXPECT_EQ(report, fixture("analyze-bayes.report.txt"));
    EXPECT_EQ(engine.counters.ScanCount(), 1);
    EXPECT_EQ(engine.counters.SpamCount(), 1);
}

// A classification asked for from outside (the front end, in the program or
// alone) judges as the program's own and leaves neither counter nor last message.
TEST_F(ManagerWithKnowledge, QuietJudgingCountsNothingAndKeepsTheLastMessage) {
    const std::string spam = fixture("analyze-bayes.eml");
    std::string reason, note;
    ASSERT_TRUE(engine.manager.IsSpam("From: a\n\nfirst", reason) == false);
    // Keeps the reason of a counted call so that the quiet calls can be compared with it.
    const std::string countedReason = [&] {
        std::string text;
        engine.manager.IsSpam(spam, text);
        return text;
    }();
    ASSERT_EQ(engine.counters.ScanCount(), 2);
    ASSERT_EQ(engine.counters.SpamCount(), 1);
    const std::string last = engine.manager.LastMessage();

    // Quietly still returns the same verdict and reason, but touches neither the counters nor
    // LastMessage.
    EXPECT_TRUE(engine.manager.IsSpam(spam, reason, TRecording::Quietly));
    EXPECT_EQ(reason, countedReason);
    // For a whole message, the note stays empty.
    EXPECT_TRUE(engine.manager.IsSpamUnattended(spam, reason, TRecording::Quietly, note));
    EXPECT_EQ(note, "");
    std::string report;
    EXPECT_TRUE(engine.manager.AnalyzeMessage(spam, report, TRecording::Quietly));
    EXPECT_EQ(report, fixture("analyze-bayes.report.txt"));
    EXPECT_EQ(engine.counters.ScanCount(), 2);
    EXPECT_EQ(engine.counters.SpamCount(), 1);
    EXPECT_EQ(engine.manager.LastMessage(), last);
    // The log line of a broken block goes to the caller that asked for it.
    EXPECT_FALSE(engine.manager.IsSpamUnattended("Subject: x\n\nbegin 644 a\nM~~~~\nend\n", reason,
                                                 TRecording::Quietly, note));
    // The note is streamed on failure to show what was written.
    EXPECT_NE(note.find("broken uuencoded block"), std::string::npos) << note;
}

TEST(Analyze, AKnownSpamSignatureDecidesEvenForAWhiteListedSender) {
    KnowledgeFolder folder;
    copyKnowledgeFixture();
    const std::string raw = fixture("analyze-signature.eml");
    std::string signatures = ReadFile("spamsig.txt");
    // The signature is taken from the first CR LF CR LF on, as SignatureText gives it, and
    // appended as one line ending in CR LF. The file is edited before Init reads it.
    signatures += TSpamSigniture::Signature(raw.substr(raw.find("\r\n\r\n"))) + "\r\n";
    WriteFile("spamsig.txt", signatures);
    Engine engine;
    engine.manager.Init();
    std::string report, reason;
    EXPECT_TRUE(engine.manager.AnalyzeMessage(raw, report));
    EXPECT_EQ(report, fixture("analyze-signature.report.txt"));
    EXPECT_TRUE(engine.manager.IsSpam(raw, reason));
    EXPECT_EQ(reason, "Spam, based on known message signiture");
    // AnalyzeMessage and IsSpam each count, which makes two scans and two spams.
    EXPECT_EQ(engine.counters.ScanCount(), 2);
    EXPECT_EQ(engine.counters.SpamCount(), 2);
}

TEST(Analyze, WithoutASeparatorTheReportIsEmpty) {
    KnowledgeFolder folder;
    Engine engine;
    engine.manager.Init();
    std::string report = "stale";
    // A missing separator still counts as a scan, but not as spam, and the report is cleared.
    EXPECT_FALSE(engine.manager.AnalyzeMessage("no separator here", report));
    EXPECT_EQ(report, "");
    EXPECT_EQ(engine.counters.ScanCount(), 1);
    EXPECT_EQ(engine.counters.SpamCount(), 0);
}

TEST(Classify, AParserFailureReachesTheCallerAfterTheScanIsCounted) {
    KnowledgeFolder folder;
    Engine engine;
    engine.manager.Init();
    const std::string broken = "Subject: x\n\nbegin 644 a.txt\nM~~~~\nend\n";
    std::string reason;
    // The parser's runtime_error leaves IsSpam with its text intact. The scan counter was raised
    // before the parse.
    try {
        engine.manager.IsSpam(broken, reason);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Oops...");
    }
    EXPECT_EQ(engine.counters.ScanCount(), 1);
    // LearnSpam raises the same error and leaves no spam signature behind.
    EXPECT_THROW(engine.manager.LearnSpam(broken), std::runtime_error);
    EXPECT_EQ(engine.manager.SpamSignatureCount(), 0);
    // The lock was left: another thread gets in.
    std::thread other([&] { EXPECT_EQ(engine.manager.TokenCount(), 0); });
    // TokenCount runs on another thread, so if the failing calls had kept the lock held it would
    // block instead of entering.
    other.join();
}

// Records the log lines written while it exists.
class LogRecorder {
public:
    // For as long as the recorder lives, each log line is stored as "category: text". The mutex
    // guards lines_, because the hook can run on any thread that logs.
    LogRecorder() {
        platform::SetLogHook([this](const std::string& category, const std::string& text) {
            std::lock_guard lock(mutex_);
            lines_.push_back(category + ": " + text);
        });
    }
    // The empty function clears the hook, so no hook capturing this object outlives it.
    ~LogRecorder() { platform::SetLogHook({}); }
    // Returns a copy made under the lock, which the caller can read while logging goes on.
    Lines lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    Lines lines_;
};

TEST(Classify, UnattendedABrokenUuencodedBlockIsJudgedOnWhatWasReadBeforeIt) {
    KnowledgeFolder folder;
    Engine engine;
    engine.manager.Init();
    engine.manager.LearnSpam(message("Spammer <spammer@bad.example>", "first", "a taught one"));
    const std::string broken = "From: Spammer <spammer@bad.example>\nSubject: pills\n"
                               "Content-Type: multipart/mixed; boundary=b\n\n"
                               "--b\nContent-Type: text/plain\n\ncheap pills here\n"
                               "--b\nContent-Type: text/plain\n\nbegin 644 bad.bin\n#86)c\nend\n"
                               "--b\nContent-Type: text/plain\n\nnever reached\n--b--\n";
    bool wasBroken = false;
    // With JudgeWhatWasRead and a flag pointer, PrepareMessage stops at the broken block and sets
    // the flag. It keeps the first part's text and the broken block's file name, so the part after
    // it never becomes a line.
    TPreparedMessage prepared = engine.manager.PrepareMessage(
        broken, TSpamManager::TBrokenUuencode::JudgeWhatWasRead, &wasBroken);
    EXPECT_TRUE(wasBroken);
    EXPECT_EQ(prepared.BodyLines, (Lines{"cheap pills here", " bad.bin"}));

    LogRecorder log;
    std::string reason;
    // IsSpamUnattended judges that partial message, writes exactly one log line, and counts the
    // scan and the spam as IsSpam would.
    EXPECT_TRUE(engine.manager.IsSpamUnattended(broken, reason));
    EXPECT_EQ(reason, "Spam, based on black list");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines().front().find("broken uuencoded block"), std::string::npos);
    EXPECT_EQ(engine.counters.ScanCount(), 1);
    EXPECT_EQ(engine.counters.SpamCount(), 1);
    EXPECT_EQ(engine.manager.LastMessage(), broken);
    // A whole message is judged as IsSpam judges it, without a line.
    EXPECT_FALSE(engine.manager.IsSpamUnattended(message("a@x.example", "hi", "hello"), reason));
    EXPECT_EQ(log.lines().size(), 1u);
    // A person's choices keep raising the parser's error.
    EXPECT_THROW(engine.manager.IsSpam(broken, reason), std::runtime_error);
    EXPECT_THROW(engine.manager.AnalyzeMessage(broken, reason), std::runtime_error);
    EXPECT_THROW(engine.manager.LearnNotSpam(broken), std::runtime_error);
    // In its default mode, PrepareMessage raises as well.
    EXPECT_THROW(engine.manager.PrepareMessage(broken), std::runtime_error);
}

TEST(Classify, OperationsBeforeInitAreRefused) {
    KnowledgeFolder folder;
    Engine engine;
    std::string reason;
    // Each guarded call throws std::logic_error until Init has run, while SaveKnowledge returns
    // without creating any file.
    EXPECT_THROW(engine.manager.IsSpam("A: 1\n\nx", reason), std::logic_error);
    EXPECT_THROW(engine.manager.LearnSpam("A: 1\n\nx"), std::logic_error);
    EXPECT_THROW(engine.manager.BeginUpdate(), std::logic_error);
    engine.manager.SaveKnowledge(); // does nothing
    EXPECT_FALSE(std::filesystem::exists("spamsig.txt"));
}

// ---------------------------------------------------------------------------
// Learning

TEST(Learn, TeachingTwiceChangesNothingAndTheOtherClassMovesTheMessage) {
    KnowledgeFolder folder;
    Engine engine;
    TSpamManager& manager = engine.manager;
    manager.Init();
    const std::string raw = message("Seller <seller@shop.example>", "Cheap offer", "buy now");
    // Teaching spam adds one spam signature and puts the bare address from the angle brackets on
    // the black list.
    manager.LearnSpam(raw);
    EXPECT_EQ(manager.SpamSignatureCount(), 1);
    EXPECT_EQ(engine.black.Items(), Lines{"seller@shop.example"});
    // From*Seller (From*seller is the same ignoring case), From*shop.example,
    // Subject*Cheap, Subject*offer, buy, now.
    const int tokens = manager.TokenCount();
    EXPECT_EQ(tokens, 6);
    // The second teaching finds the signature known and changes nothing, so the spam count of buy
    // stays 1.
    manager.LearnSpam(raw);
    EXPECT_EQ(manager.SpamSignatureCount(), 1);
    EXPECT_EQ(manager.Bayes().Token(manager.Bayes().FindToken("buy").Index).SpamCount, 1);

    // Teaching the same message as good moves its signature from the spam list to the good list
    // and its address from black to white. Good counts rise while the earlier spam counts stay,
    // and no new token appears.
    manager.LearnNotSpam(raw);
    EXPECT_EQ(manager.SpamSignatureCount(), 0);
    EXPECT_EQ(manager.GoodSignatureCount(), 1);
    EXPECT_TRUE(engine.black.Items().empty());
    EXPECT_EQ(engine.white.Items(), Lines{"seller@shop.example"});
    TMailToken buy = manager.Bayes().Token(manager.Bayes().FindToken("buy").Index);
    EXPECT_EQ(buy.SpamCount, 1); // the first teaching's counts stay
    EXPECT_EQ(buy.GoodCount, 1);
    EXPECT_EQ(manager.TokenCount(), tokens);
    // Learning neither counts nor remembers the message.
    EXPECT_EQ(engine.counters.ScanCount(), 0);
    EXPECT_EQ(manager.LastMessage(), "");
}

TEST(Learn, ASignatureInBothListsLeavesTheOtherWhenTaughtAgainWithoutCounting) {
    // Damaged files can name a message in both lists. Teaching it again as
    // spam takes it out of the good list, and teaches nothing (it is known).
    KnowledgeFolder folder;
    const std::string raw = message("Seller <seller@shop.example>", "Cheap offer", "buy now");
    // The signature runs from the first CR LF CR LF on. Writing it into both files before Init
    // makes it known in both lists.
    const std::string signature = TSpamSigniture::Signature(raw.substr(raw.find("\r\n\r\n")));
    WriteFile("spamsig.txt", signature + "\r\n");
    WriteFile("notspamsig.txt", signature + "\r\n");
    Engine engine;
    TSpamManager& manager = engine.manager;
    manager.Init();
    ASSERT_EQ(manager.GoodSignatureCount(), 1);
    // A signature already known as spam teaches no token and no sender, but its copy in the good
    // list is dropped.
    manager.LearnSpam(raw);
    EXPECT_EQ(manager.SpamSignatureCount(), 1);
    EXPECT_EQ(manager.GoodSignatureCount(), 0);
    EXPECT_EQ(manager.TokenCount(), 0);
    EXPECT_TRUE(engine.black.Items().empty());
}

TEST(Learn, AMessageWithoutSeparatorTeachesNothing) {
    KnowledgeFolder folder;
    Engine engine;
    engine.manager.Init();
    // Nothing is learned without a separator: no signature, no token, and no black list entry.
    engine.manager.LearnSpam("From: a\r\nSubject: b\r\n");
    EXPECT_EQ(engine.manager.SpamSignatureCount(), 0);
    EXPECT_EQ(engine.manager.TokenCount(), 0);
    EXPECT_EQ(engine.manager.BlackCount(), 0);
}

TEST(Learn, AMessagePreparedBeforehandTeachesAsItsRawTextDoes) {
    // Teaching reads and decodes the next messages on other threads. Both
    // ways must leave the same files and raise in the same places, also for
    // a broken message that is known already (it is passed over undecoded).
    const std::string spam = message("Seller <seller@shop.example>", "Cheap offer", "buy now");
    const std::string good = message("Friend <f@home.example>", "Lunch", "see you at noon");
    const std::string broken = "From: x@y.example\nSubject: x\n\nbegin 644 a.txt\nM~~~~\nend\n";
    struct Step {
        const std::string& raw;
        bool spam;
        bool raises;
    };
    // The steps, in order: spam; the same spam again, which is known; good; the spam message
    // taught as good, which moves it; the broken message as spam, known and so passed over; a
    // message with no separator; and the broken message as good. Only the last step raises.
    const Step steps[] = {
        {spam, true, false},   {spam, true, false},   {good, false, false},
        {spam, false, false},  {broken, true, false}, {"From: a\r\n", true, false},
        {broken, false, true},
    };
    // teach runs the steps in a fresh folder, either through the raw calls or through Learn on
    // PrepareLearningInput. It returns which steps raised and the text of every file in the
    // current directory after a flush.
    auto teach = [&](bool prepared) {
        KnowledgeFolder folder;
        // The broken message is known as spam only.
        WriteFile("spamsig.txt",
                  TSpamSigniture::Signature(broken.substr(broken.find("\n\n"))) + "\r\n");
        Engine engine;
        engine.manager.Init();
        std::vector<bool> raised;
        for (const Step& step : steps) {
            // The known broken message first comes as spam (passed over),
            // then as good (decoded, and raising).
            try {
                if (prepared)
                    engine.manager.Learn(PrepareLearningInput(step.raw), step.spam);
                else if (step.spam)
                    engine.manager.LearnSpam(step.raw);
                else
                    engine.manager.LearnNotSpam(step.raw);
                raised.push_back(false);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Oops...");
                raised.push_back(true);
            }
        }
        // FlushKnowledge writes what changed right away, so the file map reflects every step.
        EXPECT_TRUE(engine.manager.FlushKnowledge());
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator("."))
            files[entry.path().filename().string()] = ReadFile(entry.path().string());
        return std::make_pair(raised, files);
    };
    const auto [rawRaised, rawFiles] = teach(false);
    const auto [preparedRaised, preparedFiles] = teach(true);
    std::vector<bool> expected;
    for (const Step& step : steps)
        expected.push_back(step.raises);
    EXPECT_EQ(rawRaised, expected);
    EXPECT_EQ(preparedRaised, expected);
    // Both ways must leave the same files, byte for byte.
    EXPECT_EQ(rawFiles, preparedFiles);
    // noon, a word only the good message teaches, must reach tokenlist.txt.lst.txt.
    EXPECT_NE(rawFiles.at("tokenlist.txt.lst.txt").find("noon"), std::string::npos);
}

TEST(Learn, TokenProbabilitiesComeFromTheSignatureCountsAtTheNextStart) {
    KnowledgeFolder folder;
    {
        Engine engine;
        engine.manager.Init();
        // Six spam messages each carry cheapest and six good ones carry meeting. All twelve share
        // Subject*xyz.
        for (int i = 0; i < 6; ++i)
            engine.manager.LearnSpam(
                message("s" + std::to_string(i), "xyz", "cheapest " + std::to_string(i)));
        for (int i = 0; i < 6; ++i)
            engine.manager.LearnNotSpam(
                message("g" + std::to_string(i), "xyz", "meeting " + std::to_string(i)));
        std::string reason;
        // Within the same run, a cheapest message is still judged not spam. The probabilities come
        // from the counts only when a new manager runs Init.
        EXPECT_FALSE(engine.manager.IsSpam(message("z", "y", "cheapest"), reason));
        EXPECT_TRUE(engine.manager.FlushKnowledge());
    }
    Engine engine;
    engine.manager.Init();
    // Compared with ==, so the exact doubles 0.99 and 0.01 must come out for a token seen only in
    // spam or only in good mail.
    EXPECT_EQ(engine.manager.Bayes().TokenProbability("cheapest"), 0.99);
    EXPECT_EQ(engine.manager.Bayes().TokenProbability("meeting"), 0.01);
    // 6 spam / 6 good of 6 / 6 messages: 1 / (1 + 1).
    EXPECT_EQ(engine.manager.Bayes().TokenProbability("Subject*xyz"), 0.5);
    std::string reason;
    // With the loaded probability, the same message is now spam.
    EXPECT_TRUE(engine.manager.IsSpam(message("z", "y", "cheapest"), reason));
}

// ---------------------------------------------------------------------------
// Saving

TEST(SaveKnowledge, WritesEveryStoreAtTheSecondQuietCallAndTheCountersWhenTheyChanged) {
    KnowledgeFolder folder;
    FakeWriter files;
    Engine engine(files.writer());
    TSpamManager& manager = engine.manager;
    manager.Init();
    const std::string raw = message("a <a@x.example>", "hello", "some words");

    // Between BeginUpdate and EndUpdate, saves hold back the signature, token and list files.
    manager.BeginUpdate();
    manager.LearnSpam(raw);
    std::string reason;
    manager.IsSpam(raw, reason);
    manager.SaveKnowledge();
    manager.SaveKnowledge();
    manager.SaveKnowledge();
    for (const char* name : {"spamsig.txt", "tokenlist.txt", "blacklist.txt"})
        EXPECT_EQ(files.writes(name), 0) << name;
    // The counters are written all the same.
    EXPECT_EQ(RegReadString(kSettingsKey, "scanCount", ""), "1");
    EXPECT_EQ(RegReadString(kSettingsKey, "spamCount", ""), "1");
    // SavedScanCount records the value last written to the settings key.
    EXPECT_EQ(engine.counters.SavedScanCount(), 1);

    // After EndUpdate, the first SaveKnowledge only notices the changes. The second, which finds
    // nothing new since then, writes all six files once.
    manager.EndUpdate();
    manager.SaveKnowledge(); // sees the changes
    EXPECT_EQ(files.writes("tokenlist.txt"), 0);
    manager.SaveKnowledge(); // quiet: writes
    for (const char* name : {"spamsig.txt", "notspamsig.txt", "tokenlist.txt",
                             "tokenlist.txt.lst.txt", "blacklist.txt", "whitelist.txt"})
        EXPECT_EQ(files.writes(name), 1) << name;
    // With nothing changed, a further call writes nothing more.
    manager.SaveKnowledge();
    EXPECT_EQ(files.writes("tokenlist.txt"), 1);

    // Unchanged counters are not written again.
    RegWriteString(kSettingsKey, "scanCount", "untouched");
    // The registry value was changed by hand, so any rewrite of the unchanged count would show
    // here.
    manager.SaveKnowledge();
    EXPECT_EQ(RegReadString(kSettingsKey, "scanCount", ""), "untouched");
}

TEST(SaveKnowledge, FailuresAreShownAfterTheLockIsLeftAndRetried) {
    KnowledgeFolder folder;
    FakeWriter files;
    Engine engine(files.writer());
    TSpamManager& manager = engine.manager;
    manager.Init();
    manager.LearnSpam(message("a <a@x.example>", "hello", "words"));
    // The first file of the signature store, the token store and the black list store each fail to
    // write.
    files.fail("spamsig.txt");
    files.fail("tokenlist.txt");
    files.fail("blacklist.txt");

    std::vector<std::string> texts;
    std::vector<bool> lockFree;
    // The hook records each text, then checks from another thread whether the manager's lock can
    // be taken. A probe on that other thread cannot share the saving thread's ownership. It
    // returns IDOK, as if the box were dismissed.
    platform::SetMessageBoxHook([&](const std::string& text, const std::string&, unsigned) {
        texts.push_back(text);
        bool free = false;
        std::thread probe([&] {
            if (manager.Lock().try_lock()) {
                free = true;
                manager.Lock().unlock();
            }
        });
        probe.join();
        lockFree.push_back(free);
        return platform::IDOK;
    });
    // The first call notices the changes. The second tries to write and shows one box per failing
    // store, three in all.
    manager.SaveKnowledge();
    manager.SaveKnowledge();
    EXPECT_EQ(texts, (Lines{"Cannot save changes in sig knowledge", "Cannot save database",
                            "Cannot save changes in sig knowledge"}));
    // The lock was free when each of the three boxes was shown.
    EXPECT_EQ(lockFree, std::vector<bool>(3, true));
    // The signature and list stores try again; the table counts as saved...
    manager.SaveKnowledge();
    // The third call adds two boxes, bringing the total to five, while the table is not tried
    // again.
    EXPECT_EQ(texts.size(), 5u);
    platform::SetMessageBoxHook({});
    files.heal();
    manager.SaveKnowledge();
    // spamsig.txt was tried three times in all, and the last try worked.
    EXPECT_EQ(files.writes("spamsig.txt"), 3);
    // ...but its content goes with the set the others write: all six files
    // were written together (the failing first file stopped every earlier set).
    EXPECT_EQ(files.writes("tokenlist.txt"), 1);
    for (const char* name : {"spamsig.txt", "notspamsig.txt", "tokenlist.txt",
                             "tokenlist.txt.lst.txt", "blacklist.txt", "whitelist.txt"})
        EXPECT_TRUE(platform::FileExists(name)) << name;
}

TEST(SaveKnowledge, FlushWritesWhatChangedAtOnce) {
    KnowledgeFolder folder;
    FakeWriter files;
    Engine engine(files.writer());
    engine.manager.Init();
    // With nothing changed, it writes no file and returns true.
    EXPECT_TRUE(engine.manager.FlushKnowledge());
    EXPECT_EQ(files.writes("tokenlist.txt"), 0);
    engine.manager.LearnNotSpam(message("a@x.example", "hello", "words"));
    // After a teach it writes at once, without the two SaveKnowledge calls this would otherwise
    // take.
    EXPECT_TRUE(engine.manager.FlushKnowledge());
    EXPECT_EQ(files.writes("tokenlist.txt"), 1);
    EXPECT_EQ(files.writes("whitelist.txt"), 1);
    EXPECT_EQ(ReadFile("whitelist.txt"), "a@x.example\r\n");
    MessageBoxRecorder boxes;
    files.fail("notspamsig.txt");
    engine.manager.LearnNotSpam(message("b@x.example", "hello", "other words"));
    // Returns false when the set fails.
    EXPECT_FALSE(engine.manager.FlushKnowledge());
    // One set: every store that was due failed with it.
    EXPECT_EQ(boxes.texts(), (Lines{"Cannot save changes in sig knowledge", "Cannot save database",
                                    "Cannot save changes in sig knowledge"}));
    // whitelist.txt keeps its old content because the failed set wrote none of its files.
    EXPECT_EQ(ReadFile("whitelist.txt"), "a@x.example\r\n");
}

TEST(SaveKnowledge, WhenAnyStoreIsDueAllSixFilesAreWrittenTogether) {
    KnowledgeFolder folder;
    FakeWriter files;
    Engine engine(files.writer());
    TSpamManager& manager = engine.manager;
    manager.Init();
    {
        // A direct edit of a sender list makes only the lists due...
        std::lock_guard lock(manager.Lock());
        engine.white.Add("friend@x.example");
        // Without MarkChanged, the manager would not know the list is due.
        manager.SenderLists().MarkChanged();
    }
    manager.SaveKnowledge();
    manager.SaveKnowledge();
    // ...and all six files are written, from memory as it is.
    for (const char* name : {"spamsig.txt", "notspamsig.txt", "tokenlist.txt",
                             "tokenlist.txt.lst.txt", "blacklist.txt", "whitelist.txt"})
        EXPECT_EQ(files.writes(name), 1) << name;
    EXPECT_EQ(ReadFile("whitelist.txt"), "friend@x.example\r\n");
    // After a set that succeeds, no file named by kKnowledgeCommitRecord remains.
    EXPECT_FALSE(platform::FileExists(kKnowledgeCommitRecord));
}

TEST(Knowledge, AFileThatCannotBeReadIsToldOnceAndNoKnowledgeIsSavedInTheRun) {
    KnowledgeFolder folder;
    copyKnowledgeFixture();
    std::filesystem::remove("notspamsig.txt");
    // A directory put in the file's place makes reading it fail during Init.
    std::filesystem::create_directories("notspamsig.txt");
    MessageBoxRecorder boxes;
    FakeWriter files;
    Engine engine(files.writer());
    engine.manager.Init();
    ASSERT_EQ(boxes.texts().size(), 1u);
    EXPECT_EQ(boxes.texts().front(),
              "Cannot read notspamsig.txt: Is a directory. No knowledge is saved in this run, so "
              "that the file is not written over.");
    // SaveBlockedReason keeps the same text that the box showed.
    EXPECT_EQ(engine.manager.SaveBlockedReason(), boxes.texts().front());
    // It still classifies and learns with what it could read.
    EXPECT_GT(engine.manager.SpamSignatureCount(), 0);
    engine.manager.LearnSpam(message("x@bad.example", "offer", "cheap"));
    // Every save and flush in the run is refused without showing the box again, and the directory
    // is left as it was.
    for (int i = 0; i < 3; ++i)
        engine.manager.SaveKnowledge();
    EXPECT_FALSE(engine.manager.FlushKnowledge());
    for (const char* name : {"spamsig.txt", "tokenlist.txt", "blacklist.txt"})
        EXPECT_EQ(files.writes(name), 0) << name;
    EXPECT_EQ(boxes.texts().size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory("notspamsig.txt"));
}

TEST(Knowledge, ADamagedTableIsKeptAsideOnceBeforeTheFirstSaveOverIt) {
    KnowledgeFolder folder;
    copyKnowledgeFixture();
    std::string damaged = ReadFile("tokenlist.txt");
    damaged.resize(damaged.size() - 2); // the last record cut short
    WriteFile("tokenlist.txt", damaged);
    MessageBoxRecorder boxes;
    Engine engine;
    engine.manager.Init();
    // Init loads the damaged table without showing any box.
    EXPECT_EQ(boxes.texts(), Lines{});
    // The kept copy's name ends with TodayString().
    const std::string kept = "tokenlist.txt.damaged-" + TodayString();
    // Two rounds, each with a teach and two saves: the copy is made and announced before the first
    // write over the table, and not again in the second round.
    for (int round = 0; round < 2; ++round) {
        engine.manager.LearnSpam(message("x@bad.example", "offer " + std::to_string(round),
                                         "cheap " + std::to_string(round)));
        engine.manager.SaveKnowledge();
        engine.manager.SaveKnowledge();
    }
    EXPECT_EQ(boxes.texts(), Lines{"tokenlist.txt was damaged and could not be read whole; it "
                                   "was kept as " +
                                   kept + " before the knowledge was saved over it."});
    // The kept copy holds the damaged text exactly, while the live table has been rewritten.
    EXPECT_EQ(ReadFile(kept), damaged);
    EXPECT_NE(ReadFile("tokenlist.txt"), damaged);
}

// ---------------------------------------------------------------------------
// Threads and nested calls

TEST(Concurrency, ClassifyingTeachingAndSavingAtOnceStaySerialised) {
    KnowledgeFolder folder;
    Engine engine;
    TSpamManager& manager = engine.manager;
    manager.Init();
    constexpr int kRounds = 150;
    std::atomic<bool> failed{false};
    // An empty reason would mean a classification did not complete, so each one is checked.
    std::thread classifier([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::string reason;
            manager.IsSpam(message("c" + std::to_string(i % 7), "offer " + std::to_string(i),
                                   "cheap words here " + std::to_string(i)),
                           reason);
            if (reason.empty())
                failed = true;
        }
    });
    // Each round teaches one spam and one good message inside BeginUpdate and EndUpdate. Prune
    // runs at rounds 49, 99 and 149.
    std::thread teacher([&] {
        for (int i = 0; i < kRounds; ++i) {
            manager.BeginUpdate();
            manager.LearnSpam(message("s" + std::to_string(i), "spam " + std::to_string(i),
                                      "cheap words " + std::to_string(i)));
            manager.LearnNotSpam(message("g" + std::to_string(i), "note " + std::to_string(i),
                                         "meeting notes " + std::to_string(i)));
            manager.EndUpdate();
            if (i % 50 == 49)
                manager.Prune();
        }
    });
    std::thread saver([&] {
        for (int i = 0; i < kRounds; ++i)
            manager.SaveKnowledge();
    });
    classifier.join();
    teacher.join();
    saver.join();
    EXPECT_FALSE(failed);
    // Each count equals kRounds, so no scan and no teach was lost. The senders s0 to s149 are
    // distinct, which gives 150 black list entries.
    EXPECT_EQ(engine.counters.ScanCount(), kRounds);
    EXPECT_EQ(manager.SpamSignatureCount(), kRounds);
    EXPECT_EQ(manager.GoodSignatureCount(), kRounds);
    EXPECT_EQ(manager.BlackCount(), kRounds);
    // Two saves and then a flush leave the files complete for a second manager to read.
    manager.SaveKnowledge();
    manager.SaveKnowledge();
    EXPECT_TRUE(manager.FlushKnowledge());
    TSortedTextList black, white;
    TMemoryCounters counters;
    // The new manager uses the default writer and loads what the first one wrote.
    TSpamManager reloaded(counters, black, white);
    reloaded.Init();
    EXPECT_EQ(reloaded.SpamSignatureCount(), kRounds);
    EXPECT_EQ(reloaded.TokenCount(), manager.TokenCount());
}

TEST(Concurrency, ACallFromTheEventPumpOnTheSameThreadCompletes) {
    KnowledgeFolder folder;
    Engine engine;
    TSpamManager& manager = engine.manager;
    manager.Init();
    manager.LearnSpam(message("x", "y", "nested words"));
    // Base64 decoding lets pending events run after every line.
    const std::string outer =
        "Subject: outer\r\nContent-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n"
        "--BB\r\nContent-Type: text/plain\r\n\r\nouter text\r\n"
        "--BB\r\nContent-Type: application/octet-stream; name=\"b.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nAAAA\r\nAAAA\r\nAAAA\r\n--BB--\r\n";
    const std::string nested = message("x", "y", "nested words");
    int pumped = 0;
    bool nestedSpam = false;
    std::string nestedReason;
    // The hook makes the nested calls only on its first run. Later runs just count.
    platform::SetProcessEventsHook([&] {
        if (pumped++ > 0)
            return;
        // This runs on the same thread while the outer IsSpam is still inside its base64 decoding,
        // and it must complete rather than wait.
        nestedSpam = manager.IsSpam(nested, nestedReason);
        manager.SaveKnowledge();
        manager.LearnNotSpam(message("n", "m", "learned inside"));
    });
    std::string reason;
    bool spam = manager.IsSpam(outer, reason);
    platform::SetProcessEventsHook({});
    // The attachment has three base64 lines, so there are at least three pumps.
    EXPECT_GE(pumped, 3);
    // The nested message matches the signature taught before the outer call.
    EXPECT_TRUE(nestedSpam);
    EXPECT_EQ(nestedReason, "Spam, based on known message signiture");
    EXPECT_FALSE(spam);
    // The first 26 characters are "0.5 = SPAM probability", a CR LF, and "--", which shows the
    // outer verdict came from the Bayes stage.
    EXPECT_EQ(reason.substr(0, 26), "0.5 = SPAM probability\r\n--");
    // The outer and nested IsSpam calls each count one scan, and the good teach inside the hook
    // adds one good signature.
    EXPECT_EQ(engine.counters.ScanCount(), 2);
    EXPECT_EQ(manager.GoodSignatureCount(), 1);
    // The nested call overwrote the last message; the outer one set it first.
    EXPECT_EQ(manager.LastMessage(), nested);
}

} // namespace
