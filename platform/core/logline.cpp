#include "logline.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace platform {
namespace {

std::mutex gLogLock;
std::shared_ptr<const LogHook> gLogHook;

} // namespace

void LogLine(const std::string& category, const std::string& text) noexcept {
    try {
        std::shared_ptr<const LogHook> hook;
        {
            std::lock_guard lock(gLogLock);
            hook = gLogHook;
        }
        if (hook && *hook) {
            (*hook)(category, text);
            return;
        }
        // "<program>: <category>: <text>" in one write, so that the lines of
        // several threads never mix.
        std::string line = program_invocation_short_name;
        line.append(": ").append(category).append(": ").append(text).append(1, '\n');
        for (std::size_t done = 0; done < line.size();) {
            ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            done += static_cast<std::size_t>(written);
        }
    } catch (...) {
        // A line that cannot be written changes nothing of what was logged.
    }
}

void SetLogHook(LogHook hook) {
    auto next = hook ? std::make_shared<const LogHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(gLogLock);
    gLogHook = std::move(next);
}

} // namespace platform
