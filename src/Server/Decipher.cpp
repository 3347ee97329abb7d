#include "Platform/Utf8.h"
#include "Server/Rc4.h"
#include "Server/Rc4Stream.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Rc4 {
namespace {

using Bytes = const unsigned char*;

// Length of the Unicode white-space character that starts at p, or 0.
std::size_t WhiteSpaceAt(Bytes p, std::size_t n) {
    const unsigned char b = p[0];
    if ((b >= 0x09 && b <= 0x0D) || b == 0x20)
        return 1;
    if (b == 0xC2 && n >= 2 && (p[1] == 0x85 || p[1] == 0xA0))
        return 2;
    if (n < 3)
        return 0;
    if (b == 0xE1 && p[1] == 0x9A && p[2] == 0x80)
        return 3;
    if (b == 0xE2 && p[1] == 0x80 && (p[2] <= 0x8A || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF) && p[2] >= 0x80)
        return 3;
    if (b == 0xE2 && p[1] == 0x81 && p[2] == 0x9F)
        return 3;
    if (b == 0xE3 && p[1] == 0x80 && p[2] == 0x80)
        return 3;
    return 0;
}

// Length of the Unicode white-space character that ends at p + n, or 0. A lead byte is never a continuation
// byte, so a white-space sequence found at the end is the character the decoder meets there.
std::size_t WhiteSpaceBefore(Bytes p, std::size_t n) {
    for (std::size_t len = 1; len <= 3 && len <= n; ++len)
        if (WhiteSpaceAt(p + n - len, len) == len)
            return len;
    return 0;
}

enum : std::uint8_t { kSkip = 64, kPad = 65, kBad = 66 };

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t)
        v = kBad;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t k = 0; k < 64; ++k)
        t[static_cast<unsigned char>(alphabet[k])] = k;
    t['\t'] = t['\n'] = t['\r'] = t[' '] = kSkip;
    t['='] = kPad;
    return t;
}

constexpr auto kDecode = MakeDecodeTable();

#if defined(__x86_64__)
// Deciphers from p[i] on, at a quad boundary, for as long as the text is whole quads of the alphabet with
// white space between them; gives where it stopped (padding, a quad split by white space, a bad character,
// or fewer than four left), which the caller takes from there. Sixteen characters at a time by nibble
// lookups (the method of Muła and Lemire), meeting the key stream a word at a time. The key stream runs on a
// copy of the box on this function's own stack with the counters in registers: the fewest instructions per
// byte, about as few as RC4 alone needs, which is what a processor that issues fewer of them per cycle runs
// short of (the deciphering took 1.7 times as long as RC4 alone on one while it decoded byte by byte).
__attribute__((target("ssse3"))) std::size_t DecipherRun(Bytes p, std::size_t n, std::size_t i, unsigned char*& out,
                                                         KeyStream& stream) {
    const __m128i lutLow =
        _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i lutHigh =
        _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m128i lutShift = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i slash = _mm_set1_epi8(0x2F);
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    // The copy of the box is only worth making for at least one whole block.
    if (i + 16 > n)
        return i;
    {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(lutLow, _mm_and_si128(in, slash)),
                                          _mm_shuffle_epi8(lutHigh, _mm_and_si128(_mm_srli_epi32(in, 4), slash)));
        if (_mm_movemask_epi8(_mm_cmpgt_epi8(bad, _mm_setzero_si128())) != 0)
            return i;
    }
    KeyStream local = stream;
    unsigned char* o = out;
    for (;;) {
        if (i + 16 <= n) {
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i high = _mm_and_si128(_mm_srli_epi32(in, 4), slash);
            const __m128i low = _mm_and_si128(in, slash);
            const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(lutLow, low), _mm_shuffle_epi8(lutHigh, high));
            if (_mm_movemask_epi8(_mm_cmpgt_epi8(bad, _mm_setzero_si128())) == 0) {
                const __m128i sextets =
                    _mm_add_epi8(in, _mm_shuffle_epi8(lutShift, _mm_add_epi8(_mm_cmpeq_epi8(in, slash), high)));
                const __m128i words =
                    _mm_madd_epi16(_mm_maddubs_epi16(sextets, _mm_set1_epi32(0x01400140)), _mm_set1_epi32(0x00011000));
                std::uint64_t key = 0;
                std::uint32_t key2 = 0;
                if (local.Counter() < 256 - 12) { // no wrap within the twelve steps
#pragma GCC unroll 8
                    for (int k = 0; k < 8; ++k)
                        key |= static_cast<std::uint64_t>(local.NextBelowWrap()) << (8 * k);
#pragma GCC unroll 4
                    for (int k = 0; k < 4; ++k)
                        key2 |= static_cast<std::uint32_t>(local.NextBelowWrap()) << (8 * k);
                } else {
#pragma GCC unroll 8
                    for (int k = 0; k < 8; ++k)
                        key |= static_cast<std::uint64_t>(local.Next()) << (8 * k);
#pragma GCC unroll 4
                    for (int k = 0; k < 4; ++k)
                        key2 |= static_cast<std::uint32_t>(local.Next()) << (8 * k);
                }
                const __m128i keys = _mm_set_epi64x(static_cast<long long>(key2), static_cast<long long>(key));
                // Sixteen bytes written, twelve that count.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_xor_si128(_mm_shuffle_epi8(words, pack), keys));
                i += 16, o += 12;
                continue;
            }
        }
        if (i + 4 <= n) {
            const std::uint32_t a = kDecode[p[i]], b = kDecode[p[i + 1]], c = kDecode[p[i + 2]], d = kDecode[p[i + 3]];
            if ((a | b | c | d) < 64) {
                const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
                o[0] = static_cast<unsigned char>((v >> 16) ^ local.Next());
                o[1] = static_cast<unsigned char>((v >> 8 & 0xFF) ^ local.Next());
                o[2] = static_cast<unsigned char>((v & 0xFF) ^ local.Next());
                i += 4, o += 3;
                continue;
            }
        }
        if (i < n && kDecode[p[i]] == kSkip) {
            ++i;
            continue;
        }
        break;
    }
    stream = local;
    out = o;
    return i;
}
#endif

// Base64 with space, tab, carriage return and line feed ignored anywhere and "=" only as one or two final
// padding characters, deciphered as it is decoded: the key stream is a chain of dependent steps, and the
// decoding fills the time the processor would otherwise wait on it. Sixteen characters at a time where a run
// of them has no white space, four at a time else, one at a time around line breaks and padding: a processor
// that issues fewer instructions per cycle has no room to spare for a decoding done byte by byte (the
// deciphering took 1.7 times as long as RC4 alone on one).
std::string DecodeAndDecipher(Bytes p, std::size_t n, KeyStream& stream) {
    std::string out;
    out.resize(n / 4 * 3 + 16);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    auto put = [&](std::uint32_t byte) { *o++ = static_cast<unsigned char>(byte ^ stream.Next()); };
#if defined(__x86_64__)
    static const bool haveSsse3 = __builtin_cpu_supports("ssse3");
#endif
    std::uint32_t acc = 0;
    int held = 0; // sextets in acc
    std::size_t i = 0;
    while (i < n) {
        if (held == 0) {
#if defined(__x86_64__)
            if (haveSsse3)
                i = DecipherRun(p, n, i, o, stream);
#endif
            while (i + 4 <= n) {
                const std::uint32_t a = kDecode[p[i]], b = kDecode[p[i + 1]], c = kDecode[p[i + 2]],
                                    d = kDecode[p[i + 3]];
                if ((a | b | c | d) >= 64)
                    break;
                const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
                put(v >> 16 & 0xFF);
                put(v >> 8 & 0xFF);
                put(v & 0xFF);
                i += 4;
            }
            if (i == n)
                break;
        }
        const std::uint8_t v = kDecode[p[i++]];
        if (v == kSkip)
            continue;
        if (v == kBad)
            throw PageFormatError();
        if (v == kPad) {
            int pads = 1;
            for (; i < n; ++i) {
                const std::uint8_t w = kDecode[p[i]];
                if (w == kPad)
                    ++pads;
                else if (w != kSkip)
                    throw PageFormatError();
            }
            if (held < 2 || held + pads != 4)
                throw PageFormatError();
            if (held == 2) {
                put(acc >> 4 & 0xFF);
            } else {
                put(acc >> 10 & 0xFF);
                put(acc >> 2 & 0xFF);
            }
            held = 0;
            break;
        }
        acc = acc << 6 | v;
        if (++held == 4) {
            put(acc >> 16 & 0xFF);
            put(acc >> 8 & 0xFF);
            put(acc & 0xFF);
            held = 0;
            acc = 0;
        }
    }
    if (held != 0)
        throw PageFormatError();
    out.resize(static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
    return out;
}

} // namespace

std::string DecipherPage(std::string_view stored, std::string_view keyText) {
    auto p = reinterpret_cast<Bytes>(stored.data());
    std::size_t n = stored.size();
    // The whole leading run of byte-order marks goes; one after white space stays and fails below.
    while (n >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0)
        p += 3, n -= 3;
    while (n > 0) {
        const std::size_t w = WhiteSpaceAt(p, n);
        if (w == 0)
            break;
        p += w, n -= w;
    }
    while (n > 0) {
        const std::size_t w = WhiteSpaceBefore(p, n);
        if (w == 0)
            break;
        n -= w;
    }
    KeyStream stream(BuildKeyBox(std::span(reinterpret_cast<const std::uint8_t*>(keyText.data()), keyText.size())));
    std::string page = DecodeAndDecipher(p, n, stream);
    Utf8::ReplaceIllFormed(page);
    return page;
}

} // namespace Rc4
