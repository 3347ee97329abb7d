#include "Server/Rc4.h"

#include "Server/Rc4Stream.h"

#include <bit>
#include <cstring>
#include <numeric>
#include <utility>

namespace Rc4 {
namespace {

// Byte classes of the detection rule.
enum : std::uint8_t { kOther = 0, kAlphabet = 1, kPassOver = 2 };

constexpr std::array<std::uint8_t, 256> MakeClasses() {
    std::array<std::uint8_t, 256> c{};
    for (int x = 'A'; x <= 'Z'; ++x)
        c[x] = kAlphabet;
    for (int x = 'a'; x <= 'z'; ++x)
        c[x] = kAlphabet;
    for (int x = '0'; x <= '9'; ++x)
        c[x] = kAlphabet;
    c['+'] = c['/'] = kAlphabet;
    c['\t'] = c['\n'] = c['\r'] = c[' '] = kPassOver;
    c[0xEF] = c[0xBB] = c[0xBF] = kPassOver;
    return c;
}

constexpr auto kClasses = MakeClasses();

bool IsBlank(std::uint8_t b) {
    return b == '\t' || b == '\n' || b == '\r' || b == ' ';
}

} // namespace

bool LooksEncrypted(std::span<const std::uint8_t> b) {
    std::ptrdiff_t e = static_cast<std::ptrdiff_t>(b.size()) - 1;
    while (e >= 0 && IsBlank(b[e]))
        --e;
    for (int pad = 0; pad < 2 && e >= 0 && b[e] == '='; ++pad)
        --e;
    if (e < 0)
        return false;
    std::size_t count = 0;
    for (std::ptrdiff_t k = 0; k <= e; ++k) {
        const std::uint8_t cls = kClasses[b[k]];
        if (cls == kOther)
            return false;
        count += cls == kAlphabet;
    }
    return count >= 16;
}

bool LooksEncrypted(std::string_view bytes) {
    return LooksEncrypted(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool MayStartEncrypted(std::span<const std::uint8_t> head) {
    for (const std::uint8_t b : head) {
        if (kClasses[b] == kOther && b != '=')
            return false;
    }
    return true;
}

std::array<std::uint8_t, 256> BuildKeyBox(std::span<const std::uint8_t> key) {
    if (key.empty())
        throw std::invalid_argument("the RC4 key is empty");
    std::array<std::uint8_t, 256> s;
    std::iota(s.begin(), s.end(), 0);
    std::uint8_t j = 0;
    const std::size_t m = key.size();
    for (std::size_t i = 0; i < 256; ++i) {
        j = static_cast<std::uint8_t>(j + s[i] + key[i % m]);
        std::swap(s[i], s[j]);
    }
    return s;
}

void EncryptInPlace(std::span<std::uint8_t> data, std::string_view keyText) {
    KeyStream stream(BuildKeyBox(std::span(reinterpret_cast<const std::uint8_t*>(keyText.data()), keyText.size())));
    // Four at a time: the independent loads and stores of the data overlap the key stream's chain.
    std::uint8_t* d = data.data();
    std::size_t n = data.size();
    for (; n >= 4; n -= 4, d += 4) {
        std::uint32_t word;
        std::memcpy(&word, d, 4);
        const std::uint32_t k0 = stream.Next(), k1 = stream.Next(), k2 = stream.Next(), k3 = stream.Next();
        if constexpr (std::endian::native == std::endian::little)
            word ^= k0 | k1 << 8 | k2 << 16 | k3 << 24;
        else
            word ^= k3 | k2 << 8 | k1 << 16 | k0 << 24;
        std::memcpy(d, &word, 4);
    }
    for (; n > 0; --n, ++d)
        *d ^= stream.Next();
}

std::vector<std::uint8_t> EncryptBytes(std::span<const std::uint8_t> data, std::string_view keyText) {
    std::vector<std::uint8_t> out(data.begin(), data.end());
    EncryptInPlace(out, keyText);
    return out;
}

} // namespace Rc4
