#include "Update/InstallSha1.h"

#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QUORVEL_SHA_NI 1
#endif

namespace AutoUpgrade::InstallCrypto {
namespace {

std::uint32_t Rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

void CompressPortable(Sha1State& s, const std::uint8_t* block, std::size_t count) {
    for (; count > 0; --count, block += 64) {
        std::uint32_t w[80];
        for (int t = 0; t < 16; ++t)
            w[t] = static_cast<std::uint32_t>(block[4 * t]) << 24 | static_cast<std::uint32_t>(block[4 * t + 1]) << 16 |
                   static_cast<std::uint32_t>(block[4 * t + 2]) << 8 | block[4 * t + 3];
        for (int t = 16; t < 80; ++t)
            w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        std::uint32_t a = s.h[0], b = s.h[1], c = s.h[2], d = s.h[3], e = s.h[4];
        for (int t = 0; t < 80; ++t) {
            std::uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999u;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1u;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDCu;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6u;
            }
            const std::uint32_t temp = Rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = Rotl(b, 30);
            b = a;
            a = temp;
        }
        s.h[0] += a;
        s.h[1] += b;
        s.h[2] += c;
        s.h[3] += d;
        s.h[4] += e;
    }
}

#ifdef QUORVEL_SHA_NI
template <int Function> __attribute__((target("sha,sse4.1"))) inline __m128i Rounds(__m128i abcd, __m128i e) {
    return _mm_sha1rnds4_epu32(abcd, e, Function);
}

__attribute__((target("sha,sse4.1"))) void CompressShaNi(Sha1State& s, const std::uint8_t* block, std::size_t count) {
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.h)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(s.h[4]), 0, 0, 0);
    for (; count > 0; --count, block += 64) {
        const __m128i abcdSaved = abcd, eSaved = e0;
        // w[g % 4] holds the message words of round group g (four rounds each); a group's words are made
        // from earlier ones in three steps spread over the groups before it.
        __m128i w[4];
        __m128i previous = abcd;
#pragma GCC unroll 20
        for (int g = 0; g < 20; ++g) {
            if (g < 4)
                w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * g)), mask);
            __m128i e;
            if (g == 0)
                e = _mm_add_epi32(e0, w[0]);
            else
                e = _mm_sha1nexte_epu32(previous, w[g % 4]);
            previous = abcd;
            if (g < 5)
                abcd = Rounds<0>(abcd, e);
            else if (g < 10)
                abcd = Rounds<1>(abcd, e);
            else if (g < 15)
                abcd = Rounds<2>(abcd, e);
            else
                abcd = Rounds<3>(abcd, e);
            if (g >= 1 && g + 3 <= 19)
                w[(g + 3) % 4] = _mm_sha1msg1_epu32(w[(g + 3) % 4], w[g % 4]);
            if (g >= 2 && g + 2 <= 19)
                w[(g + 2) % 4] = _mm_xor_si128(w[(g + 2) % 4], w[g % 4]);
            if (g >= 3 && g + 1 <= 19)
                w[(g + 1) % 4] = _mm_sha1msg2_epu32(w[(g + 1) % 4], w[g % 4]);
        }
        e0 = _mm_sha1nexte_epu32(previous, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s.h), _mm_shuffle_epi32(abcd, 0x1B));
    s.h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

// The derivation's rounds in registers: U = HMAC(U) over and over, T ^= U, for Lanes independent chains
// at once. A round's message is the previous digest padded to one block, which in register form is the
// digest's own ABCD and E words plus constants.
template <int Lanes>
__attribute__((target("sha,sse4.1"))) void ChainsShaNi(const Sha1State& inner, const Sha1State& outer, Sha1State* u,
                                                       Sha1State* t, unsigned rounds) {
    auto loadAbcd = [](const Sha1State& s) {
        return _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.h)), 0x1B);
    };
    auto loadE = [](const Sha1State& s) { return _mm_set_epi32(static_cast<int>(s.h[4]), 0, 0, 0); };
    const __m128i initAbcd[2] = {loadAbcd(inner), loadAbcd(outer)};
    const __m128i initE[2] = {loadE(inner), loadE(outer)};
    const __m128i pad = _mm_set_epi32(0, static_cast<int>(0x80000000u), 0, 0);
    const __m128i length = _mm_set_epi32(0, 0, 0, (64 + 20) * 8);
    __m128i ua[Lanes], ue[Lanes], ta[Lanes], te[Lanes];
    for (int l = 0; l < Lanes; ++l) {
        ua[l] = loadAbcd(u[l]);
        ue[l] = loadE(u[l]);
        ta[l] = loadAbcd(t[l]);
        te[l] = loadE(t[l]);
    }
    for (unsigned r = 0; r < rounds; ++r) {
        for (int half = 0; half < 2; ++half) {
            __m128i abcd[Lanes], previous[Lanes], w[Lanes][4];
#pragma GCC unroll 4
            for (int l = 0; l < Lanes; ++l) {
                abcd[l] = initAbcd[half];
                previous[l] = abcd[l];
                w[l][0] = ua[l];
                w[l][1] = _mm_or_si128(ue[l], pad);
                w[l][2] = _mm_setzero_si128();
                w[l][3] = length;
            }
#pragma GCC unroll 20
            for (int g = 0; g < 20; ++g) {
#pragma GCC unroll 4
                for (int l = 0; l < Lanes; ++l) {
                    __m128i e;
                    if (g == 0)
                        e = _mm_add_epi32(initE[half], w[l][0]);
                    else
                        e = _mm_sha1nexte_epu32(previous[l], w[l][g % 4]);
                    previous[l] = abcd[l];
                    if (g < 5)
                        abcd[l] = Rounds<0>(abcd[l], e);
                    else if (g < 10)
                        abcd[l] = Rounds<1>(abcd[l], e);
                    else if (g < 15)
                        abcd[l] = Rounds<2>(abcd[l], e);
                    else
                        abcd[l] = Rounds<3>(abcd[l], e);
                    if (g >= 1 && g + 3 <= 19)
                        w[l][(g + 3) % 4] = _mm_sha1msg1_epu32(w[l][(g + 3) % 4], w[l][g % 4]);
                    if (g >= 2 && g + 2 <= 19)
                        w[l][(g + 2) % 4] = _mm_xor_si128(w[l][(g + 2) % 4], w[l][g % 4]);
                    if (g >= 3 && g + 1 <= 19)
                        w[l][(g + 1) % 4] = _mm_sha1msg2_epu32(w[l][(g + 1) % 4], w[l][g % 4]);
                }
            }
#pragma GCC unroll 4
            for (int l = 0; l < Lanes; ++l) {
                ue[l] = _mm_sha1nexte_epu32(previous[l], initE[half]);
                ua[l] = _mm_add_epi32(abcd[l], initAbcd[half]);
            }
        }
#pragma GCC unroll 4
        for (int l = 0; l < Lanes; ++l) {
            ta[l] = _mm_xor_si128(ta[l], ua[l]);
            te[l] = _mm_xor_si128(te[l], ue[l]);
        }
    }
    for (int l = 0; l < Lanes; ++l) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u[l].h), _mm_shuffle_epi32(ua[l], 0x1B));
        u[l].h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(ue[l], 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t[l].h), _mm_shuffle_epi32(ta[l], 0x1B));
        t[l].h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(te[l], 3));
    }
}
#endif

using CompressFunction = void (*)(Sha1State&, const std::uint8_t*, std::size_t);

CompressFunction Choose() {
#ifdef QUORVEL_SHA_NI
    // Asked through cpuid: clang 14 does not know "sha" as a feature of __builtin_cpu_supports.
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool sse41 = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 19));
    const bool sha = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29));
    if (sse41 && sha)
        return &CompressShaNi;
#endif
    return &CompressPortable;
}

const CompressFunction fastest = Choose();
CompressFunction compress = fastest;
bool shaExtensions = compress != &CompressPortable;

Sha1State FromBigEndian(const std::uint8_t* in) {
    Sha1State s{};
    for (int i = 0; i < 5; ++i)
        s.h[i] = static_cast<std::uint32_t>(in[4 * i]) << 24 | static_cast<std::uint32_t>(in[4 * i + 1]) << 16 |
                 static_cast<std::uint32_t>(in[4 * i + 2]) << 8 | in[4 * i + 3];
    return s;
}

void StoreBigEndian(const Sha1State& s, std::uint8_t* out) {
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(s.h[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(s.h[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(s.h[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(s.h[i]);
    }
}

// A block holding a 20-byte message after a 64-byte one, padded: the shape of every derivation round.
struct DigestBlock {
    std::uint8_t bytes[64]{};
    DigestBlock() {
        bytes[20] = 0x80;
        bytes[62] = 0x02; // 84 bytes = 672 bits
        bytes[63] = 0xA0;
    }
};

} // namespace

void UsePortableSha1(bool portable) {
    compress = portable ? &CompressPortable : fastest;
    shaExtensions = compress != &CompressPortable;
}

void Sha1Compress(Sha1State& state, const std::uint8_t* blocks, std::size_t count) {
    compress(state, blocks, count);
}

HmacSha1::HmacSha1(const std::uint8_t* key, std::size_t keyLength) {
    std::uint8_t k[64]{};
    if (keyLength > 64) {
        Sha1State s = Sha1Initial; // a long key is replaced by its SHA-1
        std::vector<std::uint8_t> padded(key, key + keyLength);
        padded.push_back(0x80);
        while (padded.size() % 64 != 56)
            padded.push_back(0);
        const std::uint64_t bits = static_cast<std::uint64_t>(keyLength) * 8;
        for (int i = 7; i >= 0; --i)
            padded.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        compress(s, padded.data(), padded.size() / 64);
        StoreBigEndian(s, k);
    } else if (keyLength > 0) {
        std::memcpy(k, key, keyLength);
    }
    std::uint8_t pad[64];
    for (int i = 0; i < 64; ++i)
        pad[i] = k[i] ^ 0x36;
    inner = Sha1Initial;
    compress(inner, pad, 1);
    for (int i = 0; i < 64; ++i)
        pad[i] = k[i] ^ 0x5C;
    outer = Sha1Initial;
    compress(outer, pad, 1);
    running = inner;
}

void HmacSha1::Update(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return;
    length += size;
    if (buffered > 0) {
        const std::size_t n = std::min(size, 64 - buffered);
        std::memcpy(buffer + buffered, data, n);
        buffered += n;
        data += n;
        size -= n;
        if (buffered < 64)
            return;
        compress(running, buffer, 1);
        buffered = 0;
    }
    if (size >= 64) {
        compress(running, data, size / 64);
        data += size / 64 * 64;
        size %= 64;
    }
    if (size > 0)
        std::memcpy(buffer, data, size);
    buffered = size;
}

void HmacSha1::Final(std::uint8_t out[20]) {
    const std::uint64_t bits = length * 8;
    std::uint8_t tail[128]{};
    std::memcpy(tail, buffer, buffered);
    tail[buffered] = 0x80;
    const std::size_t blocks = buffered + 1 + 8 <= 64 ? 1 : 2;
    for (int i = 0; i < 8; ++i)
        tail[blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    compress(running, tail, blocks);
    DigestBlock outerBlock;
    StoreBigEndian(running, outerBlock.bytes);
    Sha1State s = outer;
    compress(s, outerBlock.bytes, 1);
    StoreBigEndian(s, out);
}

void Pbkdf2HmacSha1(const std::uint8_t* password, std::size_t passwordLength, const std::uint8_t* salt,
                    std::size_t saltLength, unsigned iterations, std::uint8_t* out, std::size_t outLength) {
    const HmacSha1 key(password, passwordLength);
    const std::size_t blocks = (outLength + 19) / 20;
    // The output blocks are independent chains; taking them in step keeps the SHA units busy.
    std::vector<DigestBlock> u(blocks);
    std::vector<std::uint8_t> t(blocks * 20);
    for (std::size_t b = 0; b < blocks; ++b) {
        HmacSha1 first = key;
        first.Update(salt, saltLength);
        const std::uint8_t index[4] = {static_cast<std::uint8_t>((b + 1) >> 24),
                                       static_cast<std::uint8_t>((b + 1) >> 16),
                                       static_cast<std::uint8_t>((b + 1) >> 8), static_cast<std::uint8_t>(b + 1)};
        first.Update(index, 4);
        first.Final(u[b].bytes);
        std::memcpy(&t[b * 20], u[b].bytes, 20);
    }
#ifdef QUORVEL_SHA_NI
    if (shaExtensions && iterations > 1) {
        std::vector<Sha1State> us(blocks), ts(blocks);
        for (std::size_t b = 0; b < blocks; ++b)
            us[b] = ts[b] = FromBigEndian(u[b].bytes);
        std::size_t b = 0;
        for (; b + 2 <= blocks; b += 2)
            ChainsShaNi<2>(key.Inner(), key.Outer(), &us[b], &ts[b], iterations - 1);
        if (b < blocks)
            ChainsShaNi<1>(key.Inner(), key.Outer(), &us[b], &ts[b], iterations - 1);
        for (std::size_t k = 0; k < blocks; ++k)
            StoreBigEndian(ts[k], &t[k * 20]);
        std::memcpy(out, t.data(), outLength);
        return;
    }
#endif
    std::vector<Sha1State> s(blocks);
    for (unsigned i = 1; i < iterations; ++i) {
        for (std::size_t b = 0; b < blocks; ++b) {
            s[b] = key.Inner();
            compress(s[b], u[b].bytes, 1);
        }
        for (std::size_t b = 0; b < blocks; ++b)
            StoreBigEndian(s[b], u[b].bytes);
        for (std::size_t b = 0; b < blocks; ++b) {
            s[b] = key.Outer();
            compress(s[b], u[b].bytes, 1);
        }
        for (std::size_t b = 0; b < blocks; ++b) {
            StoreBigEndian(s[b], u[b].bytes);
            for (int j = 0; j < 20; ++j)
                t[b * 20 + j] ^= u[b].bytes[j];
        }
    }
    std::memcpy(out, t.data(), outLength);
}

} // namespace AutoUpgrade::InstallCrypto
