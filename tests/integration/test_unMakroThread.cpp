// TMakroThread: the job runs off the GUI thread, then its message is posted;
// a job that raises posts nothing; the thread frees itself either way.
#include "integration/unMakroThread.h"

#include "tests/qtpump.h"

#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <memory>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

struct Arrival {
    platform::UINT message;
    platform::WPARAM wParam;
    platform::LPARAM lParam;
};

std::atomic<int> gProcRuns{0};
void CountingProc() {
    ++gProcRuns;
}

// Starts a thread for `job` (FProc when `proc` is set) posting 0xA264 to
// `window`, and answers a token the thread's object holds until it is freed.
std::weak_ptr<int> Start(platform::HWND window, TMakroThread::TMethod job,
                         TMakroThread::TProc proc = nullptr) {
    auto token = std::make_shared<int>(0);
    auto thread = std::make_unique<TMakroThread>(true);
    thread->FProc = proc;
    thread->FMethod = [job = std::move(job), token] { job(); };
    thread->FWnd = window;
    thread->FMsg = 0xA264;
    TMakroThread::Resume(std::move(thread));
    return token;
}

TEST(TMakroThread, RunsTheJobOffTheGuiThreadThenPostsItsMessageAndFreesItself) {
    std::vector<Arrival> arrivals;
    platform::MessageWindow window(
        "TMakroThreadTest", "",
        [&](platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) {
            arrivals.push_back({message, wParam, lParam});
            return platform::LRESULT{0};
        });
    std::atomic<bool> offGuiThread{false};
    std::weak_ptr<int> token = Start(window.handle(), [&] {
        offGuiThread = QThread::currentThread() != QCoreApplication::instance()->thread();
        std::this_thread::sleep_for(100ms);
    });
    ASSERT_TRUE(testing_qt::PumpUntil([&] { return !arrivals.empty(); }, 10s));
    EXPECT_TRUE(offGuiThread);
    EXPECT_EQ(arrivals[0].message, 0xA264u);
    EXPECT_EQ(arrivals[0].wParam, 0u);
    EXPECT_EQ(arrivals[0].lParam, 0);
    EXPECT_TRUE(testing_qt::PumpUntil([&] { return token.expired(); }, 10s)) << "freed";

    // A plain procedure goes before the method, which then does not run.
    std::atomic<bool> methodRan{false};
    Start(
        window.handle(), [&] { methodRan = true; }, &CountingProc);
    ASSERT_TRUE(testing_qt::PumpUntil([&] { return arrivals.size() == 2; }, 10s));
    EXPECT_EQ(gProcRuns.load(), 1);
    EXPECT_FALSE(methodRan);
}

TEST(TMakroThread, AJobThatRaisesPostsNothing) {
    int arrivals = 0;
    platform::MessageWindow window("TMakroThreadTest", "",
                                   [&](platform::UINT, platform::WPARAM, platform::LPARAM) {
                                       ++arrivals;
                                       return platform::LRESULT{0};
                                   });
    std::weak_ptr<int> token =
        Start(window.handle(), [] { throw std::runtime_error("the folder went away"); });
    ASSERT_TRUE(testing_qt::PumpUntil([&] { return token.expired(); }, 10s)) << "freed";
    const auto end = std::chrono::steady_clock::now() + 300ms; // a post would be here by now
    testing_qt::PumpUntil([&] { return std::chrono::steady_clock::now() > end; });
    EXPECT_EQ(arrivals, 0);
}

} // namespace
