/*
 * Reads a message handed over by a delivery agent, moves on whatever lies past the judged size,
 * and builds the verdict header and the message with that header inserted. ReadDeliveredMessage
 * holds at most one byte more than kLargestJudgedMessage. The caller then either copies the rest
 * of a larger message with PassRestThrough or drops it with DrainRest. StatusHeader builds the
 * header, and WithStatusHeader places it at the end of the header block in the message's own
 * line-end style.
 */
#include "delivery.h"

#include "platform/core/atomicfile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tarnix {
namespace {

// The widest a header line may grow, counting the name and blanks but not the line end: a line
// holds up to 78 characters before a word goes to a continuation line.
constexpr std::size_t kFoldAt = 78;

// Reads into `buffer` until it holds `wanted` bytes or the input ends.
// False on a read error (errno set).
bool readUpTo(int fd, std::string& buffer, std::size_t wanted) {
    // The buffer grows by at most 64 KiB per read. For wanted = 300001 that is at least five
    // reads: sizes 65536, 131072, 196608, 262144, then 300001.
    while (buffer.size() < wanted) {
        const std::size_t before = buffer.size();
        buffer.resize(std::min(wanted, before + 65536));
        const ssize_t n = ::read(fd, buffer.data() + before, buffer.size() - before);
        // An interrupted read drops the slot it added and retries, so a signal never ends the
        // message early.
        if (n < 0 && errno == EINTR) {
            buffer.resize(before);
            continue;
        }
        // A negative result counts as zero bytes, so on an error the buffer keeps only what
        // arrived before it, and errno is untouched for the caller.
        buffer.resize(before + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n < 0)
            return false;
        // End of input stops the loop short of `wanted`; that is not an error.
        if (n == 0)
            break;
    }
    return true;
}

// A reason shown in a header: one line of printable ASCII.
std::string headerText(std::string_view reason) {
    // Only the text before the first CR or LF is kept, so a reason can never add a header line of
    // its own.
    reason = reason.substr(0, reason.find_first_of("\r\n"));
    std::string text;
    for (unsigned char c : reason)
        text += (c >= 0x20 && c < 0x7f) || c == '\t' ? static_cast<char>(c) : '?';
    return text;
}

} // namespace

DeliveredMessage ReadDeliveredMessage(int fd) {
    DeliveredMessage message;
    // Asking for one byte past the limit is what tells "exactly at the limit" from "larger": a
    // 300000-byte message stops at end of input, while a larger one fills all 300001 bytes.
    if (!readUpTo(fd, message.text, kLargestJudgedMessage + 1)) {
        message.failed = true;
        message.error = std::strerror(errno);
        return message;
    }
    message.tooLarge = message.text.size() > kLargestJudgedMessage;
    return message;
}

bool PassRestThrough(int in, int out) {
    std::string buffer;
    for (;;) {
        buffer.clear();
        // readUpTo keeps reading until it has 64 KiB or reaches end of input, so an empty buffer
        // here can only mean the input is done.
        if (!readUpTo(in, buffer, 65536))
            return false;
        if (buffer.empty())
            return true;
        if (!platform::WriteAll(out, buffer))
            return false;
    }
}

void DrainRest(int in) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        // EINTR retries the read; end of input or any other error ends the drain.
        if (n == 0 || (n < 0 && errno != EINTR))
            return;
    }
}

std::string StatusHeader(bool spam, std::string_view reason, std::string_view lineEnd) {
    std::string value = spam ? "spam" : "good";
    if (std::string text = headerText(reason); !text.empty())
        value += " (" + text + ")";
    // Folded before a blank: a continuation line starts with the blank.
    const std::string name = "X-Tarnix-Status:";
    std::string header = name;
    std::size_t lineLength = name.size();
    bool lineHasWord = false; // a line is never folded before its first word
    std::size_t at = 0;
    // The `<=` bound lets the last word, which has no blank after it, be handled with end == size;
    // at then becomes size + 1 and the loop stops. "spam (x)" gives the words "spam" and "(x)",
    // producing "X-Tarnix-Status: spam (x)".
    while (at <= value.size()) {
        std::size_t end = std::min(value.find(' ', at), value.size());
        const std::string_view word(value.data() + at, end - at);
        // With the line at 75 characters, a five-letter word needs 75 + 1 + 5 = 81 > 78. The line
        // end goes in first, and the word's blank then opens the continuation line.
        if (lineLength + 1 + word.size() > kFoldAt && lineHasWord) {
            header += lineEnd;
            lineLength = 0;
        }
        header += ' ';
        header += word;
        lineLength += 1 + word.size();
        lineHasWord = true;
        at = end + 1;
    }
    header += lineEnd;
    return header;
}

std::string WithStatusHeader(std::string_view message, bool spam, std::string_view reason) {
    // The line-end style comes only from the first line. In "A: b\r\n\r\nbody" the first '\n' is
    // at 5 with '\r' before it, so "\r\n" is chosen. A message with no '\n' at all uses "\n".
    const std::size_t firstEnd = message.find('\n');
    const std::string_view lineEnd =
        firstEnd != std::string_view::npos && firstEnd > 0 && message[firstEnd - 1] == '\r' ? "\r\n"
                                                                                            : "\n";
    const std::string header = StatusHeader(spam, reason, lineEnd);
    // The first empty line ends the header block.
    std::size_t start = 0;
    while (start < message.size()) {
        const std::size_t end = message.find('\n', start);
        if (end == std::string_view::npos)
            break;
        std::string_view line = message.substr(start, end - start);
        // An empty line or one holding only '\r' ends the header block. In the example above it
        // starts at 6, and the header goes in at offset 6, before it.
        if (line.empty() || line == "\r") {
            std::string out;
            out.reserve(message.size() + header.size());
            out.append(message.substr(0, start));
            out += header;
            out.append(message.substr(start));
            return out;
        }
        start = end + 1;
    }
    // Text after the last '\n' is never checked, so a cut-off last line counts as part of the
    // header block. It gets a line end, then the header.
    std::string out(message);
    if (!out.empty() && out.back() != '\n')
        out += lineEnd;
    out += header;
    return out;
}

} // namespace tarnix
