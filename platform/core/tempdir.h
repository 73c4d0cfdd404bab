#pragma once
// Folders the system names for us: temporary files and the user's own data.
#include <string>

namespace platform {

// The system's folder for temporary files, with its trailing "/": $TMPDIR
// when it names a folder, else /tmp.
std::string TempDirectory();

// The user's data folder of the program, without a trailing "/":
// $XDG_DATA_HOME/tarnix when that is an absolute path (a relative one is
// ignored, as the base directory rules say), else $HOME/.local/share/tarnix.
// Neither looked at nor created here.
std::string UserDataDirectory();

} // namespace platform
