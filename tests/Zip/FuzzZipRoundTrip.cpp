// Round trip of the reader: the input becomes one to four entries of an archive that our own writer makes in
// memory (stored, deflate at any level and strategy, with flushes, or bzip2 at any block size; plain, PKWARE or
// WinZip AES AE-1/AE-2 of 128, 192 or 256 bits; Zip64 fields, data descriptors, a stub before the archive, a
// comment, the central directory reversed), and the reader must give back every entry's bytes exactly. A
// mismatch or any exception is a fault.
//
// The input: one byte for the archive (bits 0-1 the entries less one, bit 2 a Zip64 end record, bit 3 a stub,
// bit 4 a comment, bit 5 the central directory reversed), then 7 bytes for each entry:
//   0: bits 0-1 method (% 3: stored, deflate, bzip2), bits 2-3 cipher (none, PKWARE, AE-1, AE-2),
//      bits 4-5 AES strength (% 3 + 1), bit 6 Zip64 fields, bit 7 a data descriptor
//   1: zlib level (% 10) and bzip2 block size (% 9 + 1), bits 4-6 strategy (% 5)
//   2: bits 0-6 a sync flush after every that many KiB (0: none), bit 7 zero padding
//   3: the entry's share of the rest of the input
//   4-6: little-endian count (21 bits) of zero bytes appended to the entry when padding, at most 2 MiB for all
// and the rest of the input, shared out as the entries' data.

#include "Zip/CentralDirectory.h"
#include "Zip/EntryReader.h"
#include "fixtures/ZipWriter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr std::size_t EntryBytes = 7;
constexpr std::size_t MaxPadding = 2 << 20;
const std::string Password = "0123456789abcdef0123456789abcdef";

[[noreturn]] void Fault(const std::string& what) {
    std::fprintf(stderr, "fuzz_zip_round_trip: %s\n", what.c_str());
    std::abort();
}

int ArchiveFile() {
    static const int fd = [] {
        const int f = ::memfd_create("fuzz_zip_round_trip", MFD_CLOEXEC);
        if (f < 0)
            Fault("memfd_create failed");
        return f;
    }();
    return fd;
}

void Store(int fd, const std::string& bytes) {
    if (::ftruncate(fd, 0) != 0)
        Fault("ftruncate failed");
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
        if (n <= 0)
            Fault("pwrite failed");
        at += static_cast<std::size_t>(n);
    }
}

std::vector<ZipWriter::Entry> Entries(const std::uint8_t* data, std::size_t size, std::size_t count) {
    const auto byte = [&](std::size_t at) -> std::uint8_t { return at < size ? data[at] : 0; };
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    const ZipWriter::Cipher ciphers[] = {ZipWriter::Cipher::None, ZipWriter::Cipher::Pkware, ZipWriter::Cipher::Ae1,
                                         ZipWriter::Cipher::Ae2};
    const std::uint16_t methods[] = {ZipWriter::Stored, ZipWriter::Deflate, ZipWriter::Bzip2};
    std::vector<ZipWriter::Entry> entries(count);
    std::vector<std::size_t> shares(count);
    std::size_t totalShare = 0, padding = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 1 + i * EntryBytes;
        ZipWriter::Entry& e = entries[i];
        e.name = "entry" + std::to_string(i);
        e.method = methods[(byte(at) & 3) % 3];
        e.cipher = ciphers[(byte(at) >> 2) & 3];
        e.aesStrength = ((byte(at) >> 4) & 3) % 3 + 1;
        e.zip64 = (byte(at) & 0x40) != 0;
        e.descriptor = (byte(at) & 0x80) != 0;
        e.level = byte(at + 1) % 10;
        e.bzipBlock = byte(at + 1) % 9 + 1;
        e.strategy = strategies[((byte(at + 1) >> 4) & 7) % 5];
        e.flushEvery = static_cast<std::size_t>(byte(at + 2) & 0x7F) << 10;
        shares[i] = byte(at + 3) + 1u;
        totalShare += shares[i];
        if (byte(at + 2) & 0x80) {
            const std::size_t zeros =
                byte(at + 4) | byte(at + 5) << 8 | static_cast<std::size_t>(byte(at + 6) & 0x1F) << 16;
            e.declaredSize = std::min(zeros, MaxPadding - padding); // the padding, until the data is known
            padding += *e.declaredSize;
        }
    }
    const std::size_t start = std::min(size, 1 + count * EntryBytes), rest = size - start;
    std::size_t at = start, shared = 0;
    for (std::size_t i = 0; i < count; ++i) {
        shared += shares[i];
        const std::size_t end = i + 1 == count ? size : start + rest * shared / totalShare;
        ZipWriter::Entry& e = entries[i];
        e.data.assign(reinterpret_cast<const char*>(data + at), end - at);
        e.data.append(e.declaredSize.value_or(0), '\0');
        e.declaredSize.reset();
        at = end;
    }
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t head = size > 0 ? data[0] : 0;
    const std::size_t count = (head & 3) + 1u;
    const std::vector<ZipWriter::Entry> entries = Entries(data, size, count);
    ZipWriter::Archive archive;
    archive.password = Password;
    archive.zip64End = (head & 0x04) != 0;
    if (head & 0x08)
        archive.prefix = std::string("#!/bin/sh\nexit 0\n") + std::string(size % 64, 'x');
    if (head & 0x10)
        archive.comment = "a comment after the end record";
    archive.centralReversed = (head & 0x20) != 0;
    archive.seed = static_cast<std::uint32_t>(size * 2654435761u) ^ head;

    const int fd = ArchiveFile();
    Store(fd, ZipWriter::Write(entries, archive));
    try {
        const std::vector<Zip::CentralEntry> read = Zip::ReadCentralDirectory(fd);
        if (read.size() != count)
            Fault(std::to_string(read.size()) + " entries read of " + std::to_string(count));
        Zip::ReadBuffers buffers;
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t i = archive.centralReversed ? count - 1 - k : k;
            const ZipWriter::Entry& e = entries[i];
            if (read[k].rawName.toStdString() != e.name)
                Fault("entry " + std::to_string(k) + " is " + read[k].rawName.toStdString() + ", not " + e.name);
            Zip::EntryReader reader(fd, read[k], QByteArray::fromStdString(Password), buffers);
            reader.Open();
            std::size_t done = 0;
            const char* block = nullptr;
            std::size_t n = 0;
            while (reader.Next(&block, &n)) {
                if (n > e.data.size() - done || std::memcmp(block, e.data.data() + done, n) != 0)
                    Fault(e.name + " differs from its data after " + std::to_string(done) + " bytes");
                done += n;
            }
            if (done != e.data.size())
                Fault(e.name + " gave " + std::to_string(done) + " bytes of " + std::to_string(e.data.size()));
        }
    } catch (const std::exception& ex) {
        Fault(ex.what());
    }
    return 0;
}
