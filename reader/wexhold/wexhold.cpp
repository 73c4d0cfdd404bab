// The toolbar add-in's hook library, libwexhold.so. The program loads it at
// start and calls SetWexhold(1, tray window), and SetWexhold(0, 0) before it
// unloads it at the end. Here the library records the running program for the
// add-in in the mail reader (see reader/HookState.h); it hooks into nothing.
#include "reader/HookState.h"

#include <cstdint>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) std::int32_t SetWexhold(std::int32_t flag,
                                                                          std::uint32_t window) {
    if (flag != 0)
        return reader::WriteHookState({::getpid(), window}) ? 1 : 0;
    reader::ClearHookState(::getpid());
    return 1;
}
