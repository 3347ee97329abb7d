#include "Platform/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace Platform {

int WriteAll(int fd, std::span<iovec> pieces, std::optional<std::int64_t> offset) {
    std::size_t first = 0;
    while (first < pieces.size()) {
        if (pieces[first].iov_len == 0) {
            ++first;
            continue;
        }
        const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
        const ssize_t n = offset ? ::pwritev(fd, &pieces[first], count, static_cast<off_t>(*offset))
                                 : ::writev(fd, &pieces[first], count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return ENOSPC;
        if (offset)
            *offset += n;
        // Drop what went out: whole pieces, then the start of the next.
        for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
            iovec& piece = pieces[first];
            const std::size_t taken = std::min(left, piece.iov_len);
            piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
            piece.iov_len -= taken;
            left -= taken;
            if (piece.iov_len == 0)
                ++first;
        }
    }
    return 0;
}

int WriteAll(int fd, const void* data, std::size_t size, std::optional<std::int64_t> offset) {
    iovec one{const_cast<void*>(data), size};
    return WriteAll(fd, std::span<iovec>(&one, 1), offset);
}

} // namespace Platform
