// Mailbox names between UTF-8 and modified UTF-7.
#include "platform/store/imap/mailboxname.h"

#include <gtest/gtest.h>

using platform::imap::DecodeMailboxName;
using platform::imap::EncodeMailboxName;

namespace {

// One name in both forms. Each pair is checked in both directions.
struct Pair {
    const char* utf8;
    const char* mutf7;
};

TEST(MailboxName, EncodesAndDecodesBothWays) {
    // The pairs cover plain ASCII kept as is, "&" written as "&-", non-ASCII runs shifted between
    // "&" and "-", a path with several shifted runs, and a character outside the basic plane.
    const Pair pairs[] = {
        {"INBOX", "INBOX"},
        {"Spam (filtered)", "Spam (filtered)"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"Entwürfe", "Entw&APw-rfe"},
        {"日本語", "&ZeVnLIqe-"},
        {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"😀", "&2D3eAA-"},
        {"Ünïcödé", "&ANw-n&AO8-c&APY-d&AOk-"},
    };
    for (const Pair& pair : pairs) {
        std::string encoded, decoded;
        ASSERT_TRUE(EncodeMailboxName(pair.utf8, encoded)) << pair.utf8;
        EXPECT_EQ(encoded, pair.mutf7);
        ASSERT_TRUE(DecodeMailboxName(pair.mutf7, decoded)) << pair.mutf7;
        EXPECT_EQ(decoded, pair.utf8);
    }
}

TEST(MailboxName, RefusesWhatIsNotItsForm) {
    // Decoding must fail on these: an unterminated shift, other malformed shifted runs, raw 8-bit
    // bytes and a control character.
    for (const char* bad : {"&ZeVn", "&AGE-", "&2D0-", "&3gA-", "&ZeV*-", "caf\xc3\xa9", "a\tb"}) {
        std::string decoded;
        EXPECT_FALSE(DecodeMailboxName(bad, decoded)) << bad;
    }
    // Encoding must fail on byte sequences that are not valid UTF-8, one of them cut short.
    for (const char* bad : {"\xff", "caf\xc3", "\xed\xa0\x80"}) {
        std::string encoded;
        EXPECT_FALSE(EncodeMailboxName(bad, encoded)) << bad;
    }
}

} // namespace
