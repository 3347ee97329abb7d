#include "Zip/EntryCheck.h"

#include "Zip/Records.h"

#include <zlib.h>

#include <stdexcept>

namespace Zip {

EntryCheck::EntryCheck(std::uint64_t recordedSize, std::uint32_t recordedCrc, bool checkCrc)
    : recordedSize(recordedSize), recordedCrc(recordedCrc), crc(crc32_z(0, nullptr, 0)), checkCrc(checkCrc) {}

void EntryCheck::Take(std::span<const std::uint8_t> block) {
    if (block.size() > recordedSize - unpacked)
        throw std::runtime_error("解压后的数据超过中央目录记录的大小");
    unpacked += block.size();
    if (checkCrc)
        crc = crc32_z(crc, block.data(), block.size());
}

void EntryCheck::Finish() const {
    // A stream that ends before the recorded size is a page cut short.
    if (unpacked != recordedSize)
        throw std::runtime_error("解压后的数据少于中央目录记录的大小");
    if (checkCrc && crc != recordedCrc)
        Damaged("数据与中央目录记录的 CRC 不符");
}

} // namespace Zip
