/*
 * Computes MD5 step by step. Update gathers input into 64-byte blocks: whole blocks go straight to
 * Block, and a partial one waits in buffer_. Finish pads what is left, appends the message length
 * in bits and writes out the four state words. Block is the only place the state changes; it adds
 * the result of 64 mixing steps over one block to the running state. An Md5 takes any number of
 * Update calls and then one Finish. Md5Hex runs that sequence once and spells the digest in
 * hexadecimal.
 */
#include "md5.h"

#include <cstring>

namespace platform {
namespace {

// The shift counts come only from the step table in Block and lie between 4 and 23, so neither
// shift ever reaches 32 bits.
inline std::uint32_t rotateLeft(std::uint32_t x, std::uint32_t n) {
    return (x << n) | (x >> (32 - n));
}

} // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

// The four rounds written out, as RFC 1321 gives them: a loop with a branch
// per step costs half again as much, and every classified message is hashed.
#define TARNIX_MD5_STEP(f, a, b, c, d, x, s, t)                                                    \
    a += f(b, c, d) + (x) + (t);                                                                   \
    a = rotateLeft(a, s) + b

namespace {

// Picks, bit by bit, y where x has a one and z where it has a zero; the xor form needs one
// operation fewer than the and-or form.
inline std::uint32_t md5F(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return z ^ (x & (y ^ z));
}
// The same choice as md5F with z as the selector: x where z has a one, y where it has a zero.
inline std::uint32_t md5G(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return y ^ (z & (x ^ y));
}
inline std::uint32_t md5H(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return x ^ y ^ z;
}
inline std::uint32_t md5I(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return y ^ (x | ~z);
}

} // namespace

void Md5::Block(const std::uint8_t* block) {
    std::uint32_t m[16];
    // The 16 words are read least significant byte first whatever the host's byte order, so the
    // bytes "abcd" give 0x64636261.
    for (int i = 0; i < 16; ++i)
        m[i] = static_cast<std::uint32_t>(block[4 * i]) |
               static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 16 |
               static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

    TARNIX_MD5_STEP(md5F, a, b, c, d, m[0], 7, 0xd76aa478);
    TARNIX_MD5_STEP(md5F, d, a, b, c, m[1], 12, 0xe8c7b756);
    TARNIX_MD5_STEP(md5F, c, d, a, b, m[2], 17, 0x242070db);
    TARNIX_MD5_STEP(md5F, b, c, d, a, m[3], 22, 0xc1bdceee);
    TARNIX_MD5_STEP(md5F, a, b, c, d, m[4], 7, 0xf57c0faf);
    TARNIX_MD5_STEP(md5F, d, a, b, c, m[5], 12, 0x4787c62a);
    TARNIX_MD5_STEP(md5F, c, d, a, b, m[6], 17, 0xa8304613);
    TARNIX_MD5_STEP(md5F, b, c, d, a, m[7], 22, 0xfd469501);
    TARNIX_MD5_STEP(md5F, a, b, c, d, m[8], 7, 0x698098d8);
    TARNIX_MD5_STEP(md5F, d, a, b, c, m[9], 12, 0x8b44f7af);
    TARNIX_MD5_STEP(md5F, c, d, a, b, m[10], 17, 0xffff5bb1);
    TARNIX_MD5_STEP(md5F, b, c, d, a, m[11], 22, 0x895cd7be);
    TARNIX_MD5_STEP(md5F, a, b, c, d, m[12], 7, 0x6b901122);
    TARNIX_MD5_STEP(md5F, d, a, b, c, m[13], 12, 0xfd987193);
    TARNIX_MD5_STEP(md5F, c, d, a, b, m[14], 17, 0xa679438e);
    TARNIX_MD5_STEP(md5F, b, c, d, a, m[15], 22, 0x49b40821);

    TARNIX_MD5_STEP(md5G, a, b, c, d, m[1], 5, 0xf61e2562);
    TARNIX_MD5_STEP(md5G, d, a, b, c, m[6], 9, 0xc040b340);
    TARNIX_MD5_STEP(md5G, c, d, a, b, m[11], 14, 0x265e5a51);
    TARNIX_MD5_STEP(md5G, b, c, d, a, m[0], 20, 0xe9b6c7aa);
    TARNIX_MD5_STEP(md5G, a, b, c, d, m[5], 5, 0xd62f105d);
    TARNIX_MD5_STEP(md5G, d, a, b, c, m[10], 9, 0x02441453);
    TARNIX_MD5_STEP(md5G, c, d, a, b, m[15], 14, 0xd8a1e681);
    TARNIX_MD5_STEP(md5G, b, c, d, a, m[4], 20, 0xe7d3fbc8);
    TARNIX_MD5_STEP(md5G, a, b, c, d, m[9], 5, 0x21e1cde6);
    TARNIX_MD5_STEP(md5G, d, a, b, c, m[14], 9, 0xc33707d6);
    TARNIX_MD5_STEP(md5G, c, d, a, b, m[3], 14, 0xf4d50d87);
    TARNIX_MD5_STEP(md5G, b, c, d, a, m[8], 20, 0x455a14ed);
    TARNIX_MD5_STEP(md5G, a, b, c, d, m[13], 5, 0xa9e3e905);
    TARNIX_MD5_STEP(md5G, d, a, b, c, m[2], 9, 0xfcefa3f8);
    TARNIX_MD5_STEP(md5G, c, d, a, b, m[7], 14, 0x676f02d9);
    TARNIX_MD5_STEP(md5G, b, c, d, a, m[12], 20, 0x8d2a4c8a);

    TARNIX_MD5_STEP(md5H, a, b, c, d, m[5], 4, 0xfffa3942);
    TARNIX_MD5_STEP(md5H, d, a, b, c, m[8], 11, 0x8771f681);
    TARNIX_MD5_STEP(md5H, c, d, a, b, m[11], 16, 0x6d9d6122);
    TARNIX_MD5_STEP(md5H, b, c, d, a, m[14], 23, 0xfde5380c);
    TARNIX_MD5_STEP(md5H, a, b, c, d, m[1], 4, 0xa4beea44);
    TARNIX_MD5_STEP(md5H, d, a, b, c, m[4], 11, 0x4bdecfa9);
    TARNIX_MD5_STEP(md5H, c, d, a, b, m[7], 16, 0xf6bb4b60);
    TARNIX_MD5_STEP(md5H, b, c, d, a, m[10], 23, 0xbebfbc70);
    TARNIX_MD5_STEP(md5H, a, b, c, d, m[13], 4, 0x289b7ec6);
    TARNIX_MD5_STEP(md5H, d, a, b, c, m[0], 11, 0xeaa127fa);
    TARNIX_MD5_STEP(md5H, c, d, a, b, m[3], 16, 0xd4ef3085);
    TARNIX_MD5_STEP(md5H, b, c, d, a, m[6], 23, 0x04881d05);
    TARNIX_MD5_STEP(md5H, a, b, c, d, m[9], 4, 0xd9d4d039);
    TARNIX_MD5_STEP(md5H, d, a, b, c, m[12], 11, 0xe6db99e5);
    TARNIX_MD5_STEP(md5H, c, d, a, b, m[15], 16, 0x1fa27cf8);
    TARNIX_MD5_STEP(md5H, b, c, d, a, m[2], 23, 0xc4ac5665);

    TARNIX_MD5_STEP(md5I, a, b, c, d, m[0], 6, 0xf4292244);
    TARNIX_MD5_STEP(md5I, d, a, b, c, m[7], 10, 0x432aff97);
    TARNIX_MD5_STEP(md5I, c, d, a, b, m[14], 15, 0xab9423a7);
    TARNIX_MD5_STEP(md5I, b, c, d, a, m[5], 21, 0xfc93a039);
    TARNIX_MD5_STEP(md5I, a, b, c, d, m[12], 6, 0x655b59c3);
    TARNIX_MD5_STEP(md5I, d, a, b, c, m[3], 10, 0x8f0ccc92);
    TARNIX_MD5_STEP(md5I, c, d, a, b, m[10], 15, 0xffeff47d);
    TARNIX_MD5_STEP(md5I, b, c, d, a, m[1], 21, 0x85845dd1);
    TARNIX_MD5_STEP(md5I, a, b, c, d, m[8], 6, 0x6fa87e4f);
    TARNIX_MD5_STEP(md5I, d, a, b, c, m[15], 10, 0xfe2ce6e0);
    TARNIX_MD5_STEP(md5I, c, d, a, b, m[6], 15, 0xa3014314);
    TARNIX_MD5_STEP(md5I, b, c, d, a, m[13], 21, 0x4e0811a1);
    TARNIX_MD5_STEP(md5I, a, b, c, d, m[4], 6, 0xf7537e82);
    TARNIX_MD5_STEP(md5I, d, a, b, c, m[11], 10, 0xbd3af235);
    TARNIX_MD5_STEP(md5I, c, d, a, b, m[2], 15, 0x2ad7d2bb);
    TARNIX_MD5_STEP(md5I, b, c, d, a, m[9], 21, 0xeb86d391);

    // The block's result is added into the state rather than stored over it, so every block
    // depends on all the blocks before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

#undef TARNIX_MD5_STEP

// length_ counts every byte on arrival, before any buffering, so Finish sees the full message
// length. An empty view changes nothing.
void Md5::Update(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t n = bytes.size();
    length_ += n;
    // A partly filled buffer is topped up first. If the input still does not complete it,
    // everything stays buffered and no block runs.
    if (buffered_ > 0) {
        std::size_t take = std::min(n, buffer_.size() - buffered_);
        std::memcpy(buffer_.data() + buffered_, p, take);
        buffered_ += take;
        p += take;
        n -= take;
        if (buffered_ < buffer_.size())
            return;
        Block(buffer_.data());
        buffered_ = 0;
    }
    // Whole blocks are hashed straight from the input without a copy; the rest, 0 to 63 bytes,
    // waits in buffer_ for the next call.
    for (; n >= 64; p += 64, n -= 64)
        Block(p);
    std::memcpy(buffer_.data(), p, n);
    buffered_ = n;
}

Md5::Digest Md5::Finish() {
    // Taken before the padding, since the Update calls below also add to length_.
    const std::uint64_t bits = length_ * 8;
    // A one bit, zeros up to 56 bytes into a block, then the length in bits.
    std::uint8_t padding[72] = {0x80};
    // The padding stops 8 bytes short of a block boundary so that the length completes the block.
    // With 3 bytes buffered it is 53 bytes: 3 + 53 + 8 = 64. With 60 buffered, byte 56 is already
    // passed, so it is 60 bytes: 60 + 60 + 8 = 128, two blocks.
    std::size_t padLength = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
    Update(std::string_view(reinterpret_cast<const char*>(padding), padLength));
    std::uint8_t size[8];
    // The bit count goes least significant byte first.
    for (int i = 0; i < 8; ++i)
        size[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    Update(std::string_view(reinterpret_cast<const char*>(size), 8));
    Digest digest;
    // Each state word is written least significant byte first, state_[0] leading.
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k)
            digest[static_cast<std::size_t>(4 * i + k)] =
                static_cast<std::uint8_t>(state_[static_cast<std::size_t>(i)] >> (8 * k));
    return digest;
}

std::string Md5Hex(std::string_view bytes) {
    Md5 md5;
    md5.Update(bytes);
    const Md5::Digest digest = md5.Finish();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(32, '0');
    // The high nibble comes before the low one, so a byte 0xa5 becomes "a5".
    for (std::size_t i = 0; i < 16; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    return text;
}

} // namespace platform
