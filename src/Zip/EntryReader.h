#pragma once

// One entry's data, read straight from the package file in layers chosen when the entry is opened: the
// stored bytes from the file, the deciphering (traditional PKWARE, WinZip AES AE-1 and AE-2), the unpacking
// (stored, deflate, bzip2) and the checks (size and CRC-32 against the central directory, the AES
// authentication code). Each reader has its own buffers and reads with pread, so several may run side by
// side over one descriptor.

#include "Zip/CentralDirectory.h"

#include <QByteArray>

#include <cstddef>
#include <memory>
#include <vector>

namespace Zip {

// The blocks a reader works in, kept by its thread from one entry to the next: fresh ones for every entry
// cost more in clearing and page faults than small entries cost to unpack.
struct ReadBuffers {
    std::vector<std::uint8_t> input, output, counters, keystream;
};

class EntryReader {
public:
    // fd and buffers stay owned by the caller and must outlive the reader.
    EntryReader(int fd, const CentralEntry& entry, const QByteArray& password, ReadBuffers& buffers);
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // Reads the local header, checks the password and prepares the layers; throws.
    void Open();
    // The next block of unpacked data, valid until the next call; false at the end, once the checks have
    // passed. Throws on failure, also before handing on a block that passes the recorded size.
    bool Next(const char** data, std::size_t* size);

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace Zip
