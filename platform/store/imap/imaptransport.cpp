/*
 * Opens and drives one connection to the mail server. Connect resolves the host, tries each
 * address with a non-blocking connect bounded by the deadline, and hands the descriptor to a
 * QSslSocket. StartTls then makes it a TLS connection with peer verification, where a pinned
 * SHA-256 fingerprint can stand in for a trusted chain or a matching name. Write and Read move
 * bytes once the connection is open. Every wait goes through waitFor, which polls the socket
 * together with the optional wake descriptor, so a write on that descriptor from elsewhere cuts
 * any wait short. StartTls, Write and Read fail, or answer Closed, until Connect has succeeded.
 */
#include "platform/store/imap/imaptransport.h"

#include "platform/store/imap/imaplog.h"

#include <QCryptographicHash>
#include <QSslConfiguration>
#include <QSslSocket>

#include <openssl/crypto.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::imap {
namespace {

// Rounds up, so a deadline a fraction of a millisecond away still polls for 1 ms rather than 0.
// The result is clamped to 0..INT_MAX because poll takes an int; a past deadline gives 0, which
// makes poll only check and not wait.
int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

bool isLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
            return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
            return v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// A lost peer (a cable pulled, a server gone without a word) is noticed
// within about a minute and a half instead of never.
void tuneSocket(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // After 60 s of silence, 3 probes are sent 10 s apart, so a dead peer is dropped after about
    // 60 + 3 × 10 = 90 s.
    int idle = 60, interval = 10, count = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Gives colon-separated upper-case hex, the same form NormalizeFingerprint produces, so a pin and
// a certificate compare as plain strings; a null certificate gives an empty string.
std::string fingerprintOf(const QSslCertificate& certificate) {
    if (certificate.isNull())
        return {};
    return certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper().toStdString();
}

// The errors a pinned fingerprint stands in for: whom to trust and which
// name the certificate is for. Expiry, revocation and broken signatures are
// never overlooked.
bool pinCovers(QSslError::SslError error) {
    switch (error) {
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
    case QSslError::HostNameMismatch:
        return true;
    default:
        return false;
    }
}

} // namespace

// OPENSSL_thread_stop releases the calling thread's OpenSSL state.
void EndOfTransportThread() {
    OPENSSL_thread_stop();
}

// Skips colons and spaces anywhere and upper-cases the digits, so "ab cd ..." with 64 hex digits
// becomes "AB:CD:..." (32 pairs, 31 colons). Any other character, or a count other than 64, gives
// an empty string, which StartTls reads as no pin.
std::string NormalizeFingerprint(std::string_view text) {
    std::string hex;
    for (char c : text) {
        if (c == ':' || c == ' ')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
        hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    if (hex.size() != 64)
        return {};
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i)
            out.push_back(':');
        out += hex.substr(i, 2);
    }
    return out;
}

Transport::Transport(int wakeFd) : wakeFd_(wakeFd) {}

Transport::~Transport() {
    Close();
}

bool Transport::IsOpen() const {
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

bool Transport::IsEncrypted() const {
    return socket_ && socket_->isEncrypted();
}

// Once the QSslSocket holds the descriptor, abort closes it. Otherwise a descriptor left from a
// connect attempt is closed directly. fd_ becomes -1 either way, so a second Close does nothing.
void Transport::Close() {
    if (socket_) {
        socket_->abort(); // closes the descriptor it was given
        socket_.reset();
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
}

// Returns true only when fd_ itself is ready; readiness can include POLLERR or POLLHUP, which
// callers detect through the socket's state. The wake descriptor is checked before the timeout, so
// a wake arriving with the deadline reports Woken. EINTR retries with the remaining time
// recomputed. The wake descriptor is not drained here, so later waits keep answering Woken while
// it stays readable.
bool Transport::waitFor(short events, Clock::time_point deadline, Wait& why) {
    for (;;) {
        pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
        int ready = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            why = Wait::Closed;
            return false;
        }
        if (wakeFd_ >= 0 && (fds[1].revents & POLLIN)) {
            why = Wait::Woken;
            return false;
        }
        if (ready == 0) {
            why = Wait::Timeout;
            return false;
        }
        why = Wait::Ready;
        return true;
    }
}

bool Transport::Connect(const std::string& host, std::uint16_t port, bool loopbackOnly,
                        Clock::time_point deadline, std::string& error) {
    // Clears the certificate facts so nothing from an earlier connection carries over.
    Close();
    fingerprint_.clear();
    acceptedByPin_ = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int failure = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found)) {
        error = host + ": " + ::gai_strerror(failure);
        return false;
    }
    std::string last = "no address";
    bool refusedRemote = false;
    for (addrinfo* at = found; at; at = at->ai_next) {
        // A skipped remote address is remembered so the error below can say why no address was
        // used.
        if (loopbackOnly && !isLoopback(at->ai_addr)) {
            refusedRemote = true;
            continue;
        }
        int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          at->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        // Set before waiting because waitFor polls fd_.
        fd_ = fd;
        int result = ::connect(fd, at->ai_addr, at->ai_addrlen);
        // A non-blocking connect answers EINPROGRESS. Completion shows as writability, and its
        // result is read from SO_ERROR. A wake maps to EINTR and a timeout to ETIMEDOUT.
        if (result != 0 && errno == EINPROGRESS) {
            Wait why = Wait::Ready;
            if (waitFor(POLLOUT, deadline, why)) {
                int soError = 0;
                socklen_t length = sizeof soError;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
                result = soError == 0 ? 0 : -1;
                errno = soError;
            } else {
                errno = why == Wait::Timeout ? ETIMEDOUT : why == Wait::Woken ? EINTR : EIO;
            }
        }
        if (result == 0)
            break;
        last = std::strerror(errno);
        ::close(fd);
        fd_ = -1;
        // Once the deadline has passed, no further addresses are tried, and the last error is
        // reported.
        if (Clock::now() >= deadline)
            break;
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) {
        // The loopback message appears only when every address was skipped as remote, so that last
        // is still "no address"; an example is loopbackOnly with a host that resolves only to
        // public addresses.
        error = refusedRemote && last == "no address"
                    ? "plaintext connections are allowed to this machine only, and " + host +
                          " is not this machine"
                    : "cannot reach " + host + ":" + service + ": " + last;
        return false;
    }
    tuneSocket(fd_);
    socket_ = std::make_unique<QSslSocket>();
    // On success the socket owns the descriptor, and Close then aborts it. On failure the
    // descriptor is closed here.
    if (!socket_->setSocketDescriptor(fd_)) {
        error =
            "cannot use the connection to " + host + ": " + socket_->errorString().toStdString();
        socket_.reset();
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

bool Transport::StartTls(const TlsPolicy& policy, Clock::time_point deadline, std::string& error) {
    if (!IsOpen()) {
        error = "not connected";
        return false;
    }
    // Bytes already buffered arrived unencrypted before the handshake. They are refused, because
    // they would otherwise be read as if they came over the secure connection.
    if (socket_->bytesAvailable() > 0) {
        error = "the server sent data before the secure handshake";
        Close();
        return false;
    }
    const std::string pin = NormalizeFingerprint(policy.pinnedSha256);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    if (!policy.extraCa.isEmpty())
        configuration.addCaCertificates(policy.extraCa);
    socket_->setSslConfiguration(configuration);
    socket_->setPeerVerifyName(QString::fromStdString(policy.peerName));
    refused_.clear();
    // A certificate with errors is accepted only when a pin is set, the peer certificate matches
    // it, and every reported error is one pinCovers allows. A self-signed certificate matching the
    // pin passes; an expired one matching the pin does not. Otherwise the reasons go into
    // refused_, which the loop below checks.
    QObject::connect(socket_.get(), &QSslSocket::sslErrors, socket_.get(),
                     [this, pin](const QList<QSslError>& errors) {
                         fingerprint_ = fingerprintOf(socket_->peerCertificate());
                         bool covered = !pin.empty() && fingerprint_ == pin;
                         std::string reasons;
                         for (const QSslError& e : errors) {
                             covered = covered && pinCovers(e.error());
                             if (!reasons.empty())
                                 reasons += "; ";
                             reasons += e.errorString().toStdString();
                         }
                         if (covered) {
                             acceptedByPin_ = true;
                             socket_->ignoreSslErrors(errors);
                         } else {
                             refused_ = reasons;
                         }
                     });
    socket_->startClientEncryption();
    socket_->flush();
    // Drives the handshake step by step: waitFor waits for data, waitForEncrypted(0) lets Qt
    // process it without blocking, and flush sends Qt's replies. The loop ends on encryption,
    // refusal, disconnection, timeout or wake.
    while (!socket_->isEncrypted()) {
        if (socket_->state() != QAbstractSocket::ConnectedState || !refused_.empty()) {
            if (!refused_.empty()) {
                error = "the server's certificate is not trusted (" + refused_ + ")";
                if (!pin.empty() && fingerprint_ != pin)
                    error += ", and it is not the pinned one";
            } else {
                error = "the secure connection failed: " + socket_->errorString().toStdString();
            }
            Close();
            return false;
        }
        Wait why = Wait::Ready;
        if (!waitFor(POLLIN, deadline, why)) {
            error = why == Wait::Woken ? "interrupted" : "no answer to the secure handshake";
            Close();
            return false;
        }
        socket_->waitForEncrypted(0);
        socket_->flush();
    }
    // Checked again after the handshake, because sslErrors is never emitted when the chain
    // verifies cleanly, and the pin must still match then.
    fingerprint_ = fingerprintOf(socket_->peerCertificate());
    if (!pin.empty() && fingerprint_ != pin) {
        error = "the server's certificate is not the pinned one";
        Close();
        return false;
    }
    return true;
}

bool Transport::Write(std::string_view data, Clock::time_point deadline, std::string& error) {
    if (!IsOpen()) {
        error = "the connection is closed";
        return false;
    }
    // write only queues into Qt's buffer. The loop flushes until both the plain and the encrypted
    // buffers are empty, waiting for writability in between.
    if (socket_->write(data.data(), static_cast<qint64>(data.size())) < 0) {
        error = "cannot send: " + socket_->errorString().toStdString();
        return false;
    }
    for (;;) {
        socket_->flush();
        if (!IsOpen()) {
            error = "the connection was closed";
            return false;
        }
        if (socket_->bytesToWrite() == 0 && socket_->encryptedBytesToWrite() == 0)
            return true;
        Wait why = Wait::Ready;
        if (!waitFor(POLLOUT, deadline, why)) {
            error = why == Wait::Woken ? "interrupted" : "the server takes no data";
            return false;
        }
    }
}

// Returns Ready after appending whatever is decrypted so far, which may be only part of a
// response. Returns Closed when there is no socket, or when it has disconnected with nothing
// buffered. Otherwise returns waitFor's reason.
Transport::Wait Transport::Read(std::string& out, Clock::time_point deadline) {
    for (;;) {
        if (!socket_)
            return Wait::Closed;
        // Buffered data is handed over before the state is checked, so data received before the
        // peer closed is still delivered.
        if (socket_->bytesAvailable() > 0) {
            QByteArray data = socket_->readAll();
            out.append(data.constData(), static_cast<std::size_t>(data.size()));
            return Wait::Ready;
        }
        if (socket_->state() != QAbstractSocket::ConnectedState)
            return Wait::Closed;
        Wait why = Wait::Ready;
        if (!waitFor(POLLIN, deadline, why))
            return why;
        // Qt reads what the kernel has (and decrypts it); a TLS record that
        // is not complete yet gives nothing, and the next poll waits for
        // the rest.
        socket_->waitForReadyRead(0);
        socket_->flush();
        if (socket_->bytesAvailable() == 0 && socket_->state() != QAbstractSocket::ConnectedState)
            return Wait::Closed;
    }
}

} // namespace platform::imap
