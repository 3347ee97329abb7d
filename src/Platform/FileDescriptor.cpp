#include "Platform/FileDescriptor.h"

#include <cerrno>

namespace Platform {

int WriteAll(int fd, const void* data, std::size_t size, std::optional<std::int64_t> offset) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = offset ? ::pwrite(fd, at, size, static_cast<off_t>(*offset)) : ::write(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return ENOSPC;
        at += n;
        size -= static_cast<std::size_t>(n);
        if (offset)
            *offset += n;
    }
    return 0;
}

} // namespace Platform
