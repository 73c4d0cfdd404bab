/*
 * Frames and unframes engine requests and answers and moves them over a stream socket under
 * deadlines. Encode builds a payload with putNumber and putText and frame prepends the 12-byte
 * header; ReceiveFrame checks that header and reads the payload, which Decode parses with Reader.
 * Reader refuses short data, flag bytes other than 0 or 1, and trailing bytes. Sends and reads use
 * non-blocking calls and wait in poll only when the socket would block, so a descriptor may be
 * blocking or not. SocketName gives both the server and ConnectToProgram the same name for one
 * knowledge folder.
 */
#include "EngineRequests.h"

#include "platform/core/instancemutex.h"
#include "platform/core/localsocket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace enginewire {
namespace {

// Three 32-bit words: magic, kind word, payload length.
constexpr std::size_t kHeaderSize = 12;
constexpr const char* kFolderName = "tarnix-engine";

// Raw bytes in host order, as both ends run on one machine.
void putNumber(std::string& out, std::uint32_t value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A text is its 32-bit length followed by its bytes, with no terminator.
void putText(std::string& out, const std::string& text) {
    putNumber(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

std::string frame(Kind kind, bool answer, const std::string& payload) {
    std::string out;
    out.reserve(kHeaderSize + payload.size());
    putNumber(out, kMagic);
    // The kind and answer bit are cut to 16 bits before widening, so the high half is 0, as
    // ReceiveFrame requires; a Stats answer gives 0x8008.
    const std::uint32_t kindWord =
        static_cast<std::uint16_t>(static_cast<std::uint16_t>(kind) | (answer ? kAnswerBit : 0));
    putNumber(out, kindWord); // kind in the low half, 0 in the high half
    putNumber(out, static_cast<std::uint32_t>(payload.size()));
    out += payload;
    return out;
}

class Reader {
public:
    explicit Reader(const std::string& data) : data_(data) {}
    bool number(std::uint32_t& value) {
        // at_ never passes data_.size(), so this difference cannot wrap below zero.
        if (data_.size() - at_ < sizeof value)
            return false;
        std::memcpy(&value, data_.data() + at_, sizeof value);
        at_ += sizeof value;
        return true;
    }
    bool byte(std::uint8_t& value) {
        if (at_ >= data_.size())
            return false;
        value = static_cast<std::uint8_t>(data_[at_++]);
        return true;
    }
    bool flag(bool& value) {
        std::uint8_t b = 0;
        // Any byte other than 0 or 1 makes the whole decode fail.
        if (!byte(b) || b > 1)
            return false;
        value = b == 1;
        return true;
    }
    bool text(std::string& value) {
        std::uint32_t length = 0;
        if (!number(length) || data_.size() - at_ < length)
            return false;
        value.assign(data_, at_, length);
        at_ += length;
        return true;
    }
    bool done() const { return at_ == data_.size(); }

private:
    // A reference: the payload must outlive the Reader, as it does within each Decode.
    const std::string& data_;
    std::size_t at_ = 0;
};

int millisecondsLeft(Deadline deadline) {
    // poll takes -1 as no timeout.
    if (deadline == kForever)
        return -1;
    // Rounded up, so a deadline 0.2 ms away waits 1 ms rather than returning at once; a past
    // deadline gives 0, and the value is capped at 2^30 ms to fit poll's int.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits until fd is ready for `events`; false when the deadline passed.
bool waitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd one{fd, events, 0};
        const int ready = ::poll(&one, 1, millisecondsLeft(deadline));
        if (ready > 0)
            return true;
        // Zero means the deadline passed; another error is reported as false too, and callers turn
        // it into TimedOut.
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

IoResult receiveExactly(int fd, char* data, std::size_t size, Deadline deadline) {
    std::size_t got = 0;
    while (got < size) {
        // MSG_DONTWAIT makes a blocking socket behave like a non-blocking one here; EAGAIN leads
        // to a wait.
        const ssize_t n = ::recv(fd, data + got, size - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0)
            return IoResult::Closed;
        if (errno == EINTR)
            continue;
        // Errors other than would-block, such as a reset, count as Closed.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return IoResult::Closed;
        if (!waitFor(fd, POLLIN, deadline))
            return IoResult::TimedOut;
    }
    return IoResult::Done;
}

} // namespace

std::string Encode(const Request& request) {
    std::string payload;
    payload += static_cast<char>(request.flag ? 1 : 0);
    putText(payload, request.text);
    return frame(request.kind, false, payload);
}

std::string Encode(const Answer& answer) {
    std::string payload;
    payload += static_cast<char>(answer.status);
    payload += static_cast<char>(answer.flag ? 1 : 0);
    // Each number goes as its 32-bit pattern, and Decode casts it back to int32.
    for (std::int32_t number : answer.numbers)
        putNumber(payload, static_cast<std::uint32_t>(number));
    putNumber(payload, static_cast<std::uint32_t>(answer.texts.size()));
    for (const auto& text : answer.texts)
        putText(payload, text);
    return frame(answer.kind, true, payload);
}

bool Decode(Kind kind, const std::string& payload, Request& request) {
    Reader reader(payload);
    request.kind = kind;
    // A request payload is exactly a flag byte and one text.
    return reader.flag(request.flag) && reader.text(request.text) && reader.done();
}

bool Decode(Kind kind, const std::string& payload, Answer& answer) {
    Reader reader(payload);
    // Reset first, so no field of an earlier answer survives into this one.
    answer = Answer();
    answer.kind = kind;
    std::uint32_t count = 0;
    if (!reader.byte(answer.status) || !reader.flag(answer.flag))
        return false;
    for (std::int32_t& number : answer.numbers) {
        std::uint32_t value = 0;
        if (!reader.number(value))
            return false;
        number = static_cast<std::int32_t>(value);
    }
    // Each text needs at least its 4-byte length, so a count above the payload's size cannot be
    // real; a 100-byte payload claiming a million texts is refused before resize.
    if (!reader.number(count) || count > payload.size())
        return false;
    answer.texts.resize(count);
    for (auto& text : answer.texts)
        if (!reader.text(text))
            return false;
    return reader.done();
}

IoResult SendFrame(int fd, const std::string& bytes, Deadline deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return IoResult::Closed;
        if (!waitFor(fd, POLLOUT, deadline))
            return IoResult::TimedOut;
    }
    return IoResult::Done;
}

IoResult ReceiveFrame(int fd, std::uint16_t& kind, std::string& payload, Deadline deadline) {
    char header[kHeaderSize];
    if (IoResult result = receiveExactly(fd, header, sizeof header, deadline);
        result != IoResult::Done)
        return result;
    std::uint32_t magic = 0, kindWord = 0, length = 0;
    std::memcpy(&magic, header, 4);
    std::memcpy(&kindWord, header + 4, 4);
    std::memcpy(&length, header + 8, 4);
    // The header must carry the magic, a zero high half in the kind word and a length of at most
    // 256 MiB.
    if (magic != kMagic || (kindWord >> 16) != 0 || length > kMaxPayload)
        return IoResult::Malformed;
    kind = static_cast<std::uint16_t>(kindWord);
    // Grown as the bytes come rather than trusting the length at once.
    payload.clear();
    std::size_t got = 0;
    while (got < length) {
        // With 1 MiB pieces a 3.5 MiB payload takes four reads, and memory grows only with bytes
        // that arrived; the one deadline covers header and payload.
        const std::size_t piece = std::min<std::size_t>(length - got, std::size_t{1} << 20);
        payload.resize(got + piece);
        if (IoResult result = receiveExactly(fd, payload.data() + got, piece, deadline);
            result != IoResult::Done)
            return result;
        got += piece;
    }
    return IoResult::Done;
}

std::string SocketName(dev_t device, ino_t inode) {
    char name[64];
    // Device and inode in hexadecimal, so each folder has its own name.
    std::snprintf(name, sizeof name, "knowledge-%llx-%llx.sock",
                  static_cast<unsigned long long>(device), static_cast<unsigned long long>(inode));
    return name;
}

std::string SocketFolder(std::string* why) {
    return platform::PrivateRuntimeFolder(kFolderName, why);
}

int ConnectToProgram(const std::string& dir) {
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) != 0)
        return -1;
    // Nothing is made here: without a program there is nothing to find, and
    // a socket of anyone but this user is refused below.
    const std::string sockets = platform::SessionRuntimeDirectory() + "/" + kFolderName;
    platform::LocalSocketAddress address;
    // SessionRuntimeDirectory is used instead of SocketFolder, so the command creates no folder.
    if (!address.Set(sockets, SocketName(folder.st_dev, folder.st_ino)))
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc;
    // Retried when a signal interrupts the connect.
    do
        rc = ::connect(fd, address.Get(), address.Size());
    while (rc != 0 && errno == EINTR);
    uid_t uid = 0;
    pid_t pid = 0;
    // The server must run as the same effective user, just as the server checks the command.
    if (rc != 0 || !platform::PeerCredentials(fd, uid, pid) || uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace enginewire
