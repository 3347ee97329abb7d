/*
 * Finds a ZIP archive's end record by scanning back from the end of the file, follows the Zip64
 * locator when one stands just before it, then reads the central directory in one piece and parses
 * its records into CentralEntry values. Both ReadCentralDirectory overloads feed the same Read
 * through a ReadAt callback, one over a file descriptor and one over bytes in memory. Data
 * prepended to the archive is found by comparing where the directory really lies with where it is
 * recorded, and that shift is added to every local header offset. Any inconsistency throws
 * std::runtime_error.
 */
#include "Zip/CentralDirectory.h"

#include "Zip/CodePage936.h"
#include "Zip/Records.h"
#include "Zip/Source.h"

#include <QStringDecoder>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace Zip {
namespace {

// Reads exactly size bytes at offset, or throws.
using ReadAt = std::function<void(std::uint64_t offset, char* into, std::size_t size)>;

[[noreturn]] void DamagedOrNoZip(const char* what) {
    throw std::runtime_error(std::string("压缩包已损坏或不是 ZIP 文件: ") + what);
}

constexpr std::size_t EocdSize = 22;
constexpr std::size_t LocatorSize = 20;
constexpr std::size_t Eocd64Size = 56;
// The end record is 22 bytes plus a comment of at most 65,535 bytes, so it must begin within the
// last 65,557 bytes.
constexpr std::uint64_t MaxCommentSearch = 0xFFFF + EocdSize;

// Sizes and offsets marked in the fixed header stand in the Zip64 extra field as 8-byte values, in this order.
void ApplyZip64Extra(std::string_view extra, CentralEntry& e, bool needUncompressed, bool needCompressed,
                     bool needOffset) {
    // Only values whose fixed-header field held the Zip64 marker appear in the extra field; with
    // none marked, a missing field is no damage.
    if (!needUncompressed && !needCompressed && !needOffset)
        return;
    const std::optional<std::string_view> field = FindExtraField(extra, Zip64ExtraId);
    if (!field)
        DamagedOrNoZip("缺少 Zip64 扩展字段");
    std::string_view left = *field;
    // Each call consumes the next 8 bytes: with only the compressed size and the offset marked,
    // the field's first 8 bytes are the compressed size and the next 8 the offset.
    auto take = [&](std::uint64_t& into) {
        if (left.size() < 8)
            DamagedOrNoZip("Zip64 扩展字段不完整");
        into = U64(left.data());
        left.remove_prefix(8);
    };
    if (needUncompressed)
        take(e.uncompressedSize);
    if (needCompressed)
        take(e.compressedSize);
    if (needOffset)
        take(e.localHeaderOffset);
}

std::vector<CentralEntry> Read(std::uint64_t fileSize, const ReadAt& readAt) {
    // Anything shorter cannot hold even an end record without a comment.
    if (fileSize < EocdSize)
        DamagedOrNoZip("文件太短");
    // The end record is the last one within the largest comment's reach of the end.
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, MaxCommentSearch);
    const std::uint64_t tailStart = fileSize - tailSize;
    std::string tail(tailSize, '\0');
    readAt(tailStart, tail.data(), tail.size());
    std::int64_t at = -1;
    // Starts at the last place a whole record fits (tail.size() - 22) and walks back, so the last
    // signature in the file is taken; a 22-byte file has the single candidate i = 0.
    for (std::int64_t i = static_cast<std::int64_t>(tail.size() - EocdSize); i >= 0; --i) {
        if (std::memcmp(tail.data() + i, EndSignature, 4) == 0) {
            at = i;
            break;
        }
    }
    if (at < 0)
        DamagedOrNoZip("找不到中央目录结尾记录");
    const char* eocd = tail.data() + at;
    const std::uint64_t eocdOffset = tailStart + static_cast<std::uint64_t>(at);
    // Nonzero disk numbers, or fewer entries on this disk than in total, mean the archive spans
    // volumes.
    if (U16(eocd + 4) != 0 || U16(eocd + 6) != 0 || U16(eocd + 8) != U16(eocd + 10))
        DamagedOrNoZip("不支持分卷压缩包");
    std::uint64_t cdSize = U32(eocd + 12);
    std::uint64_t cdOffset = U32(eocd + 16);
    std::uint64_t cdStart = 0;
    std::uint64_t count = U16(eocd + 10);

    bool zip64 = false;
    // The 20-byte locator sits directly before the end record; an end record in the first 20 bytes
    // leaves no room for one.
    if (eocdOffset >= LocatorSize) {
        const std::uint64_t locatorOffset = eocdOffset - LocatorSize;
        char locator[LocatorSize];
        readAt(locatorOffset, locator, LocatorSize);
        if (std::memcmp(locator, Zip64LocatorSignature, 4) == 0) {
            zip64 = true;
            const std::uint64_t recorded = U64(locator + 8);
            // The recorded place must leave room for a whole 56-byte Zip64 end record inside the
            // file.
            if (recorded > fileSize || fileSize - recorded < Eocd64Size)
                DamagedOrNoZip("Zip64 中央目录结尾记录位置无效");
            char eocd64[Eocd64Size];
            const auto holdsEnd = [&](std::uint64_t position) {
                readAt(position, eocd64, Eocd64Size);
                return std::memcmp(eocd64, Zip64EndSignature, 4) == 0;
            };
            // Data prepended to the archive shifts the Zip64 end record too; it then lies where it must, just
            // before the locator, and the distance from where it is recorded is the shift of every offset.
            std::uint64_t eocd64Offset = recorded;
            // Say the record was written at 1000 and 100 bytes were prepended: nothing is found at
            // 1000, the locator lies at 1156, the record at 1156 - 56 = 1100, and the shift is
            // 100. A prepended stub can only move it later, hence the check against recorded.
            if (!holdsEnd(eocd64Offset)) {
                const bool room = locatorOffset >= Eocd64Size;
                eocd64Offset = room ? locatorOffset - Eocd64Size : 0;
                if (!room || eocd64Offset <= recorded || !holdsEnd(eocd64Offset))
                    DamagedOrNoZip("Zip64 中央目录结尾记录无效");
            }
            const std::uint64_t shift = eocd64Offset - recorded;
            if (U32(eocd64 + 16) != 0 || U32(eocd64 + 20) != 0 || U64(eocd64 + 24) != U64(eocd64 + 32))
                DamagedOrNoZip("不支持分卷压缩包");
            count = U64(eocd64 + 32);
            cdSize = U64(eocd64 + 40);
            cdOffset = U64(eocd64 + 48);
            // Written as a subtraction so cdOffset + shift cannot overflow; fileSize - shift does
            // not wrap, since the Zip64 end record found lies inside the file.
            if (cdOffset > fileSize - shift)
                DamagedOrNoZip("中央目录超出文件范围");
            cdStart = cdOffset + shift;
        }
    }
    if (!zip64) {
        // Data prepended to the archive (a self-extractor stub) shifts every recorded offset alike.
        if (cdSize > eocdOffset)
            DamagedOrNoZip("中央目录大小无效");
        // The directory is taken to end right at the end record: with the end record at 5000 and a
        // size of 400 it starts at 4600, and a recorded offset of 4500 then means 100 bytes were
        // prepended.
        cdStart = eocdOffset - cdSize;
    }
    // Checked without forming cdStart + cdSize, which a Zip64 size could overflow.
    if (cdStart > fileSize || cdSize > fileSize - cdStart)
        DamagedOrNoZip("中央目录超出文件范围");
    // cdStart - cdOffset is the shift added to every local header offset below; a directory found
    // earlier than recorded would make it wrap.
    if (cdStart < cdOffset)
        DamagedOrNoZip("本地文件头位置超出文件范围");

    // cdSize is bounded by the file size by now, so this buffer is too.
    std::string cd(cdSize, '\0');
    if (cdSize > 0)
        readAt(cdStart, cd.data(), cd.size());
    std::vector<CentralEntry> entries;
    std::size_t pos = 0;
    while (pos < cd.size()) {
        // A directory signature record may close the directory; nothing after it is an entry.
        if (cd.size() - pos >= 4 && std::memcmp(cd.data() + pos, DigitalSignatureSignature, 4) == 0)
            break;
        // A truncated fixed header or a wrong signature ends the whole read rather than skipping
        // the record.
        if (cd.size() - pos < CentralHeaderSize || std::memcmp(cd.data() + pos, CentralHeaderSignature, 4) != 0)
            DamagedOrNoZip("中央目录条目无效");
        const char* h = cd.data() + pos;
        CentralEntry e;
        e.versionMadeBy = U16(h + 4);
        e.flags = U16(h + 8);
        e.method = U16(h + 10);
        e.crc = U32(h + 16);
        e.compressedSize = U32(h + 20);
        e.uncompressedSize = U32(h + 24);
        const std::size_t nameLength = U16(h + 28);
        const std::size_t extraLength = U16(h + 30);
        const std::size_t commentLength = U16(h + 32);
        e.externalAttributes = U32(h + 38);
        e.localHeaderOffset = U32(h + 42);
        // Each length is at most 65,535, so their sum cannot overflow.
        if (cd.size() - pos - CentralHeaderSize < nameLength + extraLength + commentLength)
            DamagedOrNoZip("中央目录条目超出中央目录");
        const char* name = h + CentralHeaderSize;
        e.rawName = QByteArray(name, static_cast<qsizetype>(nameLength));
        e.name = DecodeEntryName(e.rawName, (e.flags & Utf8NameFlag) != 0);
        ApplyZip64Extra(std::string_view(name + nameLength, extraLength), e, e.uncompressedSize == Zip64Marker,
                        e.compressedSize == Zip64Marker, e.localHeaderOffset == Zip64Marker);
        // With 100 bytes prepended, a recorded offset of 0 gives position 100.
        e.localHeaderPosition = e.localHeaderOffset + (cdStart - cdOffset);
        // The local header must start inside the file.
        if (e.localHeaderOffset > fileSize || e.localHeaderPosition >= fileSize)
            DamagedOrNoZip("本地文件头位置超出文件范围");
        entries.push_back(std::move(e));
        pos += CentralHeaderSize + nameLength + extraLength + commentLength;
    }
    // The end record still checks the directory: records of another number than it counts are damage (most
    // often a directory cut short), not a smaller package. Its 16 bits wrap past 65,535; the Zip64 count is exact.
    const std::uint64_t found = entries.size();
    // A directory of 70,000 records passes with a 16-bit count of 4,464 (70,000 - 65,536).
    if (zip64 ? found != count : found % 0x10000 != count)
        Damaged("中央目录中有 " + std::to_string(found) + " 个条目，与" + (zip64 ? " Zip64 " : "") +
                "中央目录结尾记录的条目数 " + std::to_string(count) + " 不符");
    return entries;
}

} // namespace

QString DecodeEntryName(QByteArrayView raw, bool utf8) {
    if (utf8) {
        // Stateless: each name is decoded on its own, with nothing carried over from an earlier
        // one.
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        return decoder.decode(raw);
    }
    QStringDecoder decoder(CodePage936Name(), QStringConverter::Flag::Stateless);
    return decoder.decode(raw);
}

bool HasDosAttributes(std::uint16_t versionMadeBy) {
    // The host system is the high byte: 0x0A3F gives host 10.
    const int host = versionMadeBy >> 8;
    return host == 0 || host == 10;
}

bool IsDirectoryEntry(const QString& name, std::uint16_t versionMadeBy, std::uint32_t externalAttributes) {
    // A trailing slash or backslash marks a directory whatever the host; bit 0x10, the DOS
    // directory attribute, counts only for hosts with DOS attributes.
    if (name.endsWith(u'/') || name.endsWith(u'\\'))
        return true;
    return HasDosAttributes(versionMadeBy) && (externalAttributes & 0x10) != 0;
}

bool IsVolumeLabel(std::uint16_t versionMadeBy, std::uint32_t externalAttributes) {
    // Bit 0x08 is the DOS volume-label attribute.
    return HasDosAttributes(versionMadeBy) && (externalAttributes & 0x08) != 0;
}

bool CentralEntry::IsEncrypted() const {
    return (flags & EncryptedFlag) != 0;
}

std::vector<CentralEntry> ReadCentralDirectory(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error(std::string("无法读取压缩包: ") + std::strerror(errno));
    return Read(static_cast<std::uint64_t>(st.st_size),
                [fd](std::uint64_t offset, char* into, std::size_t size) { ReadExactly(fd, offset, into, size); });
}

std::vector<CentralEntry> ReadCentralDirectory(const QByteArray& archive) {
    const auto size = static_cast<std::uint64_t>(archive.size());
    return Read(size, [&archive, size](std::uint64_t offset, char* into, std::size_t length) {
        // Bounds checked without forming offset + length, and a short buffer reports the same
        // damage error as a bad record.
        if (offset > size || length > size - offset)
            DamagedOrNoZip("文件意外结束");
        std::memcpy(into, archive.constData() + offset, length);
    });
}

} // namespace Zip
