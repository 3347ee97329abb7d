#pragma once

// The central directory of a ZIP archive: every record it holds, with the external attributes and the host
// byte of version-made-by that the directory and volume-label rules need, and the names as stored.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <vector>

namespace Zip {

// Decodes a raw entry name, UTF-8 or code page 936; bytes that do not decode become U+FFFD.
QString DecodeEntryName(QByteArrayView raw, bool utf8);

// Host byte of version-made-by whose DOS attributes count: MS-DOS (0) and Windows NTFS (10).
bool HasDosAttributes(std::uint16_t versionMadeBy);
bool IsDirectoryEntry(const QString& name, std::uint16_t versionMadeBy, std::uint32_t externalAttributes);
bool IsVolumeLabel(std::uint16_t versionMadeBy, std::uint32_t externalAttributes);

struct CentralEntry {
    QByteArray rawName;
    QString name; // decoded: UTF-8 with the UTF-8 flag, code page 936 without
    std::uint16_t versionMadeBy = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;   // as recorded; data prepended to the archive shifts all alike
    std::uint64_t localHeaderPosition = 0; // where the local header really is in the file

    bool IsEncrypted() const;
};

// Reads the whole central directory (Zip64 included) of the file open at fd, in its own order: every record
// within the directory's recorded offset and size, which must be as many as the end record counts (modulo
// 65,536 for its 16-bit count, exactly for the Zip64 one). Data prepended to the archive shifts every offset
// alike, the Zip64 end record's included. Throws std::runtime_error with a UTF-8 message when the file is no
// ZIP archive or the directory is damaged.
std::vector<CentralEntry> ReadCentralDirectory(int fd);

// Same over bytes in memory; for the fuzzers and the tests.
std::vector<CentralEntry> ReadCentralDirectory(const QByteArray& archive);

} // namespace Zip
