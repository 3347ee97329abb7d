#include "Zip/Decipher.h"

#include "Zip/Pbkdf2.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace Zip {
namespace {

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES in counter mode over the stored bytes, after the HMAC-SHA1 has taken them.
class WinZipAes : public Decipher {
public:
    WinZipAes(std::vector<std::uint8_t>& counters, std::vector<std::uint8_t>& keystream)
        : counters(counters), keystream(keystream) {}

    void Init(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* macKey,
              const std::uint8_t (&expected)[AesAuthenticationSize]) {
        const EVP_CIPHER* cipher = keyLength == 16   ? EVP_aes_128_ecb()
                                   : keyLength == 24 ? EVP_aes_192_ecb()
                                                     : EVP_aes_256_ecb();
        aes.reset(EVP_CIPHER_CTX_new());
        if (!aes || EVP_EncryptInit_ex(aes.get(), cipher, nullptr, key, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(aes.get(), 0) != 1)
            throw std::runtime_error("AES 初始化失败");
        hmac = std::make_unique<HmacSha1>(macKey, keyLength);
        std::memcpy(authentication, expected, AesAuthenticationSize);
    }

    void Apply(std::uint8_t* data, std::size_t size) override {
        hmac->Update(data, size);
        // WinZip's counter is little-endian and starts at 1; done is a multiple of 16 here.
        const std::uint64_t first = done / 16;
        const std::size_t blocks = (size + 15) / 16;
        if (counters.size() < blocks * 16) {
            counters.resize(blocks * 16); // new bytes are zero, and the high half of every counter stays so
            keystream.resize(blocks * 16);
        }
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint64_t c = first + b + 1;
            for (int i = 0; i < 8; ++i, c >>= 8)
                counters[b * 16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c);
        }
        int produced = 0;
        if (EVP_EncryptUpdate(aes.get(), keystream.data(), &produced, counters.data(), static_cast<int>(blocks * 16)) !=
            1)
            throw std::runtime_error("AES 解密失败");
        for (std::size_t i = 0; i < size; ++i)
            data[i] ^= keystream[i];
        done += size;
    }

    bool ChecksAllData() const override { return true; }

    void Finish() override {
        std::uint8_t mac[20];
        hmac->Final(mac);
        if (std::memcmp(mac, authentication, AesAuthenticationSize) != 0)
            throw std::runtime_error("数据校验失败: WinZip AES 认证码不符");
    }

private:
    std::vector<std::uint8_t>& counters;
    std::vector<std::uint8_t>& keystream;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> aes;
    std::unique_ptr<HmacSha1> hmac;
    std::uint8_t authentication[AesAuthenticationSize]{};
    std::uint64_t done = 0;
};

} // namespace

std::unique_ptr<Decipher> OpenWinZipAes(QByteArrayView password, const AesParameters& p,
                                        std::vector<std::uint8_t>& counters, std::vector<std::uint8_t>& keystream) {
    const std::size_t saltLength = AesSaltSize(p.strength), keyLength = 8 * (p.strength + 1);
    // The derivation gives the AES key, the HMAC key and the password verifier, in this order.
    std::vector<std::uint8_t> derived(2 * keyLength + AesVerifierSize);
    Pbkdf2HmacSha1(reinterpret_cast<const std::uint8_t*>(password.data()), static_cast<std::size_t>(password.size()),
                   p.saltAndVerifier.data(), saltLength, AesIterations, derived.data(), derived.size());
    if (std::memcmp(&derived[2 * keyLength], &p.saltAndVerifier[saltLength], AesVerifierSize) != 0) {
        std::fill(derived.begin(), derived.end(), 0);
        throw WrongPassword();
    }
    auto cipher = std::make_unique<WinZipAes>(counters, keystream);
    cipher->Init(derived.data(), keyLength, &derived[keyLength], p.authentication);
    std::fill(derived.begin(), derived.end(), 0);
    return cipher;
}

} // namespace Zip
