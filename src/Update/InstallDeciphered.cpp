#include "Update/InstallDeciphered.h"

#include "Update/InstallSha1.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace AutoUpgrade::InstallZip {
namespace {

constexpr std::size_t LocalHeaderSize = 30;
constexpr std::size_t BlockSize = 1 << 20;
constexpr std::size_t PkwareHeaderSize = 12;
constexpr std::size_t AesVerifierSize = 2;
constexpr std::size_t AesAuthenticationSize = 10;
constexpr unsigned AesIterations = 1000;

std::uint16_t U16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
void Set16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
void Set32(std::string& s, std::size_t at, std::uint32_t v) {
    Set16(s, at, static_cast<std::uint16_t>(v & 0xFFFF));
    Set16(s, at + 2, static_cast<std::uint16_t>(v >> 16));
}

[[noreturn]] void Damaged(const std::string& what) {
    throw std::runtime_error("压缩包已损坏: " + what);
}
[[noreturn]] void WrongPassword() {
    throw std::runtime_error("密码不正确");
}

std::uint32_t Crc32Byte(std::uint32_t crc, std::uint8_t b) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            t[i] = c;
        }
        return t;
    }();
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
struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string ErrorOf(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "未知错误";
}

} // namespace

bool NeedsOwnDeciphering(const CentralEntry& entry) {
    return entry.IsEncrypted() && (entry.method == MethodWinZipAes || entry.method == MethodBzip2);
}

struct DecipheredEntryReader::State {
    int fd = -1;
    CentralEntry entry;
    QByteArray password;
    std::uint64_t dataPosition = 0; // first byte of the entry's data in the package file
    std::uint16_t flags = 0, time = 0, date = 0, method = 0;
    bool aes = false, ae2 = false, pkware = false;
    unsigned aesStrength = 0;

    // The deciphered bytes: [cipherPosition, cipherPosition + cipherSize) of the file.
    std::uint64_t cipherPosition = 0, cipherSize = 0;
    PkwareKeys keysAtStart, keys;
    std::uint64_t keysAt = 0; // bytes of the cipher text the keys have taken in
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> aesCipher;
    std::unique_ptr<InstallCrypto::HmacSha1> hmac;
    std::uint64_t hmacAt = 0;
    std::uint8_t authentication[AesAuthenticationSize]{};

    // The small archive libarchive reads: prefix, the deciphered data, suffix.
    std::string prefix, suffix;
    std::uint64_t position = 0;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(BlockSize);
    std::vector<std::uint8_t> counters, keystream;
    std::unique_ptr<archive, ArchiveFree> reader;
    bool readFailed = false;
    std::string readFailure;

    std::uint64_t Size() const { return prefix.size() + cipherSize + suffix.size(); }

    void Hmac(std::uint64_t upTo, const std::uint8_t* cipher, std::uint64_t cipherOffset) {
        // Fed in order; the bytes before cipherOffset that it has not seen are read again from the file.
        while (hmacAt < cipherOffset) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BlockSize, cipherOffset - hmacAt));
            std::vector<std::uint8_t> gap(n);
            ReadExactly(fd, cipherPosition + hmacAt, gap.data(), n);
            hmac->Update(gap.data(), n);
            hmacAt += n;
        }
        if (upTo > hmacAt) {
            hmac->Update(cipher + (hmacAt - cipherOffset), static_cast<std::size_t>(upTo - hmacAt));
            hmacAt = upTo;
        }
    }

    void AesCtr(std::uint64_t offset, std::uint8_t* data, std::size_t size) {
        // WinZip's counter is little-endian and starts at 1.
        const std::uint64_t first = offset / 16, skip = offset % 16;
        const std::size_t blocks = static_cast<std::size_t>((skip + size + 15) / 16);
        counters.assign(blocks * 16, 0);
        keystream.resize(blocks * 16);
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint64_t c = first + b + 1;
            for (int i = 0; i < 8; ++i, c >>= 8)
                counters[b * 16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c);
        }
        int produced = 0;
        if (EVP_EncryptUpdate(aesCipher.get(), keystream.data(), &produced, counters.data(),
                              static_cast<int>(counters.size())) != 1)
            throw std::runtime_error("AES 解密失败");
        for (std::size_t i = 0; i < size; ++i)
            data[i] ^= keystream[skip + i];
    }

    void Pkware(std::uint64_t offset, std::uint8_t* data, std::size_t size) {
        if (offset < keysAt) {
            keys = keysAtStart;
            keysAt = 0;
        }
        while (keysAt < offset) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BlockSize, offset - keysAt));
            std::vector<std::uint8_t> gap(n);
            ReadExactly(fd, cipherPosition + keysAt, gap.data(), n);
            keys.Decrypt(gap.data(), n);
            keysAt += n;
        }
        keys.Decrypt(data, size);
        keysAt += size;
    }

    // Deciphered bytes of the data at offset; the block returned lies in buffer.
    std::size_t Decipher(std::uint64_t offset, std::size_t size) {
        ReadExactly(fd, cipherPosition + offset, buffer.data(), size);
        if (aes) {
            Hmac(offset + size, buffer.data(), offset);
            AesCtr(offset, buffer.data(), size);
        } else if (pkware) {
            Pkware(offset, buffer.data(), size);
        }
        return size;
    }

    static la_ssize_t Read(archive*, void* self, const void** out) {
        auto* s = static_cast<State*>(self);
        const std::uint64_t p = s->position;
        try {
            if (p < s->prefix.size()) {
                *out = s->prefix.data() + p;
                s->position = s->prefix.size();
                return static_cast<la_ssize_t>(s->prefix.size() - p);
            }
            if (p < s->prefix.size() + s->cipherSize) {
                const std::uint64_t in = p - s->prefix.size();
                const std::size_t n = s->Decipher(
                    in, static_cast<std::size_t>(std::min<std::uint64_t>(s->buffer.size(), s->cipherSize - in)));
                *out = s->buffer.data();
                s->position += n;
                return static_cast<la_ssize_t>(n);
            }
        } catch (const std::exception& e) {
            s->readFailed = true;
            s->readFailure = e.what();
            return -1;
        }
        const std::uint64_t in = p - s->prefix.size() - s->cipherSize;
        if (in >= s->suffix.size())
            return 0;
        *out = s->suffix.data() + in;
        s->position = s->Size();
        return static_cast<la_ssize_t>(s->suffix.size() - in);
    }

    [[noreturn]] void Fail() { throw std::runtime_error(readFailed ? readFailure : ErrorOf(reader.get())); }
};

DecipheredEntryReader::DecipheredEntryReader(int fd, const CentralEntry& entry, const QByteArray& password)
    : state(std::make_unique<State>()) {
    state->fd = fd;
    state->entry = entry;
    state->password = password;
}

DecipheredEntryReader::~DecipheredEntryReader() = default;

void DecipheredEntryReader::Open() {
    State& s = *state;
    const CentralEntry& e = s.entry;
    std::uint8_t fixed[LocalHeaderSize];
    ReadExactly(s.fd, e.localHeaderPosition, fixed, LocalHeaderSize);
    if (std::memcmp(fixed, "PK\3\4", 4) != 0)
        Damaged("本地文件头无效");
    s.flags = U16(fixed + 6);
    s.time = U16(fixed + 10);
    s.date = U16(fixed + 12);
    const std::size_t nameLength = U16(fixed + 26), extraLength = U16(fixed + 28);
    std::vector<std::uint8_t> extra(extraLength);
    ReadExactly(s.fd, e.localHeaderPosition + LocalHeaderSize + nameLength, extra.data(), extraLength);
    s.dataPosition = e.localHeaderPosition + LocalHeaderSize + nameLength + extraLength;
    s.method = e.method;

    std::uint64_t overhead = 0;
    s.pkware = e.IsEncrypted() && e.method != MethodWinZipAes;
    if (s.pkware)
        overhead = PkwareHeaderSize;
    if (e.method == MethodWinZipAes) {
        s.aes = true;
        bool found = false;
        for (std::size_t at = 0; at + 4 <= extra.size();) {
            const std::uint16_t id = U16(&extra[at]), size = U16(&extra[at + 2]);
            if (at + 4 + size > extra.size())
                break;
            if (id == 0x9901 && size >= 7) {
                s.ae2 = U16(&extra[at + 4]) == 2;
                s.aesStrength = extra[at + 8];
                s.method = U16(&extra[at + 9]);
                found = true;
            }
            at += 4 + size;
        }
        if (!found)
            Damaged("缺少 WinZip AES 扩展字段");
        if (s.aesStrength < 1 || s.aesStrength > 3)
            Damaged("WinZip AES 密钥长度无效");
        overhead = 4 * (s.aesStrength + 1) + AesVerifierSize + AesAuthenticationSize;
    }
    if (e.compressedSize < overhead)
        Damaged("加密条目太短");
    const auto* password = reinterpret_cast<const std::uint8_t*>(s.password.constData());
    const auto passwordLength = static_cast<std::size_t>(s.password.size());

    if (s.aes) {
        const std::size_t saltLength = 4 * (s.aesStrength + 1), keyLength = 8 * (s.aesStrength + 1);
        std::vector<std::uint8_t> salt(saltLength + AesVerifierSize);
        ReadExactly(s.fd, s.dataPosition, salt.data(), salt.size());
        std::vector<std::uint8_t> derived(2 * keyLength + AesVerifierSize);
        InstallCrypto::Pbkdf2HmacSha1(password, passwordLength, salt.data(), saltLength, AesIterations, derived.data(),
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
        s.hmac = std::make_unique<InstallCrypto::HmacSha1>(&derived[keyLength], keyLength);
        s.cipherPosition = s.dataPosition + saltLength + AesVerifierSize;
        s.cipherSize = e.compressedSize - overhead;
        ReadExactly(s.fd, s.cipherPosition + s.cipherSize, s.authentication, AesAuthenticationSize);
        std::fill(derived.begin(), derived.end(), 0);
    } else if (s.pkware) {
        std::uint8_t header[PkwareHeaderSize];
        ReadExactly(s.fd, s.dataPosition, header, PkwareHeaderSize);
        for (std::size_t i = 0; i < passwordLength; ++i)
            s.keysAtStart.Update(password[i]);
        s.keysAtStart.Decrypt(header, PkwareHeaderSize);
        // The check byte is the CRC's high byte, or the time's when the sizes follow the data.
        const std::uint8_t check =
            (s.flags & 0x0008) ? static_cast<std::uint8_t>(s.time >> 8) : static_cast<std::uint8_t>(e.crc >> 24);
        if (header[PkwareHeaderSize - 1] != check)
            WrongPassword();
        s.keys = s.keysAtStart;
        s.cipherPosition = s.dataPosition + PkwareHeaderSize;
        s.cipherSize = e.compressedSize - overhead;
    } else {
        s.cipherPosition = s.dataPosition;
        s.cipherSize = e.compressedSize;
    }
    if (s.cipherSize > 0xFFFFFFFEu || e.uncompressedSize > 0xFFFFFFFEu)
        throw std::runtime_error("条目超过 4 GB，不受支持");

    // The entry as a plain one, alone in an archive: no encryption, sizes in the headers, no extra fields.
    const std::uint32_t crc = s.ae2 ? 0 : e.crc;
    const auto compressed = static_cast<std::uint32_t>(s.cipherSize);
    const auto uncompressed = static_cast<std::uint32_t>(e.uncompressedSize);
    std::string local(LocalHeaderSize, '\0');
    std::memcpy(local.data(), "PK\3\4", 4);
    Set16(local, 4, 20);
    Set16(local, 6, static_cast<std::uint16_t>(s.flags & 0x0800));
    Set16(local, 8, s.method);
    Set16(local, 10, s.time);
    Set16(local, 12, s.date);
    Set32(local, 14, crc);
    Set32(local, 18, compressed);
    Set32(local, 22, uncompressed);
    Set16(local, 26, static_cast<std::uint16_t>(e.rawName.size()));
    local.append(e.rawName.constData(), static_cast<std::size_t>(e.rawName.size()));
    std::string central(46, '\0');
    std::memcpy(central.data(), "PK\1\2", 4);
    Set16(central, 4, e.versionMadeBy);
    central.replace(6, 24, local, 4, 24); // version needed to the name length
    central.append(e.rawName.constData(), static_cast<std::size_t>(e.rawName.size()));
    std::string end(22, '\0');
    std::memcpy(end.data(), "PK\5\6", 4);
    Set16(end, 8, 1);
    Set16(end, 10, 1);
    Set32(end, 12, static_cast<std::uint32_t>(central.size()));
    Set32(end, 16, static_cast<std::uint32_t>(local.size() + compressed));
    s.prefix = std::move(local);
    s.suffix = central + end;

    s.reader.reset(archive_read_new());
    archive* a = s.reader.get();
    // Read front to back: the deciphering and the authentication code then see every byte once, in order.
    archive_read_support_format_zip_streamable(a);
    if (s.ae2) // AE-2 leaves the CRC out; the authentication code stands in for it
        archive_read_set_format_option(a, "zip", "ignorecrc32", "1");
    archive_read_set_read_callback(a, &State::Read);
    archive_read_set_callback_data(a, &s);
    if (archive_read_open1(a) != ARCHIVE_OK)
        s.Fail();
    archive_entry* header = nullptr;
    if (archive_read_next_header(a, &header) < ARCHIVE_WARN)
        s.Fail();
}

bool DecipheredEntryReader::Next(const void** data, std::size_t* size) {
    State& s = *state;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(s.reader.get(), data, size, &offset);
    if (r == ARCHIVE_OK)
        return true;
    if (r != ARCHIVE_EOF)
        s.Fail();
    if (s.aes) {
        s.Hmac(s.cipherSize, nullptr, s.cipherSize);
        std::uint8_t mac[20];
        s.hmac->Final(mac);
        if (std::memcmp(mac, s.authentication, AesAuthenticationSize) != 0)
            throw std::runtime_error("数据校验失败: WinZip AES 认证码不符");
    }
    return false;
}

} // namespace AutoUpgrade::InstallZip
