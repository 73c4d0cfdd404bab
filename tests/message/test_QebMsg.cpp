/*
 * Tests the raw-mail parser of TQebMsg against hand-written expectations, edge cases, a slow
 * reference implementation and hostile files. A table of small messages fixes the text lines,
 * attachments and header fields each must yield. Further tests cover empty input, kept raw mail,
 * broken uuencode, embedded line breaks and nesting depth. MessageMaker produces thousands of
 * random damaged messages, which the parser and ReferenceParser must handle alike, and which
 * ParseRawText must handle as ParseRawMail does on the split lines. FilesOf and SnapshotOf turn
 * parser state into comparable values, and ParseOrOops lets "Oops..." be the only accepted
 * failure.
 */
#include "message/MimeHeaders.h"
#include "message/QebMsg.h"
#include "message/TextLines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace {

// The MIME type table of the tests, set before anything reads it.
const bool kMimeTable = [] {
    ::setenv("TARNIX_MIME_TYPES", TARNIX_TEST_DATA "/message/mime.types", 1);
    // The flag's value is never read; the lambda runs once during static initialization, and the
    // third argument 1 overwrites any value already set in the environment.
    return true;
}();

using Lines = std::vector<std::string>;

// A plain copy of one attachment's name, content type and content, so whole lists can be compared
// with the defaulted equality.
struct File {
    std::string name, type, content;
    bool operator==(const File&) const = default;
};
// Printer used by gtest when a comparison fails; the content goes through PrintToString so binary
// bytes are shown escaped.
std::ostream& operator<<(std::ostream& os, const File& file) {
    return os << "{" << file.name << " | " << file.type << " | "
              << ::testing::PrintToString(file.content) << "}";
}

// Copies the attachments in index order 0 to Count() - 1, so comparisons also check the order in
// which files were added.
std::vector<File> FilesOf(TAttachedFiles& files) {
    std::vector<File> result;
    for (int i = 0; i < files.Count(); ++i) {
        TAttachedFile& file = files.Items(i);
        result.push_back({file.FileName, file.ContentType, file.ContentStream().Data});
    }
    return result;
}

// A failing parse that is not the documented "Oops..." fails the test.
bool ParseOrOops(TQebMsg& message, const Lines& lines) {
    // Returns true when the parse finishes and false on a runtime_error; exceptions of any other
    // type are not caught and end the test.
    try {
        message.ParseRawMail(lines);
        return true;
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Oops...");
        return false;
    }
}

using Field = std::string TQebMsg::*;

// One table row: name becomes the test's suffix, source is split with SplitLines, text and files
// are the expected results in order, and fields pairs a pointer to a member with its expected
// value, so rows that leave fields empty check no header field at all.
struct ParseCase {
    const char* name;
    std::string source; // lines end at "\n"
    Lines text;
    std::vector<File> files;
    std::vector<std::pair<Field, std::string>> fields = {};
};
// Prints only the name, so gtest's parameter output stays one short word.
std::ostream& operator<<(std::ostream& os, const ParseCase& row) {
    return os << row.name;
}

// Several rows fix surprising behaviour: a folded subject joins with no blank ("HelloWorld"), a
// subject stops at its first semicolon, the envelope sender keeps 72 of 80 characters, an
// html-only body becomes an attachment named after the subject with CRLF between lines and no
// final break, "Fwd: hello" loses its colon in the file name, mode 777 starts no uuencode block,
// and a delimiter with trailing blanks is ordinary content.
const ParseCase kParseCases[] = {
    {"NoContentTypeEverythingAfterTheHeaderIsText",
     "From: a@example.org\nSubject: s\n\n\nbody1\n\n  body2\n",
     {"body1", "", "  body2"},
     {},
     {{&TQebMsg::ContentType, "TEXT/PLAIN"}, {&TQebMsg::ContentTransferEncoding, "7BIT"}}},
    {"FoldedSubjectRunsTogether",
     "Subject: Hello\n\tWorld\n\nx\n",
     {"x"},
     {},
     {{&TQebMsg::Subject, "HelloWorld"}}},
    {"EncodedWordSubject",
     "Subject: =?iso-8859-1?Q?Gr=FC=DFe?= aus Bern\n\nx\n",
     {"x"},
     {},
     {{&TQebMsg::Subject, "Gr\xfc\xdf"
                          "e aus Bern"}}},
    {"SubjectCutAtSemicolon",
     "Subject: Sale; today only\n\nx\n",
     {"x"},
     {},
     {{&TQebMsg::Subject, "Sale"}}},
    {"EnvelopeLinePresetsFrom",
     "From " + std::string(80, 's') + "\nSubject: none\n\nbody\n",
     {"body"},
     {},
     {{&TQebMsg::From, std::string(72, 's')}}},
    {"HeaderFields",
     "From sender@example.org  Mon Jan  1 10:00:00 2001\n"
     "Return-Path: <bounce@example.org>\n"
     "Message-ID: <id@example.org>\n"
     "In-Reply-To: <prev@example.org>\n"
     "Sender: list-owner@example.org\n"
     "Reply-To: \"List\" <list@example.org>, other@example.org\n"
     "To: Bob <bob@example.org>\n"
     "Cc: carol@example.org (Carol)\n"
     "Date: Mon, 1 Jan 2001 10:00:00 +0000\n"
     "Subject: Hi there\n"
     "Content-Type: TEXT/plain; charset=us-ascii\n"
     "Content-Transfer-Encoding: 8bit\n"
     "From: =?iso-8859-1?B?SvZyZw==?= <j@example.org>\n"
     "\n"
     "body\n",
     {"body"},
     {},
     {{&TQebMsg::From, "J\xf6rg <j@example.org>"},
      {&TQebMsg::ReturnPath, "<bounce@example.org>"},
      {&TQebMsg::MessageID, "<id@example.org>"},
      {&TQebMsg::InReplyTo, "<prev@example.org>"},
      {&TQebMsg::Sender, "\"list-owner@example.org\" <list-owner@example.org>"},
      {&TQebMsg::ReplyTo, "\"\" <list@example.org>, \"other@example.org\" <other@example.org>"},
      {&TQebMsg::SendTo, "\"Bob\" <bob@example.org>"},
      {&TQebMsg::CC, "\"Carol\" <carol@example.org>"},
      {&TQebMsg::Date, "Mon, 1 Jan 2001 10:00:00 +0000"},
      {&TQebMsg::Subject, "Hi there"},
      {&TQebMsg::ContentType, "TEXT/PLAIN"},
      {&TQebMsg::ContentTransferEncoding, "8BIT"}}},
    {"HtmlOnlyBodyIsAnAttachmentNamedAfterTheSubject",
     "Subject: Offer\nContent-Type: text/html\n\n<p>hi</p>\n<p>there</p>\n",
     {},
     {{"Offer.html", "text/html", "<p>hi</p>\r\n<p>there</p>"}}},
    {"HtmlOnlyWithoutSubject",
     "Content-Type: text/html\n\n<p>hi</p>\n",
     {},
     {{".html", "text/html", "<p>hi</p>"}}},
    {"MultipartAlternative",
     "From: Ann <ann@example.org>\nSubject: Lunch\n"
     "Content-Type: multipart/alternative; boundary=\"XX\"\n\n"
     "This is a multi-part message.\n"
     "--XX\nContent-Type: text/plain; charset=us-ascii\n\nNoon?\n"
     "--XX\nContent-Type: text/html\n\n<b>Noon?</b>\n"
     "--XX--\nepilogue\n",
     {"Noon?"},
     {{"Lunch.html", "text/html", "<b>Noon?</b>"}},
     {{&TQebMsg::ContentType, "MULTIPART/ALTERNATIVE"}}},
    {"NestedMultipartIsFlattened",
     "Subject: Nest\nContent-Type: multipart/mixed; boundary=outer\n\n"
     "--outer\nContent-Type: multipart/alternative;\n\tboundary=inner\n\n"
     "--inner\nContent-Type: text/plain\n\none\n"
     "--inner\nContent-Type: text/html\n\n<i>one</i>\n--inner--\n"
     "--outer\nContent-Type: text/plain\n\ntwo\n--outer--\n",
     {"one", "two"},
     {{"Nest.html", "text/html", "<i>one</i>"}}},
    {"EnclosedMessageAddsTextAndFilesNotFields",
     "From: outer@example.org\nSubject: Fwd: hello\n"
     "Content-Type: multipart/mixed; boundary=\"b1\"\n\n"
     "--b1\nContent-Type: text/plain\n\nSee below.\n"
     "--b1\nContent-Type: message/rfc822\n\n"
     "From: inner@example.org\nSubject: hello\n"
     "Content-Type: multipart/alternative; boundary=\"b2\"\n\n"
     "--b2\nContent-Type: text/plain\n\nInner text\n"
     "--b2\nContent-Type: text/html\n\n<p>Inner</p>\n--b2--\n"
     "--b1--\n",
     {"See below.", "Inner text"},
     {{"Fwd hello.html", "text/html", "<p>Inner</p>"}},
     {{&TQebMsg::From, "outer@example.org"}, {&TQebMsg::Subject, "Fwd: hello"}}},
    {"UuencodedBlockInText",
     "Subject: files\nContent-Type: text/plain\n\n"
     "Here it is:\n\nbegin 644 abc.txt\n#86)C\n\n`\nend\nBye\n",
     {"Here it is:", "", "end", "Bye"},
     {{"abc.txt", "text/plain", "abc"}}},
    {"TwoUuencodedBlocksAndOneWithoutEnd",
     "\nbegin 644 one.bin\n#86)C\nend\nmiddle\nBEGIN 600 two.zip\n\"86)\n",
     {"end", "middle"},
     {{"one.bin", "application/octet-stream", "abc"}, {"two.zip", "application/zip", "ab"}}},
    {"Mode777IsNoUuencodeBlock",
     "\nbegin 777 x.txt\n#86)C\nend\n",
     {"begin 777 x.txt", "#86)C", "end"},
     {}},
    {"Base64TextIsDecodedIntoText",
     "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\nSGVsbG8K\nd29ybGQ=\n",
     {"Hello", "world"},
     {}},
    {"QuotedPrintableTextIsDecodedIntoText",
     "Content-Type: text/plain; charset=iso-8859-1\n"
     "Content-Transfer-Encoding: quoted-printable\n\n"
     "Caf=E9 au lait, soft=\nbreak here_too\n",
     {"Caf\xe9 au lait, softbreak here too"},
     {}},
    {"QuotedPrintableHtmlAttachmentWithoutFinalLineBreak",
     "Subject: x\nContent-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n\n"
     "<p>a=3Db</p>\n<p>c</p>\n",
     {},
     {{"x.html", "text/html", "<p>a=b</p>\r\n<p>c</p>"}}},
    {"Base64PartOfOtherTypeIsNamedAfterTheSubject",
     "Subject: report\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n"
     "JVBERi0=\n",
     {},
     {{"report", "application/octet-stream", "%PDF-"}}},
    {"JpegWithoutNameGetsJpegExtension",
     "Subject: pic.of.day\nContent-Type: image/jpeg\nContent-Transfer-Encoding: base64\n\n/9j/\n",
     {},
     {{"pic.of.jpeg", "image/jpeg", "\xff\xd8\xff"}}},
    {"GifWithoutNameGetsGifExtension",
     "Subject: anim\nContent-Type: image/gif\nContent-Transfer-Encoding: base64\n\nR0lGODlh\n",
     {},
     {{"anim.gif", "image/gif", "GIF89a"}}},
    {"TextWithNameIsAnAttachment",
     "Content-Type: text/plain; name=\"notes.txt\"\n\na\nb\n",
     {},
     {{"notes.txt", "text/plain", "a\r\nb"}}},
    {"FileNameFromTheDisposition",
     "Content-Type: application/octet-stream\n"
     "Content-Disposition: attachment; filename=\"data.zip\"\n"
     "Content-Transfer-Encoding: base64\n\nUEsDBA==\n",
     {},
     {{"data.zip", "application/zip", "PK\x03\x04"}}},
    {"EncodedWordFileName",
     "Content-Type: application/octet-stream; name=\"=?iso-8859-1?Q?r=E9sum=E9.txt?=\"\n\nx\n",
     {},
     {{"r\xe9sum\xe9.txt", "text/plain", "x"}}},
    {"ForbiddenCharactersLeaveTheFileName",
     "Content-Type: application/octet-stream; name=\"a/b:c?*|.txt\"\n\nx\n",
     {},
     {{"abc.txt", "text/plain", "x"}}},
    {"UuencodePart",
     "Content-Type: application/octet-stream; name=\"x.bin\"\n"
     "Content-Transfer-Encoding: x-uuencode\n\nbegin 644 x.bin\n#86)C\n`\nend\n",
     {},
     {{"x.bin", "application/octet-stream", "abc"}}},
    {"UnknownSevenBitPartIsText",
     "Content-Type: application/x-foo\n\nraw line\n",
     {"raw line"},
     {}},
    {"TypeContainingTextIsText",
     "Content-Type: multipart/context; boundary=b\n\n--b\nx\n--b--\n",
     {"--b", "x", "--b--"},
     {}},
    {"DelimiterWithTrailingBlanksIsNoDelimiter",
     "Content-Type: multipart/mixed; boundary=\"b\"\n\n"
     "--b\nContent-Type: text/plain\n\none\n--b  \nContent-Type: text/plain\n\nstill one\n--b--\n",
     {"one", "--b  ", "Content-Type: text/plain", "", "still one"},
     {}},
    {"MissingClosingDelimiterRunsToTheEnd",
     "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n\nfirst\n--b\n\nlast\nto the end\n",
     {"first", "last", "to the end"},
     {}},
    {"TwoDelimitersInARowGiveAnEmptyPart",
     "Content-Type: multipart/mixed; boundary=b\n\n--b\n--b\nContent-Type: "
     "text/plain\n\nx\n--b--\n",
     {"x"},
     {}},
    {"LineAfterADelimiterIsNeverADelimiter",
     "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b\n--b--\n\ntail\n",
     {"x", "tail"},
     {}},
    {"DelimiterRightAfterAnInnerDelimiterIsPartOfThePart",
     "Content-Type: multipart/mixed; boundary=b\n\n--b\n--b\n--b\n\nContent-Type: text/html\n\n"
     "<p>\n--b--\n",
     {"Content-Type: text/html", "", "<p>"},
     {}},
    {"NoDelimiterAtAllGivesNothing",
     "Content-Type: multipart/mixed; boundary=b\n\nonly a preamble\n",
     {},
     {}},
    {"NoHeaderBlockTheFirstBlockIsRead",
     "\nSubject: x\nContent-Type: text/html\n\n<p>\n",
     {},
     {{".html", "text/html", "Subject: x\r\nContent-Type: text/html\r\n\r\n<p>"}},
     {{&TQebMsg::Subject, ""}, {&TQebMsg::ContentType, ""}}},
};

class ParseRawMailTable : public ::testing::TestWithParam<ParseCase> {};

// Each row is parsed from scratch, then text, files, listed fields, the cleared raw mail and the
// header lines are checked.
TEST_P(ParseRawMailTable, GivesFieldsTextAndFiles) {
    const ParseCase& row = GetParam();
    TQebMsg message;
    // Kept in a variable because the expected Headers are derived from the same split lines below.
    const Lines lines = SplitLines(row.source);
    message.ParseRawMail(lines);
    EXPECT_EQ(message.Text, row.text);
    EXPECT_EQ(FilesOf(message.AttachedFiles), row.files);
    for (const auto& [field, value] : row.fields)
        EXPECT_EQ(message.*field, value);
    // ClearRawMailAfterParse starts out true, as the empty-input test asserts, so a parse that
    // finishes leaves RawMail empty.
    EXPECT_TRUE(message.RawMail.empty());
    // Expected headers are the lines before the first empty line; with no empty line, find returns
    // end and every line counts, and a leading empty line gives no headers, as in the last table
    // row.
    const Lines header(lines.begin(), std::find(lines.begin(), lines.end(), std::string()));
    EXPECT_EQ(message.Headers, header);
}

// The row name is used directly as the test name, so each name must consist only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParseRawMailTable, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Parsing no lines must change nothing, so the values asserted here are the defaults of a fresh
// TQebMsg.
TEST(ParseRawMail, EmptyLinesLeaveEveryFieldAtItsInitialValue) {
    TQebMsg message;
    message.ParseRawMail({});
    for (Field field :
         {&TQebMsg::From, &TQebMsg::Sender, &TQebMsg::MessageID, &TQebMsg::InReplyTo,
          &TQebMsg::ReturnPath, &TQebMsg::ReplyTo, &TQebMsg::SendTo, &TQebMsg::CC, &TQebMsg::Date,
          &TQebMsg::Subject, &TQebMsg::ContentType, &TQebMsg::ContentTransferEncoding,
          &TQebMsg::UserName, &TQebMsg::BCC, &TQebMsg::XMailer})
        EXPECT_EQ(message.*field, "");
    EXPECT_TRUE(message.Headers.empty() && message.Text.empty() && message.RawMail.empty());
    EXPECT_EQ(message.AttachedFiles.Count(), 0);
    EXPECT_EQ(message.CharSet, "ISO-8859-1");
    EXPECT_EQ(message.Priority, prNormal);
    EXPECT_EQ(message.TextEncoding, te8Bit);
    EXPECT_TRUE(message.ClearRawMailAfterParse);
}

// With clearing turned off, RawMail keeps the input lines exactly as passed.
TEST(ParseRawMail, KeepsRawMailWhenAsked) {
    TQebMsg message;
    message.ClearRawMailAfterParse = false;
    const Lines lines = {"Subject: x", "", "body"};
    message.ParseRawMail(lines);
    EXPECT_EQ(message.RawMail, lines);
    EXPECT_EQ(message.Text, Lines{"body"});
}

// The "#86)c" line is the kind MessageMaker marks as broken; it sits in the second of three parts,
// so the third part is never reached.
TEST(ParseRawMail, BrokenUuencodeRaisesOopsAndKeepsWhatWasParsed) {
    const Lines lines =
        SplitLines("Subject: broken\nContent-Type: multipart/mixed; boundary=b\n\n"
                   "--b\nContent-Type: text/plain\n\nfirst part\n"
                   "--b\nContent-Type: text/plain\n\nbegin 644 bad.bin\n#86)c\nend\n"
                   "--b\nContent-Type: text/plain\n\nnever reached\n--b--\n");
    TQebMsg message;
    try {
        message.ParseRawMail(lines);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Oops...");
    }
    // State built before the failure stays: the subject, the first part's text, and the attachment
    // that was added before its decoding failed.
    EXPECT_EQ(message.Subject, "broken");
    EXPECT_EQ(message.Text, Lines{"first part"});
    ASSERT_EQ(message.AttachedFiles.Count(), 1);
    EXPECT_EQ(message.AttachedFiles.Items(0).FileName, "bad.bin");
    EXPECT_TRUE(message.AttachedFiles.Items(0).Content.Data.empty());
    // RawMail is still full because clearing only happens once a parse finishes.
    EXPECT_EQ(message.RawMail, lines); // the parse did not get to its end
}

// The source mixes CRLF, LF and a lone CR before the closing delimiter; passing it as one element
// must give the same result as SplitLines, so the parser splits elements that hold line breaks.
TEST(ParseRawMail, LinesHoldingLineBreaksAreSplitLikeTheText) {
    const std::string source = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n"
                               "--b\nContent-Type: text/html\n\n<p>y</p>\r--b--\r\n";
    TQebMsg asOneLine, asLines;
    asOneLine.ParseRawMail({source});
    asLines.ParseRawMail(SplitLines(source));
    EXPECT_EQ(asOneLine.Text, Lines{"x"});
    EXPECT_EQ(asOneLine.Text, asLines.Text);
    EXPECT_EQ(FilesOf(asOneLine.AttachedFiles), FilesOf(asLines.AttachedFiles));
}

// --- Nesting -----------------------------------------------------------------

// `levels` multipart containers, one inside the other, around a text part.
std::string NestedMultipart(int levels) {
    // Head gets each level's Content-Type, blank line and opening delimiter; tail prepends each
    // closing delimiter so the innermost closes first, e.g. levels 2 gives opening b0 then b1 and
    // closing "--b1--" then "--b0--".
    std::string head, tail;
    for (int i = 0; i < levels; ++i) {
        const std::string b = "b" + std::to_string(i);
        head += "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n";
        tail = "--" + b + "--\n" + tail;
    }
    return head + "Content-Type: text/plain\n\ndeep\n" + tail;
}

// Each level is a Subject and a message/rfc822 header block ended by a blank line; enclosed
// messages need no closing line, so levels 1 gives "Subject: level 0", the Content-Type, a blank
// line, then the text part.
std::string NestedMessages(int levels) {
    std::string source;
    for (int i = 0; i < levels; ++i)
        source += "Subject: level " + std::to_string(i) + "\nContent-Type: message/rfc822\n\n";
    return source + "Content-Type: text/plain\n\ndeep\n";
}

// At exactly kMaxNesting levels every container is still opened, so only the innermost body line
// "deep" reaches Text.
TEST(ParseRawMail, ContainersAreOpenedDownToTheNestingLimit) {
    for (auto* nested : {&NestedMultipart, &NestedMessages}) {
        TQebMsg message;
        message.ParseRawMail(SplitLines(nested(TQebMsg::kMaxNesting)));
        EXPECT_EQ(message.Text, Lines{"deep"});
    }
}

// One level more than the limit: the container with boundary b<limit> is not split, so its whole
// body, delimiters included, is copied into Text as text.
TEST(ParseRawMail, ADeeperContainerGivesItsBodyLinesUnopened) {
    const int limit = TQebMsg::kMaxNesting;
    // The container at the limit: its body, the text part inside it as it
    // stands.
    TQebMsg multipart;
    multipart.ParseRawMail(SplitLines(NestedMultipart(limit + 1)));
    const std::string inner = "b" + std::to_string(limit);
    EXPECT_EQ(multipart.Text,
              (Lines{"--" + inner, "Content-Type: text/plain", "", "deep", "--" + inner + "--"}));
    TQebMsg messages;
    messages.ParseRawMail(SplitLines(NestedMessages(limit + 1)));
    EXPECT_EQ(messages.Text, (Lines{"Content-Type: text/plain", "", "deep"}));
}

// Passing requires parsing 20000 levels without overflowing the stack, and the result must equal
// what the limit predicts.
TEST(ParseRawMail, ThousandsOfLevelsParseWithoutExhaustingTheStack) {
    const int levels = 20000, limit = TQebMsg::kMaxNesting;
    TQebMsg multipart;
    multipart.ParseRawMail(SplitLines(NestedMultipart(levels)));
    const std::string inner = "b" + std::to_string(limit);
    // With levels equal to limit + 2 the formula below gives 1 + 3 + 3 + 2 = 9 lines; with limit +
    // 1 it gives 5, the five lines listed in the previous test.
    ASSERT_FALSE(multipart.Text.empty());
    EXPECT_EQ(multipart.Text.front(), "--" + inner);
    EXPECT_EQ(multipart.Text.back(), "--" + inner + "--");
    // Its delimiter, three lines per deeper level and for the text, and the
    // closing delimiters of its own level and the deeper ones.
    EXPECT_EQ(multipart.Text.size(),
              std::size_t(1 + 3 * (levels - limit - 1) + 3 + levels - limit));

    TQebMsg messages;
    messages.ParseRawMail(SplitLines(NestedMessages(levels)));
    ASSERT_FALSE(messages.Text.empty());
    EXPECT_EQ(messages.Text.front(), "Subject: level " + std::to_string(limit + 1));
    EXPECT_EQ(messages.Text.back(), "deep");
    // Each unopened level contributes its Subject, Content-Type and blank line, plus three lines
    // for the text part; with limit + 1 levels this gives 3, matching the previous test.
    EXPECT_EQ(messages.Text.size(), std::size_t(3 * (levels - limit - 1) + 3));
}

// --- The rules as they stand --------------------------------------------------------

// The parsing rules done the slow, plain way, on lists of lines, with
// every join, split and removal done literally and every search starting
// from the first line: what the parser must match.
class ReferenceParser {
public:
    // Never filled in by Parse; the caller must set it, since AddAttachment uses it as the
    // fallback file name.
    std::string Subject;
    Lines Text;
    TAttachedFiles Files;

    // Works on a copy because ParsePart erases and replaces lines in place.
    void Parse(const Lines& raw) {
        Lines copy = raw;
        ParsePart(copy);
    }

private:
    // A substring test, so "MULTIPART/CONTEXT" contains "TEXT" and is treated as text, as the
    // TypeContainingTextIsText row expects.
    static bool Has(const std::string& text, const char* word) {
        return text.find(word) != std::string::npos;
    }

    // Always assigns type (default "TEXT/PLAIN") and encoding (default "7BIT"), both upper-cased;
    // the name comes from the Content-Type NAME parameter, or else from the disposition's
    // FILENAME.
    void GetPartInfo(const Lines& lines, std::string& type, std::string& encoding,
                     std::string& name) {
        name.clear();
        if (auto line = FindHeader("CONTENT-TYPE:", lines)) {
            type = UpperText(HeaderValue("CONTENT-TYPE:", *line));
            name = HeaderValue("NAME", *line);
        } else {
            type = "TEXT/PLAIN";
        }
        auto line = FindHeader("CONTENT-TRANSFER-ENCODING:", lines);
        encoding = line ? UpperText(HeaderValue("CONTENT-TRANSFER-ENCODING:", *line)) : "7BIT";
        if (name.empty()) {
            if (auto disposition = FindHeader("CONTENT-DISPOSITION:", lines))
                name = HeaderValue("FILENAME", *disposition);
        }
        // Drops the first character of the value HeaderValue returned, cuts at the first ';',
        // removes quotes and decodes encoded words; the final trim runs whether or not a name was
        // found.
        if (!name.empty()) {
            name.erase(0, 1);
            if (name.find(';') != std::string::npos)
                name = TrimText(name.substr(0, name.find(';')));
            name = DecodeEncodedWords(StripQuotes(name));
        }
        name = TrimText(name);
    }

    // Scans from the first line for a line longer than 10 characters whose first five letters are
    // "begin" in any case, e.g. "begin 644 abc.txt" gives mode "644" and name "abc.txt".
    static bool FindUUBegin(const Lines& lines, std::size_t& index, std::string& name) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            // Characters 6 to 8 are the mode; blanks and one sign may lead, the rest must be
            // digits.
            if (line.size() <= 10 || LowerText(line.substr(0, 5)) != "begin")
                continue;
            const std::string mode = line.substr(6, 3);
            std::size_t at = 0;
            while (at < mode.size() && mode[at] == ' ')
                ++at;
            if (at < mode.size() && (mode[at] == '+' || mode[at] == '-'))
                ++at;
            if (at == mode.size() || mode.find_first_not_of("0123456789", at) != std::string::npos)
                continue;
            // Only modes 1 to 776 count, which is why "begin 777 x.txt" stays text.
            const int value = std::stoi(mode);
            if (value < 1 || value > 776)
                continue;
            index = i;
            // The name starts at column 10 and keeps at most 64 characters.
            name = line.substr(10, 64);
            return true;
        }
        return false;
    }

    // The order of the branches decides the kind of a part: a TEXT substring wins over MULTIPART,
    // and a name or x-uuencode beats message/rfc822.
    void ParsePart(Lines& lines) {
        std::string type, encoding, name;
        GetPartInfo(lines, type, encoding, name);
        if (Has(type, "TEXT")) {
            StripHeaderBlock(lines);
            // A named text part or an html part becomes one attachment holding the whole body.
            if (!name.empty() || type == "TEXT/HTML") {
                AddAttachment(lines, type, name, encoding);
                return;
            }
            std::size_t k;
            std::string uuName;
            // Every pass restarts at the first line; the begin line is always erased, so each
            // block is found once.
            while (FindUUBegin(lines, k, uuName)) {
                Lines block;
                // Lines up to, but not including, the first line that trims to "end" in any case
                // move into the block, with blank lines dropped; the "end" line stays in the text,
                // and with no "end" the block runs to the last line.
                while (k < lines.size() && LowerText(TrimText(lines[k])) != "end") {
                    if (!lines[k].empty())
                        block.push_back(lines[k]);
                    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(k));
                }
                AddAttachment(block, "APPLICATION/OCTET-STREAM", uuName, "X-UUENCODE");
                // After any uuencode block the remaining text skips quoted-printable and base64
                // decoding below.
                encoding = "X-UUENCODE";
            }
            // Decoding works on the joined body and is split again, so a soft break joins two
            // lines into one.
            if (encoding == "QUOTED-PRINTABLE") {
                lines = SplitLines(QPDecode(JoinLines(lines)));
            } else if (encoding == "BASE64") {
                TMemoryStream buffer;
                TBase64DecodingStream stream(buffer);
                const std::string joined = JoinLines(lines);
                stream.Write(joined.data(), joined.size());
                lines = SplitLines(buffer.Data);
            }
            Text.insert(Text.end(), lines.begin(), lines.end());
        } else if (Has(type, "MULTIPART")) {
            // SplitMultipart flattens nested containers into one list in document order; the
            // reference has no nesting limit, and the generator only makes containers below depth
            // 4.
            std::vector<Lines> parts;
            SplitMultipart(parts, JoinLines(lines));
            for (Lines& part : parts)
                ParsePart(part);
        } else if (encoding == "X-UUENCODE" || !name.empty()) {
            StripHeaderBlock(lines);
            AddAttachment(lines, type, name, encoding);
        } else if (type == "MESSAGE/RFC822") {
            StripHeaderBlock(lines);
            ParsePart(lines);
        } else if (encoding == "BASE64" || encoding == "QUOTED-PRINTABLE") {
            StripHeaderBlock(lines);
            AddAttachment(lines, type, "", encoding);
        } else {
            StripHeaderBlock(lines);
            Text.insert(Text.end(), lines.begin(), lines.end());
        }
    }

    // Re-splits the joined text; a part without a multipart Content-Type is pushed whole, so
    // recursion ends at leaf parts.
    void SplitMultipart(std::vector<Lines>& parts, const std::string& text) {
        Lines l = SplitLines(text);
        const auto header = FindHeader("CONTENT-TYPE:", l);
        if (!header || !Has(UpperText(*header), "MULTIPART")) {
            parts.push_back(l);
            return;
        }
        StripHeaderBlock(l);
        // Delimiters are compared with whole lines, so a line with trailing blanks never matches.
        const std::string b = BoundaryOf(*header), e = b + "--";
        // Drops the preamble; with no delimiter at all, l empties and only one empty part is
        // pushed, which adds nothing.
        while (!l.empty() && l.front() != b)
            l.erase(l.begin());
        Lines p;
        // Starts at 1 to skip the opening delimiter; without a closing delimiter the loop runs to
        // the last line.
        std::size_t i = 1;
        while (i < l.size() && l[i] != e) {
            // A delimiter flushes the gathered part, and the line after it is taken as content
            // unchecked, so it is never itself a delimiter.
            if (l[i] == b) {
                SplitMultipart(parts, JoinLines(p));
                p.clear();
                ++i;
                if (i >= l.size())
                    break;
            }
            p.push_back(l[i]);
            ++i;
        }
        // The last part is flushed even if empty, e.g. after "--b" right before "--b--".
        SplitMultipart(parts, JoinLines(p));
    }

    // An unnamed file takes the subject as its name, e.g. "pic.of.day" with image/jpeg gives
    // "pic.of.jpeg", and html gives "Fwd: hello.html".
    void AddAttachment(Lines lines, const std::string& type, std::string name,
                       const std::string& encoding) {
        if (name.empty()) {
            name = Subject;
            if (type == "TEXT/HTML")
                name = ChangeFileExtension(name, ".html");
            else if (type == "IMAGE/JPEG")
                name = ChangeFileExtension(name, ".jpeg");
            else if (type == "IMAGE/GIF")
                name = ChangeFileExtension(name, ".gif");
        }
        // Removes backslash, slash, colon, star, question mark, quote, angle brackets and bar, so
        // "Fwd: hello.html" becomes "Fwd hello.html" and "a/b:c?*|.txt" becomes "abc.txt".
        for (char c : std::string("\\/:*?\"<>|"))
            name = RemoveChar(name, c);
        // Add gets only the name, so the content type the tests see follows the file name, not the
        // declared type: "r\xe9sum\xe9.txt" declared application/octet-stream comes out
        // text/plain.
        TAttachedFile& item = Files.Add(name);
        // Drops the last two characters of the joined lines; the table's expected contents show
        // CRLF between lines and none at the end.
        auto withoutFinalBreak = [](std::string s) {
            return s.empty() ? s : s.substr(0, s.size() - 2);
        };
        // Base64 and uuencode use the attachment's own decoders on EncodedLines, which are then
        // cleared so only the decoded content remains.
        if (encoding == "BASE64") {
            item.EncodedLines = lines;
            item.DecodeBase64();
            item.EncodedLines.clear();
        } else if (encoding == "X-UUENCODE") {
            item.EncodedLines = lines;
            item.DecodeUU();
            item.EncodedLines.clear();
        } else if (encoding == "QUOTED-PRINTABLE") {
            lines = SplitLines(QPDecode(JoinLines(lines)));
            item.Content.Data = withoutFinalBreak(JoinLines(lines));
        } else {
            item.Content.Data = withoutFinalBreak(JoinLines(lines));
        }
    }
};

// Random messages: nested multiparts and enclosed messages around text,
// html, encoded and uuencoded parts, with the damage real mail has.
class MessageMaker {
public:
    // A fixed seed makes every run produce the same messages, so a failure can be reproduced.
    explicit MessageMaker(unsigned seed) : random_(seed) {}

    // Subjects include empty, dotted and colon forms so that fallback file names exercise
    // extension changes and character removal.
    Lines Make() {
        Lines lines = {"From sender@example.org  Mon Jan  1 10:00:00 2001",
                       "Subject: " + Pick({"report", "Re: hello.world", "", "pic.of: day"})};
        Append(lines, Part(0));
        // Damage: a line lost, doubled, or blanks added to one.
        for (int damage = Number(0, 2); damage > 0 && !lines.empty(); --damage) {
            const std::size_t at = static_cast<std::size_t>(Number(0, int(lines.size()) - 1));
            switch (Number(0, 2)) {
            case 0:
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case 1:
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), lines[at]);
                break;
            default:
                lines[at] += "  ";
            }
        }
        return lines;
    }

private:
    std::mt19937 random_;
    // Never reset, so only the first container a maker builds uses b0, the one BodyLines can
    // imitate with its "--b0" line.
    int boundaries_ = 0;

    // Both ends are included, e.g. Number(0, 2) gives 0, 1 or 2.
    int Number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    // True with probability percent out of 100.
    bool Chance(int percent) { return Number(1, 100) <= percent; }
    // Each choice is equally likely.
    std::string Pick(std::initializer_list<const char*> choices) {
        return *(choices.begin() + Number(0, int(choices.size()) - 1));
    }
    static void Append(Lines& to, const Lines& from) {
        to.insert(to.end(), from.begin(), from.end());
    }

    // Zero to four lines from a pool that imitates quoted-printable, base64, uuencode markers,
    // delimiters and headers, to trip the parsing rules from inside bodies.
    Lines BodyLines() {
        Lines lines;
        for (int n = Number(0, 4); n > 0; --n)
            lines.push_back(Pick({"plain words", "", "  ", "Caf=E9 soft=", "a_b", "SGVsbG8K",
                                  "QUJD", "end", "--b0", "x: y", "begin 644 f.txt", "#86)C", "`",
                                  "begin 777 no.txt", "Content-Type: text/html"}));
        return lines;
    }

    // The begin line always has mode 644, so it is always found.
    Lines UUBlock() {
        Lines lines = {"begin 644 " + Pick({"a.txt", "b.zip", "c"})};
        // Each data line: 5% broken, else 20% a long "M" line, else a short valid line, a
        // backquote or a blank.
        for (int n = Number(0, 3); n > 0; --n)
            if (Chance(5))
                lines.push_back(Pick({"#86)c", "M86)C"})); // broken: "Oops..."
            else if (Chance(20))
                lines.push_back("M" + std::string(60, '!'));
            else
                lines.push_back(Pick({"#86)C", "`", ""}));
        // In 20% of blocks there is no end line; " END " still ends a block once trimmed, while
        // "`" does not.
        if (Chance(80))
            lines.push_back(Pick({"end", " END ", "`"}));
        return lines;
    }

    // At depth 4 and deeper only kinds 0 to 5 are drawn, so containers stop there and the
    // recursion ends.
    Lines Part(int depth) {
        Lines lines;
        const int kind = Number(0, depth < 4 ? 9 : 5);
        // A name parameter in 30% of parts, including an encoded word, forbidden characters and an
        // empty name.
        const std::string name =
            Chance(30) ? "; name=\"" + Pick({"n.txt", "=?x?Q?p=E9.gif?=", "a/b.zip", ""}) + "\""
                       : "";
        switch (kind) {
        case 0:
            lines = {"Content-Type: text/plain" + name};
            break;
        case 1:
            lines = {"Content-Type: text/html" + name};
            break;
        case 2:
            lines = {"Content-Type: " +
                         Pick({"text/plain", "application/pdf", "image/jpeg", "image/gif"}) + name,
                     "Content-Transfer-Encoding: " + Pick({"base64", "quoted-printable", "8bit"})};
            break;
        case 3:
            lines = {"Content-Type: application/octet-stream",
                     "Content-Disposition: attachment; filename=" + Pick({"x.bin", "\"y.html\""}),
                     "Content-Transfer-Encoding: " + Pick({"base64", "x-uuencode", "7bit"})};
            break;
        case 4:
            break; // no header block at all
        case 5:
            lines = {"Content-Type: text/plain", "Content-Transfer-Encoding: x-uuencode"};
            break;
        default: {
            // Kinds 6 to 8 make a multipart container and kind 9 an enclosed message; neither
            // reaches the body code below.
            if (kind == 9) {
                // The blank line ends the outer block, so "Subject: inner" comes first in the
                // enclosed part's own header block.
                lines = {"Content-Type: message/rfc822", "", "Subject: inner"};
                Append(lines, Part(depth + 1));
                return lines;
            }
            const std::string boundary = "b" + std::to_string(boundaries_++);
            // 30% of containers fold the boundary onto a tab-indented continuation line.
            if (Chance(30))
                lines = {"Content-Type: multipart/mixed;", "\tboundary=\"" + boundary + "\""};
            else
                lines = {"Content-Type: multipart/" + Pick({"mixed", "alternative"}) +
                         "; boundary=" + boundary};
            lines.push_back("");
            if (Chance(50))
                lines.push_back("preamble");
            for (int n = Number(0, 3); n > 0; --n) {
                // 10% of delimiters have a trailing blank and so count as content.
                lines.push_back(Chance(90) ? "--" + boundary : "--" + boundary + " ");
                Append(lines, Part(depth + 1));
            }
            // 20% of containers have no closing delimiter, and their last part runs to the end.
            if (Chance(80))
                lines.push_back("--" + boundary + "--");
            if (Chance(50))
                lines.push_back("epilogue");
            return lines;
        }
        }
        // The blank line ends the header block; kind 4 has no header lines, so its body starts
        // right after it.
        lines.push_back("");
        Append(lines, kind == 5 || Chance(20) ? UUBlock() : BodyLines());
        if (Chance(30))
            Append(lines, UUBlock());
        Append(lines, BodyLines());
        return lines;
    }
};

// The parser and the reference must agree on the outcome, the text and the files, also for what is
// left after an "Oops...".
TEST(ParseRawMail, MatchesTheRulesAsTheyStandOnGeneratedMessages) {
    MessageMaker maker(4242);
    int oops = 0, files = 0, text = 0;
    // Four thousand messages from seed 4242; the source is printed on the first mismatch.
    for (int i = 0; i < 4000; ++i) {
        const Lines lines = maker.Make();
        TQebMsg message;
        const bool parsed = ParseOrOops(message, lines);
        ReferenceParser reference;
        // The subject is taken from the parser after its parse, because the reference needs it for
        // file names but reads no headers.
        reference.Subject = message.Subject;
        bool referenceParsed = true;
        try {
            reference.Parse(lines);
        } catch (const std::runtime_error&) {
            referenceParsed = false;
        }
        const std::string source = ::testing::PrintToString(JoinLines(lines));
        ASSERT_EQ(parsed, referenceParsed) << source;
        ASSERT_EQ(message.Text, reference.Text) << source;
        ASSERT_EQ(FilesOf(message.AttachedFiles), FilesOf(reference.Files)) << source;
        oops += !parsed;
        files += message.AttachedFiles.Count() > 0;
        text += !message.Text.empty();
    }
    // The generated messages reach every outcome often.
    EXPECT_GT(oops, 100);
    // Minimum counts ensure the generator keeps producing failures, attachments and text; a change
    // to MessageMaker that drops any of these below its minimum fails here.
    EXPECT_GT(files, 1000);
    EXPECT_GT(text, 1000);
}

// Everything a parse leaves in the object, for comparing two parses.
std::string SnapshotOf(TQebMsg& message, bool parsed) {
    // The parse flag, RawMail, Headers, Text, twelve header fields and the files in one string, so
    // equal strings mean equal state.
    std::ostringstream out;
    out << parsed;
    for (const Lines* lines : {&message.RawMail, &message.Headers, &message.Text})
        out << ::testing::PrintToString(*lines);
    for (Field field :
         {&TQebMsg::From, &TQebMsg::Sender, &TQebMsg::MessageID, &TQebMsg::InReplyTo,
          &TQebMsg::ReturnPath, &TQebMsg::ReplyTo, &TQebMsg::SendTo, &TQebMsg::CC, &TQebMsg::Date,
          &TQebMsg::Subject, &TQebMsg::ContentType, &TQebMsg::ContentTransferEncoding})
        out << '|' << ::testing::PrintToString(message.*field);
    for (const File& file : FilesOf(message.AttachedFiles))
        out << file;
    return out.str();
}

// Seed 777, 2000 generated sources and three hand-made ones, each parsed with RawMail kept and
// cleared.
TEST(ParseRawText, LeavesWhatParsingTheSplitLinesLeaves) {
    MessageMaker maker(777);
    std::vector<std::string> sources;
    for (int i = 0; i < 2000; ++i)
        sources.push_back(JoinLines(maker.Make()));
    // A blank line of spaces inside the header block, and a broken block.
    sources.push_back("Subject: s\r\n  \r\nX-After: a\r\n\r\nbody\r\n");
    // A tab-only line inside the header block, after a line-of-spaces case; both must end or
    // continue the header block the same way in both paths.
    sources.push_back(
        "Subject: s\n\t\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b--\n");
    sources.push_back("Subject: broken\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\n"
                      "first\n--b\n\nbegin 644 bad.bin\n#86)c\nend\n--b--\n");
    int oops = 0;
    for (const std::string& source : sources) {
        for (bool keep : {false, true}) {
            TQebMsg fromLines, fromText;
            // The chained assignment sets both objects the same way.
            fromLines.ClearRawMailAfterParse = fromText.ClearRawMailAfterParse = !keep;
            const bool linesParsed = ParseOrOops(fromLines, SplitLines(source));
            bool textParsed = true;
            try {
                fromText.ParseRawText(source);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Oops...");
                textParsed = false;
            }
            // Snapshots include RawMail, so both paths must also agree on what is kept after an
            // "Oops...".
            ASSERT_EQ(SnapshotOf(fromText, textParsed), SnapshotOf(fromLines, linesParsed))
                << ::testing::PrintToString(source);
            oops += !linesParsed;
        }
    }
    // Over 50 failures across the parses, so the failure path is actually compared.
    EXPECT_GT(oops, 50);
}

// --- Messages that once broke a parser: no crash, no hang, only "Oops..." ---------

TEST(ParseRawMail, HostileFixturesParseOrRaiseOops) {
    // Every file in the folder is parsed; any result is accepted as long as the only error is
    // "Oops...".
    const std::filesystem::path folder = TARNIX_TEST_DATA "/message/hostile";
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // Binary mode keeps the bytes as stored, with no newline translation.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        TQebMsg message;
        // Names the file in any failure message from this iteration.
        SCOPED_TRACE(entry.path().filename().string());
        ParseOrOops(message, SplitLines(bytes.str()));
        ++count;
    }
    // Fails when no fixture was read, e.g. an empty folder.
    EXPECT_GT(count, 0);
}

} // namespace
