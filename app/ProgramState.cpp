/*
 * Builds the tray window's program state at every start from values under the program key, writing
 * back the install date and member id so that the values stored at the first start are kept on
 * later starts.
 */
#include "app/ProgramState.h"

#include "platform/core/registry.h"
#include "platform/core/sysutil.h"
#include "platform/win/toolbar.h"

using platform::kProgramKey;

TProgramState LoadProgramState(const std::string& exeDir) {
    TProgramState state;
    state.ExeDir = exeDir;
    // Only an empty value is replaced; a stored button count stays as it is.
    if (RegReadString(kProgramKey, "buttons", "").empty())
        RegWriteString(kProgramKey, "buttons", std::to_string(kBaseButtonCount));
    platform::WriteToolbarSettings(exeDir);
    state.InstallDate = RegReadString(kProgramKey, "installDate", TodayString());
    RegWriteString(kProgramKey, "installDate", state.InstallDate);
    // The counters default to the struct's 0, and the stored text is turned into a number by
    // DigitsToInt.
    state.SpamCount =
        DigitsToInt(RegReadString(kProgramKey, "spamCount", std::to_string(state.SpamCount)));
    state.ScanCount =
        DigitsToInt(RegReadString(kProgramKey, "scanCount", std::to_string(state.ScanCount)));
    // Fresh letters are made at every start but are used only when no member id is stored yet.
    state.MemberId = RegReadString(kProgramKey, "memberid", RandomLetters(96));
    RegWriteString(kProgramKey, "memberid", state.MemberId);
    return state;
}
