/*
 * Builds and runs IMAP commands over one Transport, feeding what it reads to a ResponseParser and
 * sorting the parsed responses by tag. Open() drives the whole setup in a fixed order: connect,
 * TLS for IMAPS, greeting, STARTTLS when asked, capabilities, login, capabilities again unless the
 * login answer carried them, then the personal namespace. Run(), Drain() and the IDLE calls all
 * read through receive(), which passes every response to note() so capabilities and farewells are
 * caught whoever asked. Any broken read or write closes the connection and resets the parser and
 * IDLE tag, and callers see Failed, false or Closed.
 */
#include "platform/store/imap/imapconnection.h"

#include "platform/store/imap/imaplog.h"

#include <QByteArray>

#include <algorithm>
#include <cctype>

namespace platform::imap {
namespace {

// Capabilities are stored upper-cased and looked up upper-cased, so Has("literal+") matches a
// server's "LITERAL+".
std::string upperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Excludes controls, space, DEL and the characters that open lists, literals, wildcards, quotes or
// escapes, so such a word can be sent bare.
bool isAtomChar(unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '(' && c != ')' && c != '{' && c != '%' && c != '*' &&
           c != '"' && c != '\\' && c != ']';
}

// How a string argument is written: an atom, a quoted string, or (for
// 8-bit text and line breaks) a literal.
Command::Part stringPart(std::string_view text, bool secret) {
    // Worked cases: "INBOX" stays an atom; "nil" becomes "\"nil\"" so the server cannot read it as
    // NIL; "My Folder" is quoted because space is not an atom character; "Grüße" has bytes of 0x80
    // and up and becomes a literal; an empty string fails the atom test but passes the quote test
    // and becomes "\"\"".
    Command::Part part;
    part.secret = secret;
    bool atom = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return isAtomChar(static_cast<unsigned char>(c));
    });
    if (atom && upperCase(text) != "NIL") {
        part.text.assign(text);
        return part;
    }
    // A quoted string may hold only printable ASCII; anything else, line breaks included, needs a
    // literal.
    bool quotable = std::all_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f;
    });
    if (!quotable) {
        part.text.assign(text);
        part.literal = true;
        return part;
    }
    part.text = "\"";
    // Only the quote and the backslash need escaping inside a quoted string, e.g. a"b is written
    // as "a\"b".
    for (char c : text) {
        if (c == '"' || c == '\\')
            part.text.push_back('\\');
        part.text.push_back(c);
    }
    part.text.push_back('"');
    return part;
}

// Anything other than OK or NO counts as BAD.
Reply::Status statusOf(const std::string& status) {
    if (status == "OK")
        return Reply::Status::Ok;
    if (status == "NO")
        return Reply::Status::No;
    return Reply::Status::Bad;
}

// Moves rather than copies, so the tagged response is left empty and must not be used afterwards.
void fillFromTagged(Reply& reply, Response& tagged) {
    reply.status = statusOf(tagged.status);
    reply.code = std::move(tagged.code);
    reply.codeArgs = std::move(tagged.codeArgs);
    reply.text = std::move(tagged.text);
}

// Ready has no failure to describe and yields an empty string.
const char* describe(Transport::Wait wait) {
    switch (wait) {
    case Transport::Wait::Timeout:
        return "the server stopped answering";
    case Transport::Wait::Woken:
        return "interrupted";
    case Transport::Wait::Closed:
        return "the connection was closed";
    case Transport::Wait::Ready:
        break;
    }
    return "";
}

} // namespace

// Atoms go out exactly as given, with no checking or quoting.
Command& Command::Atom(std::string_view text) {
    parts_.push_back({std::string(text), false, false});
    return *this;
}

Command& Command::String(std::string_view text) {
    parts_.push_back(stringPart(text, false));
    return *this;
}

Command& Command::Secret(std::string_view text) {
    parts_.push_back(stringPart(text, true));
    return *this;
}

// Literal parts are sent as {size} and the bytes, whatever they hold.
Command& Command::Literal(std::string_view text) {
    parts_.push_back({std::string(text), true, false});
    return *this;
}

// Parts are joined with single spaces. A secret shows as "***", a literal as its byte count such
// as "{512}", and other text is cut after 200 characters with "..." added.
std::string Command::Describe() const {
    std::string out;
    for (const Part& part : parts_) {
        if (!out.empty())
            out.push_back(' ');
        if (part.secret)
            out += "***";
        else if (part.literal)
            out += "{" + std::to_string(part.text.size()) + "}";
        else
            out += part.text.size() > 200 ? part.text.substr(0, 200) + "..." : part.text;
    }
    return out;
}

std::string Reply::Describe() const {
    if (status == Status::Failed)
        return text;
    // Failed was handled above, so only OK, NO and BAD remain here.
    std::string out = status == Status::Ok ? "OK" : status == Status::No ? "NO" : "BAD";
    if (!code.empty())
        out += " [" + code + "]";
    if (!text.empty())
        out += " " + text;
    return out;
}

Connection::Connection(int wakeFd) : Connection(wakeFd, Timeouts{}) {}

Connection::Connection(int wakeFd, Timeouts timeouts) : transport_(wakeFd), timeouts_(timeouts) {}

Connection::~Connection() = default;

bool Connection::IsOpen() const {
    return transport_.IsOpen();
}

// The parser is replaced so no half-read bytes from this connection reach the next one, and the
// IDLE tag is cleared so Idling() turns false.
void Connection::Close() {
    transport_.Close();
    parser_ = ResponseParser();
    idleTag_.clear();
}

bool Connection::Has(std::string_view capability) const {
    std::string wanted = upperCase(capability);
    return std::find(capabilities_.begin(), capabilities_.end(), wanted) != capabilities_.end();
}

// Tags count up from the reset in Open(), so the first command is T1, then T2, and so on.
std::string Connection::nextTag() {
    return "T" + std::to_string(++tags_);
}

// A failed write leaves the stream in an unknown state, so the connection is closed before
// returning false.
bool Connection::send(const std::string& text, std::string& error) {
    if (transport_.Write(text, Clock::now() + timeouts_.reply, error))
        return true;
    Close();
    return false;
}

// Responses already complete in the parser are returned before anything is read, so one read that
// holds several responses serves several calls. Timeout and Woken leave the connection open, while
// a closed stream or unparsable input closes it.
Transport::Wait Connection::receive(Response& response, std::chrono::milliseconds patience) {
    for (;;) {
        if (parser_.Next(response)) {
            note(response);
            return Transport::Wait::Ready;
        }
        if (parser_.Failed()) {
            Close();
            return Transport::Wait::Closed;
        }
        std::string chunk;
        Transport::Wait wait = transport_.Read(chunk, Clock::now() + patience);
        if (wait == Transport::Wait::Ready) {
            // Any bytes count as a sign of life, even when they do not yet make up a whole
            // response.
            lastHeard_ = Clock::now();
            parser_.Feed(chunk);
            continue;
        }
        if (wait == Transport::Wait::Closed) {
            if (parser_.HasPartial())
                qCWarning(lcImap) << "the connection ended in the middle of a response";
            Close();
        }
        return wait;
    }
}

// Keeps what every caller needs from any response: capabilities, and the
// text of a farewell.
void Connection::note(const Response& response) {
    // A new capability list replaces the old one entirely instead of adding to it;
    // capabilitiesTold_ lets Open() see that the server has already said them.
    auto take = [this](const std::vector<Value>& values) {
        capabilitiesTold_ = true;
        capabilities_.clear();
        for (const Value& value : values)
            if (value.IsText())
                capabilities_.push_back(upperCase(value.text));
    };
    // The list may come as an untagged CAPABILITY response or as a [CAPABILITY ...] code on an OK
    // or PREAUTH status; a code on NO or BAD is ignored.
    if (response.kind == Response::Kind::Untagged && response.name == "CAPABILITY")
        take(response.values);
    else if (response.IsStatus() && response.code == "CAPABILITY" && response.status != "BAD" &&
             response.status != "NO")
        take(response.codeArgs);
    if (response.kind == Response::Kind::Untagged && response.status == "BYE")
        qCInfo(lcImap) << "the server says goodbye:" << response.text.c_str();
}

// Without a connection the reply keeps its default Failed status with the text "not connected",
// and no tag is used up.
Reply Connection::Run(const Command& command) {
    Reply reply;
    if (!IsOpen()) {
        reply.text = "not connected";
        return reply;
    }
    const std::string tag = nextTag();
    // With LITERAL+ a literal goes out as {5+} followed at once by its bytes; without it the
    // client sends {5}, waits for the server's "+", then sends the bytes.
    const bool literalPlus = Has("LITERAL+");
    std::string error;
    // Every failure from here on closes the connection, so the next command meets the "not
    // connected" check.
    auto broken = [&](std::string why) {
        qCInfo(lcImap) << "no answer to" << command.Describe().c_str() << ":" << why.c_str();
        Close();
        reply.status = Reply::Status::Failed;
        reply.text = std::move(why);
        return reply;
    };
    std::string line = tag;
    for (const Command::Part& part : command.parts()) {
        if (!part.literal) {
            line += ' ';
            line += part.text;
            continue;
        }
        line += " {" + std::to_string(part.text.size()) + (literalPlus ? "+}\r\n" : "}\r\n");
        if (literalPlus) {
            line += part.text;
            continue;
        }
        // The line up to and including the literal's size is sent now; after the go-ahead, the
        // literal's bytes start the next line.
        if (!send(line, error))
            return broken(error);
        // The server's go-ahead; a tagged answer instead refuses the command.
        for (;;) {
            Response response;
            Transport::Wait wait = receive(response, timeouts_.reply);
            if (wait != Transport::Wait::Ready)
                return broken(describe(wait));
            if (response.kind == Response::Kind::Continuation)
                break;
            // Here the server refused the command before the literal was sent, and its tagged
            // answer is the reply.
            if (response.kind == Response::Kind::Tagged && response.tag == tag) {
                fillFromTagged(reply, response);
                return reply;
            }
            if (response.kind == Response::Kind::Untagged)
                reply.untagged.push_back(std::move(response));
        }
        // The literal's bytes start the next line; any later parts are added after it, and the
        // closing CRLF ends the command.
        line = part.text;
    }
    line += "\r\n";
    if (!send(line, error))
        return broken(error);
    // Untagged responses are kept in arrival order until this command's tag comes back.
    // Continuations and answers carrying other tags are dropped.
    for (;;) {
        Response response;
        Transport::Wait wait = receive(response, timeouts_.reply);
        if (wait != Transport::Wait::Ready)
            return broken(describe(wait));
        if (response.kind == Response::Kind::Tagged) {
            if (response.tag == tag) {
                fillFromTagged(reply, response);
                return reply;
            }
            qCDebug(lcImap) << "an answer to a command never sent was ignored";
            continue;
        }
        if (response.kind == Response::Kind::Untagged)
            reply.untagged.push_back(std::move(response));
    }
}

// With zero patience, Timeout means nothing more has arrived and the call returns true. Tagged
// responses and continuations read here are dropped, and only untagged ones are handed back.
bool Connection::Drain(std::vector<Response>& untagged) {
    if (!IsOpen())
        return false;
    for (;;) {
        Response response;
        Transport::Wait wait = receive(response, std::chrono::milliseconds(0));
        if (wait == Transport::Wait::Timeout || wait == Transport::Wait::Woken)
            return true;
        if (wait == Transport::Wait::Closed)
            return false;
        if (response.kind == Response::Kind::Untagged)
            untagged.push_back(std::move(response));
    }
}

// The greeting must be an untagged OK, PREAUTH or BYE. BYE fails with the server's text, and
// PREAUTH is judged by Open().
bool Connection::readGreeting(Response& greeting, std::string& error) {
    Transport::Wait wait = receive(greeting, timeouts_.connect);
    if (wait != Transport::Wait::Ready) {
        error = std::string("no greeting from the server: ") + describe(wait);
        return false;
    }
    if (greeting.kind != Response::Kind::Untagged ||
        (greeting.status != "OK" && greeting.status != "PREAUTH" && greeting.status != "BYE")) {
        error = "the server does not greet like an IMAP server";
        return false;
    }
    if (greeting.status == "BYE") {
        error = "the server refused the connection: " + greeting.text;
        return false;
    }
    return true;
}

// When the greeting carried [CAPABILITY ...], note() has already stored the list, so no command is
// sent.
bool Connection::learnCapabilities(const Response* withCode, std::string& error) {
    if (withCode && withCode->code == "CAPABILITY")
        return true; // note() took them
    Reply reply = Run(Command("CAPABILITY"));
    // An OK answer with no list at all counts as a failure too, because login and later checks
    // depend on the list.
    if (!reply.Ok() || capabilities_.empty()) {
        error = "the server does not tell its capabilities: " + reply.Describe();
        return false;
    }
    return true;
}

bool Connection::login(const Endpoint& endpoint, std::string& error) {
    Reply reply;
    // AUTH=PLAIN sends "\0user\0password" base64-encoded. With SASL-IR it goes in the command line
    // itself; otherwise it follows the server's first "+".
    if (Has("AUTH=PLAIN")) {
        std::string credentials;
        credentials.push_back('\0');
        credentials += endpoint.user;
        credentials.push_back('\0');
        credentials += endpoint.password;
        std::string token =
            QByteArray(credentials.data(), static_cast<qsizetype>(credentials.size()))
                .toBase64()
                .toStdString();
        // The plain credentials and, after the exchange, the token are overwritten with zeros once
        // they have been sent.
        std::fill(credentials.begin(), credentials.end(), '\0');
        const std::string tag = nextTag();
        bool initial = Has("SASL-IR");
        std::string sendError;
        if (!send(tag + " AUTHENTICATE PLAIN" + (initial ? " " + token : std::string()) + "\r\n",
                  sendError)) {
            error = "cannot log in: " + sendError;
            return false;
        }
        bool answered = false;
        while (!answered) {
            Response response;
            Transport::Wait wait = receive(response, timeouts_.reply);
            if (wait != Transport::Wait::Ready) {
                error = std::string("cannot log in: ") + describe(wait);
                Close();
                return false;
            }
            if (response.kind == Response::Kind::Continuation) {
                // The go-ahead for the credentials; a second one is a
                // challenge PLAIN does not have: cancel.
                std::string next = initial ? "*\r\n" : token + "\r\n";
                // After one send of the token, any further continuation gets "*", which cancels
                // the exchange; the loop then waits for the tagged NO or BAD.
                initial = true;
                if (!send(next, sendError)) {
                    error = "cannot log in: " + sendError;
                    return false;
                }
            } else if (response.kind == Response::Kind::Tagged && response.tag == tag) {
                fillFromTagged(reply, response);
                answered = true;
            }
        }
        std::fill(token.begin(), token.end(), '\0');
    } else if (Has("LOGINDISABLED")) {
        error = "the server allows no login on this connection (LOGINDISABLED)";
        return false;
    } else {
        // LOGIN sends the password as a secret part, so Describe() never shows it in a log line.
        reply = Run(Command("LOGIN").String(endpoint.user).Secret(endpoint.password));
    }
    if (reply.Ok()) {
        // A [CAPABILITY ...] code on the login answer gives the capabilities after login, so
        // Open() need not ask again.
        if (reply.code == "CAPABILITY") {
            capabilitiesTold_ = true;
            capabilities_.clear();
            for (const Value& value : reply.codeArgs)
                if (value.IsText())
                    capabilities_.push_back(upperCase(value.text));
        }
        return true;
    }
    // Broken means the connection failed; any other status is the server's refusal and is shown
    // with its code.
    error = reply.Broken() ? "cannot log in: " + reply.text
                           : "the server refused the user name or password: " + reply.Describe();
    return false;
}

// Defaults to no prefix and '/' as the delimiter. The first personal namespace wins, e.g.
// (("INBOX." ".")) gives prefix "INBOX." and delimiter '.'; a NIL delimiter gives 0.
void Connection::learnNamespace() {
    prefix_.clear();
    delimiter_ = '/';
    if (Has("NAMESPACE")) {
        Reply reply = Run(Command("NAMESPACE"));
        for (const Response& response : reply.untagged) {
            if (response.name != "NAMESPACE" || response.values.empty())
                continue;
            const Value& personal = response.values[0];
            if (personal.kind == Value::Kind::List && !personal.items.empty() &&
                personal.items[0].kind == Value::Kind::List &&
                personal.items[0].items.size() >= 2) {
                const Value& first = personal.items[0];
                prefix_ = first.items[0].text;
                delimiter_ = first.items[1].kind == Value::Kind::Nil || first.items[1].text.empty()
                                 ? '\0'
                                 : first.items[1].text[0];
                return;
            }
        }
    }
    // LIST "" "" asks only for the hierarchy delimiter; the prefix stays empty.
    Reply reply = Run(Command("LIST").String("").String(""));
    for (const Response& response : reply.untagged)
        if (response.name == "LIST" && response.values.size() >= 2)
            delimiter_ =
                response.values[1].kind == Value::Kind::Nil || response.values[1].text.empty()
                    ? '\0'
                    : response.values[1].text[0];
}

bool Connection::Open(const Endpoint& endpoint, std::string& error, Failure* failure) {
    auto failed = [&](Failure why) {
        if (failure)
            *failure = why;
        Close();
        return false;
    };
    // Opening again starts from scratch, with no old capabilities and tags counting from T1 again.
    Close();
    capabilities_.clear();
    tags_ = 0;
    // One deadline covers the TCP connect, both TLS handshakes and the greeting, so a slow step
    // shortens the time left for the later ones.
    const auto deadline = Clock::now() + timeouts_.connect;
    if (!transport_.Connect(endpoint.host, endpoint.port, endpoint.security == Security::Plain,
                            deadline, error))
        return failed(Failure::Network);
    lastHeard_ = Clock::now();
    TlsPolicy policy{endpoint.host, endpoint.pinnedSha256, endpoint.extraCa};
    if (endpoint.security == Security::Imaps && !transport_.StartTls(policy, deadline, error))
        return failed(Failure::Tls);
    Response greeting;
    if (!readGreeting(greeting, error))
        return failed(Failure::Greeting);
    // PREAUTH means the server has already logged the client in, so login is skipped.
    bool preauth = greeting.status == "PREAUTH";
    if (endpoint.security == Security::StartTls) {
        if (preauth) {
            error = "the server logged the connection in before it was secured (PREAUTH)";
            return failed(Failure::Tls);
        }
        if (!learnCapabilities(&greeting, error))
            return failed(Failure::Protocol);
        if (!Has("STARTTLS")) {
            error = "the server does not offer STARTTLS";
            return failed(Failure::Tls);
        }
        Reply reply = Run(Command("STARTTLS"));
        if (!reply.Ok()) {
            error = "the server refused STARTTLS: " + reply.Describe();
            return failed(Failure::Tls);
        }
        // Anything the server sent after its answer came before the
        // secure connection: whoever sent it is not to be believed.
        if (parser_.HasPartial()) {
            error = "the server sent more than its answer to STARTTLS";
            return failed(Failure::Tls);
        }
        if (!transport_.StartTls(policy, deadline, error))
            return failed(Failure::Tls);
        // Capabilities learned before TLS are dropped and asked for again over the secure
        // connection.
        capabilities_.clear();
    }
    if (!preauth) {
        // After STARTTLS the greeting's capability code is from before encryption, so the list is
        // asked for anew.
        if (!learnCapabilities(endpoint.security == Security::StartTls ? nullptr : &greeting,
                               error))
            return failed(Failure::Protocol);
        // Reset so that only a list told during login counts; login() or note() sets it again.
        capabilitiesTold_ = false;
        if (!login(endpoint, error))
            return failed(Failure::Login);
    }
    // What a server offers may change with the login; unless it said so
    // with its answer, it is asked.
    if (preauth ? capabilities_.empty() : !capabilitiesTold_) {
        if (!learnCapabilities(nullptr, error))
            return failed(Failure::Protocol);
    }
    learnNamespace();
    // learnNamespace() reports no errors itself, but a failed Run() inside it closes the
    // connection, which shows up here.
    if (!IsOpen()) {
        error = "the connection was closed after logging in";
        return failed(Failure::Protocol);
    }
    if (failure)
        *failure = Failure::None;
    return true;
}

// The tag is kept only once the server sends "+". A tagged answer means IDLE was refused and
// leaves the connection open.
bool Connection::StartIdle(std::vector<Response>& untagged, std::string& error) {
    const std::string tag = nextTag();
    if (!send(tag + " IDLE\r\n", error))
        return false;
    for (;;) {
        Response response;
        Transport::Wait wait = receive(response, timeouts_.reply);
        if (wait != Transport::Wait::Ready) {
            error = describe(wait);
            Close();
            return false;
        }
        if (response.kind == Response::Kind::Continuation) {
            idleTag_ = tag;
            return true;
        }
        if (response.kind == Response::Kind::Tagged && response.tag == tag) {
            error = "the server refused IDLE: " + response.status + " " + response.text;
            return false;
        }
        if (response.kind == Response::Kind::Untagged)
            untagged.push_back(std::move(response));
    }
}

Transport::Wait Connection::Await(Clock::time_point deadline, std::vector<Response>& untagged) {
    // A deadline already past gives zero patience, which only takes what has already arrived.
    auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    Response response;
    Transport::Wait wait = receive(response, std::max(patience, std::chrono::milliseconds(0)));
    if (wait != Transport::Wait::Ready)
        return wait;
    // A tagged answer with the IDLE tag means the server has ended the IDLE, so Idling() turns
    // false and StopIdle() has nothing to send.
    if (response.kind == Response::Kind::Tagged && response.tag == idleTag_)
        idleTag_.clear(); // the server ended the IDLE itself
    else if (response.kind == Response::Kind::Untagged)
        untagged.push_back(std::move(response));
    // Whatever else has come in whole goes along.
    while (parser_.Next(response)) {
        note(response);
        if (response.kind == Response::Kind::Tagged && response.tag == idleTag_)
            idleTag_.clear();
        else if (response.kind == Response::Kind::Untagged)
            untagged.push_back(std::move(response));
    }
    return Transport::Wait::Ready;
}

bool Connection::StopIdle(std::vector<Response>& untagged, std::string& error) {
    // With no IDLE running, nothing is sent and the result only reports whether the connection is
    // still open.
    if (idleTag_.empty())
        return IsOpen();
    const std::string tag = idleTag_;
    if (!send("DONE\r\n", error))
        return false;
    for (;;) {
        Response response;
        Transport::Wait wait = receive(response, timeouts_.reply);
        if (wait != Transport::Wait::Ready) {
            error = describe(wait);
            Close();
            return false;
        }
        // The IDLE is over whatever the status, so the tag is cleared even when the answer is not
        // OK.
        if (response.kind == Response::Kind::Tagged && response.tag == tag) {
            idleTag_.clear();
            if (response.status != "OK") {
                error = "IDLE ended with " + response.status + " " + response.text;
                return false;
            }
            return true;
        }
        if (response.kind == Response::Kind::Untagged)
            untagged.push_back(std::move(response));
    }
}

} // namespace platform::imap
