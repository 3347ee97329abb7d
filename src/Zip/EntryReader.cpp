#include "Zip/EntryReader.h"

#include "Zip/Decipher.h"
#include "Zip/Decompress.h"
#include "Zip/EntryCheck.h"
#include "Zip/LocalHeader.h"
#include "Zip/Records.h"
#include "Zip/Source.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>

namespace Zip {
namespace {

// The most a reader's blocks grow to; a multiple of the AES block so that the counter never splits.
constexpr std::size_t BlockSize = 256 << 10;

// The WinZip AES field of the local header: the vendor version (AE-1 or AE-2), the strength and the real
// compression method.
struct AesField {
    bool ae2 = false;
    unsigned strength = 0;
    std::uint16_t method = 0;
};

AesField ReadAesField(const std::string& extra) {
    const std::optional<std::string_view> field = FindExtraField(extra, WinZipAesExtraId);
    if (!field)
        Damaged("缺少 WinZip AES 扩展字段");
    if (field->size() < 7)
        Damaged("WinZip AES 扩展字段不完整");
    AesField f;
    f.ae2 = U16(field->data()) == 2;
    f.strength = static_cast<unsigned char>((*field)[4]);
    f.method = U16(field->data() + 5);
    if (f.strength < 1 || f.strength > 3)
        Damaged("WinZip AES 密钥长度无效");
    return f;
}

// Buffers only grow, and only as far as this entry needs: small entries need small ones.
std::size_t Fit(std::uint64_t size, std::size_t least) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>((size + 15) / 16 * 16, least, BlockSize));
}

} // namespace

struct EntryReader::State {
    int fd;
    CentralEntry entry;
    QByteArray password;
    ReadBuffers& buffers;

    Source source;
    std::unique_ptr<Decipher> decipher; // none for plain entries
    std::unique_ptr<Decompress> decompress;
    EntryCheck check;
    std::span<const std::uint8_t> pending; // deciphered bytes not yet unpacked
    bool finished = false;

    State(int fd, const CentralEntry& entry, const QByteArray& password, ReadBuffers& buffers)
        : fd(fd), entry(entry), password(password), buffers(buffers) {}

    // Reads and deciphers the next piece of the stored data into pending; false when it has all been read.
    bool Refill() {
        const std::size_t n = source.Read(buffers.input.data(), buffers.input.size());
        if (n == 0)
            return false;
        if (decipher)
            decipher->Apply(buffers.input.data(), n);
        pending = {buffers.input.data(), n};
        return true;
    }

    // The next unpacked block; empty at the end of the data.
    std::span<const std::uint8_t> Unpack() {
        // A stream's end marker comes only once all of its output has been handed out.
        while (!decompress->Ended()) {
            const std::size_t before = pending.size();
            const std::span<const std::uint8_t> block = decompress->Run(pending);
            if (!block.empty())
                return block;
            if (decompress->Ended())
                break;
            if (!pending.empty()) {
                if (pending.size() == before)
                    Damaged("压缩数据无效");
                continue;
            }
            // Only an empty block says the decompressor has given out all it holds.
            if (!Refill()) {
                if (decompress->EndsWithInput())
                    return {};
                Damaged("压缩数据不完整");
            }
        }
        return {};
    }

    void Finish() {
        if (decipher) {
            // What the unpacking left unread still counts for the authentication code.
            if (decipher->ChecksAllData())
                while (Refill()) {
                }
            decipher->Finish();
        }
        check.Finish();
    }
};

EntryReader::EntryReader(int fd, const CentralEntry& entry, const QByteArray& password, ReadBuffers& buffers)
    : state(std::make_unique<State>(fd, entry, password, buffers)) {}

EntryReader::~EntryReader() = default;

void EntryReader::Open() {
    State& s = *state;
    const CentralEntry& e = s.entry;
    const LocalHeader local = ReadLocalHeader(s.fd, e);
    if ((e.flags & StrongEncryptionFlag) != 0)
        throw std::runtime_error("不支持的加密方式 (PKWARE 强加密)");

    std::uint16_t method = e.method;
    bool ae2 = false;
    std::uint64_t dataPosition = local.dataPosition, dataSize = e.compressedSize;
    AesParameters aes;
    if (e.method == MethodWinZipAes) {
        if (!e.IsEncrypted())
            Damaged("WinZip AES 条目未标记为加密");
        const AesField field = ReadAesField(local.extra);
        ae2 = field.ae2;
        method = field.method;
        aes.strength = field.strength;
        const std::size_t saltAndVerifier = AesSaltSize(aes.strength) + AesVerifierSize;
        if (dataSize < saltAndVerifier + AesAuthenticationSize)
            Damaged("加密条目太短");
        aes.saltAndVerifier.resize(saltAndVerifier);
        ReadExactly(s.fd, dataPosition, aes.saltAndVerifier.data(), saltAndVerifier);
        dataPosition += saltAndVerifier;
        dataSize -= saltAndVerifier + AesAuthenticationSize;
        ReadExactly(s.fd, dataPosition + dataSize, aes.authentication, AesAuthenticationSize);
    } else if (e.IsEncrypted()) {
        if (dataSize < PkwareHeaderSize)
            Damaged("加密条目太短");
    }
    // Before the password's check: an entry that cannot be read fails the same under any password.
    s.decompress = OpenDecompress(method, s.buffers.output);

    if (e.method == MethodWinZipAes) {
        s.decipher = OpenWinZipAes(s.password, aes, s.buffers.counters, s.buffers.keystream);
    } else if (e.IsEncrypted()) {
        std::uint8_t header[PkwareHeaderSize];
        ReadExactly(s.fd, dataPosition, header, PkwareHeaderSize);
        // The check byte is the CRC's high byte, or the time's when the sizes follow the data.
        const auto check =
            static_cast<std::uint8_t>((local.flags & DataDescriptorFlag) ? local.time >> 8 : e.crc >> 24);
        s.decipher = OpenPkware(s.password, header, check);
        dataPosition += PkwareHeaderSize;
        dataSize -= PkwareHeaderSize;
    }
    s.source = Source(s.fd, dataPosition, dataSize);
    s.check = EntryCheck(e.uncompressedSize, e.crc, !ae2);

    if (s.buffers.input.size() < Fit(dataSize, 16))
        s.buffers.input.resize(Fit(dataSize, 16));
    if (method != MethodStored && s.buffers.output.size() < Fit(e.uncompressedSize + 1, 4096))
        s.buffers.output.resize(Fit(e.uncompressedSize + 1, 4096));
}

bool EntryReader::Next(const char** data, std::size_t* size) {
    State& s = *state;
    if (s.finished)
        return false;
    const std::span<const std::uint8_t> block = s.Unpack();
    if (block.empty()) {
        s.finished = true;
        s.Finish();
        return false;
    }
    s.check.Take(block);
    *data = reinterpret_cast<const char*>(block.data());
    *size = block.size();
    return true;
}

} // namespace Zip
