/*
 * Runs a TMakroThread's job on a detached thread that owns the object, logs whatever the job
 * raises, and posts FMsg to FWnd only when the job returns normally.
 */
#include "integration/unMakroThread.h"

#include "platform/core/logline.h"

#include <exception>
#include <thread>

TMakroThread::TMakroThread(bool) {}

TMakroThread::~TMakroThread() = default;

void TMakroThread::Resume(std::unique_ptr<TMakroThread> thread) {
    // The lambda owns the object, so it is destroyed when the thread ends.
    std::thread([owned = std::move(thread)] {
        try {
            owned->Execute();
        } catch (const std::exception& error) {
            platform::LogLine("automation",
                              std::string("a worker job ended with: ") + error.what());
        } catch (...) {
            platform::LogLine("automation", "a worker job ended with an unknown exception");
        }
    }).detach();
}

void TMakroThread::Execute() {
    if (FProc)
        FProc();
    else if (FMethod)
        FMethod();
    // Skipped when the job raises, because the exception leaves Execute before this line.
    platform::PostMessage(FWnd, FMsg, 0, 0);
}
