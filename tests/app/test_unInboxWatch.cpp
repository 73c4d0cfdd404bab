// The inbox watch's work on one message, over a real store and engine.
#include "AppTesting.h"

#include "app/unInboxWatch.h"
#include "engine/unSpamManager.h"
#include "integration/unStorvane.h"

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using apptesting::kGood;
using apptesting::kSpam;

// Each test starts with the working directory switched into a fresh temporary folder, a spam
// manager that has learned kSpam once, and a loaded store with "Inbox" and "Spam (filtered)" open.
// FilterInboxMessage then works on one message, and the test checks its result, the two counters
// and the files in both folders.
class InboxWatch : public ::testing::Test {
protected:
    // The old directory is saved before the chdir so TearDown can return to it. Init and LearnSpam
    // run after the chdir, so any relative path they use resolves inside the temporary folder.
    // Each ASSERT stops the test at the first step that fails; a folder id of 0 means the store
    // could not open the folder.
    void SetUp() override {
        char old[4096];
        ASSERT_NE(::getcwd(old, sizeof old), nullptr);
        previous_ = old;
        ASSERT_EQ(::chdir(knowledge_.path().c_str()), 0);
        manager_.Init();
        manager_.LearnSpam(kSpam);
        store_.Load();
        ASSERT_TRUE(store_.Loaded());
        inbox_ = store_.OpenOrCreateFolder("Inbox");
        filtered_ = store_.OpenOrCreateFolder("Spam (filtered)");
        ASSERT_NE(inbox_, 0u);
        ASSERT_NE(filtered_, 0u);
    }
    // Both folders are closed before the store is unloaded, and then the directory saved in SetUp
    // is restored.
    void TearDown() override {
        store_.CloseFolder(inbox_);
        store_.CloseFolder(filtered_);
        store_.Unload();
        ASSERT_EQ(::chdir(previous_.c_str()), 0);
    }
    // The new message goes into Inbox and its id is returned; callers assert that the id is not 0,
    // which would mean the store made nothing.
    std::uint32_t put(const std::string& text) {
        return store_.CreateMessage(inbox_, text.c_str(), 0);
    }
    // The count covers the folder's maildir "new" and "cur" subdirectories together, so a message
    // counts wherever in the folder the store filed it.
    std::size_t count(const std::string& folder) {
        std::size_t n = 0;
        for (const char* sub : {"/new", "/cur"})
            for ([[maybe_unused]] const auto& entry :
                 fs::directory_iterator(maildir_.folder(folder) + sub))
                ++n;
        return n;
    }

    storetesting::ScopedMaildir maildir_;
    storetesting::TempDir knowledge_;
    TMemoryCounters counters_;
    TSortedTextList black_, white_;
    // manager_ is built from counters_, black_ and white_, which are declared above it so they
    // exist before it does.
    TSpamManager manager_{counters_, black_, white_};
    TStorvane store_;
    std::uint32_t inbox_ = 0, filtered_ = 0;
    std::string previous_;
};

// A message of exactly `length` characters, with a header and a body.
std::string messageOfLength(std::size_t length) {
    // The header and blank line take 33 characters, so `length` must be at least 33. For example,
    // 300000 appends 299967 'x' characters.
    std::string text = "From: a@b.example\nSubject: long\n\n";
    text.append(length - text.size(), 'x');
    return text;
}

// The message with a multipart body whose second part holds a uuencoded block
// that cannot be decoded.
std::string brokenUuencode(const std::string& message) {
    // The message must contain a blank line. The header up to it is kept and gains a multipart
    // Content-Type. The old body becomes the first part, and a second part carries the uuencoded
    // block.
    const std::size_t body = message.find("\n\n");
    return message.substr(0, body) +
           "\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n" +
           message.substr(body + 2) +
           "--b\nContent-Type: text/plain\n\nbegin 644 bad.bin\n#86)c\nend\n--b--\n";
}

// Each row records the counters and folder counts first and checks only the changes, so rows can
// share one fixture in order. 300000 characters is still examined, 300001 gives TooLong with no
// scan counted, and a text with no blank line is still scanned.
TEST_F(InboxWatch, ExaminesUpTo300000CharactersAndCountsOnlyWhatItExamines) {
    struct Row {
        const char* name;
        std::string text;
        TInboxResult result;
        int scanned; // added to the scan counter
        int spam;
        const char* endsIn;
    } rows[] = {
        {"spam is moved", kSpam, TInboxResult::Spam, 1, 1, "Spam (filtered)"},
        {"good mail stays", kGood, TInboxResult::NotSpam, 1, 0, "Inbox"},
        {"exactly 300000 characters", messageOfLength(300000), TInboxResult::NotSpam, 1, 0,
         "Inbox"},
        {"300001 characters", messageOfLength(300001), TInboxResult::TooLong, 0, 0, "Inbox"},
        {"no header/body separator", "just one line of text", TInboxResult::NotSpam, 1, 0, "Inbox"},
        // Judged on what came before the block, never an error box per arrival.
        {"spam with a broken uuencoded block", brokenUuencode(kSpam), TInboxResult::Spam, 1, 1,
         "Spam (filtered)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::int32_t scanned = counters_.ScanCount(), spam = counters_.SpamCount();
        const std::size_t inInbox = count("Inbox"), inFiltered = count("Spam (filtered)");
        std::uint32_t id = put(row.text);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(FilterInboxMessage(store_, inbox_, filtered_, manager_, id), row.result);
        EXPECT_EQ(counters_.ScanCount(), scanned + row.scanned);
        EXPECT_EQ(counters_.SpamCount(), spam + row.spam);
        // Where the row ends decides which folder should have grown by one message.
        const bool moved = std::string(row.endsIn) == "Spam (filtered)";
        EXPECT_EQ(count("Inbox"), inInbox + (moved ? 0 : 1));
        EXPECT_EQ(count("Spam (filtered)"), inFiltered + (moved ? 1 : 0));
        // Only a scanned message reaches the engine, so LastMessage is checked only for rows that
        // count a scan.
        if (row.scanned) {
            EXPECT_EQ(manager_.LastMessage(), row.text);
        }
    }
}

TEST_F(InboxWatch, LeavesWhatItCannotReadOrWhatIsEmpty) {
    // Gone before it was read: another program removed it.
    std::uint32_t gone = put(kSpam);
    // Every file in Inbox is deleted, so the message just created can no longer be read even
    // though its id is still known.
    for (const char* sub : {"/new", "/cur"})
        for (const auto& entry : fs::directory_iterator(maildir_.folder("Inbox") + sub))
            fs::remove(entry.path());
    EXPECT_EQ(FilterInboxMessage(store_, inbox_, filtered_, manager_, gone),
              TInboxResult::Unreadable);
    // An id the store never gave.
    EXPECT_EQ(FilterInboxMessage(store_, inbox_, filtered_, manager_, 4242),
              TInboxResult::Unreadable);
    std::uint32_t empty = put("");
    ASSERT_NE(empty, 0u);
    EXPECT_EQ(FilterInboxMessage(store_, inbox_, filtered_, manager_, empty), TInboxResult::Empty);
    // Neither the unreadable ids nor the empty message added a scan. LearnSpam in SetUp did not
    // add one either.
    EXPECT_EQ(counters_.ScanCount(), 0);
}

// A move the store refuses is told apart, so that it can be tried again.
TEST_F(InboxWatch, SpamTheStoreDoesNotMoveIsCountedAndSaidSo) {
    std::uint32_t id = put(kSpam);
    // Only the folder's directory on disk goes; its id stays open, so the move itself fails.
    fs::remove_all(maildir_.folder("Spam (filtered)"));
    EXPECT_EQ(FilterInboxMessage(store_, inbox_, filtered_, manager_, id),
              TInboxResult::SpamNotMoved);
    EXPECT_EQ(counters_.SpamCount(), 1);
    EXPECT_EQ(count("Inbox"), 1u);
}

// An arrival that could not be read is tried again: quickly at first, then
// every minute, and left after its last try.
TEST(ArrivalRetries, TriesAgainQuicklyThenEveryMinuteThenLeavesIt) {
    using Clock = TArrivalRetries::Clock;
    // Failed records a failure and returns true while more tries remain. Due lists the ids whose
    // wait has passed without removing them: 7 failed at 0 s and 9 at 2 s, so at 5 s only 7 is due
    // and at 7 s both are.
    TArrivalRetries unread;
    const Clock::time_point start{};
    Clock::time_point now = start;
    EXPECT_TRUE(unread.Failed(7, now));
    EXPECT_TRUE(unread.Failed(9, now + std::chrono::seconds(2)));
    EXPECT_EQ(unread.Due(now + std::chrono::seconds(4)), std::vector<std::uint32_t>{});
    EXPECT_EQ(unread.Due(now + std::chrono::seconds(5)), std::vector<std::uint32_t>{7});
    EXPECT_EQ(unread.Due(now + std::chrono::seconds(7)), (std::vector<std::uint32_t>{7, 9}));
    unread.Done(9);
    // Due did not consume 7, so the loop measures each wait from `now`, starting again at the
    // start time. Each pass checks that 7 is not due one second early, that it is due on time, and
    // that Tries reports the pass number.
    int tries = 1;
    for (; tries < TArrivalRetries::kTries; ++tries) {
        const auto wait = tries < TArrivalRetries::kQuickTries ? TArrivalRetries::kFirstInterval
                                                               : TArrivalRetries::kLaterInterval;
        EXPECT_EQ(unread.Due(now + wait - std::chrono::seconds(1)), std::vector<std::uint32_t>{});
        now += wait;
        ASSERT_EQ(unread.Due(now), std::vector<std::uint32_t>{7}) << "try " << tries + 1;
        EXPECT_EQ(unread.Tries(7), tries);
        if (!unread.Failed(7, now))
            break;
    }
    // The last Failed returns false, which removes 7; nothing else remains, since 9 was cleared by
    // Done.
    EXPECT_EQ(tries, TArrivalRetries::kTries - 1);
    EXPECT_TRUE(unread.Empty());
    EXPECT_GE(now - start, std::chrono::minutes(30));
}

// Without "Spam (filtered)" the spam is counted but stays where it is.
TEST_F(InboxWatch, SpamStaysWhenTheFilteredFolderIsNotOpen) {
    std::uint32_t id = put(kSpam);
    // A filtered-folder id of 0 means no move is tried, so the result is plain Spam and not
    // SpamNotMoved.
    EXPECT_EQ(FilterInboxMessage(store_, inbox_, 0, manager_, id), TInboxResult::Spam);
    EXPECT_EQ(counters_.SpamCount(), 1);
    EXPECT_EQ(count("Inbox"), 1u);
}

} // namespace
