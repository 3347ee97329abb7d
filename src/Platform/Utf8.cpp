#include "Platform/Utf8.h"

#include <array>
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

// What one byte becomes in the repaired text. Whether a byte is copied, dropped or starts a U+FFFD depends
// only on the three bytes on either side of it (a byte that is no continuation byte always starts a sequence,
// and a sequence is at most four bytes long), so every byte is settled on its own, with no chain from one
// sequence to the next and no branch on the bytes.
enum : std::uint8_t { kCopy = 0, kDrop = 1, kReplace = 2 };

// The decoding step at p[k] (n bytes in all): how many trail bytes it matched, and whether it is a whole
// well-formed sequence. A byte that is no lead byte matches none and is not valid.
struct Lead {
    unsigned matched;
    bool valid;
};

Lead LeadAt(const unsigned char* p, std::size_t n, std::size_t k) {
    const unsigned char b = p[k];
    unsigned trail = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF)
        trail = 1;
    else if (b >= 0xE0 && b <= 0xEF)
        trail = 2, low = b == 0xE0 ? 0xA0 : 0x80, high = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4)
        trail = 3, low = b == 0xF0 ? 0x90 : 0x80, high = b == 0xF4 ? 0x8F : 0xBF;
    if (trail == 0)
        return {0, false};
    unsigned matched = 0;
    if (k + 1 < n && p[k + 1] >= low && p[k + 1] <= high) {
        matched = 1;
        while (matched < trail && k + matched + 1 < n && (p[k + matched + 1] & 0xC0) == 0x80)
            ++matched;
    }
    return {matched, matched == trail};
}

// The fate of p[k], where p[begin] starts a sequence.
std::uint8_t FateAt(const unsigned char* p, std::size_t n, std::size_t begin, std::size_t k) {
    const unsigned char b = p[k];
    if (b < 0x80)
        return kCopy;
    if ((b & 0xC0) != 0x80)
        return LeadAt(p, n, k).valid ? kCopy : kReplace;
    // A continuation byte belongs to the nearest lead byte before it when that lead's step reached it.
    for (std::size_t d = 1; d <= 3 && d <= k - begin; ++d) {
        if ((p[k - d] & 0xC0) == 0x80)
            continue;
        const Lead lead = LeadAt(p, n, k - d);
        if (lead.matched >= d)
            return lead.valid ? kCopy : kDrop;
        break;
    }
    return kReplace; // a stray continuation byte: a U+FFFD of its own
}

// Writes what p[k] becomes at o (four bytes may be written) and gives the number of bytes that count.
inline std::size_t Emit(unsigned char* o, unsigned char b, std::uint8_t fate) {
    static constexpr std::uint32_t kKeep[3] = {0xFF, 0, 0};
    static constexpr std::uint32_t kPut[3] = {0, 0, 0xBDBFEF}; // EF BF BD, low byte first
    static constexpr std::uint8_t kLength[3] = {1, 0, 3};
    const std::uint32_t word = (b & kKeep[fate]) | kPut[fate];
    std::memcpy(o, &word, 4);
    return kLength[fate];
}

#if defined(__x86_64__)
// For four bytes whose drops and replacements are given as bits (drops low, replacements high): the order
// that takes them from bytes 0-3 and EF BF BD from bytes 4-6, and how many bytes come out.
struct alignas(16) GroupShuffle {
    std::uint8_t order[16];
    std::uint8_t length;
};

constexpr std::array<GroupShuffle, 256> MakeGroupShuffles() {
    std::array<GroupShuffle, 256> table{};
    for (int index = 0; index < 256; ++index) {
        GroupShuffle& entry = table[index];
        for (auto& b : entry.order)
            b = 0x80;
        std::uint8_t n = 0;
        for (int j = 0; j < 4; ++j) {
            if (index >> (4 + j) & 1) {
                entry.order[n++] = 4, entry.order[n++] = 5, entry.order[n++] = 6;
            } else if (!(index >> j & 1)) {
                entry.order[n++] = static_cast<std::uint8_t>(j);
            }
        }
        entry.length = n;
    }
    return table;
}

constexpr auto kGroupShuffles = MakeGroupShuffles();

// What the first four bytes of source become, written at o (sixteen bytes may be written).
__attribute__((target("ssse3"))) inline unsigned char* EmitGroup(unsigned char* o, __m128i source, int index) {
    const GroupShuffle& shuffle = kGroupShuffles[index];
    const __m128i bytes = _mm_or_si128(_mm_and_si128(source, _mm_setr_epi32(-1, 0, 0, 0)),
                                       _mm_setr_epi8(0, 0, 0, 0, static_cast<char>(0xEF), static_cast<char>(0xBF),
                                                     static_cast<char>(0xBD), 0, 0, 0, 0, 0, 0, 0, 0, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                     _mm_shuffle_epi8(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(shuffle.order))));
    return o + shuffle.length;
}

// The fates of sixteen bytes at a time; gives the position where the scalar rest begins.
__attribute__((target("ssse3"))) std::size_t RepairBlocks(const unsigned char* p, std::size_t n, std::size_t begin,
                                                          unsigned char*& out) {
    const auto set = [](int v) { return _mm_set1_epi8(static_cast<char>(v)); };
    const auto eq = [](__m128i a, __m128i b) { return _mm_cmpeq_epi8(a, b); };
    const auto isCont = [&](__m128i x) { return eq(_mm_and_si128(x, set(0xC0)), set(0x80)); };
    // By the high nibble: at least one, two, three trail bytes.
    const __m128i atLeast1 = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1);
    const __m128i atLeast2 = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1);
    const __m128i atLeast3 = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1);
    __m128i prevM1 = _mm_setzero_si128(), prevM2 = prevM1, prevM3 = prevM1;
    __m128i prevV1 = prevM1, prevV2 = prevM1, prevV3 = prevM1;
    std::size_t k = begin;
    unsigned char* o = out;
    for (; k + 19 <= n; k += 16) {
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 1));
        const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 2));
        const __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 3));
        const __m128i high = _mm_and_si128(_mm_srli_epi16(x0, 4), set(0x0F));
        const __m128i badLead =
            _mm_or_si128(_mm_or_si128(eq(x0, set(0xC0)), eq(x0, set(0xC1))), eq(_mm_max_epu8(x0, set(0xF5)), x0));
        const __m128i ge1 = _mm_andnot_si128(badLead, _mm_shuffle_epi8(atLeast1, high));
        const __m128i ge2 = _mm_andnot_si128(badLead, _mm_shuffle_epi8(atLeast2, high));
        const __m128i ge3 = _mm_andnot_si128(badLead, _mm_shuffle_epi8(atLeast3, high));
        // The allowed range of the byte after a lead byte.
        const __m128i low = _mm_xor_si128(set(0x80), _mm_or_si128(_mm_and_si128(eq(x0, set(0xE0)), set(0x80 ^ 0xA0)),
                                                                  _mm_and_si128(eq(x0, set(0xF0)), set(0x80 ^ 0x90))));
        const __m128i top = _mm_xor_si128(set(0xBF), _mm_or_si128(_mm_and_si128(eq(x0, set(0xED)), set(0xBF ^ 0x9F)),
                                                                  _mm_and_si128(eq(x0, set(0xF4)), set(0xBF ^ 0x8F))));
        const __m128i inRange = _mm_and_si128(eq(_mm_max_epu8(x1, low), x1), eq(_mm_min_epu8(x1, top), x1));
        const __m128i m1 = _mm_and_si128(ge1, inRange);
        const __m128i m2 = _mm_and_si128(_mm_and_si128(m1, ge2), isCont(x2));
        const __m128i m3 = _mm_and_si128(_mm_and_si128(m2, ge3), isCont(x3));
        const __m128i valid = _mm_or_si128(_mm_or_si128(_mm_andnot_si128(ge2, m1), _mm_andnot_si128(ge3, m2)), m3);
        const __m128i v1 = _mm_and_si128(m1, valid), v2 = _mm_and_si128(m2, valid), v3 = _mm_and_si128(m3, valid);
        // Reached by the lead one, two or three bytes back, and whether that lead was valid.
        const __m128i covered =
            _mm_or_si128(_mm_or_si128(_mm_alignr_epi8(m1, prevM1, 15), _mm_alignr_epi8(m2, prevM2, 14)),
                         _mm_alignr_epi8(m3, prevM3, 13));
        const __m128i coveredValid =
            _mm_or_si128(_mm_or_si128(_mm_alignr_epi8(v1, prevV1, 15), _mm_alignr_epi8(v2, prevV2, 14)),
                         _mm_alignr_epi8(v3, prevV3, 13));
        prevM1 = m1, prevM2 = m2, prevM3 = m3, prevV1 = v1, prevV2 = v2, prevV3 = v3;
        const __m128i copy =
            _mm_or_si128(_mm_or_si128(eq(_mm_and_si128(x0, set(0x80)), _mm_setzero_si128()), valid), coveredValid);
        const __m128i drop = _mm_andnot_si128(coveredValid, covered);
        const __m128i fate =
            _mm_or_si128(_mm_and_si128(drop, set(kDrop)), _mm_andnot_si128(_mm_or_si128(copy, drop), set(kReplace)));
        if (_mm_movemask_epi8(eq(fate, _mm_setzero_si128())) == 0xFFFF) {
            std::memcpy(o, p + k, 16);
            o += 16;
            continue;
        }
        // Four bytes at a time through a shuffle that copies, drops or replaces each of them.
        const int drops = _mm_movemask_epi8(_mm_slli_epi16(fate, 7));
        const int replaces = _mm_movemask_epi8(_mm_slli_epi16(fate, 6));
        o = EmitGroup(o, x0, (drops & 0xF) | (replaces & 0xF) << 4);
        o = EmitGroup(o, _mm_srli_si128(x0, 4), (drops >> 4 & 0xF) | (replaces >> 4 & 0xF) << 4);
        o = EmitGroup(o, _mm_srli_si128(x0, 8), (drops >> 8 & 0xF) | (replaces >> 8 & 0xF) << 4);
        o = EmitGroup(o, _mm_srli_si128(x0, 12), (drops >> 12 & 0xF) | (replaces >> 12 & 0xF) << 4);
    }
    out = o;
    return k;
}
#endif

} // namespace

bool IsWellFormed(std::string_view text) {
    return FirstIllFormed(reinterpret_cast<const unsigned char*>(text.data()), text.size()) == text.size();
}

void ReplaceIllFormed(std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const std::size_t bad = FirstIllFormed(p, n);
    if (bad == n)
        return;
    // One U+FFFD is at most three bytes for one byte; sixteen bytes of room for the last group written.
    std::string out(bad + (n - bad) * 3 + 16, '\0');
    std::memcpy(out.data(), p, bad);
    auto* o = reinterpret_cast<unsigned char*>(out.data()) + bad;
    std::size_t k = bad;
#if defined(__x86_64__)
    static const bool haveSsse3 = __builtin_cpu_supports("ssse3");
    if (haveSsse3)
        k = RepairBlocks(p, n, bad, o);
#endif
    for (; k < n; ++k)
        o += Emit(o, p[k], FateAt(p, n, bad, k));
    out.resize(static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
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
