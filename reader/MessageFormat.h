#pragma once
// What the mail reader shows of one stored message, made from its source
// without any widget: the list row (sender, subject, date), the header text
// of the properties window, and the HTML of the preview pane.
//
// Texts stay 8-bit as the message has them (encoded words are decoded, no
// character set is converted); the windows turn them into display text with
// DisplayText. The one exception is a sender in ISO-2022-JP, converted to
// UTF-8 before its name and address are cut out.
#include <cstdint>
#include <ctime>
#include <string>

#include <QString>

namespace reader {

struct MessageSummary {
    std::uint32_t id = 0;
    std::string from;    // the sender's display name, else the address
    std::string address; // the sender's address, without angle brackets
    std::string subject;
    std::string dateText; // the Date header in the list's form, "" when unreadable
    std::time_t time = 0; // for sorting; 0 when the date is unreadable
    std::size_t size = 0; // bytes of the source
};

// The row of a message in the list.
MessageSummary SummarizeMessage(std::uint32_t id, const std::string& source);

// The header block as it stands (up to the first empty line), lines ending in
// CR LF.
std::string HeaderText(const std::string& source);

// The HTML the preview pane shows, as the inner HTML of a document body: the
// message's HTML part when it has one (what lies inside its body element, or
// all of it without one), else its text with "<", ">", "&" and '"' escaped
// and every line ended by "<BR>" and CR LF.
std::string BodyHtml(const std::string& source);

// "yyyy-mm-dd hh:mm" in local time.
std::string FormatListDate(std::time_t time);

// An 8-bit text for the screen: converted from ISO-2022-JP when it is that
// (see platform/core/iso2022.h), UTF-8 when it is valid UTF-8, else Latin-1.
QString DisplayText(const std::string& text);

} // namespace reader
