// The store commands of the front end under faults: a full disk during a
// move and a delivery, and the errors a user must be told the cause of.
#include "tests/platform/store/storetesting.h"
#include "tests/tarnix_child.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using storetesting::ReadFile;
using storetesting::WriteFile;
using tarnixtest::ChildOptions;
using tarnixtest::ChildResult;
using tarnixtest::RunTarnix;

// Counts the entries directly in dir, not those below it. std::filesystem::directory_iterator
// throws on a directory that does not exist, so a count of 0 also proves the directory is there.
std::size_t filesIn(const std::string& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir))
        ++n;
    return n;
}

// True when text appears anywhere in the child's standard error, which is where every case here
// looks for the cause.
bool says(const ChildResult& run, const std::string& text) {
    return run.err.find(text) != std::string::npos;
}

TEST(TarnixStoreMove, AFullDiskInTheTargetsIdListFailsTheMoveAndKeepsTheMessageReadable) {
    storetesting::ScopedMaildir maildir;
    // Spam must exist before the move. The delivery then puts m.eml in Inbox, and its output "1\n"
    // is the id that the move and show refer to.
    ASSERT_EQ(RunTarnix({"store", "mkdir", "Spam"}).status, 0);
    const std::string text = "Subject: buy\n\ncheap\n";
    WriteFile(maildir.root() + "/m.eml", text);
    ChildResult delivered = RunTarnix({"store", "deliver", maildir.root() + "/m.eml"});
    ASSERT_EQ(delivered.status, 0) << delivered.err;
    ASSERT_EQ(delivered.out, "1\n");
    // The target's id list has grown past what the "disk" still takes.
    std::string list = "tarnix-uidlist 1 1\n";
    // Pads the list to at least 64 KiB, twice the child's 32 KiB file size limit below, so writing
    // the list back at this size is refused with EFBIG.
    while (list.size() < 64 * 1024)
        list += "# padding\n";
    WriteFile(maildir.folder("Spam") + "/tarnix-uidlist", list);

    ChildOptions full;
    full.fileSizeLimit = 32 * 1024;
    ChildResult move = RunTarnix({"store", "move", "1", "Inbox", "Spam"}, full);
    // Status 3 is the failure status every error case in these tests expects. The error must name
    // the id list and give the system's text for EFBIG.
    EXPECT_EQ(move.status, 3);
    EXPECT_TRUE(says(move, "tarnix-uidlist")) << move.err;
    EXPECT_TRUE(says(move, std::strerror(EFBIG))) << move.err;
    // The message is still where it was, under its id, and both folders list.
    ChildResult show = RunTarnix({"store", "show", "Inbox", "1"});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out, text);
    ChildResult spam = RunTarnix({"store", "list", "Spam"});
    EXPECT_EQ(spam.status, 0) << spam.err;
    // Spam lists nothing and its new directory is empty, so no copy of the message was left in the
    // target.
    EXPECT_EQ(spam.out, "");
    EXPECT_EQ(filesIn(maildir.folder("Spam") + "/new"), 0u);
}

TEST(TarnixStoreDeliver, AFullDiskSaysWhyAndLeavesNothingBehind) {
    storetesting::ScopedMaildir maildir;
    // A first run with no limit; the delivery after it is the only run made under the 1 KiB limit.
    ASSERT_EQ(RunTarnix({"store", "folders"}).status, 0);
    WriteFile(maildir.root() + "/big.eml", "Subject: big\n\n" + std::string(8192, 'x') + "\n");
    ChildOptions full;
    // 1 KiB is far below the message of some 8 KiB, so the message cannot be written whole.
    full.fileSizeLimit = 1024;
    ChildResult run = RunTarnix({"store", "deliver", maildir.root() + "/big.eml"}, full);
    EXPECT_EQ(run.status, 3);
    EXPECT_TRUE(says(run, "the store did not take the message")) << run.err;
    EXPECT_TRUE(says(run, std::strerror(EFBIG))) << run.err;
    // Both tmp and new are empty: no half-written file stays and nothing was delivered.
    EXPECT_EQ(filesIn(maildir.root() + "/tmp"), 0u);
    EXPECT_EQ(filesIn(maildir.root() + "/new"), 0u);
}

TEST(TarnixStoreErrors, NameTheFileAndTheCause) {
    storetesting::TempDir temp;
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        std::vector<std::string> said; // besides the system's own text
    };
    const std::string file = temp.path() + "/a-file";
    WriteFile(file, "not a store");
    const std::string noHome = temp.path() + "/no-such-home";
    const Row rows[] = {
        {"a folder name with a dot",
         {"store", "mkdir", "Work.Projects"},
         {"MAILDIR=" + temp.path() + "/Maildir"},
         {"Error creating folder.", "Work.Projects", "\".\""}},
        {"a store root that is a file",
         {"store", "folders"},
         {"MAILDIR=" + file},
         {"Error initializing IStoreNamespace.", file, "not a folder"}},
        {"no MAILDIR and a home that does not exist",
         {"store", "folders"},
         {"MAILDIR", "HOME=" + noHome},
         {"Error initializing IStoreNamespace.", noHome, "does not exist"}},
    };
    // Each row is checked under its own trace, so a failure names the row. Every row must exit
    // with 3 and show each text in said.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChildOptions options;
        options.environment = row.environment;
        ChildResult run = RunTarnix(row.args, options);
        EXPECT_EQ(run.status, 3);
        for (const auto& text : row.said)
            EXPECT_TRUE(says(run, text)) << text << " not in: " << run.err;
    }
    // The failed run must not have created the missing home directory.
    EXPECT_FALSE(fs::exists(noHome));
}

} // namespace
