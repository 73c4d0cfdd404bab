// The reader's folders through the store library: which folder is the
// deleted one (and the Inbox) follows the store's own special-folder mapping,
// and a deleted message goes there.
#include "reader/MailFolders.h"

#include "tests/platform/store/storetesting.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// A store another mail client made: its trash is "Trash", and it has a
// folder named like our default deleted folder that is an ordinary one.
TEST(MailFolders, TheDeletedFolderIsTheStoresOwn) {
    storetesting::ScopedMaildir maildir;
    for (const char* folder : {"", "/.Trash", "/.Deleted Items"})
        for (const char* sub : {"/cur", "/new", "/tmp"})
            std::filesystem::create_directories(maildir.root() + folder + sub);
    storetesting::WriteFile(maildir.root() + "/tarnix-special-folders",
                            "inbox=Inbox\ndeleted=Trash\nsent=Sent\ndrafts=Drafts\n");
    storetesting::DeliverExternally(maildir.root(), "one", "Subject: one\n\nbody\n");

    reader::MailFolders folders(std::make_unique<TStorvane>());
    ASSERT_TRUE(folders.Open());
    EXPECT_TRUE(folders.IsDeletedFolder("Trash"));
    EXPECT_FALSE(folders.IsDeletedFolder("Deleted Items"));
    EXPECT_FALSE(folders.IsDeletedFolder("Inbox"));
    EXPECT_TRUE(folders.IsInboxFolder("Inbox"));
    EXPECT_FALSE(folders.IsInboxFolder("Trash"));

    const std::vector<reader::MessageSummary> inbox = folders.Messages("Inbox");
    ASSERT_EQ(inbox.size(), 1u);
    folders.MoveToDeleted("Inbox", inbox[0].id);
    EXPECT_EQ(folders.MessageCount("Trash"), 1);
    EXPECT_EQ(folders.MessageCount("Deleted Items"), 0);
    EXPECT_EQ(folders.MessageCount("Inbox"), 0);
}

} // namespace
