#pragma once

// An entry's local header, which says where its data starts, and the layout check over all of them: entries
// whose bytes overlap are refused before anything is unpacked, since a few kilobytes of shared data can
// declare gigabytes.

#include "Zip/CentralDirectory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Zip {

struct LocalHeader {
    std::uint16_t flags = 0;
    std::uint16_t time = 0;
    std::string extra;
    std::uint64_t dataPosition = 0; // the first byte after the header, its name and its extra field
};

// Reads the local header of an entry and checks it against the central directory; throws.
LocalHeader ReadLocalHeader(int fd, const CentralEntry& entry);

// Throws when the bytes of two entries, from the local header to the end of the data, overlap. Entries whose
// local header cannot be read are left to fail when they are read.
void RefuseOverlappingEntries(int fd, const std::vector<CentralEntry>& entries);

} // namespace Zip
