#pragma once
// Another mail client on the test server: what the user's desktop client,
// phone or webmail does to the mailboxes while Tarnix watches them. It
// works on the thread that made it (the test's main thread), with our own
// protocol layer against the real server, over plaintext on the loopback
// port.
//
// With `reconnect`, every operation connects again when the connection was
// lost (a server restart), until `patience` runs out; Deliver() then makes
// sure that a message whose APPEND was cut off arrives exactly once.
#include "platform/store/imap/imapconnection.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace imaptesting {

class Dovecot;

class MailClient {
public:
    MailClient(const Dovecot& server, std::string user);
    bool ok() const { return connection_.IsOpen(); }
    const std::string& error() const { return error_; }

    void setPatience(std::chrono::milliseconds patience) { patience_ = patience; }

    // APPEND; the new UID (0 when refused).
    std::uint32_t Append(const std::string& mailbox, const std::string& text);
    // Delivers a message with a unique Message-ID exactly once, even across
    // server restarts: after an APPEND that was cut off, it looks for the
    // Message-ID in `alsoIn` and the mailbox before sending it again.
    bool Deliver(const std::string& mailbox, const std::string& text, const std::string& messageId,
                 const std::vector<std::string>& alsoIn);
    // Moves the message with that Subject (the first one) to another mailbox.
    bool MoveBySubject(const std::string& from, const std::string& subject, const std::string& to);
    bool Create(const std::string& mailbox);
    bool Delete(const std::string& mailbox);
    // The Subjects of the mailbox's messages, in UID order.
    std::vector<std::string> Subjects(const std::string& mailbox);
    // The flags of the message with that Subject.
    std::vector<std::string> FlagsBySubject(const std::string& mailbox, const std::string& subject);
    std::uint32_t UidValidity(const std::string& mailbox);
    // How many messages the mailbox holds (STATUS); -1 when it cannot be told.
    long Count(const std::string& mailbox);

private:
    bool connect();
    platform::imap::Reply run(const platform::imap::Command& command);
    bool stumbled(const platform::imap::Reply& reply);
    std::vector<std::uint32_t> search(const std::string& mailbox, const std::string& key,
                                      const std::string& value);

    platform::imap::Endpoint endpoint_;
    platform::imap::Connection connection_;
    std::string error_;
    std::chrono::milliseconds patience_{0};
};

// An IDLE connection on a mailbox in a thread of its own that notes when
// the server tells of each new message: the server's own notification
// delay, for comparing.
class IdleObserver {
public:
    IdleObserver(const Dovecot& server, std::string user, std::string mailbox);
    ~IdleObserver();
    bool ready() const { return ready_; }
    // When the server told that the mailbox has `count` messages (or more).
    bool TimeOfCount(std::uint32_t count, std::chrono::steady_clock::time_point& when);

private:
    void run();
    platform::imap::Endpoint endpoint_;
    std::string mailbox_;
    int wake_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    std::unique_ptr<QThread> thread_;
    std::mutex mutex_;
    std::map<std::uint32_t, std::chrono::steady_clock::time_point> seen_;
};

// A message with these header fields and a body.
std::string MakeMessage(const std::string& from, const std::string& subject,
                        const std::string& messageId, const std::string& body);

} // namespace imaptesting
