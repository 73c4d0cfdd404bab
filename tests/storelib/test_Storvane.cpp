// The store library as the program sees it: loaded with dlopen, over a real
// Maildir store in a temporary folder.
#include "platform/core/logline.h"
#include "tests/platform/store/storetesting.h"
#include "tests/storelib/storvane_library.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using storetesting::DeliverExternally;
using storetesting::WriteFile;
using Boxes = std::vector<std::string>;

namespace {

// Each test gets its own temporary Maildir, a loaded library, a box recorder and an open store.
// TearDown fails the test when a box was shown that the test did not take itself.
class StorvaneTest : public ::testing::Test {
protected:
    void SetUp() override { store = lib.openStore(); }
    void TearDown() override {
        lib.closeStore(store);
        EXPECT_EQ(boxes.take(), Boxes{}) << "boxes nobody expected";
    }
    // The names come back as one text, each name followed by ';'.
    std::string folderNames() { return lib.take(lib.getFolderNames(store)); }
    // Texts of a whole walk of `folder` by a fresh handle, "id:text" each.
    std::vector<std::string> walk(const char* folder) {
        // A fresh handle starts its walk at the first message and is closed afterwards, so no walk
        // state is left on handles the test holds.
        storvane::FolderHandle handle = lib.openFolder(store, folder);
        std::vector<std::string> texts;
        storvane::MessageId id = 0;
        for (char* text = lib.getFirstMessage(store, handle, &id); text;
             text = lib.getNextMessage(store, handle, &id))
            texts.push_back(std::to_string(id) + ":" + lib.take(text));
        lib.closeFolder(store, handle);
        return texts;
    }

    storetesting::ScopedMaildir maildir; // before the store opens
    // Declared before the recorder, the library outlives it: the hook is removed while the library
    // is still loaded.
    storetesting::StorvaneLibrary lib;
    storetesting::BoxRecorder boxes;
    storvane::StoreHandle store = 0;
};

} // namespace

TEST(StorvaneExports, AreTheSeventeenFunctionsAndTheOptionalDisplayName) {
    // Lists the library's defined dynamic symbols. The scanf skips the address column and reads
    // the type and name, so any extra or missing export fails the comparison.
    FILE* nm = ::popen("nm -D --defined-only '" STORVANE_PATH "' 2>/dev/null", "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, nm)) {
        char type = 0;
        char name[400];
        if (std::sscanf(line, "%*s %c %399s", &type, name) == 2)
            exported.insert(name);
    }
    // Skips only when nm failed and produced nothing; a nonzero exit with names read still
    // compares them.
    if (::pclose(nm) != 0 && exported.empty())
        GTEST_SKIP() << "nm is not available";
    EXPECT_EQ(exported, (std::set<std::string>{
                            "openStore", "closeStore", "getFolderNames", "folderExists",
                            "createFolder", "openFolder", "closeFolder", "getMessageCount",
                            "getFirstMessage", "getNextMessage", "getMessage", "createMessage",
                            "deleteMessage", "moveMessage", "registerNotification",
                            "unRegisterNotification", "freeMem", "getFolderDisplayName"}));
}

TEST_F(StorvaneTest, TheDefaultStoreListsItsFiveFolders) {
    // The five default folders come in this fixed order, each followed by ';'.
    EXPECT_EQ(folderNames(), "Inbox;Outbox;Sent Items;Deleted Items;Drafts;");
}

TEST(StorvaneEmptyRoot, ListsNoFoldersAsAnEmptyText) {
    // A root the store knows (its configuration is there) without any folder.
    storetesting::ScopedMaildir maildir;
    // The root exists with its configuration file but without any folder directory, so the answer
    // must be an empty text rather than null.
    ASSERT_EQ(::mkdir(maildir.root().c_str(), 0700), 0);
    WriteFile(maildir.root() + "/tarnix-special-folders", "sent=Sent Items\n");
    storetesting::StorvaneLibrary lib;
    storvane::StoreHandle store = lib.openStore();
    char* names = lib.getFolderNames(store);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names, "");
    lib.freeMem(names);
    lib.closeStore(store);
}

TEST_F(StorvaneTest, SpecialNamesAndDisplayNamesFindTheirFolders) {
    struct Row {
        const char* name;
        std::int32_t exists;
        const char* shown; // getFolderDisplayName
    };
    // Names match exactly and with case: the aliases Sent, Deleted and Draft reach the special
    // folders. A folder the store lacks, the empty name and a name carrying the list separator
    // give no handle and a null display name, which take shows as "<null>".
    const Row rows[] = {
        {"Inbox", 1, "Inbox"},
        {"Outbox", 1, "Outbox"},
        {"Sent", 1, "Sent Items"},
        {"Sent Items", 1, "Sent Items"},
        {"Deleted", 1, "Deleted Items"},
        {"Draft", 1, "Drafts"},
        {"Drafts", 1, "Drafts"},
        {"inbox", 0, "<null>"},
        {"sent items", 0, "<null>"},
        {"Spam", 0, "<null>"},
        {"", 0, "<null>"},
        {"Deleted Items;", 0, "<null>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(lib.folderExists(store, row.name), row.exists);
        storvane::FolderHandle handle = lib.openFolder(store, row.name);
        EXPECT_EQ(handle != 0, row.exists == 1);
        // Closing handle 0, as for the rows that do not exist, must do nothing.
        lib.closeFolder(store, handle);
        EXPECT_EQ(lib.take(lib.getFolderDisplayName(store, row.name)), row.shown);
    }
    EXPECT_EQ(lib.getFolderDisplayName(store, nullptr), nullptr);
    EXPECT_EQ(lib.getFolderDisplayName(0, "Deleted"), nullptr);
    // "Sent" and "Sent Items" are one folder; "Deleted" is "Deleted Items".
    storvane::FolderHandle sent = lib.openFolder(store, "Sent");
    storvane::FolderHandle sentItems = lib.openFolder(store, "Sent Items");
    // Creating through one alias and reading the same id through the other shows that both handles
    // reach one folder with shared ids.
    storvane::MessageId id = lib.createMessage(store, sent, "Subject: sent\r\n\r\nx", 0);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(lib.take(lib.getMessage(store, sentItems, id)), "Subject: sent\r\n\r\nx");
    lib.closeFolder(store, sent);
    lib.closeFolder(store, sentItems);
}

TEST_F(StorvaneTest, NestedFoldersAreNeitherListedNorFoundAndCreateMakesATopLevelOne) {
    // A nested folder made by hand on disk whose last name part is Spam; the store must not take
    // it for a top-level "Spam".
    for (const char* dir :
         {"/.Archive.Spam", "/.Archive.Spam/cur", "/.Archive.Spam/new", "/.Archive.Spam/tmp"})
        ASSERT_EQ(::mkdir((maildir.root() + dir).c_str(), 0700), 0);
    EXPECT_EQ(folderNames(), "Inbox;Outbox;Sent Items;Deleted Items;Drafts;");
    EXPECT_EQ(lib.openFolder(store, "Spam"), 0u);
    EXPECT_EQ(lib.createFolder(store, "Spam"), 1);
    EXPECT_EQ(folderNames(), "Inbox;Outbox;Sent Items;Deleted Items;Drafts;Spam;");
    struct stat info {};
    // Creating "Spam" makes the top-level .Spam directory, cur included.
    EXPECT_EQ(::stat((maildir.root() + "/.Spam/cur").c_str(), &info), 0);
}

TEST_F(StorvaneTest, CreateFolderOnAnExistingNameAnswersZeroQuietly) {
    // createFolder answers 1 only when it made a folder; an existing name or an alias of one
    // answers 0 without a box.
    EXPECT_EQ(lib.createFolder(store, "Drafts"), 0);
    EXPECT_EQ(lib.createFolder(store, "Inbox"), 0);
    EXPECT_EQ(lib.createFolder(store, "Deleted"), 0);
    EXPECT_EQ(lib.createFolder(store, "Spam (filtered)"), 1);
    EXPECT_EQ(lib.createFolder(store, "Spam (filtered)"), 0);
    EXPECT_EQ(boxes.take(), Boxes{});
}

TEST_F(StorvaneTest, NamesTheStoreCannotKeepAtTheTopAreRefusedWithTheBox) {
    // A dotted name, a slash and a parent reference would place the folder below the top or
    // outside the store; each is refused with the folder-creation box, and no folder is added.
    for (const char* name : {"Work.Projects", "a/b", "../outside"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lib.createFolder(store, name), 0);
        EXPECT_EQ(boxes.take(), Boxes{"Error creating folder. | Outlook Express Error"});
    }
    EXPECT_EQ(folderNames(), "Inbox;Outbox;Sent Items;Deleted Items;Drafts;");
}

TEST_F(StorvaneTest, WalkingNMessagesGivesNTextsInArrivalOrderThenNull) {
    const std::array<std::string, 4> texts = {"Subject: 1\n\none\n", "Subject: 2\n\ntwo\n", "",
                                              "Subject: 4\n\nfour\n"};
    storvane::FolderHandle inbox = lib.openFolder(store, "Inbox");
    std::vector<storvane::MessageId> ids;
    for (const std::string& text : texts) {
        // Files m10 to m13 are written into the store directly; the ids handed out are 1 to 4 in
        // arrival order, whatever the file names are.
        DeliverExternally(maildir.root(), "m" + std::to_string(ids.size() + 10), text);
        ids.push_back(static_cast<storvane::MessageId>(ids.size() + 1));
    }
    EXPECT_EQ(lib.getMessageCount(store, inbox), 4);
    storvane::MessageId id = 0;
    std::vector<std::string> seen;
    char* text = lib.getFirstMessage(store, inbox, &id);
    while (text) {
        seen.push_back(std::to_string(id) + ":" + lib.take(text));
        text = lib.getNextMessage(store, inbox, &id);
    }
    // A message of size 0 is an empty text, not the end.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"1:" + texts[0], "2:" + texts[1], "3:", "4:" + texts[3]}));
    // Once the walk has ended, further calls keep answering null. getMessage by id does not depend
    // on the walk, and an id never given (99) answers null.
    EXPECT_EQ(lib.getNextMessage(store, inbox, &id), nullptr);
    EXPECT_EQ(lib.take(lib.getMessage(store, inbox, 2)), texts[1]);
    EXPECT_EQ(lib.getMessage(store, inbox, 99), nullptr);
    lib.closeFolder(store, inbox);
}

TEST_F(StorvaneTest, AnEmptyFolderGivesNullWithoutWritingTheId) {
    storvane::FolderHandle drafts = lib.openFolder(store, "Draft");
    // The id is preset to a value no call would produce, so an unchanged value proves that
    // getFirstMessage did not write it.
    storvane::MessageId id = 0xDEADu;
    EXPECT_EQ(lib.getFirstMessage(store, drafts, &id), nullptr);
    EXPECT_EQ(id, 0xDEADu);
    EXPECT_EQ(lib.getNextMessage(store, drafts, &id), nullptr);
    EXPECT_EQ(lib.getMessageCount(store, drafts), 0);
    lib.closeFolder(store, drafts);
    // Another handle that may get the same value starts without a walk.
    storvane::FolderHandle again = lib.openFolder(store, "Draft");
    EXPECT_EQ(lib.getNextMessage(store, again, &id), nullptr);
    lib.closeFolder(store, again);
}

TEST_F(StorvaneTest, CreateMessageStoresTheTextAsGiven) {
    storvane::FolderHandle inbox = lib.openFolder(store, "Inbox");
    // CRLF and LF endings, a lone CR after an LF and bytes outside ASCII must all come back byte
    // for byte.
    const char* text = "From: a@b\r\nSubject: \xE9t\xE9\r\n\r\nline\n\rbody";
    storvane::MessageId id = lib.createMessage(store, inbox, text, 0);
    // The first message in an empty Inbox gets id 1 and the next gets 2.
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(lib.take(lib.getMessage(store, inbox, id)), text);
    EXPECT_EQ(lib.createMessage(store, inbox, "second", 0), 2u);
    EXPECT_EQ(walk("Inbox"), (std::vector<std::string>{std::string("1:") + text, "2:second"}));
    lib.closeFolder(store, inbox);
}

TEST_F(StorvaneTest, MovesTakeTheMessageToTheOtherFolderWithANewId) {
    storvane::FolderHandle inbox = lib.openFolder(store, "Inbox");
    storvane::FolderHandle deleted = lib.openFolder(store, "Deleted");
    lib.createMessage(store, deleted, "Subject: old\n\n", 0); // id 1 there
    storvane::MessageId id = lib.createMessage(store, inbox, "Subject: spam\n\nbuy", 0);
    lib.createMessage(store, inbox, "Subject: keep\n\n", 0);
    // The moved message takes the target's next id (2 beside the existing 1), and the rest of the
    // source keeps its ids.
    EXPECT_EQ(lib.moveMessage(store, inbox, deleted, id), 0);
    EXPECT_EQ(walk("Inbox"), (std::vector<std::string>{"2:Subject: keep\n\n"}));
    EXPECT_EQ(walk("Deleted Items"),
              (std::vector<std::string>{"1:Subject: old\n\n", "2:Subject: spam\n\nbuy"}));
    // The message is no longer in the source folder.
    EXPECT_EQ(lib.moveMessage(store, inbox, deleted, id), 1);
    EXPECT_EQ(boxes.take(), Boxes{"Couldn't move message | Outlook Express Error"});
    // An id that was never handed out fails the same way, with the same box.
    EXPECT_EQ(lib.moveMessage(store, inbox, deleted, 4711), 1);
    EXPECT_EQ(boxes.take(), Boxes{"Couldn't move message | Outlook Express Error"});
    lib.closeFolder(store, inbox);
    lib.closeFolder(store, deleted);
}

TEST_F(StorvaneTest, DeleteRemovesTheMessageAndAMissingOneShowsTheBox) {
    storvane::FolderHandle inbox = lib.openFolder(store, "Inbox");
    storvane::MessageId id = lib.createMessage(store, inbox, "x", 0);
    // deleteMessage answers 0 on success and 1 with its box when the id is no longer there.
    EXPECT_EQ(lib.deleteMessage(store, inbox, id), 0);
    EXPECT_EQ(lib.getMessageCount(store, inbox), 0);
    EXPECT_EQ(lib.deleteMessage(store, inbox, id), 1);
    EXPECT_EQ(boxes.take(), Boxes{"Couldn't delete message | Outlook Express Error"});
    lib.closeFolder(store, inbox);
}

TEST_F(StorvaneTest, NotificationRegistrationsTheStoreRefusesShowTheirBoxes) {
    storvane::FolderHandle inbox = lib.openFolder(store, "Inbox");
    // Window 0 is refused, and unregistering a window never registered is refused; a real register
    // and unregister pair then answers 0 each.
    EXPECT_EQ(lib.registerNotification(store, inbox, 0), 1);
    EXPECT_EQ(boxes.take(), Boxes{"Couldn't register notification | Outlook Express Error"});
    EXPECT_EQ(lib.unRegisterNotification(store, inbox, 12345), 1);
    EXPECT_EQ(boxes.take(), Boxes{"Couldn't unregister notification | Outlook Express Error"});
    EXPECT_EQ(lib.registerNotification(store, inbox, 12345), 0);
    EXPECT_EQ(lib.unRegisterNotification(store, inbox, 12345), 0);
    lib.closeFolder(store, inbox);
}

TEST_F(StorvaneTest, AFolderThatVanishedFailsWithItsBoxes) {
    ASSERT_EQ(lib.createFolder(store, "Gone"), 1);
    storvane::FolderHandle gone = lib.openFolder(store, "Gone");
    std::string dir = maildir.folder("Gone");
    // The folder's directories are removed under an open handle: counting answers 0 with its box,
    // and starting a walk answers null with a box under another caption.
    for (const char* sub : {"/cur", "/new", "/tmp"})
        ASSERT_EQ(::rmdir((dir + sub).c_str()), 0);
    EXPECT_EQ(lib.getMessageCount(store, gone), 0);
    EXPECT_EQ(boxes.take(), Boxes{"Error getting message count. | Outlook Express Error"});
    storvane::MessageId id = 0;
    EXPECT_EQ(lib.getFirstMessage(store, gone, &id), nullptr);
    EXPECT_EQ(boxes.take(), Boxes{"Couldn't get first message | Message From"});
    lib.closeFolder(store, gone);
}

TEST_F(StorvaneTest, ASpecialFolderThatCannotBeMadeShowsTheBox) {
    lib.closeStore(store);
    // The mapping names the deleted folder with a dot, which the store cannot make at the top
    // level, so opening Deleted and asking for its display name each fail with one box per call.
    WriteFile(maildir.root() + "/tarnix-special-folders", "deleted=Bad.Name\n");
    store = lib.openStore();
    EXPECT_EQ(lib.openFolder(store, "Deleted"), 0u);
    EXPECT_EQ(boxes.take(), Boxes{"Could not open special folder. | Outlook Express Error"});
    EXPECT_EQ(lib.getFolderDisplayName(store, "Deleted"), nullptr);
    EXPECT_EQ(boxes.take(), Boxes{"Could not open special folder. | Outlook Express Error"});
}

// A store another mail client made keeps its own names; the special names
// follow the store's mapping.
TEST_F(StorvaneTest, SpecialNamesShowTheStoresOwnFolderNames) {
    lib.closeStore(store);
    // The store is closed and opened again so it reads the new mapping file.
    WriteFile(maildir.root() + "/tarnix-special-folders",
              "inbox=Inbox\nsent=Sent\ndeleted=Trash\ndrafts=Drafts\noutbox=Outbox\n");
    store = lib.openStore();
    EXPECT_EQ(lib.take(lib.getFolderDisplayName(store, "Deleted")), "Trash");
    EXPECT_EQ(lib.take(lib.getFolderDisplayName(store, "Sent")), "Sent");
    EXPECT_EQ(lib.take(lib.getFolderDisplayName(store, "Trash")), "Trash");
    // Folders of the mapping that are not among the defaults are listed after the default five,
    // which are still listed.
    EXPECT_EQ(folderNames(), "Inbox;Outbox;Sent Items;Deleted Items;Drafts;Trash;Sent;");
}

TEST(StorvaneFailedStore, GivesAHandleWhoseCallsAnswerFailuresQuietly) {
    storetesting::ScopedMaildir maildir;
    // The store root is a plain file: openStore still gives a nonzero handle and shows one box,
    // and every later call on that handle fails without another box.
    WriteFile(maildir.root(), "a file where the store should be");
    storetesting::StorvaneLibrary lib;
    storetesting::BoxRecorder boxes;
    storvane::StoreHandle store = lib.openStore();
    EXPECT_NE(store, 0u);
    EXPECT_EQ(boxes.take(), Boxes{"Error initializing IStoreNamespace. | StOrage Error"});
    EXPECT_EQ(lib.openFolder(store, "Inbox"), 0u);
    EXPECT_EQ(lib.getFolderNames(store), nullptr);
    EXPECT_EQ(lib.createFolder(store, "Spam"), 0);
    lib.closeStore(store);
    EXPECT_EQ(boxes.take(), Boxes{});
}

TEST_F(StorvaneTest, HandlesThatFindNothingGiveTheFailureAnswer) {
    storvane::FolderHandle inbox = lib.openFolder(store, "Inbox");
    lib.createMessage(store, inbox, "x", 0);
    storvane::StoreHandle other = lib.openStore();
    storvane::FolderHandle closed = lib.openFolder(store, "Inbox");
    lib.closeFolder(store, closed);
    storvane::MessageId id = 0;
    struct Row {
        const char* name;
        storvane::StoreHandle store;
        storvane::FolderHandle folder;
    };
    // Four bad pairings: store 0, folder 0, a folder handle already closed, and a live folder used
    // with another store.
    const Row rows[] = {
        {"store 0", 0, inbox},
        {"folder 0", store, 0},
        {"closed folder", store, closed},
        {"folder of another store", other, inbox},
    };
    // Each call answers its failure value, 0 or null for reads and creation and 1 for delete, move
    // and the registrations, and none of them shows a box, which TearDown checks.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(lib.getMessageCount(row.store, row.folder), 0);
        EXPECT_EQ(lib.getFirstMessage(row.store, row.folder, &id), nullptr);
        EXPECT_EQ(lib.getNextMessage(row.store, row.folder, &id), nullptr);
        EXPECT_EQ(lib.getMessage(row.store, row.folder, 1), nullptr);
        EXPECT_EQ(lib.createMessage(row.store, row.folder, "y", 0), 0u);
        EXPECT_EQ(lib.deleteMessage(row.store, row.folder, 1), 1);
        EXPECT_EQ(lib.moveMessage(row.store, row.folder, inbox, 1), 1);
        EXPECT_EQ(lib.registerNotification(row.store, row.folder, 5), 1);
        EXPECT_EQ(lib.unRegisterNotification(row.store, row.folder, 5), 1);
        lib.closeFolder(row.store, row.folder);
    }
    EXPECT_EQ(lib.getFolderNames(0), nullptr);
    EXPECT_EQ(lib.openFolder(0, "Inbox"), 0u);
    EXPECT_EQ(lib.openFolder(store, nullptr), 0u);
    // Closing store 0, closing a store twice and freeing null must all do nothing.
    lib.closeStore(0);
    lib.closeStore(other);
    lib.closeStore(other); // closed twice: nothing
    lib.freeMem(nullptr);
    EXPECT_EQ(lib.take(lib.getMessage(store, inbox, 1)), "x"); // untouched by all that
    lib.closeFolder(store, inbox);
}

TEST_F(StorvaneTest, MoreThanAThousandOpenWalksAreRefusedWithoutHarm) {
    storvane::FolderHandle inbox = lib.openFolder(store, "Inbox");
    lib.createMessage(store, inbox, "m", 0);
    std::vector<storvane::FolderHandle> handles;
    storvane::MessageId id = 0;
    // Each handle with a started walk holds one slot; all thousand succeed while kept open.
    for (int i = 0; i < 1000; ++i) {
        handles.push_back(lib.openFolder(store, "Inbox"));
        ASSERT_EQ(lib.take(lib.getFirstMessage(store, handles.back(), &id)), "m") << i;
    }
    storvane::FolderHandle extra = lib.openFolder(store, "Inbox");
    // The 1001st walk is refused with a box, and closing one walking handle lets the same handle
    // start again.
    EXPECT_EQ(lib.getFirstMessage(store, extra, &id), nullptr);
    EXPECT_EQ(boxes.take(), Boxes{"Couldn't get first message | Message From"});
    lib.closeFolder(store, handles.back());
    handles.pop_back();
    EXPECT_EQ(lib.take(lib.getFirstMessage(store, extra, &id)), "m");
    lib.closeFolder(store, extra);
    // The store closes what is left open with it.
    lib.closeFolder(store, inbox);
}

TEST_F(StorvaneTest, NoLockIsHeldWhileABoxShows) {
    storvane::FolderHandle inbox = lib.openFolder(store, "Inbox");
    std::future_status other = std::future_status::timeout;
    // This hook replaces the recorder's, so the box is not recorded and TearDown still sees none.
    // It calls the library from another thread and waits up to five seconds; a ready answer means
    // the failing move released its lock before showing the box.
    platform::SetMessageBoxHook([&](const std::string&, const std::string&, unsigned) {
        // Another thread calls the library while this box "shows".
        auto call = std::async(std::launch::async, [&] { return folderNames(); });
        other = call.wait_for(std::chrono::seconds(5));
        return int(platform::IDOK);
    });
    // A move from a folder to itself with an id never given fails, which raises the box.
    EXPECT_EQ(lib.moveMessage(store, inbox, inbox, 999), 1);
    EXPECT_EQ(other, std::future_status::ready);
    lib.closeFolder(store, inbox);
}

// ---------------------------------------------------------------------------
// A hostile store: files and folders that are not what the store made.

TEST_F(StorvaneTest, AMessageFileSwappedForALinkOrAFifoIsNotRead) {
    const std::string outside = maildir.root() + "/../outside.txt";
    WriteFile(outside, "a file outside the store");
    storvane::FolderHandle inbox = lib.openFolder(store, "Inbox");
    DeliverExternally(maildir.root(), "m1", "Subject: one\n\n");
    DeliverExternally(maildir.root(), "m2", "Subject: two\n\n");
    ASSERT_EQ(walk("Inbox").size(), 2u); // the store has read the folder
    const std::string first = maildir.root() + "/new/m1";
    const std::string second = maildir.root() + "/new/m2";
    ASSERT_EQ(::unlink(first.c_str()), 0);
    // The message file is swapped for a link to a file outside the store.
    ASSERT_EQ(::symlink(outside.c_str(), first.c_str()), 0);
    EXPECT_EQ(lib.getMessage(store, inbox, 1), nullptr); // no longer a message of the store
    ASSERT_EQ(::unlink(second.c_str()), 0);
    ASSERT_EQ(::mkfifo(second.c_str(), 0600), 0);
    // Read in a child that an alarm ends, should the read block.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child exits 0 only when getMessage answered null; a read that blocks is ended by the
    // alarm's signal, so WIFEXITED is false and the check fails.
    if (child == 0) {
        ::alarm(10);
        char* text = lib.getMessage(store, inbox, 2);
        ::_exit(text == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    lib.closeFolder(store, inbox);
}

TEST_F(StorvaneTest, FoldersThatAreLinksAreNeitherListedNorWrittenInto) {
    // A complete Maildir outside the store, linked in as a folder and as the
    // new/ of another folder.
    const std::string outside = maildir.root() + "/../outside";
    for (const char* dir : {"", "/cur", "/new", "/tmp"})
        ASSERT_EQ(::mkdir((outside + dir).c_str(), 0700), 0);
    // .Linked is itself a link, while .Half is a real directory whose new/ alone is a link.
    ASSERT_EQ(::symlink(outside.c_str(), maildir.folder("Linked").c_str()), 0);
    for (const char* dir : {"", "/cur", "/tmp"})
        ASSERT_EQ(::mkdir((maildir.folder("Half") + dir).c_str(), 0700), 0);
    ASSERT_EQ(::symlink((outside + "/new").c_str(), (maildir.folder("Half") + "/new").c_str()), 0);

    std::vector<std::string> logged;
    // Log lines are captured so the test can count them.
    platform::SetLogHook(
        [&](const std::string&, const std::string& text) { logged.push_back(text); });
    EXPECT_EQ(folderNames(), "Inbox;Outbox;Sent Items;Deleted Items;Drafts;");
    EXPECT_EQ(folderNames(), "Inbox;Outbox;Sent Items;Deleted Items;Drafts;");
    // One line for each, however often the folders are listed.
    ASSERT_EQ(logged.size(), 2u);
    // Sorted because the order of the two lines is not fixed.
    std::sort(logged.begin(), logged.end());
    EXPECT_NE(logged[0].find("/.Half is a symbolic link"), std::string::npos) << logged[0];
    EXPECT_NE(logged[1].find("/.Linked is a symbolic link"), std::string::npos) << logged[1];
    // Both linked folders are treated as missing: not found, not opened, and refused on creation
    // with the folder-creation box.
    for (const char* name : {"Linked", "Half"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(lib.folderExists(store, name), 0);
        EXPECT_EQ(lib.openFolder(store, name), 0u);
        EXPECT_EQ(lib.createFolder(store, name), 0);
        EXPECT_EQ(boxes.take(), Boxes{"Error creating folder. | Outlook Express Error"});
    }
    platform::SetLogHook({});
    // Nothing may have been written through either link into the outside Maildir.
    for (const char* dir : {"/cur", "/new", "/tmp"})
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside + dir),
                                std::filesystem::directory_iterator()),
                  0);
}

TEST_F(StorvaneTest, AFolderOutOfIdsRefusesADeliveryAndKeepsNothingOfIt) {
    // The uid list is set so the folder has no ids left. Each delivery answers 0 and leaves no
    // file in new, cur or tmp, not even a temporary one.
    WriteFile(maildir.root() + "/tarnix-uidlist", "tarnix-uidlist 1 4294967295\n");
    storvane::FolderHandle inbox = lib.openFolder(store, "Inbox");
    EXPECT_EQ(lib.createMessage(store, inbox, "Subject: late\n\n", 0), 0u);
    EXPECT_EQ(lib.createMessage(store, inbox, "Subject: late\n\n", 0), 0u);
    for (const char* dir : {"/new", "/cur", "/tmp"})
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(maildir.root() + dir),
                                std::filesystem::directory_iterator()),
                  0)
            << dir;
    lib.closeFolder(store, inbox);
}

TEST_F(StorvaneTest, AMessageWhoseFileNameHoldsALineBreakIsListedReadAndMoved) {
    // A file name holding a line break is still one message: it is walked, read by id and moved,
    // and the two messages keep their arrival-order ids 1 and 2.
    DeliverExternally(maildir.root(), "odd\nname", "Subject: odd\n\nbody");
    DeliverExternally(maildir.root(), "plain", "Subject: plain\n\n");
    EXPECT_EQ(walk("Inbox"),
              (std::vector<std::string>{"1:Subject: odd\n\nbody", "2:Subject: plain\n\n"}));
    storvane::FolderHandle inbox = lib.openFolder(store, "Inbox");
    storvane::FolderHandle deleted = lib.openFolder(store, "Deleted");
    EXPECT_EQ(lib.take(lib.getMessage(store, inbox, 1)), "Subject: odd\n\nbody");
    EXPECT_EQ(lib.moveMessage(store, inbox, deleted, 1), 0);
    EXPECT_EQ(walk("Inbox"), (std::vector<std::string>{"2:Subject: plain\n\n"}));
    EXPECT_EQ(walk("Deleted Items"), (std::vector<std::string>{"1:Subject: odd\n\nbody"}));
    lib.closeFolder(store, inbox);
    lib.closeFolder(store, deleted);
}
