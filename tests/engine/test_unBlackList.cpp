/*
 * Tests the sender lists: a case-insensitive sorted text list, how the sender address is taken
 * from the From header, black and white list lookups, and teaching that moves a sender from one
 * list to the other. Each TBlackList works over two TSortedTextList objects that the test owns, so
 * the test can edit a list directly and then read what the lists did. Saving goes through a
 * FakeWriter, which counts writes per file name and can be made to fail. That shows when a save
 * writes a file, when it writes nothing, and when it retries.
 */
#include "engine/unBlackList.h"

#include "EngineTestSupport.h"

#include <gtest/gtest.h>

namespace {

using enginetest::FakeWriter;
using enginetest::KnowledgeFolder;
using enginetest::MessageBoxRecorder;
using enginetest::ReadFile;
using enginetest::WriteFile;

// Appends the pairs in the given order and keeps repeated keys, so one map can hold two From
// lines.
TAssArray headersFrom(std::initializer_list<std::pair<const char*, const char*>> entries) {
    TAssArray map;
    for (const auto& [key, value] : entries)
        map.AppendValue(key, value, true);
    return map;
}

// Items that differ only in case sort next to each other, and a new one goes after those already
// there: "A" comes before "a" and "b" before "B" because of the order they were added. IndexOf
// gives the first match ignoring case, so "B" finds "b" at 3.
TEST(SortedTextList, KeepsItemsSortedIgnoringCaseWithRepeats) {
    TSortedTextList list;
    for (const char* item : {"b", "A", "a", "C", "", "B"})
        list.Add(item);
    EXPECT_EQ(list.Items(), (std::vector<std::string>{"", "A", "a", "b", "B", "C"}));
    EXPECT_EQ(list.IndexOf("B"), 3);
    EXPECT_EQ(list.IndexOf("c"), 5);
    EXPECT_EQ(list.IndexOf(""), 0);
    EXPECT_EQ(list.IndexOf("bb"), -1);
    list.Delete(3);
    EXPECT_EQ(list.IndexOf("b"), 3); // the other "B"
    EXPECT_THROW(list.Delete(9), std::out_of_range);
}

// A view relies on being told before and after each change, with the index
// the change has in the list, while the items are as the message says.
TEST(SortedTextList, TellsItsObserverBeforeAndAfterEveryChange) {
    // Inside the callback, Count shows the list before the change when done is false and after it
    // when done is true. An insert reports the slot it fills ("A" goes in at 0, ahead of "b"), and
    // Clear reports index -1. The Delete(5) that throws adds nothing to seen, so a failed change
    // is never announced.
    TSortedTextList list;
    std::vector<std::string> seen;
    list.SetObserver([&](const TTextListChange& change, bool done) {
        const char* kinds[] = {"insert", "remove", "clear"};
        seen.push_back(std::string(done ? "after " : "before ") + kinds[change.Kind] + " " +
                       std::to_string(change.Index) + " of " + std::to_string(list.Count()));
    });
    list.Add("b");
    list.Add("A");
    list.Delete(1);
    EXPECT_THROW(list.Delete(5), std::out_of_range);
    list.Clear();
    EXPECT_EQ(seen, (std::vector<std::string>{"before insert 0 of 0", "after insert 0 of 1",
                                              "before insert 0 of 1", "after insert 0 of 2",
                                              "before remove 1 of 2", "after remove 1 of 1",
                                              "before clear -1 of 1", "after clear -1 of 0"}));
    list.SetObserver({});
    list.Add("c"); // no observer: nothing to tell
    EXPECT_EQ(seen.size(), 8u);
}

// The header name must match exactly ("FROM" is not found), and only the first From line counts.
// The address is the text after the first '<' up to the next '>'. A value with no '<' is used
// whole, spaces included, and a '<' with no '>' after it gives an empty sender.
TEST(BlackList, SenderAddressIsBetweenTheFirstAngleBrackets) {
    struct Row {
        const char* name;
        TAssArray headers;
        const char* sender;
    };
    const Row rows[] = {
        {"name and address", headersFrom({{"From", "John Smith <Box-1>"}}), "Box-1"},
        {"bare address", headersFrom({{"From", "box-1"}}), "box-1"},
        {"no closing bracket", headersFrom({{"From", "Name <box-1"}}), ""},
        {"empty brackets", headersFrom({{"From", "<>"}}), ""},
        {"capital header name", headersFrom({{"FROM", "box-1"}}), ""},
        {"no From at all", headersFrom({{"Subject", "hi"}}), ""},
        {"two From lines", headersFrom({{"From", "a <box-1>"}, {"From", "b <box-2>"}}), "box-1"},
        {"closing bracket before", headersFrom({{"From", "x> y <z>"}}), "z"},
        {"kept as written", headersFrom({{"From", " Box 1 "}}), " Box 1 "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TBlackList::SenderAddress(row.headers), row.sender);
    }
}

// "<>" gives an empty sender, which matches only once an empty entry is in the list.
TEST(BlackList, LookupsIgnoreCaseAndAnEmptySenderMatchesOnlyAnEmptyEntry) {
    KnowledgeFolder folder;
    TSortedTextList black, white;
    black.Add("box-1");
    TBlackList lists(black, white);
    EXPECT_TRUE(lists.IsBlackListed(headersFrom({{"From", "John Smith <Box-1>"}})));
    EXPECT_FALSE(lists.IsWhiteListed(headersFrom({{"From", "John Smith <Box-1>"}})));
    EXPECT_FALSE(lists.IsBlackListed(headersFrom({{"From", "<>"}})));
    white.Add("");
    EXPECT_TRUE(lists.IsWhiteListed(headersFrom({{"From", "<>"}})));
}

// Teaching "box-1" as spam also removes the white entry "Box-1", because matching ignores case.
// The black list file is written once across two Saves, and teaching the same sender again leaves
// it at one write. An empty sender is never added.
TEST(BlackList, TeachingMovesTheSenderOverAndTeachingAgainChangesNothing) {
    KnowledgeFolder folder;
    FakeWriter files;
    TSortedTextList black, white;
    white.Add("Box-1");
    white.Add("other");
    TBlackList lists(black, white, files.writer());
    auto message = headersFrom({{"From", "J <box-1>"}});
    lists.LearnSpamSender(message);
    EXPECT_EQ(black.Items(), std::vector<std::string>{"box-1"});
    EXPECT_EQ(white.Items(), std::vector<std::string>{"other"});
    lists.Save();
    lists.Save();
    EXPECT_EQ(files.writes("blacklist.txt"), 1);

    lists.LearnSpamSender(message);
    lists.Save();
    lists.Save();
    EXPECT_EQ(files.writes("blacklist.txt"), 1); // nothing changed, nothing written
    EXPECT_EQ(black.Count(), 1);

    lists.LearnSpamSender(headersFrom({{"From", "Name <box-1"}})); // empty sender
    EXPECT_EQ(black.Count(), 1);

    lists.LearnGoodSender(message);
    EXPECT_EQ(black.Count(), 0);
    EXPECT_EQ(white.Items(), (std::vector<std::string>{"box-1", "other"}));
}

// The loaded file mixes CR, LF and CRLF, has an empty line, and lacks a final line end, which
// gives five entries including an empty one.
TEST(BlackList, FilesLoadAnyLineEndAndAreWrittenSortedWithCrLf) {
    KnowledgeFolder folder;
    WriteFile("blacklist.txt", "zed\rAlpha\n\nbeta\r\nalpha");
    WriteFile("whitelist.txt", "");
    FakeWriter files;
    TSortedTextList black, white;
    TBlackList lists(black, white, files.writer());
    EXPECT_EQ(black.Items(), (std::vector<std::string>{"", "Alpha", "alpha", "beta", "zed"}));
    EXPECT_EQ(lists.BlackCount(), 5);
    EXPECT_EQ(lists.WhiteCount(), 0);

    // An edit made directly in a list, then MarkChanged: written at the
    // second Save after it.
    white.Add("friend");
    // Both files are rewritten, not only the list that was edited: the black list file comes back
    // sorted with CRLF line ends.
    lists.MarkChanged();
    lists.Save();
    EXPECT_EQ(files.writes("whitelist.txt"), 0);
    lists.Save();
    EXPECT_EQ(ReadFile("blacklist.txt"), "\r\nAlpha\r\nalpha\r\nbeta\r\nzed\r\n");
    EXPECT_EQ(ReadFile("whitelist.txt"), "friend\r\n");
}

// The first Save after the change writes nothing, so no message box appears. Each later failing
// Save returns false and shows the message again, while the old file stays as it was. Once the
// writer works again, Save succeeds without another message.
TEST(BlackList, AFailedWriteShowsTheMessageAndTriesAgain) {
    KnowledgeFolder folder;
    MessageBoxRecorder boxes;
    FakeWriter files;
    TSortedTextList black, white;
    TBlackList lists(black, white, files.writer());
    WriteFile("whitelist.txt", "old\r\n");
    files.fail("whitelist.txt");
    lists.LearnGoodSender(headersFrom({{"From", "new"}}));
    lists.Save();
    EXPECT_FALSE(lists.Save());
    EXPECT_FALSE(lists.Save());
    EXPECT_EQ(boxes.texts(), (std::vector<std::string>{"Cannot save changes in sig knowledge",
                                                       "Cannot save changes in sig knowledge"}));
    EXPECT_EQ(ReadFile("whitelist.txt"), "old\r\n");
    files.heal();
    EXPECT_TRUE(lists.Save());
    EXPECT_EQ(ReadFile("whitelist.txt"), "new\r\n");
    EXPECT_EQ(boxes.texts().size(), 2u);
}

} // namespace
