#pragma once

// The checking layer of an entry: its unpacked bytes against the central directory's size and CRC-32.

#include <cstddef>
#include <cstdint>
#include <span>

namespace Zip {

class EntryCheck {
public:
    EntryCheck() = default;
    // AE-2 leaves the CRC out (checkCrc false); its authentication code stands in for it.
    EntryCheck(std::uint64_t recordedSize, std::uint32_t recordedCrc, bool checkCrc);
    // Takes the next block before it is handed on; throws when it would pass the recorded size, so that a
    // small package that unpacks to far more than it says fails at that size, not on a full disk.
    void Take(std::span<const std::uint8_t> block);
    // At the end: throws when the size or the CRC is not the recorded one.
    void Finish() const;

private:
    std::uint64_t recordedSize = 0, unpacked = 0;
    std::uint32_t recordedCrc = 0;
    unsigned long crc = 0;
    bool checkCrc = false;
};

} // namespace Zip
