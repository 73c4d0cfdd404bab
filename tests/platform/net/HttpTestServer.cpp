#include "tests/platform/net/HttpTestServer.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testing_net {
namespace {

// Takes a copy and lowercases it byte by byte; header names are compared through it without regard
// to case.
std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Port 0 asks the kernel for a free port, and getsockname reads back the one it chose, which is
// handed out through port.
int listenOn127(std::uint16_t& port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// The PEM text is copied out of the memory BIO before BIO_free, because the pointer from
// BIO_get_mem_data points into the BIO's own buffer.
std::string pemOf(int (*write)(BIO*, void*), void* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio, object);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

} // namespace

// The first match wins, so a repeated header answers with its first value. An absent header gives
// an empty string, the same as an empty value.
std::string Request::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name))
            return value;
    return {};
}

// One chunk sent exactly as given, so the caller supplies the status line and headers.
Response Response::raw(std::string bytes) {
    Response response;
    response.chunks.push_back(std::move(bytes));
    return response;
}

// extraHeaders goes in as is before the blank line, so each of its lines must end in CRLF: "X-A:
// 1\r\n" gives "...Connection: close\r\nX-A: 1\r\n\r\n" followed by the body.
Response Response::text(std::string body, int status, const std::string& reason,
                        const std::string& extraHeaders) {
    return raw("HTTP/1.1 " + std::to_string(status) + " " + reason +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
               extraHeaders + "\r\n" + body);
}

// There is no Content-Length, so the client can find the end of the body only when the server
// closes the connection.
Response Response::untilClose(std::string body) {
    return raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
}

Certificate MakeSelfSigned(const std::vector<std::string>& names, int notBeforeDays,
                           int notAfterDays) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // Version field 2 means an X.509 v3 certificate, which the subjectAltName extension below
    // requires.
    X509_set_version(certificate, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 8-byte serial a positive integer.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    // The offsets are in days from now, multiplied to seconds; a negative notAfterDays gives a
    // certificate that has already expired.
    X509_gmtime_adj(X509_getm_notBefore(certificate), static_cast<long>(notBeforeDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), static_cast<long>(notAfterDays) * 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* subject = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(names.front().c_str()), -1,
                               -1, 0);
    // Issuer equals subject, and the certificate is signed below with its own key, which makes it
    // self-signed. names.front() supplies the common name, so names needs at least one entry.
    X509_set_issuer_name(certificate, subject);
    std::string alternative;
    for (const std::string& name : names)
        alternative += (alternative.empty() ? "" : ",") +
                       std::string(name == "127.0.0.1" ? "IP:" : "DNS:") + name;
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, alternative.c_str());
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    X509_sign(certificate, key, EVP_sha256());

    // Both OpenSSL objects are freed after conversion, so the result holds only PEM text.
    Certificate result;
    result.certificatePem = pemOf(
        [](BIO* bio, void* object) { return PEM_write_bio_X509(bio, static_cast<X509*>(object)); },
        certificate);
    result.keyPem = pemOf(
        [](BIO* bio, void* object) {
            return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(object), nullptr, nullptr,
                                            0, nullptr, nullptr);
        },
        key);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return result;
}

// Owns the TLS context and frees it with the server; a null tls_ means plain HTTP, as origin
// shows.
struct HttpTestServer::Tls {
    SSL_CTX* context = nullptr;
    ~Tls() { SSL_CTX_free(context); }
};

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = listenOn127(port_, 64);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The certificate and key are read back from PEM into the context. The context keeps its own
// references, which is why the local ones can be freed right away.
HttpTestServer::HttpTestServer(Handler handler, TlsOptions options)
    : handler_(std::move(handler)), tls_(std::make_unique<Tls>()) {
    tls_->context = SSL_CTX_new(TLS_server_method());
    BIO* bio = BIO_new_mem_buf(options.certificate.certificatePem.data(),
                               static_cast<int>(options.certificate.certificatePem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(options.certificate.keyPem.data(),
                          static_cast<int>(options.certificate.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    SSL_CTX_use_certificate(tls_->context, certificate);
    SSL_CTX_use_PrivateKey(tls_->context, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
    hangUp_ = options.hangUpAfterHandshake;
    if (options.requireClientCertificate)
        SSL_CTX_set_verify(tls_->context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           nullptr);
    // Listening starts only once the context is complete, since the accept thread may serve a
    // connection at once.
    listener_ = listenOn127(port_, 64);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
    stop();
}

std::string HttpTestServer::origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<Request> HttpTestServer::requests() const {
    std::lock_guard lock(lock_);
    return requests_;
}

std::size_t HttpTestServer::connections() const {
    std::lock_guard lock(lock_);
    return connections_;
}

// The predicate checks only the count, so the notify from stop does not end the wait early; the
// result is false when fewer than count requests arrived within the limit.
bool HttpTestServer::waitForRequests(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(lock_);
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// Only the first call does the work; later calls see stopping_ and return. Open connections are
// shut down so that workers blocked in reads return. The workers are moved out under the lock and
// joined outside it, because each worker takes the lock in finish.
void HttpTestServer::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(lock_);
        if (stopping_)
            return;
        stopping_ = true;
        for (int fd : open_)
            ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable())
        acceptor_.join();
    ::close(listener_);
    // Wakes workers held by a silent response or paused between chunks, which wait for stopping_.
    arrived_.notify_all();
    for (std::thread& worker : workers)
        worker.join();
    std::lock_guard lock(lock_);
    for (std::thread& worker : workers_)
        worker.join();
}

// accept4 runs without the lock. The check of stopping_ and the registration of the connection
// happen under it, so no worker is added once stop has set the flag, and a connection accepted
// after that is closed. EINTR and ECONNABORTED are retried; any other error ends the loop.
void HttpTestServer::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(lock_);
        if (fd < 0 || stopping_) {
            if (fd >= 0)
                ::close(fd);
            if (stopping_ || (errno != EINTR && errno != ECONNABORTED))
                return;
            continue;
        }
        ++connections_;
        open_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpTestServer::serve(int fd) {
    // A client that hangs up while TLS still writes must not end the tests.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask applies to this thread only. Plain sends already pass MSG_NOSIGNAL, so the mask
    // matters for writes made by SSL_write.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // A ten-second receive timeout bounds every read, so a client that never sends anything cannot
    // hold the worker forever.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL* ssl = nullptr;
    auto readSome = [&](char* buffer, int size) -> int {
        return ssl ? SSL_read(ssl, buffer, size) : static_cast<int>(::recv(fd, buffer, size, 0));
    };
    auto writeAll = [&](const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            int n = ssl ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                        : static_cast<int>(
                              ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    // Sends a TLS close_notify when a session exists. The descriptor is removed from open_ under
    // the lock before close, so stop never shuts down a number that has already been closed and
    // perhaps reused.
    auto finish = [&] {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        std::lock_guard lock(lock_);
        std::erase(open_, fd);
        ::close(fd);
    };

    if (tls_) {
        ssl = SSL_new(tls_->context);
        SSL_set_fd(ssl, fd);
        // With hangUp_ set, the connection is dropped after the handshake whatever its outcome.
        // SO_LINGER of zero makes close send a reset, and the session is freed without a
        // close_notify. ERR_clear_error keeps a failed handshake's errors out of this thread's
        // later OpenSSL calls.
        if (SSL_accept(ssl) != 1 || hangUp_) {
            ERR_clear_error();
            if (hangUp_) {
                linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                SSL_free(ssl);
                ssl = nullptr;
            }
            finish();
            return;
        }
    }

    std::string data;
    char buffer[16384];
    std::size_t headEnd = std::string::npos;
    // Reads until the blank line that ends the head. It gives up on error, close or timeout, or
    // once more than 1 MiB is buffered without that line.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        int n = readSome(buffer, sizeof buffer);
        if (n <= 0 || data.size() > (1 << 20)) {
            finish();
            return;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    Request request;
    request.head = data.substr(0, headEnd + 4);
    const std::size_t lineEnd = data.find("\r\n");
    const std::string line = data.substr(0, lineEnd);
    // The line is split at its first and last spaces: in "GET /a b HTTP/1.1" first is 3 and second
    // is 8, giving method GET, target "/a b" and version HTTP/1.1.
    const std::size_t first = line.find(' '), second = line.rfind(' ');
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    request.version = line.substr(second + 1);
    std::size_t at = lineEnd + 2;
    // Each line is split at its first colon, and only leading spaces are dropped from the value. A
    // line without a colon becomes a name with an empty value, because substr to npos takes the
    // whole line.
    while (at < headEnd) {
        std::size_t end = data.find("\r\n", at);
        const std::string header = data.substr(at, end - at);
        const std::size_t colon = header.find(':');
        std::string value = colon == std::string::npos ? "" : header.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(header.substr(0, colon), value);
        at = end + 2;
    }
    const std::string length = request.header("Content-Length");
    const std::size_t bodyLength = length.empty() ? 0 : std::stoul(length);
    // Bytes already read past the head count toward the body. Reading stops early on error, close
    // or timeout, so a body may come up short.
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < bodyLength) {
        int n = readSome(buffer, sizeof buffer);
        if (n <= 0)
            break;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }
    {
        // Recorded before the handler runs, so waitForRequests sees the request even when the
        // handler never answers.
        std::lock_guard lock(lock_);
        requests_.push_back(request);
    }
    arrived_.notify_all();

    const Response response = handler_(request);
    // The worker reads until the client closes or the timeout ends the read, then stays parked
    // until stop.
    if (response.silent) {
        // Held open, unanswered, until the client gives up or the server stops.
        while (readSome(buffer, sizeof buffer) > 0) {
        }
        std::unique_lock lock(lock_);
        arrived_.wait(lock, [this] { return stopping_; });
        lock.unlock();
        finish();
        return;
    }
    // The pause comes before every chunk but the first. Once stop begins, the wait ends early and
    // the rest of the response is dropped; a failed write also ends the response.
    for (std::size_t i = 0; i < response.chunks.size(); ++i) {
        if (i > 0 && response.pause.count() > 0) {
            std::unique_lock lock(lock_);
            if (arrived_.wait_for(lock, response.pause, [this] { return stopping_; }))
                break;
        }
        if (!writeAll(response.chunks[i]))
            break;
    }
    // The last chunk is written repeatLast more times after the others.
    for (std::size_t i = 0; i < response.repeatLast && !response.chunks.empty(); ++i)
        if (!writeAll(response.chunks.back()))
            break;
    finish();
}

// Listens but never accepts, so a client's connection completes in the kernel's backlog and then
// gets no bytes back.
SilentListener::SilentListener() {
    fd_ = listenOn127(port_, 16);
}

SilentListener::~SilentListener() {
    ::close(fd_);
}

// The port is bound and released at once, so nothing listens on it and connecting to it is refused
// unless another socket takes it in the meantime.
std::uint16_t RefusingPort() {
    std::uint16_t port = 0;
    int fd = listenOn127(port, 1);
    ::close(fd);
    return port;
}

} // namespace testing_net
