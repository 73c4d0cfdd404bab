// The hook library as the program starts and stops it, and the record the
// mail reader's add-in reads.
#include "platform/win/toolbar.h"
#include "reader/HookState.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

// The record is removed first so the test starts without one. Start must write this process's pid
// and the given tray window, and Stop must remove the record so that reading fails again.
TEST(Wexhold, RecordsTheRunningProgramFromStartToStop) {
    reader::HookState state;
    ::unlink(reader::HookStatePath().c_str());
    EXPECT_FALSE(reader::ReadHookState(state));

    platform::HookLibrary hook(WEXHOLD);
    ASSERT_TRUE(hook.Start(0x1234));
    ASSERT_TRUE(reader::ReadHookState(state));
    EXPECT_EQ(state.pid, ::getpid());
    EXPECT_EQ(state.trayWindow, 0x1234u);
    hook.Stop();
    EXPECT_FALSE(reader::ReadHookState(state));
}

// Each row overwrites the record file directly. A pid of no living process, text that is not
// numbers, an empty file and a window too large for 32 bits must all read as no record.
TEST(Wexhold, IgnoresRecordsOfEndedOrOtherProcessesAndGarbage) {
    reader::HookState state;
    const std::string path = reader::HookStatePath();
    const struct {
        const char* name;
        const char* text;
    } rows[] = {{"a process that ended", "999999999 5\n"},
                {"not numbers", "pid window\n"},
                {"empty", ""},
                {"window beyond 32 bits", "1 99999999999\n"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(path) << row.text;
        EXPECT_FALSE(reader::ReadHookState(state));
    }
    // Stopping a program removes only its own record.
    ASSERT_TRUE(reader::WriteHookState({1, 9}));
    reader::ClearHookState(::getpid());
    // Pid 1 always runs on the system, so its record still reads back after this process clears
    // its own.
    EXPECT_TRUE(reader::ReadHookState(state));
    EXPECT_EQ(state.pid, 1);
    ::unlink(path.c_str());
}
