#pragma once

// The bottom layer of an entry: its stored bytes read from the package file with pread, so that several
// readers may share one descriptor.

#include <cstddef>
#include <cstdint>

namespace Zip {

// Reads up to size bytes at offset of the file open at fd, fewer only at the end of the file. Throws
// std::runtime_error with a UTF-8 message when the file cannot be read.
std::size_t ReadUpTo(int fd, std::uint64_t offset, void* into, std::size_t size);

// Reads exactly size bytes at offset of the file open at fd; the end of the file before that is a damaged
// archive. Throws std::runtime_error with a UTF-8 message.
void ReadExactly(int fd, std::uint64_t offset, void* into, std::size_t size);

// [position, position + size) of the file, in pieces.
class Source {
public:
    Source() = default;
    Source(int fd, std::uint64_t position, std::uint64_t size) : fd(fd), position(position), size(size) {}
    // Reads the next piece, at most capacity bytes, into `into`; 0 once all has been read.
    std::size_t Read(std::uint8_t* into, std::size_t capacity);
    // Reads the first or the last `count` bytes into `into` and leaves them out of the range: a cipher's
    // header and trailer. Only before the first piece is read.
    void TakeFront(void* into, std::size_t count);
    void TakeBack(void* into, std::size_t count);
    std::uint64_t Size() const { return size; }

private:
    int fd = -1;
    std::uint64_t position = 0, size = 0, done = 0;
};

} // namespace Zip
