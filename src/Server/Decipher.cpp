#include "Server/Rc4.h"
#include "Server/Rc4Stream.h"
#include "Platform/Utf8.h"

#include <cstring>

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

// Base64 with space, tab, carriage return and line feed ignored anywhere and "=" only as one or two final
// padding characters, deciphered as it is decoded: the key stream is a chain of dependent steps, and the
// decoding fills the time the processor would otherwise wait on it.
std::string DecodeAndDecipher(Bytes p, std::size_t n, KeyStream& stream) {
    std::string out;
    out.resize(n / 4 * 3 + 3);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    auto put = [&](std::uint32_t byte) { *o++ = static_cast<unsigned char>(byte ^ stream.Next()); };
    std::uint32_t acc = 0;
    int held = 0; // sextets in acc
    std::size_t i = 0;
    while (i < n) {
        if (held == 0) {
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
