#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Utf8 {

// One step of UTF-8 decoding at p (n > 0 bytes left). A well-formed sequence gives its length and valid; an
// ill-formed one gives the length of its maximal subpart (at least 1), the bytes that become one U+FFFD.
struct Step {
    std::size_t length;
    bool valid;
};

inline Step DecodeStep(const unsigned char* p, std::size_t n) {
    const unsigned char lead = p[0];
    if (lead < 0x80)
        return {1, true};
    std::size_t trail;
    unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
    } else if (lead == 0xE0) {
        trail = 2, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        trail = 2;
    } else if (lead == 0xED) {
        trail = 2, high = 0x9F; // no surrogates
    } else if (lead == 0xF0) {
        trail = 3, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        trail = 3;
    } else if (lead == 0xF4) {
        trail = 3, high = 0x8F; // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    if (n < 2 || p[1] < low || p[1] > high)
        return {1, false};
    for (std::size_t k = 2; k <= trail; ++k)
        if (k >= n || p[k] < 0x80 || p[k] > 0xBF)
            return {k, false};
    return {trail + 1, true};
}

// True when text holds no ill-formed sequence.
bool IsWellFormed(std::string_view text);

// Replaces each maximal ill-formed subsequence of text with U+FFFD (EF BF BD); well-formed text is left as it is
// and is not copied.
void ReplaceIllFormed(std::string& text);

// Percent-decoding as UTF-8: escapes that do not form well-formed UTF-8, and a "%" without two hexadecimal
// digits, stay as written; "+" stays "+".
std::string PercentDecode(std::string_view text);

} // namespace Utf8
