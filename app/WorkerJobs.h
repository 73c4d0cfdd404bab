#pragma once
// The job helper every working window runs its worker jobs with.
//
// TWorkerJobs starts a window's job on a TMakroThread (the job, then the
// window's end message posted to it; the thread frees itself) and counts the
// window's jobs until each has returned, so that the program's end can ask
// them to stop and wait for them, outside any GUI handler, before the store
// and the engine go. TGuiQueue is how a job changes a control: each change
// is queued to the GUI thread and runs there in the order the job queued it
// (the end message, posted last, comes after all of them), and is dropped
// once the window is gone. A job never touches a widget itself.
#include "platform/win/winapi.h"

#include <QPointer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class TGuiQueue {
public:
    // Made on the GUI thread; copied and called on any thread.
    explicit TGuiQueue(QObject* owner);
    void operator()(std::function<void()> change) const;

private:
    QPointer<QObject> FOwner;
};

class TWorkerJobs {
public:
    TWorkerJobs();
    ~TWorkerJobs();
    TWorkerJobs(const TWorkerJobs&) = delete;
    TWorkerJobs& operator=(const TWorkerJobs&) = delete;

    // Runs `job` on a new worker thread, which posts `doneMessage` to
    // `window` when the job returns (nothing when it raises) and ends.
    void Start(std::function<void()> job, platform::HWND window, std::uint16_t doneMessage);
    // Jobs started and not yet returned.
    int Running() const { return FRunning->load(); }

private:
    std::shared_ptr<std::atomic<int>> FRunning;
};

// The stop signal of a window whose Start button stops its run when it is
// enabled again: each run notes the signal when it starts, and counts as
// stopped once Start has been enabled since, even if it was disabled again
// after. The GUI thread raises it together with enabling the button.
class TStartSignal {
public:
    TStartSignal() : FEnabled(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
    // Start was enabled (or the program ends): every run so far is stopped.
    void Raise() { ++*FEnabled; }
    // For a run that starts now: whether it has been stopped since.
    std::function<bool()> ForRun() const {
        return [enabled = FEnabled, at = FEnabled->load()] { return enabled->load() != at; };
    }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> FEnabled;
};
