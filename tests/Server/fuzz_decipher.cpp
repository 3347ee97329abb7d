// Deciphering stored pages, whatever their bytes: no crash, and the same result as a plain step-by-step
// rendering of the procedure (decode as UTF-8, drop leading U+FEFF, trim white space, strict Base64, RC4,
// replace ill-formed UTF-8). The fast paths (Base64 four at a time, UTF-8 sixteen bytes at a time) must agree
// with it.
#include "PageCipher.h"
#include "Platform/Utf8.h"
#include "Server/Rc4.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using TestPages::kKey;

std::vector<char32_t> DecodeUtf8(const std::string& bytes) {
    std::vector<char32_t> text;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8::Step step = Utf8::DecodeStep(p + i, bytes.size() - i);
        if (!step.valid) {
            text.push_back(0xFFFD);
        } else if (step.length == 1) {
            text.push_back(p[i]);
        } else {
            char32_t c = p[i] & (0x7F >> step.length);
            for (std::size_t k = 1; k < step.length; ++k)
                c = c << 6 | (p[i + k] & 0x3F);
            text.push_back(c);
        }
        i += step.length;
    }
    return text;
}

bool IsWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<std::string> Reference(const std::string& stored) {
    std::vector<char32_t> text = DecodeUtf8(stored);
    std::size_t begin = 0;
    while (begin < text.size() && text[begin] == 0xFEFF)
        ++begin;
    std::size_t end = text.size();
    while (begin < end && IsWhiteSpace(text[begin]))
        ++begin;
    while (end > begin && IsWhiteSpace(text[end - 1]))
        --end;
    std::string chars;
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (c >= 0x80)
            return std::nullopt;
        chars += static_cast<char>(c);
    }
    if (chars.size() % 4 != 0)
        return std::nullopt;
    std::size_t pads = 0;
    while (pads < chars.size() && chars[chars.size() - 1 - pads] == '=')
        ++pads;
    if (pads > 2)
        return std::nullopt;
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> bytes;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < chars.size() - pads; ++i) {
        const std::size_t v = alphabet.find(chars[i]);
        if (v == std::string::npos)
            return std::nullopt;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    if (pads > 0 && (chars.size() - pads) % 4 < 2)
        return std::nullopt;
    const auto plain = Rc4::EncryptBytes(bytes, kKey);
    return TestPages::ReferenceReplace(std::string(plain.begin(), plain.end()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string stored(reinterpret_cast<const char*>(data), size);
    (void)Rc4::LooksEncrypted(stored);
    std::optional<std::string> served;
    try {
        served = Rc4::DecipherPage(stored, kKey);
    } catch (const Rc4::PageFormatError&) {
    }
    if (served != Reference(stored))
        std::abort();
    // The replacement alone, on the raw bytes, against the one-sequence-at-a-time definition.
    std::string replaced = stored, expected;
    Utf8::ReplaceIllFormed(replaced);
    for (char32_t c : DecodeUtf8(stored)) {
        if (c < 0x80) {
            expected += static_cast<char>(c);
        } else if (c < 0x800) {
            expected += static_cast<char>(0xC0 | c >> 6);
            expected += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            expected += static_cast<char>(0xE0 | c >> 12);
            expected += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            expected += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            expected += static_cast<char>(0xF0 | c >> 18);
            expected += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            expected += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            expected += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    if (replaced != expected)
        std::abort();
    return 0;
}
