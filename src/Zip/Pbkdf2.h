#pragma once

// SHA-1 for the WinZip AES key derivation (PBKDF2 with 1,000 rounds, per entry) and its HMAC check.
// The derivation dominates the time of an AES package, and OpenSSL's PKCS5_PBKDF2_HMAC spends most of it
// setting up its generic HMAC every round, so the derivation is ours: the keyed inner and outer states are
// hashed once and each round costs two compressions of one padded block. On a processor with SHA extensions
// it runs two chains side by side in registers. Without them, three or four chains run at once, one per lane
// of a 128-bit vector, and one or two chains left over run on OpenSSL's own SHA-1 block function, which picks
// its code for the processor (and honours OPENSSL_ia32cap). The HMAC over the data is always OpenSSL's.

#include <cstddef>
#include <cstdint>
#include <memory>

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace Zip {

class HmacSha1 {
public:
    HmacSha1(const std::uint8_t* key, std::size_t keyLength);
    void Update(const std::uint8_t* data, std::size_t size);
    void Final(std::uint8_t out[20]);

private:
    struct Free {
        void operator()(EVP_MAC_CTX* c) const;
    };
    std::unique_ptr<EVP_MAC_CTX, Free> context;
};

// Whether the processor has the SHA extensions (and SSE4.1) that our own derivation needs.
bool HasShaExtensions();

// With false, every later derivation takes the path of a processor without SHA extensions; for tests and
// benchmarks. True goes back to the processor's own choice.
void UseShaExtensions(bool use);

// PBKDF2-HMAC-SHA1.
void Pbkdf2HmacSha1(const std::uint8_t* password, std::size_t passwordLength, const std::uint8_t* salt,
                    std::size_t saltLength, unsigned iterations, std::uint8_t* out, std::size_t outLength);

} // namespace Zip
