// What the reader shows of a message: list rows, header text, preview HTML.
#include "reader/MessageFormat.h"

#include <gtest/gtest.h>

using reader::BodyHtml;
using reader::HeaderText;
using reader::SummarizeMessage;

// Each row is summarized with the id 7, which must come back unchanged, and every expected field
// is compared, including size.
TEST(SummarizeMessage, TakesSenderSubjectAndDate) {
    struct Row {
        const char* name;
        std::string source;
        std::string from, address, subject, date;
    };
    // Rows mix CRLF and LF line ends; dates are shown in UTC, so 09:12:40 at +0100 becomes
    // "2003-03-04 08:12", and a bare address also serves as the sender name.
    const Row rows[] = {
        {"display name and address",
         "From: \"Alice Example\" <alice@example.org>\r\n"
         "Subject: Lunch\r\nDate: Tue, 4 Mar 2003 09:12:40 +0100\r\n\r\nx",
         "Alice Example", "alice@example.org", "Lunch", "2003-03-04 08:12"},
        {"bare address, encoded subject, date with a comment",
         "From: bob@example.net\nSubject: =?iso-8859-1?Q?Caf=E9_80=25?=\n"
         "Date: Wed, 5 Mar 2003 10:00:00 +0000 (UTC)\n\nbody",
         "bob@example.net", "bob@example.net", "Caf\xE9 80%", "2003-03-05 10:00"},
        {"first of several senders", "From: Ann <ann@a.example>, Ben <ben@b.example>\r\n\r\n",
         "Ann", "ann@a.example", "", ""},
        // Japanese names in ISO-2022-JP: its letters use the bytes of
        // quotes and of the escape that trimming would cut, so the name is
        // converted before it is cut out ("Yamada", and the hiragana "a"). The
        // subject stays as it is, for DisplayText.
        {"ISO-2022-JP names",
         "From: =?ISO-2022-JP?B?GyRCOzNFRBsoQg==?= <y@example.jp>\r\n"
         "Subject: =?ISO-2022-JP?B?GyRCJCIbKEI=?=\r\n\r\n",
         "\xe5\xb1\xb1\xe7\x94\xb0", "y@example.jp", "\x1b$B$\"\x1b(B", ""},
        {"an ISO-2022-JP name with a quote byte",
         "From: =?ISO-2022-JP?B?GyRCJCIbKEI=?= <a@example.jp>\r\n\r\n", "\xe3\x81\x82",
         "a@example.jp", "", ""},
        {"no header block at all", "just a line", "", "", "", ""},
        {"unreadable date", "Date: someday\r\n\r\n", "", "", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto summary = SummarizeMessage(7, row.source);
        EXPECT_EQ(summary.id, 7u);
        EXPECT_EQ(summary.from, row.from);
        EXPECT_EQ(summary.address, row.address);
        EXPECT_EQ(summary.subject, row.subject);
        EXPECT_EQ(summary.dateText, row.date);
        // Size counts the whole source, body included, not only the headers.
        EXPECT_EQ(summary.size, row.source.size());
    }
}

// Line ends become CRLF, a folded continuation line stays with its header, and the empty line and
// body are dropped; empty input gives empty output.
TEST(HeaderText, IsTheBlockUpToTheEmptyLineInCrLf) {
    EXPECT_EQ(HeaderText("A: 1\nB: 2\n\tcont\n\nbody\n"), "A: 1\r\nB: 2\r\n\tcont\r\n");
    EXPECT_EQ(HeaderText(""), "");
}

TEST(BodyHtml, ShowsTheHtmlPartInsideItsBodyElseEscapedText) {
    // Plain text has <, >, & and the double quote escaped, and each line ends in <BR> followed by
    // CRLF.
    EXPECT_EQ(BodyHtml("Subject: a\r\n\r\n<b> & \"x\"\r\nline 2\r\n"),
              "&lt;b&gt; &amp; &quot;x&quot;<BR>\r\nline 2<BR>\r\n");
    // Only what lies between the body tags is kept; the tags match in any case and may carry
    // attributes.
    EXPECT_EQ(BodyHtml("Content-Type: text/html\r\n\r\n<html><Body class=x>Hi <i>you</i></BODY>"
                       "</html>\r\n"),
              "Hi <i>you</i>");
    // Without a body tag the whole HTML part is kept, minus its final line end.
    EXPECT_EQ(BodyHtml("Content-Type: text/html\r\n\r\n<p>no body tag</p>\r\n"),
              "<p>no body tag</p>");
    const std::string alternative =
        "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nplain\r\n--b\r\nContent-Type: text/html\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nPGJvZHk+PGI+aHRtbDwvYj48L2JvZHk+\r\n--b--\r\n";
    // In multipart/alternative the base64 HTML part wins over the plain one, is decoded, and is
    // cut to its body content.
    EXPECT_EQ(BodyHtml(alternative), "<b>html</b>");
}

// A lone 0xE9 byte is not valid UTF-8, so the second string is read as Latin-1.
TEST(DisplayText, ValidUtf8ElseLatin1) {
    EXPECT_EQ(reader::DisplayText("caf\xC3\xA9"), QString::fromUtf8("caf\xC3\xA9"));
    EXPECT_EQ(reader::DisplayText("caf\xE9"), QString::fromLatin1("caf\xE9"));
}
