#pragma once
// What the toolbar add-in's hook library records for the add-in.
//
// The program starts the hook library with SetWexhold(1, tray window) and
// stops it with SetWexhold(0, 0). On this platform the library does not hook
// into other programs: it records, in a small file of the session's runtime
// folder, that the program is running and which its tray window is, and
// removes the record again when stopped. The add-in in the mail reader reads
// it: its buttons and its dialog reports work while a live program holds the
// record. Plain C++, no Qt: the hook library is built from it too.
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace reader {

// "$XDG_RUNTIME_DIR/tarnix-wexhold", else a file of this user in /tmp.
std::string HookStatePath();

struct HookState {
    pid_t pid = 0; // the program that started the hook
    std::uint32_t trayWindow = 0;
};

// Writes the record atomically (mode 0600); false when it cannot.
bool WriteHookState(const HookState& state);
// Removes the record when process `pid` wrote it.
void ClearHookState(pid_t pid);
// The record, when there is one that a live process of this user wrote.
bool ReadHookState(HookState& state);

} // namespace reader
