// The store library over an IMAP account on a real Dovecot: the library's
// functions, notifications from other clients, automatic filtering and the
// mark transit done as the program does them, a server killed and restarted
// under a stream of deliveries, a mailbox made again with a new
// UIDVALIDITY, and starts while the server cannot be reached (a relay in
// front of it is down). Notification tests run twice: with NOTIFY, and with
// one IDLE connection per folder (the server then does not offer NOTIFY).
#include "platform/win/winapi.h"
#include "tests/storelib/filterharness.h"
#include "tests/storelib/storvane_library.h"
#include "tests/support/dovecot.h"
#include "tests/support/mailclient.h"
#include "tests/support/relay.h"
#include "tests/support/tarnixaccount.h"

#include "platform/core/atomicfile.h"
#include "platform/core/registry.h"
#include "platform/core/tempdir.h"

#include <QCoreApplication>
#include <QtGlobal>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>

using imaptesting::Dovecot;
using imaptesting::FilterHarness;
using imaptesting::MailClient;
using imaptesting::MakeMessage;
using namespace std::chrono_literals;

namespace {

// How long a store that could not reach its server may take to try again:
// its pauses grow to 30 seconds while the server is away (longer on a busy
// machine, where getting ready takes a while), and a watcher that was
// interrupted while it logged in pauses once more. A test that takes the
// server away more than once waits for each pause.
constexpr auto kBackOffWait = 70s;

// Lets the main thread handle its events (the notifications) until the
// condition holds; false when the time ran out first.
template <typename Done>
bool pumpUntil(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds duration) {
    pumpUntil([] { return false; }, duration);
}

enum class Notices { Notify, Idle };

std::string modeName(Notices mode) {
    return mode == Notices::Notify ? "Notify" : "Idle";
}

std::string spam(const std::string& subject) {
    return MakeMessage(FilterHarness::kSpammer, subject, subject + "@test", "Buy now!");
}

std::string good(const std::string& subject) {
    return MakeMessage(FilterHarness::kFriend, subject, subject + "@test", "See you tomorrow.");
}

// Records what the library logs, while it lives.
class LogRecorder {
public:
    LogRecorder() {
        self() = this;
        previous_ =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
                std::lock_guard guard(self()->mutex_);
                self()->text_ += m.toStdString() + "\n";
            });
    }
    ~LogRecorder() {
        qInstallMessageHandler(previous_);
        self() = nullptr;
    }
    std::string text() {
        std::lock_guard guard(mutex_);
        return text_;
    }

private:
    static LogRecorder*& self() {
        static LogRecorder* current = nullptr;
        return current;
    }
    QtMessageHandler previous_;
    std::mutex mutex_;
    std::string text_;
};

// A Dovecot of the test's own, and the settings and local state of this
// process pointed at an account on it.
class ImapStoreTest : public ::testing::Test {
protected:
    void startServer(imaptesting::DovecotOptions options = {}) {
        if (std::string missing = Dovecot::Missing(); !missing.empty())
            GTEST_SKIP() << missing;
        std::string pattern = platform::TempDirectory() + "tarnix-imaptest-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        folder = pattern;
        ::setenv("TARNIX_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
        server = std::make_unique<Dovecot>(options);
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
        imaptesting::ConfigureTarnixAccount(*server, user, folder);
    }
    // The account goes through a relay in front of the server from now on.
    void useRelay() {
        relay = std::make_unique<imaptesting::Relay>(server->imapsPort());
        imaptesting::ConfigureTarnixAccount(*server, user, folder, relay->port());
    }
    // What the store keeps on this machine for the account.
    std::string stateFile(const char* name) const {
        return std::string(std::getenv("XDG_DATA_HOME")) + "/tarnix/imap/" + user +
               "@localhost:" + std::to_string(relay ? relay->port() : server->imapsPort()) + "/" +
               name;
    }
    // Whether notifications of the mailbox have taken their first look.
    bool watched(const std::string& mailbox) const {
        std::string seen;
        platform::ReadWholeFile(stateFile("tarnix-seen"), seen);
        return seen.find(" " + mailbox + "\n") != std::string::npos;
    }
    void TearDown() override {
        if (HasFailure() && server)
            std::fprintf(stderr, "--- the server's log ---\n%s", server->Log().c_str());
        relay.reset();
        server.reset();
        if (!folder.empty())
            std::filesystem::remove_all(folder);
    }

    const std::string user = "joe";
    std::string folder;
    std::unique_ptr<Dovecot> server;
    std::unique_ptr<imaptesting::Relay> relay;
};

using Notes = std::vector<std::uint32_t>;

class StorvaneImap : public ImapStoreTest {};

TEST_F(StorvaneImap, TheLibraryWorksOnTheAccountAsOnAMaildir) {
    startServer();
    storetesting::BoxRecorder boxes;
    storetesting::StorvaneLibrary lib;
    storvane::StoreHandle store = lib.openStore();
    ASSERT_NE(store, 0u);
    ASSERT_EQ(boxes.take(), std::vector<std::string>{});

    std::string names = lib.take(lib.getFolderNames(store));
    EXPECT_EQ(names.rfind("Inbox;", 0), 0u) << names;
    EXPECT_NE(names.find("Sent;"), std::string::npos) << names;
    EXPECT_NE(names.find("Trash;"), std::string::npos) << names;
    // The special names find the folders the server marks.
    EXPECT_EQ(lib.folderExists(store, "Deleted"), 1);
    EXPECT_EQ(lib.folderExists(store, "Sent"), 1);
    EXPECT_EQ(lib.folderExists(store, "Spam (filtered)"), 0);
    EXPECT_EQ(lib.createFolder(store, "Spam (filtered)"), 1);
    EXPECT_EQ(lib.createFolder(store, "Spam (filtered)"), 0);
    EXPECT_EQ(boxes.take(), std::vector<std::string>{});
    // A name with the server's hierarchy delimiter would make a nested folder.
    EXPECT_EQ(lib.createFolder(store, "A.B"), 0);
    EXPECT_EQ(boxes.take(),
              std::vector<std::string>{"Error creating folder. | Outlook Express Error"});

    storvane::FolderHandle inbox = lib.openFolder(store, "Inbox");
    storvane::FolderHandle filtered = lib.openFolder(store, "Spam (filtered)");
    ASSERT_NE(inbox, 0u);
    ASSERT_NE(filtered, 0u);
    std::vector<std::string> texts;
    std::vector<storvane::MessageId> ids;
    for (int i = 0; i < 5; ++i) {
        texts.push_back(good("message " + std::to_string(i)));
        ids.push_back(lib.createMessage(store, inbox, texts.back().c_str(), 0));
        ASSERT_NE(ids.back(), 0u);
    }
    EXPECT_EQ(lib.getMessageCount(store, inbox), 5);
    EXPECT_EQ(lib.take(lib.getMessage(store, inbox, ids[2])), texts[2]);

    // A walk gives every message once, in id order, with its text.
    storvane::FolderHandle walk = lib.openFolder(store, "Inbox");
    std::vector<std::string> walked;
    std::vector<storvane::MessageId> walkedIds;
    storvane::MessageId id = 0;
    for (char* t = lib.getFirstMessage(store, walk, &id); t;
         t = lib.getNextMessage(store, walk, &id)) {
        walked.push_back(lib.take(t));
        walkedIds.push_back(id);
    }
    lib.closeFolder(store, walk);
    EXPECT_EQ(walked, texts);
    EXPECT_EQ(walkedIds, ids);

    // Reading marks nothing read.
    MailClient other(*server, user);
    EXPECT_EQ(other.FlagsBySubject("INBOX", "message 2"), std::vector<std::string>{});

    ASSERT_EQ(lib.moveMessage(store, inbox, filtered, ids[2]), 0);
    EXPECT_EQ(lib.getMessage(store, inbox, ids[2]), nullptr);
    EXPECT_EQ(lib.getMessageCount(store, inbox), 4);
    EXPECT_EQ(other.Subjects("Spam (filtered)"), std::vector<std::string>{"message 2"});
    EXPECT_EQ(lib.moveMessage(store, inbox, filtered, ids[2]), 1); // it is not there any more
    EXPECT_EQ(boxes.take(),
              std::vector<std::string>{"Couldn't move message | Outlook Express Error"});

    lib.closeFolder(store, inbox);
    lib.closeFolder(store, filtered);
    lib.closeStore(store);
    EXPECT_EQ(boxes.take(), std::vector<std::string>{});
}

TEST_F(StorvaneImap, WithoutMoveAMoveIsACopyAndAnExpungeOfThatOneMessage) {
    imaptesting::DovecotOptions options;
    options.withhold = {"MOVE"};
    startServer(options);
    storetesting::BoxRecorder boxes;
    storetesting::StorvaneLibrary lib;
    storvane::StoreHandle store = lib.openStore();
    storvane::FolderHandle inbox = lib.openFolder(store, "Inbox");
    storvane::FolderHandle trash = lib.openFolder(store, "Deleted");
    storvane::MessageId keep = lib.createMessage(store, inbox, good("stays").c_str(), 0);
    storvane::MessageId go = lib.createMessage(store, inbox, good("goes").c_str(), 0);
    ASSERT_NE(keep, 0u);
    ASSERT_EQ(lib.moveMessage(store, inbox, trash, go), 0);
    MailClient other(*server, user);
    EXPECT_EQ(other.Subjects("INBOX"), std::vector<std::string>{"stays"});
    EXPECT_EQ(other.Subjects("Trash"), std::vector<std::string>{"goes"});
    lib.closeFolder(store, inbox);
    lib.closeFolder(store, trash);
    lib.closeStore(store);
    EXPECT_EQ(boxes.take(), std::vector<std::string>{});
}

TEST_F(StorvaneImap, WithoutSpecialUseTheSpecialFolderFileNamesTheFolders) {
    imaptesting::DovecotOptions options;
    options.specialUse = false;
    startServer(options);
    storetesting::BoxRecorder boxes;
    {
        storetesting::StorvaneLibrary lib;
        storvane::StoreHandle store = lib.openStore();
        EXPECT_EQ(lib.folderExists(store, "Deleted"), 1); // "Trash" by the file's default
        lib.closeStore(store);
    }
    // The user names the folder in the file: it is made on first use.
    std::string special = std::string(std::getenv("XDG_DATA_HOME")) + "/tarnix/imap/" + user +
                          "@localhost:" + std::to_string(server->imapsPort()) +
                          "/tarnix-special-folders";
    ASSERT_TRUE(platform::WriteFileAtomically(special, "deleted=Deleted Items\n"));
    storetesting::StorvaneLibrary lib;
    storvane::StoreHandle store = lib.openStore();
    storvane::FolderHandle deleted = lib.openFolder(store, "Deleted");
    ASSERT_NE(deleted, 0u);
    ASSERT_NE(lib.createMessage(store, deleted, good("thrown away").c_str(), 0), 0u);
    MailClient other(*server, user);
    EXPECT_EQ(other.Subjects("Deleted Items"), std::vector<std::string>{"thrown away"});
    lib.closeFolder(store, deleted);
    lib.closeStore(store);
    EXPECT_EQ(boxes.take(), std::vector<std::string>{});
}

TEST_F(StorvaneImap, AnAccountThatCannotBeUsedSaysWhyInTheLog) {
    startServer();
    ASSERT_EQ(::chmod((folder + "/imap-password").c_str(), 0644), 0);
    LogRecorder log;
    storetesting::BoxRecorder boxes;
    storetesting::StorvaneLibrary lib;
    storvane::StoreHandle store = lib.openStore();
    EXPECT_EQ(boxes.take(),
              std::vector<std::string>{"Error initializing IStoreNamespace. | StOrage Error"});
    EXPECT_NE(log.text().find("has mode 0644; it must be 0600"), std::string::npos) << log.text();
    EXPECT_EQ(lib.openFolder(store, "Inbox"), 0u);
    lib.closeStore(store);
}

// The first start ever, without the server: nothing is known of the
// account. The store opens without a box; the deleted folder and the
// program's folders are given provisional handles; once the server answers
// they are bound (and made on it), and filtering and the mark transit work
// through the handles opened at the start.
TEST_F(StorvaneImap, AFirstStartWithoutTheServerNamesTheFoldersOnceItAnswers) {
    imaptesting::DovecotOptions options;
    options.autoCreate = false; // Trash comes from the store
    startServer(options);
    useRelay();
    relay->Down();
    FilterHarness harness;
    std::string why;
    ASSERT_TRUE(harness.Ready(why)) << why;
    EXPECT_EQ(harness.Boxes(), std::vector<std::string>{});
    auto& lib = harness.library();
    EXPECT_EQ(lib.take(lib.getFolderNames(harness.store())), "Inbox;Spam;Spam (filtered);");

    ASSERT_TRUE(relay->Up());
    MailClient other(*server, user);
    ASSERT_TRUE(pumpUntil(
        [&] {
            return other.UidValidity("Trash") && other.UidValidity("Spam") &&
                   other.UidValidity("Spam (filtered)") && watched("INBOX") && watched("Trash");
        },
        kBackOffWait));
    ASSERT_NE(other.Append("INBOX", spam("first offer")), 0u);
    ASSERT_NE(other.Append("INBOX", good("first letter")), 0u);
    ASSERT_TRUE(pumpUntil([&] { return harness.tally().size() == 2; }, 10s));
    EXPECT_EQ(other.Subjects("Spam (filtered)"), std::vector<std::string>{"first offer"});
    harness.MarkSpam();
    ASSERT_TRUE(other.MoveBySubject("INBOX", "first letter", "Trash"));
    ASSERT_TRUE(
        pumpUntil([&] { return harness.tally().at("first letter").markedSpamMoved == 1; }, 10s));
    EXPECT_EQ(harness.tally().at("first letter").learnedSpam, 1);
    EXPECT_EQ(other.Subjects("Spam"), std::vector<std::string>{"first letter"});
    EXPECT_EQ(harness.Boxes(), std::vector<std::string>{});
}

class StorvaneImapNotices : public ImapStoreTest, public ::testing::WithParamInterface<Notices> {
protected:
    void SetUp() override {
        imaptesting::DovecotOptions options;
        if (GetParam() == Notices::Idle)
            options.withhold = {"NOTIFY"};
        // A mailbox the server makes at every login would come back by
        // itself in the test that deletes one.
        options.autoCreate = false;
        startServer(options);
        // An IDLE that holds a mailbox another client deleted may hear
        // nothing of it from Dovecot until the IDLE is renewed and the
        // folder checked: renewed every few seconds here.
        RegWriteString(platform::imap::kStoreKey, "imapIdleRenew", "10");
    }
};

// Another client's APPEND is announced once, with an id getMessage reads;
// the announcement comes at most 200 ms after the server's own IDLE
// notification to a plain observer (median of five).
TEST_P(StorvaneImapNotices, AnotherClientsAppendIsAnnouncedOnceSoonAfterTheServerTellsOfIt) {
    storetesting::BoxRecorder boxes;
    storetesting::StorvaneLibrary lib;
    storvane::StoreHandle store = lib.openStore();
    storvane::FolderHandle inbox = lib.openFolder(store, "Inbox");
    std::vector<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> notes;
    platform::MessageWindow window(
        "TestInbox", "", [&](platform::UINT m, platform::WPARAM w, platform::LPARAM) {
            if (m == platform::WM_NEWMSGS)
                notes.emplace_back(static_cast<std::uint32_t>(w), std::chrono::steady_clock::now());
            return platform::LRESULT{0};
        });
    ASSERT_EQ(lib.registerNotification(store, inbox, window.handle()), 0);
    imaptesting::IdleObserver observer(*server, user, "INBOX");
    ASSERT_TRUE(observer.ready());
    MailClient other(*server, user);
    std::vector<std::chrono::milliseconds> lag;
    for (std::uint32_t i = 1; i <= 5; ++i) {
        std::string text = good("hello " + std::to_string(i));
        ASSERT_NE(other.Append("INBOX", text), 0u);
        ASSERT_TRUE(pumpUntil([&] { return notes.size() >= i; }, 10s));
        std::chrono::steady_clock::time_point serverTold;
        ASSERT_TRUE(pumpUntil([&] { return observer.TimeOfCount(i, serverTold); }, 10s));
        lag.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(notes.back().second -
                                                                            serverTold));
        EXPECT_EQ(lib.take(lib.getMessage(store, inbox, notes.back().first)), text);
    }
    pumpFor(1s); // and nothing more comes
    ASSERT_EQ(notes.size(), 5u);
    std::set<std::uint32_t> distinct;
    for (const auto& note : notes)
        distinct.insert(note.first);
    EXPECT_EQ(distinct.size(), 5u);
    std::sort(lag.begin(), lag.end());
    EXPECT_LT(lag[2], 200ms) << "median lag behind the server's own notification";
    lib.unRegisterNotification(store, inbox, window.handle());
    lib.closeFolder(store, inbox);
    lib.closeStore(store);
    EXPECT_EQ(boxes.take(), std::vector<std::string>{});
}

TEST_P(StorvaneImapNotices, SpamFromAnotherClientLandsInSpamFilteredAndGoodMailStays) {
    FilterHarness harness;
    std::string why;
    ASSERT_TRUE(harness.Ready(why)) << why;
    MailClient other(*server, user);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(other.Append("INBOX", spam("offer " + std::to_string(i))), 0u);
        ASSERT_NE(other.Append("INBOX", good("note " + std::to_string(i))), 0u);
    }
    ASSERT_TRUE(pumpUntil([&] { return harness.tally().size() >= 6; }, 20s));
    pumpFor(1s);
    for (const auto& [subject, tally] : harness.tally()) {
        EXPECT_EQ(tally.classified, 1) << subject;
        EXPECT_EQ(tally.filtered, subject.rfind("offer", 0) == 0 ? 1 : 0) << subject;
    }
    EXPECT_EQ(other.Subjects("Spam (filtered)"),
              (std::vector<std::string>{"offer 0", "offer 1", "offer 2"}));
    EXPECT_EQ(other.Subjects("INBOX"), (std::vector<std::string>{"note 0", "note 1", "note 2"}));
    EXPECT_EQ(harness.Boxes(), std::vector<std::string>{});
}

// "Spam" then another client deletes a message into Trash: taught as spam,
// moved to "Spam". "Not spam" then a deleted message: taught as good, back
// in the Inbox, and classified again there. A deletion without a mark stays.
TEST_P(StorvaneImapNotices, TheMarkTransitTeachesAndMovesWhatTheUserMarked) {
    FilterHarness harness;
    std::string why;
    ASSERT_TRUE(harness.Ready(why)) << why;
    MailClient other(*server, user);
    ASSERT_NE(other.Append("INBOX", good("dinner")), 0u);
    ASSERT_NE(other.Append("INBOX", spam("cheap pills")), 0u);
    ASSERT_NE(other.Append("INBOX", good("old news")), 0u);
    ASSERT_TRUE(pumpUntil([&] { return harness.tally().size() == 3; }, 20s));
    ASSERT_TRUE(pumpUntil([&] { return other.Subjects("Spam (filtered)").size() == 1; }, 10s));

    harness.MarkSpam();
    ASSERT_TRUE(other.MoveBySubject("INBOX", "dinner", "Trash"));
    ASSERT_TRUE(pumpUntil([&] { return harness.tally().at("dinner").markedSpamMoved == 1; }, 10s));
    EXPECT_EQ(harness.tally().at("dinner").learnedSpam, 1);
    EXPECT_EQ(other.Subjects("Spam"), std::vector<std::string>{"dinner"});

    harness.MarkNotSpam();
    ASSERT_TRUE(other.MoveBySubject("Spam (filtered)", "cheap pills", "Trash"));
    ASSERT_TRUE(pumpUntil([&] { return harness.tally().at("cheap pills").classified == 2; }, 10s));
    const auto& returned = harness.tally().at("cheap pills");
    EXPECT_EQ(returned.learnedGood, 1);
    EXPECT_EQ(returned.returned, 1);
    EXPECT_FALSE(returned.lastVerdict); // its sender is white listed now
    EXPECT_EQ(returned.filtered, 1);    // only the first time

    ASSERT_TRUE(other.MoveBySubject("INBOX", "old news", "Trash")); // no mark pending
    ASSERT_TRUE(pumpUntil([&] { return harness.DeletedNotifications() == 3; }, 10s));
    pumpFor(500ms);
    EXPECT_EQ(other.Subjects("Trash"), std::vector<std::string>{"old news"});
    EXPECT_EQ(other.Subjects("INBOX"), std::vector<std::string>{"cheap pills"});
    EXPECT_EQ(
        harness.tally().at("old news").learnedSpam + harness.tally().at("old news").learnedGood, 0);
    EXPECT_EQ(harness.Boxes(), std::vector<std::string>{});
}

// 200 deliveries by another client while the server is killed twice and
// stopped once: every message classified once, none missed, none moved twice.
TEST_P(StorvaneImapNotices, KillingAndRestartingTheServerDuring200Deliveries) {
    FilterHarness harness;
    std::string why;
    ASSERT_TRUE(harness.Ready(why)) << why;
    MailClient other(*server, user);
    other.setPatience(20s);
    std::set<std::string> spamSubjects, goodSubjects;
    for (int i = 0; i < 200; ++i) {
        if (i == 60 || i == 130) {
            server->Kill();
            pumpFor(300ms);
            std::string error;
            ASSERT_TRUE(server->Start(error)) << error;
        } else if (i == 170) {
            server->Stop();
            std::string error;
            ASSERT_TRUE(server->Start(error)) << error;
        }
        std::string subject = "stream " + std::to_string(i);
        bool isSpam = i % 3 == 0;
        (isSpam ? spamSubjects : goodSubjects).insert(subject);
        ASSERT_TRUE(other.Deliver("INBOX", isSpam ? spam(subject) : good(subject),
                                  subject + "@test", {"Spam (filtered)"}))
            << subject << ": " << other.error();
        pumpFor(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(pumpUntil([&] { return harness.tally().size() >= 200; }, 2 * kBackOffWait))
        << harness.tally().size() << " of 200 classified";
    pumpFor(2s); // nothing twice, even late
    int classifiedTwice = 0, movedTwice = 0;
    for (const auto& [subject, tally] : harness.tally()) {
        classifiedTwice += tally.classified != 1;
        movedTwice += tally.filtered > 1;
        EXPECT_EQ(tally.filtered, spamSubjects.count(subject) ? 1 : 0) << subject;
    }
    EXPECT_EQ(harness.tally().size(), 200u);
    EXPECT_EQ(classifiedTwice, 0);
    EXPECT_EQ(movedTwice, 0);
    std::vector<std::string> filtered = other.Subjects("Spam (filtered)");
    std::vector<std::string> inbox = other.Subjects("INBOX");
    EXPECT_EQ(std::multiset<std::string>(filtered.begin(), filtered.end()),
              std::multiset<std::string>(spamSubjects.begin(), spamSubjects.end()));
    EXPECT_EQ(std::multiset<std::string>(inbox.begin(), inbox.end()),
              std::multiset<std::string>(goodSubjects.begin(), goodSubjects.end()));
    // A box may have shown while the server was down; nothing was lost for it.
}

// Trash deleted and made again by another client: its UIDs start again. An
// id from before names nothing (not the new message with the same UID);
// the new folder's message is announced (never taken as seen, however late
// the deletion is noticed), with an id that works; nothing was taught.
TEST_P(StorvaneImapNotices, AChangedUidValidityMovesAndTeachesNothingWrongly) {
    FilterHarness harness;
    std::string why;
    ASSERT_TRUE(harness.Ready(why)) << why;
    auto& lib = harness.library();
    storvane::StoreHandle store = harness.store();
    storvane::FolderHandle trash = harness.folder("Deleted");
    MailClient other(*server, user);
    // Two windows on Trash: the harness's, and this one that notes ids.
    std::vector<std::uint32_t> notes;
    platform::MessageWindow window("TestTrash", "",
                                   [&](platform::UINT m, platform::WPARAM w, platform::LPARAM) {
                                       if (m == platform::WM_NEWMSGS)
                                           notes.push_back(static_cast<std::uint32_t>(w));
                                       return platform::LRESULT{0};
                                   });
    ASSERT_EQ(lib.registerNotification(store, trash, window.handle()), 0);

    ASSERT_NE(other.Append("Trash", good("before")), 0u);
    ASSERT_TRUE(pumpUntil([&] { return notes.size() == 1; }, 10s));
    const std::uint32_t old = notes[0];
    std::uint32_t validity = other.UidValidity("Trash");
    // The watcher's IDLE is under way by now. (A deletion in the instant
    // before an IDLE begins is noticed when the IDLE is renewed.)
    pumpFor(500ms);

    ASSERT_TRUE(other.Delete("Trash"));
    pumpFor(200ms); // Dovecot itself stumbles over a mailbox made again at once
    ASSERT_TRUE(other.Create("Trash"));
    ASSERT_NE(other.UidValidity("Trash"), validity);
    ASSERT_EQ(other.Append("Trash", good("after")), 1u); // the UID "before" had
    // With NOTIFY the watcher hears of the new mailbox at once; an IDLE on the
    // old one may learn of it only from the store's check of the watched
    // folders (every 10 s here).
    ASSERT_TRUE(pumpUntil([&] { return notes.size() >= 2; }, 15s));
    pumpFor(500ms);

    EXPECT_EQ(lib.getMessage(store, trash, old), nullptr);
    EXPECT_EQ(lib.moveMessage(store, trash, harness.folder("Spam"), old), 1);
    EXPECT_EQ(harness.Boxes(),
              std::vector<std::string>{"Couldn't move message | Outlook Express Error"});
    EXPECT_EQ(other.Subjects("Trash"), std::vector<std::string>{"after"});
    EXPECT_EQ(other.Subjects("Spam"), std::vector<std::string>{});
    // The new folder's message arrived after the deletion: it is announced,
    // once, with an id of its own.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[1], old);
    EXPECT_EQ(imaptesting::SubjectOf(lib.take(lib.getMessage(store, trash, notes[1]))), "after");
    // Later arrivals in the new folder are announced with ids that work.
    std::size_t before = notes.size();
    ASSERT_NE(other.Append("INBOX", good("later")), 0u);
    ASSERT_TRUE(pumpUntil([&] { return harness.tally().count("later") > 0; }, 10s));
    ASSERT_TRUE(other.MoveBySubject("INBOX", "later", "Trash"));
    ASSERT_TRUE(pumpUntil([&] { return notes.size() == before + 1; }, 10s));
    EXPECT_EQ(imaptesting::SubjectOf(lib.take(lib.getMessage(store, trash, notes.back()))),
              "later");
    EXPECT_EQ(lib.moveMessage(store, trash, harness.folder("Spam"), notes.back()), 0);
    EXPECT_EQ(other.Subjects("Spam"), std::vector<std::string>{"later"});
    for (const auto& [subject, tally] : harness.tally())
        EXPECT_EQ(tally.learnedSpam + tally.learnedGood, 0) << subject;
    lib.unRegisterNotification(store, trash, window.handle());
    EXPECT_EQ(harness.Boxes(), std::vector<std::string>{});
}

// A start while the server cannot be reached, after an earlier run: no box,
// the program's folders open from what this machine knows, and what the
// program may do meanwhile answers as for a missing message. What arrives
// meanwhile is filtered once the server answers, once; what the earlier
// run saw is not taken again.
TEST_P(StorvaneImapNotices, AStartWithoutTheServerFiltersWhatArrivedMeanwhileOnce) {
    useRelay();
    MailClient other(*server, user);
    {
        FilterHarness earlier;
        std::string why;
        ASSERT_TRUE(earlier.Ready(why)) << why;
        ASSERT_NE(other.Append("INBOX", good("seen before")), 0u);
        ASSERT_TRUE(pumpUntil([&] { return earlier.tally().size() == 1; }, 10s));
    }
    relay->Down();
    LogRecorder log;
    FilterHarness harness;
    std::string why;
    ASSERT_TRUE(harness.Ready(why)) << why;
    EXPECT_NE(log.text().find("cannot reach localhost"), std::string::npos) << log.text();
    auto& lib = harness.library();
    storvane::StoreHandle store = harness.store();
    EXPECT_NE(lib.take(lib.getFolderNames(store)).find("Spam (filtered);"), std::string::npos);
    storvane::FolderHandle inbox = harness.folder("Inbox");
    EXPECT_EQ(lib.getMessage(store, inbox, 1), nullptr);
    EXPECT_EQ(lib.moveMessage(store, inbox, harness.folder("Spam (filtered)"), 1), 1);
    EXPECT_EQ(lib.getMessageCount(store, inbox), 0);
    storvane::FolderHandle walk = lib.openFolder(store, "Inbox");
    storvane::MessageId id = 0;
    EXPECT_EQ(lib.getFirstMessage(store, walk, &id), nullptr);
    lib.closeFolder(store, walk);
    EXPECT_EQ(lib.createMessage(store, inbox, good("refused").c_str(), 0), 0u);
    EXPECT_EQ(harness.Boxes(), std::vector<std::string>{});

    ASSERT_NE(other.Append("INBOX", spam("while away")), 0u);
    ASSERT_NE(other.Append("INBOX", good("letter while away")), 0u);
    pumpFor(500ms);
    EXPECT_EQ(harness.tally().size(), 0u);
    ASSERT_TRUE(relay->Up());
    ASSERT_TRUE(pumpUntil([&] { return harness.tally().size() >= 2; }, kBackOffWait));
    pumpFor(1s);
    EXPECT_EQ(harness.tally().size(), 2u); // "seen before" is not taken again
    EXPECT_EQ(harness.tally().at("while away").classified, 1);
    EXPECT_EQ(harness.tally().at("while away").filtered, 1);
    EXPECT_EQ(harness.tally().at("letter while away").classified, 1);
    EXPECT_EQ(other.Subjects("Spam (filtered)"), std::vector<std::string>{"while away"});
    EXPECT_EQ(other.Subjects("INBOX"),
              (std::vector<std::string>{"seen before", "letter while away"}));
    EXPECT_EQ(harness.Boxes(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Modes, StorvaneImapNotices,
                         ::testing::Values(Notices::Notify, Notices::Idle),
                         [](const auto& info) { return modeName(info.param); });

} // namespace
