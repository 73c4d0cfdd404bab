#pragma once
// One line in a log category, on standard error.
//
// What display-free code swallows as the system says (a message file it
// will not read, a folder it skips, the file and the operating system's
// reason behind a save failure that the user sees only as "Cannot save
// database") still leaves one line that a user who asks "why?" can find: the
// desktop's journal keeps a program's standard error. This is not a log file.
// The program and the front end may route the lines elsewhere (a hook);
// without one a line reads "<program>: <category>: <text>".
#include <functional>
#include <string>

namespace platform {

using LogHook = std::function<void(const std::string& category, const std::string& text)>;

// Writes the line through the installed hook, else on standard error. Safe to
// call from any thread; never throws.
void LogLine(const std::string& category, const std::string& text) noexcept;

// Installs the hook; an empty function restores the default.
void SetLogHook(LogHook hook);

} // namespace platform
