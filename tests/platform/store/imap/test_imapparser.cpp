// The response parser: a table of what servers send, each row fed whole and
// byte by byte, and checked against the responses it must give.
#include "platform/store/imap/imapparser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::imap::Describe;
using platform::imap::Response;
using platform::imap::ResponseParser;

namespace {

// One line per response: "KIND tag|number name status [CODE args] {text} values".
std::string render(const Response& r) {
    // A continuation keeps only its text. A status response (OK, NO, BAD, BYE) shows its code, the
    // code's arguments and its text in braces. Any other response shows its name and values. For
    // example, "* 23 EXISTS" becomes "* 23 EXISTS", and "T4 OK done" becomes "T4 OK {done}".
    std::string out;
    switch (r.kind) {
    case Response::Kind::Continuation:
        return "+ {" + r.text + "}";
    case Response::Kind::Tagged:
        out = r.tag;
        break;
    case Response::Kind::Untagged:
        out = "*";
        break;
    }
    if (r.hasNumber)
        out += " " + std::to_string(r.number);
    // A status is what sets a status response apart from data, so the name and values are never
    // shown for it.
    if (!r.status.empty()) {
        out += " " + r.status;
        if (!r.code.empty()) {
            out += " [" + r.code;
            for (const auto& v : r.codeArgs)
                out += " " + Describe(v);
            out += "]";
        }
        return out + " {" + r.text + "}";
    }
    out += " " + r.name;
    for (const auto& v : r.values)
        out += " " + Describe(v);
    return out;
}

// When byteByByte is set, the parser is fed one byte at a time and drained after each byte, so
// every split of a line or literal is exercised. partial reports whether bytes were still held
// once all input was fed.
std::vector<std::string> parseAll(const std::string& input, bool byteByByte,
                                  bool* partial = nullptr) {
    ResponseParser parser;
    std::vector<std::string> out;
    auto take = [&] {
        Response r;
        // One feed can complete several responses, so the loop drains until Next has nothing more.
        while (parser.Next(r))
            out.push_back(render(r));
    };
    if (byteByByte) {
        for (char c : input) {
            parser.Feed(std::string_view(&c, 1));
            take();
        }
    } else {
        parser.Feed(input);
        take();
    }
    if (partial)
        *partial = parser.HasPartial();
    return out;
}

// name becomes the suffix of the test name, so it may hold only letters, digits and underscores.
struct Row {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
};

const std::vector<Row>& rows() {
    // In the expected text, each CR and LF inside a literal shows as a space. For example, the
    // 12-byte literal "hello\r\nworld" renders as "hello  world". A literal's bytes are never
    // parsed, as with "x{3}". Lowercase statuses come out in capitals, and a stray ")" is dropped.
    static const std::vector<Row> table = {
        {"GreetingWithCapabilityCode",
         "* OK [CAPABILITY IMAP4rev1 IDLE LITERAL+] Dovecot ready.\r\n",
         {"* OK [CAPABILITY IMAP4rev1 IDLE LITERAL+] {Dovecot ready.}"}},
        {"TaggedCodesAndPlainText",
         "T3 OK [APPENDUID 38505 3955] Append completed.\r\nT4 OK done\r\n",
         {"T3 OK [APPENDUID 38505 3955] {Append completed.}", "T4 OK {done}"}},
        {"NoAndBadWithAndWithoutCodes",
         "T5 NO [TRYCREATE] Mailbox doesn't exist: X\r\nT6 BAD Error in IMAP command\r\n"
         "T7 no lower case status\r\n",
         {"T5 NO [TRYCREATE] {Mailbox doesn't exist: X}", "T6 BAD {Error in IMAP command}",
          "T7 NO {lower case status}"}},
        {"CodeWithListArgument",
         "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Flags permitted.\r\n",
         {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] {Flags permitted.}"}},
        {"NumberedData", "* 23 EXISTS\r\n* 5 EXPUNGE\r\n", {"* 23 EXISTS", "* 5 EXPUNGE"}},
        {"LiteralInTheMiddleOfAFetchList",
         "* 1 FETCH (UID 7 BODY[] {12}\r\nhello\r\nworld RFC822.SIZE 12)\r\n",
         {"* 1 FETCH (UID 7 BODY[] \"hello  world\" RFC822.SIZE 12)"}},
        {"LiteralThatLooksLikeALiteralAnnouncement",
         "* 1 FETCH (BODY[] {6}\r\nx{3}\r\n UID 9)\r\n",
         {"* 1 FETCH (BODY[] \"x{3}  \" UID 9)"}},
        {"TwoLiteralsOneEmpty",
         "* 2 FETCH (BODY[HEADER] {0}\r\n BODY[] {3}\r\nabc)\r\n",
         {"* 2 FETCH (BODY[HEADER] \"\" BODY[] \"abc\")"}},
        {"LiteralAsMailboxName",
         "* LIST (\\HasNoChildren) \"/\" {15}\r\nSpam (filtered)\r\n",
         {"* LIST (\\HasNoChildren) \"/\" \"Spam (filtered)\""}},
        {"LiteralPlusForm",
         "* STATUS {5+}\r\nTrash (MESSAGES 2 UIDNEXT 9)\r\n",
         {"* STATUS \"Trash\" (MESSAGES 2 UIDNEXT 9)"}},
        {"QuotedStringWithEscapes",
         "* STATUS \"a \\\"b\\\" \\\\c\" (MESSAGES 1)\r\n",
         {"* STATUS \"a \\\"b\\\" \\\\c\" (MESSAGES 1)"}},
        {"NilAndNestedLists",
         "* NAMESPACE ((\"\" \"/\")) NIL ((\"#shared/\" \"/\"))\r\n",
         {"* NAMESPACE ((\"\" \"/\")) NIL ((\"#shared/\" \"/\"))"}},
        {"UnknownUntaggedWithLiteralIsKept",
         "* XYZZY frob (a {2}\r\nbc) \"q\"\r\nT9 OK x\r\n",
         {"* XYZZY frob (a \"bc\") \"q\"", "T9 OK {x}"}},
        {"BracketedFetchItemWithSpaces",
         "* 4 FETCH (BODY[HEADER.FIELDS (FROM TO)] {4}\r\nab\r\n)\r\n",
         {"* 4 FETCH (BODY[HEADER.FIELDS (FROM TO)] \"ab  \")"}},
        {"ContinuationAndBye",
         "+ idling\r\n* BYE Server shutting down.\r\n",
         {"+ {idling}", "* BYE {Server shutting down.}"}},
        {"BareLineFeeds", "* 1 EXISTS\nT1 OK fine\n", {"* 1 EXISTS", "T1 OK {fine}"}},
        {"StrayParenthesisAndOpenQuoteAreSurvived",
         "* SEARCH 1 ) 2\r\n* X \"open\r\n",
         {"* SEARCH 1 2", "* X \"open\""}},
        {"BraceInsideALineIsAnAtom",
         "* OK [ALERT] quota {5} of the box\r\n",
         {"* OK [ALERT] {quota {5} of the box}"}},
    };
    return table;
}

class ParserTable : public ::testing::TestWithParam<Row> {};

TEST_P(ParserTable, WholeAndByteByByteGiveTheSameResponses) {
    const Row& row = GetParam();
    // Starting at true shows that parseAll wrote false.
    bool partial = true;
    EXPECT_EQ(parseAll(row.input, false, &partial), row.expected);
    EXPECT_FALSE(partial);
    EXPECT_EQ(parseAll(row.input, true, &partial), row.expected);
    EXPECT_FALSE(partial);
}

// The lambda names each instance after its row, so a failure names the server line that broke.
INSTANTIATE_TEST_SUITE_P(Responses, ParserTable, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResponseParser, AResponseCutOffInItsLiteralIsHeldAsPartial) {
    bool partial = false;
    // The literal announces 100 bytes, but only 9 arrive, so nothing is returned and the bytes are
    // held.
    EXPECT_TRUE(parseAll("* 1 FETCH (BODY[] {100}\r\nonly part", false, &partial).empty());
    EXPECT_TRUE(partial);
    // A line with no line ending is held the same way, even when fed byte by byte.
    EXPECT_TRUE(parseAll("* 1 EXISTS", true, &partial).empty());
    EXPECT_TRUE(partial);
}

TEST(ResponseParser, AnAbsurdLiteralStopsTheParser) {
    ResponseParser parser;
    // The announced size is taken as absurd: the parser fails instead of waiting for the bytes.
    parser.Feed("* 1 FETCH (BODY[] {99999999999}\r\n");
    Response r;
    EXPECT_FALSE(parser.Next(r));
    EXPECT_TRUE(parser.Failed());
}

TEST(ResponseParser, ALargeLiteralFedByteByByteIsReadInLinearTime) {
    // 4 MB one byte at a time: rescanning from the start would take hours.
    std::string body(4 << 20, 'x');
    std::string input =
        "* 1 FETCH (BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
    ResponseParser parser;
    Response r;
    int responses = 0;
    for (char c : input) {
        parser.Feed(std::string_view(&c, 1));
        while (parser.Next(r))
            ++responses;
    }
    ASSERT_EQ(responses, 1);
    ASSERT_EQ(r.values.size(), 1u);
    // The single value is the FETCH list; its two items are BODY[] and the literal.
    ASSERT_EQ(r.values[0].items.size(), 2u);
    EXPECT_EQ(r.values[0].items[1].text, body);
}

TEST(ResponseParser, DeepNestingIsReadWithoutExhaustingTheStack) {
    // 100,000 levels of nesting, which parsing by one call per level could not survive on the
    // stack.
    std::string input = "* X " + std::string(100000, '(') + std::string(100000, ')') + "\r\n";
    ResponseParser parser;
    parser.Feed(input);
    Response r;
    EXPECT_TRUE(parser.Next(r));
    // The name is still read, so the whole line was parsed.
    EXPECT_EQ(r.name, "X");
}

} // namespace
