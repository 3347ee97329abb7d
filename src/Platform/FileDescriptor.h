#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>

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

// Writes all size bytes of data, at offset (pwrite) when one is given, else at the file's position, going on
// after a signal interrupts a write. Gives 0 when all is written, else the errno of the failure (ENOSPC for a
// write that takes nothing).
int WriteAll(int fd, const void* data, std::size_t size, std::optional<std::int64_t> offset = std::nullopt);

} // namespace Platform
