#pragma once
// The running program `filtrum` as the engine of a command: when it holds
// the knowledge folder, the command's engine work is done there, on the
// knowledge it holds (see engine/EngineRequests.h).
#include "engine/EngineRequests.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarnix {

class ProgramLink {
public:
    // The program holding the knowledge folder `folder`, greeted; null when
    // none answers (no program, or one that does not speak this version).
    static std::unique_ptr<ProgramLink> Open(const std::string& folder);
    ~ProgramLink();
    ProgramLink(const ProgramLink&) = delete;
    ProgramLink& operator=(const ProgramLink&) = delete;

    // Why the program's knowledge is not whole (its own warning), if so.
    const std::optional<std::string>& Blocked() const { return blocked_; }

    // One request and its answer (Progress frames go to `progress`). False
    // when the program did not answer: it ended or does not answer in time;
    // the link is then of no further use.
    bool Ask(const enginewire::Request& request, enginewire::Answer& answer,
             const std::function<void(const enginewire::Answer&)>& progress = {});

private:
    explicit ProgramLink(int fd) : fd_(fd) {}
    int fd_;
    std::optional<std::string> blocked_;
};

} // namespace tarnix
