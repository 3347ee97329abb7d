#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Rc4 {

// True when the bytes look like an enciphered page: Base64 text of at least 16 alphabet characters, with
// tab, line feed, carriage return, space and the bytes EF BB BF passed over, and at most two "=" at the end.
bool LooksEncrypted(std::span<const std::uint8_t> bytes);
bool LooksEncrypted(std::string_view bytes);
// False when the first bytes of a page already rule out that it looks enciphered: a byte that is neither of the
// alphabet, "=", nor one of those passed over.
bool MayStartEncrypted(std::span<const std::uint8_t> head);

// The RC4 box after the key schedule. Throws std::invalid_argument for an empty key.
std::array<std::uint8_t, 256> BuildKeyBox(std::span<const std::uint8_t> key);

// data combined with the RC4 key stream under the UTF-8 bytes of keyText (nothing dropped); its own inverse.
std::vector<std::uint8_t> EncryptBytes(std::span<const std::uint8_t> data, std::string_view keyText);

// The same as EncryptBytes, in place: the server deciphers straight into the buffer it sends.
void EncryptInPlace(std::span<std::uint8_t> data, std::string_view keyText);

// The stored page is no valid Base64; the server then sends it as stored.
class PageFormatError : public std::runtime_error {
public:
    PageFormatError() : std::runtime_error("the enciphered page is not valid Base64") {}
};

// The page served in place of an enciphered one: leading byte-order marks and surrounding white space go,
// the Base64 text is decoded, deciphered under keyText and made well-formed UTF-8. Throws PageFormatError.
std::string DecipherPage(std::string_view stored, std::string_view keyText);

} // namespace Rc4
