#pragma once
// What `tarnix classify` does for a mail delivery agent (procmail, maildrop,
// a Sieve filter, a .forward pipe): one message on standard input, judged as
// the program judges arriving mail, and with --passthrough written back with
// one header added.
//
// The message is never lost: it is read whole before anything else is
// done, a message that is not judged (too large, empty) is written back
// unchanged, and so is one that could not be judged (an error), with the
// exit status saying which.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnix {

// Like the inbox watch, a message larger than this is not judged.
constexpr std::size_t kLargestJudgedMessage = 300000;

// A message read from a descriptor for judging. At most
// kLargestJudgedMessage + 1 bytes are held; the rest of a larger message is
// left in the descriptor for PassRestThrough or DrainRest.
struct DeliveredMessage {
    std::string text;
    bool tooLarge = false;
    bool failed = false; // a read error: `text` is what came before it
    std::string error;
};
DeliveredMessage ReadDeliveredMessage(int fd);
// Copies what is left of a message from `in` to `out`; false (errno set)
// when a read or a write fails.
bool PassRestThrough(int in, int out);
// Reads and drops what is left, so that the writer at the other end of a
// pipe is not cut off.
void DrainRest(int in);

// The header that says the verdict: "X-Tarnix-Status: spam" or "good",
// with the first line of the reason in brackets when there is one, folded
// before 78 columns; every line ends with `lineEnd`.
std::string StatusHeader(bool spam, std::string_view reason, std::string_view lineEnd);

// The message with the status header added as the last line of its header
// block: before the first empty line, with the line ends of its first line.
// A message with no empty line (all header, or cut off) gets it after its
// last line, which gets a line end when it has none; no text is ever moved
// from the header block into the body or back.
std::string WithStatusHeader(std::string_view message, bool spam, std::string_view reason);

} // namespace tarnix
