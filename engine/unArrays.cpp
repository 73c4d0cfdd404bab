#include "unArrays.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Up to this many entries a scan from the first is faster than a hash lookup
// (and a header map rarely holds more: building the index would cost more
// than it saves).
constexpr std::size_t kLinearScanLimit = 64;

bool isStrippedFromKeys(char c) {
    return c == '\t' || c == '\r' || c == '\n';
}

bool isEncoded(char c) {
    return c == '\\' || c == '\r' || c == '\n';
}

// The first backslash, CR or LF at or after `from`, or the size. Sixteen
// bytes at a time where the processor can: every header line of every
// message is encoded, and these characters are rare in them.
std::size_t findEncoded(std::string_view text, std::size_t from) {
    const char* p = text.data() + from;
    const char* end = text.data() + text.size();
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; end - p >= 16; p += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i found =
            _mm_or_si128(_mm_cmpeq_epi8(bytes, backslash),
                         _mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf)));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(found));
        if (mask != 0)
            return static_cast<std::size_t>(p - text.data()) + __builtin_ctz(mask);
    }
#endif
    for (; p < end && !isEncoded(*p); ++p) {
    }
    return static_cast<std::size_t>(p - text.data());
}

} // namespace

void TAssArray::AppendEncoded(std::string& stored, std::string_view value) {
    std::size_t from = 0;
    for (;;) {
        std::size_t special = findEncoded(value, from);
        stored.append(value, from, special - from);
        if (special == value.size())
            return;
        switch (value[special]) {
        case '\\':
            stored += "\\\\";
            break;
        case '\r':
            stored += "\\r";
            break;
        default:
            stored += "\\n";
        }
        from = special + 1;
    }
}

std::string TAssArray::EncodeValue(std::string_view value) {
    std::string stored;
    stored.reserve(value.size());
    AppendEncoded(stored, value);
    return stored;
}

std::string TAssArray::DecodeValue(std::string_view stored) {
    std::string value;
    value.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        char c = stored[i];
        if (c != '\\') {
            value += c;
            continue;
        }
        // A backslash with an unknown follower, or standing last, is dropped
        // together with that follower.
        if (++i >= stored.size())
            break;
        switch (stored[i]) {
        case '\\':
            value += '\\';
            break;
        case 'r':
            value += '\r';
            break;
        case 'n':
            value += '\n';
            break;
        default:
            break;
        }
    }
    return value;
}

int TAssArray::IndexOfKey(std::string_view key) const {
    if (FLastFound >= 0 && FKeys[static_cast<std::size_t>(FLastFound)] == key)
        return FLastFound;
    int index = -1;
    if (FKeys.size() <= kLinearScanLimit) {
        for (std::size_t i = 0; i < FKeys.size(); ++i)
            if (FKeys[i] == key) {
                index = static_cast<int>(i);
                break;
            }
    } else if (auto found = FIndex.find(key); found != FIndex.end()) {
        index = found->second;
    }
    if (index >= 0)
        FLastFound = index;
    return index;
}

std::string TAssArray::GetValue(std::string_view key, std::string_view defaultValue) const {
    int index = IndexOfKey(key);
    std::string value = index < 0 ? std::string() : DecodeValue(FValues[index]);
    if (value.empty())
        value = defaultValue;
    return value;
}

void TAssArray::SetValue(std::string_view key, std::string_view value) {
    if (int index = IndexOfKey(key); index >= 0) {
        FValues[index] = EncodeValue(value);
        return;
    }
    AddEntry(key, value);
}

void TAssArray::AddEntry(std::string_view key, std::string_view value) {
    std::string cleanKey(key);
    std::erase_if(cleanKey, isStrippedFromKeys);
    FKeys.push_back(std::move(cleanKey));
    FValues.push_back(EncodeValue(value));
    if (FKeys.size() == kLinearScanLimit + 1) {
        for (std::size_t i = 0; i < FKeys.size(); ++i)
            FIndex.try_emplace(FKeys[i], static_cast<int>(i));
    } else if (FKeys.size() > kLinearScanLimit + 1) {
        FIndex.try_emplace(FKeys.back(), static_cast<int>(FKeys.size() - 1));
    }
}

void TAssArray::AppendValue(std::string_view key, std::string_view value, bool comma) {
    int index = IndexOfKey(key);
    if (index < 0) {
        AddEntry(key, value);
        return;
    }
    // The encoding works character by character, so encoding the joined
    // value equals joining the encoded pieces: no decode and re-encode of
    // what the entry holds, which keeps a header folded over thousands of
    // lines linear. An empty decoded value is exactly an empty stored one.
    std::string& stored = FValues[index];
    if (comma && !stored.empty())
        stored += ',';
    AppendEncoded(stored, value);
}
