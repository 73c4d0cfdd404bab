// The program's side of engine requests, on a spam manager of its own: what
// the front end's end-to-end tests cannot set up: a frame that is not ours,
// a command killed in the middle of its batch, a save that fails, and a stop
// while commands are connected.
#include "engine/EngineRequestServer.h"

#include "EngineTestSupport.h"
#include "engine/EngineRequests.h"
#include "platform/core/logline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using enginetest::FakeWriter;
using enginetest::KnowledgeFolder;
using enginetest::MessageBoxRecorder;
using enginetest::ReadFile;
using enginewire::Answer;
using enginewire::Kind;
using enginewire::Request;

std::string message(const std::string& from, const std::string& body) {
    return "From: " + from + "\nSubject: offer\n\n" + body + "\n";
}

// The log lines written while it exists.
class LogRecorder {
public:
    // Installs the log hook for the recorder's lifetime. Each line's text gets a newline and is
    // appended to one string, so a test can search all of it with find. The hook's first argument
    // is ignored.
    LogRecorder() {
        platform::SetLogHook([this](const std::string&, const std::string& text) {
            // The lock is needed because the server's threads can log while the test reads
            // lines().
            std::lock_guard lock(mutex_);
            lines_ += text + "\n";
        });
    }
    // Clearing the hook keeps later log lines from reaching a destroyed recorder.
    ~LogRecorder() { platform::SetLogHook({}); }
    std::string lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::string lines_;
};

// Members are built in declaration order. The folder becomes current before the writer, lists and
// manager exist, and the server is built last on the manager. Destruction runs in reverse, so the
// folder is removed last.
class RequestServer : public ::testing::Test {
protected:
    void SetUp() override {
        manager_.Init();
        std::string error;
        // The manager is initialised before the server starts taking connections.
        ASSERT_TRUE(server_.Start(error)) << error;
    }
    // A connection as the front end makes it.
    int connect() {
        // "." is the knowledge folder made current by folder_. EXPECT rather than ASSERT lets the
        // caller go on; a negative descriptor then fails its next call.
        const int fd = enginewire::ConnectToProgram(".");
        EXPECT_GE(fd, 0);
        return fd;
    }
    // One request and answer with a 20-second deadline shared by the send and the receive. The
    // answer bit is masked off the received kind before decoding, so Decode sees the request's
    // kind. It returns false on any I/O or decoding failure without telling which.
    static bool ask(int fd, const Request& request, Answer& answer) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::uint16_t kind = 0;
        std::string payload;
        return enginewire::SendFrame(fd, enginewire::Encode(request), deadline) ==
                   enginewire::IoResult::Done &&
               enginewire::ReceiveFrame(fd, kind, payload, deadline) ==
                   enginewire::IoResult::Done &&
               enginewire::Decode(static_cast<Kind>(kind & ~enginewire::kAnswerBit), payload,
                                  answer);
    }
    // Reads one frame and throws it away, returning only how the read ended. Tests use it to see
    // Closed once the server has hung up.
    static enginewire::IoResult nextFrame(int fd) {
        std::uint16_t kind = 0;
        std::string payload;
        return enginewire::ReceiveFrame(
            fd, kind, payload, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    }

    KnowledgeFolder folder_;
    FakeWriter writer_;
    TMemoryCounters counters_;
    TSortedTextList black_, white_;
    // The manager saves through the fake writer, so a test can make a chosen knowledge file fail
    // as a full disk would.
    TSpamManager manager_{counters_, black_, white_, writer_.writer()};
    TEngineRequestServer server_{manager_};
};

TEST_F(RequestServer, RefusesAFrameThatIsNotOurs) {
    LogRecorder log;
    const int fd = connect();
    const std::string garbage = "GET / HTTP/1.0\r\n\r\n";
    // The HTTP text is sent raw, outside any frame; MSG_NOSIGNAL keeps a closed peer from raising
    // SIGPIPE.
    ASSERT_EQ(::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(garbage.size()));
    EXPECT_EQ(nextFrame(fd), enginewire::IoResult::Closed);
    ::close(fd);
    // The log is read only after Stop has ended the server's handling of the connection.
    server_.Stop();
    EXPECT_NE(log.lines().find("refused a malformed frame"), std::string::npos) << log.lines();
}

TEST_F(RequestServer, ClosesTheBatchOfACommandThatEndedWithoutClosingIt) {
    const int fd = connect();
    Answer answer;
    // Begin opens a batch, and the Learn inside it adds the sender to the blacklist.
    ASSERT_TRUE(ask(fd, {Kind::Begin, false, {}}, answer));
    ASSERT_TRUE(ask(fd, {Kind::Learn, true, message("<a@spam.example>", "cheap pills")}, answer));
    EXPECT_EQ(answer.status, enginewire::kOk);
    ::close(fd); // killed before its End
    // Once the server has closed the batch, the program's own save writes it.
    bool saved = false;
    // Polls up to 200 times at 10 ms, about two seconds, because the server notices the closed
    // connection on its own thread. The test expects the save to write the list only once that
    // batch has been closed.
    for (int i = 0; i < 200 && !saved; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        saved = manager_.FlushKnowledge() && platform::FileExists("blacklist.txt");
    }
    EXPECT_TRUE(saved);
    // Angle brackets stripped, line ended with CRLF.
    EXPECT_EQ(ReadFile("blacklist.txt"), "a@spam.example\r\n");
}

TEST_F(RequestServer, HandsWhatAFailedSaveSaidToTheCommandAndShowsNoBox) {
    MessageBoxRecorder boxes;
    // Only the token table fails, so the End of the batch is expected to fail in its save.
    writer_.fail("tokenlist.txt");
    const int fd = connect();
    Answer answer;
    ASSERT_TRUE(ask(fd, {Kind::Begin, false, {}}, answer));
    ASSERT_TRUE(ask(fd, {Kind::Learn, true, message("<a@spam.example>", "cheap pills")}, answer));
    ASSERT_TRUE(ask(fd, {Kind::End, true, {}}, answer));
    EXPECT_EQ(answer.status, enginewire::kFailed);
    // The exact texts and their order are pinned, including the repeated signature message.
    EXPECT_EQ(answer.texts, (std::vector<std::string>{"Cannot save changes in sig knowledge",
                                                      "Cannot save database",
                                                      "Cannot save changes in sig knowledge"}));
    // The failure reaches the command as texts instead of as a message box.
    EXPECT_TRUE(boxes.texts().empty());
    ::close(fd);
}

TEST_F(RequestServer, StopEndsEveryConnectionAndWaitsForTheCallsUnderWay) {
    const int idle = connect();
    const int busy = connect();
    Answer answer;
    // Hello with the current version makes idle a live connection that has no call under way.
    ASSERT_TRUE(ask(idle, {Kind::Hello, false, std::to_string(enginewire::kVersion)}, answer));
    std::atomic<bool> stopped{false};
    std::thread stopper;
    {
        // A call under way: it waits for the engine's lock, held here.
        std::lock_guard lock(manager_.Lock());
        ASSERT_EQ(enginewire::SendFrame(busy, enginewire::Encode(Request{Kind::Stats, false, {}}),
                                        enginewire::kForever),
                  enginewire::IoResult::Done);
        // The pause gives the server time to read Stats and enter the call. Stop runs on its own
        // thread because it is expected to block.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stopper = std::thread([&] {
            server_.Stop();
            stopped = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // After 300 ms Stop must still be waiting on the held lock. Leaving this block releases
        // the lock, which lets the call and then Stop finish.
        EXPECT_FALSE(stopped) << "Stop did not wait for the call under way";
    }
    stopper.join();
    // Both connections ended; the call returned, its answer went nowhere.
    EXPECT_EQ(nextFrame(idle), enginewire::IoResult::Closed);
    EXPECT_EQ(nextFrame(busy), enginewire::IoResult::Closed);
    // After Stop nothing listens in the folder, so a new connection fails with -1.
    EXPECT_EQ(enginewire::ConnectToProgram("."), -1);
    ::close(idle);
    ::close(busy);
}

} // namespace
