// What the store over IMAP keeps on this machine (folder ids, message id
// epochs) and the account's settings and password.
#include "platform/core/registry.h"
#include "platform/store/imap/imapaccount.h"
#include "platform/store/imap/localstate.h"
#include "platform/store/imap/secretstore.h"
#include "tests/platform/store/storetesting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using platform::MESSAGEID;
using platform::imap::Account;
using platform::imap::Backing;
using platform::imap::LocalState;
using platform::imap::Security;

namespace {

TEST(LocalState, FolderIdsAreStableAndSharedBetweenProcesses) {
    storetesting::TempDir dir;
    LocalState first(dir.path() + "/state");
    std::string error;
    ASSERT_TRUE(first.Open(error)) << error;
    EXPECT_EQ(first.FolderId("INBOX"), 1u);
    EXPECT_EQ(first.FolderId("Trash"), 2u);
    EXPECT_EQ(first.FolderId("Spam (filtered)"), 3u);
    EXPECT_EQ(first.FolderId("Trash"), 2u);
    // Another process, later: the same ids, and it continues the count.
    LocalState second(dir.path() + "/state");
    ASSERT_TRUE(second.Open(error));
    EXPECT_EQ(second.FolderId("Spam (filtered)"), 3u);
    EXPECT_EQ(second.FolderId("Archive"), 4u);
    EXPECT_EQ(first.FolderId("Archive"), 4u);
    std::string mailbox;
    ASSERT_TRUE(first.MailboxOf(3, mailbox));
    EXPECT_EQ(mailbox, "Spam (filtered)");
    EXPECT_FALSE(first.MailboxOf(99, mailbox));
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() + "/state").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The ids of a mailbox whose UIDVALIDITY changes: before, ids are the
// UIDs; after, ids start past every id given before, and an id from before
// names nothing under the new UIDVALIDITY, in this process or another.
TEST(LocalState, AChangedUidValidityStartsAnEpochWhoseIdsNeverMeetTheOldOnes) {
    storetesting::TempDir dir;
    LocalState state(dir.path());
    std::string error;
    ASSERT_TRUE(state.Open(error));
    EXPECT_EQ(state.IdOf("Trash", 111, 1), 1u);
    EXPECT_EQ(state.IdOf("Trash", 111, 7), 7u);
    EXPECT_EQ(state.IdOf("INBOX", 555, 7), 7u); // each mailbox has its own epochs

    MESSAGEID renewed = state.IdOf("Trash", 222, 1);
    // Past UID 1 and the ids reserved with it: 1 + kReserveStep.
    EXPECT_EQ(renewed, (1u + LocalState::kReserveStep) + 1u);
    std::uint32_t uid = 0;
    EXPECT_FALSE(state.UidOf("Trash", 222, 1, uid)); // old UID 1
    EXPECT_FALSE(state.UidOf("Trash", 222, 7, uid));
    ASSERT_TRUE(state.UidOf("Trash", 222, renewed, uid));
    EXPECT_EQ(uid, 1u);
    EXPECT_FALSE(state.UidOf("Trash", 111, renewed, uid)); // and not the other way
    ASSERT_TRUE(state.UidOf("Trash", 111, 7, uid));
    EXPECT_EQ(uid, 7u);

    // A UID far beyond what was reserved in the old epoch, given by another
    // process before the change, still stays clear of the new epoch.
    LocalState other(dir.path());
    EXPECT_EQ(other.IdOf("INBOX", 555, 100000), 100000u);
    MESSAGEID after = other.IdOf("INBOX", 556, 1);
    EXPECT_GT(after, 100000u);
    ASSERT_TRUE(state.UidOf("INBOX", 556, after, uid));
    EXPECT_EQ(uid, 1u);
    EXPECT_FALSE(state.UidOf("INBOX", 556, 100000, uid));
    EXPECT_EQ(other.IdOf("Trash", 222, 1), renewed); // the same epoch in both processes
}

TEST(LocalState, TheSpecialFolderFileIsWrittenWithDefaultsAndRead) {
    storetesting::TempDir dir;
    LocalState state(dir.path());
    std::string error;
    ASSERT_TRUE(state.Open(error));
    EXPECT_EQ(state.SpecialName(platform::FOLDER_DELETED), "Trash");
    EXPECT_EQ(state.SpecialName(platform::FOLDER_SENT), "Sent");
    storetesting::WriteFile(dir.path() + "/tarnix-special-folders",
                            "# mine\ndeleted=Deleted Items\r\nsent=\n");
    EXPECT_EQ(state.SpecialName(platform::FOLDER_DELETED), "Deleted Items");
    EXPECT_EQ(state.SpecialName(platform::FOLDER_SENT), ""); // names none
}

// What the server told is kept for a start without it: read back as it was
// written (an empty prefix, a flat server, names with spaces), and nothing
// before the server was ever reached.
TEST(LocalState, WhatTheServerToldIsKeptForAStartWithoutIt) {
    storetesting::TempDir dir;
    LocalState state(dir.path());
    std::string error;
    ASSERT_TRUE(state.Open(error));
    platform::imap::ServerFacts facts;
    EXPECT_FALSE(state.LoadFacts(facts)); // never reached
    for (const auto& [prefix, delimiter] :
         {std::pair<std::string, char>{"", '/'}, {"INBOX.", '.'}, {"", '\0'}}) {
        platform::imap::ServerFacts told;
        told.capabilities = {"IMAP4REV1", "IDLE", "NOTIFY"};
        told.prefix = prefix;
        told.delimiter = delimiter;
        told.specialUse = {{platform::FOLDER_DELETED, prefix + "Deleted Items"},
                           {platform::FOLDER_SENT, prefix + "Sent"}};
        told.topLevel = {prefix + "Spam (filtered)", prefix + "Deleted Items", prefix + "Sent"};
        ASSERT_TRUE(state.SaveFacts(told));
        platform::imap::ServerFacts read;
        ASSERT_TRUE(LocalState(dir.path()).LoadFacts(read)) << prefix;
        EXPECT_TRUE(read == told) << "prefix \"" << prefix << "\"";
    }
}

// The highest UID announced per mailbox: under one UIDVALIDITY it never
// goes down (another process may record an older one later); a new
// UIDVALIDITY starts again.
TEST(LocalState, TheSeenMarkOfAMailboxNeverGoesBackUnderOneUidValidity) {
    storetesting::TempDir dir;
    LocalState state(dir.path());
    LocalState other(dir.path());
    std::string error;
    ASSERT_TRUE(state.Open(error));
    EXPECT_EQ(state.LoadSeen("INBOX").validity, 0u);
    ASSERT_TRUE(state.SaveSeen("INBOX", {7, 40}));
    ASSERT_TRUE(state.SaveSeen("Deleted Items", {3, 2}));
    ASSERT_TRUE(other.SaveSeen("INBOX", {7, 12})); // older news from another process
    EXPECT_EQ(other.LoadSeen("INBOX").uid, 40u);
    ASSERT_TRUE(other.SaveSeen("INBOX", {9, 1}));
    platform::imap::SeenMark mark = state.LoadSeen("INBOX");
    EXPECT_EQ(mark.validity, 9u);
    EXPECT_EQ(mark.uid, 1u);
    EXPECT_EQ(state.LoadSeen("Deleted Items").uid, 2u);
}

class AccountSettings : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TARNIX_REGISTRY_DIR", dir.path().c_str(), 1); }
    storetesting::TempDir dir;
};

TEST_F(AccountSettings, SettingsAreCheckedSavedAndReadBack) {
    Account account;
    Backing backing = Backing::Maildir;
    std::string error;
    static const std::string fingerprint(64, 'a');
    struct Row {
        const char* name;
        const char* value;
        bool ok;
    };
    const Row rows[] = {
        {"backing", "IMAP", true},
        {"backing", "pop3", false},
        {"host", "imap.example.org", true},
        {"host", "bad host", false},
        {"port", "1993", true},
        {"port", "70000", false},
        {"security", "starttls", true},
        {"security", "none", false},
        {"user", "joe@example.org", true},
        {"password-file", "/home/joe/.imap-password", true},
        {"fingerprint", "ab:cd", false},
        {"fingerprint", fingerprint.c_str(), true},
        {"idle-renew", "5", false},
        {"idle-renew", "1800", false}, // past the servers' 30 minutes
        {"idle-renew", "600", true},
        {"password", "hunter2", false},
        {"colour", "blue", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(platform::imap::SetAccountValue(account, backing, row.name, row.value, error),
                  row.ok)
            << row.name << "=" << row.value << ": " << error;
    platform::imap::SaveBacking(backing);
    platform::imap::SaveAccount(account);

    EXPECT_EQ(platform::imap::ConfiguredBacking(), Backing::Imap);
    Account read = platform::imap::LoadAccount();
    EXPECT_EQ(read.host, "imap.example.org");
    EXPECT_EQ(read.EffectivePort(), 1993);
    EXPECT_EQ(read.security, Security::StartTls);
    EXPECT_EQ(read.user, "joe@example.org");
    EXPECT_EQ(read.passwordFile, "/home/joe/.imap-password");
    EXPECT_EQ(read.fingerprint.size(), 95u); // 32 pairs and 31 colons
    EXPECT_EQ(read.fingerprint.substr(0, 6), "AA:AA:");
    EXPECT_EQ(read.EffectiveIdleRenew(), 600u);
    std::string ini = storetesting::ReadFile(platform::RegistryFileOf("HKEY_CURRENT_USER"));
    EXPECT_EQ(ini.find("hunter2"), std::string::npos);

    // An unreadable security never means less security.
    RegWriteString(platform::imap::kStoreKey, "imapSecurity", "none");
    EXPECT_EQ(platform::imap::LoadAccount().security, Security::Imaps);
    EXPECT_EQ(platform::imap::LoadAccount().EffectivePort(), 1993);
}

TEST_F(AccountSettings, TheDefaultBackingIsMaildir) {
    EXPECT_EQ(platform::imap::ConfiguredBacking(), Backing::Maildir);
    RegWriteString(platform::imap::kStoreKey, "backing", "something");
    EXPECT_EQ(platform::imap::ConfiguredBacking(), Backing::Maildir);
}

TEST(PasswordFile, OnlyMode0600IsTaken) {
    storetesting::TempDir dir;
    std::string path = dir.path() + "/password";
    storetesting::WriteFile(path, "s3cret\nsecond line\n");
    struct Row {
        mode_t mode;
        std::string error;
    };
    const Row rows[] = {
        {0600, ""},
        {0644, "the password file " + path +
                   " has mode 0644; it must be 0600 (readable and "
                   "writable by you alone): chmod 600 " +
                   path},
        {0640, "the password file " + path +
                   " has mode 0640; it must be 0600 (readable and "
                   "writable by you alone): chmod 600 " +
                   path},
        {0400, "the password file " + path +
                   " has mode 0400; it must be 0600 (readable and "
                   "writable by you alone): chmod 600 " +
                   path},
        {0606, "the password file " + path +
                   " has mode 0606; it must be 0600 (readable and "
                   "writable by you alone): chmod 600 " +
                   path},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
        std::string password, error;
        bool ok = platform::imap::ReadPasswordFile(path, password, error);
        EXPECT_EQ(ok, row.error.empty()) << std::oct << row.mode;
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(password, ok ? "s3cret" : "");
    }
    std::string password, error;
    EXPECT_FALSE(platform::imap::ReadPasswordFile(dir.path(), password, error));
    EXPECT_EQ(error, "the password file " + dir.path() + " is not a regular file");
    EXPECT_FALSE(platform::imap::ReadPasswordFile(dir.path() + "/none", password, error));
    EXPECT_EQ(error,
              "cannot open the password file " + dir.path() + "/none: No such file or directory");
}

// Where no secret service answers, the message says so and names the way out.
TEST(SecretStore, AMissingSecretServiceIsSaidPlainly) {
    storetesting::TempDir dir;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path() + "/no-bus").c_str(), 1);
    ::unsetenv("DISPLAY");
    std::string password, error;
    EXPECT_FALSE(platform::imap::LookupSecret("imap.example.org", "joe", password, error));
    EXPECT_EQ(error.rfind("the desktop's secret store is not available (", 0), 0u) << error;
    EXPECT_NE(error.find("password-file=PATH"), std::string::npos) << error;
    EXPECT_TRUE(password.empty());
}

// With a secret service on a session bus of the test's own (GNOME Keyring,
// started unlocked), a password kept there is found again.
TEST(SecretStore, APasswordKeptThereIsFoundAgain) {
    for (const char* program : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon"})
        if (::access(program, X_OK) != 0)
            GTEST_SKIP() << "no secret service to test with (apt-get install gnome-keyring "
                            "dbus-daemon)";
    storetesting::TempDir dir;
    std::string run = dir.path() + "/run";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() + "/data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    std::string address = "unix:path=" + run + "/bus";
    // A bus that starts nothing by itself: a keyring the bus started on its
    // own would be locked and ask for a password on a display there is not.
    std::string config = dir.path() + "/bus.conf";
    storetesting::WriteFile(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>" +
            address +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
            "<allow own=\"*\"/></policy></busconfig>\n");
    std::string configOption = "--config-file=" + config;
    const char* busArgs[] = {"dbus-daemon", configOption.c_str(), "--nofork", nullptr};
    pid_t bus = 0;
    ASSERT_EQ(::posix_spawn(&bus, "/usr/bin/dbus-daemon", nullptr, nullptr,
                            const_cast<char**>(busArgs), environ),
              0);
    for (int i = 0; i < 200 && ::access((run + "/bus").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The keyring's own password comes on its standard input.
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char* keyringArgs[] = {"gnome-keyring-daemon", "--foreground", "--unlock",
                                 "--components=secrets", nullptr};
    pid_t keyring = 0;
    ASSERT_EQ(::posix_spawn(&keyring, "/usr/bin/gnome-keyring-daemon", &actions, nullptr,
                            const_cast<char**>(keyringArgs), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ASSERT_EQ(::write(input[1], "keyring", 7), 7);
    ::close(input[1]);

    std::string error;
    bool stored = false;
    for (int i = 0; i < 50 && !stored; ++i) { // until the keyring has come up
        stored = platform::imap::StoreSecret("imap.example.org", "joe", "s3 cret", error);
        if (!stored)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(stored) << error;
    std::string password;
    EXPECT_TRUE(platform::imap::LookupSecret("imap.example.org", "joe", password, error)) << error;
    EXPECT_EQ(password, "s3 cret");
    EXPECT_FALSE(platform::imap::LookupSecret("imap.example.org", "ann", password, error));
    EXPECT_EQ(error, "the desktop's secret store has no password for ann on imap.example.org; "
                     "store one with `tarnix store account password`");
    for (pid_t child : {keyring, bus}) {
        ::kill(child, SIGTERM);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace
