#pragma once

// SHA-1 for the WinZip AES key derivation (PBKDF2 with 1,000 rounds, per entry) and its HMAC check.
// The derivation dominates the time of an AES package, so the compression uses the CPU's SHA extensions
// when there are some, and runs the independent blocks of one derivation side by side.

#include <cstddef>
#include <cstdint>

namespace AutoUpgrade::InstallCrypto {

struct Sha1State {
    std::uint32_t h[5];
};

inline constexpr Sha1State Sha1Initial{{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u}};

// Compresses count consecutive 64-byte blocks into state.
void Sha1Compress(Sha1State& state, const std::uint8_t* blocks, std::size_t count);

class HmacSha1 {
public:
    HmacSha1(const std::uint8_t* key, std::size_t keyLength);
    void Update(const std::uint8_t* data, std::size_t size);
    void Final(std::uint8_t out[20]);

    // The inner and outer states after the padded key, for the derivation's fixed-size rounds.
    const Sha1State& Inner() const { return inner; }
    const Sha1State& Outer() const { return outer; }

private:
    Sha1State inner{}, outer{}, running{};
    std::uint8_t buffer[64]{};
    std::size_t buffered = 0;
    std::uint64_t length = 64; // the key block is hashed already
};

// Makes every later call use the plain C++ compression instead of the SHA extensions; for tests.
void UsePortableSha1(bool portable);

// PBKDF2-HMAC-SHA1.
void Pbkdf2HmacSha1(const std::uint8_t* password, std::size_t passwordLength, const std::uint8_t* salt,
                    std::size_t saltLength, unsigned iterations, std::uint8_t* out, std::size_t outLength);

} // namespace AutoUpgrade::InstallCrypto
