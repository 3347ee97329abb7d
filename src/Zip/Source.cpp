/*
 * Reads an entry's stored bytes with pread at explicit offsets, so readers sharing a descriptor
 * never move its file position; Source trims its range's ends, then reads the rest in pieces.
 */
#include "Zip/Source.h"

#include "Zip/Records.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Zip {

std::size_t ReadUpTo(int fd, std::uint64_t offset, void* into, std::size_t size) {
    auto* at = static_cast<char*>(into);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, at + got, size - got, static_cast<off_t>(offset + got));
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error(std::string("无法读取压缩包: ") + std::strerror(errno));
        // End of file returns the short count, which ReadExactly turns into a damaged archive.
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void ReadExactly(int fd, std::uint64_t offset, void* into, std::size_t size) {
    if (ReadUpTo(fd, offset, into, size) != size)
        throw std::runtime_error("压缩包已损坏或不是 ZIP 文件: 文件意外结束");
}

std::size_t Source::Read(std::uint8_t* into, std::size_t capacity) {
    // Clamped to what is left: size 10, done 8 and capacity 4 give 2.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size - done));
    ReadExactly(fd, position + done, into, n);
    done += n;
    return n;
}

void Source::TakeFront(void* into, std::size_t count) {
    if (count > size)
        Damaged("条目数据太短");
    ReadExactly(fd, position, into, count);
    position += count;
    size -= count;
}

void Source::TakeBack(void* into, std::size_t count) {
    if (count > size)
        Damaged("条目数据太短");
    // The trailer is read from the range's end, so position stays where it is.
    ReadExactly(fd, position + size - count, into, count);
    size -= count;
}

} // namespace Zip
