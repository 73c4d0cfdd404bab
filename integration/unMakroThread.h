#pragma once
// TMakroThread: the worker thread that runs one long job of the program off
// the user-interface thread, then posts a given message to a given window.
//
//     auto thread = std::make_unique<TMakroThread>(true);   // suspended
//     thread->FMethod = [this] { TeachFolders(); };
//     thread->FWnd = handle();
//     thread->FMsg = WM_TEACH_DONE;
//     TMakroThread::Resume(std::move(thread));              // frees itself at the end
//
// Execute calls FProc when it is set, else FMethod, then posts FMsg to FWnd
// with wParam and lParam 0. A job that raises ends the thread without the
// post (one line in the log category "automation" says what it raised).
// The thread is detached: the job must not use anything that may go before
// it ends, and reaches windows only by posting to them.
#include "platform/win/winapi.h"

#include <cstdint>
#include <functional>
#include <memory>

class TMakroThread {
public:
    using TProc = void (*)();
    using TMethod = std::function<void()>;

    // Threads are always made suspended here; the argument keeps the shape
    // of the callers.
    explicit TMakroThread(bool createSuspended = true);
    virtual ~TMakroThread();
    TMakroThread(const TMakroThread&) = delete;
    TMakroThread& operator=(const TMakroThread&) = delete;

    // Starts the thread, which owns the object from then on and frees it when
    // the job is done (the thread's free-on-terminate).
    static void Resume(std::unique_ptr<TMakroThread> thread);

    TProc FProc = nullptr;
    TMethod FMethod;
    std::uint16_t FMsg = 0;
    platform::HWND FWnd = 0;

protected:
    virtual void Execute();
};
