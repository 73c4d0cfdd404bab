// One description of each frame's fields serves both directions: the same
// function walks a request (or reply) with a writer to encode it and with a
// reader to decode it, so the two cannot drift apart.
#include "platform/win/channelwire.h"

#include <cstring>

namespace platform::wire {
namespace {

// Encoding side of the codec: it appends each field's bytes in host order and cannot fail, so ok()
// is always true.
class Writer {
public:
    static constexpr bool kReading = false;
    template <typename T>
    void number(T& value) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void flag(bool& value) {
        std::uint8_t byte = value ? 1 : 0;
        number(byte);
    }
    void text(std::string& value) {
        auto length = static_cast<std::uint32_t>(value.size());
        number(length);
        bytes += value;
    }
    bool ok() const { return true; }
    std::string bytes;
};

// Decoding side of the codec: it consumes fields from a byte range and keeps the reason for the
// first failure. After that failure every read does nothing and leaves its field unchanged.
class Reader {
public:
    static constexpr bool kReading = true;
    Reader(const char* data, std::size_t size) : at_(data), left_(size) {}
    template <typename T>
    void number(T& value) {
        if (!take(sizeof value, "frame too short"))
            return;
        // take has already advanced past the field, so its bytes lie just behind at_.
        std::memcpy(&value, at_ - sizeof value, sizeof value);
    }
    void flag(bool& value) {
        std::uint8_t byte = 0;
        number(byte);
        if (ok() && byte > 1)
            fail("bad flag");
        value = byte == 1;
    }
    void text(std::string& value) {
        std::uint32_t length = 0;
        number(length);
        // A length over kMaxText fails before take, so take refuses it and nothing is copied.
        if (ok() && length > kMaxText)
            fail("text too long");
        if (take(length, "text runs past the frame"))
            value.assign(at_ - length, length);
    }
    void fail(const char* why) {
        if (why_.empty())
            why_ = why;
    }
    bool ok() const { return why_.empty(); }
    std::size_t left() const { return left_; }
    const std::string& why() const { return why_; }

private:
    // Checks and consumes count bytes. Once a read has failed it refuses everything, so a short
    // frame reports only its first missing field.
    bool take(std::size_t count, const char* why) {
        if (!ok())
            return false;
        if (count > left_) {
            fail(why);
            return false;
        }
        at_ += count;
        left_ -= count;
        return true;
    }
    const char* at_;
    std::size_t left_;
    std::string why_;
};

bool knownKind(std::uint16_t kind) {
    return kind >= static_cast<std::uint16_t>(Kind::Find) &&
           kind <= static_cast<std::uint16_t>(Kind::Release);
}

template <typename Codec>
void header(Codec& codec, Kind& kind, std::uint32_t& id, bool reply) {
    std::uint32_t magic = kMagic;
    // When writing, the kind and reply bit come from the frame. When reading, magic, rawKind, zero
    // and id are overwritten by the decoded bytes and checked below.
    std::uint16_t rawKind = static_cast<std::uint16_t>(kind) | (reply ? kReplyBit : 0);
    std::uint16_t zero = 0;
    codec.number(magic);
    codec.number(rawKind);
    codec.number(zero);
    codec.number(id);
    if constexpr (Codec::kReading) {
        if (!codec.ok())
            return;
        if (magic != kMagic)
            return codec.fail("bad magic");
        if (zero != 0)
            return codec.fail("bad header");
        // A request must arrive without the reply bit and a reply with it. The kind must lie
        // between Find and Release, so the switch that follows always has a case.
        if (((rawKind & kReplyBit) != 0) != reply || !knownKind(rawKind & ~kReplyBit))
            return codec.fail("unknown kind");
        kind = static_cast<Kind>(rawKind & ~kReplyBit);
    }
}

template <typename Codec>
void fields(Codec& codec, Request& request) {
    header(codec, request.kind, request.id, false);
    if (!codec.ok())
        return;
    // The header takes 12 bytes (magic 4, kind 2, zero 2, id 4), and an Info request adds window
    // for 16 in all. A Find with className "Edit" and an empty caption totals 12+4+4+8+4 = 32.
    switch (request.kind) {
    case Kind::Find:
        codec.number(request.window);
        codec.number(request.after);
        codec.text(request.className);
        codec.text(request.caption);
        break;
    case Kind::Info:
    case Kind::Foreground:
        codec.number(request.window);
        break;
    case Kind::Post:
    case Kind::Send:
        codec.number(request.window);
        codec.number(request.message);
        codec.number(request.wParam);
        codec.number(request.lParam);
        break;
    case Kind::Reserve:
        codec.number(request.size);
        break;
    case Kind::Release:
        codec.number(request.address);
        break;
    }
}

template <typename Codec>
void fields(Codec& codec, Reply& reply) {
    header(codec, reply.kind, reply.id, true);
    if (!codec.ok())
        return;
    switch (reply.kind) {
    case Kind::Find:
        codec.number(reply.window);
        break;
    case Kind::Info:
        // Each flag is one byte, and when read it must be 0 or 1.
        codec.flag(reply.ok);
        codec.number(reply.parent);
        codec.flag(reply.visible);
        codec.number(reply.x);
        codec.number(reply.y);
        codec.number(reply.width);
        codec.number(reply.height);
        codec.text(reply.className);
        codec.text(reply.caption);
        break;
    case Kind::Post:
    case Kind::Foreground:
        codec.flag(reply.ok);
        break;
    case Kind::Send:
        codec.flag(reply.ok);
        codec.number(reply.result);
        break;
    case Kind::Reserve:
        codec.number(reply.error);
        codec.number(reply.address);
        break;
    case Kind::Release:
        codec.number(reply.error);
        break;
    }
}

template <typename Frame>
std::string encode(const Frame& frame) {
    Writer writer;
    // fields takes non-const references because the reader fills them, so the writer walks a copy.
    Frame copy = frame;
    fields(writer, copy);
    return std::move(writer.bytes);
}

template <typename Frame>
bool decode(const char* data, std::size_t size, Frame& frame, std::string& why) {
    // Oversized frames are refused before any field is read.
    if (size > kMaxFrame) {
        why = "frame too long";
        return false;
    }
    Reader reader(data, size);
    // Decoding goes into a fresh frame, so the caller's frame is left untouched when the bytes are
    // malformed.
    Frame decoded;
    fields(reader, decoded);
    // A frame whose fields all decoded but that still has bytes remaining is rejected too.
    if (reader.ok() && reader.left() != 0)
        reader.fail("bytes left over");
    if (!reader.ok()) {
        why = reader.why();
        return false;
    }
    frame = std::move(decoded);
    return true;
}

} // namespace

std::string Encode(const Request& request) {
    return encode(request);
}
std::string Encode(const Reply& reply) {
    return encode(reply);
}
bool Decode(const char* data, std::size_t size, Request& request, std::string& why) {
    return decode(data, size, request, why);
}
bool Decode(const char* data, std::size_t size, Reply& reply, std::string& why) {
    return decode(data, size, reply, why);
}

} // namespace platform::wire
