#include "Zip/Decipher.h"

#include "Zip/Pbkdf2.h"
#include "Zip/Records.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Zip {
namespace {

// The extra field: vendor version (1 for AE-1, 2 for AE-2), vendor id "AE", strength, the real method.
constexpr std::size_t ExtraFieldSize = 7;
constexpr std::uint16_t VendorVersionAe2 = 2;
// Strengths 1, 2 and 3 are AES-128, -192 and -256; the salt is half as long as the key.
constexpr unsigned MinStrength = 1, MaxStrength = 3;
constexpr std::size_t VerifierSize = 2;
constexpr std::size_t AuthenticationSize = 10; // the first bytes of the HMAC-SHA1
constexpr std::size_t Sha1Size = 20;
constexpr unsigned Iterations = 1000;
constexpr std::size_t AesBlock = 16;

std::size_t KeyLength(unsigned strength) {
    return 8 * (strength + 1);
}

std::size_t SaltLength(unsigned strength) {
    return KeyLength(strength) / 2;
}

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES in counter mode over the stored bytes, after the HMAC-SHA1 has taken them.
class WinZipAes : public Decipher {
public:
    WinZipAes(std::uint16_t method, unsigned strength, bool ae2, std::vector<std::uint8_t>& counters,
              std::vector<std::uint8_t>& keystream)
        : method(method), strength(strength), ae2(ae2), counters(counters), keystream(keystream) {}

    std::uint16_t Method() const override { return method; }
    bool CrcRecorded() const override { return !ae2; }

    void Unlock(QByteArrayView password, Source& data) override {
        const std::size_t saltLength = SaltLength(strength), keyLength = KeyLength(strength);
        std::vector<std::uint8_t> saltAndVerifier(saltLength + VerifierSize);
        data.TakeFront(saltAndVerifier.data(), saltAndVerifier.size());
        data.TakeBack(authentication, AuthenticationSize);
        // The derivation gives the AES key, the HMAC key and the password verifier, in this order.
        std::vector<std::uint8_t> derived(2 * keyLength + VerifierSize);
        Pbkdf2HmacSha1(reinterpret_cast<const std::uint8_t*>(password.data()),
                       static_cast<std::size_t>(password.size()), saltAndVerifier.data(), saltLength, Iterations,
                       derived.data(), derived.size());
        if (std::memcmp(&derived[2 * keyLength], &saltAndVerifier[saltLength], VerifierSize) != 0) {
            std::fill(derived.begin(), derived.end(), 0);
            throw WrongPassword();
        }
        Init(derived.data(), &derived[keyLength]);
        std::fill(derived.begin(), derived.end(), 0);
    }

    void Apply(std::uint8_t* data, std::size_t size) override {
        hmac->Update(data, size);
        // WinZip's counter is little-endian and starts at 1; done is a multiple of the block here.
        const std::uint64_t first = done / AesBlock;
        const std::size_t blocks = (size + AesBlock - 1) / AesBlock;
        if (counters.size() < blocks * AesBlock) {
            counters.resize(blocks * AesBlock); // new bytes are zero, and the high half of every counter stays so
            keystream.resize(blocks * AesBlock);
        }
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint64_t c = first + b + 1;
            for (int i = 0; i < 8; ++i, c >>= 8)
                counters[b * AesBlock + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c);
        }
        int produced = 0;
        if (EVP_EncryptUpdate(aes.get(), keystream.data(), &produced, counters.data(),
                              static_cast<int>(blocks * AesBlock)) != 1)
            throw std::runtime_error("AES 解密失败");
        for (std::size_t i = 0; i < size; ++i)
            data[i] ^= keystream[i];
        done += size;
    }

    bool ChecksAllData() const override { return true; }

    void Finish() override {
        std::uint8_t mac[Sha1Size];
        hmac->Final(mac);
        if (std::memcmp(mac, authentication, AuthenticationSize) != 0)
            throw std::runtime_error("数据校验失败: WinZip AES 认证码不符");
    }

private:
    void Init(const std::uint8_t* key, const std::uint8_t* macKey) {
        const EVP_CIPHER* cipher = strength == 1   ? EVP_aes_128_ecb()
                                   : strength == 2 ? EVP_aes_192_ecb()
                                                   : EVP_aes_256_ecb();
        aes.reset(EVP_CIPHER_CTX_new());
        if (!aes || EVP_EncryptInit_ex(aes.get(), cipher, nullptr, key, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(aes.get(), 0) != 1)
            throw std::runtime_error("AES 初始化失败");
        hmac = std::make_unique<HmacSha1>(macKey, KeyLength(strength));
    }

    std::uint16_t method;
    unsigned strength;
    bool ae2;
    std::vector<std::uint8_t>& counters;
    std::vector<std::uint8_t>& keystream;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> aes;
    std::unique_ptr<HmacSha1> hmac;
    std::uint8_t authentication[AuthenticationSize]{};
    std::uint64_t done = 0;
};

} // namespace

std::unique_ptr<Decipher> OpenWinZipAes(const CentralEntry& entry, const LocalHeader& local, ReadBuffers& buffers) {
    if (!entry.IsEncrypted())
        Damaged("WinZip AES 条目未标记为加密");
    const std::optional<std::string_view> field = FindExtraField(local.extra, WinZipAesExtraId);
    if (!field)
        Damaged("缺少 WinZip AES 扩展字段");
    if (field->size() < ExtraFieldSize)
        Damaged("WinZip AES 扩展字段不完整");
    const bool ae2 = U16(field->data()) == VendorVersionAe2;
    const unsigned strength = static_cast<unsigned char>((*field)[4]);
    const std::uint16_t method = U16(field->data() + 5);
    if (strength < MinStrength || strength > MaxStrength)
        Damaged("WinZip AES 密钥长度无效");
    if (entry.compressedSize < SaltLength(strength) + VerifierSize + AuthenticationSize)
        Damaged("加密条目太短");
    return std::make_unique<WinZipAes>(method, strength, ae2, buffers.counters, buffers.keystream);
}

} // namespace Zip
