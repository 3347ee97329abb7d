#pragma once

// The deciphering layer of an entry: traditional PKWARE encryption or WinZip AES (AE-1 and AE-2), chosen
// when the entry is opened. Opening checks the password (PKWARE's check byte, the AES password verifier), so
// a wrong one fails before anything is unpacked.

#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Zip {

inline constexpr std::size_t PkwareHeaderSize = 12;
inline constexpr std::size_t AesVerifierSize = 2;
inline constexpr std::size_t AesAuthenticationSize = 10;
inline constexpr unsigned AesIterations = 1000;

class WrongPassword : public std::runtime_error {
public:
    WrongPassword() : std::runtime_error("密码不正确") {}
};

class Decipher {
public:
    virtual ~Decipher() = default;
    // Deciphers the entry's next stored bytes in place. Pieces follow one another in order; every piece but
    // the last is a multiple of 16 bytes long.
    virtual void Apply(std::uint8_t* data, std::size_t size) = 0;
    // Whether Finish needs every stored byte to have passed through Apply, even past the end of the
    // compressed stream.
    virtual bool ChecksAllData() const { return false; }
    // After the last piece; throws when the data fails the cipher's own check.
    virtual void Finish() {}
};

// `header` is the 12-byte encryption header in front of the data; `check` the byte its last one must
// decipher to.
std::unique_ptr<Decipher> OpenPkware(QByteArrayView password, std::uint8_t header[PkwareHeaderSize],
                                     std::uint8_t check);

struct AesParameters {
    unsigned strength = 0; // 1, 2, 3: AES-128, -192, -256
    std::vector<std::uint8_t> saltAndVerifier;
    std::uint8_t authentication[AesAuthenticationSize]{};
};

inline std::size_t AesSaltSize(unsigned strength) {
    return 4 * (strength + 1);
}

// The counter and key-stream blocks are the caller's, kept from one entry to the next.
std::unique_ptr<Decipher> OpenWinZipAes(QByteArrayView password, const AesParameters& parameters,
                                        std::vector<std::uint8_t>& counters, std::vector<std::uint8_t>& keystream);

} // namespace Zip
