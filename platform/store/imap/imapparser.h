#pragma once
// The IMAP server's responses, taken apart as they arrive.
//
// The parser is fed the bytes the server sends, in pieces of any size, and
// gives back whole responses. A response is one line, or several when it
// carries literals: a line that ends in "{N}" is followed by N bytes of data
// and then the rest of the response. Framing (finding where a response ends)
// is incremental, so a large message fed a byte at a time costs no more than
// fed whole.
//
// Values are read leniently, the way servers actually write them: a literal
// or a quoted string may stand wherever a string may (in lists, in LIST and
// STATUS mailbox names, in FETCH data), untagged responses may arrive at any
// moment, and names the parser does not know are kept as generic data
// responses for the caller to ignore. What cannot be read as a value (a
// stray ")", a quote left open) is skipped or taken as far as it goes, with a
// line in the log category; the parser never throws and never stops.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::imap {

struct Value {
    enum class Kind { Atom, String, Nil, List };
    Kind kind = Kind::Atom;
    std::string text;         // an atom's or a string's text
    std::vector<Value> items; // a list's values

    // An atom of that name, letter case ignored.
    bool IsAtom(std::string_view name) const;
    // An atom or a string (the forms an IMAP "astring" takes).
    bool IsText() const { return kind == Kind::Atom || kind == Kind::String; }
    // An atom of decimal digits that fits.
    bool AsNumber(std::uint64_t& number) const;
    bool AsNumber(std::uint32_t& number) const;
};

struct Response {
    enum class Kind { Untagged, Tagged, Continuation };
    Kind kind = Kind::Untagged;
    std::string tag; // tagged responses

    // Status responses (OK, NO, BAD, PREAUTH, BYE), tagged or untagged: the
    // status in upper case, the response code's name in upper case with its
    // arguments ("[UIDVALIDITY 3]": "UIDVALIDITY", {3}), and the text.
    // Continuations keep their text here too.
    std::string status;
    std::string code;
    std::vector<Value> codeArgs;
    std::string text;

    // Data responses: "* 3 EXISTS" has the number 3 and the name "EXISTS";
    // "* LIST (...) "/" INBOX" the name "LIST" and three values.
    bool hasNumber = false;
    std::uint32_t number = 0;
    std::string name; // upper case
    std::vector<Value> values;

    bool IsStatus() const { return !status.empty(); }
};

// Reads responses from the bytes fed in.
class ResponseParser {
public:
    // The largest literal taken; a longer one is an error (a broken or
    // hostile server), and the parser then refuses everything after it.
    static constexpr std::uint64_t kMaxLiteral = std::uint64_t{1} << 30;

    void Feed(std::string_view data);
    // The next whole response; false when more bytes are needed (or after an error).
    bool Next(Response& response);
    // Bytes of a response that is not complete yet: a connection that ends
    // now ends in the middle of a response.
    bool HasPartial() const { return end_ > start_; }
    // A literal longer than kMaxLiteral was announced.
    bool Failed() const { return failed_; }

private:
    struct Literal {
        std::size_t at; // offset in buffer_ of its first byte
        std::size_t length;
    };
    bool frame(std::size_t& frameEnd);
    void compact();

    std::string buffer_;
    std::size_t start_ = 0;         // where the current response begins
    std::size_t end_ = 0;           // bytes held
    std::size_t scan_ = 0;          // where to look for the next line end
    std::uint64_t literalLeft_ = 0; // bytes of a literal still to come
    std::vector<Literal> literals_; // the current response's literals
    bool failed_ = false;
};

// Parses one whole response (as framed: CRLF line ends, literal data after
// "{N}\r\n"). For tests and for the parser itself.
Response ParseResponse(std::string_view frame);

// Writes a value back as text (for log lines and test messages).
std::string Describe(const Value& value);

} // namespace platform::imap
