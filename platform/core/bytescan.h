#pragma once
// Finding the first of a few given bytes in a text, sixteen bytes at a time
// where the processor can: line ends, characters to escape. The texts are
// mostly short runs between rare such bytes, so a call per byte kind (memchr)
// or a branch per byte costs more than the scan.
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

// The first byte in [p, end) that is one of `Bytes`, or end.
template <char... Bytes>
const char* FindFirstOf(const char* p, const char* end) {
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i found = (_mm_cmpeq_epi8(bytes, _mm_set1_epi8(Bytes)) | ...);
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(found));
        if (mask != 0)
            return p + __builtin_ctz(mask);
    }
#endif
    for (; p < end; ++p)
        if (((*p == Bytes) || ...))
            return p;
    return end;
}

} // namespace platform
