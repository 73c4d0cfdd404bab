// The marks end to end, offscreen, with two real programs: the mail reader
// shows the Inbox; its "Spam" button makes filtrum press Delete in it, the
// message arrives in the deleted folder, is taught as spam and ends in
// "Spam"; "Not spam" brings a message back to the Inbox, where filtrum
// classifies it again.
#include "integration/MailClientAutomation.h"
#include "platform/core/registry.h"
#include "platform/win/keyinput.h"
#include "platform/win/toolbar.h"
#include "reader/HookState.h"
#include "tests/qtpump.h"
#include "tests/reader/readerprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using readertest::CountMessages;

void Settle(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    testing_qt::PumpUntil([&] { return std::chrono::steady_clock::now() > end; });
}

void Press(std::uint8_t key) {
    platform::keybd_event(key, 0, 0);
    platform::keybd_event(key, 0, platform::KEYEVENTF_KEYUP);
}

// The texts of a folder's messages ("" is the Inbox).
std::string FolderText(const std::string& root, const std::string& folder) {
    std::string all;
    for (const char* sub : {"new", "cur"}) {
        const auto dir = (folder.empty() ? std::filesystem::path(root)
                                         : std::filesystem::path(root) / ("." + folder)) /
                         sub;
        if (!std::filesystem::exists(dir))
            continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream in(entry.path());
            all.append(std::istreambuf_iterator<char>(in), {});
        }
    }
    return all;
}

std::int64_t ScanCount() {
    return std::stoll(RegReadString(platform::kProgramKey, "scanCount", "0"));
}

TEST(ReaderEndToEnd, SpamAndNotSpamButtonsTeachAndMoveThroughTheDeletedFolder) {
    const std::string store = readertest::MakeStore("e2e", {"1-plain.eml", "2-html.eml"});
    ::setenv("MAILDIR", store.c_str(), 1);
    const std::string errors = std::string(std::getenv("HOME")) + "/filtrum.err";
    peertest::PeerProcess filtrum({FILTRUM}, errors);
    // Started: its hook record names it, and its deferred start made "Spam".
    ASSERT_TRUE(testing_qt::PumpUntil(
        [&] {
            reader::HookState state;
            return reader::ReadHookState(state) && state.pid == filtrum.pid() &&
                   std::filesystem::exists(store + "/.Spam");
        },
        std::chrono::seconds(30)))
        << filtrum.Errors();

    readertest::RunningReader reader(store);
    ASSERT_NE(reader.main(), 0u) << reader.process().Errors();
    const platform::HWND bands = platform::FindWindowEx(reader.main(), 0, "SizableRebar", "");
    ASSERT_NE(bands, 0u);
    Settle(1500ms); // the add-in sees the program and its buttons

    // Select the offer (second row) and press the add-in's "Spam" button.
    platform::SetForegroundWindow(FindMessageList(reader.main()));
    platform::SetForegroundWindow(reader.main());
    Settle(300ms);
    Press(platform::VK_DOWN);
    Press(platform::VK_DOWN);
    Settle(300ms);
    ASSERT_TRUE(platform::PostMessage(bands, platform::WM_COMMAND, platform::WM_CMD_SPAM, 0));
    ASSERT_TRUE(testing_qt::PumpUntil([&] { return CountMessages(store, "Spam") == 1; },
                                      std::chrono::seconds(20)))
        << filtrum.Errors();
    EXPECT_EQ(CountMessages(store, "Deleted Items"), 0);
    EXPECT_EQ(CountMessages(store, ""), 1);
    EXPECT_NE(FolderText(store, "Spam").find("Save_80=25_on_ink"), std::string::npos);

    // "Not spam" on the remaining message: through the deleted folder back
    // into the Inbox, where the inbox watch classifies it again.
    const std::int64_t scannedBefore = ScanCount();
    Press(platform::VK_HOME);
    Settle(300ms);
    ASSERT_TRUE(platform::PostMessage(bands, platform::WM_COMMAND, platform::WM_CMD_NOT_SPAM, 0));
    // The transit is quick; what shows it is the inbox watch's classification
    // of a message arriving in the Inbox (its counter reaches the settings
    // with the heartbeat's save).
    ASSERT_TRUE(testing_qt::PumpUntil([&] { return ScanCount() > scannedBefore; },
                                      std::chrono::seconds(20)))
        << filtrum.Errors();
    EXPECT_EQ(CountMessages(store, "Deleted Items"), 0);
    EXPECT_EQ(CountMessages(store, ""), 1);
    EXPECT_NE(FolderText(store, "").find("Lunch on Friday"), std::string::npos);
    EXPECT_EQ(CountMessages(store, "Spam"), 1);
    EXPECT_EQ(CountMessages(store, "Spam (filtered)"), 0);

    // What was taught, in the readable copy of the token list (spam count;
    // good count; token), written by the heartbeat's save.
    const std::string tokens =
        std::string(std::getenv("XDG_DATA_HOME")) + "/tarnix/tokenlist.txt.lst.txt";
    EXPECT_TRUE(testing_qt::PumpUntil(
        [&] {
            std::ifstream in(tokens);
            const std::string text(std::istreambuf_iterator<char>(in), {});
            return text.find("1;0;From*Deals\r\n") != std::string::npos &&
                   text.find("0;1;From*Alice\r\n") != std::string::npos;
        },
        std::chrono::seconds(15)));
}

} // namespace
