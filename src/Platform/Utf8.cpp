#include "Platform/Utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Utf8 {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsEscape(std::string_view text, std::size_t i) {
    return i + 2 < text.size() && text[i] == '%' && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0;
}

// Offset of the first ill-formed sequence, or the size when there is none. Runs of ASCII go eight at a time.
std::size_t FirstIllFormedScalar(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const Step step = DecodeStep(p + i, n - i);
        if (!step.valid)
            return i;
        i += step.length;
    }
    return n;
}

#if defined(__x86_64__)
// Sixteen bytes at a time by looking up, for each byte and the one before it, the errors their nibbles allow
// (the method of Keiser and Lemire). Gives true when the first `blocks` * 16 bytes hold no error other than a
// sequence cut off at the end.
__attribute__((target("ssse3"))) bool BlocksWellFormed(const unsigned char* p, std::size_t blocks) {
    constexpr std::uint8_t kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2, kTooLarge = 1 << 3,
                           kSurrogate = 1 << 4, kOverlong2 = 1 << 5, kTooLarge1000 = 1 << 6, kOverlong4 = 1 << 6,
                           kTwoConts = 1 << 7, kCarry = kTooShort | kTooLong | kTwoConts;
    const __m128i byte1High = _mm_setr_epi8(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                                            kTooLong, kTwoConts, kTwoConts, kTwoConts, kTwoConts,
                                            kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
                                            static_cast<char>(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4));
    const __m128i byte1Low = _mm_setr_epi8(
        static_cast<char>(kCarry | kOverlong3 | kOverlong2 | kOverlong4), static_cast<char>(kCarry | kOverlong2),
        static_cast<char>(kCarry), static_cast<char>(kCarry), static_cast<char>(kCarry | kTooLarge),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000 | kSurrogate),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000));
    const __m128i byte2High =
        _mm_setr_epi8(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
                      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
                      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
                      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge), kTooShort,
                      kTooShort, kTooShort, kTooShort);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i highBits = _mm_set1_epi8(static_cast<char>(0x80));
    __m128i previous = _mm_setzero_si128();
    __m128i error = _mm_setzero_si128();
    for (std::size_t b = 0; b < blocks; ++b) {
        const __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
        if (_mm_movemask_epi8(input) == 0 && _mm_movemask_epi8(previous) == 0) {
            previous = input; // ASCII, and nothing pending from the block before
            continue;
        }
        const __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
        const __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
        const __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
        const __m128i b1h = _mm_shuffle_epi8(byte1High, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble));
        const __m128i b1l = _mm_shuffle_epi8(byte1Low, _mm_and_si128(prev1, nibble));
        const __m128i b2h = _mm_shuffle_epi8(byte2High, _mm_and_si128(_mm_srli_epi16(input, 4), nibble));
        const __m128i special = _mm_and_si128(_mm_and_si128(b1h, b1l), b2h);
        const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
        const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
        const __m128i must23 = _mm_and_si128(_mm_or_si128(third, fourth), highBits);
        error = _mm_or_si128(error, _mm_xor_si128(must23, special));
        previous = input;
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}
#endif

std::size_t FirstIllFormed(const unsigned char* p, std::size_t n) {
#if defined(__x86_64__)
    static const bool haveSsse3 = __builtin_cpu_supports("ssse3");
    const std::size_t blocks = n / 16;
    if (haveSsse3 && blocks > 0 && BlocksWellFormed(p, blocks)) {
        // A character cut off at the end of the blocks is checked again with what follows it.
        std::size_t q = blocks * 16;
        for (int k = 0; k < 3 && q > 0 && (p[q - 1] & 0xC0) == 0x80; ++k)
            --q;
        if (q > 0 && p[q - 1] >= 0xC0)
            --q;
        return q + FirstIllFormedScalar(p + q, n - q);
    }
#endif
    return FirstIllFormedScalar(p, n);
}

} // namespace

void ReplaceIllFormed(std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t bad = FirstIllFormed(p, n);
    if (bad == n)
        return;
    std::string out;
    out.reserve(n + n / 8 + 3);
    out.append(text, 0, bad);
    std::size_t i = bad;
    while (i < n) {
        const std::size_t good = i + FirstIllFormed(p + i, n - i);
        out.append(text, i, good - i);
        i = good;
        if (i == n)
            break;
        out.append("\xEF\xBF\xBD");
        i += DecodeStep(p + i, n - i).length;
    }
    text = std::move(out);
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::string bytes; // one run of consecutive escapes, decoded
    std::size_t i = 0;
    while (i < text.size()) {
        if (!IsEscape(text, i)) {
            out += text[i++];
            continue;
        }
        const std::size_t runStart = i;
        bytes.clear();
        while (IsEscape(text, i)) {
            bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 3;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        for (std::size_t k = 0; k < bytes.size();) {
            const Step step = DecodeStep(p + k, bytes.size() - k);
            if (step.valid)
                out.append(bytes, k, step.length);
            else
                out.append(text.substr(runStart + 3 * k, 3 * step.length)); // as written
            k += step.length;
        }
    }
    return out;
}

} // namespace Utf8
