#pragma once
// One IMAP connection: connect, secure, log in, run commands and IDLE.
//
// Calls block, each with a time-out, and every wait ends at once when the
// wake-up descriptor given at construction becomes readable (see
// Transport). A connection belongs to the thread that made it.
//
// Logging in: IMAPS secures the connection from the first byte; STARTTLS
// secures it after the greeting and refuses a server that does not offer
// it, or that logs the client in before (PREAUTH); plaintext is allowed to
// this machine only (a loopback address). The password goes out with
// AUTHENTICATE PLAIN where the server offers it, else with LOGIN; it is
// kept nowhere but in the endpoint the caller holds, and never logged.
//
// Responses: Run() collects every untagged response that arrives until the
// command's own tagged answer, in order, including unsolicited ones (EXISTS,
// BYE, ...), and hands them to the caller. A connection that breaks, a
// server that stops answering, or a response cut off in the middle leaves
// the connection closed and the answer "Failed"; the caller decides whether
// to connect again.
#include "platform/store/imap/imapparser.h"
#include "platform/store/imap/imaptransport.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::imap {

enum class Security { Imaps, StartTls, Plain };

struct Endpoint {
    std::string host;
    std::uint16_t port = 993;
    Security security = Security::Imaps;
    std::string user;
    std::string password;
    std::string pinnedSha256;
    QList<QSslCertificate> extraCa; // tests: authorities to trust besides the system's
};

// A command's arguments, each written in the form IMAP needs.
class Command {
public:
    explicit Command(std::string_view verb) { Atom(verb); }
    // As it is: keywords, numbers, sequence sets, parenthesised lists.
    Command& Atom(std::string_view text);
    // A string argument (mailbox names, user names): an atom when it can be
    // one, else a quoted string, else a literal.
    Command& String(std::string_view text);
    // A string argument that never shows in a log line.
    Command& Secret(std::string_view text);
    // Always a literal (message texts).
    Command& Literal(std::string_view text);

    struct Part {
        std::string text;
        bool literal = false;
        bool secret = false;
    };
    const std::vector<Part>& parts() const { return parts_; }
    // The command for a log line, secrets and long literals left out.
    std::string Describe() const;

private:
    std::vector<Part> parts_;
};

struct Reply {
    enum class Status { Ok, No, Bad, Failed };
    Status status = Status::Failed;
    std::string code; // the tagged answer's response code, upper case
    std::vector<Value> codeArgs;
    std::string text; // its text, or why there is no answer
    std::vector<Response> untagged;

    bool Ok() const { return status == Status::Ok; }
    // The connection broke or timed out before the answer.
    bool Broken() const { return status == Status::Failed; }
    // "NO [CODE] text", "BAD text" or the failure, for messages.
    std::string Describe() const;
};

class Connection {
public:
    struct Timeouts {
        std::chrono::milliseconds connect{15000};
        // The longest the server may stay silent while an answer is due.
        std::chrono::milliseconds reply{60000};
    };
    enum class Failure { None, Network, Tls, Greeting, Login, Protocol };

    explicit Connection(int wakeFd = -1);
    Connection(int wakeFd, Timeouts timeouts);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects, secures the connection as the endpoint says, logs in, and
    // learns the server's capabilities and personal namespace.
    bool Open(const Endpoint& endpoint, std::string& error, Failure* failure = nullptr);
    bool IsOpen() const;
    void Close();

    bool Has(std::string_view capability) const;
    const std::vector<std::string>& Capabilities() const { return capabilities_; }
    // The personal namespace: its prefix ("" or "INBOX.") and hierarchy
    // delimiter (0 for a flat server).
    const std::string& Prefix() const { return prefix_; }
    char Delimiter() const { return delimiter_; }
    const Transport& transport() const { return transport_; }
    // When the server last sent something.
    Clock::time_point LastHeard() const { return lastHeard_; }

    Reply Run(const Command& command);

    // Takes what the server sent unasked since the last call, without
    // waiting; false when the connection turned out to be closed.
    bool Drain(std::vector<Response>& untagged);

    // IDLE: StartIdle waits for the server's go-ahead; Await waits until at
    // least one untagged response came (Ready), the deadline passed, the
    // wake-up descriptor fired or the connection closed; StopIdle ends it.
    bool StartIdle(std::vector<Response>& untagged, std::string& error);
    Transport::Wait Await(Clock::time_point deadline, std::vector<Response>& untagged);
    bool StopIdle(std::vector<Response>& untagged, std::string& error);
    bool Idling() const { return !idleTag_.empty(); }

private:
    Transport::Wait receive(Response& response, std::chrono::milliseconds patience);
    bool send(const std::string& text, std::string& error);
    bool readGreeting(Response& greeting, std::string& error);
    bool learnCapabilities(const Response* withCode, std::string& error);
    bool login(const Endpoint& endpoint, std::string& error);
    void learnNamespace();
    void note(const Response& response);
    std::string nextTag();

    Transport transport_;
    ResponseParser parser_;
    Timeouts timeouts_;
    std::vector<std::string> capabilities_;
    bool capabilitiesTold_ = false; // since the login began
    std::string prefix_;
    char delimiter_ = '/';
    std::uint32_t tags_ = 0;
    std::string idleTag_;
    Clock::time_point lastHeard_{};
};

} // namespace platform::imap
