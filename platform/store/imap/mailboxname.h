#pragma once
// Mailbox names as IMAP writes them: modified UTF-7 (RFC 3501, 5.1.3). The
// store shows and takes folder names as UTF-8; the server knows them in
// this 7-bit form ("Entw&APw-rfe" for "Entwürfe").
#include <string>
#include <string_view>

namespace platform::imap {

// False for text that is not UTF-8.
bool EncodeMailboxName(std::string_view utf8, std::string& mutf7);
// False for a name that is not modified UTF-7 (the caller may show it as it is).
bool DecodeMailboxName(std::string_view mutf7, std::string& utf8);

} // namespace platform::imap
