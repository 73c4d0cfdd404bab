/*
 * Connects to the running program through the descriptor from ConnectToProgram and exchanges
 * framed requests over it. Open greets the program with this protocol's version. Ask sends one
 * request and waits for the frame with the same kind plus kAnswerBit, passing any Progress frames
 * to a callback along the way. A send or receive result other than Done, a frame that fails to
 * decode, or an unexpected kind ends the link: in Ask the descriptor is closed for good.
 */
#include "program_link.h"

#include <unistd.h>

namespace tarnix {
namespace {

// The greeting is answered at once by a program that runs; a request waits
// behind at most one other engine call (a message being taught, a pruning).
constexpr auto kGreetingTime = std::chrono::seconds(10);
constexpr auto kAnswerTime = std::chrono::seconds(120);

} // namespace

std::unique_ptr<ProgramLink> ProgramLink::Open(const std::string& folder) {
    const int fd = enginewire::ConnectToProgram(folder);
    if (fd < 0)
        return nullptr;
    // The link owns the descriptor before the greeting starts, so every failed return below closes
    // it through the destructor.
    std::unique_ptr<ProgramLink> link(new ProgramLink(fd));
    enginewire::Request hello;
    hello.kind = enginewire::Kind::Hello;
    hello.text = std::to_string(enginewire::kVersion);
    enginewire::Answer answer;
    if (enginewire::SendFrame(fd, enginewire::Encode(hello),
                              std::chrono::steady_clock::now() + kGreetingTime) !=
        enginewire::IoResult::Done)
        return nullptr;
    std::uint16_t kind = 0;
    std::string payload;
    if (enginewire::ReceiveFrame(fd, kind, payload,
                                 std::chrono::steady_clock::now() + kGreetingTime) !=
            enginewire::IoResult::Done ||
        kind != (static_cast<std::uint16_t>(enginewire::Kind::Hello) | enginewire::kAnswerBit) ||
        !enginewire::Decode(enginewire::Kind::Hello, payload, answer) ||
        answer.status != enginewire::kOk || answer.texts.size() != 1)
        return nullptr;
    // The one text is kept as the warning only when the flag is set; otherwise Blocked() stays
    // empty.
    if (answer.flag)
        link->blocked_ = answer.texts[0];
    return link;
}

ProgramLink::~ProgramLink() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool ProgramLink::Ask(const enginewire::Request& request, enginewire::Answer& answer,
                      const std::function<void(const enginewire::Answer&)>& progress) {
    if (fd_ < 0)
        return false;
    // Setting fd_ to -1 makes every later Ask fail at once and keeps the destructor from closing
    // the descriptor a second time.
    auto lost = [this] {
        ::close(fd_);
        fd_ = -1;
        return false;
    };
    if (enginewire::SendFrame(fd_, enginewire::Encode(request),
                              std::chrono::steady_clock::now() + kAnswerTime) !=
        enginewire::IoResult::Done)
        return lost();
    const std::uint16_t expected =
        static_cast<std::uint16_t>(request.kind) | enginewire::kAnswerBit;
    const std::uint16_t step =
        static_cast<std::uint16_t>(enginewire::Kind::Progress) | enginewire::kAnswerBit;
    for (;;) {
        std::uint16_t kind = 0;
        std::string payload;
        // Each frame gets a fresh 120-second deadline, so a request that keeps sending Progress
        // frames can run longer than 120 seconds in total.
        if (enginewire::ReceiveFrame(fd_, kind, payload,
                                     std::chrono::steady_clock::now() + kAnswerTime) !=
            enginewire::IoResult::Done)
            return lost();
        if (kind == step) {
            enginewire::Answer note;
            if (!enginewire::Decode(enginewire::Kind::Progress, payload, note))
                return lost();
            if (progress)
                progress(note);
            continue;
        }
        if (kind != expected ||
            !enginewire::Decode(static_cast<enginewire::Kind>(request.kind), payload, answer))
            return lost();
        return true;
    }
}

} // namespace tarnix
