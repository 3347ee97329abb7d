#pragma once

#include <unistd.h>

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

} // namespace Platform
