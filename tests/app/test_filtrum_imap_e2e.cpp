// The real program on an IMAP account: filtrum started as a user starts it,
// its store set to an account on a Dovecot of the test's own. Other clients
// deliver and move mail on the server, `tarnix` marks and teaches, and the
// test watches the server's mailboxes, the knowledge files and the
// counters. A relay in front of the server takes it away and gives it back,
// as a laptop's network does. Without the display, the program's message
// boxes go to its standard error, where the tests look for them.
#include "tests/app/filtrumrun.h"
#include "tests/support/dovecot.h"
#include "tests/support/mailclient.h"
#include "tests/support/relay.h"
#include "tests/support/tarnixaccount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>

namespace {

using filtrumtesting::FiltrumRun;
using filtrumtesting::WaitUntil;
using imaptesting::Dovecot;
using imaptesting::MailClient;
using imaptesting::MakeMessage;
using namespace std::chrono_literals;

constexpr const char* kSpammer = "Deals <deals@spam.example>";
constexpr const char* kFriend = "Anna <anna@friends.example>";

std::string spam(const std::string& subject) {
    return MakeMessage(kSpammer, subject, subject + "@spam.example", "Buy pills now.");
}
std::string good(const std::string& subject) {
    return MakeMessage(kFriend, subject, subject + "@friends.example", "See you at noon?");
}

// The message boxes the program showed (headless: "caption: text" lines).
std::vector<std::string> boxesIn(const std::string& log) {
    std::vector<std::string> boxes;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        std::string line = log.substr(at, end == std::string::npos ? end : end - at);
        for (const char* caption :
             {"Storage Error: ", "StOrage Error: ", "Outlook Express Error: ", "Message From: ",
              "Cannot connect to Outlook Express", "Error: cannot find spam folder"})
            if (line.find(caption) != std::string::npos)
                boxes.push_back(line);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return boxes;
}

// What sets a mailbox's Subjects apart from the expected ones: "missing
// X", "extra Y" (a Subject twice is one extra); empty when they agree.
std::string apart(const std::vector<std::string>& found, const std::multiset<std::string>& want) {
    std::multiset<std::string> have(found.begin(), found.end());
    std::vector<std::string> missing, extra;
    std::set_difference(want.begin(), want.end(), have.begin(), have.end(),
                        std::back_inserter(missing));
    std::set_difference(have.begin(), have.end(), want.begin(), want.end(),
                        std::back_inserter(extra));
    std::string text;
    for (const auto& subject : missing)
        text += "missing " + subject + "; ";
    for (const auto& subject : extra)
        text += "extra " + subject + "; ";
    return text;
}

class FiltrumImap : public ::testing::Test {
protected:
    void startServer(imaptesting::DovecotOptions options = {}) {
        if (std::string missing = Dovecot::Missing(); !missing.empty())
            GTEST_SKIP() << missing;
        server = std::make_unique<Dovecot>(options);
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
    }
    // A server that does not offer NOTIFY: the program watches with IDLE.
    static imaptesting::DovecotOptions idleOnly() {
        imaptesting::DovecotOptions options;
        options.withhold = {"NOTIFY"};
        return options;
    }
    // The program's account, straight to the server or through a relay.
    void configure(bool throughRelay = false) {
        if (throughRelay)
            relay = std::make_unique<imaptesting::Relay>(server->imapsPort());
        imaptesting::ConfigureTarnixAccount(*server, user, run->folder(),
                                            relay ? relay->port() : 0);
    }
    void teachSpam() {
        ASSERT_EQ(run->Tarnix({"learn", "spam", run->WriteMessage("spam.eml", spam("taught"))}), 0)
            << run->frontEndLog();
    }
    pid_t startFiltrum() {
        pid_t pid = run->StartFiltrum();
        EXPECT_GT(pid, 0) << run->programLog();
        return pid;
    }
    // Whether the program's watch of the mailbox has taken its first look
    // (what the store records on this machine).
    bool watched(const std::string& mailbox) const {
        std::string seen;
        platform::ReadWholeFile(
            run->folder() + "/home/.local/share/tarnix/imap/" + user + "@localhost:" +
                std::to_string(relay ? relay->port() : server->imapsPort()) + "/tarnix-seen",
            seen);
        return seen.find(" " + mailbox + "\n") != std::string::npos;
    }
    void TearDown() override {
        if (HasFailure() && server)
            std::fprintf(stderr, "--- the program's log ---\n%s--- the server's log ---\n%s",
                         run->programLog().c_str(), server->Log().c_str());
        run.reset(); // the program first
        relay.reset();
        server.reset();
    }

    const std::string user = "joe";
    std::unique_ptr<FiltrumRun> run = std::make_unique<FiltrumRun>();
    std::unique_ptr<Dovecot> server;
    std::unique_ptr<imaptesting::Relay> relay;
};

// Spam that another client APPENDs lands in "Spam (filtered)", one
// arrival after another; good mail stays. The program hears of each through
// the server's notifications (NOTIFY, or IDLE where the server does not
// offer it): ten seconds is well inside the server's own periodic check (30
// seconds), which would otherwise be what finds them. How soon is measured
// by the benchmark (bench-imap), not here.
class FiltrumImapNotices : public FiltrumImap, public ::testing::WithParamInterface<bool> {};

TEST_P(FiltrumImapNotices, SpamFromAnotherClientLandsInSpamFilteredAndGoodMailStays) {
    startServer(GetParam() ? imaptesting::DovecotOptions{} : idleOnly());
    configure();
    teachSpam();
    const pid_t pid = startFiltrum();
    ASSERT_GT(pid, 0);
    MailClient other(*server, user);
    ASSERT_NE(other.Append("INBOX", good("lunch")), 0u);
    constexpr int kOffers = 5;
    for (int i = 0; i < kOffers; ++i) {
        ASSERT_NE(other.Append("INBOX", spam("offer " + std::to_string(i))), 0u);
        ASSERT_TRUE(WaitUntil([&] { return other.Count("Spam (filtered)") == i + 1; }, 10s))
            << "offer " << i << " was not filtered";
    }
    EXPECT_TRUE(WaitUntil([] {
        return FiltrumRun::Setting("scanCount") == std::to_string(kOffers + 1);
    })) << FiltrumRun::Setting("scanCount");
    EXPECT_EQ(FiltrumRun::Setting("spamCount"), std::to_string(kOffers));
    EXPECT_EQ(other.Subjects("INBOX"), std::vector<std::string>{"lunch"});
    EXPECT_EQ(run->Stop(pid), 0);
    EXPECT_EQ(boxesIn(run->programLog()), std::vector<std::string>{});
    // The server was there all along: no connection of the program broke.
    EXPECT_EQ(run->programLog().find("cannot connect"), std::string::npos);
}

// `tarnix send spam`, then another client deletes the message into Trash:
// taught as spam and moved to "Spam". `tarnix send notspam`, and it is
// deleted from "Spam": taught as good mail, back in the Inbox, where it is
// classified again.
TEST_P(FiltrumImapNotices, TheMarkTransitTeachesThroughTheServersTrash) {
    startServer(GetParam() ? imaptesting::DovecotOptions{} : idleOnly());
    configure();
    const pid_t pid = startFiltrum();
    ASSERT_GT(pid, 0);
    MailClient other(*server, user);
    ASSERT_NE(other.Append("INBOX", spam("Cheap pills")), 0u);
    ASSERT_TRUE(WaitUntil([] { return FiltrumRun::Setting("scanCount") == "1"; }));
    EXPECT_EQ(other.Subjects("INBOX"), std::vector<std::string>{"Cheap pills"}); // unknown yet

    ASSERT_EQ(run->Tarnix({"send", "spam"}), 0) << run->frontEndLog();
    ASSERT_TRUE(other.MoveBySubject("INBOX", "Cheap pills", "Trash"));
    EXPECT_TRUE(WaitUntil([&] { return other.Subjects("Spam").size() == 1; }));
    EXPECT_EQ(other.Subjects("Trash"), std::vector<std::string>{});
    ASSERT_TRUE(WaitUntil([&] { return !run->Knowledge("spamsig.txt").empty(); }));
    const std::string signature = run->Knowledge("spamsig.txt");
    EXPECT_EQ(std::count(signature.begin(), signature.end(), '\n'), 1) << signature;
    EXPECT_NE(run->Knowledge("blacklist.txt").find("deals@spam.example"), std::string::npos);

    ASSERT_EQ(run->Tarnix({"send", "notspam"}), 0);
    ASSERT_TRUE(other.MoveBySubject("Spam", "Cheap pills", "Trash"));
    EXPECT_TRUE(WaitUntil([&] { return other.Subjects("INBOX").size() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return run->Knowledge("notspamsig.txt") == signature; }));
    EXPECT_EQ(run->Knowledge("spamsig.txt"), "");
    // Back in the Inbox it is a new arrival, classified again: good now.
    EXPECT_TRUE(WaitUntil([] { return FiltrumRun::Setting("scanCount") == "2"; }));
    EXPECT_EQ(FiltrumRun::Setting("spamCount"), "0");
    EXPECT_EQ(other.Subjects("Spam"), std::vector<std::string>{});
    EXPECT_EQ(run->Stop(pid), 0);
    EXPECT_EQ(boxesIn(run->programLog()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Notices, FiltrumImapNotices, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Notify" : "Idle";
                         });

// Another client delivers 200 messages while the server is killed twice and
// stopped once under the running program: every message is classified once
// (the counter says 200, and stays there), none is missed, none moved
// twice (each spam is in "Spam (filtered)" once, each good one in the Inbox).
TEST_F(FiltrumImap, KillingAndRestartingTheServerDuring200Deliveries) {
    startServer();
    configure();
    teachSpam(); // its sender is on the black list from now on
    const pid_t pid = startFiltrum();
    ASSERT_GT(pid, 0);
    MailClient other(*server, user);
    other.setPatience(20s);
    std::multiset<std::string> spamSubjects, goodSubjects;
    for (int i = 0; i < 200; ++i) {
        if (i == 60 || i == 130) {
            server->Kill();
            std::this_thread::sleep_for(300ms);
            std::string error;
            ASSERT_TRUE(server->Start(error)) << error;
        } else if (i == 170) {
            server->Stop();
            std::string error;
            ASSERT_TRUE(server->Start(error)) << error;
        }
        const std::string subject = "stream " + std::to_string(i);
        const bool isSpam = i % 3 == 0;
        (isSpam ? spamSubjects : goodSubjects).insert(subject);
        ASSERT_TRUE(other.Deliver("INBOX", isSpam ? spam(subject) : good(subject),
                                  subject + (isSpam ? "@spam.example" : "@friends.example"),
                                  {"Spam (filtered)"}))
            << subject << ": " << other.error();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(WaitUntil([] { return FiltrumRun::Setting("scanCount") == "200"; }, 60s))
        << FiltrumRun::Setting("scanCount") << " of 200 classified";
    std::this_thread::sleep_for(4s); // two more saves of the counters: nothing twice, even late
    EXPECT_EQ(FiltrumRun::Setting("scanCount"), "200");
    EXPECT_EQ(FiltrumRun::Setting("spamCount"), std::to_string(spamSubjects.size()));
    std::vector<std::string> filtered = other.Subjects("Spam (filtered)");
    std::vector<std::string> inbox = other.Subjects("INBOX");
    EXPECT_EQ(apart(filtered, spamSubjects), "") << "in \"Spam (filtered)\"";
    EXPECT_EQ(apart(inbox, goodSubjects), "") << "in the Inbox";
    EXPECT_EQ(run->Stop(pid), 0);
}

// The program starts while the server cannot be reached (after a run that
// knew it): no box, the start completes, and what arrives meanwhile is
// filtered once the server answers, once.
TEST_F(FiltrumImap, AStartWithoutTheServerFiltersWhatArrivedOnceItAnswers) {
    startServer();
    configure(true);
    teachSpam();
    MailClient other(*server, user);
    pid_t pid = startFiltrum();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return watched("INBOX"); }));
    ASSERT_EQ(run->Stop(pid), 0);

    relay->Down();
    pid = startFiltrum(); // the start completes without the server
    ASSERT_GT(pid, 0);
    EXPECT_NE(run->programLog().find("cannot reach localhost"), std::string::npos);
    ASSERT_NE(other.Append("INBOX", spam("while away")), 0u);
    ASSERT_NE(other.Append("INBOX", good("letter while away")), 0u);
    ASSERT_TRUE(relay->Up());
    EXPECT_TRUE(WaitUntil(
        [&] { return other.Subjects("Spam (filtered)") == std::vector<std::string>{"while away"}; },
        30s));
    EXPECT_TRUE(WaitUntil([] { return FiltrumRun::Setting("scanCount") == "2"; }));
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(FiltrumRun::Setting("scanCount"), "2");
    EXPECT_EQ(other.Subjects("INBOX"), std::vector<std::string>{"letter while away"});
    EXPECT_EQ(run->Stop(pid), 0);
    EXPECT_EQ(boxesIn(run->programLog()), std::vector<std::string>{});
}

// The very first start, without the server: nothing is known of the
// account. No box; once the server answers, the program's folders are made
// on it and what arrives from then on is filtered.
TEST_F(FiltrumImap, AFirstStartWithoutTheServerFiltersOnceItAnswers) {
    imaptesting::DovecotOptions options;
    options.autoCreate = false;
    startServer(options);
    configure(true);
    teachSpam();
    relay->Down();
    const pid_t pid = startFiltrum();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(relay->Up());
    MailClient other(*server, user);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return other.UidValidity("Spam") && other.UidValidity("Spam (filtered)") &&
                   other.UidValidity("Trash") && watched("INBOX");
        },
        30s));
    ASSERT_NE(other.Append("INBOX", spam("first offer")), 0u);
    ASSERT_NE(other.Append("INBOX", good("first letter")), 0u);
    EXPECT_TRUE(WaitUntil([&] {
        return other.Subjects("Spam (filtered)") == std::vector<std::string>{"first offer"};
    }));
    EXPECT_EQ(other.Subjects("INBOX"), std::vector<std::string>{"first letter"});
    EXPECT_EQ(run->Stop(pid), 0);
    EXPECT_EQ(boxesIn(run->programLog()), std::vector<std::string>{});
}

} // namespace
