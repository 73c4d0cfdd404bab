#pragma once
// A scripted IMAP server on 127.0.0.1 for the protocol tests: what Dovecot
// will not do on demand (literals in odd places, a line dropped in the
// middle of a literal, answers in one-byte pieces, silence). Each accepted
// connection plays the next script; a script is a list of steps: send
// bytes, expect a line from the client, close. Mismatches are recorded and
// checked by the test.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace imaptesting {

struct Step {
    enum class Kind { Send, SendByteByByte, Expect, Close, Wait };
    Kind kind;
    std::string text;
    int milliseconds = 0;
};

inline Step Send(std::string text) {
    return {Step::Kind::Send, std::move(text)};
}
inline Step Trickle(std::string text) {
    return {Step::Kind::SendByteByByte, std::move(text)};
}
// The next line the client sends, without its CRLF.
inline Step Expect(std::string line) {
    return {Step::Kind::Expect, std::move(line)};
}
inline Step Hangup() {
    return {Step::Kind::Close, {}};
}
inline Step Silence(int milliseconds) {
    return {Step::Kind::Wait, {}, milliseconds};
}

class FakeServer {
public:
    explicit FakeServer(std::vector<std::vector<Step>> scripts) : scripts_(std::move(scripts)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // What went differently from the scripts, one line each.
    std::vector<std::string> problems() {
        std::lock_guard guard(mutex_);
        return problems_;
    }
    // Every line the clients sent.
    std::vector<std::string> received() {
        std::lock_guard guard(mutex_);
        return received_;
    }

private:
    void note(std::vector<std::string>& list, std::string text) {
        std::lock_guard guard(mutex_);
        list.push_back(std::move(text));
    }

    // The next line; false when the client closed, the server is stopping,
    // or (with a limit) no line came in time.
    bool readLine(int fd, std::string& pending, std::string& line, bool limited) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            std::size_t end = pending.find("\r\n");
            if (end != std::string::npos) {
                line = pending.substr(0, end);
                pending.erase(0, end + 2);
                return true;
            }
            if (stop_ || (limited && std::chrono::steady_clock::now() > deadline))
                return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buffer[4096];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void play(int fd, const std::vector<Step>& script) {
        std::string pending;
        for (const Step& step : script) {
            switch (step.kind) {
            case Step::Kind::Send:
                if (::send(fd, step.text.data(), step.text.size(), MSG_NOSIGNAL) < 0)
                    return;
                break;
            case Step::Kind::SendByteByByte:
                for (char c : step.text) {
                    if (::send(fd, &c, 1, MSG_NOSIGNAL) < 0)
                        return;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                break;
            case Step::Kind::Expect: {
                std::string line;
                if (!readLine(fd, pending, line, true)) {
                    note(problems_, "expected \"" + step.text + "\", got nothing");
                    return;
                }
                note(received_, line);
                if (line != step.text)
                    note(problems_, "expected \"" + step.text + "\", got \"" + line + "\"");
                break;
            }
            case Step::Kind::Wait:
                std::this_thread::sleep_for(std::chrono::milliseconds(step.milliseconds));
                break;
            case Step::Kind::Close:
                return;
            }
        }
        // Script done: keep the line open until the client goes.
        std::string line;
        while (readLine(fd, pending, line, false))
            note(received_, line);
    }

    void serve() {
        for (const auto& script : scripts_) {
            int fd = -1;
            while (!stop_ && fd < 0) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0)
                    fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            }
            if (fd < 0)
                return;
            play(fd, script);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    std::vector<std::vector<Step>> scripts_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> problems_;
    std::vector<std::string> received_;
};

} // namespace imaptesting
