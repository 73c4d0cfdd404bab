// The real program, started as a user starts it: its own home, data folder,
// runtime folder, settings and mail store, no display. Other processes
// deliver mail the Maildir way, send commands and move messages as a mail
// client does, and the test watches the folders, the knowledge files and
// the settings.
#include "engine/unSpamSig.h"
#include "platform/core/registry.h"
#include "platform/win/toolbar.h"
#include "tests/platform/store/storetesting.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storetesting::ReadFile;
using storetesting::WriteFile;

const std::string kFiltrum = TARNIX_BINARY_DIR "/bin/filtrum";
const std::string kTarnix = TARNIX_BINARY_DIR "/bin/tarnix";

std::string message(const std::string& from, const std::string& subject, const std::string& body) {
    return "From: " + from + "\nSubject: " + subject + "\n\n" + body + "\n";
}
const std::string kSpam = message("Deals <deals@spam.example>", "Cheap pills", "Buy pills now.");
const std::string kGood = message("Anna <anna@friends.example>", "lunch", "See you at noon?");

// Polls until `done` holds; false when `limit` passed first (a safety net
// against hangs, not a measurement: the benchmarks measure).
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class Filtrum : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string root = dir_.path();
        environment_ = {
            "HOME=" + root + "/home",
            "XDG_CONFIG_HOME=" + root + "/home/.config",
            "XDG_DATA_HOME=" + root + "/home/.local/share",
            "XDG_RUNTIME_DIR=" + root + "/run",
            "TARNIX_REGISTRY_DIR=" + root + "/registry",
            "MAILDIR=" + root + "/Maildir",
            "QT_QPA_PLATFORM=offscreen",
            "LC_ALL=C",
            "PATH=/usr/bin:/bin",
        };
        fs::create_directories(root + "/home");
        fs::create_directories(root + "/run");
        fs::permissions(root + "/run", fs::perms::owner_all, fs::perm_options::replace);
        data_ = root + "/home/.local/share/tarnix";
        maildir_ = root + "/Maildir";
        // This process reads the program's settings.
        ::setenv("TARNIX_REGISTRY_DIR", (root + "/registry").c_str(), 1);
    }
    void TearDown() override {
        for (pid_t pid : running_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Starts a program of the build with the test's environment; standard
    // error goes to `errFile`.
    pid_t spawn(const std::string& program, std::vector<std::string> args,
                const std::string& errFile) {
        args.insert(args.begin(), program);
        std::vector<char*> argv, envp;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (auto& entry : environment_)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    // Runs a program to its end; answers its exit status (-1: killed, or
    // still running after the limit).
    int run(const std::string& program, const std::vector<std::string>& args,
            std::chrono::milliseconds limit = 20s) {
        pid_t pid = spawn(program, args, dir_.path() + "/run.err");
        return finish(pid, limit);
    }
    int finish(pid_t pid, std::chrono::milliseconds limit = 20s) {
        int status = 0;
        if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int tarnix(const std::vector<std::string>& args) { return run(kTarnix, args); }

    // Starts filtrum and waits for the end of its start-up: the one-time
    // white list offer, due again, is the last thing it does.
    pid_t startFiltrum() {
        RegWriteString(platform::kProgramKey, "whitelistbuilt", "0");
        pid_t pid = spawn(kFiltrum, {}, dir_.path() + "/filtrum.err");
        running_.insert(pid);
        EXPECT_TRUE(waitUntil([] {
            return RegReadString(platform::kProgramKey, "whitelistbuilt", "") == "1";
        })) << ReadFile(dir_.path() + "/filtrum.err");
        return pid;
    }
    int stop(pid_t pid, int signal) {
        ::kill(pid, signal);
        running_.erase(pid);
        return finish(pid);
    }

    std::string folder(const std::string& name) const {
        return name == "Inbox" ? maildir_ : maildir_ + "/." + name;
    }
    // The texts in a folder, read from its files.
    std::multiset<std::string> texts(const std::string& name) const {
        std::multiset<std::string> found;
        for (const char* sub : {"/new", "/cur"}) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(folder(name) + sub, error))
                found.insert(ReadFile(entry.path().string()));
        }
        return found;
    }
    // Delivers from another process: write into tmp/, rename into new/.
    void deliver(const std::string& name, const std::string& text) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string temp = maildir_ + "/tmp/" + name;
            int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size()) ||
                ::close(fd) != 0 ||
                ::rename(temp.c_str(), (maildir_ + "/new/" + name).c_str()) != 0)
                ::_exit(1);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Moves the message with this text from one folder to another, as a mail
    // client deletes or files it: a rename, from another process.
    void moveAsMailClient(const std::string& text, const std::string& from, const std::string& to) {
        std::string source;
        for (const char* sub : {"/new", "/cur"})
            for (const auto& entry : fs::directory_iterator(folder(from) + sub))
                if (ReadFile(entry.path().string()) == text)
                    source = entry.path().string();
        ASSERT_FALSE(source.empty()) << "not in " << from;
        const std::string target =
            folder(to) + "/cur/" + fs::path(source).filename().string() + ":2,S";
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            ::_exit(::rename(source.c_str(), target.c_str()) == 0 ? 0 : 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string knowledge(const std::string& file) const {
        std::string data;
        platform::ReadWholeFile(data_ + "/" + file, data);
        return data;
    }
    static std::string signatureOf(const std::string& text) {
        return TSpamSigniture::Signature(text.substr(text.find("\n\n")));
    }
    static std::string setting(const char* name) {
        return RegReadString(platform::kProgramKey, name, "");
    }
    std::string writeMessage(const std::string& name, const std::string& text) {
        const std::string path = dir_.path() + "/" + name;
        WriteFile(path, text);
        return path;
    }

    storetesting::TempDir dir_;
    std::vector<std::string> environment_;
    std::string data_, maildir_;
    std::set<pid_t> running_;
};

TEST_F(Filtrum, FiltersWhatArrivesAndCountsIt) {
    ASSERT_EQ(tarnix({"learn", "spam", writeMessage("spam.eml", kSpam)}), 0);
    startFiltrum();
    deliver("1.spam", kSpam);
    deliver("2.good", kGood);
    EXPECT_TRUE(waitUntil([&] { return texts("Spam (filtered)").count(kSpam) == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(texts("Inbox"), std::multiset<std::string>{kGood});
    EXPECT_TRUE(waitUntil([] { return setting("scanCount") == "2"; }));
    EXPECT_EQ(setting("spamCount"), "1");
}

TEST_F(Filtrum, MarksTeachThroughTheDeletedFolder) {
    const pid_t pid = startFiltrum();
    deliver("1", kSpam);
    ASSERT_TRUE(waitUntil([] { return setting("scanCount") == "1"; }));
    ASSERT_EQ(tarnix({"send", "spam"}), 0);
    moveAsMailClient(kSpam, "Inbox", "Deleted Items");
    EXPECT_TRUE(waitUntil([&] { return texts("Spam").count(kSpam) == 1; }));
    EXPECT_TRUE(waitUntil([&] { return knowledge("spamsig.txt") == signatureOf(kSpam) + "\r\n"; }));

    ASSERT_EQ(tarnix({"send", "notspam"}), 0);
    moveAsMailClient(kSpam, "Spam", "Deleted Items");
    // Back in the Inbox, where it is classified again (now as good mail).
    EXPECT_TRUE(waitUntil([&] { return texts("Inbox").count(kSpam) == 1; }));
    EXPECT_TRUE(
        waitUntil([&] { return knowledge("notspamsig.txt") == signatureOf(kSpam) + "\r\n"; }));
    EXPECT_TRUE(waitUntil([] { return setting("scanCount") == "2"; }));
    EXPECT_EQ(knowledge("spamsig.txt"), "");
    EXPECT_EQ(setting("spamCount"), "0"); // unknown before it was marked
    EXPECT_EQ(stop(pid, SIGTERM), 0);
}

TEST_F(Filtrum, ASecondStartEndsAtOnceAndATermSignalSavesWhatWasJustTaught) {
    const pid_t pid = startFiltrum();
    EXPECT_EQ(run(kFiltrum, {}, 10s), 0);
    EXPECT_EQ(::kill(pid, 0), 0); // the first runs on
    deliver("1", kSpam);
    ASSERT_TRUE(waitUntil([] { return setting("scanCount") == "1"; }));

    ASSERT_EQ(tarnix({"send", "spam"}), 0);
    moveAsMailClient(kSpam, "Inbox", "Deleted Items");
    ASSERT_TRUE(waitUntil([&] { return texts("Spam").count(kSpam) == 1; }));
    // Taught a moment ago: the heartbeat's deferred save has not written it yet.
    EXPECT_EQ(knowledge("spamsig.txt"), "");
    EXPECT_EQ(stop(pid, SIGTERM), 0);
    EXPECT_EQ(knowledge("spamsig.txt"), signatureOf(kSpam) + "\r\n");
    EXPECT_NE(knowledge("blacklist.txt").find("deals@spam.example"), std::string::npos);
    // SIGINT ends it the same way.
    const pid_t again = startFiltrum();
    EXPECT_EQ(stop(again, SIGINT), 0);
}

TEST_F(Filtrum, AChangingFrontEndCommandIsRefusedWhileTheProgramRuns) {
    const pid_t pid = startFiltrum();
    const std::string spam = writeMessage("spam.eml", kSpam);
    const std::string err = dir_.path() + "/run.err";
    fs::remove(err);
    EXPECT_EQ(tarnix({"learn", "spam", spam}), 3);
    EXPECT_NE(ReadFile(err).find("is in use by filtrum or another tarnix process; nothing was "
                                 "done"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(data_ + "/spamsig.txt"));
    EXPECT_EQ(tarnix({"stats"}), 0); // reading needs no lock
    EXPECT_EQ(stop(pid, SIGTERM), 0);
    EXPECT_EQ(tarnix({"learn", "spam", spam}), 0);
}

// Deliveries go on while the program is killed: every message is in exactly
// one folder, once.
TEST_F(Filtrum, AKillDuringDeliveriesLosesAndDoublesNothing) {
    ASSERT_EQ(tarnix({"learn", "spam", writeMessage("spam.eml", kSpam)}), 0);
    const pid_t pid = startFiltrum();
    std::multiset<std::string> sent;
    for (int i = 0; i < 60; ++i) {
        // The sender is on the black list: every spam is caught, whatever its body.
        const std::string text =
            i % 2 ? message("deals@spam.example", "offer", "offer " + std::to_string(i))
                  : message("anna@friends.example", "note", "note " + std::to_string(i));
        deliver("m" + std::to_string(i), text);
        sent.insert(text);
        if (i == 30) {
            ::kill(pid, SIGKILL);
            running_.erase(pid);
            finish(pid);
        }
        std::this_thread::sleep_for(5ms);
    }
    std::multiset<std::string> found = texts("Inbox");
    found.merge(texts("Spam (filtered)"));
    EXPECT_EQ(found, sent);
    EXPECT_GT(texts("Spam (filtered)").size(), 0u);
    // Restarted, it carries on with what arrives from then on.
    startFiltrum();
    deliver("after", message("deals@spam.example", "offer", "after the restart"));
    EXPECT_TRUE(waitUntil([&] {
        return texts("Spam (filtered)")
                   .count(message("deals@spam.example", "offer", "after the restart")) == 1;
    }));
}

} // namespace
