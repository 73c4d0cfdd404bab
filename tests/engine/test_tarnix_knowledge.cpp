// The knowledge files under faults, through the front end as a user runs it:
// a kill at any moment of a save, a full disk, files that cannot be read or
// that are damaged, and a lock file removed under a running writer.
#include "engine/unSpamManager.h"

#include "EngineTestSupport.h"
#include "platform/core/sysutil.h"
#include "tests/tarnix_child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using enginetest::KnowledgeFolder;
using enginetest::ReadFile;
using enginetest::WriteFile;
using tarnixtest::ChildOptions;
using tarnixtest::ChildResult;
using tarnixtest::RunTarnix;
using tarnixtest::TarnixChild;

using Files = std::map<std::string, std::string>;

// The exit status of the save's fault-injection hook.
constexpr int kFaultExitStatus = 86;

const std::vector<std::string> kKnowledgeFiles = {"spamsig.txt",   "notspamsig.txt",
                                                  "tokenlist.txt", "tokenlist.txt.lst.txt",
                                                  "blacklist.txt", "whitelist.txt"};

std::string message(const std::string& from, const std::string& subject, const std::string& body) {
    return "From: " + from + "\nSubject: " + subject + "\n\n" + body + "\n";
}

// The knowledge files of a folder that exist, with their contents.
Files knowledgeOf(const std::string& folder) {
    Files files;
    for (const auto& name : kKnowledgeFiles)
        if (fs::is_regular_file(folder + "/" + name))
            files[name] = ReadFile(folder + "/" + name);
    return files;
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

void copyFolder(const std::string& from, const std::string& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

// A message whose teaching changes every one of the six files (it was
// taught as spam before and is taught as good now), and the knowledge before
// ("old") and after ("new") teaching it.
class KnowledgeSets : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories("spam");
        fs::create_directories("good");
        for (int i = 0; i < 3; ++i)
            WriteFile("spam/" + std::to_string(i),
                      message("Seller <seller" + std::to_string(i) + "@spam.example>", "offer",
                              "cheap pills watches deal number" + std::to_string(i)));
        WriteFile("good/0", message("Friend <friend@good.example>", "lunch",
                                    "see you at noon near the station"));
        WriteFile("more.eml", message("Colleague <colleague@good.example>", "minutes",
                                      "the minutes of the meeting agenda budget"));
        fs::create_directories("old");
        ASSERT_EQ(RunTarnix({"-C", "old", "learn", "spam", "spam", "more.eml"}).status, 0);
        ASSERT_EQ(RunTarnix({"-C", "old", "learn", "good", "good"}).status, 0);
        oldFiles = knowledgeOf("old");
        ASSERT_EQ(oldFiles.size(), 6u);
        copyFolder("old", "new");
        ASSERT_EQ(RunTarnix({"-C", "new", "learn", "good", "more.eml"}).status, 0);
        newFiles = knowledgeOf("new");
        for (const auto& name : kKnowledgeFiles)
            ASSERT_NE(oldFiles[name], newFiles[name]) << name << " does not change";
    }

    // Teaches "more.eml" in a fresh copy of the old knowledge.
    ChildResult learnMore(const ChildOptions& options) {
        copyFolder("old", "k");
        return RunTarnix({"-C", "k", "learn", "good", "more.eml"}, options);
    }

    // After the next start (which finishes whatever a crash left), the
    // knowledge is the old set or the new one, and nothing else is left.
    // Answers "old" or "new".
    std::string outcome() {
        ChildResult stats = RunTarnix({"-C", "k", "stats"});
        EXPECT_EQ(stats.status, 0) << stats.err;
        Files files = knowledgeOf("k");
        std::set<std::string> expected(kKnowledgeFiles.begin(), kKnowledgeFiles.end());
        expected.insert(kKnowledgeLockFileName);
        EXPECT_EQ(namesIn("k"), expected);
        if (files == oldFiles)
            return "old";
        if (files == newFiles)
            return "new";
        std::string mixed = "mixed:";
        for (const auto& name : kKnowledgeFiles)
            mixed += " " + name +
                     (files[name] == oldFiles[name]   ? "=old"
                      : files[name] == newFiles[name] ? "=new"
                                                      : "=other");
        return mixed;
    }

    KnowledgeFolder folder;
    Files oldFiles, newFiles;
};

TEST_F(KnowledgeSets, AKillInTheMiddleOfWritingAnyFileLeavesAllOldOrAllNew) {
    // A file size limit that the write of one of the new files crosses ends
    // the process there, as a crash would.
    std::set<long long> limits;
    for (const auto& [name, data] : newFiles)
        limits.insert(static_cast<long long>(data.size()) - 1);
    for (long long limit : limits) {
        SCOPED_TRACE("killed at " + std::to_string(limit) + " bytes");
        ChildOptions options;
        options.fileSizeLimit = limit;
        options.killedByLimit = true;
        ChildResult run = learnMore(options);
        EXPECT_EQ(run.status, -SIGXFSZ) << run.err;
        EXPECT_EQ(outcome(), "old");
    }
}

TEST_F(KnowledgeSets, AKillAtEveryStepOfASaveLeavesAllOldOrAllNew) {
    int old = 0, fresh = 0, step = 1;
    for (;; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        ChildOptions options;
        options.environment = {"TARNIX_FAULT_EXIT_AT_SAVE_STEP=" + std::to_string(step)};
        ChildResult run = learnMore(options);
        if (run.status != kFaultExitStatus) {
            EXPECT_EQ(run.status, 0) << run.err; // past the last step: a whole save
            break;
        }
        std::string result = outcome();
        old += result == "old";
        fresh += result == "new";
        EXPECT_TRUE(result == "old" || result == "new") << result;
        ASSERT_LT(step, 200);
    }
    EXPECT_EQ(outcome(), "new");
    // The steps reach on both sides of the moment the set counts as written.
    EXPECT_GT(old, 0);
    EXPECT_GT(fresh, 0);
}

TEST_F(KnowledgeSets, AFullDiskLeavesAllOldFilesAndSaysWhichFileAndWhy) {
    ChildOptions options;
    options.fileSizeLimit = static_cast<long long>(newFiles["tokenlist.txt"].size()) - 1;
    ChildResult run = learnMore(options);
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("Cannot save database"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("tokenlist.txt"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(std::strerror(EFBIG)), std::string::npos) << run.err;
    EXPECT_EQ(outcome(), "old");
}

TEST_F(KnowledgeSets, AFileThatCannotBeReadIsNeverWrittenOver) {
    struct Row {
        const char* name;
        std::string file;
        bool folderInItsPlace; // else: no permission to read it
        std::string reason;
    };
    const Row rows[] = {
        {"the token table is a folder", "tokenlist.txt", true, std::strerror(EISDIR)},
        {"a signature list is a folder", "notspamsig.txt", true, std::strerror(EISDIR)},
        {"the white list may not be read", "whitelist.txt", false, std::strerror(EACCES)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        copyFolder("old", "k");
        ChildOptions options;
        if (row.folderInItsPlace) {
            fs::remove("k/" + row.file);
            fs::create_directories("k/" + row.file + "/inside");
        } else {
            // Everything else is open to the user the command runs as (the
            // user "nobody" when the test runs as root), so only the rule can
            // keep the file from being replaced.
            options.unprivileged = true;
            fs::permissions(folder.path(), fs::perms::all);
            fs::permissions("k", fs::perms::all);
            for (const auto& entry : fs::directory_iterator("k"))
                fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::group_write |
                                                  fs::perms::others_read | fs::perms::others_write);
            fs::permissions("k/" + row.file, fs::perms::none);
            fs::permissions("more.eml", fs::perms::all);
        }
        Files before = knowledgeOf("k");
        ChildResult run = RunTarnix({"-C", "k", "learn", "good", "more.eml"}, options);
        EXPECT_EQ(run.status, 3);
        EXPECT_NE(run.err.find(row.file), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(row.reason), std::string::npos) << run.err;
        fs::permissions("k/" + row.file, fs::perms::owner_all);
        EXPECT_EQ(knowledgeOf("k"), before);
        EXPECT_EQ(fs::is_directory("k/" + row.file), row.folderInItsPlace);
    }
}

// The first record's length field set to -1: loading ends before it.
std::string withBrokenFirstRecord(std::string table) {
    table.replace(12, 4, std::string("\xff\xff\xff\xff", 4));
    return table;
}

TEST_F(KnowledgeSets, ADamagedTokenTableIsKeptBesideItBeforeTheFirstSaveOverIt) {
    const std::string kept = "tokenlist.txt.damaged-" + TodayString();
    struct Row {
        const char* name;
        std::string damaged;
        bool keptCopyExists; // one of today's name is there already
        std::string keptAs;
    };
    const std::string& table = oldFiles["tokenlist.txt"];
    const Row rows[] = {
        {"cut short", table.substr(0, table.size() - 3), false, kept},
        {"negative length", withBrokenFirstRecord(table), false, kept},
        {"kept once already today", withBrokenFirstRecord(table), true, kept + ".2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        copyFolder("old", "k");
        WriteFile("k/tokenlist.txt", row.damaged);
        if (row.keptCopyExists)
            WriteFile("k/" + kept, "an earlier damaged table");
        ChildResult run = RunTarnix({"-C", "k", "learn", "good", "more.eml"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(row.keptAs), std::string::npos) << run.err;
        ASSERT_TRUE(fs::exists("k/" + row.keptAs));
        EXPECT_EQ(ReadFile("k/" + row.keptAs), row.damaged);
        if (row.keptCopyExists) {
            EXPECT_EQ(ReadFile("k/" + kept), "an earlier damaged table");
        }
        // The new table is whole: the next save keeps nothing and says nothing.
        std::set<std::string> names = namesIn("k");
        WriteFile("another.eml", message("x@good.example", "again", "another message text"));
        ChildResult again = RunTarnix({"-C", "k", "learn", "good", "another.eml"});
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(namesIn("k"), names);
    }
}

TEST_F(KnowledgeSets, ALockFileRemovedUnderARunningWriterLosesNoChangesSilently) {
    copyFolder("old", "k");
    ASSERT_EQ(::mkfifo("slow.eml", 0600), 0);
    // The first writer takes the lock, then waits for its message: once it
    // has opened the other end of the FIFO, it holds the lock.
    TarnixChild first({"-C", "k", "learn", "spam", "slow.eml"});
    int fifo = -1;
    for (int i = 0; i < 500 && fifo < 0; ++i) {
        fifo = ::open("slow.eml", O_WRONLY | O_NONBLOCK);
        if (fifo < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(fifo, 0) << "the first writer never read its message";
    fs::remove(std::string("k/") + kKnowledgeLockFileName);
    // A second writer finds no lock file, makes a new one and gets in.
    ChildResult second = RunTarnix({"-C", "k", "learn", "good", "more.eml"});
    EXPECT_EQ(second.status, 0) << second.err;
    Files afterSecond = knowledgeOf("k");
    EXPECT_EQ(afterSecond, newFiles);
    // The first one must not write its older knowledge over the second's.
    std::string text = message("late@spam.example", "late", "a late message");
    EXPECT_EQ(::write(fifo, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fifo);
    ChildResult late = first.finish();
    EXPECT_EQ(late.status, 3);
    EXPECT_NE(late.err.find(kKnowledgeLockFileName), std::string::npos) << late.err;
    EXPECT_EQ(knowledgeOf("k"), afterSecond);
}

} // namespace
