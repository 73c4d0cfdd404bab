#pragma once
// The program-wide state the tray window holds, and the registry work of its
// creation at every start.
#include <cstdint>
#include <string>

struct TProgramState {
    std::string ExeDir;      // the program folder, with its trailing "/"
    std::string InstallDate; // "yyyy-mm-dd" of the first start
    std::string MemberId;    // 96 capital letters made at the first start
    std::int32_t SpamCount = 0;
    std::int32_t ScanCount = 0;
};

// Number of toolbar buttons without the API button.
inline constexpr std::int32_t kBaseButtonCount = 5;

// At every start, under the program key: `buttons` becomes "5" when it is
// empty (an existing value stays), `exedir` and the toolbar button table are
// written, `installDate` and `memberid` are read with today's date and 96
// fresh random letters as defaults and written back (so the first start's
// values stay), and the counters are read (default 0).
TProgramState LoadProgramState(const std::string& exeDir);
