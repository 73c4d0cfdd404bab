// The IDLE watch against a scripted server: the IDLE is renewed (with a
// check that the mailbox is still the same), a lost connection is caught up
// from the last UID announced, nothing twice, and a mailbox made again
// under a new UIDVALIDITY is new from its first message on.
#include "platform/store/imap/imapwatcher.h"
#include "tests/platform/store/imap/fakeserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <tuple>

using namespace imaptesting;
using platform::imap::Connection;
using platform::imap::Endpoint;
using platform::imap::Security;
using platform::imap::Watcher;

namespace {

// Scripted login that every session repeats. It uses tags T1 to T3: an initial authentication in a
// single line, a fresh CAPABILITY after login, and LIST "" "". This is why each session's own
// commands start at T4.
std::vector<Step> login() {
    return {Send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR LITERAL+ IDLE] fake ready\r\n"),
            Expect("T1 AUTHENTICATE PLAIN AGpvZQBzZWNyZXQ="),
            Send("T1 OK Logged in\r\n"),
            Expect("T2 CAPABILITY"),
            Send("* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR LITERAL+ IDLE\r\nT2 OK done\r\n"),
            Expect("T3 LIST \"\" \"\""),
            Send("* LIST (\\Noselect) \"/\" \"\"\r\nT3 OK done\r\n")};
}

// Takes the left script by value and appends the right one, so login() + steps builds one
// connection's script without changing either input.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Collects what the watcher posts from its own thread. The mutex guards the vector against the
// test thread reading it at the same time.
class Posts {
public:
    Watcher::Poster poster() {
        return [this](platform::STOREHWND window, platform::MESSAGEID id) {
            std::lock_guard guard(mutex_);
            posts_.emplace_back(window, id);
        };
    }
    // Polls at most 500 times at 10 ms each, so about 5 s, until count posts have arrived. It
    // returns whatever is there even if the count was never reached, so a shortfall fails the
    // comparison instead of hanging the test.
    std::vector<std::pair<platform::STOREHWND, platform::MESSAGEID>> waitFor(std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard guard(mutex_);
                if (posts_.size() >= count)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The extra wait lets any unexpected further post arrive, so it shows up in the vector the
        // test compares exactly.
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // nothing more comes
        std::lock_guard guard(mutex_);
        return posts_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<platform::STOREHWND, platform::MESSAGEID>> posts_;
};

// Builds a watcher in Idle mode against the fake server with a plain connection. The third
// callback returns the announced UID unchanged as the message id, which is why expected posts read
// like {42, 4}.
std::unique_ptr<Watcher> idleWatcher(const FakeServer& server, Posts& posts,
                                     std::chrono::milliseconds renew) {
    Endpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = server.port();
    endpoint.security = Security::Plain;
    endpoint.user = "joe";
    endpoint.password = "secret";
    Watcher::Options options;
    options.idleRenew = renew;
    options.firstPause = std::chrono::milliseconds(50);
    return std::make_unique<Watcher>(
        Watcher::Mode::Idle,
        [endpoint](Connection& connection, std::string& error) {
            return connection.Open(endpoint, error);
        },
        [](const std::string&, std::uint32_t, std::uint32_t uid) { return uid; }, posts.poster(),
        options);
}

// EXAMINE reply with 3 messages, UIDVALIDITY 7 and UIDNEXT 4. It matches a registration at
// validity 7 with last UID 3, so the scripts in which this reply is followed by IDLE expect no
// search before it.
const std::string kExamined = "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] UIDs valid\r\n"
                              "* OK [UIDNEXT 4] next\r\nT4 OK [READ-ONLY] done\r\n";

// With a 300 ms renewal the watcher ends the first IDLE with DONE. It checks with STATUS that
// UIDVALIDITY is still 7, then idles again as T7. The later "4 EXISTS" makes it search from UID 4,
// one past the last known 3, and post message 4.
TEST(ImapWatcher, TheIdleIsRenewedAfterAskingWhetherTheMailboxIsTheSame) {
    FakeServer server(
        {login() +
         std::vector<Step>{
             Expect("T4 EXAMINE INBOX"), Send(kExamined), Expect("T5 IDLE"), Send("+ idling\r\n"),
             // renewed
             Expect("DONE"), Send("T5 OK Idle completed.\r\n"),
             Expect("T6 STATUS INBOX (UIDVALIDITY)"),
             Send("* STATUS INBOX (UIDVALIDITY 7)\r\nT6 OK done\r\n"), Expect("T7 IDLE"),
             Send("+ idling\r\n"), Silence(50), Send("* 4 EXISTS\r\n"), Expect("DONE"),
             Send("T7 OK Idle completed.\r\n"), Expect("T8 UID SEARCH UID 4:*"),
             Send("* SEARCH 4\r\nT8 OK done\r\n"), Expect("T9 IDLE"), Send("+ idling\r\n")}});
    Posts posts;
    auto watcher = idleWatcher(server, posts, std::chrono::milliseconds(300));
    // Posts go to window 42. Watching starts from UIDVALIDITY 7 with UID 3 as the last one already
    // known.
    ASSERT_TRUE(watcher->Add(nullptr, "INBOX", 42, 7, 3));
    EXPECT_EQ(posts.waitFor(1),
              (std::vector<std::pair<platform::STOREHWND, platform::MESSAGEID>>{{42, 4}}));
    // Destroying the watcher first ends its sessions, so no session is still talking when the
    // server's problems are checked.
    watcher.reset();
    EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

// The first session announces 4 and then hangs up. The reconnect sees 6 messages under the same
// validity and searches from 5, the UID after the last one posted, so 4 is not posted twice and 5
// and 6 follow.
TEST(ImapWatcher, ALostConnectionIsCaughtUpFromTheLastUidAnnounced) {
    FakeServer server(
        {login() + std::vector<Step>{Expect("T4 EXAMINE INBOX"), Send(kExamined), Expect("T5 IDLE"),
                                     Send("+ idling\r\n* 4 EXISTS\r\n"), Expect("DONE"),
                                     Send("T5 OK Idle completed.\r\n"),
                                     Expect("T6 UID SEARCH UID 4:*"),
                                     Send("* SEARCH 4\r\nT6 OK done\r\n"), Expect("T7 IDLE"),
                                     Send("+ idling\r\n"), Silence(100), Hangup()},
         // Meanwhile two more arrived; 4 is not announced again.
         login() + std::vector<Step>{Expect("T4 EXAMINE INBOX"),
                                     Send("* 6 EXISTS\r\n* OK [UIDVALIDITY 7] UIDs valid\r\n"
                                          "* OK [UIDNEXT 7] next\r\nT4 OK [READ-ONLY] done\r\n"),
                                     Expect("T5 UID SEARCH UID 5:*"),
                                     Send("* SEARCH 5 6\r\nT5 OK done\r\n"), Expect("T6 IDLE"),
                                     Send("+ idling\r\n")}});
    Posts posts;
    // A 25-minute renewal keeps any DONE/STATUS round out of these scripts.
    auto watcher = idleWatcher(server, posts, std::chrono::minutes(25));
    ASSERT_TRUE(watcher->Add(nullptr, "INBOX", 42, 7, 3));
    EXPECT_EQ(posts.waitFor(3), (std::vector<std::pair<platform::STOREHWND, platform::MESSAGEID>>{
                                    {42, 4}, {42, 5}, {42, 6}}));
    watcher.reset();
    EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

// The watched INBOX had UIDVALIDITY 7 and UIDs up to 3; it comes back
// under 9 with two messages: both are new (they arrived after the old
// mailbox went). A session that reports 7 again holds the mailbox as it
// was and is not believed: nothing of it is announced, and a new one looks.
TEST(ImapWatcher, AMailboxMadeAgainIsNewFromItsFirstMessageAndTheOldOneIsNotBelieved) {
    // The mailbox under a new UIDVALIDITY 9 holds 2 messages with UIDNEXT 3.
    const std::string made = "* 2 EXISTS\r\n* OK [UIDVALIDITY 9] UIDs valid\r\n"
                             "* OK [UIDNEXT 3] next\r\nT4 OK [READ-ONLY] done\r\n";
    // Three sessions. In the first, validity 9 differs from the registered 7, so the search starts
    // at UID 1. The second reports validity 7 again, and its script ends after EXAMINE, with no
    // search or IDLE. The third again sees 9 with UIDNEXT 3 after UID 2 was posted, so it goes
    // straight to IDLE.
    FakeServer server(
        {login() + std::vector<Step>{Expect("T4 EXAMINE INBOX"), Send(made),
                                     Expect("T5 UID SEARCH UID 1:*"),
                                     Send("* SEARCH 1 2\r\nT5 OK done\r\n"), Expect("T6 IDLE"),
                                     Send("+ idling\r\n"), Silence(50), Hangup()},
         login() + std::vector<Step>{Expect("T4 EXAMINE INBOX"), Send(kExamined)},
         login() + std::vector<Step>{Expect("T4 EXAMINE INBOX"), Send(made), Expect("T5 IDLE"),
                                     Send("+ idling\r\n")}});
    Posts posts;
    auto watcher = idleWatcher(server, posts, std::chrono::minutes(25));
    std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> marks;
    std::mutex marksMutex;
    // The marker is called from the watcher's thread, so the recorded tuples get their own mutex.
    watcher->SetMarker([&](const std::string& mailbox, std::uint32_t validity, std::uint32_t uid) {
        std::lock_guard guard(marksMutex);
        marks.emplace_back(mailbox, validity, uid);
    });
    ASSERT_TRUE(watcher->Add(nullptr, "INBOX", 42, 7, 3));
    EXPECT_EQ(posts.waitFor(2),
              (std::vector<std::pair<platform::STOREHWND, platform::MESSAGEID>>{{42, 1}, {42, 2}}));
    // Counts EXAMINE lines across all sessions the server took, one per session.
    auto examined = [&] {
        auto lines = server.received();
        return std::count(lines.begin(), lines.end(), "T4 EXAMINE INBOX");
    };
    // Waits up to about 3 s for the third session to reach its EXAMINE.
    for (int i = 0; i < 300 && examined() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(examined(), 3); // the third session looked, and found nothing more
    // Gives the third session time to go on to its scripted IDLE before the watcher is destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    watcher.reset();
    EXPECT_EQ(server.problems(), std::vector<std::string>{});
    // What the store records: the registration, the new epoch, its messages.
    std::lock_guard guard(marksMutex);
    // The registration (7, 3), then (9, 0) when epoch 9 is taken with nothing seen yet, then (9,
    // 2) after UIDs 1 and 2 were posted. The session that reported 7 leaves no mark.
    EXPECT_EQ(marks, (std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>>{
                         {"INBOX", 7, 3}, {"INBOX", 9, 0}, {"INBOX", 9, 2}}));
}

} // namespace
