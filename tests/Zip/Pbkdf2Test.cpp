/*
 * Checks Zip's PBKDF2-HMAC-SHA1 and streaming HMAC-SHA1 against fixed expected outputs and against
 * OpenSSL, on both SHA-1 paths. Every test of the Sha1Paths suite runs twice: SetUp picks the path
 * from GetParam, and TearDown allows the extensions again. Results are compared as hex strings, so
 * a mismatch prints readable bytes. Random inputs come from seeded mt19937 generators, so every
 * run repeats the same cases.
 */
#include "Zip/Pbkdf2.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace Zip;

// Writes each byte as two lowercase digits, high nibble first: 0x0c becomes "0c".
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Passes the strings' bytes as password and salt and returns exactly length derived bytes.
std::vector<std::uint8_t> Pbkdf2(const std::string& password, const std::string& salt, unsigned iterations,
                                 std::size_t length) {
    std::vector<std::uint8_t> out(length);
    Pbkdf2HmacSha1(reinterpret_cast<const std::uint8_t*>(password.data()), password.size(),
                   reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size(), iterations, out.data(), length);
    return out;
}

// The same seed always gives the same bytes; each byte is the low 8 bits of one generator output.
std::vector<std::uint8_t> Bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(size);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

// OpenSSL takes int lengths and counts, hence the casts; the failure message names all four
// parameters so a failing case can be rerun.
void ExpectMatchesOpenSsl(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& salt,
                          unsigned iterations, std::size_t length) {
    std::vector<std::uint8_t> ours(length), theirs(length);
    Pbkdf2HmacSha1(key.data(), key.size(), salt.data(), salt.size(), iterations, ours.data(), length);
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()), salt.data(),
                           static_cast<int>(salt.size()), static_cast<int>(iterations), static_cast<int>(length),
                           theirs.data());
    EXPECT_EQ(Hex(ours), Hex(theirs)) << "key " << key.size() << " salt " << salt.size() << " iterations " << iterations
                                      << " length " << length;
}

// GetParam(): whether the SHA extensions may be used (false: the path of a processor without them).
class Sha1Paths : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { UseShaExtensions(GetParam()); }
    // Restores the default so the choice made in SetUp does not reach tests of other suites.
    void TearDown() override { UseShaExtensions(true); }
};

TEST_P(Sha1Paths, Pbkdf2MatchesPublishedVectors) {
    // One, two and 4096 iterations; the last call asks for 25 bytes, so after one 20-byte chain a
    // second chain is cut to 5 bytes.
    EXPECT_EQ(Hex(Pbkdf2("password", "salt", 1, 20)), "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6");
    EXPECT_EQ(Hex(Pbkdf2("password", "salt", 2, 20)), "ea600e44311f192490414fa62d3027f05da0c066");
    EXPECT_EQ(Hex(Pbkdf2("password", "salt", 4096, 20)), "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633");
    EXPECT_EQ(Hex(Pbkdf2("passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25)),
              "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
}

// Keys around the 64-byte block (a longer one is hashed first) and salts whose first round needs one or two
// blocks, at the key length of AES-256.
TEST_P(Sha1Paths, Pbkdf2MatchesOpenSslForKeyAndSaltLengths) {
    // With the 64-byte inner pad ahead, the salt plus the 4-byte block index fits one SHA-1 block
    // up to 55 bytes: 51+4=55 fits, 52+4=56 needs a second block. Length 66 is three chains plus 6
    // bytes.
    for (std::size_t keyLength : {0, 1, 64, 65, 200})
        for (std::size_t saltLength : {0, 16, 51, 52, 116})
            for (unsigned iterations : {1u, 2u, 1000u})
                ExpectMatchesOpenSsl(Bytes(keyLength, 1), Bytes(saltLength, 2), iterations, 66);
}

// Every output length up to 70 (one to four chains, the last one cut anywhere) and a few longer ones, whose
// chains do not all fit in one go.
TEST_P(Sha1Paths, Pbkdf2MatchesOpenSslForOutputLengths) {
    std::vector<std::size_t> lengths{100, 120, 140, 160};
    // 70 bytes is 3×20+10, so every cut point of the last chain is covered.
    for (std::size_t length = 1; length <= 70; ++length)
        lengths.push_back(length);
    for (std::size_t length : lengths)
        for (unsigned iterations : {1u, 1000u})
            ExpectMatchesOpenSsl(Bytes(32, 3), Bytes(16, 4), iterations, length);
}

TEST_P(Sha1Paths, Pbkdf2AndHmacMatchOpenSsl) {
    std::mt19937 rng(11);
    for (int n = 0; n < 200; ++n) {
        // Keys up to 99 bytes (some beyond the 64-byte block), salts up to 39, data up to 2999.
        std::vector<std::uint8_t> key(rng() % 100), salt(rng() % 40), data(rng() % 3000);
        for (auto* v : {&key, &salt, &data})
            for (auto& b : *v)
                b = static_cast<std::uint8_t>(rng());
        const std::size_t length = 1 + rng() % 70; // the AES key lengths need 34, 50 and 66 bytes
        const unsigned iterations = 1 + rng() % 1000;
        std::vector<std::uint8_t> ours(length), theirs(length);
        Pbkdf2HmacSha1(key.data(), key.size(), salt.data(), salt.size(), iterations, ours.data(), length);
        PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()), salt.data(),
                               static_cast<int>(salt.size()), static_cast<int>(iterations), static_cast<int>(length),
                               theirs.data());
        // ASSERT stops at the first mismatch rather than reporting the rest of the 200 cases.
        ASSERT_EQ(Hex(ours), Hex(theirs)) << "key " << key.size() << " salt " << salt.size() << " length " << length;

        HmacSha1 h(key.data(), key.size());
        for (std::size_t at = 0; at < data.size();) { // in uneven pieces, as the file is read
            // A piece can be zero bytes, so Update is also given empty input.
            const std::size_t piece = std::min<std::size_t>(rng() % 200, data.size() - at);
            h.Update(data.data() + at, piece);
            at += piece;
        }
        std::vector<std::uint8_t> mac(20), expected(20);
        h.Final(mac.data());
        unsigned macLength = 0;
        // The reference takes all the data in one call.
        HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), expected.data(),
             &macLength);
        ASSERT_EQ(Hex(mac), Hex(expected)) << "key " << key.size() << " data " << data.size();
    }
}

// Names the two instances after the parameter so a failure shows which path broke.
INSTANTIATE_TEST_SUITE_P(Sha1, Sha1Paths, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ProcessorsChoice" : "WithoutShaExtensions"; });

} // namespace
