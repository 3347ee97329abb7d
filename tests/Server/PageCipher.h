#pragma once

// Enciphers pages the way the web packages' builder does, so that tests can make enciphered fixtures.
#include "Platform/Utf8.h"
#include "Server/Rc4.h"

#include <string>
#include <string_view>

namespace TestPages {

inline constexpr const char* kKey = "00112233445566778899aabbccddeeff";

inline std::string Base64(std::string_view bytes, std::size_t lineLength = 0, const char* lineBreak = "\r\n") {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
        const unsigned v =
            b(i) << 16 | (i + 1 < bytes.size() ? b(i + 1) << 8 : 0) | (i + 2 < bytes.size() ? b(i + 2) : 0);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
        column += 4;
        if (lineLength != 0 && column >= lineLength && i + 3 < bytes.size()) {
            out += lineBreak;
            column = 0;
        }
    }
    return out;
}

inline std::string Rc4Text(std::string_view bytes, std::string_view key = kKey) {
    const auto out =
        Rc4::EncryptBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), key);
    return std::string(out.begin(), out.end());
}

// The stored form of a page: Base64 of its RC4 output, broken into lines of 76 characters.
inline std::string Encipher(std::string_view page, std::string_view key = kKey, std::size_t lineLength = 76) {
    return Base64(Rc4Text(page, key), lineLength);
}

// Replacement by the definition: one U+FFFD per maximal subpart, one sequence at a time.
inline std::string ReferenceReplace(const std::string& text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8::Step step = Utf8::DecodeStep(p + i, text.size() - i);
        if (step.valid)
            out.append(text, i, step.length);
        else
            out += "\xEF\xBF\xBD";
        i += step.length;
    }
    return out;
}

} // namespace TestPages
