#pragma once
// One line on standard error for what the program swallows as the system
// says (a message left in the Inbox, a folder that would not open), so that a
// user who asks why can find the answer in the desktop's journal. Not a log
// file, and not for progress.
#include <string_view>

namespace platform {

// Writes "<program>: <category>: <text>" and a line feed in one write, so
// lines of several threads never mix.
void LogLine(std::string_view category, std::string_view text);

} // namespace platform
