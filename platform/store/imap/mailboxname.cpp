/*
 * Converts folder names between UTF-8 and the modified UTF-7 form IMAP uses, and touches the
 * output argument only when the whole input converts. Encoding copies printable ASCII as it is and
 * writes "&" as "&-". Every other code point becomes UTF-16 units, which flushShifted writes as
 * one "&...-" run of six-bit symbols from kAlphabet. Decoding reverses this and rejects runs with
 * stray bits, an odd byte count, unpaired surrogates or printable ASCII, none of which the encoder
 * writes, so each name has only one accepted spelling.
 */
#include "platform/store/imap/mailboxname.h"

#include <cstdint>
#include <vector>

namespace platform::imap {
namespace {

// The 64 symbols of a shifted run, in index order.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Inverse of kAlphabet; -1 for any other character, including "-", which is why the first "-"
// after "&" always ends a run.
int alphabetIndex(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == ',')
        return 63;
    return -1;
}

// Space through "~" stands for itself; every other byte is shifted.
bool printable(unsigned char c) {
    return c >= 0x20 && c <= 0x7e;
}

// The next code point of UTF-8 text; false for a malformed sequence.
bool nextCodePoint(std::string_view text, std::size_t& i, char32_t& point) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    // The lead byte gives the count of continuation bytes; a stray continuation byte or a lead of
    // 0xF8 and up gets -1.
    int extra = lead < 0x80             ? 0
                : (lead & 0xE0) == 0xC0 ? 1
                : (lead & 0xF0) == 0xE0 ? 2
                : (lead & 0xF8) == 0xF0 ? 3
                                        : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size())
        return false;
    // Keeps the payload bits of the lead: for a two-byte lead, 0x3F >> 1 leaves five bits; for a
    // four-byte lead, three.
    point = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        unsigned char next = byte(i + static_cast<std::size_t>(k));
        if ((next & 0xC0) != 0x80)
            return false;
        point = (point << 6) | (next & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (such as a two-byte sequence below 0x80), values past U+10FFFF and
    // UTF-16 surrogates, so only Unicode scalar values reach the encoder.
    if (point < kMin[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return false;
    i += static_cast<std::size_t>(extra) + 1;
    return true;
}

void appendUtf8(std::string& out, char32_t point) {
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (point >> 6)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

// Writes the units big-endian, six bits per symbol, and zero-pads the last partial symbol. For
// example, the single unit 0x00FC gives bytes 00 FC, then symbols "A" and "P", then "w" from the
// four bits left over padded by two zeros: "&APw-". Only the low count bits of bits are read, so
// older bits shifted out of the 32 do no harm.
void flushShifted(std::vector<std::uint16_t>& units, std::string& out) {
    if (units.empty())
        return;
    out.push_back('&');
    std::uint32_t bits = 0;
    int count = 0;
    for (std::uint16_t unit : units) {
        for (int shift : {8, 0}) {
            bits = (bits << 8) | ((unit >> shift) & 0xFF);
            count += 8;
            while (count >= 6) {
                count -= 6;
                out.push_back(kAlphabet[(bits >> count) & 0x3F]);
            }
        }
    }
    if (count > 0)
        out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
    out.push_back('-');
    units.clear();
}

} // namespace

bool EncodeMailboxName(std::string_view utf8, std::string& mutf7) {
    std::string out;
    std::vector<std::uint16_t> shifted;
    for (std::size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (printable(c)) {
            // A printable byte closes any open run before it, so "ü&" becomes "&APw-&-".
            flushShifted(shifted, out);
            out += c == '&' ? std::string("&-") : std::string(1, static_cast<char>(c));
            ++i;
            continue;
        }
        char32_t point = 0;
        // Malformed UTF-8 stops the whole conversion; mutf7 keeps its old value.
        if (!nextCodePoint(utf8, i, point))
            return false;
        // Code points beyond U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
        // which gives 0xD83D and 0xDE00.
        if (point >= 0x10000) {
            point -= 0x10000;
            shifted.push_back(static_cast<std::uint16_t>(0xD800 + (point >> 10)));
            shifted.push_back(static_cast<std::uint16_t>(0xDC00 + (point & 0x3FF)));
        } else {
            shifted.push_back(static_cast<std::uint16_t>(point));
        }
    }
    flushShifted(shifted, out);
    mutf7 = std::move(out);
    return true;
}

bool DecodeMailboxName(std::string_view mutf7, std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < mutf7.size();) {
        auto c = static_cast<unsigned char>(mutf7[i]);
        if (!printable(c))
            return false;
        if (c != '&') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // A "&" with no "-" after it anywhere means the name is not modified UTF-7.
        std::size_t dash = mutf7.find('-', i + 1);
        if (dash == std::string_view::npos)
            return false;
        if (dash == i + 1) {
            out.push_back('&');
            i = dash + 1;
            continue;
        }
        std::uint32_t bits = 0;
        int count = 0;
        std::vector<std::uint16_t> units;
        std::uint16_t pending = 0;
        bool half = false;
        for (std::size_t k = i + 1; k < dash; ++k) {
            int index = alphabetIndex(mutf7[k]);
            if (index < 0)
                return false;
            // Each symbol adds six bits; whenever eight are ready they form a byte, and each two
            // bytes in a row form one big-endian UTF-16 unit.
            bits = (bits << 6) | static_cast<std::uint32_t>(index);
            count += 6;
            if (count >= 8) {
                count -= 8;
                auto byte = static_cast<std::uint8_t>((bits >> count) & 0xFF);
                if (!half) {
                    pending = static_cast<std::uint16_t>(byte << 8);
                    half = true;
                } else {
                    units.push_back(static_cast<std::uint16_t>(pending | byte));
                    half = false;
                }
            }
        }
        // Leftover bits must be zero padding of less than one byte.
        if (half || count >= 6 || (bits & ((1u << count) - 1)) != 0)
            return false;
        // Units are joined back into code points: a high surrogate must be followed directly by a
        // low one, and a lone low surrogate fails.
        for (std::size_t u = 0; u < units.size(); ++u) {
            char32_t point = units[u];
            if (point >= 0xD800 && point <= 0xDBFF) {
                if (u + 1 >= units.size() || units[u + 1] < 0xDC00 || units[u + 1] > 0xDFFF)
                    return false;
                // Inverse of the encoder's split: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) +
                // 0x200 = U+1F600.
                point = 0x10000 + ((point - 0xD800) << 10) + (units[++u] - 0xDC00);
            } else if (point >= 0xDC00 && point <= 0xDFFF) {
                return false;
            } else if (point < 0x80 && printable(static_cast<unsigned char>(point))) {
                return false; // printable ASCII must stand for itself
            }
            appendUtf8(out, point);
        }
        i = dash + 1;
    }
    utf8 = std::move(out);
    return true;
}

} // namespace platform::imap
