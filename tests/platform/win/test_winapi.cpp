/*
 * Exercises the in-process window layer: MessageWindow objects get handles from a table,
 * PostMessage queues calls for the owning thread, SendMessage runs a handler directly on that
 * thread or blocks a caller from elsewhere, and lookup, inspection and foreground calls read the
 * same table. Posts and cross-thread sends reach a handler only while the owner's Qt event loop
 * runs, so each test drives the GUI thread with PumpUntil until its condition holds. Windows owned
 * by a worker are made and destroyed through a QObject moved onto that QThread, with blocking
 * queued invocations, so that the worker counts as their owner. Other tests cover stale handles,
 * handler exceptions reported through the message box hook, and registered message numbers.
 */
#include "platform/win/winapi.h"
#include "tests/qtpump.h"

#include "platform/core/hooks.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;
using testing_qt::PumpUntil;

namespace {

// A private message number; tests use kTestMessage + 1 when they need a second, distinct message.
constexpr UINT kTestMessage = WM_USER + 1;

// Handlers call this to detect being run off the GUI thread, which would break the rule that a
// window's handler runs only on its owner's thread.
bool onGuiThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Whether the kernel thread `tid` of this process is asleep (blocked).
bool isSleeping(pid_t tid) {
    // The state letter follows the closing parenthesis of the command name and one space, so it
    // sits at close + 2; rfind is used because the name itself may contain ")". For "1234 (a)b) S
    // 1 ..." the last ")" is found and the letter after the space is 'S'. An unreadable file gives
    // empty text and false.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// Eight threads post 10000 messages each, wParam carrying the sequence number and lParam the
// sender, so each sender's order can be checked on its own; interleaving between senders is free.
TEST(PostMessage, ManySendersKeepTheirOrderOnTheGuiThread) {
    constexpr int kSenders = 8;
    constexpr int kPerSender = 10000;
    std::vector<std::vector<WPARAM>> received(kSenders);
    int total = 0;
    bool offThread = false;
    // The range check on lParam guards the index into received; total and received are touched
    // only inside the handler, which runs on the GUI thread during pumping, so they need no
    // atomics.
    MessageWindow window("TTestSink", "sink", [&](UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == kTestMessage && lParam >= 0 && lParam < kSenders) {
            received[static_cast<std::size_t>(lParam)].push_back(wParam);
            ++total;
        }
        offThread = offThread || !onGuiThread();
        return LRESULT{0};
    });
    // Taken once before the threads start, so the senders use only the handle and never the
    // MessageWindow object.
    const HWND handle = window.handle();
    // Atomic because every sender thread may increment it.
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int sender = 0; sender < kSenders; ++sender)
        senders.emplace_back([&, sender] {
            for (int i = 0; i < kPerSender; ++i)
                if (!PostMessage(handle, kTestMessage, static_cast<WPARAM>(i), sender))
                    ++refused;
        });
    // The GUI thread must pump here for the posts to be handled at all; the condition is met once
    // all 8 * 10000 = 80000 posts have arrived.
    EXPECT_TRUE(PumpUntil([&] { return total == kSenders * kPerSender; })) << "received " << total;
    for (auto& sender : senders)
        sender.join();
    EXPECT_EQ(refused, 0);
    EXPECT_FALSE(offThread);
    // The order each sender used: 0, 1, ..., 9999.
    std::vector<WPARAM> expected(kPerSender);
    for (int i = 0; i < kPerSender; ++i)
        expected[static_cast<std::size_t>(i)] = static_cast<WPARAM>(i);
    for (int sender = 0; sender < kSenders; ++sender)
        EXPECT_TRUE(received[static_cast<std::size_t>(sender)] == expected)
            << "sender " << sender << " got " << received[static_cast<std::size_t>(sender)].size()
            << " messages, or out of order";
}

// A post must not call the handler inside PostMessage; the handler runs only once the event loop
// is pumped.
TEST(PostMessage, DeliversLaterNotDuringTheCall) {
    int handled = 0;
    MessageWindow window("TTestSink", "", [&](UINT, WPARAM, LPARAM) {
        ++handled;
        return LRESULT{0};
    });
    ASSERT_TRUE(PostMessage(window.handle(), kTestMessage, 0, 0));
    // Still 0 right after the call, because nothing has pumped the queue yet.
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(PumpUntil([&] { return handled == 1; }));
}

// The worker blocks in SendMessage until the GUI thread, pumped below, runs the handler and hands
// back its result: 42 * 1000 + (-7) = 41993.
TEST(SendMessage, FromAWorkerRunsOnTheOwnersThreadAndReturnsTheResult) {
    QThread* ranOn = nullptr;
    MessageWindow window("TTestSink", "", [&](UINT message, WPARAM wParam, LPARAM lParam) {
        ranOn = QThread::currentThread();
        return message == kTestMessage ? static_cast<LRESULT>(wParam) * 1000 + lParam : -1;
    });
    const HWND handle = window.handle();
    auto answer = std::async(std::launch::async,
                             [handle] { return SendMessage(handle, kTestMessage, 42, -7); });
    // The future is polled with a zero wait so that this thread keeps pumping; a blocking get()
    // here would stall, since the handler needs this very thread to run.
    ASSERT_TRUE(PumpUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), 41993);
    EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
}

// On the owner's thread SendMessage calls the handler at once, ahead of a message posted earlier,
// which is handled only when the loop is pumped afterwards.
TEST(SendMessage, OnTheOwnersThreadIsDirectAheadOfPostedMessages) {
    std::vector<UINT> order;
    MessageWindow window("TTestSink", "", [&](UINT message, WPARAM, LPARAM) {
        order.push_back(message);
        return LRESULT{5};
    });
    ASSERT_TRUE(PostMessage(window.handle(), kTestMessage, 0, 0));
    // 5 is what the handler returns for every message.
    EXPECT_EQ(SendMessage(window.handle(), kTestMessage + 1, 0, 0), 5);
    EXPECT_EQ(order, std::vector<UINT>{kTestMessage + 1});
    EXPECT_TRUE(PumpUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<UINT>{kTestMessage + 1, kTestMessage}));
}

// The send comes from the GUI thread to a window owned by the worker; it returns only after the
// worker's event loop has run the handler there, giving 9 + 1 = 10.
TEST(SendMessage, ToAWindowOnAWorkerThreadRunsThere) {
    QThread worker;
    worker.start();
    std::unique_ptr<MessageWindow> window;
    QThread* ranOn = nullptr;
    // The window is made (and later destroyed) on the worker's own thread.
    QObject context;
    context.moveToThread(&worker);
    // BlockingQueuedConnection returns only after the lambda has run on the worker, so window is
    // set by the next line.
    QMetaObject::invokeMethod(
        &context,
        [&] {
            window = std::make_unique<MessageWindow>("TTestWorker", "",
                                                     [&](UINT, WPARAM wParam, LPARAM) {
                                                         ranOn = QThread::currentThread();
                                                         return static_cast<LRESULT>(wParam + 1);
                                                     });
        },
        Qt::BlockingQueuedConnection);
    ASSERT_TRUE(window && window->handle() != 0);
    EXPECT_EQ(SendMessage(window->handle(), kTestMessage, 9, 0), 10);
    EXPECT_EQ(ranOn, &worker);
    // The window is destroyed on its owner's thread as well, before that thread's loop is stopped.
    QMetaObject::invokeMethod(
        &context, [&] { window.reset(); }, Qt::BlockingQueuedConnection);
    worker.quit();
    worker.wait();
}

TEST(SendMessageTimeout, WaitsNoLongerThanTheTimeOutForABusyOwner) {
    QThread worker;
    worker.start();
    QObject context;
    context.moveToThread(&worker);
    std::unique_ptr<MessageWindow> window;
    // The window is created on the worker so that its handler runs there.
    QMetaObject::invokeMethod(
        &context,
        [&] {
            window = std::make_unique<MessageWindow>(
                "TTestBusy", "", [](UINT, WPARAM wParam, LPARAM) { return LRESULT(wParam * 2); });
        },
        Qt::BlockingQueuedConnection);
    const HWND handle = window->handle();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Queued without blocking: the worker's event loop then sits inside released.wait() and cannot
    // handle sends until release is set.
    QMetaObject::invokeMethod(
        &context, [released] { released.wait(); }, Qt::QueuedConnection);

    LRESULT result = 5;
    const auto start = std::chrono::steady_clock::now();
    // With the owner stuck, the send gives up after 200 ms, returns false and leaves result at its
    // old value 5.
    EXPECT_FALSE(SendMessageTimeout(handle, kTestMessage, 21, 0, 200, &result));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(result, 5) << "no result on failure";
    // Unblocks the worker; the next send is handled there and doubles wParam: 21 * 2 = 42.
    release.set_value();
    EXPECT_TRUE(SendMessageTimeout(handle, kTestMessage, 21, 0, 10000, &result));
    EXPECT_EQ(result, 42);
    // Handle 0 is refused outright.
    EXPECT_FALSE(SendMessageTimeout(0, kTestMessage, 0, 0, 1000, &result));

    QMetaObject::invokeMethod(
        &context, [&] { window.reset(); }, Qt::BlockingQueuedConnection);
    worker.quit();
    worker.wait();

    // A window owned by this thread: the send is a direct call, so even a time-out of 0 succeeds
    // and yields 9.
    MessageWindow here("TTestHere", "", [](UINT, WPARAM, LPARAM) { return LRESULT{9}; });
    EXPECT_TRUE(SendMessageTimeout(here.handle(), kTestMessage, 0, 0, 0, &result))
        << "direct on the owner's thread, whatever the time-out";
    EXPECT_EQ(result, 9);
}

// The sender must be blocked in SendMessage, its call queued, when the window
// goes; it wakes with 0 instead of waiting for ever.
class SendToDyingWindow : public ::testing::TestWithParam<bool> {};

// The sender thread sends while the GUI thread does not pump, so its call stays queued; then the
// window is either destroyed (true) or only unregistered (false), and the blocked sender must wake
// with 0 without the handler ever running.
TEST_P(SendToDyingWindow, WaiterWakesWithZero) {
    const bool destroy = GetParam();
    bool handled = false;
    auto window = std::make_unique<MessageWindow>("TTestSink", "", [&](UINT, WPARAM, LPARAM) {
        handled = true;
        return LRESULT{99};
    });
    const HWND handle = window->handle();
    std::atomic<pid_t> senderTid{0};
    std::promise<LRESULT> answer;
    auto result = answer.get_future();
    std::thread sender([&] {
        // The kernel thread id lets isSleeping look at this thread's state in /proc.
        senderTid = static_cast<pid_t>(::syscall(SYS_gettid));
        answer.set_value(SendMessage(handle, kTestMessage, 0, 0));
    });
    // Wait (without handling events) until the sender sleeps in its wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int asleep = 0;
    // Three sleeping readings in a row, 5 ms apart, are required, so a brief sleep during thread
    // start-up is not mistaken for the wait inside SendMessage; a waking reading resets the count.
    while (asleep < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        asleep = senderTid != 0 && isSleeping(senderTid) ? asleep + 1 : 0;
    }
    EXPECT_EQ(asleep, 3) << "the sender never blocked";
    if (destroy)
        window.reset();
    else
        UnregisterWindow(handle);
    // Pumping gives the removal a chance to finish any queued work that wakes the sender.
    EXPECT_TRUE(PumpUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 10s));
    if (result.wait_for(0s) != std::future_status::ready) {
        sender.detach(); // hung: fail rather than hang the whole run
        FAIL() << "SendMessage did not return";
    }
    sender.join();
    EXPECT_EQ(result.get(), 0);
    // The queued call was dropped with the window, not delivered.
    EXPECT_FALSE(handled);
}

// The names "Destroyed" and "Unregistered" label the two runs in the test output.
INSTANTIATE_TEST_SUITE_P(Window, SendToDyingWindow, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "Destroyed" : "Unregistered");
                         });

// Fifty windows are made and destroyed one after another; each handle is non-zero, larger than the
// one before and never seen before, so a freed handle is not given out again.
TEST(Handles, StaleHandlesAreRefusedAndNeverReused) {
    std::set<HWND> seen;
    HWND last = 0;
    for (int i = 0; i < 50; ++i) {
        MessageWindow window("TTestSink", "", {});
        const HWND handle = window.handle();
        EXPECT_NE(handle, 0u);
        EXPECT_GT(handle, last);
        EXPECT_TRUE(seen.insert(handle).second);
        last = handle;
    }
    // The first and last handles are dead by now; 0 and 0xFFFFFFFF were never given out. Every
    // call must refuse them.
    for (HWND stale : {*seen.begin(), last, HWND{0}, HWND{0xFFFFFFFF}}) {
        EXPECT_FALSE(IsWindow(stale));
        EXPECT_FALSE(PostMessage(stale, kTestMessage, 0, 0));
        EXPECT_EQ(SendMessage(stale, kTestMessage, 0, 0), 0);
        // The rectangle is preset so that a failed GetWindowRect can be seen to leave its output
        // untouched.
        QRect rect(1, 2, 3, 4);
        EXPECT_FALSE(GetWindowRect(stale, rect));
        EXPECT_EQ(rect, QRect(1, 2, 3, 4));
        EXPECT_FALSE(IsWindowVisible(stale));
        EXPECT_FALSE(SetForegroundWindow(stale));
        EXPECT_EQ(GetParent(stale), 0u);
        EXPECT_EQ(GetClassName(stale), "");
    }
}

// Posters hammer a window while the GUI thread destroys it: every post
// either reaches the queue of a live window or is refused, never a freed
// object (the point of running this under AddressSanitizer), and once a post
// is refused the handle stays dead.
TEST(Handles, PostingToAWindowBeingDestroyedIsRefusedWithoutACrash) {
    // Twenty rounds vary where the destruction lands among the posts.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> handled{0};
        auto window = std::make_unique<MessageWindow>("TTestSink", "", [&](UINT, WPARAM, LPARAM) {
            ++handled;
            return LRESULT{0};
        });
        const HWND handle = window->handle();
        // Set when one poster has a post accepted after one of its own was refused, which would
        // mean a dead handle came back to life.
        std::atomic<bool> revived{false};
        std::atomic<int> started{0};
        std::vector<std::thread> posters;
        for (int i = 0; i < 4; ++i)
            posters.emplace_back([&] {
                // Counted so the pump below can wait until all four posters are running.
                ++started;
                bool refused = false;
                for (int n = 0; n < 20000; ++n) {
                    bool posted = PostMessage(handle, kTestMessage, 0, 0);
                    if (refused && posted)
                        revived = true;
                    refused = refused || !posted;
                }
            });
        // Waits until the posters run and more than 100 posts were handled, so destruction happens
        // with posts in flight; the result is ignored, and after 10 s the round proceeds anyway.
        PumpUntil([&] { return started == 4 && handled > 100; }, 10s);
        window.reset();
        for (auto& poster : posters)
            poster.join();
        // Drains events still queued for the destroyed window.
        QCoreApplication::processEvents();
        EXPECT_FALSE(revived);
        EXPECT_FALSE(IsWindow(handle));
        EXPECT_FALSE(PostMessage(handle, kTestMessage, 0, 0));
    }
}

// A plain QObject serves as owner with a hand-written WindowProcedure; destroying that object
// without UnregisterWindow must still remove its handle.
TEST(Handles, AnObjectDestroyedWithoutUnregisteringLeavesTheTable) {
    struct Procedure : WindowProcedure {
        LRESULT WindowProc(UINT, WPARAM, LPARAM) override { return 1; }
    } procedure;
    auto object = std::make_unique<QObject>();
    const HWND handle = RegisterWindow(object.get(), &procedure, "TPlain", "plain");
    ASSERT_NE(handle, 0u);
    // Sent on the owner's thread, so the procedure is called directly and returns 1.
    EXPECT_EQ(SendMessage(handle, kTestMessage, 0, 0), 1);
    ASSERT_TRUE(PostMessage(handle, kTestMessage, 0, 0));
    object.reset(); // its queued message goes with it
    EXPECT_FALSE(IsWindow(handle));
    EXPECT_FALSE(PostMessage(handle, kTestMessage, 0, 0));
    // Anything left queued for the gone object must not reach its procedure.
    QCoreApplication::processEvents();
}

// Registration returns 0 for a null owner, a null procedure, a parent handle that no longer
// exists, and a call from a thread other than the owner's.
TEST(Handles, RegistrationIsRefusedForBadArguments) {
    struct Procedure : WindowProcedure {
        LRESULT WindowProc(UINT, WPARAM, LPARAM) override { return 0; }
    } procedure;
    QObject object;
    EXPECT_EQ(RegisterWindow(nullptr, &procedure, "T", ""), 0u);
    EXPECT_EQ(RegisterWindow(&object, nullptr, "T", ""), 0u);
    HWND stale = 0;
    {
        MessageWindow gone("TGone", "", {});
        stale = gone.handle();
    }
    EXPECT_EQ(RegisterWindow(&object, &procedure, "T", "", stale), 0u) << "stale parent";
    // Preset to non-zero so that a 0 afterwards shows the call from the other thread returned 0.
    HWND fromOtherThread = 1;
    std::thread([&] { fromOtherThread = RegisterWindow(&object, &procedure, "T", ""); }).join();
    EXPECT_EQ(fromOtherThread, 0u);
}

// Three top-level windows and two children of the first one.
class Lookup : public ::testing::Test {
protected:
    // Members are built in declaration order, so main gets a smaller handle than other; the last
    // constructor argument makes edit1 and edit2 children of main.
    MessageWindow main{"TfrmMainSpam", "Vantor TARNIX - Settings", {}};
    MessageWindow tray{"TfrmVtFiltrum", "Vantor Black List", {}};
    MessageWindow other{"TfrmMainSpam", "Second", {}};
    MessageWindow edit1{"Edit", "first", {}, nullptr, main.handle()};
    MessageWindow edit2{"Edit", "second", {}, nullptr, main.handle()};
};

TEST_F(Lookup, FindWindowByClassAndCaption) {
    struct Row {
        const char* name;
        std::string className;
        std::string caption;
        HWND expected;
    };
    // Class only returns the first of two windows of that class; both names match
    // case-insensitively; children are skipped by a top-level search; a caption must match
    // entirely.
    const Row rows[] = {
        {"class only, first registered wins", "TfrmMainSpam", "", main.handle()},
        {"class and caption", "TfrmMainSpam", "Second", other.handle()},
        {"caption only", "", "Vantor Black List", tray.handle()},
        {"letter case ignored", "tfrmvtfiltrum", "VANTOR BLACK LIST", tray.handle()},
        {"children are not top-level", "Edit", "", 0},
        {"no such class", "TfrmTeach", "", 0},
        {"caption must match whole", "TfrmMainSpam", "Vantor", 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(FindWindow(row.className, row.caption), row.expected) << row.name;
}

TEST_F(Lookup, FindWindowExWalksChildrenInOrder) {
    // With 0 as childAfter the walk starts at the first child; each later call continues after the
    // given child until none is left.
    EXPECT_EQ(FindWindowEx(main.handle(), 0, "Edit", ""), edit1.handle());
    EXPECT_EQ(FindWindowEx(main.handle(), edit1.handle(), "Edit", ""), edit2.handle());
    EXPECT_EQ(FindWindowEx(main.handle(), edit2.handle(), "Edit", ""), 0u);
    // An empty class name matches any class, so only the caption decides.
    EXPECT_EQ(FindWindowEx(main.handle(), 0, "", "second"), edit2.handle());
    EXPECT_EQ(FindWindowEx(tray.handle(), 0, "Edit", ""), 0u);
    // Top-level windows after a given one.
    EXPECT_EQ(FindWindowEx(0, main.handle(), "TfrmMainSpam", ""), other.handle());
    // childAfter must be a direct child of parent.
    EXPECT_EQ(FindWindowEx(main.handle(), tray.handle(), "", ""), 0u);
    // edit1 is a child of main, not tray, so the walk has nowhere to start.
    EXPECT_EQ(FindWindowEx(tray.handle(), edit1.handle(), "", ""), 0u);
}

TEST_F(Lookup, ParentCaptionAndUnregisteredWindows) {
    EXPECT_EQ(GetParent(edit1.handle()), main.handle());
    EXPECT_EQ(GetParent(main.handle()), 0u);
    EXPECT_EQ(GetClassName(edit1.handle()), "Edit");
    // A new caption replaces the old one in lookups straight away.
    tray.setCaption("Renamed");
    EXPECT_EQ(GetWindowText(tray.handle()), "Renamed");
    EXPECT_EQ(FindWindow("", "Vantor Black List"), 0u);
    EXPECT_EQ(FindWindow("", "Renamed"), tray.handle());
    // Once main is unregistered, the next window of its class comes first.
    UnregisterWindow(main.handle());
    EXPECT_EQ(FindWindow("TfrmMainSpam", ""), other.handle());
    EXPECT_FALSE(IsWindow(main.handle()));
}

// A window counts as visible only when it and every ancestor are shown; windows start hidden.
TEST_F(Lookup, VisibilityNeedsTheParentsAndRectangleIsKept) {
    EXPECT_FALSE(IsWindowVisible(main.handle())) << "created hidden";
    edit1.setVisible(true);
    EXPECT_FALSE(IsWindowVisible(edit1.handle())) << "parent hidden";
    main.setVisible(true);
    EXPECT_TRUE(IsWindowVisible(main.handle()));
    EXPECT_TRUE(IsWindowVisible(edit1.handle()));
    // edit2 was never shown, whatever its parent does.
    EXPECT_FALSE(IsWindowVisible(edit2.handle()));
    main.setVisible(false);
    EXPECT_FALSE(IsWindowVisible(edit1.handle()));

    QRect rect;
    main.setGeometry(QRect(10, 20, 300, 200));
    ASSERT_TRUE(GetWindowRect(main.handle(), rect));
    EXPECT_EQ(rect, QRect(10, 20, 300, 200));
    // edit2 never had a geometry set: the call succeeds and gives a null rectangle.
    EXPECT_TRUE(GetWindowRect(edit2.handle(), rect));
    EXPECT_TRUE(rect.isNull());
}

// SetForegroundWindow from another thread records the foreground window at once and leaves
// BringToFront to the owner's GUI thread; from the owner's thread the call is direct.
// Unregistering the foreground window clears it.
TEST(Foreground, IsRecordedAndTheOwnerBringsItForwardOnItsThread) {
    struct Procedure : WindowProcedure {
        LRESULT WindowProc(UINT, WPARAM, LPARAM) override { return 0; }
        void BringToFront() override { ranOn = QThread::currentThread(); }
        QThread* ranOn = nullptr;
    } procedure;
    QObject object;
    const HWND handle = RegisterWindow(&object, &procedure, "TFront", "");
    MessageWindow other("TOther", "", {});
    // Joined before checking, so the recorded foreground window is already visible here.
    std::thread([&] { EXPECT_TRUE(SetForegroundWindow(handle)); }).join();
    EXPECT_EQ(GetForegroundWindow(), handle);
    // BringToFront runs only once the GUI thread pumps.
    EXPECT_TRUE(PumpUntil([&] { return procedure.ranOn != nullptr; }, 10s));
    EXPECT_EQ(procedure.ranOn, QCoreApplication::instance()->thread());
    procedure.ranOn = nullptr;
    EXPECT_TRUE(SetForegroundWindow(handle));
    EXPECT_EQ(procedure.ranOn, QCoreApplication::instance()->thread()) << "direct on the owner";
    EXPECT_TRUE(SetForegroundWindow(other.handle()));
    EXPECT_EQ(GetForegroundWindow(), other.handle());
    UnregisterWindow(other.handle());
    // The foreground window was unregistered, so none is left.
    EXPECT_EQ(GetForegroundWindow(), 0u);
    UnregisterWindow(handle);
}

// A throwing handler is caught during dispatch, reported through the message box hook with the
// error flag, and answered as 0; one report comes from the send and one from the post.
TEST(Dispatch, AnExceptionInAHandlerIsReportedAndAnswersZero) {
    std::vector<std::string> reported;
    // The hook stands in for the message box, so nothing is shown during the test.
    SetMessageBoxHook([&](const std::string& text, const std::string&, unsigned flags) {
        reported.push_back(text + (flags & MB_ICONERROR ? " (error)" : ""));
        return int{IDOK};
    });
    MessageWindow window("TTestSink", "", [](UINT message, WPARAM, LPARAM) -> LRESULT {
        if (message == kTestMessage)
            throw std::runtime_error("handler failed");
        return 3;
    });
    EXPECT_EQ(SendMessage(window.handle(), kTestMessage, 0, 0), 0);
    ASSERT_TRUE(PostMessage(window.handle(), kTestMessage, 0, 0));
    EXPECT_TRUE(PumpUntil([&] { return reported.size() == 2; }, 10s));
    // A later message takes the handler's normal path and returns 3.
    EXPECT_EQ(SendMessage(window.handle(), kTestMessage + 1, 0, 0), 3) << "window still works";
    // The hook is cleared so later tests get the default behaviour.
    SetMessageBoxHook({});
    EXPECT_EQ(reported,
              (std::vector<std::string>{"handler failed (error)", "handler failed (error)"}));
}

// Registered numbers fall in 0xC000 to 0xFFFF, the same name in any letter case gives the same
// number, different names give different numbers, and an empty name gives 0.
TEST(RegisterWindowMessage, SameNameSameNumber) {
    const UINT first = RegisterWindowMessage(WM_HTML_GETOBJECT_NAME);
    EXPECT_GE(first, 0xC000u);
    EXPECT_LE(first, 0xFFFFu);
    EXPECT_EQ(RegisterWindowMessage("wm_html_getobject"), first);
    const UINT other = RegisterWindowMessage("TarnixTestMessage");
    EXPECT_NE(other, first);
    EXPECT_GE(other, 0xC000u);
    EXPECT_EQ(RegisterWindowMessage(""), 0u);
}

} // namespace
