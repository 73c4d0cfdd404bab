/*
 * Turns the bytes an IMAP server sends into Response values. ResponseParser::Feed appends raw data
 * to one buffer, and Next cuts one complete response from it. While cutting, it follows each "{N}"
 * literal announced at a line's end, so that the literal's N bytes, line ends included, stay
 * inside the frame. ParseResponse then sorts the frame into a continuation, a tagged or an
 * untagged response, and reads its status, code, name, number and values with Reader, which walks
 * the frame once by index. Describe turns a Value back into short one-line text for the log. After
 * a literal too large is announced, the parser stays failed and ignores further data.
 */
#include "platform/store/imap/imapparser.h"

#include "platform/store/imap/imaplog.h"

#include <algorithm>
#include <charconv>

// Defines the category that imaplog.h declares, under the name "tarnix.store.imap"; the objects
// file logs through it as well.
Q_LOGGING_CATEGORY(lcImap, "tarnix.store.imap")

namespace platform::imap {
namespace {

// Deeper lists than this are read flat: no server sends them, and a hostile
// one must not exhaust the stack.
constexpr int kMaxDepth = 64;

// ASCII only, with no locale, so bytes outside a-z (UTF-8 included) pass through unchanged.
char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upperCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), upper);
    return out;
}

// Case-insensitive ASCII comparison; texts of different lengths are never equal, so "OK" does not
// match "OKAY".
bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return upper(x) == upper(y); });
}

bool isStatusWord(std::string_view word) {
    for (std::string_view status : {"OK", "NO", "BAD", "PREAUTH", "BYE"})
        if (sameText(word, status))
            return true;
    return false;
}

// An empty text is not digits, and no sign is accepted, so "-1" and "" both fail.
bool isDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the values of one framed response.
class Reader {
public:
    // s_ is only a view: the frame's bytes must outlive the Reader. At most one "\n" and then one
    // "\r" are taken off the end.
    explicit Reader(std::string_view frame) : s_(frame) {
        // The frame's own line end is not part of any value.
        if (!s_.empty() && s_.back() == '\n')
            s_.remove_suffix(1);
        if (!s_.empty() && s_.back() == '\r')
            s_.remove_suffix(1);
    }

    bool atEnd() const { return i_ >= s_.size(); }
    // No bounds check: every caller tests atEnd first.
    char peek() const { return s_[i_]; }

    // Line ends and tabs count as spaces here, unlike in word, which stops only at a space.
    void skipSpaces() {
        while (!atEnd() && (s_[i_] == ' ' || s_[i_] == '\r' || s_[i_] == '\n' || s_[i_] == '\t'))
            ++i_;
    }
    void skipOneSpace() {
        if (!atEnd() && s_[i_] == ' ')
            ++i_;
    }

    // Up to the next space.
    std::string_view word() {
        // Stops only at a space, so a "(" or a quote inside the word stays part of it; used for
        // the tag and the first word.
        std::size_t from = i_;
        while (!atEnd() && s_[i_] != ' ')
            ++i_;
        return s_.substr(from, i_ - from);
    }

    void advance() { ++i_; }

    // A response code's name: up to a space or its "]".
    std::string_view codeName() {
        std::size_t from = i_;
        while (!atEnd() && s_[i_] != ' ' && s_[i_] != ']')
            ++i_;
        return s_.substr(from, i_ - from);
    }

    // Moves the index to the end, so every later read sees atEnd.
    std::string_view rest() {
        std::string_view out = s_.substr(std::min(i_, s_.size()));
        i_ = s_.size();
        return out;
    }

    // Values up to the end (or, inside a response code, up to its "]").
    std::vector<Value> values(bool inCode) {
        // A stray ")" is skipped with a debug line instead of ending the read, so the values after
        // it are still returned.
        std::vector<Value> out;
        for (;;) {
            skipSpaces();
            if (atEnd())
                break;
            if (inCode && peek() == ']')
                break;
            if (peek() == ')') {
                qCDebug(lcImap) << "a stray ')' in a response was skipped";
                ++i_;
                continue;
            }
            out.push_back(value(0, inCode));
        }
        return out;
    }

    // Must not be called at the end. A "{" or "~{" that turns out not to be a literal (no line end
    // after "}") falls through and is read as an atom.
    Value value(int depth, bool inCode) {
        char c = peek();
        if (c == '(')
            return list(depth, inCode);
        if (c == '"')
            return quoted();
        if (c == '{' || (c == '~' && i_ + 1 < s_.size() && s_[i_ + 1] == '{')) {
            Value literalValue;
            if (literal(literalValue))
                return literalValue;
        }
        return atom(inCode);
    }

private:
    // depth counts nesting from the top, which bounds the recursion at kMaxDepth. At that depth a
    // "(" is dropped and what it holds is read into this list. A list left open ends at the
    // frame's end or, inside a code, at "]".
    Value list(int depth, bool inCode) {
        Value out;
        out.kind = Value::Kind::List;
        ++i_; // "("
        for (;;) {
            skipSpaces();
            if (atEnd()) {
                qCDebug(lcImap) << "a list in a response was left open";
                break;
            }
            if (peek() == ')') {
                ++i_;
                break;
            }
            if (inCode && peek() == ']')
                break; // the code ends; the list was left open
            if (depth + 1 >= kMaxDepth && peek() == '(') {
                ++i_; // read deeper lists flat
                continue;
            }
            out.items.push_back(value(depth + 1, inCode));
        }
        return out;
    }

    // A backslash takes the next character as it is: a\"b gives a"b. A backslash before a line end
    // is kept as a plain character. An unterminated string returns what was read so far.
    Value quoted() {
        Value out;
        out.kind = Value::Kind::String;
        ++i_; // the opening quote
        while (!atEnd()) {
            char c = s_[i_];
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c == '\r' || c == '\n')
                break;
            if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] != '\r' && s_[i_ + 1] != '\n') {
                out.text.push_back(s_[i_ + 1]);
                i_ += 2;
                continue;
            }
            out.text.push_back(c);
            ++i_;
        }
        qCDebug(lcImap) << "a quoted string in a response was left open";
        return out;
    }

    // "{N}" or "{N+}" (or "~{N}") and a line end, then N bytes.
    bool literal(Value& out) {
        // "~{" skips two characters and "{" one. The length is clamped to the bytes present:
        // "{10}\r\nhello" gives "hello" rather than reading past the frame.
        std::size_t at = i_ + (s_[i_] == '~' ? 2 : 1);
        std::size_t digits = at;
        while (digits < s_.size() && s_[digits] >= '0' && s_[digits] <= '9')
            ++digits;
        std::size_t close = digits;
        if (close < s_.size() && s_[close] == '+')
            ++close;
        if (digits == at || close >= s_.size() || s_[close] != '}')
            return false;
        std::size_t data = close + 1;
        if (data < s_.size() && s_[data] == '\r')
            ++data;
        if (data >= s_.size() || s_[data] != '\n')
            return false; // "{5}" inside a line is an atom
        ++data;
        std::uint64_t length = 0;
        std::from_chars(s_.data() + at, s_.data() + digits, length);
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, s_.size() - data));
        out.kind = Value::Kind::String;
        out.text.assign(s_.substr(data, take));
        i_ = data + take;
        return true;
    }

    // A "[" makes everything up to its matching "]" part of the atom, spaces and parentheses
    // included, with a following "<...>" as well. "BODY[HEADER.FIELDS (FROM)]<0>" is therefore one
    // atom. "NIL" in any case becomes Nil. When nothing was read, one character is skipped and an
    // empty value comes back, which keeps the loops advancing.
    Value atom(bool inCode) {
        Value out;
        std::size_t from = i_;
        int brackets = 0;
        while (!atEnd()) {
            char c = s_[i_];
            if (brackets > 0) {
                // "BODY[HEADER.FIELDS (FROM)]": spaces and lists belong to it
                if (c == '[')
                    ++brackets;
                else if (c == ']')
                    --brackets;
                else if (c == '\r' || c == '\n')
                    break;
                ++i_;
                if (brackets == 0 && !atEnd() && s_[i_] == '<') { // "BODY[]<0>"
                    while (!atEnd() && s_[i_] != '>' && s_[i_] != ' ')
                        ++i_;
                    if (!atEnd() && s_[i_] == '>')
                        ++i_;
                }
                continue;
            }
            if (c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n' || c == '"')
                break;
            if (c == ']' && inCode)
                break;
            if (c == '[')
                ++brackets;
            ++i_;
        }
        if (i_ == from) {
            ++i_; // a character that starts nothing (an unmatched "]"): skip it
            return out;
        }
        out.text.assign(s_.substr(from, i_ - from));
        if (sameText(out.text, "NIL")) {
            out.kind = Value::Kind::Nil;
            out.text.clear();
        }
        return out;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// "[CODE args] text" after a status word.
void readRespText(Reader& reader, Response& response) {
    // "[UIDNEXT 42] Predicted" gives code "UIDNEXT", one argument atom "42" and text "Predicted".
    // Without "[", the whole rest is the text.
    reader.skipOneSpace();
    if (!reader.atEnd() && reader.peek() == '[') {
        reader.advance();
        response.code = upperCase(reader.codeName());
        response.codeArgs = reader.values(true);
        if (!reader.atEnd() && reader.peek() == ']')
            reader.advance();
        reader.skipOneSpace();
    }
    response.text.assign(reader.rest());
}

} // namespace

// Only atoms match, case-insensitively; a quoted string with the same letters does not.
bool Value::IsAtom(std::string_view name) const {
    return kind == Kind::Atom && sameText(text, name);
}

bool Value::AsNumber(std::uint64_t& number) const {
    // Only atoms made of digits; a value beyond 64 bits fails through from_chars instead of
    // wrapping.
    if (kind != Kind::Atom || !isDigits(text))
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

bool Value::AsNumber(std::uint32_t& number) const {
    std::uint64_t wide = 0;
    // Values above 4294967295 fail, and number is left untouched on any failure.
    if (!AsNumber(wide) || wide > 0xFFFFFFFFu)
        return false;
    number = static_cast<std::uint32_t>(wide);
    return true;
}

// "+" starts a continuation, "*" an untagged response, and any other first word is a tag. "* 23
// EXISTS" gives number 23 and name EXISTS. If the digits do not parse as response.number, the
// digits themselves become the name further down.
Response ParseResponse(std::string_view frame) {
    Response response;
    Reader reader(frame);
    if (!reader.atEnd() && reader.peek() == '+') {
        response.kind = Response::Kind::Continuation;
        reader.word();
        reader.skipOneSpace();
        response.text.assign(reader.rest());
        return response;
    }
    std::string_view tag = reader.word();
    if (tag == "*") {
        response.kind = Response::Kind::Untagged;
    } else {
        response.kind = Response::Kind::Tagged;
        response.tag.assign(tag);
    }
    reader.skipOneSpace();
    std::string_view first = reader.word();
    if (response.kind == Response::Kind::Untagged && isDigits(first)) {
        Value number;
        number.text.assign(first);
        if (number.AsNumber(response.number)) {
            response.hasNumber = true;
            reader.skipOneSpace();
            response.name = upperCase(reader.word());
            response.values = reader.values(false);
            return response;
        }
    }
    if (isStatusWord(first) || response.kind == Response::Kind::Tagged) {
        // A tagged response with a word that is no status is taken as one
        // all the same: its caller sees that it is not OK.
        response.status = upperCase(first);
        // An untagged status also becomes the name, so "* BYE" can be handled by name like any
        // other untagged response.
        if (response.kind == Response::Kind::Untagged)
            response.name = response.status;
        readRespText(reader, response);
        return response;
    }
    response.name = upperCase(first);
    response.values = reader.values(false);
    return response;
}

// Once failed, data is dropped; end_ marks how far the buffer is filled.
void ResponseParser::Feed(std::string_view data) {
    if (failed_)
        return;
    buffer_.append(data);
    end_ = buffer_.size();
}

bool ResponseParser::frame(std::size_t& frameEnd) {
    // scan_ remembers where the last search stopped, so data fed later is not searched again.
    // literalLeft_ counts literal bytes still due; they are skipped without looking for line ends
    // inside them. For "* 1 FETCH (BODY[] {12}\r\n", literalLeft_ becomes 12, and once 12 more
    // bytes have arrived, the next "\n" ends the frame.
    for (;;) {
        if (literalLeft_ > 0) {
            std::uint64_t take = std::min<std::uint64_t>(literalLeft_, end_ - scan_);
            scan_ += static_cast<std::size_t>(take);
            literalLeft_ -= take;
            if (literalLeft_ > 0)
                return false;
        }
        std::size_t newline = buffer_.find('\n', scan_);
        if (newline == std::string::npos) {
            scan_ = end_;
            return false;
        }
        // Does the line end in "{N}" or "{N+}"?
        std::size_t close = newline;
        if (close > start_ && buffer_[close - 1] == '\r')
            --close;
        if (close > start_ && buffer_[close - 1] == '}') {
            std::size_t digitsEnd = close - 1;
            if (digitsEnd > start_ && buffer_[digitsEnd - 1] == '+')
                --digitsEnd;
            std::size_t digitsStart = digitsEnd;
            // At most 20 digits are read, enough for any 64-bit count. The "{" must lie after
            // start_, that is, inside the current frame.
            while (digitsStart > start_ && buffer_[digitsStart - 1] >= '0' &&
                   buffer_[digitsStart - 1] <= '9' && digitsEnd - digitsStart < 20)
                --digitsStart;
            if (digitsStart < digitsEnd && digitsStart > start_ &&
                buffer_[digitsStart - 1] == '{') {
                std::uint64_t length = 0;
                auto [end, error] = std::from_chars(buffer_.data() + digitsStart,
                                                    buffer_.data() + digitsEnd, length);
                // A count that does not parse or exceeds kMaxLiteral fails the parser for good,
                // and Next answers false from then on.
                if (error != std::errc() || length > kMaxLiteral) {
                    qCWarning(lcImap) << "the server announced a literal of" << length
                                      << "bytes, more than is ever taken";
                    failed_ = true;
                    return false;
                }
                literalLeft_ = length;
                scan_ = newline + 1;
                continue;
            }
        }
        // frameEnd is one past the "\n", so the frame keeps its own line end.
        frameEnd = newline + 1;
        return true;
    }
}

bool ResponseParser::Next(Response& response) {
    if (failed_)
        return false;
    std::size_t frameEnd = 0;
    // Returns false while no complete frame is buffered; the partial data stays for the next Feed.
    if (!frame(frameEnd))
        return false;
    response = ParseResponse(std::string_view(buffer_).substr(start_, frameEnd - start_));
    start_ = frameEnd;
    scan_ = frameEnd;
    compact();
    return true;
}

void ResponseParser::compact() {
    // When everything is consumed, the buffer is emptied. Otherwise the consumed prefix is erased
    // only when it passes 64 KiB and half the buffer. A buffer of 200,000 bytes with start_ at
    // 120,000 then drops 120,000, leaving end_ at 80,000.
    if (start_ == end_) {
        buffer_.clear();
        start_ = end_ = scan_ = 0;
    } else if (start_ > 65536 && start_ > buffer_.size() / 2) {
        buffer_.erase(0, start_);
        end_ -= start_;
        scan_ -= start_;
        start_ = 0;
    }
}

std::string Describe(const Value& value) {
    switch (value.kind) {
    case Value::Kind::Nil:
        return "NIL";
    case Value::Kind::Atom:
        return value.text;
    // Strings are cut to 80 characters plus "...", quotes and backslashes are escaped, and line
    // ends become spaces, so each value stays on one log line.
    case Value::Kind::String: {
        std::string out = "\"";
        for (char c : value.text.substr(0, 80)) {
            if (c == '"' || c == '\\')
                out.push_back('\\');
            out.push_back(c == '\r' || c == '\n' ? ' ' : c);
        }
        if (value.text.size() > 80)
            out += "...";
        return out + "\"";
    }
    case Value::Kind::List: {
        // Lists are described recursively, items separated by single spaces.
        std::string out = "(";
        for (std::size_t i = 0; i < value.items.size(); ++i)
            out += (i ? " " : "") + Describe(value.items[i]);
        return out + ")";
    }
    }
    return {};
}

} // namespace platform::imap
