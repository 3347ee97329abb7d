#include "Update/InstallEncryptedBzip2.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace AutoUpgrade::InstallZip {
namespace {

constexpr std::size_t LocalHeaderSize = 30;
constexpr std::size_t BlockSize = 1 << 20;

std::uint16_t U16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}
void Set16(char* p, std::uint16_t v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
}
void Set32(char* p, std::uint32_t v) {
    Set16(p, static_cast<std::uint16_t>(v & 0xFFFF));
    Set16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

[[noreturn]] void Damaged(const std::string& what) {
    throw std::runtime_error("压缩包已损坏: " + what);
}

void ReadExactly(int fd, std::uint64_t offset, char* into, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error(std::string("无法读取压缩包: ") + std::strerror(errno));
        if (n == 0)
            Damaged("文件意外结束");
        into += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

struct LocalHeader {
    std::string bytes; // fixed part, name and extra field
    std::uint64_t dataPosition = 0;
    std::size_t aesExtraAt = std::string::npos; // offset of the 0x9901 field's data inside bytes
};

LocalHeader ReadLocalHeader(int fd, const CentralEntry& e) {
    LocalHeader h;
    char fixed[LocalHeaderSize];
    ReadExactly(fd, e.localHeaderPosition, fixed, LocalHeaderSize);
    if (std::memcmp(fixed, "PK\3\4", 4) != 0)
        Damaged("本地文件头无效");
    const std::size_t nameLength = U16(fixed + 26), extraLength = U16(fixed + 28);
    h.bytes.assign(fixed, LocalHeaderSize);
    h.bytes.resize(LocalHeaderSize + nameLength + extraLength);
    ReadExactly(fd, e.localHeaderPosition + LocalHeaderSize, h.bytes.data() + LocalHeaderSize,
                nameLength + extraLength);
    h.dataPosition = e.localHeaderPosition + h.bytes.size();
    for (std::size_t at = LocalHeaderSize + nameLength, end = h.bytes.size(); at + 4 <= end;) {
        const std::uint16_t id = U16(h.bytes.data() + at), size = U16(h.bytes.data() + at + 2);
        if (at + 4 + size > end)
            break;
        if (id == 0x9901 && size >= 7)
            h.aesExtraAt = at + 4;
        at += 4 + size;
    }
    return h;
}

// Serves the archive made of prefix, a stretch of the package file and suffix to libarchive.
struct VirtualArchive {
    int fd = -1;
    std::string prefix;
    std::uint64_t dataPosition = 0, dataSize = 0;
    std::string suffix;
    std::uint64_t position = 0;
    std::vector<char> buffer = std::vector<char>(BlockSize);

    std::uint64_t Size() const { return prefix.size() + dataSize + suffix.size(); }

    static la_ssize_t Read(archive*, void* self, const void** out) {
        auto* v = static_cast<VirtualArchive*>(self);
        const std::uint64_t p = v->position;
        if (p < v->prefix.size()) {
            *out = v->prefix.data() + p;
            v->position = v->prefix.size();
            return static_cast<la_ssize_t>(v->prefix.size() - p);
        }
        if (p < v->prefix.size() + v->dataSize) {
            const std::uint64_t in = p - v->prefix.size();
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(v->buffer.size(), v->dataSize - in));
            try {
                ReadExactly(v->fd, v->dataPosition + in, v->buffer.data(), n);
            } catch (...) {
                return -1;
            }
            *out = v->buffer.data();
            v->position += n;
            return static_cast<la_ssize_t>(n);
        }
        const std::uint64_t in = p - v->prefix.size() - v->dataSize;
        if (in >= v->suffix.size())
            return 0;
        *out = v->suffix.data() + in;
        v->position = v->Size();
        return static_cast<la_ssize_t>(v->suffix.size() - in);
    }

    static la_int64_t Seek(archive*, void* self, la_int64_t offset, int whence) {
        auto* v = static_cast<VirtualArchive*>(self);
        la_int64_t base = 0;
        if (whence == SEEK_CUR)
            base = static_cast<la_int64_t>(v->position);
        else if (whence == SEEK_END)
            base = static_cast<la_int64_t>(v->Size());
        const la_int64_t target = base + offset;
        if (target < 0)
            return ARCHIVE_FATAL;
        v->position = std::min<std::uint64_t>(static_cast<std::uint64_t>(target), v->Size());
        return static_cast<la_int64_t>(v->position);
    }
};

std::uint32_t Crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    static const auto table = [] {
        std::vector<std::uint32_t> t(256);
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string ErrorOf(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "未知错误";
}

} // namespace

std::uint16_t ActualMethod(int fd, const CentralEntry& entry) {
    if (entry.method != MethodWinZipAes)
        return entry.method;
    const LocalHeader h = ReadLocalHeader(fd, entry);
    if (h.aesExtraAt == std::string::npos)
        Damaged("缺少 WinZip AES 扩展字段");
    return U16(h.bytes.data() + h.aesExtraAt + 5);
}

struct EncryptedBzip2Reader::State {
    VirtualArchive source;
    std::unique_ptr<archive, ArchiveFree> decipher;
    std::unique_ptr<archive, ArchiveFree> unpack;
    QByteArray password;
    std::uint32_t expectedCrc = 0, crc = 0;
    bool checkCrc = true;
    bool failedInDecipher = false;

    static la_ssize_t Pull(archive*, void* self, const void** out) {
        auto* s = static_cast<State*>(self);
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(s->decipher.get(), out, &size, &offset);
        if (r == ARCHIVE_EOF)
            return 0;
        if (r != ARCHIVE_OK) {
            s->failedInDecipher = true;
            return -1;
        }
        return static_cast<la_ssize_t>(size);
    }

    [[noreturn]] void Fail() {
        throw std::runtime_error(failedInDecipher || !unpack ? ErrorOf(decipher.get()) : ErrorOf(unpack.get()));
    }
};

EncryptedBzip2Reader::EncryptedBzip2Reader(int fd, const CentralEntry& entry, const QByteArray& password)
    : state(std::make_unique<State>()) {
    State& s = *state;
    s.password = password;
    s.expectedCrc = entry.crc;
    LocalHeader h = ReadLocalHeader(fd, entry);
    char* local = h.bytes.data();
    std::uint64_t overhead = 12; // the traditional encryption header
    if (entry.method == MethodWinZipAes) {
        if (h.aesExtraAt == std::string::npos)
            Damaged("缺少 WinZip AES 扩展字段");
        const std::uint16_t vendor = U16(local + h.aesExtraAt);
        const unsigned strength = static_cast<unsigned char>(local[h.aesExtraAt + 4]);
        if (strength < 1 || strength > 3)
            Damaged("WinZip AES 密钥长度无效");
        overhead = 4 + 4 * strength + 2 + 10; // salt, password verifier, authentication code
        s.checkCrc = vendor != 2;             // AE-2 leaves the CRC out
        Set16(local + h.aesExtraAt + 5, 0);   // the entry as stored
    } else {
        Set16(local + 8, 0);
    }
    if (entry.compressedSize < overhead || entry.compressedSize > 0xFFFFFFFEu)
        Damaged("加密条目大小无效");
    const std::uint32_t compressed = static_cast<std::uint32_t>(entry.compressedSize);
    const std::uint32_t stored = static_cast<std::uint32_t>(entry.compressedSize - overhead);
    Set32(local + 14, entry.crc);
    Set32(local + 18, compressed);
    Set32(local + 22, stored);

    const std::size_t nameLength = U16(local + 26), extraLength = U16(local + 28);
    std::string central(46, '\0');
    std::memcpy(central.data(), "PK\1\2", 4);
    Set16(central.data() + 4, entry.versionMadeBy);
    std::memcpy(central.data() + 6, local + 4, 12); // version needed, flags, method, time, date
    Set32(central.data() + 16, entry.crc);
    Set32(central.data() + 20, compressed);
    Set32(central.data() + 24, stored);
    std::memcpy(central.data() + 28, local + 26, 4); // name and extra lengths
    central.append(local + LocalHeaderSize, nameLength + extraLength);
    std::string end(22, '\0');
    std::memcpy(end.data(), "PK\5\6", 4);
    Set16(end.data() + 8, 1);
    Set16(end.data() + 10, 1);
    Set32(end.data() + 12, static_cast<std::uint32_t>(central.size()));
    Set32(end.data() + 16, static_cast<std::uint32_t>(h.bytes.size() + compressed));

    s.source.fd = fd;
    s.source.prefix = std::move(h.bytes);
    s.source.dataPosition = h.dataPosition;
    s.source.dataSize = compressed;
    s.source.suffix = central + end;
}

EncryptedBzip2Reader::~EncryptedBzip2Reader() = default;

void EncryptedBzip2Reader::Open() {
    State& s = *state;
    s.decipher.reset(archive_read_new());
    archive* d = s.decipher.get();
    archive_read_support_format_zip_seekable(d);
    // Our CRC check runs over the unpacked bytes; the deciphered bzip2 stream has none of its own.
    archive_read_set_format_option(d, "zip", "ignorecrc32", "1");
    archive_read_set_format_option(d, "zip", "mac-ext", nullptr);
    if (archive_read_add_passphrase(d, s.password.constData()) != ARCHIVE_OK)
        s.Fail();
    archive_read_set_read_callback(d, &VirtualArchive::Read);
    archive_read_set_seek_callback(d, &VirtualArchive::Seek);
    archive_read_set_callback_data(d, &s.source);
    if (archive_read_open1(d) != ARCHIVE_OK)
        s.Fail();
    archive_entry* header = nullptr;
    if (archive_read_next_header(d, &header) < ARCHIVE_WARN)
        s.Fail();

    s.unpack.reset(archive_read_new());
    archive* u = s.unpack.get();
    archive_read_support_filter_bzip2(u);
    archive_read_support_format_raw(u);
    if (archive_read_open(u, &s, nullptr, &State::Pull, nullptr) != ARCHIVE_OK)
        s.Fail();
    if (archive_filter_code(u, 0) != ARCHIVE_FILTER_BZIP2)
        throw std::runtime_error("数据不是 bzip2 格式");
    if (archive_read_next_header(u, &header) != ARCHIVE_OK)
        s.Fail();
}

bool EncryptedBzip2Reader::Next(const void** data, std::size_t* size) {
    State& s = *state;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(s.unpack.get(), data, size, &offset);
    if (r == ARCHIVE_OK) {
        s.crc = Crc32(s.crc, static_cast<const unsigned char*>(*data), *size);
        return true;
    }
    if (r != ARCHIVE_EOF)
        s.Fail();
    if (s.checkCrc && s.crc != s.expectedCrc)
        throw std::runtime_error("CRC 校验失败");
    return false;
}

} // namespace AutoUpgrade::InstallZip
