// The front end's store commands over an IMAP account on a real Dovecot:
// `tarnix store account` shows, sets and tests the account, and every
// `tarnix store` command works on it.
#include "tests/support/dovecot.h"
#include "tests/support/mailclient.h"
#include "tests/support/tarnixaccount.h"

#include "platform/core/atomicfile.h"
#include "platform/core/tempdir.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// The process environment, passed on to the watcher spawned with posix_spawn so that it sees the
// variables SetUp set.
extern char** environ;

using imaptesting::Dovecot;
using imaptesting::MailClient;
using imaptesting::MakeMessage;

namespace {

// Path of the tarnix program under the build's binary directory.
const std::string kTarnix = TARNIX_BINARY_DIR "/bin/tarnix";

// Exit status of a run (-1 when the process did not exit normally), with its standard output and
// error.
struct Result {
    int status;
    std::string out, err;
};

class TarnixStoreImap : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips the whole test, with the reason, when Dovecot::Missing reports something missing.
        if (std::string missing = Dovecot::Missing(); !missing.empty())
            GTEST_SKIP() << missing;
        std::string pattern = platform::TempDirectory() + "tarnix-storecmd-XXXXXX";
        // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's
        // writable buffer; folder then holds the created directory.
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        folder = pattern;
        ::setenv("TARNIX_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
        server = std::make_unique<Dovecot>();
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
        imaptesting::ConfigureTarnixAccount(*server, "joe", folder);
    }
    void TearDown() override {
        // The server is stopped before the folder is removed. folder is still empty when SetUp
        // ended before mkdtemp, and then nothing is removed.
        server.reset();
        if (!folder.empty())
            std::filesystem::remove_all(folder);
    }

    // Runs tarnix with the arguments (a shell word list).
    Result tarnix(const std::string& arguments) {
        std::string out = folder + "/run.out", err = folder + "/run.err";
        // arguments goes into the shell command unquoted, so callers single-quote any word with
        // spaces. Output and error go to files in the folder and are read back after the run, and
        // standard input comes from /dev/null.
        std::string command =
            "'" + kTarnix + "' " + arguments + " >'" + out + "' 2>'" + err + "' </dev/null";
        int raw = std::system(command.c_str());
        Result run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, "", ""};
        platform::ReadWholeFile(out, run.out);
        platform::ReadWholeFile(err, run.err);
        return run;
    }

    std::string folder;
    std::unique_ptr<Dovecot> server;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(TarnixStoreImap, AccountTestSaysWhatWasFoundAndWhatIsMissing) {
    Result shown = tarnix("store account");
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(contains(shown.out, "backing      imap\n")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "fingerprint  " + server->certificate().fingerprint))
        << shown.out;
    // The shown account must never reveal the server password.
    EXPECT_FALSE(contains(shown.out, Dovecot::kPassword));

    Result tested = tarnix("store account test");
    EXPECT_EQ(tested.status, 0) << tested.err;
    for (const char* line :
         {"connection: encrypted; the certificate is the pinned one\n", "logged in as joe\n",
          "notifications: NOTIFY (one connection for all watched folders)\n", "moves: UID MOVE\n",
          "  deleted  Trash (marked by the server)\n", "  sent     Sent (marked by the server)\n",
          "  drafts   missing: \"Drafts\" is made when it is first used\n",
          "  Spam (filtered)  missing: made when the program starts\n"})
        EXPECT_TRUE(contains(tested.out, line)) << line << "\n" << tested.out;
    // Neither the output nor the error of the test may reveal the password.
    EXPECT_FALSE(contains(tested.out + tested.err, Dovecot::kPassword));
}

TEST_F(TarnixStoreImap, AnUntrustedCertificateIsRefusedWithTheFingerprintToPin) {
    // An empty fingerprint drops the pinned certificate, so the test now meets an unknown one and
    // must print the command that pins it.
    ASSERT_EQ(tarnix("store account set fingerprint=").status, 0);
    Result tested = tarnix("store account test");
    EXPECT_EQ(tested.status, 3) << tested.err;
    EXPECT_TRUE(contains(tested.err, "the server's certificate is not trusted")) << tested.err;
    EXPECT_TRUE(contains(tested.err, "tarnix store account set fingerprint=" +
                                         server->certificate().fingerprint))
        << tested.err;
    // Every store command fails the same way, and says why.
    Result folders = tarnix("store folders");
    EXPECT_EQ(folders.status, 3) << folders.err;
    EXPECT_TRUE(contains(folders.err, "not trusted")) << folders.err;
}

TEST_F(TarnixStoreImap, TheStoreCommandsWorkOnTheAccount) {
    std::string message = MakeMessage("someone@example.org", "via the front end", "fe@test", "hi");
    ASSERT_TRUE(platform::WriteFileAtomically(folder + "/message.eml", message));
    ASSERT_EQ(tarnix("store mkdir 'Spam (filtered)'").status, 0);
    Result delivered = tarnix("store deliver '" + folder + "/message.eml'");
    ASSERT_EQ(delivered.status, 0) << delivered.err;
    // The id is the first line of the delivery's output.
    std::string id = delivered.out.substr(0, delivered.out.find('\n'));

    Result folders = tarnix("store folders");
    // Inbox comes first in the folder list.
    EXPECT_EQ(folders.out.substr(0, 6), "Inbox\n");
    EXPECT_TRUE(contains(folders.out, "Spam (filtered)\n")) << folders.out;
    Result listed = tarnix("store list Inbox");
    // A listed message is one tab-separated line: id, size in bytes, From and Subject.
    EXPECT_EQ(listed.out, id + "\t" + std::to_string(message.size()) +
                              "\tFrom: someone@example.org\tSubject: via the front end\n");
    EXPECT_EQ(tarnix("store show Inbox " + id).out, message);

    // watch: another client's message is printed as it arrives.
    std::string watchOut = folder + "/watch.out";
    // exec makes the shell become tarnix, so watcher is tarnix's own process id and SIGINT reaches
    // it directly.
    std::string shell = "exec '" + kTarnix + "' store watch Inbox >'" + watchOut + "' 2>&1";
    const char* argv[] = {"sh", "-c", shell.c_str(), nullptr};
    pid_t watcher = 0;
    ASSERT_EQ(
        ::posix_spawn(&watcher, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Gives the watcher a second to start before the other client appends.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    MailClient other(*server, "joe");
    std::uint32_t uid =
        other.Append("INBOX", MakeMessage("x@example.org", "watched", "w@test", "."));
    ASSERT_NE(uid, 0u);
    std::string seen;
    // Polls every 50 ms, at most 100 times (about 5 seconds), until the watcher has printed a full
    // line.
    for (int i = 0; i < 100 && !contains(seen, "\n"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        platform::ReadWholeFile(watchOut, seen);
    }
    ::kill(watcher, SIGINT);
    int status = 0;
    ::waitpid(watcher, &status, 0);
    EXPECT_EQ(seen, "Inbox\t" + std::to_string(uid) + "\n");
    // The watcher must end on SIGINT with exit status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(tarnix("store move " + id + " Inbox 'Spam (filtered)'").status, 0);
    EXPECT_EQ(other.Subjects("Spam (filtered)"), std::vector<std::string>{"via the front end"});
    // After the move, the id no longer shows in Inbox.
    EXPECT_EQ(tarnix("store show Inbox " + id).status, 3);
}

} // namespace
