// tarnix send, run as the built program against a helper process that
// registers the settings window and records what reaches it.
#include "peerprocess.h"
#include "windowpeer.h"

#include "platform/win/toolbar.h"
#include "platform/win/winapi.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using peertest::PeerProcess;
using peertest::RuntimeFolder;

const std::string kTarnix = TARNIX_BINARY_DIR "/bin/tarnix";

// status is the exit status of the run, or -1 when it did not end by exit; out and err are what it
// wrote to each stream.
struct Outcome {
    int status;
    std::string out, err;
};

// Returns the whole file as a string; a file that cannot be opened reads as empty.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The arguments are spliced into the shell line unquoted, so one string can carry several words or
// none. Both outputs go through files in the folder, and each run overwrites them.
Outcome tarnix(const RuntimeFolder& folder, const std::string& arguments) {
    const std::string out = folder.path() + "/run.out", err = folder.path() + "/run.err";
    const std::string command =
        "'" + kTarnix + "' " + arguments + " >'" + out + "' 2>'" + err + "' </dev/null";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
}

class TarnixSend : public ::testing::Test {
protected:
    RuntimeFolder runtime{std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "/tmp"};
};

TEST_F(TarnixSend, PostsEachCommandToTheSettingsWindowInOrder) {
    const std::string record = runtime.path() + "/settings.record";
    PeerProcess program({WINDOWPEER, "serve", record, "TarnixPeerMessage"},
                        runtime.path() + "/program.err");
    // The peer's ready line has seven words; the second is the settings window's handle, parsed as
    // a number.
    std::vector<std::string> ready = program.ReadWords("ready");
    ASSERT_EQ(ready.size(), 7u) << program.Errors();
    const auto settings = static_cast<platform::HWND>(std::stoul(ready[1]));

    struct Row {
        const char* argument;
        unsigned message;
    };
    // A command is a name or a number. 41472 is 0xA200 in decimal, hex digits may be in either
    // case, and 0 and 4294967295 are the ends of the 32-bit range. Each post is recorded as the
    // message number with two zero parameters.
    const Row rows[] = {
        {"spam", 0xA200},
        {"notspam", 0xA201},
        {"teach", 0xA202},
        {"scan", 0xA203},
        {"settings", 0xA204},
        {"preferences", 0xA1FE},
        {"api", 0xA1FF},
        {"ip", 0xA261},
        {"41472", 0xA200},
        {"0xA1fc", 0xA1FC},
        {"0", 0},
        {"4294967295", 0xFFFFFFFF},
    };
    std::vector<std::string> expected;
    for (const Row& row : rows) {
        Outcome run = tarnix(runtime, std::string("send ") + row.argument);
        EXPECT_EQ(run.status, 0) << row.argument << ": " << run.err;
        EXPECT_EQ(run.out + run.err, "") << row.argument;
        expected.push_back(std::to_string(row.message) + " 0 0 gui");
    }
    // Every post is in the window's queue once tarnix has returned; a send
    // from here comes after them.
    platform::LRESULT count = 0;
    // A sent message is handled only after those already posted to the window. So once this
    // returns, the record holds every post and then this one.
    ASSERT_TRUE(platform::SendMessageTimeout(settings, windowpeer::kCount, 0, 0, 5000, &count));
    expected.push_back(std::to_string(windowpeer::kCount) + " 0 0 gui");
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(lines, expected);
}

TEST_F(TarnixSend, UnknownCommandsListTheCommands) {
    // These are refused: an unknown or upper-case name, "0x" without digits, a sign, 2^32,
    // trailing letters, a non-hex digit, and no command or two. Each exits 2 and lists the
    // commands with their numbers.
    for (const char* arguments :
         {"send bogus", "send SPAM", "send 0x", "send -1", "send 4294967296", "send 12abc",
          "send 0x1g", "send", "send spam notspam"}) {
        Outcome run = tarnix(runtime, arguments);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_NE(run.err.find("commands of tarnix send:"), std::string::npos) << arguments;
        EXPECT_NE(run.err.find("  notspam      0xA201"), std::string::npos) << arguments;
    }
}

TEST_F(TarnixSend, WithoutTheProgramSaysSoAndExits3) {
    Outcome run = tarnix(runtime, "send spam");
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "tarnix: filtrum is not running\n");
    // A program that has ended leaves its socket behind; its window went with it.
    const std::string record = runtime.path() + "/ended.record";
    PeerProcess ended({WINDOWPEER, "serve", record, "TarnixPeerMessage"},
                      runtime.path() + "/ended.err");
    ASSERT_EQ(ended.ReadWords("ready").size(), 7u);
    // Killing the peer leaves its socket but no window, and that also counts as not running.
    ended.Kill();
    run = tarnix(runtime, "send spam");
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "tarnix: filtrum is not running\n");
}

} // namespace
