// The engine commands of the front end, run as the built program.
#include "engine/unSpamManager.h"

#include "EngineTestSupport.h"
#include "platform/core/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using enginetest::KnowledgeFolder;
using enginetest::ReadFile;
using enginetest::WriteFile;

// Ends in a slash, so a file name can be appended to it directly.
const std::string kData = TARNIX_TEST_DATA "/engine/";
const std::string kTarnix = TARNIX_BINARY_DIR "/bin/tarnix";

// status is the exit code, or -1 when the process did not exit normally, for example when a signal
// killed it.
struct Result {
    int status;
    std::string out, err;
};

// Runs tarnix with the arguments (a shell word list) in the current folder,
// with XDG_DATA_HOME set to `dataHome` when one is given.
Result tarnix(const std::string& arguments, const std::string& dataHome = "") {
    // The arguments are pasted in unquoted, so the caller's own quoting decides how they split
    // into words. Standard input comes from /dev/null, so a command that reads input sees end of
    // file at once instead of waiting.
    std::string command = (dataHome.empty() ? "" : "XDG_DATA_HOME='" + dataHome + "' ") + "'" +
                          kTarnix + "' " + arguments + " >run.out 2>run.err </dev/null";
    // std::system returns a wait status; WIFEXITED and WEXITSTATUS take the exit code out of it.
    int raw = std::system(command.c_str());
    Result run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile("run.out"), ReadFile("run.err")};
    // The capture files are removed after each run, so none are left in the current folder.
    fs::remove("run.out");
    fs::remove("run.err");
    return run;
}

// The smallest message the parser takes: two headers, a blank line, then the body, with LF line
// ends.
std::string message(const std::string& from, const std::string& subject, const std::string& body) {
    return "From: " + from + "\nSubject: " + subject + "\n\n" + body + "\n";
}

// copy_file fails if the target file already exists, so the folder must be new or empty.
void copyKnowledgeTo(const std::string& folder) {
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(kData + "knowledge"))
        fs::copy_file(entry.path(), fs::path(folder) / entry.path().filename());
}

// Names and contents of the files of a folder.
std::map<std::string, std::string> filesOf(const std::string& folder) {
    // Keyed by file name, so comparing two snapshots also catches a file that was added or
    // removed.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = ReadFile(entry.path().string());
    return files;
}

// The program's counters in the settings, which the front end never writes.
class CountersUntouched {
public:
    // The destructor runs when the test body ends, so the check covers every command the test ran.
    CountersUntouched() { RegWriteString(kSettingsKey, "scanCount", "sentinel"); }
    ~CountersUntouched() { EXPECT_EQ(RegReadString(kSettingsKey, "scanCount", ""), "sentinel"); }
};

// Exit status 0 means spam, 1 means not spam, and 3 means the file could not be read. The spam
// report must match the stored report byte for byte.
TEST(TarnixAnalyze, PrintsTheReportBytesAndExitsWithTheVerdict) {
    KnowledgeFolder folder;
    CountersUntouched counters;
    copyKnowledgeTo("k");
    auto before = filesOf("k");
    Result spam = tarnix("-C k analyze '" + kData + "analyze-bayes.eml'");
    EXPECT_EQ(spam.status, 0);
    EXPECT_EQ(spam.out, ReadFile(kData + "analyze-bayes.report.txt"));
    EXPECT_EQ(spam.err, "");

    WriteFile("good.eml", message("friend@good.example", "lunch", "see you"));
    // A file with no blank line between headers and body produces no report, yet still exits 1.
    WriteFile("none.eml", "no separator at all");
    Result good = tarnix("-C k analyze good.eml");
    EXPECT_EQ(good.status, 1);
    // Report lines end in CR LF even though the message uses LF.
    EXPECT_NE(good.out.find("Final decision: It is not a spam! (based on white list)\r\n"),
              std::string::npos);
    Result empty = tarnix("-C k analyze none.eml");
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "");
    Result missing = tarnix("-C k analyze absent.eml");
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("absent.eml"), std::string::npos);
    // Reading only: no knowledge file changed, no counter written.
    EXPECT_EQ(filesOf("k"), before);
}

// Each line holds the name, verdict and reason, separated by tabs. A message that fails only
// writes an error line, and the later files are still classified. A failure anywhere makes the
// status 3; otherwise the status follows the last message: 1 when black.eml comes first and
// good.eml last, 0 the other way round. No files at all gives usage status 2.
TEST(TarnixClassify, PrintsOneLinePerMessageAndGoesOnAfterAFailure) {
    KnowledgeFolder folder;
    copyKnowledgeTo("k");
    WriteFile("good.eml", message("friend@good.example", "lunch", "see you"));
    WriteFile("black.eml", message("Bad <spammer@bad.example>", "hi", "x"));
    // A uuencoded body with a line that cannot be decoded, which makes parsing fail.
    WriteFile("broken.eml", "Subject: x\n\nbegin 644 a.txt\nM~~~~\nend\n");
    Result run =
        tarnix("-C k classify good.eml broken.eml black.eml '" + kData + "analyze-bayes.eml'");
    EXPECT_EQ(run.out, "good.eml\tgood\tNot spam, based on white list\n"
                       "black.eml\tspam\tSpam, based on black list\n" +
                           kData + "analyze-bayes.eml\tspam\t0.972973 = SPAM probability\n");
    EXPECT_EQ(run.err, "tarnix: broken.eml: Oops...\n");
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(tarnix("-C k classify black.eml good.eml").status, 1);
    EXPECT_EQ(tarnix("-C k classify good.eml black.eml").status, 0);
    EXPECT_EQ(tarnix("-C k classify").status, 2);
}

// A plain folder gives its files except hidden ones; a maildir gives cur and new but not tmp. That
// is 3 spam messages (plain/1, plain/2, one.eml) and 2 good ones, each adding its sender to a
// list. The list files come out sorted with CRLF line ends.
TEST(TarnixLearn, TeachesFilesFoldersAndMaildirsAndWritesTheKnowledge) {
    KnowledgeFolder folder;
    CountersUntouched counters;
    fs::create_directories("k");
    fs::create_directories("plain");
    fs::create_directories("box/cur");
    fs::create_directories("box/new");
    fs::create_directories("box/tmp");
    WriteFile("plain/1", message("a@spam.example", "offer", "cheap pills"));
    WriteFile("plain/2", message("b@spam.example", "offer", "cheap watches"));
    WriteFile("plain/.hidden", message("c@spam.example", "offer", "not read"));
    WriteFile("box/cur/1:2,S", message("friend@good.example", "lunch", "see you"));
    WriteFile("box/new/2", message("boss@good.example", "plan", "meeting notes"));
    WriteFile("box/tmp/3", message("half@good.example", "x", "being delivered"));
    WriteFile("one.eml", message("d@spam.example", "deal", "buy now"));

    Result spam = tarnix("-C k learn spam plain one.eml");
    EXPECT_EQ(spam.status, 0) << spam.err;
    EXPECT_EQ(spam.err, "");
    Result good = tarnix("-C k learn good box");
    EXPECT_EQ(good.status, 0) << good.err;
    Result stats = tarnix("-C k stats");
    EXPECT_EQ(stats.out, "spam signatures: 3\ngood signatures: 2\ntokens: 17\nblack list: 3\n"
                         "white list: 2\n");
    EXPECT_EQ(ReadFile("k/blacklist.txt"),
              "a@spam.example\r\nb@spam.example\r\nd@spam.example\r\n");
    EXPECT_EQ(ReadFile("k/whitelist.txt"), "boss@good.example\r\nfriend@good.example\r\n");
    EXPECT_TRUE(fs::exists("k/tokenlist.txt.lst.txt"));

    // A path that does not exist gives status 3; an unknown category ("maybe") gives usage status
    // 2.
    Result bad = tarnix("-C k learn spam nowhere");
    EXPECT_EQ(bad.status, 3);
    EXPECT_EQ(bad.err, "tarnix: nowhere: no such file or folder\n");
    EXPECT_EQ(tarnix("-C k learn maybe plain").status, 2);
}

TEST(TarnixLearn, RefusesWhileAnotherProcessHoldsTheLock) {
    KnowledgeFolder folder;
    copyKnowledgeTo("k");
    auto before = filesOf("k");
    WriteFile("one.eml", message("d@spam.example", "deal", "buy now"));
    {
        // The lock is taken in this test process, so tarnix sees it held by someone else until the
        // block ends.
        platform::FileLock held(std::string("k/") + kKnowledgeLockFileName);
        ASSERT_TRUE(held.locked());
        for (const char* command : {"learn spam one.eml", "teach k k"}) {
            Result run = tarnix(std::string("-C k ") + command);
            EXPECT_EQ(run.status, 3) << command;
            EXPECT_EQ(run.err, "tarnix: the knowledge in k is in use by filtrum or another "
                               "tarnix process; nothing was done\n");
        }
        // Reading needs no lock.
        EXPECT_EQ(tarnix("-C k stats").status, 0);
    }
    // Taking the lock creates an empty lock file, which the later snapshot must include.
    before[kKnowledgeLockFileName] = "";
    EXPECT_EQ(filesOf("k"), before);
    EXPECT_EQ(tarnix("-C k learn spam one.eml").status, 0);
}

// Without -C the front end works where the program keeps its knowledge,
// making that folder on first use.
TEST(TarnixLearn, UsesTheProgramsDataFolderByDefault) {
    KnowledgeFolder folder;
    WriteFile("one.eml", message("d@spam.example", "deal", "buy now"));
    const std::string data = (folder.path() / "data").string();
    // XDG_DATA_HOME points at a folder that does not exist yet; the knowledge must end up in its
    // tarnix subfolder.
    Result run = tarnix("learn spam '" + (folder.path() / "one.eml").string() + "'", data);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(ReadFile(data + "/tarnix/blacklist.txt").find("d@spam.example"), std::string::npos);
    EXPECT_FALSE(fs::exists("blacklist.txt"));
    EXPECT_NE(tarnix("stats", data).out.find("black list: 1\n"), std::string::npos);
}

// The broken message makes the status 3, but the other six messages are still taught.
TEST(TarnixTeach, TeachesBothFoldersAndPrunesQuietlyOffATerminal) {
    KnowledgeFolder folder;
    fs::create_directories("good");
    fs::create_directories("spam");
    for (int i = 0; i < 3; ++i) {
        WriteFile(
            "good/" + std::to_string(i),
            message("friend@good.example", "notes", "meeting agenda unique" + std::to_string(i)));
        WriteFile("spam/" + std::to_string(i),
                  message("x@spam.example", "offer", "cheap pills once" + std::to_string(i)));
    }
    WriteFile("spam/broken", "Subject: x\n\nbegin 644 a.txt\nM~~~~\nend\n");
    fs::create_directories("k");
    Result run = tarnix("-C k teach good spam");
    EXPECT_EQ(run.status, 3); // one message could not be parsed
    EXPECT_EQ(run.err, "tarnix: spam/broken: Oops...\n");
    // Tokens of a single message ("unique0", "once1", ...) are pruned; the
    // shared ones stay.
    TSortedTextList black, white;
    TMemoryCounters counters;
    // Init loads the knowledge from the current folder, so the test moves into k and back.
    fs::current_path("k");
    TSpamManager manager(counters, black, white);
    manager.Init();
    fs::current_path("..");
    EXPECT_EQ(manager.SpamSignatureCount(), 3);
    EXPECT_EQ(manager.GoodSignatureCount(), 3);
    // The manager's lock is held while its Bayes table is queried.
    std::lock_guard lock(manager.Lock());
    EXPECT_TRUE(manager.Bayes().FindToken("agenda").Found);
    EXPECT_TRUE(manager.Bayes().FindToken("From*spam.example").Found);
    EXPECT_FALSE(manager.Bayes().FindToken("unique0").Found);
    // "cheap" is in all three spam bodies, so its spam count is 3.
    EXPECT_EQ(manager.Bayes().Token(manager.Bayes().FindToken("cheap").Index).SpamCount, 3);
}

} // namespace
