#pragma once
// A small HTTP(S) server on 127.0.0.1 for tests: every connection is read up
// to its first complete request, which is recorded and answered with the raw
// bytes a handler gives (status line, headers and body as the test wants
// them, so a missing Content-Length or a broken answer can be made), then the
// connection is closed. TLS with a certificate made at run time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_net {

struct Request {
    std::string method;
    std::string target; // as on the request line
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string head; // the raw header block
    std::string body;

    // The first header of that name (letter case ignored), "" when absent.
    std::string header(const std::string& name) const;
};

// What the server sends back: `chunks` are written one after another with
// `pause` between them; `silent` sends nothing and holds the connection
// open until the server stops.
struct Response {
    std::vector<std::string> chunks;
    std::chrono::milliseconds pause{0};
    // The last chunk is written this many times more (large bodies).
    std::size_t repeatLast = 0;
    bool silent = false;

    static Response raw(std::string bytes);
    // A complete answer with Content-Length.
    static Response text(std::string body, int status = 200, const std::string& reason = "OK",
                         const std::string& extraHeaders = "");
    // An answer without Content-Length, ended by closing the connection.
    static Response untilClose(std::string body);
};

using Handler = std::function<Response(const Request&)>;

// A certificate and its key, PEM.
struct Certificate {
    std::string certificatePem;
    std::string keyPem;
};
// Self-signed, for `names` (DNS names; "127.0.0.1" becomes an IP entry),
// valid from `notBeforeDays` to `notAfterDays` around now.
Certificate MakeSelfSigned(const std::vector<std::string>& names, int notBeforeDays = -1,
                           int notAfterDays = 30);

struct TlsOptions {
    Certificate certificate;
    bool requireClientCertificate = false;
    // Close the connection right after the handshake, unread (a reset).
    bool hangUpAfterHandshake = false;
};

class HttpTestServer {
public:
    explicit HttpTestServer(Handler handler);
    HttpTestServer(Handler handler, TlsOptions tls);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" (or https).
    std::string origin() const;

    std::vector<Request> requests() const;
    std::size_t connections() const;
    // Waits until `count` requests arrived; false after `limit`.
    bool waitForRequests(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60));

    void stop();

private:
    struct Tls;
    void acceptLoop();
    void serve(int fd);

    Handler handler_;
    std::unique_ptr<Tls> tls_;
    bool hangUp_ = false;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<Request> requests_;
    std::size_t connections_ = 0;
    std::vector<std::thread> workers_;
    std::vector<int> open_;
    bool stopping_ = false;
};

// A port on 127.0.0.1 that accepts connections into its backlog but never
// reads or answers: a server that never answers.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
std::uint16_t RefusingPort();

} // namespace testing_net
