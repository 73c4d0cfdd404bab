// The window automation against a running mail reader (tarnix-mail, offscreen):
// the selected row through list view requests with records in the reader's
// memory, the preview pane's document, Delete in the message list, the
// properties window that is never reported, and readers that stop or go.
#include "integration/MailClientAutomation.h"
#include "integration/uProcessMemMgr.h"
#include "platform/ui/messagebox.h"
#include "platform/win/keyinput.h"
#include "platform/win/windowchannel.h"
#include "tests/qtpump.h"
#include "tests/reader/readerprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <system_error>
#include <thread>

namespace {

using namespace std::chrono_literals;
using readertest::CountMessages;
using readertest::MakeStore;
using readertest::RunningReader;

const std::vector<std::string> kThree = {"1-plain.eml", "2-html.eml", "3-bare.eml"};

// Lets this process's own events run (window answers) for a while.
void Settle(std::chrono::milliseconds time = 400ms) {
    const auto end = std::chrono::steady_clock::now() + time;
    testing_qt::PumpUntil([&] { return std::chrono::steady_clock::now() > end; });
}

void Press(std::uint8_t key) {
    platform::keybd_event(key, 0, 0);
    platform::keybd_event(key, 0, platform::KEYEVENTF_KEYUP);
}

// Gives the reader's message list the keyboard focus, as a click would.
void FocusList(const RunningReader& reader) {
    platform::SetForegroundWindow(FindMessageList(reader.main()));
    platform::SetForegroundWindow(reader.main());
    Settle();
}

struct Row {
    std::string first = "unchanged";
    std::string others = "unchanged";
};

Row ReadRow() {
    Row row;
    ReadSelectedMessageRow(row.first, row.others);
    return row;
}

class ReaderAutomation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        readertest::UsePrivateRuntimeFolder();
        ASSERT_TRUE(platform::StartWindowChannel());
    }
};

TEST_F(ReaderAutomation, ReadsTheSelectedOrFocusedRowOnly) {
    RunningReader reader(MakeStore("rows", kThree));
    ASSERT_NE(reader.main(), 0u) << reader.process().Errors();
    ASSERT_NE(FindMessageList(reader.main()), 0u);

    // Nothing selected, no row focused: both texts stay.
    Row row = ReadRow();
    EXPECT_EQ(row.first, "unchanged");
    EXPECT_EQ(row.others, "unchanged");

    // The list takes the focus: its first row is focused, not selected, and
    // counts all the same.
    FocusList(reader);
    row = ReadRow();
    EXPECT_EQ(row.first, "Alice Example");
    EXPECT_EQ(row.others, "unchanged Lunch on Friday 2003-03-04 08:12");

    // Down selects the next row: the encoded subject comes decoded.
    Press(platform::VK_DOWN);
    Settle();
    row = ReadRow();
    EXPECT_EQ(row.first, "Deals");
    EXPECT_EQ(row.others, "unchanged Save 80% on ink 2003-03-05 10:00");

    // The reader is unharmed by the requests and answers the next ones.
    Press(platform::VK_END);
    Settle();
    row = ReadRow();
    EXPECT_EQ(row.first, "carol@example.com");
}

TEST_F(ReaderAutomation, ReadsThePreviewPanesDocument) {
    RunningReader reader(MakeStore("preview", kThree));
    ASSERT_NE(reader.main(), 0u) << reader.process().Errors();
    std::string html = "old";
    ReadPreviewHtml(html);
    EXPECT_EQ(html, "") << "no message shown";

    FocusList(reader);
    Press(platform::VK_HOME);
    Settle();
    ReadPreviewHtml(html);
    EXPECT_EQ(html,
              "Hi Bob,<BR>\r\n<BR>\r\nlunch at &lt;noon&gt; &amp; coffee after?<BR>\r\n<BR>\r\n"
              "Alice<BR>\r\n");
    Press(platform::VK_DOWN);
    Settle();
    ReadPreviewHtml(html);
    EXPECT_EQ(html, "<p>Cheap <b>ink</b> <img src=\"http://tracker.example/p.gif\"></p>");
}

TEST_F(ReaderAutomation, PressesDeleteInTheMessageList) {
    const std::string store = MakeStore("delete", kThree);
    RunningReader reader(store);
    ASSERT_NE(reader.main(), 0u) << reader.process().Errors();

    // The list has the focus but no row is selected: Delete deletes nothing.
    FocusList(reader);
    PressDeleteInMessageList();
    Settle(800ms);
    EXPECT_EQ(CountMessages(store, ""), 3);

    Press(platform::VK_DOWN); // selects the second row
    Settle();
    const auto start = std::chrono::steady_clock::now();
    PressDeleteInMessageList();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms) << "the two waits";
    ASSERT_TRUE(testing_qt::PumpUntil([&] { return CountMessages(store, "Deleted Items") == 1; },
                                      std::chrono::seconds(10)));
    EXPECT_EQ(CountMessages(store, ""), 2);
    const Row row = ReadRow(); // the row after it is selected now
    EXPECT_EQ(row.first, "carol@example.com");
}

TEST_F(ReaderAutomation, EmptyListLeavesEverythingAsItWas) {
    const std::string store = MakeStore("empty", {});
    RunningReader reader(store);
    ASSERT_NE(reader.main(), 0u) << reader.process().Errors();
    FocusList(reader);
    const Row row = ReadRow();
    EXPECT_EQ(row.first, "unchanged");
    EXPECT_EQ(row.others, "unchanged");
    PressDeleteInMessageList();
    EXPECT_EQ(CountMessages(store, "Deleted Items"), 0);
}

TEST_F(ReaderAutomation, HeaderCopyWithoutAReportReturnsAndClosesNothing) {
    platform::MessageBoxRecorder boxes;
    boxes.install();
    // No mail client at all.
    CopySelectedMessageHeaders();
    ASSERT_EQ(boxes.shown().size(), 1u);
    EXPECT_EQ(boxes.shown()[0].text, "Cannot find Outlook Express!");

    // The reader opens its properties window, but no program has started the
    // add-in's hook, so nobody reports it.
    RunningReader reader(MakeStore("noreport", kThree));
    ASSERT_NE(reader.main(), 0u) << reader.process().Errors();
    FocusList(reader);
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread copy([&] {
        CopySelectedMessageHeaders();
        done = true;
    });
    ASSERT_TRUE(testing_qt::PumpUntil([&] { return done.load(); }, std::chrono::seconds(20)));
    copy.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 5300ms);
    EXPECT_LT(took, 7000ms);
    Settle();
    EXPECT_NE(platform::FindWindowEx(reader.main(), 0, "#32770", ""), 0u) << "left open";
    EXPECT_EQ(boxes.shown().size(), 1u);
    platform::UninstallMessageBoxes();
}

TEST_F(ReaderAutomation, StoppedOrEndingReadersCannotHangOrCrashTheCaller) {
    RunningReader reader(MakeStore("faults", kThree));
    ASSERT_NE(reader.main(), 0u) << reader.process().Errors();
    FocusList(reader);

    // Stopped, as under a debugger: every step gives up after its time-out.
    ::kill(reader.pid(), SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(ReadRow(), std::system_error);
    PressDeleteInMessageList();
    std::string html = "old";
    ReadPreviewHtml(html);
    EXPECT_EQ(html, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ::kill(reader.pid(), SIGCONT);
    EXPECT_EQ(ReadRow().first, "Alice Example") << "and works again after";

    // Killed while the rows are being read, over and over.
    std::atomic<bool> failed{false};
    std::thread reading([&] {
        for (;;) {
            try {
                ReadRow();
            } catch (const std::system_error&) {
                failed = true;
                return;
            }
        }
    });
    std::this_thread::sleep_for(300ms);
    reader.process().Kill();
    reading.join();
    EXPECT_TRUE(failed);
    EXPECT_THROW(ReadRow(), std::system_error) << "gone";
}

} // namespace
