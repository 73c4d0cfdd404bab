#pragma once
// A TCP relay on 127.0.0.1 in front of the test server: what the network of
// a laptop is to the program. Up, it listens on its port and passes bytes
// both ways between each client and the server (TLS goes through
// untouched); down, nothing listens on the port (a connection is refused,
// as for a machine without network) and every connection through it is cut.
// Meanwhile other clients reach the server directly, so mail arrives while
// the program cannot see it.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace imaptesting {

class Relay {
public:
    // Starts up, on a free port, in front of 127.0.0.1:`target`.
    explicit Relay(std::uint16_t target);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t port() const { return port_; }
    // Listens on the same port again; false when it cannot be had.
    bool Up();
    void Down();
    // Cuts the next connection whose client sends `text` (before passing
    // it on): a line that breaks just as a command leaves.
    void CutOn(std::string text);

private:
    enum class Want { None, Up, Down, Stop };
    void serve();
    bool listen();
    void cutAll();
    bool cutHere(const char* data, std::size_t size);
    bool apply(Want want);

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int wake_ = -1;
    std::vector<std::pair<int, int>> pairs_; // client, server
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable done_;
    Want want_ = Want::None;
    std::string cutOn_;
    bool result_ = false;
};

} // namespace imaptesting
