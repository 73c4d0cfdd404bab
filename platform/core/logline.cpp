#include "logline.h"

#include <cstdio>
#include <memory>
#include <mutex>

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
        std::fprintf(stderr, "tarnix %s: %s\n", category.c_str(), text.c_str());
        std::fflush(stderr);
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
