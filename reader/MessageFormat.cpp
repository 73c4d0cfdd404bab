/*
 * Builds what the reader shows of one raw message without any widget: the list-row summary, the
 * properties header text and the preview HTML, and turns stored 8-bit texts into screen text.
 * HeaderLines feeds both SummarizeMessage and HeaderText, so the header block ends at the same
 * empty line in each. BodyHtml parses the whole message with TQebMsg and prefers its HTML part to
 * its text.
 */
#include "reader/MessageFormat.h"

#include "message/MimeHeaders.h"
#include "message/QebMsg.h"
#include "message/TextLines.h"
#include "platform/core/iso2022.h"

#include <QDateTime>
#include <QStringDecoder>
#include <optional>
#include <vector>

namespace reader {
namespace {

// The lines of the header block, without the empty line that ends it.
std::vector<std::string> HeaderLines(const std::string& source) {
    std::vector<std::string> lines;
    // ForEachLine offers no way to stop early, so this flag makes every line after the empty one a
    // no-op; a source with no empty line is all header.
    bool ended = false;
    ForEachLine(source, [&](std::string_view line) {
        if (ended)
            return;
        if (line.empty()) {
            ended = true;
            return;
        }
        lines.emplace_back(line);
    });
    return lines;
}

// The value of a header line found by FindHeader ("Subject: text").
std::string ValueOf(const std::optional<std::string>& header) {
    // A missing header and a line without a colon both give an empty value; "Subject:  Hi " gives
    // "Hi".
    if (!header)
        return {};
    const std::size_t colon = header->find(':');
    return TrimText(colon == std::string::npos ? std::string_view()
                                               : std::string_view(*header).substr(colon + 1));
}

std::time_t ParseDate(std::string text) {
    // A trailing comment, "(CET)", is not part of the date.
    if (const std::size_t open = text.find('('); open != std::string::npos)
        text.erase(open);
    const QDateTime date =
        QDateTime::fromString(QString::fromLatin1(TrimText(text)), Qt::RFC2822Date);
    // An unreadable date yields 0, which SummarizeMessage takes as no date at all.
    return date.isValid() ? static_cast<std::time_t>(date.toSecsSinceEpoch()) : 0;
}

void AppendEscaped(std::string& html, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '<':
            html += "&lt;";
            break;
        case '>':
            html += "&gt;";
            break;
        case '&':
            html += "&amp;";
            break;
        case '"':
            html += "&quot;";
            break;
        // Every other byte, 8-bit ones included, is copied unchanged.
        default:
            html += c;
        }
    }
}

// What lies inside the body element, letter case of the tags ignored.
std::string InsideBody(const std::string& html) {
    // Only the tags are searched in the upper-case copy; the slices come from the original, so the
    // content keeps its letter case.
    const std::string upper = UpperText(html);
    std::size_t open = upper.find("<BODY");
    if (open == std::string::npos)
        return html;
    const std::size_t start = upper.find('>', open);
    if (start == std::string::npos)
        return html;
    const std::size_t end = upper.rfind("</BODY");
    // Without a closing tag, or with one before the opening tag's end, everything after the
    // opening tag is kept; "<body x>Hi</body>" gives "Hi".
    if (end == std::string::npos || end < start)
        return html.substr(start + 1);
    return html.substr(start + 1, end - start - 1);
}

} // namespace

MessageSummary SummarizeMessage(std::uint32_t id, const std::string& source) {
    MessageSummary summary;
    summary.id = id;
    summary.size = source.size();
    const std::vector<std::string> lines = HeaderLines(source);
    // The three results come back in the order asked: From, Subject, Date.
    const auto found = FindHeaders({"FROM:", "SUBJECT:", "DATE:"}, lines);
    // The first address of the From line.
    std::string from = DecodeEncodedWords(ValueOf(found[0]));
    // ISO-2022-JP letters use the bytes of quotes, brackets and the escape
    // that the name and address are cut out by: such a sender is converted
    // first.
    if (auto converted = platform::Iso2022JpToUtf8(from))
        from = std::move(*converted);
    // Cuts a second sender off: in "A <x>, B <y>" the comma follows the first '>' and goes, while
    // in "\"Doe, J\" <x>" it precedes '>' and stays.
    if (const std::size_t comma = from.find(',');
        comma != std::string::npos && from.find('<') != std::string::npos && comma > from.find('>'))
        from.erase(comma);
    summary.address = StripQuotes(RemoveChar(RemoveChar(AddressOf(from), '<'), '>'));
    summary.address = TrimText(summary.address);
    // With no display name the list shows the address instead.
    summary.from = StripQuotes(DisplayNameOf(from));
    if (summary.from.empty())
        summary.from = summary.address;
    summary.subject = DecodeEncodedWords(ValueOf(found[1]));
    summary.time = ParseDate(ValueOf(found[2]));
    // dateText stays empty whenever the date could not be parsed.
    if (summary.time != 0)
        summary.dateText = FormatListDate(summary.time);
    return summary;
}

std::string HeaderText(const std::string& source) {
    std::string text;
    for (const std::string& line : HeaderLines(source)) {
        text += line;
        text += "\r\n";
    }
    return text;
}

std::string BodyHtml(const std::string& source) {
    TQebMsg message;
    try {
        message.ParseRawText(source);
    } catch (const std::exception&) {
        // A broken uuencoded block ends the parse; what was read is shown.
    }
    // The first text/html part found wins; other parts are never shown.
    for (int i = 0; i < message.AttachedFiles.Count(); ++i) {
        TAttachedFile& part = message.AttachedFiles.Items(i);
        if (part.ContentType == "text/html") {
            return InsideBody(part.Content.Data);
        }
    }
    std::string html;
    for (const std::string& line : message.Text) {
        AppendEscaped(html, line);
        html += "<BR>\r\n";
    }
    return html;
}

std::string FormatListDate(std::time_t time) {
    return QDateTime::fromSecsSinceEpoch(time)
        .toLocalTime()
        .toString(QStringLiteral("yyyy-MM-dd HH:mm"))
        .toStdString();
}

QString DisplayText(const std::string& text) {
    if (auto japanese = platform::Iso2022JpToUtf8(text))
        return QString::fromStdString(*japanese);
    // Stateless strict decoding sets hasError on any invalid sequence, so Latin-1, which accepts
    // every byte, serves as the fallback.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = utf8.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    if (!utf8.hasError())
        return decoded;
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace reader
