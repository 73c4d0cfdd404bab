/*
 * A second IMAP client and an IDLE watcher for the tests, both on the test server's plaintext port
 * with the shared password. MailClient keeps one connection: connect() retries opening every 50 ms
 * until patience runs out, run() sends a command again once after a broken line, and stumbled()
 * reconnects after the server's deleted-mailbox errors so that callers can try again. Replies are
 * read by walking their untagged responses as name and value pairs. IdleObserver works on a
 * connection of its own in a QThread, recording under a mutex when each message count was
 * announced, until its destructor writes the eventfd.
 */
#include "tests/support/mailclient.h"

#include "tests/support/dovecot.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

using platform::imap::Command;
using platform::imap::Reply;
using platform::imap::Response;

namespace imaptesting {
namespace {

platform::imap::Endpoint plainEndpoint(const Dovecot& server, const std::string& user) {
    platform::imap::Endpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = server.imapPort();
    endpoint.security = platform::imap::Security::Plain;
    endpoint.user = user;
    endpoint.password = Dovecot::kPassword;
    return endpoint;
}

// Returns the value of the first line that starts with exactly `name` and a colon, without leading
// spaces; empty when no line matches. Example: "Subject:  Hi\r\n" with "Subject" gives "Hi".
std::string headerValue(const std::string& header, const std::string& name) {
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find('\n', at);
        std::string line =
            header.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The CR of a CRLF line end is dropped so that it does not end up in the value.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The size test keeps line[name.size()] in range, and the colon right after the name keeps
        // "Subject" from matching "Subjects:".
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == ':') {
            std::string value = line.substr(name.size() + 1);
            // A value of spaces only becomes empty instead of using npos as an offset.
            return value.substr(value.find_first_not_of(' ') == std::string::npos
                                    ? value.size()
                                    : value.find_first_not_of(' '));
        }
        // The last line may have no newline.
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return {};
}

} // namespace

std::string MakeMessage(const std::string& from, const std::string& subject,
                        const std::string& messageId, const std::string& body) {
    // The Message-ID is put in angle brackets, which is the form Deliver searches for.
    return "From: " + from + "\r\nTo: me@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" +
           messageId + ">\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\n" + body + "\r\n";
}

MailClient::MailClient(const Dovecot& server, std::string user)
    : endpoint_(plainEndpoint(server, user)) {
    connect();
}

bool MailClient::connect() {
    // With the default patience of zero the deadline is now, so a failed Open gives up after one
    // try and leaves the reason in error_.
    auto deadline = std::chrono::steady_clock::now() + patience_;
    for (;;) {
        if (connection_.Open(endpoint_, error_))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Only a broken reply is repeated, once, and only with patience set; NO and BAD replies come back
// as they are. The repeat sends the whole command again, which is why APPEND goes through
// connection_.Run directly.
Reply MailClient::run(const Command& command) {
    Reply reply = connection_.Run(command);
    if (reply.Broken() && patience_.count() > 0 && connect())
        reply = connection_.Run(command);
    return reply;
}

// Dovecot stumbles when a mailbox is deleted and made again while other
// sessions have it open ("NO [SERVERBUG]", "Mailbox was deleted under us")
// and asks the session to log in again; the other client then does so.
bool MailClient::stumbled(const Reply& reply) {
    bool stale =
        reply.status == Reply::Status::No &&
        (reply.code == "SERVERBUG" || reply.text.find("deleted under us") != std::string::npos);
    // The next command then starts in a fresh session; the caller decides whether to try again.
    if (stale)
        connect();
    return stale;
}

std::uint32_t MailClient::Append(const std::string& mailbox, const std::string& text) {
    if (!connection_.IsOpen() && !connect())
        return 0;
    // Not through run(), so an APPEND that was cut off is never sent twice; it gives 0 then.
    Reply reply = connection_.Run(Command("APPEND").String(mailbox).Literal(text));
    std::uint32_t uid = 0;
    // APPENDUID carries the UIDVALIDITY and then the UID, hence the second argument.
    if (reply.Ok() && reply.code == "APPENDUID" && reply.codeArgs.size() >= 2)
        reply.codeArgs[1].AsNumber(uid);
    return uid;
}

std::vector<std::uint32_t> MailClient::search(const std::string& mailbox, const std::string& key,
                                              const std::string& value) {
    std::vector<std::uint32_t> uids;
    // UID SEARCH works on the selected mailbox; a mailbox that cannot be selected gives no UIDs,
    // the same as no match.
    if (!run(Command("SELECT").String(mailbox)).Ok())
        return uids;
    Reply reply = run(Command("UID").Atom("SEARCH").Atom("HEADER").String(key).String(value));
    for (const Response& response : reply.untagged)
        if (response.name == "SEARCH")
            for (const auto& v : response.values) {
                std::uint32_t uid = 0;
                if (v.AsNumber(uid))
                    uids.push_back(uid);
            }
    return uids;
}

bool MailClient::Deliver(const std::string& mailbox, const std::string& text,
                         const std::string& messageId, const std::vector<std::string>& alsoIn) {
    // The extra second leaves a window for retries even with zero patience.
    auto deadline = std::chrono::steady_clock::now() + patience_ + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!connection_.IsOpen() && !connect())
            continue;
        Reply reply = connection_.Run(Command("APPEND").String(mailbox).Literal(text));
        if (reply.Ok())
            return true;
        // NO or BAD means the server refused the message: sending it again would not help.
        if (!reply.Broken())
            return false;
        // Cut off: did it arrive? (Perhaps already moved on by the filter.)
        if (!connect())
            continue;
        // The other mailboxes are searched before the target, and once the message is found no
        // further place is searched.
        std::vector<std::string> places = alsoIn;
        places.push_back(mailbox);
        bool arrived = false;
        for (const std::string& place : places) {
            if (!connection_.IsOpen())
                break;
            arrived = arrived || !search(place, "Message-ID", "<" + messageId + ">").empty();
        }
        // A search that lost the line leaves the answer unknown, so the round starts over from
        // connecting.
        if (!connection_.IsOpen())
            continue;
        // Not found anywhere: the next round sends the message again.
        if (arrived)
            return true;
    }
    return false;
}

bool MailClient::MoveBySubject(const std::string& from, const std::string& subject,
                               const std::string& to) {
    // The second attempt only follows a stumble, after the reconnect; with several matches the
    // lowest UID is moved.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::vector<std::uint32_t> uids = search(from, "Subject", subject);
        if (uids.empty())
            return false;
        Reply moved =
            run(Command("UID").Atom("MOVE").Atom(std::to_string(uids.front())).String(to));
        if (moved.Ok())
            return true;
        // Any other refusal is final.
        if (!stumbled(moved))
            return false;
    }
    return false;
}

bool MailClient::Create(const std::string& mailbox) {
    return run(Command("CREATE").String(mailbox)).Ok();
}

bool MailClient::Delete(const std::string& mailbox) {
    // Leaves the selected mailbox first so that this session does not hold the one it deletes; the
    // reply is ignored.
    run(Command("UNSELECT"));
    return run(Command("DELETE").String(mailbox)).Ok();
}

std::vector<std::string> MailClient::Subjects(const std::string& mailbox) {
    std::vector<std::string> subjects;
    // EXAMINE opens read-only; after a stumble it is tried once more on the new session.
    Reply selected = run(Command("EXAMINE").String(mailbox));
    if (stumbled(selected))
        selected = run(Command("EXAMINE").String(mailbox));
    if (!selected.Ok())
        return subjects;
    // BODY.PEEK leaves \Seen unset; the server names the item "BODY[HEADER.FIELDS (SUBJECT)]",
    // hence the prefix test below.
    Reply reply = run(
        Command("UID").Atom("FETCH").Atom("1:*").Atom("(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])"));
    // Keyed by UID so the result is in UID order whatever order FETCH answers in; a FETCH without
    // a UID is dropped. Example: UIDs 5 and 3 give the Subject of 3 first.
    std::map<std::uint32_t, std::string> byUid;
    for (const Response& response : reply.untagged) {
        if (response.name != "FETCH" || response.values.empty())
            continue;
        const auto& items = response.values[0].items;
        std::uint32_t uid = 0;
        std::string header;
        // The items alternate name and value, so i steps by two and i + 1 stays in range.
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            if (items[i].IsAtom("UID"))
                items[i + 1].AsNumber(uid);
            else if (items[i].text.rfind("BODY[", 0) == 0)
                header = items[i + 1].text;
        }
        if (uid)
            byUid[uid] = headerValue(header, "Subject");
    }
    for (auto& [uid, subject] : byUid)
        subjects.push_back(std::move(subject));
    return subjects;
}

std::vector<std::string> MailClient::FlagsBySubject(const std::string& mailbox,
                                                    const std::string& subject) {
    std::vector<std::string> flags;
    // Only the message with the lowest matching UID is asked for.
    std::vector<std::uint32_t> uids = search(mailbox, "Subject", subject);
    if (uids.empty())
        return flags;
    Reply reply =
        run(Command("UID").Atom("FETCH").Atom(std::to_string(uids.front())).Atom("(FLAGS)"));
    for (const Response& response : reply.untagged) {
        if (response.name != "FETCH" || response.values.empty())
            continue;
        const auto& items = response.values[0].items;
        for (std::size_t i = 0; i + 1 < items.size(); i += 2)
            if (items[i].IsAtom("FLAGS"))
                for (const auto& flag : items[i + 1].items)
                    flags.push_back(flag.text);
    }
    return flags;
}

std::uint32_t MailClient::UidValidity(const std::string& mailbox) {
    Reply reply = run(Command("STATUS").String(mailbox).Atom("(UIDVALIDITY)"));
    // In "* STATUS INBOX (UIDVALIDITY 7)" values[0] is the mailbox and values[1] the list of
    // pairs, giving 7; 0 means not found.
    for (const Response& response : reply.untagged)
        if (response.name == "STATUS" && response.values.size() >= 2)
            for (std::size_t i = 0; i + 1 < response.values[1].items.size(); i += 2) {
                std::uint32_t validity = 0;
                if (response.values[1].items[i].IsAtom("UIDVALIDITY") &&
                    response.values[1].items[i + 1].AsNumber(validity))
                    return validity;
            }
    return 0;
}

long MailClient::Count(const std::string& mailbox) {
    Reply reply = run(Command("STATUS").String(mailbox).Atom("(MESSAGES)"));
    for (const Response& response : reply.untagged)
        if (response.name == "STATUS" && response.values.size() >= 2)
            for (std::size_t i = 0; i + 1 < response.values[1].items.size(); i += 2) {
                std::uint32_t count = 0;
                if (response.values[1].items[i].IsAtom("MESSAGES") &&
                    response.values[1].items[i + 1].AsNumber(count))
                    return count;
            }
    // -1 keeps a failed STATUS apart from an empty mailbox.
    return -1;
}

IdleObserver::IdleObserver(const Dovecot& server, std::string user, std::string mailbox)
    : endpoint_(plainEndpoint(server, user)), mailbox_(std::move(mailbox)) {
    // The eventfd is handed to the thread's connection so that the destructor can wake its wait.
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_.reset(QThread::create([this] {
        run();
        platform::imap::EndOfTransportThread();
    }));
    thread_->start();
    // Waits at most 500 times 10 ms, five seconds, for IDLE to start, then returns either way;
    // callers check ready().
    for (int i = 0; i < 500 && !ready_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

IdleObserver::~IdleObserver() {
    // stop_ is set before the wake so that the woken loop sees it and leaves; the thread is joined
    // before wake_ is closed because its connection uses it.
    stop_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    thread_->wait();
    ::close(wake_);
}

bool IdleObserver::TimeOfCount(std::uint32_t count, std::chrono::steady_clock::time_point& when) {
    std::lock_guard guard(mutex_);
    // The first count at or above the one asked for. Example: 3 seen at t1 and 5 at t2; asking for
    // 4 gives t2.
    auto found = seen_.lower_bound(count);
    if (found == seen_.end())
        return false;
    when = found->second;
    return true;
}

void IdleObserver::run() {
    platform::imap::Connection connection(wake_);
    std::string error;
    if (!connection.Open(endpoint_, error) ||
        !connection.Run(Command("EXAMINE").String(mailbox_)).Ok())
        return;
    std::vector<Response> untagged;
    if (!connection.StartIdle(untagged, error))
        return;
    ready_ = true;
    while (!stop_) {
        untagged.clear();
        auto wait =
            connection.Await(std::chrono::steady_clock::now() + std::chrono::minutes(20), untagged);
        // The time is taken before the lock so that it is when the response arrived.
        auto now = std::chrono::steady_clock::now();
        // Any outcome but Ready, such as the wake from the destructor, ends the watch.
        if (wait != platform::imap::Transport::Wait::Ready)
            break;
        std::lock_guard guard(mutex_);
        for (const Response& response : untagged)
            if (response.hasNumber && response.name == "EXISTS")
                seen_.emplace(response.number, now);
    }
    connection.Close();
}

} // namespace imaptesting
