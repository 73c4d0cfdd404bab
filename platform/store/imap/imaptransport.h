#pragma once
// The byte stream under one IMAP connection: TCP to the server and TLS on
// top (from the first byte, or later after STARTTLS).
//
// Why not Qt's own connect and wait calls: every wait here must end at once
// when the store shuts down or drops a registration, which Qt's blocking
// waits cannot do. So the TCP connection is made here (non-blocking connect,
// poll), handed to a QSslSocket, and every wait polls the socket together
// with a wake-up descriptor (an eventfd the owner writes). Qt still does
// TLS: after a poll says there are bytes, it reads and decrypts them.
//
// A transport belongs to the thread that made it, which must be a QThread
// (the TLS socket needs its event dispatcher) or the application's main
// thread; it runs no event loop of its own.
//
// Certificates are verified against the system's trusted authorities and
// the server's name. A server whose certificate is not trusted (a
// self-signed one) is accepted only when the SHA-256 fingerprint of its
// certificate is the pinned one, and then only for errors of trust and name:
// an expired or revoked certificate stays refused. A pinned fingerprint is
// checked for trusted certificates too. There is no switch that trusts
// everything.
#include <QList>
#include <QSslCertificate>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class QSslSocket;

namespace platform::imap {

using Clock = std::chrono::steady_clock;

struct TlsPolicy {
    std::string peerName;           // the name the certificate must be for
    std::string pinnedSha256;       // 64 hex digits (any case, colons allowed), or empty
    QList<QSslCertificate> extraCa; // trusted besides the system's authorities (tests)
};

// Called last on every thread that used a transport: frees the TLS library's
// state of the thread now. (It would go when the thread ends, but a thread
// that was waited for may still be ending when the process exits.)
void EndOfTransportThread();

// "AB:CD:..." for a fingerprint given in any of its forms; empty when it is
// not 32 bytes of hex.
std::string NormalizeFingerprint(std::string_view text);

class Transport {
public:
    enum class Wait { Ready, Timeout, Closed, Woken };

    // `wakeFd`: a descriptor that becomes readable to interrupt any wait
    // (-1: none). It is not read here; the owner drains it.
    explicit Transport(int wakeFd = -1);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Connects to the first address of `host` that answers; with
    // `loopbackOnly`, addresses that are not this machine's are refused.
    bool Connect(const std::string& host, std::uint16_t port, bool loopbackOnly,
                 Clock::time_point deadline, std::string& error);
    // Starts TLS on the connection and waits for the handshake. On a
    // refused certificate the error says why and `PeerFingerprint()` names
    // the certificate.
    bool StartTls(const TlsPolicy& policy, Clock::time_point deadline, std::string& error);
    // Sends all of `data` (waiting while the socket is full).
    bool Write(std::string_view data, Clock::time_point deadline, std::string& error);
    // Appends what has arrived, waiting for something when nothing has.
    Wait Read(std::string& out, Clock::time_point deadline);
    void Close();

    bool IsOpen() const;
    bool IsEncrypted() const;
    // The leaf certificate's SHA-256 fingerprint ("AB:CD:..."), once seen.
    const std::string& PeerFingerprint() const { return fingerprint_; }
    // True when the certificate was accepted by its pinned fingerprint.
    bool AcceptedByPin() const { return acceptedByPin_; }

private:
    bool waitFor(short events, Clock::time_point deadline, Wait& why);

    int wakeFd_;
    int fd_ = -1;
    std::unique_ptr<QSslSocket> socket_;
    std::string fingerprint_;
    std::string refused_; // why the certificate was refused
    bool acceptedByPin_ = false;
};

} // namespace platform::imap
