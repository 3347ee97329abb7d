#pragma once

// libarchive 3.6.2 hands the data of an encrypted bzip2 entry to bzip2 still enciphered and fails on it.
// This reads such an entry through libarchive all the same: one reader deciphers the entry presented as
// stored, in a small archive of its own over the package file, and a second one unpacks the bzip2 stream.

#include "Update/InstallZipDirectory.h"

#include <QByteArray>

#include <cstddef>
#include <memory>

namespace AutoUpgrade::InstallZip {

inline constexpr std::uint16_t MethodBzip2 = 12;
inline constexpr std::uint16_t MethodWinZipAes = 99;

// The compression method behind WinZip AES (from its extra field), or the entry's own method.
std::uint16_t ActualMethod(int fd, const CentralEntry& entry);

class EncryptedBzip2Reader {
public:
    // fd stays owned by the caller and must outlive the reader.
    EncryptedBzip2Reader(int fd, const CentralEntry& entry, const QByteArray& password);
    ~EncryptedBzip2Reader();
    EncryptedBzip2Reader(const EncryptedBzip2Reader&) = delete;
    EncryptedBzip2Reader& operator=(const EncryptedBzip2Reader&) = delete;

    // Opens both readers, which reads and checks the password; throws when it fails.
    void Open();
    // The next block of unpacked data; false at the end, after the CRC has been checked. Throws on failure.
    bool Next(const void** data, std::size_t* size);

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace AutoUpgrade::InstallZip
