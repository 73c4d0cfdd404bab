// The knowledge files as one set: a write that fails at any file, and what
// the next start finds after a crash.
#include "engine/KnowledgeFile.h"

#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using enginetest::FakeWriter;
using enginetest::KnowledgeFolder;
using enginetest::ReadFile;
using enginetest::WriteFile;

using Files = std::map<std::string, std::string>;

// The six files that make one knowledge set. The failure loop and versionOf both go over this
// list.
const std::vector<std::string> kNames = {"spamsig.txt",   "notspamsig.txt",
                                         "tokenlist.txt", "tokenlist.txt.lst.txt",
                                         "blacklist.txt", "whitelist.txt"};

// Every file of the folder with its content.
Files folderFiles() {
    // Reads every entry of the current folder, temporaries and the commit record included.
    // Comparing the result with versionOf therefore also proves that nothing extra was left
    // behind.
    Files files;
    for (const auto& entry : fs::directory_iterator("."))
        files[entry.path().filename().string()] = ReadFile(entry.path().string());
    return files;
}

// Gives each file the content "<version> <name>", for example "old spamsig.txt", so a file's bytes
// tell both its name and its version.
Files versionOf(const std::string& version) {
    Files files;
    for (const auto& name : kNames)
        files[name] = version + " " + name;
    return files;
}

void writeAll(const Files& files) {
    for (const auto& [name, data] : files)
        WriteFile(name, data);
}

TEST(KnowledgeSet, AWriteThatFailsAtAnyFileLeavesEveryOldFileAndNoTemporary) {
    // One run per set file, then one with the commit record failing, then "" for a run where
    // nothing fails. Each run gets a fresh folder and a fresh writer.
    std::vector<std::string> failing = kNames;
    failing.push_back(kKnowledgeCommitRecord);
    failing.push_back(""); // none: the set is written
    for (const auto& name : failing) {
        SCOPED_TRACE(name.empty() ? "no failure" : "failing " + name);
        KnowledgeFolder folder;
        writeAll(versionOf("old"));
        FakeWriter files;
        if (!name.empty())
            files.fail(name);
        TKnowledgeSet set(files.writer());
        for (const auto& [file, data] : versionOf("new"))
            set.Add(file, data);
        std::string error;
        bool written = set.Commit(error);
        // Commit must succeed only when nothing fails. On any failure the folder must hold exactly
        // the old set: no temporary, no record, no file already renamed to its new version.
        EXPECT_EQ(written, name.empty());
        EXPECT_EQ(folderFiles(), versionOf(name.empty() ? "new" : "old"));
        if (!name.empty()) {
            // The error names the failing file and carries the strerror text of the ENOSPC that
            // FakeWriter sets.
            EXPECT_NE(error.find("cannot write " + name), std::string::npos) << error;
            EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
        }
    }
}

// A save that changes one list writes that list only; whatever may differ
// from what the set holds is written as always.
TEST(KnowledgeSet, OnlyTheFilesThatDifferFromTheSetAreWritten) {
    KnowledgeFolder folder;
    Files files = versionOf("old");
    writeAll(files);
    // The whitelist and the blacklist get contents other than those on disk, so both must be
    // written.
    files["whitelist.txt"] = "new whitelist";     // longer
    files["blacklist.txt"] = "new blacklist.tx";  // same size, other bytes
    // spamsig.txt becomes a symlink to a file with the same bytes. It is expected to be written
    // anyway and to end up a regular file.
    WriteFile("elsewhere", files["spamsig.txt"]); // the same bytes, but through a link
    fs::remove("spamsig.txt");
    fs::create_symlink("elsewhere", "spamsig.txt");
    // notspamsig.txt gains a second hard link. Its bytes match the set, yet it is expected to be
    // written once.
    fs::create_hard_link("notspamsig.txt", "second-name"); // the same bytes, two names
    struct stat before {};
    // The token table's inode is kept, so the test can show later that the file was neither
    // rewritten nor replaced.
    ASSERT_EQ(::stat("tokenlist.txt", &before), 0);

    FakeWriter writer;
    TKnowledgeSet set(writer.writer());
    for (const auto& [name, data] : files)
        set.Add(name, data);
    std::string error;
    ASSERT_TRUE(set.Commit(error)) << error;
    for (const auto& name : kNames) {
        // Only the two token files match the set byte for byte as plain single-name files, so only
        // they must get no write.
        bool unchanged = name == "tokenlist.txt" || name == "tokenlist.txt.lst.txt";
        EXPECT_EQ(writer.writes(name), unchanged ? 0 : 1) << name;
        EXPECT_EQ(ReadFile(name), files[name]) << name;
    }
    struct stat after {};
    ASSERT_EQ(::stat("tokenlist.txt", &after), 0);
    // The same inode shows that tokenlist.txt was not renamed over.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(fs::is_symlink("spamsig.txt"));

    // Nothing to change: nothing is written, and no record is left.
    TKnowledgeSet again(writer.writer());
    for (const auto& [name, data] : files)
        again.Add(name, data);
    ASSERT_TRUE(again.Commit(error)) << error;
    EXPECT_EQ(writer.writes("whitelist.txt"), 1);
    EXPECT_FALSE(fs::exists(kKnowledgeCommitRecord));
}

TEST(KnowledgeSet, TheNextStartFinishesARecordedSetAndDropsAnUnrecordedOne) {
    const std::string record = kKnowledgeCommitRecord;
    // Builds a commit record: a header line, one name per line, then "end". With whole false the
    // "end" line is left off, giving a record cut short.
    auto recordOf = [](const std::vector<std::string>& names, bool whole = true) {
        std::string text = "tarnix knowledge set 1\n";
        for (const auto& name : names)
            text += name + "\n";
        return whole ? text + "end\n" : text;
    };
    struct Row {
        const char* name;
        std::vector<std::string> renamed; // new already, no temporary left
        std::vector<std::string> pending; // new in a temporary
        std::string record;               // none when empty
        std::string expected;             // "old" or "new"
        std::string foreign = {};         // a file of no set, with a temporary
    };
    const std::vector<std::string> all = kNames;
    // Each row sets up the state a crash could leave. With a complete record naming the set,
    // recovery must finish with the new files however many were renamed. Temporaries with no
    // record, or only a cut-short record, must be dropped and the old files kept.
    const Row rows[] = {
        {"recorded, nothing renamed yet", {}, all, recordOf(all), "new"},
        {"recorded, half renamed",
         {all.begin(), all.begin() + 3},
         {all.begin() + 3, all.end()},
         recordOf(all),
         "new"},
        {"recorded, all renamed", all, {}, recordOf(all), "new"},
        {"temporaries without a record", {}, all, "", "old"},
        {"some temporaries without a record", {}, {all.begin(), all.begin() + 2}, "", "old"},
        {"a record cut short", {}, all, recordOf(all, false), "old"},
        {"a record naming a file of no set", {}, all, recordOf({"passwd"}), "old", "passwd"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KnowledgeFolder folder;
        writeAll(versionOf("old"));
        for (const auto& name : row.renamed)
            WriteFile(name, "new " + name);
        for (const auto& name : row.pending)
            WriteFile(KnowledgeTempName(name), "new " + name);
        if (!row.record.empty())
            WriteFile(record, row.record);
        if (!row.foreign.empty())
            WriteFile(KnowledgeTempName(row.foreign), "not ours");
        std::string error;
        {
            // The folder lock is taken and checked before recovery runs, and is released at the
            // end of this block before the folder is compared.
            TKnowledgeFolderLock lock;
            ASSERT_TRUE(lock.locked());
            EXPECT_TRUE(FinishInterruptedSave(error)) << error;
        }
        // Every row expects the record and all temporaries of set files to be gone, with each set
        // file left at one whole version.
        Files expected = versionOf(row.expected);
        if (!row.foreign.empty())
            expected[KnowledgeTempName(row.foreign)] = "not ours"; // neither renamed nor removed
        EXPECT_EQ(folderFiles(), expected);
    }
}

} // namespace
