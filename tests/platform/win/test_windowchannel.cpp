// Windows across processes: a real helper process (windowpeer) registers
// windows and serves them through its window channel; this process finds,
// inspects, posts and sends to them, and reserves memory in the helper.
#include "peerprocess.h"
#include "windowpeer.h"

#include "platform/procmem/processmemory.h"
#include "platform/win/channelwire.h"
#include "platform/win/remotememory.h"
#include "platform/win/toolbar.h"
#include "platform/win/winapi.h"
#include "platform/win/windowchannel.h"

#include <QRect>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace platform;
using namespace std::chrono_literals;
using peertest::PeerProcess;
using peertest::RuntimeFolder;

namespace {

// The helper program's path comes from the WINDOWPEER macro.
const std::string kPeer = WINDOWPEER;

// Read once, on the first call, before any RuntimeFolder has changed XDG_RUNTIME_DIR, so every
// test's private folder is made under the same base; /tmp serves when the variable is unset.
std::string baseRuntime() {
    static const std::string base =
        std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : std::string("/tmp");
    return base;
}

// A running `windowpeer serve` and the handles it printed.
struct Helper {
    // Starts the helper as "serve", writing its handled messages to the record file and its
    // standard error to the .err file, then reads the "ready" line: pid, four window handles and
    // two registered message numbers. With any other word count the fields stay 0 and started() is
    // false.
    explicit Helper(const RuntimeFolder& folder, const std::string& name, int extra = 0,
                    const std::string& messageName = "TarnixPeerMessage")
        : record(folder.path() + "/" + name + ".record"),
          process({kPeer, "serve", record, messageName, std::to_string(extra)},
                  folder.path() + "/" + name + ".err") {
        std::vector<std::string> ready = process.ReadWords("ready");
        if (ready.size() != 7)
            return;
        pid = std::stoi(ready[0]);
        settings = static_cast<HWND>(std::stoul(ready[1]));
        view = static_cast<HWND>(std::stoul(ready[2]));
        list1 = static_cast<HWND>(std::stoul(ready[3]));
        list2 = static_cast<HWND>(std::stoul(ready[4]));
        htmlMessage = static_cast<UINT>(std::stoul(ready[5]));
        namedMessage = static_cast<UINT>(std::stoul(ready[6]));
        // Handles of the extra windows asked for by `extra`, read from the following "extra" line.
        for (const std::string& handle : process.ReadWords("extra"))
            extra_.push_back(static_cast<HWND>(std::stoul(handle)));
    }
    // The settings handle is 0 unless the ready line was parsed.
    bool started() const { return settings != 0; }
    // Each line of the record file describes one message the helper handled.
    std::vector<std::string> recordLines() const {
        std::ifstream in(record);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The path of its channel socket.
    std::string socket(const RuntimeFolder& folder) const {
        // Sockets are named after the owning pid, "<pid>-....sock"; rfind with position 0 tests
        // only the start, so pid 4321 matches "4321-00000001.sock" but not "14321-...". When
        // several match, the last one listed is kept.
        std::string found;
        const std::string prefix = std::to_string(pid) + "-";
        for (const std::string& name : listFolder(folder.windows()))
            if (name.rfind(prefix, 0) == 0 && name.size() > 5 &&
                name.compare(name.size() - 5, 5, ".sock") == 0)
                found = folder.windows() + "/" + name;
        return found;
    }
    // Lists names through "ls -A"; a folder that cannot be listed gives an empty list.
    static std::vector<std::string> listFolder(const std::string& dir) {
        std::vector<std::string> names;
        std::string command = "ls -A '" + dir + "'";
        if (FILE* ls = ::popen(command.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, ls)) {
                std::string name(line);
                if (!name.empty() && name.back() == '\n')
                    name.pop_back();
                names.push_back(name);
            }
            ::pclose(ls);
        }
        return names;
    }

    std::string record;
    PeerProcess process;
    pid_t pid = 0;
    HWND settings = 0, view = 0, list1 = 0, list2 = 0;
    UINT htmlMessage = 0, namedMessage = 0;
    std::vector<HWND> extra_;
};

// Seconds since start as a fraction, for time limits in the tests.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename Done>
bool waitUntil(Done done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A one-byte read through ReadProcessMemory succeeds only where that address is mapped in pid.
bool mapped(pid_t pid, std::uint64_t address) {
    char byte = 0;
    return ReadProcessMemory(pid, address, &byte, 1).ok();
}

// Each test gets a private runtime folder, so only its own helpers' windows are seen.
class WindowChannel : public ::testing::Test {
protected:
    RuntimeFolder runtime{baseRuntime()};
};

// --- finding and inspecting ---

// The second row puts the sockets at a path too long for a socket address.
class FindAndInspect : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FindAndInspect, WindowsOfAnotherProcessAnswerLikeLocalOnes) {
    // The pad lengthens the folder's name: 0 gives an ordinary path, 60 a long one.
    RuntimeFolder runtime(baseRuntime(), GetParam());
    if (GetParam() > 0) {
        // The windows folder path plus 20 characters exceeds sun_path, so a full socket path there
        // cannot fit in a socket address; lookups must work all the same.
        ASSERT_GT(runtime.windows().size() + 20, sizeof(sockaddr_un::sun_path));
    }
    Helper peer(runtime, "peer");
    ASSERT_TRUE(peer.started()) << peer.process.Errors();

    // A local window of the same class but another caption; the exact caption still picks out the
    // helper's window.
    MessageWindow local(kSettingsWindowClass, "Local copy", {});
    EXPECT_EQ(FindWindow(kSettingsWindowClass, kSettingsWindowCaption), peer.settings);
    EXPECT_EQ(FindWindow("tfrmmainspam", "VANTOR TARNIX - SETTINGS"), peer.settings);
    // Top level across processes goes in handle order, local windows included.
    const HWND first = std::min(local.handle(), peer.settings);
    const HWND second = std::max(local.handle(), peer.settings);
    EXPECT_EQ(FindWindow(kSettingsWindowClass, ""), first);
    EXPECT_EQ(FindWindowEx(0, first, kSettingsWindowClass, ""), second);
    EXPECT_EQ(FindWindowEx(0, second, kSettingsWindowClass, ""), 0u);
    EXPECT_EQ(FindWindow(windowpeer::kViewClass, ""), 0u) << "children are not top-level";
    EXPECT_EQ(FindWindowEx(0, peer.view, "", ""), 0u) << "after a child at top level";

    // The child path under the other process's window.
    EXPECT_EQ(FindWindowEx(peer.settings, 0, windowpeer::kViewClass, ""), peer.view);
    EXPECT_EQ(FindWindowEx(peer.view, 0, windowpeer::kListClass, ""), peer.list1);
    EXPECT_EQ(FindWindowEx(peer.view, peer.list1, windowpeer::kListClass, ""), peer.list2);
    EXPECT_EQ(FindWindowEx(peer.view, peer.list2, windowpeer::kListClass, ""), 0u);
    EXPECT_EQ(FindWindowEx(peer.view, 0, "", "second"), peer.list2);
    EXPECT_EQ(FindWindowEx(peer.view, peer.view, "", ""), 0u) << "after is not a child";

    // Every inspection call is answered for the helper's windows just as for local ones.
    EXPECT_TRUE(IsWindow(peer.list2));
    EXPECT_EQ(GetClassName(peer.list1), windowpeer::kListClass);
    EXPECT_EQ(GetWindowText(peer.list2), "second");
    EXPECT_EQ(GetWindowText(peer.settings), kSettingsWindowCaption);
    EXPECT_EQ(GetParent(peer.list1), peer.view);
    EXPECT_EQ(GetParent(peer.settings), 0u);
    EXPECT_TRUE(IsWindowVisible(peer.list1));
    EXPECT_FALSE(IsWindowVisible(peer.list2));
    QRect rect;
    ASSERT_TRUE(GetWindowRect(peer.settings, rect));
    // The rectangle the helper set for its settings window.
    EXPECT_EQ(rect, QRect(10, 20, 504, 402));
    EXPECT_EQ(GetWindowProcessId(peer.list2), peer.pid);
    EXPECT_EQ(GetWindowProcessId(local.handle()), ::getpid());

    // The foreground window is recorded here at once; the helper writes "front gui" to its record
    // when its BringToFront runs on its GUI thread, so the record is polled.
    EXPECT_TRUE(SetForegroundWindow(peer.settings));
    EXPECT_EQ(GetForegroundWindow(), peer.settings);
    EXPECT_TRUE(waitUntil([&] {
        const auto lines = peer.recordLines();
        return std::find(lines.begin(), lines.end(), "front gui") != lines.end();
    })) << "its owner brings it to the front on its GUI thread";

    // Once the helper is killed its windows vanish from lookups and the local window is the only
    // one of its class.
    peer.process.Kill();
    EXPECT_EQ(FindWindow(kSettingsWindowClass, ""), local.handle());
    for (HWND gone : {peer.settings, peer.list1}) {
        EXPECT_FALSE(IsWindow(gone));
        EXPECT_EQ(GetClassName(gone), "");
        EXPECT_EQ(GetParent(gone), 0u);
        EXPECT_FALSE(IsWindowVisible(gone));
        // Preset to show a failed GetWindowRect leaves the rectangle as it was.
        QRect kept(1, 2, 3, 4);
        EXPECT_FALSE(GetWindowRect(gone, kept));
        EXPECT_EQ(kept, QRect(1, 2, 3, 4));
        EXPECT_EQ(GetWindowProcessId(gone), 0);
        EXPECT_FALSE(PostMessage(gone, windowpeer::kRecorded, 0, 0));
        EXPECT_FALSE(SetForegroundWindow(gone));
    }
    // The foreground window belonged to the helper, so none is left.
    EXPECT_EQ(GetForegroundWindow(), 0u);
}

// "ShortPath" and "LongPath" label the runs with padding 0 and 60.
INSTANTIATE_TEST_SUITE_P(Sockets, FindAndInspect, ::testing::Values(0, 60), [](const auto& info) {
    return std::string(info.param ? "LongPath" : "ShortPath");
});

// --- posts and sends ---

TEST_F(WindowChannel, PostsKeepTheirOrderPerThreadAndRunOnTheOwnersGuiThread) {
    // Two threads post 2000 messages each to the helper, wParam the sequence number and lParam the
    // thread, so each thread's order can be checked in the record.
    Helper peer(runtime, "peer");
    ASSERT_TRUE(peer.started()) << peer.process.Errors();
    constexpr int kThreads = 2;
    constexpr int kEach = 2000;
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int thread = 0; thread < kThreads; ++thread)
        senders.emplace_back([&, thread] {
            for (int i = 0; i < kEach; ++i)
                if (!PostMessage(peer.settings, windowpeer::kRecorded, static_cast<WPARAM>(i),
                                 thread))
                    ++refused;
        });
    for (auto& sender : senders)
        sender.join();
    EXPECT_EQ(refused, 0);
    LRESULT count = 0;
    // kCount answers with the number of messages handled, counting this kCount message too: 2 *
    // 2000 + 1 = 4001 once every post has arrived.
    EXPECT_TRUE(waitUntil([&] {
        return SendMessageTimeout(peer.settings, windowpeer::kCount, 0, 0, 5000, &count) &&
               count == kThreads * kEach + 1;
    })) << count;

    std::vector<std::vector<unsigned long>> seen(kThreads);
    // Each record line reads "message wParam lParam thread"; every message, posted or sent, must
    // have run on the helper's GUI thread.
    for (const std::string& line : peer.recordLines()) {
        std::istringstream in(line);
        unsigned message = 0;
        unsigned long wParam = 0;
        long lParam = 0;
        std::string thread;
        in >> message >> wParam >> lParam >> thread;
        EXPECT_EQ(thread, "gui") << line;
        if (message == windowpeer::kRecorded && lParam >= 0 && lParam < kThreads)
            seen[static_cast<std::size_t>(lParam)].push_back(wParam);
    }
    std::vector<unsigned long> expected(kEach);
    for (int i = 0; i < kEach; ++i)
        expected[static_cast<std::size_t>(i)] = static_cast<unsigned long>(i);
    for (int thread = 0; thread < kThreads; ++thread)
        EXPECT_TRUE(seen[static_cast<std::size_t>(thread)] == expected)
            << "thread " << thread << ": " << seen[static_cast<std::size_t>(thread)].size()
            << " posts, or out of order";
}

TEST_F(WindowChannel, SendAnswersAndAHungWindowTimesOut) {
    Helper peer(runtime, "peer");
    ASSERT_TRUE(peer.started()) << peer.process.Errors();
    LRESULT result = 0;
    // kSum answers wParam + lParam: 40 + 2 = 42, and below 1 + (-3) = -2.
    ASSERT_TRUE(SendMessageTimeout(peer.settings, windowpeer::kSum, 40, 2, 5000, &result));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(SendMessage(peer.settings, windowpeer::kSum, 1, -3), -2);
    result = 7;
    EXPECT_TRUE(SendMessageTimeout(peer.list1, windowpeer::kSum, 1, 1, 5000, &result));
    // The list window has no handler, so result changes from 7 to 0.
    EXPECT_EQ(result, 0) << "a window without a handler answers 0";

    // The helper's GUI thread now blocks for good.
    ASSERT_TRUE(PostMessage(peer.settings, windowpeer::kHang, 0, 0));
    // kHang has been posted but the GUI thread may still be on its way into the hang; the time-out
    // limits the wait either way.
    auto start = std::chrono::steady_clock::now();
    result = 7;
    // The send fails after at least 300 ms and leaves result at 7.
    EXPECT_FALSE(SendMessageTimeout(peer.settings, windowpeer::kSum, 1, 1, 300, &result));
    EXPECT_GE(secondsSince(start), 0.3);
    EXPECT_LT(secondsSince(start), 20.0);
    EXPECT_EQ(result, 7) << "no result on failure";
    // Its channel still answers look-ups while the window's thread hangs.
    EXPECT_EQ(FindWindow(kSettingsWindowClass, kSettingsWindowCaption), peer.settings);
    EXPECT_TRUE(IsWindow(peer.settings));
    // The post is still accepted because the channel is alive; it only waits in the hung thread's
    // queue.
    EXPECT_TRUE(PostMessage(peer.settings, windowpeer::kRecorded, 0, 0));
    start = std::chrono::steady_clock::now();
    // Plain SendMessage to another process waits at most kRemoteSendTimeoutMs and then answers 0.
    EXPECT_EQ(SendMessage(peer.settings, windowpeer::kSum, 1, 1), 0);
    EXPECT_GE(secondsSince(start), kRemoteSendTimeoutMs / 1000.0);
    EXPECT_LT(secondsSince(start), 30.0);
}

class SendToDyingPeer : public WindowChannel, public ::testing::WithParamInterface<bool> {};

// With false the helper exits inside its kExit handler; with true it hangs and is killed 300 ms
// later. Either way the 60 s send must end soon after the helper does, as a failure.
TEST_P(SendToDyingPeer, EndsWhenThePeerEndsNotAtTheTimeOut) {
    const bool killed = GetParam();
    Helper peer(runtime, "peer");
    ASSERT_TRUE(peer.started()) << peer.process.Errors();
    std::thread killer;
    UINT message = windowpeer::kExit;
    if (killed) {
        ASSERT_TRUE(PostMessage(peer.settings, windowpeer::kHang, 0, 0));
        killer = std::thread([&] {
            std::this_thread::sleep_for(300ms);
            ::kill(peer.pid, SIGKILL);
        });
        message = windowpeer::kSum;
    }
    const auto start = std::chrono::steady_clock::now();
    LRESULT result = 0;
    EXPECT_FALSE(SendMessageTimeout(peer.settings, message, 0, 0, 60000, &result));
    EXPECT_LT(secondsSince(start), 30.0);
    if (killer.joinable())
        killer.join();
    // Reaps the helper, after which its windows must be gone from every lookup.
    peer.process.Wait();
    EXPECT_FALSE(IsWindow(peer.settings));
    EXPECT_EQ(FindWindow(kSettingsWindowClass, ""), 0u);
}

INSTANTIATE_TEST_SUITE_P(Peer, SendToDyingPeer, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "KilledWhileHung" : "ExitsInHandler");
                         });

// --- refusals ---

TEST_F(WindowChannel, AnotherUserIsRefusedAndThePeerRunsOn) {
    // Switching to another uid needs root, so the test is skipped otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    // Under /tmp, so that the other user can reach the socket at all: the
    // folder is opened up as a careless setup might.
    RuntimeFolder open("/tmp");
    Helper peer(open, "peer");
    ASSERT_TRUE(peer.started()) << peer.process.Errors();
    const std::string socket = peer.socket(open);
    ASSERT_FALSE(socket.empty());
    // Opens the path for the uid 65534 intruder: both folders become traversable by others and the
    // socket writable by all.
    ASSERT_EQ(::chmod(open.path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(open.windows().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);

    // The intruder runs the helper's "post" command under setpriv as uid and gid 65534 with no
    // extra groups; it prints "refused" when the channel turns it away.
    PeerProcess intruder({kPeer, "post", socket, std::to_string(peer.settings),
                          std::to_string(windowpeer::kRecorded)},
                         open.path() + "/intruder.err",
                         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const std::string said = intruder.ReadLine();
    // When setpriv cannot start the helper as that user, the test is skipped rather than failed.
    if (said.empty() && intruder.Errors().find("failed to execute") != std::string::npos)
        GTEST_SKIP() << "the other user cannot run the helper here: " << intruder.Errors();
    EXPECT_EQ(said, "refused") << intruder.Errors();
    EXPECT_EQ(intruder.Wait(), 0);
    // The helper logs each refused connection with the peer's uid to standard error, which is
    // polled.
    EXPECT_TRUE(waitUntil([&] {
        return peer.process.Errors().find(
                   "refused a connection to the window channel from uid 65534") !=
               std::string::npos;
    })) << peer.process.Errors();

    // While the windows folder is 0711, this process refuses to use the channel too.
    EXPECT_FALSE(PostMessage(peer.settings, windowpeer::kRecorded, 3, 4))
        << "a folder open to others is not trusted here either";
    // Back to 0700, the folder is private again and posting works.
    ASSERT_EQ(::chmod(open.windows().c_str(), 0700), 0);
    EXPECT_TRUE(PostMessage(peer.settings, windowpeer::kRecorded, 5, 6));
    LRESULT count = 0;
    ASSERT_TRUE(SendMessageTimeout(peer.settings, windowpeer::kCount, 0, 0, 5000, &count));
    // Only the 5 6 post and the kCount send were handled; neither the refused post nor the
    // intruder's reached the window.
    EXPECT_EQ(peer.recordLines(),
              (std::vector<std::string>{std::to_string(windowpeer::kRecorded) + " 5 6 gui",
                                        std::to_string(windowpeer::kCount) + " 0 0 gui"}));
}

// A well-formed Info request for one window, used as the valid baseline and patched into malformed
// frames.
std::string validInfoFrame(HWND window) {
    wire::Request request;
    request.kind = wire::Kind::Info;
    request.id = 1;
    request.window = window;
    return wire::Encode(request);
}

// Whether the server closed the connection after `frame`, without an answer.
bool closedAfter(const std::string& socketPath, const std::string& frame) {
    // The socket path must fit sun_path; the zeroed address keeps the last byte as terminator
    // after strncpy.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    bool closed = false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(frame.size())) {
        // Waits at most 10 s for a reply; a reply or a time-out both give false.
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char reply[wire::kMaxFrame];
        const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
        // A packet of length 0 or a reset connection counts as closed without an answer.
        closed = got == 0 || (got < 0 && errno == ECONNRESET);
    }
    ::close(fd);
    return closed;
}

TEST_F(WindowChannel, MalformedFramesAreRefusedAndLogged) {
    Helper peer(runtime, "peer");
    ASSERT_TRUE(peer.started()) << peer.process.Errors();
    const std::string socket = peer.socket(runtime);
    ASSERT_FALSE(socket.empty());
    // closedAfter connects by path, so the socket path must fit a socket address here.
    ASSERT_LT(socket.size(), sizeof(sockaddr_un::sun_path));
    const std::string valid = validInfoFrame(peer.settings);
    ASSERT_FALSE(closedAfter(socket, valid)) << "a valid frame is answered";

    // Copies the valid frame and overwrites bytes at the given offset.
    auto patched = [&](std::size_t at, const std::string& bytes) {
        std::string frame = valid;
        frame.replace(at, bytes.size(), bytes);
        return frame;
    };
    // Raw bytes of a value in this machine's byte order.
    auto u32 = [](std::uint32_t value) { return std::string(reinterpret_cast<char*>(&value), 4); };
    auto u16 = [](std::uint16_t value) { return std::string(reinterpret_cast<char*>(&value), 2); };
    wire::Request find;
    find.kind = wire::Kind::Find;
    const std::string findFrame = wire::Encode(find); // header, parent, after, two empty texts
    std::string longText = findFrame;
    // The four bytes at offset 20 are treated as the first text's length, set to 5000 and followed
    // by 5000 bytes, which the row expects refused as text too long.
    longText.replace(20, 4, u32(5000));
    longText += std::string(5000, 'x');
    struct Row {
        const char* name;
        std::string frame;
        std::string logged;
    };
    // Each frame must make the helper close the connection without an answer, and the text in the
    // last column must appear in its standard error.
    const Row rows[] = {
        {"shorter than a header", valid.substr(0, 7), "frame too short"},
        {"field cut off", valid.substr(0, valid.size() - 1), "frame too short"},
        {"bad magic", patched(0, "XXXX"), "bad magic"},
        {"header padding not zero", patched(6, u16(1)), "bad header"},
        {"reply sent as a request", patched(4, u16(0x8002)), "unknown kind"},
        {"unknown kind", patched(4, u16(99)), "unknown kind"},
        {"bytes left over", valid + "!", "bytes left over"},
        {"text runs past the frame", findFrame.substr(0, 20) + u32(100) + "abc",
         "text runs past the frame"},
        {"text too long", longText, "text too long"},
        {"oversized frame", std::string(20000, 'x'), "refused a frame of 20000 bytes"},
    };
    for (const Row& row : rows)
        EXPECT_TRUE(closedAfter(socket, row.frame)) << row.name;
    const std::string errors = peer.process.Errors();
    for (const Row& row : rows)
        EXPECT_NE(errors.find(row.logged), std::string::npos) << row.name << "\n" << errors;
    // After every refusal the helper still serves lookups and valid frames.
    EXPECT_EQ(FindWindow(kSettingsWindowClass, kSettingsWindowCaption), peer.settings);
    EXPECT_FALSE(closedAfter(socket, valid));
}

// A fake channel in this process (its socket named after this process, so
// it counts as a living peer) that never answers, or answers garbage.
class FakeChannel {
public:
    // Named "<this pid>-suffix.sock" in the windows folder, so it counts as a living peer. The
    // accept thread keeps each connection under the lock; in garbage mode it answers every packet
    // with 16 junk bytes, otherwise it reads nothing and never replies.
    FakeChannel(const std::string& dir, const std::string& suffix, bool answersGarbage) {
        path_ = dir + "/" + std::to_string(::getpid()) + "-" + suffix + ".sock";
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listen_, 8) == 0;
        thread_ = std::thread([this, answersGarbage] {
            for (;;) {
                int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                {
                    std::lock_guard lock(lock_);
                    connections_.push_back(fd);
                }
                char frame[wire::kMaxFrame];
                while (answersGarbage && ::recv(fd, frame, sizeof frame, 0) > 0)
                    ::send(fd, "garbage!garbage!", 16, MSG_NOSIGNAL);
            }
        });
    }
    // Shutting down the listening socket ends accept() and shutting down each connection ends a
    // pending recv(), so the thread can be joined; without that the join would wait for ever.
    ~FakeChannel() {
        ::shutdown(listen_, SHUT_RDWR);
        {
            std::lock_guard lock(lock_);
            for (int fd : connections_)
                ::shutdown(fd, SHUT_RDWR);
        }
        thread_.join();
        for (int fd : connections_)
            ::close(fd);
        ::close(listen_);
        ::unlink(path_.c_str());
    }
    bool bound() const { return bound_; }

private:
    std::string path_;
    int listen_ = -1;
    bool bound_ = false;
    std::mutex lock_;
    std::vector<int> connections_;
    std::thread thread_;
};

class BrokenPeer : public WindowChannel, public ::testing::WithParamInterface<bool> {};

// Lookups must skip a channel that never answers or answers garbage and still find the real helper
// well inside 10 s, on both of two rounds.
TEST_P(BrokenPeer, LookUpsStillFindTheOthersWithinTheTimeOut) {
    Helper peer(runtime, "peer");
    ASSERT_TRUE(peer.started()) << peer.process.Errors();
    // The socket name starts with this process's pid, so it is not removed as a dead process's
    // socket.
    FakeChannel fake(runtime.windows(), "0000abcd", GetParam());
    ASSERT_TRUE(fake.bound());
    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(FindWindow(kSettingsWindowClass, kSettingsWindowCaption), peer.settings);
        EXPECT_LT(secondsSince(start), 10.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Fake, BrokenPeer, ::testing::Values(false, true), [](const auto& info) {
    return std::string(info.param ? "AnswersGarbage" : "NeverAnswers");
});

// Forks a child that exits at once and reaps it, returning a pid that no longer belongs to a
// running process.
pid_t deadProcess() {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// A socket file with nobody listening.
bool leaveSocketFile(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// lstat so a socket file counts as existing by itself.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

TEST_F(WindowChannel, StaleSocketsAreSkippedAndRemoved) {
    // This lookup makes the windows folder for the files below.
    ASSERT_EQ(FindWindow(kSettingsWindowClass, ""), 0u); // makes the folder
    const std::string dead = std::to_string(deadProcess());
    // Three leftovers: a socket and a ".new" binding named for an ended pid, and a socket named
    // for this living process with no listener.
    const std::string deadSocket = runtime.windows() + "/" + dead + "-00000001.sock";
    const std::string deadBinding = runtime.windows() + "/" + dead + "-00000002.new";
    const std::string deafSocket =
        runtime.windows() + "/" + std::to_string(::getpid()) + "-00000003.sock";
    for (const std::string& path : {deadSocket, deadBinding, deafSocket})
        ASSERT_TRUE(leaveSocketFile(path)) << path;

    const auto start = std::chrono::steady_clock::now();
    // The lookup passes over the stale files quickly and removes the dead process's socket.
    EXPECT_EQ(FindWindow(kSettingsWindowClass, ""), 0u);
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_FALSE(exists(deadSocket)) << "a socket of an ended process goes at the first look";

    Helper peer(runtime, "peer"); // its channel's start clears the rest
    ASSERT_TRUE(peer.started()) << peer.process.Errors();
    EXPECT_FALSE(exists(deadBinding));
    EXPECT_FALSE(exists(deafSocket));
    EXPECT_TRUE(exists(peer.socket(runtime)));
    EXPECT_EQ(FindWindow(kSettingsWindowClass, ""), peer.settings);
    // With the helper gone no window of the class remains.
    peer.process.Kill();
    EXPECT_EQ(FindWindow(kSettingsWindowClass, ""), 0u);
}

TEST_F(WindowChannel, TheFolderMustBePrivate) {
    // chmod after mkdir sets 0755 exactly, whatever the umask removed.
    ASSERT_EQ(::mkdir(runtime.windows().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(runtime.windows().c_str(), 0755), 0);
    Helper peer(runtime, "peer");
    // The helper refuses to start its channel in a folder others can read, and logs why.
    EXPECT_FALSE(peer.started());
    EXPECT_NE(peer.process.Errors().find("is not a private folder of this user"), std::string::npos)
        << peer.process.Errors();
}

// --- handles and message numbers ---

TEST_F(WindowChannel, HandlesAreUniqueAcrossProcessesAndNeverReused) {
    // More windows than one block of handles holds, in each process.
    Helper a(runtime, "a", 1500);
    Helper b(runtime, "b", 1500);
    ASSERT_TRUE(a.started() && b.started());
    ASSERT_EQ(a.extra_.size(), 1500u);
    ASSERT_EQ(b.extra_.size(), 1500u);
    std::vector<std::unique_ptr<MessageWindow>> mine;
    for (int i = 0; i < 1100; ++i)
        mine.push_back(std::make_unique<MessageWindow>("TMine", "", nullptr));

    std::multiset<HWND> all;
    for (const Helper* helper : {&a, &b})
        for (HWND handle : helper->extra_)
            all.insert(handle);
    for (const auto& window : mine)
        all.insert(window->handle());
    std::set<HWND> unique(all.begin(), all.end());
    EXPECT_EQ(unique.size(), all.size()) << "a handle was handed out twice";
    EXPECT_EQ(unique.count(0), 0u);
    EXPECT_LE(*unique.rbegin(), static_cast<HWND>(INT32_MAX));

    EXPECT_EQ(GetClassName(a.extra_.back()), windowpeer::kExtraClass);
    EXPECT_EQ(GetWindowProcessId(a.extra_.back()), a.pid);
    EXPECT_EQ(GetWindowProcessId(b.extra_.front()), b.pid);
    EXPECT_EQ(GetClassName(mine.back()->handle()), "TMine");

    const std::set<HWND> ofA(a.extra_.begin(), a.extra_.end());
    // Kills a, then starts c; none of c's handles may repeat one handed out before, a's included.
    a.process.Kill();
    EXPECT_FALSE(IsWindow(a.extra_.front()));
    Helper c(runtime, "c", 50);
    ASSERT_TRUE(c.started());
    for (HWND handle : c.extra_)
        EXPECT_FALSE(unique.contains(handle)) << handle << " reused";
    EXPECT_FALSE(IsWindow(a.extra_.front())) << "still gone";
    EXPECT_EQ(GetClassName(c.extra_.front()), windowpeer::kExtraClass);
}

TEST_F(WindowChannel, MessageNumbersAreTheSameInEveryProcess) {
    // Registered here before the helper starts, so it shows numbers are not assigned per process
    // in registration order.
    const UINT localOnly = RegisterWindowMessage("TarnixRegisteredHereFirst");
    Helper peer(runtime, "peer", 0, "TarnixShared");
    ASSERT_TRUE(peer.started());
    EXPECT_EQ(RegisterWindowMessage(WM_HTML_GETOBJECT_NAME), peer.htmlMessage);
    // A lower-case spelling here returns the number the helper got for the name.
    EXPECT_EQ(RegisterWindowMessage("tarnixshared"), peer.namedMessage);
    EXPECT_NE(peer.htmlMessage, localOnly);
    EXPECT_NE(peer.namedMessage, peer.htmlMessage);
}

// --- memory lent by another process ---

TEST_F(WindowChannel, ReservedMemoryIsWrittenAndReadAcrossProcesses) {
    Helper peer(runtime, "peer");
    ASSERT_TRUE(peer.started()) << peer.process.Errors();
    int error = -1;
    // The connection is found through the pid that owns list1, which is the helper.
    auto memory = RemoteMemory::Connect(GetWindowProcessId(peer.list1), error);
    ASSERT_TRUE(memory) << error;
    EXPECT_EQ(memory->pid(), peer.pid);
    std::uint64_t text = 0, column = 0, item = 0;
    ASSERT_EQ(memory->Reserve(1024, text), 0);
    ASSERT_EQ(memory->Reserve(32, column), 0);
    ASSERT_EQ(memory->Reserve(40, item), 0);
    // Each reservation starts on its own page, and the page ends below 4 GiB so the address fits a
    // 32-bit record.
    EXPECT_EQ(std::set<std::uint64_t>({text, column, item}).size(), 3u);
    for (std::uint64_t address : {text, column, item}) {
        EXPECT_EQ(address % 4096, 0u);
        EXPECT_LT(address + 4096, std::uint64_t{1} << 32) << "fits a 32-bit record";
    }

    std::string bytes(1024, '\0');
    LRESULT expected = 0;
    // Fills byte i with (i * 13 + 5) truncated to a char; expected is the sum of those bytes read
    // as unsigned, which kByteSum computes in the helper over the given length at the given
    // address.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 13 + 5);
        expected += static_cast<unsigned char>(bytes[i]);
    }
    ASSERT_TRUE(WriteProcessMemory(peer.pid, text, bytes.data(), bytes.size()).ok());
    EXPECT_EQ(
        SendMessage(peer.settings, windowpeer::kByteSum, bytes.size(), static_cast<LPARAM>(text)),
        expected)
        << "the bytes landed in the other process";

    // kFill writes windowpeer::Pattern into 40 bytes at item and answers 1.
    ASSERT_EQ(SendMessage(peer.settings, windowpeer::kFill, 40, static_cast<LPARAM>(item)), 1);
    unsigned char filled[40] = {};
    const MemoryTransfer read = ReadProcessMemory(peer.pid, item, filled, sizeof filled);
    EXPECT_TRUE(read.ok());
    EXPECT_EQ(read.done, sizeof filled);
    for (unsigned i = 0; i < sizeof filled; ++i)
        EXPECT_EQ(filled[i], windowpeer::Pattern(i)) << i;

    // Only the bytes asked for are written.
    const std::string middle(50, '\x5A');
    // Writes 50 bytes at offset 100 of column's page and reads the whole 4096-byte page back: 100
    // zeros, the 50 written bytes, then 4096 - 150 = 3946 zeros.
    ASSERT_TRUE(WriteProcessMemory(peer.pid, column + 100, middle.data(), middle.size()).ok());
    std::string page(4096, '?');
    ASSERT_TRUE(ReadProcessMemory(peer.pid, column, page.data(), page.size()).ok());
    EXPECT_EQ(page, std::string(100, '\0') + middle + std::string(4096 - 150, '\0'));
}

// Release accepts only the exact start of a piece this connection reserved and has not released;
// every other address is refused with EINVAL and left mapped.
TEST_F(WindowChannel, OnlyWhatWasHandedOutIsReleased) {
    Helper peer(runtime, "peer");
    ASSERT_TRUE(peer.started()) << peer.process.Errors();
    int error = 0;
    auto memory = RemoteMemory::Connect(peer.pid, error);
    auto other = RemoteMemory::Connect(peer.pid, error);
    ASSERT_TRUE(memory && other);
    std::uint64_t kept = 0, released = 0, othersPiece = 0;
    ASSERT_EQ(memory->Reserve(16384, kept), 0);
    ASSERT_EQ(memory->Reserve(100, released), 0);
    ASSERT_EQ(other->Reserve(100, othersPiece), 0);
    ASSERT_EQ(memory->Release(released), 0);
    struct Row {
        const char* name;
        std::uint64_t address;
    };
    const Row rows[] = {
        {"never handed out", 0x1000},
        {"inside a piece", kept + 8},
        {"already released", released},
        {"handed to another connection", othersPiece},
        {"null", 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(memory->Release(row.address), EINVAL) << row.name;
    // kept + 16383 is the last byte of the 16384-byte piece.
    EXPECT_TRUE(mapped(peer.pid, kept));
    EXPECT_TRUE(mapped(peer.pid, kept + 16383));
    EXPECT_TRUE(mapped(peer.pid, othersPiece));

    std::uint64_t none = 0;
    // Size 0 is EINVAL and more than kMaxPiece is ENOMEM; both leave the connection usable.
    EXPECT_EQ(memory->Reserve(0, none), EINVAL);
    EXPECT_EQ(memory->Reserve(MemoryLedger::kMaxPiece + 1, none), ENOMEM);
    EXPECT_FALSE(memory->broken()) << "refusals keep the connection";
    EXPECT_EQ(other->Release(othersPiece), 0);

    // Dropping the connection frees what it reserved in the helper; polled until the page is
    // unmapped.
    memory.reset();
    EXPECT_TRUE(waitUntil([&] { return !mapped(peer.pid, kept); }))
        << "closing the connection frees what it reserved";
}

class PeerEndsHoldingMemory : public WindowChannel,
                              public ::testing::WithParamInterface<const char*> {};

// The borrower reserves three 5000-byte pieces in the owner and prints their addresses; then it
// either exits by itself or holds them until it is killed. In both cases the owner must free them
// and keep running.
TEST_P(PeerEndsHoldingMemory, ItsReservationsAreFreed) {
    const std::string how = GetParam();
    Helper owner(runtime, "owner");
    ASSERT_TRUE(owner.started()) << owner.process.Errors();
    PeerProcess borrower({kPeer, "reserve", std::to_string(owner.pid), "3", "5000",
                          how == "exits" ? "exit" : "hold"},
                         runtime.path() + "/borrower.err");
    std::vector<std::string> reserved = borrower.ReadWords("reserved");
    ASSERT_EQ(reserved.size(), 3u) << borrower.Errors();
    std::vector<std::uint64_t> addresses;
    for (const std::string& address : reserved)
        addresses.push_back(std::stoull(address));
    if (how == "killed") {
        for (std::uint64_t address : addresses)
            EXPECT_TRUE(mapped(owner.pid, address));
        borrower.Kill();
    }
    // Reaps the borrower; after "exits" this waits for its own exit.
    borrower.Wait();
    EXPECT_TRUE(waitUntil([&] {
        return std::none_of(addresses.begin(), addresses.end(),
                            [&](std::uint64_t address) { return mapped(owner.pid, address); });
    }));
    EXPECT_TRUE(IsWindow(owner.settings)) << "the owner runs on";
}

INSTANTIATE_TEST_SUITE_P(Borrower, PeerEndsHoldingMemory, ::testing::Values("exits", "killed"));

// A pid with no process and this process, which has no channel, both give nullptr and ESRCH.
TEST_F(WindowChannel, MemoryOfAProcessWithoutChannelOrGone) {
    int error = 0;
    EXPECT_EQ(RemoteMemory::Connect(deadProcess(), error), nullptr);
    EXPECT_EQ(error, ESRCH);
    EXPECT_EQ(RemoteMemory::Connect(::getpid(), error), nullptr) << "no channel here";
    EXPECT_EQ(error, ESRCH);

    Helper peer(runtime, "peer");
    ASSERT_TRUE(peer.started());
    auto memory = RemoteMemory::Connect(peer.pid, error);
    ASSERT_TRUE(memory);
    std::uint64_t address = 0;
    ASSERT_EQ(memory->Reserve(64, address), 0);
    // Once the helper is killed, calls on the connection fail with EPIPE and mark it broken.
    peer.process.Kill();
    EXPECT_EQ(memory->Reserve(64, address), EPIPE);
    EXPECT_TRUE(memory->broken());
    EXPECT_EQ(memory->Release(address), EPIPE);
}

} // namespace
