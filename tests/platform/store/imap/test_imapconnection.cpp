// One IMAP connection against a scripted server: what a real server will
// not do on demand.
#include "platform/store/imap/imapconnection.h"
#include "tests/platform/store/imap/fakeserver.h"

#include <QtGlobal>
#include <gtest/gtest.h>

#include <mutex>
#include <sys/eventfd.h>
#include <thread>

using namespace imaptesting;
using platform::imap::Command;
using platform::imap::Connection;
using platform::imap::Endpoint;
using platform::imap::Reply;
using platform::imap::Response;
using platform::imap::Security;
using platform::imap::Transport;

namespace {

// Logging in the way every script below expects: AUTHENTICATE PLAIN with
// the initial response (base64 of "\0joe\0secret"), then the namespace.
std::vector<Step> login(const std::string& capabilities = "IMAP4rev1 AUTH=PLAIN SASL-IR LITERAL+") {
    // Login uses tags T1 and T2, so every script's first command after login is T3. The OK answer
    // adds IDLE, so a capability seen only there shows that the connection takes capabilities from
    // the login answer.
    return {Send("* OK [CAPABILITY " + capabilities + "] fake ready\r\n"),
            Expect("T1 AUTHENTICATE PLAIN AGpvZQBzZWNyZXQ="),
            Send("T1 OK [CAPABILITY " + capabilities + " IDLE] Logged in\r\n"),
            Expect("T2 LIST \"\" \"\""), Send("* LIST (\\Noselect) \"/\" \"\"\r\nT2 OK done\r\n")};
}

// `a` is taken by value so it can be extended and returned without changing the caller's script.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The user and password must match the AUTHENTICATE line that `login()` expects.
Endpoint endpointFor(const FakeServer& server) {
    Endpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = server.port();
    endpoint.security = Security::Plain;
    endpoint.user = "joe";
    endpoint.password = "secret";
    return endpoint;
}

// Records what is logged while it lives.
class LogRecorder {
public:
    // Qt takes a plain function pointer, so the handler cannot capture; it finds the live recorder
    // through the static `self()` instead.
    LogRecorder() {
        self() = this;
        // The handler may be called from any thread that logs, hence the mutex around `lines_`.
        previous_ =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
                std::lock_guard guard(self()->mutex_);
                self()->lines_ += m.toStdString() + "\n";
            });
    }
    // The previous handler is restored before `self()` is cleared, so no message can reach the
    // lambda while the pointer is null.
    ~LogRecorder() {
        qInstallMessageHandler(previous_);
        self() = nullptr;
    }
    std::string text() {
        std::lock_guard guard(mutex_);
        return lines_;
    }

private:
    static LogRecorder*& self() {
        static LogRecorder* current = nullptr;
        return current;
    }
    QtMessageHandler previous_;
    std::mutex mutex_;
    std::string lines_;
};

TEST(ImapConnection, LiteralsInOddPlacesAndUnknownUntaggedArriveWholeInOneBytePieces) {
    // Each literal's count matches its bytes: 15 for "Spam (filtered)", 3 for "foo", 1 for the ")"
    // inside the parenthesised list, and 5 for "Trash". Sending one byte at a time makes the
    // client put each response together from many reads.
    FakeServer server(
        {login() +
         std::vector<Step>{
             Expect("T3 LIST \"\" \"*\""),
             Trickle("* LIST () \"/\" {15}\r\nSpam (filtered)\r\n"
                     "* XYZZY {3}\r\nfoo (bar {1}\r\n))\r\n"
                     "* STATUS {5}\r\nTrash (MESSAGES 2)\r\n"
                     "T3 OK List completed\r\n"),
             Expect("T4 UID FETCH 7 (BODY.PEEK[])"),
             Trickle("* 1 FETCH (UID 7 BODY[] {14}\r\nSubject: x\r\n\r\n)\r\nT4 OK done\r\n")}});
    Connection connection;
    std::string error;
    ASSERT_TRUE(connection.Open(endpointFor(server), error)) << error;
    EXPECT_TRUE(connection.Has("IDLE")); // from the login's answer
    EXPECT_EQ(connection.Delimiter(), '/');

    Reply list = connection.Run(Command("LIST").String("").String("*"));
    ASSERT_TRUE(list.Ok()) << list.Describe();
    // The unknown XYZZY response is kept in arrival order between the two known ones.
    ASSERT_EQ(list.untagged.size(), 3u);
    EXPECT_EQ(list.untagged[0].name, "LIST");
    // Index 2 is the mailbox name, after the flag list and the delimiter.
    EXPECT_EQ(list.untagged[0].values[2].text, "Spam (filtered)");
    EXPECT_EQ(list.untagged[1].name, "XYZZY");
    EXPECT_EQ(list.untagged[1].values[0].text, "foo");
    EXPECT_EQ(list.untagged[2].values[0].text, "Trash");

    Reply fetch = connection.Run(Command("UID").Atom("FETCH").Atom("7").Atom("(BODY.PEEK[])"));
    ASSERT_TRUE(fetch.Ok()) << fetch.Describe();
    ASSERT_EQ(fetch.untagged.size(), 1u);
    // Items 0 to 3 are UID, 7, BODY[] and the literal; its 14 bytes are the 10 of "Subject: x" and
    // two CRLFs.
    EXPECT_EQ(fetch.untagged[0].values[0].items[3].text, "Subject: x\r\n\r\n");
    // No problems means every line the client sent matched its script step.
    EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

TEST(ImapConnection, NoAndBadAnswersLeaveTheConnectionUsable) {
    // The client must send T4 and T5 after the NO and the BAD, which shows that neither failure
    // ended the connection.
    FakeServer server(
        {login() + std::vector<Step>{Expect("T3 SELECT Gone"),
                                     Send("T3 NO [NONEXISTENT] Mailbox doesn't exist: Gone\r\n"),
                                     Expect("T4 FROB"), Send("T4 BAD Unknown command FROB\r\n"),
                                     Expect("T5 NOOP"), Send("T5 OK NOOP completed\r\n")}});
    Connection connection;
    std::string error;
    ASSERT_TRUE(connection.Open(endpointFor(server), error)) << error;
    Reply no = connection.Run(Command("SELECT").String("Gone"));
    EXPECT_EQ(no.status, Reply::Status::No);
    // Describe repeats the status word, the response code and the server's text.
    EXPECT_EQ(no.Describe(), "NO [NONEXISTENT] Mailbox doesn't exist: Gone");
    Reply bad = connection.Run(Command("FROB"));
    EXPECT_EQ(bad.status, Reply::Status::Bad);
    EXPECT_EQ(bad.Describe(), "BAD Unknown command FROB");
    EXPECT_TRUE(connection.Run(Command("NOOP")).Ok());
    EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

TEST(ImapConnection, ALineDroppedInTheMiddleOfALiteralBreaksOnlyThatConnection) {
    // The literal announces 100 bytes but far fewer arrive before the hangup. The second script
    // serves the reconnect, which logs in again, so its tags start again at T3.
    FakeServer server(
        {login() + std::vector<Step>{Expect("T3 UID FETCH 9 (BODY.PEEK[])"),
                                     Send("* 1 FETCH (UID 9 BODY[] {100}\r\nFrom: someone\r\nSubj"),
                                     Hangup()},
         login() + std::vector<Step>{Expect("T3 NOOP"), Send("T3 OK fine\r\n")}});
    Connection connection;
    std::string error;
    ASSERT_TRUE(connection.Open(endpointFor(server), error)) << error;
    Reply cut = connection.Run(Command("UID").Atom("FETCH").Atom("9").Atom("(BODY.PEEK[])"));
    EXPECT_TRUE(cut.Broken());
    EXPECT_TRUE(cut.untagged.empty()); // nothing of the half response is taken
    EXPECT_FALSE(connection.IsOpen());
    // After a broken reply, Open can be called again on the same object.
    ASSERT_TRUE(connection.Open(endpointFor(server), error)) << error;
    EXPECT_TRUE(connection.Run(Command("NOOP")).Ok());
    EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

TEST(ImapConnection, ASynchronizingLiteralWaitsForTheGoAheadAndIsNotSentWhenRefused) {
    // Without LITERAL+ the literal is synchronizing: the client must stop after "{5}" and send
    // "hello" only after the "+". The untagged EXISTS arriving first must not be taken as that
    // go-ahead.
    FakeServer server(
        {login("IMAP4rev1 AUTH=PLAIN SASL-IR") +
         std::vector<Step>{Expect("T3 APPEND INBOX {5}"),
                           Send("* 3 EXISTS\r\n+ Ready for literal data\r\n"), Expect("hello"),
                           Send("T3 OK [APPENDUID 1700 9] Append completed.\r\n"),
                           Expect("T4 APPEND Junk {5}"),
                           Send("T4 NO [TRYCREATE] Mailbox doesn't exist: Junk\r\n"),
                           Expect("T5 NOOP"), Send("T5 OK done\r\n")}});
    Connection connection;
    std::string error;
    ASSERT_TRUE(connection.Open(endpointFor(server), error)) << error;
    Reply stored = connection.Run(Command("APPEND").String("INBOX").Literal("hello"));
    ASSERT_TRUE(stored.Ok()) << stored.Describe();
    EXPECT_EQ(stored.code, "APPENDUID");
    // The EXISTS that arrived while waiting for the go-ahead is returned with the APPEND reply.
    ASSERT_EQ(stored.untagged.size(), 1u); // the EXISTS that came before the go-ahead
    Reply refused = connection.Run(Command("APPEND").String("Junk").Literal("hello"));
    EXPECT_EQ(refused.status, Reply::Status::No);
    EXPECT_EQ(refused.code, "TRYCREATE");
    // The server expects "T5 NOOP" next; had "hello" been sent after the NO, that step would
    // record a mismatch.
    EXPECT_TRUE(connection.Run(Command("NOOP")).Ok()); // and "hello" was not sent instead
    EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

TEST(ImapConnection, IdleHandsOverWhatArrivesAndEndsWithDone) {
    // The pauses make the untagged lines arrive in separate reads during the idle. After DONE, the
    // final EXISTS and the tagged OK come together.
    FakeServer server(
        {login() + std::vector<Step>{Expect("T3 IDLE"), Send("+ idling\r\n"), Silence(100),
                                     Send("* OK Still here\r\n"), Silence(50),
                                     Send("* 4 EXISTS\r\n"), Expect("DONE"),
                                     Send("* 5 EXISTS\r\nT3 OK Idle completed.\r\n")}});
    Connection connection;
    std::string error;
    ASSERT_TRUE(connection.Open(endpointFor(server), error)) << error;
    std::vector<Response> untagged;
    ASSERT_TRUE(connection.StartIdle(untagged, error)) << error;
    EXPECT_TRUE(connection.Idling());
    bool exists = false;
    auto deadline = platform::imap::Clock::now() + std::chrono::seconds(5);
    while (!exists && platform::imap::Clock::now() < deadline) {
        // Each Await returns once something arrives; "* OK Still here" may come alone, so the loop
        // waits until EXISTS 4 has been seen.
        ASSERT_EQ(connection.Await(deadline, untagged), Transport::Wait::Ready);
        for (const Response& r : untagged)
            exists = exists || (r.hasNumber && r.name == "EXISTS" && r.number == 4);
    }
    EXPECT_TRUE(exists);
    untagged.clear();
    // StopIdle sends DONE and collects what came before the tagged OK, here only EXISTS 5.
    ASSERT_TRUE(connection.StopIdle(untagged, error)) << error;
    EXPECT_FALSE(connection.Idling());
    ASSERT_EQ(untagged.size(), 1u);
    EXPECT_EQ(untagged[0].number, 5u);
    EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

TEST(ImapConnection, ARefusedLoginSaysSoAndThePasswordIsNeverLoggedOrShown) {
    // Each Open takes the next script: the first offers AUTH=PLAIN, and the second offers no AUTH
    // at all, so the client falls back to LOGIN.
    FakeServer server({
        {Send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] fake\r\n"),
         Expect("T1 AUTHENTICATE PLAIN AGpvZQBzZWNyZXQ="),
         Send("T1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")},
        // Without AUTH=PLAIN: LOGIN, with the password quoted as it must be.
        {Send("* OK [CAPABILITY IMAP4rev1] fake\r\n"), Expect("T1 LOGIN joe \"s\\\"cr t\\\\\""),
         Send("T1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")},
    });
    LogRecorder log;
    Connection connection;
    Endpoint endpoint = endpointFor(server);
    std::string error;
    Connection::Failure failure = Connection::Failure::None;
    EXPECT_FALSE(connection.Open(endpoint, error, &failure));
    EXPECT_EQ(failure, Connection::Failure::Login);
    EXPECT_EQ(error, "the server refused the user name or password: NO [AUTHENTICATIONFAILED] "
                     "Authentication failed.");
    // The quote and the backslash must be escaped inside the quoted string, giving the exact line
    // the second script expects.
    endpoint.password = "s\"cr t\\";
    EXPECT_FALSE(connection.Open(endpoint, error, &failure));
    EXPECT_EQ(failure, Connection::Failure::Login);
    // `error` holds the second refusal, while the log covers both attempts; neither may contain
    // any part of either password or the encoded credentials.
    for (const std::string& text : {error, log.text()}) {
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("AGpvZQBzZWNyZXQ="), std::string::npos) << text;
        EXPECT_EQ(text.find("cr t"), std::string::npos) << text;
    }
    EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

TEST(ImapConnection, StartTlsIsRequiredWhenAskedFor) {
    // The first server lacks STARTTLS; the second says PREAUTH, which would log in before any
    // encryption.
    FakeServer server({{Send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] no tls here\r\n")},
                       {Send("* PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] logged in already\r\n")}});
    Endpoint endpoint = endpointFor(server);
    endpoint.security = Security::StartTls;
    Connection connection;
    std::string error;
    Connection::Failure failure = Connection::Failure::None;
    EXPECT_FALSE(connection.Open(endpoint, error, &failure));
    EXPECT_EQ(failure, Connection::Failure::Tls);
    EXPECT_EQ(error, "the server does not offer STARTTLS");
    EXPECT_FALSE(connection.Open(endpoint, error, &failure));
    EXPECT_EQ(failure, Connection::Failure::Tls);
    EXPECT_EQ(error, "the server logged the connection in before it was secured (PREAUTH)");
}

TEST(ImapConnection, PlaintextGoesToThisMachineOnly) {
    Endpoint endpoint;
    endpoint.host = "192.0.2.1"; // a documentation address: never this machine
    endpoint.port = 143;
    endpoint.security = Security::Plain;
    Connection connection;
    std::string error;
    Connection::Failure failure = Connection::Failure::None;
    // The refusal comes from the plaintext rule, before any connection is attempted, and is
    // reported as a network failure.
    EXPECT_FALSE(connection.Open(endpoint, error, &failure));
    EXPECT_EQ(failure, Connection::Failure::Network);
    EXPECT_EQ(error, "plaintext connections are allowed to this machine only, and 192.0.2.1 is "
                     "not this machine");
}

TEST(ImapConnection, ASilentServerTimesOutAndAWakeUpEndsAWaitAtOnce) {
    FakeServer server({login() + std::vector<Step>{Expect("T3 NOOP"), Silence(1000)},
                       login() + std::vector<Step>{Expect("T3 NOOP"), Silence(1000)}});
    // -1 means no wake-up descriptor. With these timeouts, the server's 1000 ms silence counts as
    // no longer answering.
    Connection quick(
        -1, Connection::Timeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(200)});
    std::string error;
    ASSERT_TRUE(quick.Open(endpointFor(server), error)) << error;
    Reply silent = quick.Run(Command("NOOP"));
    EXPECT_TRUE(silent.Broken());
    EXPECT_EQ(silent.text, "the server stopped answering");
    quick.Close();

    // Writing to the eventfd makes it readable, which the connection treats as a wake-up.
    // Non-blocking mode keeps the write from ever stalling the waker thread.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Connection patient(wake);
    ASSERT_TRUE(patient.Open(endpointFor(server), error)) << error;
    std::thread waker([wake] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    });
    auto started = std::chrono::steady_clock::now();
    // The server says nothing after the NOOP, so only the wake-up can end this Run early.
    Reply interrupted = patient.Run(Command("NOOP"));
    waker.join();
    EXPECT_TRUE(interrupted.Broken());
    EXPECT_EQ(interrupted.text, "interrupted");
    // Finishing in under 2 s shows that the wait ended at the wake-up, not when the server went
    // silent and was timed out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    patient.Close();
    ::close(wake);
}

TEST(ImapConnection, AFarewellInTheMiddleOfACommandBreaksIt) {
    // An untagged BYE in place of the NOOP's answer, followed by the hangup, must break the
    // command and close the connection.
    FakeServer server(
        {login() +
         std::vector<Step>{Expect("T3 NOOP"), Send("* BYE Server shutting down.\r\n"), Hangup()}});
    Connection connection;
    std::string error;
    ASSERT_TRUE(connection.Open(endpointFor(server), error)) << error;
    Reply reply = connection.Run(Command("NOOP"));
    EXPECT_TRUE(reply.Broken());
    EXPECT_FALSE(connection.IsOpen());
}

} // namespace
