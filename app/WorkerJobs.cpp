#include "app/WorkerJobs.h"

#include "integration/unMakroThread.h"

#include <QCoreApplication>

TGuiQueue::TGuiQueue(QObject* owner) : FOwner(owner) {}

void TGuiQueue::operator()(std::function<void()> change) const {
    // The application object lives longer than every window and every job
    // (the program waits for its jobs); the window itself may be gone.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [owner = FOwner, change = std::move(change)] {
            if (owner)
                change();
        },
        Qt::QueuedConnection);
}

namespace {

// A TMakroThread that lets its window know when its job has returned. The
// job (and what it holds) is freed before that.
class TCountedThread : public TMakroThread {
public:
    explicit TCountedThread(std::shared_ptr<std::atomic<int>> running)
        : TMakroThread(true), FRunning(std::move(running)) {}

protected:
    void Execute() override {
        try {
            TMakroThread::Execute();
        } catch (...) {
            Finished();
            throw;
        }
        Finished();
    }

private:
    void Finished() {
        FMethod = nullptr;
        --*FRunning;
    }

    std::shared_ptr<std::atomic<int>> FRunning;
};

} // namespace

TWorkerJobs::TWorkerJobs() : FRunning(std::make_shared<std::atomic<int>>(0)) {}

TWorkerJobs::~TWorkerJobs() = default;

void TWorkerJobs::Start(std::function<void()> job, platform::HWND window,
                        std::uint16_t doneMessage) {
    auto thread = std::make_unique<TCountedThread>(FRunning);
    thread->FMethod = std::move(job);
    thread->FWnd = window;
    thread->FMsg = doneMessage;
    ++*FRunning;
    try {
        TMakroThread::Resume(std::move(thread));
    } catch (...) {
        --*FRunning; // no thread: nothing runs
        throw;
    }
}
