#pragma once
// The frames of the window channel (internal to the window layer; tests use
// it to speak to a channel directly).
//
// One frame is one packet of a local SOCK_SEQPACKET connection: a 12-byte
// header (magic "TXW1", kind, 0, request id; host byte order, as both ends are
// on one machine) and the fields of its kind. Texts are a 32-bit length and
// that many bytes. A reply has the kind of its request with the reply bit set
// and the request's id. A frame longer than kMaxFrame, with a text longer than
// kMaxText, with fields missing or left over, or of an unknown kind is
// malformed.
#include "platform/win/messages.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::wire {

constexpr std::uint32_t kMagic = 0x31575854; // "TXW1"
constexpr std::size_t kMaxFrame = 16384;
constexpr std::size_t kMaxText = 4096;
constexpr std::uint16_t kReplyBit = 0x8000;

enum class Kind : std::uint16_t {
    Find = 1,       // window: parent (0: top level), after, className, caption -> window
    Info = 2,       // window -> ok (exists), parent, visible, rect, className, caption
    Post = 3,       // window, message, wParam, lParam -> ok (queued)
    Send = 4,       // window, message, wParam, lParam -> ok (handled), result
    Foreground = 5, // window -> ok
    Reserve = 6,    // size -> error, address
    Release = 7,    // address -> error
};

struct Request {
    Kind kind = Kind::Info;
    std::uint32_t id = 0;
    std::uint32_t window = 0;
    std::uint32_t after = 0;
    std::string className;
    std::string caption;
    UINT message = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
    std::uint64_t size = 0;
    std::uint64_t address = 0;
};

struct Reply {
    Kind kind = Kind::Info;
    std::uint32_t id = 0;
    bool ok = false;
    std::uint32_t window = 0; // Find: the window found
    std::uint32_t parent = 0;
    bool visible = false;
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    std::string className;
    std::string caption;
    std::int64_t result = 0;
    std::int32_t error = 0;
    std::uint64_t address = 0;
};

std::string Encode(const Request& request);
std::string Encode(const Reply& reply);
// False for a malformed frame, with the reason in `why`.
bool Decode(const char* data, std::size_t size, Request& request, std::string& why);
bool Decode(const char* data, std::size_t size, Reply& reply, std::string& why);

} // namespace platform::wire
