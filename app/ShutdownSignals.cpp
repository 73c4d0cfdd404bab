/*
 * Turns SIGTERM and SIGINT into a call on the GUI thread through a pipe. The handler writes one
 * byte, and a socket notifier on the read end wakes Received, which empties the pipe and calls the
 * stored function.
 */
#include "app/ShutdownSignals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

int gSignalPipe[2] = {-1, -1};

extern "C" void onShutdownSignal(int) {
    // Kept because write can change errno under the code that the signal interrupted.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

TShutdownSignals::TShutdownSignals() {
    // If the pipe fails, no handler is installed and Listen does nothing.
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    FInstalled = true;
    struct sigaction action {};
    action.sa_handler = onShutdownSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume instead of failing.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &FOldTerm);
    ::sigaction(SIGINT, &action, &FOldInt);
}

TShutdownSignals::~TShutdownSignals() {
    if (!FInstalled)
        return;
    ::sigaction(SIGTERM, &FOldTerm, nullptr);
    ::sigaction(SIGINT, &FOldInt, nullptr);
    // The notifier goes before the descriptor it watches is closed.
    delete FNotifier;
    ::close(gSignalPipe[0]);
    ::close(gSignalPipe[1]);
    gSignalPipe[0] = gSignalPipe[1] = -1;
}

void TShutdownSignals::Listen(std::function<void()> onSignal) {
    if (!FInstalled || FNotifier)
        return;
    FOnSignal = std::move(onSignal);
    FNotifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &TShutdownSignals::Received);
}

void TShutdownSignals::Received() {
    char bytes[16];
    // The pipe is non-blocking, so this loop empties it; several signals waiting together give a
    // single call.
    while (::read(gSignalPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (FOnSignal)
        FOnSignal();
}
