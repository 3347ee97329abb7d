#include "Zip/LocalHeader.h"

#include "Zip/Records.h"
#include "Zip/Source.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Zip {
namespace {

// The fixed part of a local header, without failing on damage: false where there is none.
bool PeekFixed(int fd, std::uint64_t position, unsigned char (&fixed)[LocalHeaderSize]) {
    return ReadUpTo(fd, position, fixed, LocalHeaderSize) == LocalHeaderSize &&
           std::memcmp(fixed, LocalHeaderSignature, 4) == 0;
}

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

} // namespace

LocalHeader ReadLocalHeader(int fd, const CentralEntry& e) {
    unsigned char fixed[LocalHeaderSize];
    ReadExactly(fd, e.localHeaderPosition, fixed, LocalHeaderSize);
    if (std::memcmp(fixed, LocalHeaderSignature, 4) != 0)
        Damaged("本地文件头无效");
    LocalHeader h;
    h.flags = U16(fixed + 6);
    h.time = U16(fixed + 10);
    const std::uint32_t uncompressed = U32(fixed + 22);
    const std::size_t nameLength = U16(fixed + 26), extraLength = U16(fixed + 28);
    // Where the local header states a size, it must be the central directory's.
    if ((h.flags & DataDescriptorFlag) == 0 && uncompressed != Zip64Marker && e.uncompressedSize < Zip64Marker &&
        uncompressed != e.uncompressedSize)
        Damaged("条目 " + e.name.toStdString() + " 的大小与中央目录不符");
    h.extra.resize(extraLength);
    ReadExactly(fd, e.localHeaderPosition + LocalHeaderSize + nameLength, h.extra.data(), extraLength);
    h.dataPosition = e.localHeaderPosition + LocalHeaderSize + nameLength + extraLength;
    return h;
}

void RefuseOverlappingEntries(int fd, const std::vector<CentralEntry>& entries) {
    struct Span {
        std::uint64_t start, end;
        const CentralEntry* entry;
    };
    std::vector<Span> spans;
    spans.reserve(entries.size());
    for (const CentralEntry& e : entries) {
        unsigned char fixed[LocalHeaderSize];
        if (!PeekFixed(fd, e.localHeaderPosition, fixed))
            continue;
        const std::uint64_t data = e.localHeaderPosition + LocalHeaderSize + U16(fixed + 26) + U16(fixed + 28);
        spans.push_back({e.localHeaderPosition, SaturatingAdd(data, e.compressedSize), &e});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    // Sorted by start, an overlap shows between neighbours once the furthest end so far is carried along.
    const Span* reach = nullptr;
    for (const Span& s : spans) {
        if (reach && s.start < reach->end)
            Damaged("条目 " + reach->entry->name.toStdString() + " 与条目 " + s.entry->name.toStdString() +
                    " 的数据重叠");
        if (!reach || s.end > reach->end)
            reach = &s;
    }
}

} // namespace Zip
