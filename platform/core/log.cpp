#include "log.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace platform {

void LogLine(std::string_view category, std::string_view text) {
    std::string line = program_invocation_short_name;
    line += ": ";
    line += category;
    line += ": ";
    line += text;
    line += '\n';
    // One write call: standard error is unbuffered and shared by threads.
    for (std::size_t done = 0; done < line.size();) {
        ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        done += static_cast<std::size_t>(written);
    }
}

} // namespace platform
