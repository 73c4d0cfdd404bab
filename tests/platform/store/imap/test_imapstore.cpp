// The store over IMAP on a real Dovecot, below the store library: what its
// own thread finds when it checks the watched folders.
#include "platform/store/imap/imapstore.h"
#include "tests/platform/store/storetesting.h"
#include "tests/support/dovecot.h"
#include "tests/support/mailclient.h"
#include "tests/support/relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

using imaptesting::Dovecot;
using imaptesting::MailClient;
using imaptesting::MakeMessage;
using platform::imap::ImapStore;
using namespace std::chrono_literals;

namespace {

class Posts {
public:
    platform::imap::Watcher::Poster poster() {
        return [this](platform::STOREHWND, platform::MESSAGEID id) {
            std::lock_guard guard(mutex_);
            ids_.push_back(id);
        };
    }
    std::vector<platform::MESSAGEID> ids() {
        std::lock_guard guard(mutex_);
        return ids_;
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (ids().size() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<platform::MESSAGEID> ids_;
};

std::string subjectOf(const std::string& text) {
    std::size_t at = text.find("Subject: ");
    if (at == std::string::npos)
        return "";
    return text.substr(at + 9, text.find_first_of("\r\n", at) - at - 9);
}

// A watch that hears nothing from the server (it offers neither NOTIFY nor
// IDLE, and the watcher would ask again only after an hour) stands for an
// IDLE that Dovecot does not tell. The store's check, every second here,
// finds a new message, and then the folder deleted and made again by
// another client under a new UIDVALIDITY: everything in the new folder is
// announced, once.
TEST(ImapStoreCheck, TheCheckFindsWhatTheWatchDidNotHearAndAFolderMadeAgainIsAllNew) {
    if (std::string missing = Dovecot::Missing(); !missing.empty())
        GTEST_SKIP() << missing;
    imaptesting::DovecotOptions serverOptions;
    serverOptions.withhold = {"NOTIFY", "IDLE"};
    serverOptions.autoCreate = false;
    Dovecot server(serverOptions);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    storetesting::TempDir state;

    platform::imap::Endpoint endpoint;
    endpoint.host = "localhost";
    endpoint.port = server.imapsPort();
    endpoint.user = "joe";
    endpoint.password = Dovecot::kPassword;
    endpoint.pinnedSha256 = server.certificate().fingerprint;
    Posts posts;
    platform::imap::StoreOptions options;
    options.poster = posts.poster();
    options.watcher.pollInterval = 1h;
    options.watcher.firstPause = 50ms;
    options.watcher.maxPause = 1s;
    options.checkInterval = 1s;
    ImapStore store(endpoint, state.path(), options);
    ASSERT_TRUE(store.Open(error)) << error;
    ASSERT_EQ(store.NotificationMode(), platform::imap::Watcher::Mode::Idle);
    ImapStore::Folder folder;
    ASSERT_EQ(store.CreateFolder("Watched", folder), platform::S_OK);
    ASSERT_EQ(store.Register(&store, folder, 42), platform::S_OK);

    MailClient other(server, "joe");
    auto message = [](const std::string& subject) {
        return MakeMessage("anna@example.org", subject, subject + "@test", "Hello.");
    };
    ASSERT_NE(other.Append("Watched", message("before")), 0u);
    ASSERT_TRUE(posts.waitFor(1, 10s));

    ASSERT_TRUE(other.Delete("Watched"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(other.Create("Watched"));
    ASSERT_NE(other.Append("Watched", message("after 1")), 0u);
    ASSERT_NE(other.Append("Watched", message("after 2")), 0u);
    ASSERT_TRUE(posts.waitFor(3, 15s)) << posts.ids().size() << " announced";
    std::this_thread::sleep_for(1500ms); // and nothing twice, after the next check either
    std::vector<platform::MESSAGEID> ids = posts.ids();
    ASSERT_EQ(ids.size(), 3u);
    std::string text;
    EXPECT_EQ(store.Text(folder.mailbox, ids[0], text), platform::S_FALSE); // "before" is gone
    for (std::size_t i = 1; i < 3; ++i) {
        ASSERT_EQ(store.Text(folder.mailbox, ids[i], text), platform::S_OK);
        EXPECT_EQ(subjectOf(text), "after " + std::to_string(i));
    }
    store.Unregister(&store, folder, 42);
}

// The line breaks as UID MOVE leaves. A server that moves by copying and
// then removing may have made the copy before it was cut off (here another
// copy stands for it) or nothing at all: either way the message ends up in
// the target once and leaves its folder.
TEST(ImapStoreMove, AMoveCutOffLeavesTheMessageInTheTargetOnce) {
    if (std::string missing = Dovecot::Missing(); !missing.empty())
        GTEST_SKIP() << missing;
    Dovecot server;
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    imaptesting::Relay relay(server.imapPort());
    for (bool copiedBefore : {true, false}) {
        SCOPED_TRACE(copiedBefore ? "copied before the cut" : "nothing done before the cut");
        const std::string user = copiedBefore ? "ann" : "bob";
        storetesting::TempDir state;
        platform::imap::Endpoint endpoint;
        endpoint.host = "127.0.0.1";
        endpoint.port = relay.port();
        endpoint.security = platform::imap::Security::Plain;
        endpoint.user = user;
        endpoint.password = Dovecot::kPassword;
        ImapStore store(endpoint, state.path());
        ASSERT_TRUE(store.Open(error)) << error;
        ImapStore::Folder target;
        ASSERT_EQ(store.CreateFolder("Filtered", target), platform::S_OK);
        platform::MESSAGEID id = 0;
        ASSERT_EQ(store.Append("INBOX",
                               MakeMessage("deals@spam.example", "offer", "offer@spam", "Buy now."),
                               id),
                  platform::S_OK);
        if (copiedBefore) {
            ASSERT_EQ(store.Copy("INBOX", target.mailbox, id), platform::S_OK);
        }

        relay.CutOn("UID MOVE");
        EXPECT_EQ(store.Move("INBOX", target.mailbox, id), platform::S_OK);
        MailClient other(server, user);
        EXPECT_EQ(other.Subjects(target.mailbox), std::vector<std::string>{"offer"});
        EXPECT_EQ(other.Subjects("INBOX"), std::vector<std::string>{});
    }
}

} // namespace
