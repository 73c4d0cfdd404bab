#pragma once
// Engine requests: how `tarnix` has the running program do its engine work.
//
// While `filtrum` runs it holds the knowledge of its folder in memory (and
// the folder's lock): a `tarnix` command on the same folder asks the program
// rather than reading files that may be seconds behind, or refusing. The
// program serves a local stream socket (never a network port) named after
// its knowledge folder (device and inode) in the private folder
// "tarnix-engine" of the session's runtime folder; see
// TEngineRequestServer. The command side reads the messages itself and
// prints everything itself, so its output is that of working alone.
//
// A frame is a 12-byte header (magic "TXE1", kind, 0, payload length; host
// byte order, as both ends are on one machine) and a payload: for a request
// a flag byte and one text, for an answer a status byte, a flag byte, five
// 32-bit numbers and a list of texts (a text is a 32-bit length and its
// bytes). An answer has the kind of its request with the answer bit set;
// Progress frames may come before the answer to Prune.
#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace enginewire {

constexpr std::uint32_t kMagic = 0x31455854; // "TXE1"
constexpr std::uint32_t kVersion = 1;
// A message travels whole in one frame.
constexpr std::size_t kMaxPayload = std::size_t{256} << 20;
constexpr std::uint16_t kAnswerBit = 0x8000;

enum class Kind : std::uint16_t {
    Hello = 1,    // text: the version -> status, texts[0]: why the knowledge is not whole, if so
    Classify = 2, // flag: judged as unattended mail; text: the message -> flag: spam,
                  // texts[0]: the reason, texts[1] (if any): the engine's log line
    Analyze = 3,  // text: the message -> flag: spam, texts[0]: the report
    Learn = 4,    // flag: as spam; text: the message
    Begin = 5,    // a batch of learning opens (BeginUpdate)
    End = 6,      // flag: save now; the batch closes -> status, texts: what the save said
    Prune = 7,    // -> Progress frames, then the answer
    Stats = 8,    // -> numbers: spam and good signatures, tokens, black and white list
    Progress = 9, // (from the program) texts: the progress and the neurons text
};

enum Status : std::uint8_t {
    kOk = 0,
    kFailed = 1, // texts[0]: the error (an engine exception's text, or what a save said)
};

struct Request {
    Kind kind = Kind::Hello;
    bool flag = false;
    std::string text;
};

struct Answer {
    Kind kind = Kind::Hello;
    std::uint8_t status = kOk;
    bool flag = false;
    std::int32_t numbers[5] = {};
    std::vector<std::string> texts;
};

std::string Encode(const Request& request);
std::string Encode(const Answer& answer);
// False for a malformed payload of the kind (header already read).
bool Decode(Kind kind, const std::string& payload, Request& request);
bool Decode(Kind kind, const std::string& payload, Answer& answer);

using Deadline = std::chrono::steady_clock::time_point;
// No deadline.
constexpr Deadline kForever = Deadline::max();

// How an exchange on a connection ended.
enum class IoResult {
    Done,
    Closed,    // the other end closed the connection (or reset it)
    TimedOut,  // the deadline passed
    Malformed, // not a frame of ours, or too large
};

// Writes a whole frame; the connection may be blocking or not.
IoResult SendFrame(int fd, const std::string& frame, Deadline deadline);
// Reads one frame: its kind (answer bit included) and payload.
IoResult ReceiveFrame(int fd, std::uint16_t& kind, std::string& payload, Deadline deadline);

// The name of the socket of the program that holds the knowledge folder
// with this device and inode, and the private folder it lives in ("" when
// that folder is not usable, with the reason in `why`).
std::string SocketName(dev_t device, ino_t inode);
std::string SocketFolder(std::string* why = nullptr);

// Connects to the socket of the program holding the knowledge folder `dir`;
// -1 when none answers there (no program, a stale socket, another user's
// socket, an unusable folder). A blocking stream socket.
int ConnectToProgram(const std::string& dir);

} // namespace enginewire
