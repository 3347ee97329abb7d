#include "Zip/EntryReader.h"

#include "Zip/Pbkdf2.h"

#include <bzlib.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zip {
namespace {

constexpr std::size_t LocalHeaderSize = 30;
// Both buffers of a reader; a multiple of the AES block so that the counter never splits.
constexpr std::size_t BlockSize = 256 << 10;
constexpr std::size_t PkwareHeaderSize = 12;
constexpr std::size_t AesVerifierSize = 2;
constexpr std::size_t AesAuthenticationSize = 10;
constexpr unsigned AesIterations = 1000;

[[noreturn]] void Damaged(const std::string& what) {
    throw std::runtime_error("压缩包已损坏: " + what);
}
[[noreturn]] void WrongPassword() {
    throw std::runtime_error("密码不正确");
}

std::uint32_t Crc32Byte(std::uint32_t crc, std::uint8_t b) {
    static const z_crc_t* const table = get_crc_table();
    return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

// Traditional PKWARE encryption: three keys stirred by every plain byte.
struct PkwareKeys {
    std::uint32_t k0 = 0x12345678u, k1 = 0x23456789u, k2 = 0x34567890u;
    void Update(std::uint8_t plain) {
        k0 = Crc32Byte(k0, plain);
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
        k2 = Crc32Byte(k2, static_cast<std::uint8_t>(k1 >> 24));
    }
    void Decrypt(std::uint8_t* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint32_t t = (k2 | 2) & 0xFFFF;
            data[i] ^= static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
            Update(data[i]);
        }
    }
};

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

} // namespace

struct EntryReader::State {
    int fd = -1;
    CentralEntry entry;
    QByteArray password;
    std::uint16_t method = 0; // the compression, also under WinZip AES
    bool aes = false, ae2 = false, pkware = false;

    // The compressed bytes, still enciphered: [cipherPosition, cipherPosition + cipherSize) of the file.
    std::uint64_t cipherPosition = 0, cipherSize = 0, cipherRead = 0;
    PkwareKeys keys;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> aesCipher;
    std::unique_ptr<Zip::HmacSha1> hmac;
    std::uint8_t authentication[AesAuthenticationSize]{};

    std::vector<std::uint8_t>& input;
    std::vector<std::uint8_t>& output;
    std::vector<std::uint8_t>& counters;
    std::vector<std::uint8_t>& keystream;
    std::size_t inputAt = 0, inputEnd = 0; // deciphered bytes of input not yet unpacked
    z_stream inflater{};
    bool inflating = false;
    bz_stream bunzipper{};
    bool bunzipping = false;
    bool streamEnded = false, finished = false;
    uLong crc = crc32_z(0, nullptr, 0);

    explicit State(ReadBuffers& b) : input(b.input), output(b.output), counters(b.counters), keystream(b.keystream) {}

    ~State() {
        if (inflating)
            inflateEnd(&inflater);
        if (bunzipping)
            BZ2_bzDecompressEnd(&bunzipper);
    }

    void AesCtr(std::uint64_t offset, std::uint8_t* data, std::size_t size) {
        // WinZip's counter is little-endian and starts at 1; offset is a multiple of 16 here.
        const std::uint64_t first = offset / 16;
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
        if (EVP_EncryptUpdate(aesCipher.get(), keystream.data(), &produced, counters.data(),
                              static_cast<int>(blocks * 16)) != 1)
            throw std::runtime_error("AES 解密失败");
        for (std::size_t i = 0; i < size; ++i)
            data[i] ^= keystream[i];
    }

    // Reads and deciphers the next piece of the compressed data into input; false when it has all been read.
    bool Refill() {
        if (cipherRead >= cipherSize)
            return false;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), cipherSize - cipherRead));
        ReadExactly(fd, cipherPosition + cipherRead, input.data(), n);
        if (aes) {
            hmac->Update(input.data(), n);
            AesCtr(cipherRead, input.data(), n);
        } else if (pkware) {
            keys.Decrypt(input.data(), n);
        }
        cipherRead += n;
        inputAt = 0;
        inputEnd = n;
        return true;
    }

    // The next block of unpacked bytes; an empty block at the end of the data.
    std::size_t Unpack(const std::uint8_t** out) {
        if (method == MethodStored) {
            if (inputAt == inputEnd && !Refill())
                return 0;
            *out = input.data() + inputAt;
            const std::size_t n = inputEnd - inputAt;
            inputAt = inputEnd;
            return n;
        }
        std::size_t produced = 0;
        while (produced == 0 && !streamEnded) {
            if (inputAt == inputEnd && !Refill())
                Damaged("压缩数据不完整");
            if (method == MethodDeflate) {
                inflater.next_in = input.data() + inputAt;
                inflater.avail_in = static_cast<uInt>(inputEnd - inputAt);
                inflater.next_out = output.data();
                inflater.avail_out = static_cast<uInt>(output.size());
                const int r = inflate(&inflater, Z_NO_FLUSH);
                if (r == Z_STREAM_END)
                    streamEnded = true;
                else if (r != Z_OK && r != Z_BUF_ERROR)
                    Damaged(std::string("deflate 数据无效") + (inflater.msg ? std::string(": ") + inflater.msg : ""));
                inputAt = inputEnd - inflater.avail_in;
                produced = output.size() - inflater.avail_out;
            } else {
                bunzipper.next_in = reinterpret_cast<char*>(input.data() + inputAt);
                bunzipper.avail_in = static_cast<unsigned>(inputEnd - inputAt);
                bunzipper.next_out = reinterpret_cast<char*>(output.data());
                bunzipper.avail_out = static_cast<unsigned>(output.size());
                const int r = BZ2_bzDecompress(&bunzipper);
                if (r == BZ_STREAM_END)
                    streamEnded = true;
                else if (r != BZ_OK)
                    Damaged("bzip2 数据无效");
                inputAt = inputEnd - bunzipper.avail_in;
                produced = output.size() - bunzipper.avail_out;
            }
        }
        *out = output.data();
        return produced;
    }

    void CheckAtEnd() {
        if (aes) {
            // Whatever the unpacking left unread still counts for the authentication code.
            while (Refill()) {
            }
            std::uint8_t mac[20];
            hmac->Final(mac);
            if (std::memcmp(mac, authentication, AesAuthenticationSize) != 0)
                throw std::runtime_error("数据校验失败: WinZip AES 认证码不符");
        }
        // AE-2 leaves the CRC out; the authentication code stands in for it.
        if (!ae2 && crc != entry.crc)
            Damaged("数据与中央目录记录的 CRC 不符");
    }
};

EntryReader::EntryReader(int fd, const CentralEntry& entry, const QByteArray& password, ReadBuffers& buffers)
    : state(std::make_unique<State>(buffers)) {
    state->fd = fd;
    state->entry = entry;
    state->password = password;
}

EntryReader::~EntryReader() = default;

void EntryReader::Open() {
    State& s = *state;
    const CentralEntry& e = s.entry;
    std::uint8_t fixed[LocalHeaderSize];
    ReadExactly(s.fd, e.localHeaderPosition, fixed, LocalHeaderSize);
    if (std::memcmp(fixed, "PK\3\4", 4) != 0)
        Damaged("本地文件头无效");
    const std::uint16_t localFlags = U16(fixed + 6), localTime = U16(fixed + 10);
    const std::uint32_t localUncompressed = U32(fixed + 22);
    const std::size_t nameLength = U16(fixed + 26), extraLength = U16(fixed + 28);
    // Where the local header states a size, it must be the central directory's.
    if ((localFlags & 0x0008) == 0 && localUncompressed != 0xFFFFFFFFu && e.uncompressedSize < 0xFFFFFFFFu &&
        localUncompressed != e.uncompressedSize)
        Damaged("条目 " + e.name.toStdString() + " 的大小与中央目录不符");
    std::vector<std::uint8_t> extra(extraLength);
    ReadExactly(s.fd, e.localHeaderPosition + LocalHeaderSize + nameLength, extra.data(), extraLength);
    const std::uint64_t dataPosition = e.localHeaderPosition + LocalHeaderSize + nameLength + extraLength;
    s.method = e.method;

    if ((e.flags & 0x0040) != 0)
        throw std::runtime_error("不支持的加密方式 (PKWARE 强加密)");
    std::uint64_t overhead = 0;
    unsigned aesStrength = 0;
    s.pkware = e.IsEncrypted() && e.method != MethodWinZipAes;
    if (s.pkware)
        overhead = PkwareHeaderSize;
    if (e.method == MethodWinZipAes) {
        if (!e.IsEncrypted())
            Damaged("WinZip AES 条目未标记为加密");
        s.aes = true;
        bool found = false;
        for (std::size_t at = 0; at + 4 <= extra.size();) {
            const std::uint16_t id = U16(&extra[at]), size = U16(&extra[at + 2]);
            if (at + 4 + size > extra.size())
                break;
            if (id == 0x9901 && size >= 7) {
                s.ae2 = U16(&extra[at + 4]) == 2;
                aesStrength = extra[at + 8];
                s.method = U16(&extra[at + 9]);
                found = true;
            }
            at += 4 + size;
        }
        if (!found)
            Damaged("缺少 WinZip AES 扩展字段");
        if (aesStrength < 1 || aesStrength > 3)
            Damaged("WinZip AES 密钥长度无效");
        overhead = 4 * (aesStrength + 1) + AesVerifierSize + AesAuthenticationSize;
    }
    if (s.method != MethodStored && s.method != MethodDeflate && s.method != MethodBzip2)
        throw std::runtime_error("不支持的压缩方法 " + std::to_string(s.method));
    if (e.compressedSize < overhead)
        Damaged("加密条目太短");
    const auto* password = reinterpret_cast<const std::uint8_t*>(s.password.constData());
    const auto passwordLength = static_cast<std::size_t>(s.password.size());

    if (s.aes) {
        const std::size_t saltLength = 4 * (aesStrength + 1), keyLength = 8 * (aesStrength + 1);
        std::vector<std::uint8_t> salt(saltLength + AesVerifierSize);
        ReadExactly(s.fd, dataPosition, salt.data(), salt.size());
        std::vector<std::uint8_t> derived(2 * keyLength + AesVerifierSize);
        Zip::Pbkdf2HmacSha1(password, passwordLength, salt.data(), saltLength, AesIterations, derived.data(),
                            derived.size());
        if (std::memcmp(&derived[2 * keyLength], &salt[saltLength], AesVerifierSize) != 0)
            WrongPassword();
        const EVP_CIPHER* cipher = keyLength == 16   ? EVP_aes_128_ecb()
                                   : keyLength == 24 ? EVP_aes_192_ecb()
                                                     : EVP_aes_256_ecb();
        s.aesCipher.reset(EVP_CIPHER_CTX_new());
        if (!s.aesCipher || EVP_EncryptInit_ex(s.aesCipher.get(), cipher, nullptr, derived.data(), nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(s.aesCipher.get(), 0) != 1)
            throw std::runtime_error("AES 初始化失败");
        s.hmac = std::make_unique<Zip::HmacSha1>(&derived[keyLength], keyLength);
        s.cipherPosition = dataPosition + saltLength + AesVerifierSize;
        s.cipherSize = e.compressedSize - overhead;
        ReadExactly(s.fd, s.cipherPosition + s.cipherSize, s.authentication, AesAuthenticationSize);
        std::fill(derived.begin(), derived.end(), 0);
    } else if (s.pkware) {
        std::uint8_t header[PkwareHeaderSize];
        ReadExactly(s.fd, dataPosition, header, PkwareHeaderSize);
        for (std::size_t i = 0; i < passwordLength; ++i)
            s.keys.Update(password[i]);
        s.keys.Decrypt(header, PkwareHeaderSize);
        // The check byte is the CRC's high byte, or the time's when the sizes follow the data.
        const std::uint8_t check =
            (localFlags & 0x0008) ? static_cast<std::uint8_t>(localTime >> 8) : static_cast<std::uint8_t>(e.crc >> 24);
        if (header[PkwareHeaderSize - 1] != check)
            WrongPassword();
        s.cipherPosition = dataPosition + PkwareHeaderSize;
        s.cipherSize = e.compressedSize - overhead;
    } else {
        s.cipherPosition = dataPosition;
        s.cipherSize = e.compressedSize;
    }

    if (s.method == MethodDeflate) {
        if (inflateInit2(&s.inflater, -MAX_WBITS) != Z_OK)
            throw std::runtime_error("无法初始化 deflate 解压");
        s.inflating = true;
    } else if (s.method == MethodBzip2) {
        if (BZ2_bzDecompressInit(&s.bunzipper, 0, 0) != BZ_OK)
            throw std::runtime_error("无法初始化 bzip2 解压");
        s.bunzipping = true;
    }
    // Buffers only grow, and only as far as this entry needs: small entries need small ones.
    const auto fit = [](std::uint64_t size, std::size_t least) {
        return static_cast<std::size_t>(std::clamp<std::uint64_t>((size + 15) / 16 * 16, least, BlockSize));
    };
    if (s.input.size() < fit(s.cipherSize, 16))
        s.input.resize(fit(s.cipherSize, 16));
    if (s.method != MethodStored && s.output.size() < fit(e.uncompressedSize + 1, 4096))
        s.output.resize(fit(e.uncompressedSize + 1, 4096));
}

bool EntryReader::Next(const char** data, std::size_t* size) {
    State& s = *state;
    if (s.finished)
        return false;
    const std::uint8_t* block = nullptr;
    const std::size_t n = s.Unpack(&block);
    if (n == 0) {
        s.finished = true;
        s.CheckAtEnd();
        return false;
    }
    s.crc = crc32_z(s.crc, block, n);
    *data = reinterpret_cast<const char*>(block);
    *size = n;
    return true;
}

} // namespace Zip
