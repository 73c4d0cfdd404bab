// The reader's folders over an IMAP account on a real Dovecot (skipped
// without one): the deleted folder is the account's trash, as the server
// marks it, and a deleted message goes there. No Maildir is made or read.
#include "reader/MailFolders.h"

#include "platform/core/tempdir.h"
#include "tests/support/dovecot.h"
#include "tests/support/mailclient.h"
#include "tests/support/tarnixaccount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace {

using imaptesting::Dovecot;

// The test points the registry, data folder and MAILDIR at a fresh temporary folder, fills an IMAP
// account on the server with one message, deletes it through MailFolders, and then checks the
// result with a separate client.
TEST(MailFoldersImap, TheDeletedFolderIsTheAccountsTrash) {
    if (std::string missing = Dovecot::Missing(); !missing.empty())
        GTEST_SKIP() << missing;
    // mkdtemp replaces the trailing six X's in place, so the pattern must stay a writable buffer
    // ending in them; on success the buffer holds the path of the folder it made.
    std::string pattern = platform::TempDirectory() + "tarnix-readerimap-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    const std::string folder = pattern;
    ::setenv("TARNIX_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    ::setenv("MAILDIR", (folder + "/Maildir").c_str(), 1); // must stay untouched
    Dovecot server;
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    imaptesting::ConfigureTarnixAccount(server, "ann", folder);
    imaptesting::MailClient client(server, "ann");
    ASSERT_TRUE(client.ok()) << client.error();
    // A nonzero return means the append succeeded; the message's subject "one" is what the Trash
    // check later looks for.
    ASSERT_NE(client.Append("INBOX", "From: a@example.org\r\nSubject: one\r\n\r\nbody\r\n"), 0u);

    {
        // The inner block destroys folders before the separate client reads Trash, so that check
        // sees the server's state after the reader is gone.
        reader::MailFolders folders(std::make_unique<TStorvane>());
        ASSERT_TRUE(folders.Open());
        const std::vector<std::string> names = folders.FolderNames();
        ASSERT_NE(std::find(names.begin(), names.end(), "Trash"), names.end());
        EXPECT_TRUE(folders.IsDeletedFolder("Trash"));
        EXPECT_FALSE(folders.IsDeletedFolder("Deleted Items"));
        // The server's name for the inbox need not be "Inbox", so the test takes the first listed
        // folder and only requires that IsInboxFolder accepts it.
        const std::string inbox = names.front();
        EXPECT_TRUE(folders.IsInboxFolder(inbox)) << inbox;

        const std::vector<reader::MessageSummary> rows = folders.Messages(inbox);
        ASSERT_EQ(rows.size(), 1u);
        folders.MoveToDeleted(inbox, rows[0].id);
        EXPECT_EQ(folders.MessageCount("Trash"), 1);
        EXPECT_EQ(folders.MessageCount(inbox), 0);
    }
    EXPECT_EQ(client.Subjects("Trash"), std::vector<std::string>{"one"});
    // MAILDIR was pointed at a path nobody creates; its absence shows the IMAP account never fell
    // back to a local store.
    EXPECT_FALSE(std::filesystem::exists(folder + "/Maildir"));
    // The server's log is printed only on failure; an ASSERT failure returns before this point and
    // also leaves the temporary folder behind.
    if (HasFailure())
        std::fprintf(stderr, "--- the server's log ---\n%s", server.Log().c_str());
    std::filesystem::remove_all(folder);
}

} // namespace
