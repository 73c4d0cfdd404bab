// The working windows' work without their widgets, over a real store and
// engine: teaching, folder scan, white list builder, message browser.
#include "AppTesting.h"

#include "app/BrowserController.h"
#include "app/FolderScanController.h"
#include "app/TeachController.h"
#include "app/WhiteListController.h"
#include "engine/unSpamManager.h"
#include "integration/unStorvane.h"

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using apptesting::kGood;
using apptesting::kSpam;
using apptesting::Message;

// What a job showed, in order, as "what value" lines; Stopped() turns true
// once `stopAfter` positions were walked.
template <typename View>
class Recording : public View {
public:
    // The default stopAfter of -1 never stops. Otherwise the job is told to stop once SetProgress
    // has reached stopAfter.
    bool Stopped() const override { return stopAfter >= 0 && position >= stopAfter; }
    void SetInfo(const std::string& text) override { shown.push_back("info " + text); }
    void SetProgressMax(int maximum) override { shown.push_back("max " + std::to_string(maximum)); }
    // The position is stored before onPosition runs, so a hook sees the current position. Tests
    // use the hook to change the store in the middle of a walk.
    void SetProgress(int at) override {
        position = at;
        shown.push_back("position " + std::to_string(at));
        if (onPosition)
            onPosition(at);
    }
    // Looks for the line anywhere in shown, ignoring order.
    bool showed(const std::string& line) const {
        return std::find(shown.begin(), shown.end(), line) != shown.end();
    }

    std::vector<std::string> shown;
    int stopAfter = -1;
    int position = 0;
    std::function<void(int)> onPosition;
};

// Also records status panels as "statusN text" and message boxes as "box text", in the same list
// and order as the progress lines.
struct TeachRecording : Recording<ITeachView> {
    void SetStatus(int panel, const std::string& text) override {
        shown.push_back("status" + std::to_string(panel) + " " + text);
    }
    void ShowMessage(const std::string& text) override { shown.push_back("box " + text); }
};

struct RunRecording : Recording<IRunView> {
    void RunEnded() override { shown.push_back("ended"); }
};

// A browser row is recorded as "row from | subject | date | id", between "begin rows" and "end
// rows".
struct BrowserRecording : Recording<IBrowserView> {
    void BeginRows() override { shown.push_back("begin rows"); }
    void AddRow(const std::string& from, const std::string& subject, const std::string& date,
                std::uint32_t id) override {
        shown.push_back("row " + from + " | " + subject + " | " + date + " | " +
                        std::to_string(id));
    }
    void EndRows() override { shown.push_back("end rows"); }
    void Loaded() override { shown.push_back("loaded"); }
};

// A multipart message whose second part holds a uuencoded block the parser
// cannot decode: the engine cannot learn it.
const std::string kBroken =
    "From: x@y.example\nSubject: broken\nContent-Type: multipart/mixed; boundary=b\n\n"
    "--b\nContent-Type: text/plain\n\nhello\n--b\nContent-Type: text/plain\n\n"
    "begin 644 bad.bin\n#86)c\nend\n--b--\n";

// Shares its sender with kSpam, so once kSpam is learned every spam(n) comes from a black-listed
// address. Only the number in the subject and body differs.
std::string spam(int n) {
    return Message("Deals <deals@spam.example>", "offer " + std::to_string(n),
                   "Offer number " + std::to_string(n));
}

std::string good(int n) {
    return Message("Anna <anna@friends.example>", "note " + std::to_string(n),
                   "A note about the garden, number " + std::to_string(n));
}

// Runs each test inside the knowledge_ temporary directory, because the knowledge files such as
// notspamsig.txt and whitelist.txt are checked by relative path. TearDown closes every opened
// folder, unloads the store and restores the previous directory.
class WorkControllers : public ::testing::Test {
protected:
    void SetUp() override {
        // getcwd fails for paths longer than the buffer, and the ASSERT then stops the setup.
        char old[4096];
        ASSERT_NE(::getcwd(old, sizeof old), nullptr);
        previous_ = old;
        // The directory changes before manager_.Init and store_.Load, so both run in the temporary
        // directory.
        ASSERT_EQ(::chdir(knowledge_.path().c_str()), 0);
        manager_.Init();
        store_.Load();
        ASSERT_TRUE(store_.Loaded());
    }
    void TearDown() override {
        // One close for each handle folder() returned, all before Unload.
        for (std::uint32_t folder : opened_)
            store_.CloseFolder(folder);
        store_.Unload();
        ASSERT_EQ(::chdir(previous_.c_str()), 0);
    }
    std::uint32_t folder(const std::string& name) {
        // Each call opens or creates the folder anew and records the handle for TearDown.
        std::uint32_t handle = store_.OpenOrCreateFolder(name.c_str());
        opened_.push_back(handle);
        return handle;
    }
    std::uint32_t put(const std::string& name, const std::string& text) {
        return store_.CreateMessage(folder(name), text.c_str(), 0);
    }
    // Counts the files in new and cur straight from the maildir, not through the store.
    std::size_t count(const std::string& name) {
        std::size_t n = 0;
        for (const char* sub : {"/new", "/cur"})
            for ([[maybe_unused]] const auto& entry :
                 fs::directory_iterator(maildir_.folder(name) + sub))
                ++n;
        return n;
    }

    storetesting::ScopedMaildir maildir_;
    storetesting::TempDir knowledge_;
    TMemoryCounters counters_;
    TSortedTextList black_, white_;
    // Members are built in declaration order, so counters_, black_ and white_ already exist when
    // manager_ takes them.
    TSpamManager manager_{counters_, black_, white_};
    TStorvane store_;
    std::vector<std::uint32_t> opened_;
    std::string previous_;
};

// ---------------------------------------------------------------------------
// Teaching

// With more than one core, a helper reads and decodes the messages ahead of
// the teaching; both ways must show and teach the same.
class Teaching : public WorkControllers, public ::testing::WithParamInterface<bool> {
protected:
    TTeachController controller(const std::string& separator) {
        // The test parameter decides whether the read-ahead helper is used. Both instantiations
        // run every Teaching test.
        return TTeachController(store_, manager_, separator, GetParam());
    }
};
INSTANTIATE_TEST_SUITE_P(Both, Teaching, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReadAhead" : "Alone"; });

TEST_P(Teaching, TeachesTheGoodFolderThenTheSpamFolderEachPrunedAndGoesOnPastABrokenMessage) {
    put("Good", good(1));
    const std::uint32_t broken = put("Good", kBroken);
    put("Good", good(2));
    put("Junk", spam(1));
    TeachRecording view;
    controller(",").TeachFolders("Good", "Junk", view);

    // The Good pass comes first, then Junk, each ending with "Building knowledge base... ". Sizes
    // use the "," separator. 1/3 and 2/3 round to 33% and 67%. The broken message shows a box
    // naming its id, yet its position is still reported and the walk goes on.
    const std::vector<std::string> expected = {
        "status1 NOT SPAM Messages",
        "max 3",
        "info Message 1/3 Size: 0,08 Kb",
        "status0 Processing: 33%",
        "position 1",
        "info Message 2/3 Size: 0,17 Kb",
        "box Cannot understand message with Id: " + std::to_string(broken),
        "status0 Processing: 67%",
        "position 2",
        "info Message 3/3 Size: 0,08 Kb",
        "status0 Processing: 100%",
        "position 3",
        "info Building knowledge base... ",
        "status1 SPAM Messages",
        "max 1",
        "info Message 1/1 Size: 0,06 Kb",
        "status0 Processing: 100%",
        "position 1",
        "info Building knowledge base... ",
        "info ",
    };
    EXPECT_EQ(view.shown, expected);
    // Two good signatures, not three: the broken message was not learned.
    EXPECT_EQ(manager_.GoodSignatureCount(), 2);
    EXPECT_EQ(manager_.SpamSignatureCount(), 1);
    // The batch is over: the knowledge can be written.
    EXPECT_TRUE(manager_.FlushKnowledge());
    EXPECT_TRUE(fs::exists("notspamsig.txt"));
}

TEST_P(Teaching, AStopDuringTheFirstPassPrunesItAndSkipsTheSecond) {
    for (int i = 0; i < 4; ++i)
        put("Good", good(i));
    put("Junk", spam(1));
    TeachRecording view;
    // Stopping after the first position leaves one good signature. The pruning message still
    // shows, the spam pass never starts and the info line is still cleared at the end.
    view.stopAfter = 1;
    controller(".").TeachFolders("Good", "Junk", view);
    EXPECT_EQ(manager_.GoodSignatureCount(), 1);
    EXPECT_EQ(manager_.SpamSignatureCount(), 0);
    EXPECT_TRUE(view.showed("info Building knowledge base... "));
    EXPECT_FALSE(view.showed("status1 SPAM Messages"));
    EXPECT_EQ(view.shown.back(), "info ");
    EXPECT_TRUE(manager_.FlushKnowledge());
    EXPECT_TRUE(fs::exists("notspamsig.txt"));
}

// HasFolder ignores letter case; opening does not: a new empty folder of the
// typed name is made, and that pass teaches nothing.
TEST_P(Teaching, AFolderNameInOtherLetterCaseTeachesNothing) {
    put("Good", good(1));
    put("Junk", spam(1));
    TeachRecording view;
    controller(".").TeachFolders("good", "Junk", view);
    EXPECT_EQ(manager_.GoodSignatureCount(), 0);
    EXPECT_EQ(manager_.SpamSignatureCount(), 1);
    // The lower-case folder now exists on disk as a new, empty folder.
    EXPECT_TRUE(fs::is_directory(maildir_.folder("good")));
    EXPECT_EQ(view.shown[1], "max 0");
    EXPECT_EQ(view.shown[2], "info Building knowledge base... ");
}

// A message too large to be held ahead is fetched again in its turn.
TEST_P(Teaching, ALargeMessageIsTaughtInItsTurn) {
    put("Good", good(1));
    std::string body;
    // Lines are added until the body exceeds 300 × 1024 = 307200 bytes.
    for (int line = 0; body.size() < 300 * 1024; ++line)
        body += "line " + std::to_string(line) + " of a long letter about the garden\n";
    put("Good", Message("Anna <anna@friends.example>", "long", body));
    put("Good", good(2));
    TeachRecording view;
    controller(".").TeachFolders("Good", "Junk", view);
    EXPECT_EQ(manager_.GoodSignatureCount(), 3);
    EXPECT_FALSE(view.showed("box Cannot understand message with Id: 2"));
    EXPECT_TRUE(view.showed("position 3"));
    // Its words were taught ("garden" is in all three).
    const auto garden = manager_.Bayes().FindToken("garden");
    ASSERT_TRUE(garden.Found);
    EXPECT_EQ(manager_.Bayes().Token(garden.Index).GoodCount, 3);
}

// ---------------------------------------------------------------------------
// Folder scan

class FolderScan : public WorkControllers {
protected:
    void SetUp() override {
        WorkControllers::SetUp();
        manager_.LearnSpam(kSpam); // its sender is black-listed from now on
        manager_.LearnNotSpam(kGood);
        // With i % 3 == 1, messages 1, 4 and 7 of the ten are spam.
        for (int i = 0; i < 10; ++i)
            ids_.push_back(put("Scanned", i % 3 == 1 ? spam(i) : good(i))); // 1, 4, 7 are spam
    }
    RunRecording scan(const std::string& name, int stopAfter = -1) {
        RunRecording view;
        view.stopAfter = stopAfter;
        // A new controller with the "." separator is made for each scan.
        TFolderScanController(store_, manager_, ".").ScanFolder(name, view, scanned_, found_);
        return view;
    }
    std::vector<std::uint32_t> ids_;
    // scanned_ starts at -1, so a test can tell that ScanFolder set it.
    std::atomic<int> scanned_{-1}, found_{0};
};

TEST_F(FolderScan, MovesTheSpamOfTheFolderAndWalksOnPastWhatLeftIt) {
    RunRecording view = scan("Scanned");
    EXPECT_EQ(scanned_, 10);
    EXPECT_EQ(found_, 3);
    EXPECT_EQ(count("Scanned"), 7u);
    EXPECT_EQ(count("Spam (filtered)"), 3u);
    // shown[1] follows "max 10". The scan's progress text has two spaces before "Size".
    EXPECT_EQ(view.shown[1], "info Message 1/10  Size: 0.08 Kb");
    EXPECT_EQ(view.shown.back(), "ended");
    EXPECT_EQ(view.position, 10);
}

TEST_F(FolderScan, StopsAfterThreeAndStillReportsTheCountTakenAtTheStart) {
    RunRecording view = scan("Scanned", 3);
    EXPECT_EQ(view.position, 3);
    // scanned_ is the count taken at the start, not the number of positions walked.
    EXPECT_EQ(scanned_, 10);
    EXPECT_EQ(found_, 1); // the second message
    EXPECT_EQ(count("Spam (filtered)"), 1u);
    EXPECT_EQ(view.shown.back(), "ended");
}

// The inbox watch (or anyone) moves a message out while the scan walks: the
// walk skips it and goes on; nothing is classified twice or lost.
TEST_F(FolderScan, AMessageMovedOutDuringTheWalkIsSkipped) {
    RunRecording view;
    const std::uint32_t source = folder("Scanned"), elsewhere = folder("Elsewhere");
    // At position 2 the hook moves ids_[4], a spam message not yet reached, out of the folder.
    view.onPosition = [&](int at) {
        if (at == 2)
            store_.MoveMessage(source, elsewhere, ids_[4]); // a spam message, not yet reached
    };
    TFolderScanController(store_, manager_, ".").ScanFolder("Scanned", view, scanned_, found_);
    // The number of positions is fixed at the start, so the walk reaches 10 even with one message
    // gone.
    EXPECT_EQ(view.position, 10); // every counted position, the last one without a message
    EXPECT_EQ(found_, 2);
    EXPECT_EQ(count("Elsewhere"), 1u);
    EXPECT_EQ(count("Spam (filtered)"), 2u);
    // 10 messages, minus 2 filed as spam, minus 1 moved elsewhere, leaves 7.
    EXPECT_EQ(count("Scanned"), 7u);
}

// The folder is removed by another program while the scan walks it: the
// rest of the positions find no message, and the scan ends as usual.
TEST_F(FolderScan, AFolderThatVanishesMidWalkEndsQuietly) {
    RunRecording view;
    // Removes the whole folder from disk while the walk is at position 2.
    view.onPosition = [&](int at) {
        if (at == 2)
            fs::remove_all(maildir_.folder("Scanned"));
    };
    TFolderScanController(store_, manager_, ".").ScanFolder("Scanned", view, scanned_, found_);
    EXPECT_EQ(view.position, 10);
    EXPECT_EQ(found_, 1); // the second message, moved before the folder went
    EXPECT_EQ(count("Spam (filtered)"), 1u);
    EXPECT_EQ(view.shown.back(), "ended");
}

TEST_F(FolderScan, ANameInOtherLetterCaseScansNothing) {
    RunRecording view = scan("scanned");
    EXPECT_EQ(scanned_, 0);
    EXPECT_EQ(found_, 0);
    EXPECT_EQ(count("Scanned"), 10u);
    // The unmatched name yields an empty walk: only "max 0" and "ended".
    EXPECT_EQ((std::vector<std::string>{"max 0", "ended"}), view.shown);
}

// ---------------------------------------------------------------------------
// White list builder

TEST_F(WorkControllers, ExtractRecipientsReadsToCcCCAndBccAsWritten) {
    struct Row {
        const char* name;
        const char* headers;
        std::vector<std::string> addresses;
    } rows[] = {
        {"two To recipients and a Cc one",
         "To: Anna <anna@a.example>; Bob <bob@b.example>\nCc: Cecil <cecil@c.example>\n",
         {"anna@a.example", "bob@b.example", "cecil@c.example"}},
        {"CC and Bcc after Cc",
         "To: <t@x>\nBcc: <b@x>\nCC: <upper@x>\nCc: <c@x>\n",
         {"t@x", "c@x", "upper@x", "b@x"}},
        {"a bare address gives nothing", "To: anna@a.example\n", {}},
        {"no closing bracket gives an empty address", "To: Anna <anna@a.example\n", {""}},
        {"a cc header in lower case is not read", "To: <t@x>\ncc: <lower@x>\n", {"t@x"}},
        {"empty pieces count, an empty last one does not", "To: ;<a@x>;;<b@x>;\n", {"a@x", "b@x"}},
        {"only the first address of a piece", "To: <a@x>, <b@x>\n", {"a@x"}},
        {"no recipients", "Subject: x\n", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // found starts with "kept", which proves ExtractRecipients appends to the list rather than
        // replacing it.
        std::vector<std::string> found{"kept"};
        ExtractRecipients(manager_, std::string(row.headers) + "\nbody\n", found);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), row.addresses.begin(), row.addresses.end());
        // The second row shows the reading order: To, then Cc, then CC, then Bcc, wherever each
        // header stands.
        EXPECT_EQ(found, expected);
    }
}

TEST_F(WorkControllers, TheBuilderAddsWhatTheWhiteListLacksInAnyLetterCaseOnce) {
    white_.Add("Anna@A.example");
    put("Sent Items", "To: Anna <anna@a.example>; Bob <bob@b.example>\nCc: Cecil "
                      "<cecil@c.example>\nSubject: hi\n\nhello\n");
    put("Sent Items", "To: bare@b.example\nSubject: x\n\nx\n");
    put("Sent Items", "To: Broken <broken@b.example\nSubject: x\n\nx\n");
    put("Sent Items", "To: Again <BOB@b.example>; No end <x\nSubject: x\n\nx\n");
    put("Sent Items", kBroken); // skipped, logged
    TWhiteListController builder(store_, manager_, white_, ".");
    RunRecording first;
    builder.BuildFromSentItems(first);
    // Anna is already present in other letter case, and BOB matches bob, so neither is added
    // twice. Both unclosed addresses give "", added once and sorted first. The bare address adds
    // nothing.
    EXPECT_EQ(white_.Items(),
              (std::vector<std::string>{"", "Anna@A.example", "bob@b.example", "cecil@c.example"}));
    EXPECT_EQ(first.shown.back(), "ended");
    // All five messages are walked, the unreadable one included.
    EXPECT_EQ(first.position, 5);
    // Written with the next save: the additions are marked changed.
    EXPECT_TRUE(manager_.FlushKnowledge());
    EXPECT_NE(storetesting::ReadFile("whitelist.txt").find("cecil@c.example"), std::string::npos);

    RunRecording second;
    builder.BuildFromSentItems(second);
    // The second build finds nothing new and leaves the count at 4.
    EXPECT_EQ(white_.Count(), 4);
}

// ---------------------------------------------------------------------------
// Message browser

TEST_F(WorkControllers, TheBrowserListsWhatItCanParseAndEndsWithItsTip) {
    const std::uint32_t first = put(
        "Box", "From: Anna <a@x>\nSubject: lunch\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n\nhi\n");
    put("Box", kBroken);
    BrowserRecording view;
    TBrowserController(store_, ".").LoadFolder("Box", view);
    // The unparsable message still gets its progress lines but no row. The closing info counts
    // messages, not rows.
    const std::vector<std::string> expected = {
        "max 2",
        "begin rows",
        "info Message 1/2  Size: 0.07 Kb",
        "row Anna <a@x> | lunch | Mon, 1 Jan 2024 10:00:00 +0000 | " + std::to_string(first),
        "position 1",
        "info Message 2/2  Size: 0.17 Kb",
        "position 2",
        "end rows",
        "info Folder opened with 2 messages",
        "loaded",
    };
    EXPECT_EQ(view.shown, expected);
}

TEST_F(WorkControllers, TheBrowserHandsOnSourcesUpTo300000Bytes) {
    auto ofLength = [](std::size_t length) {
        std::string text = "From: a@b.example\nSubject: long\n\n";
        // Pads with 'x' so the text is exactly `length` bytes; `length` must be at least the
        // header's length.
        return text.append(length - text.size(), 'x');
    };
    const std::uint32_t fits = put("Box", ofLength(300000));
    const std::uint32_t tooLong = put("Box", ofLength(300001));
    TBrowserController browser(store_, ".");
    // 300000 bytes is accepted and returned whole. One byte more gives nullopt, as does an id that
    // names no message.
    EXPECT_EQ(browser.AnalyzableSource("Box", fits), ofLength(300000));
    EXPECT_EQ(browser.AnalyzableSource("Box", tooLong), std::nullopt);
    EXPECT_EQ(browser.AnalyzableSource("Box", 4242), std::nullopt);
}

} // namespace
