#pragma once

// Encrypted entries that we decipher ourselves and hand to libarchive as a stored-plain entry of a small
// archive of its own, which libarchive then decompresses and checks:
// - WinZip AES: libarchive derives each entry's key at half the speed of 7-Zip and sets the AES key again
//   for every 16 bytes, which made AES packages 1.5 times slower to install than `7z x`;
// - bzip2 under traditional PKWARE encryption: libarchive 3.6.2 hands such data to bzip2 still enciphered.
// It also reads, plain or enciphered, entries that our rules call files but libarchive does not hand out as
// files (a Unix symbolic link, say): their stored bytes become the file, as on every other host.

#include "Update/InstallZipDirectory.h"

#include <QByteArray>

#include <cstddef>
#include <memory>

namespace AutoUpgrade::InstallZip {

inline constexpr std::uint16_t MethodBzip2 = 12;
inline constexpr std::uint16_t MethodWinZipAes = 99;

bool NeedsOwnDeciphering(const CentralEntry& entry);

class DecipheredEntryReader {
public:
    // fd stays owned by the caller and must outlive the reader.
    DecipheredEntryReader(int fd, const CentralEntry& entry, const QByteArray& password);
    ~DecipheredEntryReader();
    DecipheredEntryReader(const DecipheredEntryReader&) = delete;
    DecipheredEntryReader& operator=(const DecipheredEntryReader&) = delete;

    // Checks the password (PKWARE's check byte, the AES password verifier) and opens the entry; throws.
    void Open();
    // The next block of unpacked data; false at the end, once the checks have passed. Throws on failure.
    bool Next(const void** data, std::size_t* size);

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace AutoUpgrade::InstallZip
