// MD5: the test suite of RFC 1321, and agreement with libcrypto's MD5 for
// every length around the block and padding edges, fed whole and in pieces.
#include "platform/core/md5.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>

namespace {

// Reference digest from libcrypto's EVP interface. Each byte becomes two lowercase hex digits,
// high nibble first, so "abc" gives the RFC's 900150983cd24fb0d6963f7d28e17f72.
std::string referenceHex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // EVP_MAX_MD_SIZE fits any digest, and length comes back as the 16 bytes that MD5 gives.
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

TEST(Md5, GivesTheDigestsOfTheRfcTestSuite) {
    const std::pair<const char*, const char*> rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : rows)
        EXPECT_EQ(platform::Md5Hex(text), digest) << text;
}

TEST(Md5, AgreesWithLibcryptoAtEveryLengthWholeAndInPieces) {
    std::mt19937 random(42);
    std::string bytes;
    // Lengths 0 to 300 span several 64-byte blocks and both sides of each padding edge, where 56
    // or more bytes past a block boundary push the length field into an extra block.
    for (std::size_t length = 0; length <= 300; ++length) {
        SCOPED_TRACE(length);
        // bytes grows by one random byte at the end of each round, so every round hashes the
        // previous input with one more byte.
        const std::string expected = referenceHex(bytes);
        EXPECT_EQ(platform::Md5Hex(bytes), expected);
        // In pieces of 1 to 70 bytes, crossing the 64-byte blocks anywhere.
        platform::Md5 md5;
        for (std::size_t at = 0; at < bytes.size();) {
            // Each piece is 1 to 70 bytes, cut short to what is left, so single-byte pieces and
            // pieces longer than a block both occur.
            std::size_t piece = std::min<std::size_t>(bytes.size() - at, 1 + random() % 70);
            md5.Update(std::string_view(bytes).substr(at, piece));
            at += piece;
        }
        const auto digest = md5.Finish();
        // 33 characters: 32 hex digits and the NUL. Each snprintf writes two digits and a NUL,
        // which the next call then overwrites.
        char hex[33];
        for (int i = 0; i < 16; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", digest[static_cast<std::size_t>(i)]);
        EXPECT_EQ(hex, expected);
        bytes += static_cast<char>(random());
    }
}

} // namespace
