// The front end beside the running program: the engine commands carried out
// by `filtrum` on the knowledge it holds. One table of commands is run alone
// and then against the program, whose knowledge files are removed from under
// it once it has loaded them: only the program can give the same answers.
// Then the program ending in the middle of a command, two hundred commands
// at once, and a request from another user.
#include "engine/EngineRequests.h"
#include "engine/unSpamManager.h"
#include "platform/core/registry.h"
#include "platform/core/sysutil.h"
#include "tests/platform/store/storetesting.h"
#include "tests/tarnix_child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storetesting::ReadFile;
using storetesting::WriteFile;
using tarnixtest::ChildResult;
using tarnixtest::RunTarnix;
using tarnixtest::TarnixChild;

const std::string kFiltrum = TARNIX_BINARY_DIR "/bin/filtrum";
const std::string kData = TARNIX_TEST_DATA "/engine/";

const std::vector<std::string> kKnowledgeFiles = {"spamsig.txt",   "notspamsig.txt",
                                                  "tokenlist.txt", "tokenlist.txt.lst.txt",
                                                  "blacklist.txt", "whitelist.txt"};

std::string message(const std::string& from, const std::string& subject, const std::string& body) {
    return "From: " + from + "\nSubject: " + subject + "\n\n" + body + "\n";
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::map<std::string, std::string> knowledgeOf(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& name : kKnowledgeFiles)
        if (fs::exists(folder + "/" + name))
            files[name] = ReadFile(folder + "/" + name);
    return files;
}

class TarnixBesideFiltrum : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path();
        // The program's data folder, settings, store and runtime folder (its
        // single-instance mutex, its socket) are this test's own.
        fs::create_directories(root_ + "/run");
        fs::permissions(root_ + "/run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ + "/share").c_str(), 1);
        ::setenv("TARNIX_REGISTRY_DIR", (root_ + "/registry").c_str(), 1);
        ::setenv("MAILDIR", (root_ + "/Maildir").c_str(), 1);
        data_ = root_ + "/share/tarnix";
        fs::create_directories(data_);
        copyKnowledgeTo(data_);
        mail_ = root_ + "/mail";
        fs::create_directories(mail_);
    }
    void TearDown() override {
        if (pid_ > 0)
            stopFiltrum(SIGKILL);
    }

    static void copyKnowledgeTo(const std::string& folder) {
        fs::create_directories(folder);
        for (const auto& entry : fs::directory_iterator(kData + "knowledge"))
            fs::copy_file(entry.path(), fs::path(folder) / entry.path().filename(),
                          fs::copy_options::overwrite_existing);
    }
    std::string mail(const std::string& name, const std::string& text) {
        WriteFile(mail_ + "/" + name, text);
        return mail_ + "/" + name;
    }

    // Starts filtrum and waits until it takes requests: the end of its
    // start-up (the white list offer, due again, is its last step).
    void startFiltrum() {
        RegWriteString(kSettingsKey, "whitelistbuilt", "0");
        char* argv[] = {const_cast<char*>(kFiltrum.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, (root_ + "/filtrum.err").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        ASSERT_EQ(posix_spawn(&pid_, kFiltrum.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_TRUE(waitUntil([] {
            return RegReadString(kSettingsKey, "whitelistbuilt", "") == "1";
        })) << ReadFile(root_ + "/filtrum.err");
    }
    // Ends filtrum with the signal; answers its exit status (-1: by a signal).
    int stopFiltrum(int signal) {
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string filtrumLog() const { return ReadFile(root_ + "/filtrum.err"); }

    storetesting::TempDir dir_;
    std::string root_, data_, mail_;
    pid_t pid_ = -1;
};

struct Case {
    const char* name;
    std::vector<std::string> args; // after -C FOLDER
    std::string input;
};

TEST_F(TarnixBesideFiltrum, EveryCommandAnswersAsAloneOnTheKnowledgeTheProgramHolds) {
    const std::string bayes = kData + "analyze-bayes.eml";
    const std::string bayesText = ReadFile(bayes);
    const std::string good = mail("good.eml", message("Friend@Good.Example", "lunch", "see you"));
    const std::string black = mail("black.eml", message("<spammer@bad.example>", "hi", "x"));
    const std::string bare = mail("bare.eml", "no separator at all");
    const std::string broken = mail("broken.eml", "Subject: x\n\nbegin 644 a.txt\nM~~~~\nend\n");
    const std::string taught = mail("taught.eml", message("<new@spam.example>", "deal", "buy"));
    fs::create_directories(mail_ + "/good");
    fs::create_directories(mail_ + "/spam");
    for (int i = 0; i < 3; ++i) {
        WriteFile(mail_ + "/good/" + std::to_string(i),
                  message("friend@good.example", "notes", "agenda meeting " + std::to_string(i)));
        WriteFile(mail_ + "/spam/" + std::to_string(i),
                  message("x@spam.example", "offer", "cheap pills " + std::to_string(i)));
    }
    const std::vector<Case> cases = {
        {"classify, Bayesian verdict", {"classify", bayes}, ""},
        {"classify, white and black list", {"classify", good, black}, ""},
        {"classify, no separator", {"classify", bare}, ""},
        {"classify, broken uuencoded block", {"classify", broken, good}, ""},
        {"classify from standard input", {"classify", "-"}, bayesText},
        {"classify from standard input, broken block", {"classify", "-"}, ReadFile(broken)},
        {"passthrough", {"classify", "--passthrough", "-"}, bayesText},
        {"passthrough, too large", {"classify", "--passthrough", "-"}, std::string(300001, 'x')},
        {"analyze", {"analyze", bayes}, ""},
        {"analyze, broken block", {"analyze", broken}, ""},
        {"stats", {"stats"}, ""},
        {"learn", {"learn", "spam", taught}, ""},
        {"classify what was taught", {"classify", taught}, ""},
        {"teach", {"teach", mail_ + "/good", mail_ + "/spam"}, ""},
        {"stats after teaching", {"stats"}, ""},
    };
    auto runAll = [&](const std::string& folder) {
        std::vector<ChildResult> results;
        for (const Case& row : cases) {
            std::vector<std::string> args = {"-C", folder};
            args.insert(args.end(), row.args.begin(), row.args.end());
            results.push_back(RunTarnix(args, {}, row.input));
        }
        return results;
    };

    const std::string alone = root_ + "/alone";
    copyKnowledgeTo(alone);
    const std::vector<ChildResult> expected = runAll(alone);

    startFiltrum();
    // Whatever a command finds from here on, it can only have from the program.
    for (const auto& name : kKnowledgeFiles)
        fs::remove(data_ + "/" + name);
    const std::vector<ChildResult> answered = runAll(data_);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(answered[i].status, expected[i].status);
        EXPECT_EQ(answered[i].out, expected[i].out);
        EXPECT_EQ(answered[i].err, expected[i].err);
    }
    // Classifying and analysing counted nothing in the program.
    std::this_thread::sleep_for(3500ms); // one heartbeat: it would have written the counters
    EXPECT_EQ(RegReadString(kSettingsKey, "scanCount", "0"), "0");
    // What was taught was saved by the program as it was taught alone.
    EXPECT_EQ(stopFiltrum(SIGTERM), 0);
    EXPECT_EQ(knowledgeOf(data_), knowledgeOf(alone));
    EXPECT_EQ(knowledgeOf(alone).size(), kKnowledgeFiles.size());
}

// Runs `tarnix ARGS`, one of whose message files is the FIFO: once the
// command waits there, `meanwhile` runs, and then the message is written.
ChildResult runWaitingOnFifo(const std::vector<std::string>& args, const std::string& fifo,
                             const std::string& text, const std::function<void()>& meanwhile) {
    TarnixChild child(args);
    int fd = -1;
    for (int i = 0; i < 1000 && fd < 0; ++i) {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(fd, 0) << "the command never opened its message";
    meanwhile();
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, 0);
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    return child.finish();
}

TEST_F(TarnixBesideFiltrum, AProgramEndingMidCommandLeavesItToGoOnAloneOrToSaySo) {
    const std::string bayes = kData + "analyze-bayes.eml";
    const std::string fifo = mail_ + "/slow.eml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string first = mail("first.eml", message("<one@spam.example>", "a", "one"));
    const std::string last = mail("last.eml", message("<three@spam.example>", "c", "three"));
    const std::string slow = message("<two@spam.example>", "b", "two");

    // Judging changes nothing: the rest is judged alone, on what the program saved.
    startFiltrum();
    ChildResult judged = runWaitingOnFifo({"classify", bayes, fifo, bayes}, fifo, slow,
                                          [&] { EXPECT_EQ(stopFiltrum(SIGTERM), 0); });
    EXPECT_EQ(judged.status, 0) << judged.err;
    const std::string line = bayes + "\tspam\t0.972973 = SPAM probability\n";
    EXPECT_EQ(judged.out, line + fifo + "\tgood\t0.5 = SPAM probability\n" + line);

    // Ended while the first message was still being read: nothing was
    // changed, and the command teaches alone once the program has gone.
    startFiltrum();
    ChildResult alone = runWaitingOnFifo({"learn", "spam", fifo, last}, fifo, slow,
                                         [&] { EXPECT_EQ(stopFiltrum(SIGTERM), 0); });
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.err, "");
    EXPECT_NE(ReadFile(data_ + "/blacklist.txt").find("two@spam.example"), std::string::npos);
    EXPECT_NE(ReadFile(data_ + "/blacklist.txt").find("three@spam.example"), std::string::npos);

    // Ended after the first message was taught: the command says how far it got.
    startFiltrum();
    ChildResult cut = runWaitingOnFifo({"learn", "spam", first, fifo, last}, fifo, slow,
                                       [&] { EXPECT_EQ(stopFiltrum(SIGTERM), 0); });
    EXPECT_EQ(cut.status, 3);
    EXPECT_EQ(cut.err, "tarnix: filtrum ended before this command was done: 1 of 3 messages were "
                       "taught (filtrum saves what it learned as it ends); run the command again "
                       "to teach the rest (messages taught already are skipped)\n");
    // The program saved the first as it ended.
    EXPECT_NE(ReadFile(data_ + "/blacklist.txt").find("one@spam.example"), std::string::npos);
}

// While a command's teaching is under way in the program (its batch open,
// the command reading its next message), the program goes on filtering and
// counting what arrives.
TEST_F(TarnixBesideFiltrum, TeachingThroughTheProgramLeavesItsInboxWatchWorking) {
    const std::string fifo = mail_ + "/slow.eml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string first = mail("first.eml", message("<one@spam.example>", "a", "one"));
    startFiltrum();
    const std::string maildir = root_ + "/Maildir";
    const std::string spam = message("<spammer@bad.example>", "hi", "on the black list");
    bool filtered = false;
    ChildResult taught = runWaitingOnFifo(
        {"learn", "spam", first, fifo}, fifo, message("<two@spam.example>", "b", "two"), [&] {
            WriteFile(maildir + "/tmp/arrived", spam);
            ASSERT_EQ(
                ::rename((maildir + "/tmp/arrived").c_str(), (maildir + "/new/arrived").c_str()),
                0);
            filtered = waitUntil([&] {
                std::error_code error;
                return !fs::is_empty(maildir + "/.Spam (filtered)/new", error) && !error;
            });
        });
    EXPECT_TRUE(filtered) << "the arrival waited for the command's teaching";
    EXPECT_EQ(taught.status, 0) << taught.err;
    EXPECT_TRUE(waitUntil([] { return RegReadString(kSettingsKey, "scanCount", "") == "1"; }));
    EXPECT_EQ(stopFiltrum(SIGTERM), 0);
    EXPECT_NE(ReadFile(data_ + "/blacklist.txt").find("two@spam.example"), std::string::npos);
}

TEST_F(TarnixBesideFiltrum, TwoHundredCommandsAtOnceAreAllAnswered) {
    const std::string bayes = kData + "analyze-bayes.eml";
    startFiltrum();
    for (const auto& name : kKnowledgeFiles)
        fs::remove(data_ + "/" + name); // answers from the files would differ
    std::vector<std::unique_ptr<TarnixChild>> children;
    for (int i = 0; i < 200; ++i)
        children.push_back(
            std::make_unique<TarnixChild>(std::vector<std::string>{"classify", bayes}));
    int answered = 0;
    for (auto& child : children) {
        ChildResult result = child->finish();
        EXPECT_EQ(result.err, "");
        answered +=
            result.status == 0 && result.out == bayes + "\tspam\t0.972973 = SPAM probability\n";
    }
    EXPECT_EQ(answered, 200);
    EXPECT_EQ(stopFiltrum(SIGTERM), 0);
}

TEST_F(TarnixBesideFiltrum, ARequestFromAnotherUserIsRefused) {
    uid_t nobody = 0;
    gid_t nogroup = 0;
    if (!tarnixtest::NobodyIds(nobody, nogroup))
        GTEST_SKIP() << "needs root to connect as another user";
    startFiltrum();
    struct stat folder {};
    ASSERT_EQ(::stat(data_.c_str(), &folder), 0);
    const std::string sockets = enginewire::SocketFolder();
    const std::string socket = sockets + "/" + enginewire::SocketName(folder.st_dev, folder.st_ino);
    ASSERT_TRUE(fs::exists(socket));
    // Only the folders' modes keep others away; opened up, the credentials must.
    const std::string runtime = fs::path(sockets).parent_path().string();
    ::chmod(root_.c_str(), 0755);
    ::chmod(runtime.c_str(), 0755);
    ::chmod(sockets.c_str(), 0755);
    ::chmod(socket.c_str(), 0777);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(nogroup) != 0 || ::setuid(nobody) != 0)
            ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(11);
        enginewire::Request hello{enginewire::Kind::Hello, false,
                                  std::to_string(enginewire::kVersion)};
        enginewire::SendFrame(fd, enginewire::Encode(hello), enginewire::kForever);
        std::uint16_t kind = 0;
        std::string payload;
        // Refused: the connection ends without an answer.
        const auto result = enginewire::ReceiveFrame(
            fd, kind, payload, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        ::_exit(result == enginewire::IoResult::Closed ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(sockets.c_str(), 0700);
    ::chmod(runtime.c_str(), 0700);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    EXPECT_TRUE(waitUntil([&] {
        return filtrumLog().find("refused a request from uid " + std::to_string(nobody)) !=
               std::string::npos;
    })) << filtrumLog();
    EXPECT_EQ(stopFiltrum(SIGTERM), 0);
}

} // namespace
