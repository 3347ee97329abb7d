#pragma once

// The central directory of a ZIP archive: the entry count up front, the external attributes and the host byte
// of version-made-by, which the directory and volume-label rules need, and the names as stored. EntryReader.h
// reads each entry's data from it.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <vector>

namespace Zip {

// The little-endian fields of ZIP records.
inline std::uint16_t U16(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t U32(const void* at) {
    return U16(at) | static_cast<std::uint32_t>(U16(static_cast<const unsigned char*>(at) + 2)) << 16;
}
inline std::uint64_t U64(const void* at) {
    return U32(at) | static_cast<std::uint64_t>(U32(static_cast<const unsigned char*>(at) + 4)) << 32;
}

// General-purpose flag bit 11: the entry's name is UTF-8; without it the name is code page 936.
inline constexpr std::uint16_t Utf8NameFlag = 0x0800;

// Decodes a raw entry name; bytes that do not decode become U+FFFD.
QString DecodeEntryName(QByteArrayView raw, bool utf8);

// Host byte of version-made-by whose DOS attributes count: MS-DOS (0) and Windows NTFS (10).
bool HasDosAttributes(std::uint16_t versionMadeBy);
bool IsDirectoryEntry(const QString& name, std::uint16_t versionMadeBy, std::uint32_t externalAttributes);
bool IsVolumeLabel(std::uint16_t versionMadeBy, std::uint32_t externalAttributes);

struct CentralEntry {
    QByteArray rawName;
    QString name; // decoded: UTF-8 with flag bit 11, code page 936 without
    std::uint16_t versionMadeBy = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;   // as recorded; data prepended to the archive shifts all alike
    std::uint64_t localHeaderPosition = 0; // where the local header really is in the file

    bool IsEncrypted() const { return (flags & 0x0001) != 0; }
};

// Reads the whole central directory (Zip64 included) of the file open at fd, in its own order.
// Throws std::runtime_error with a UTF-8 message when the file is no ZIP archive or the directory is damaged.
std::vector<CentralEntry> ReadCentralDirectory(int fd);

// Reads exactly size bytes at offset of the file open at fd; the end of the file before that is a damaged archive.
void ReadExactly(int fd, std::uint64_t offset, void* into, std::size_t size);

// Same over bytes in memory; for the fuzzer and the tests.
std::vector<CentralEntry> ReadCentralDirectory(const QByteArray& archive);

} // namespace Zip
