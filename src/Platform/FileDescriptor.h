#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace Platform {

// Owns a POSIX file descriptor and closes it on every way out; -1 owns nothing.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            if (fd >= 0)
                ::close(fd);
            fd = other.Release();
        }
        return *this;
    }
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    int Get() const { return fd; }
    // Gives the descriptor up to the caller, who closes it.
    int Release() {
        const int released = fd;
        fd = -1;
        return released;
    }

private:
    int fd;
};

// Writes all of pieces in order, at offset when one is given, else at the file's position, going on after a
// signal interrupts a write; the pieces are used up as they go out. Gives 0 when all is written, else the
// errno of the failure (ENOSPC for a write that takes nothing). One call is one write when the system takes
// it whole, so a line appended in pieces does not mix with another process's.
int WriteAll(int fd, std::span<iovec> pieces, std::optional<std::int64_t> offset = std::nullopt);

// The same for one buffer.
int WriteAll(int fd, const void* data, std::size_t size, std::optional<std::int64_t> offset = std::nullopt);

} // namespace Platform
