#include "Server/RequestMapping.h"

#include "Platform/FileDescriptor.h"
#include "Platform/Utf8.h"
#include "Server/ContentType.h"
#include "Server/Rc4.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Program {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && StartsWithNoCase(a, b);
}

[[noreturn]] void ThrowReadError(int error) {
    throw std::system_error(error, std::generic_category(), "read");
}

// Failures of open() and stat() that say the path names no file (nothing there, a file where a folder should
// be, a name no file can have, a link loop, a socket or device node).
bool NamesNoFile(int error) {
    return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP || error == ENXIO ||
           error == ENODEV;
}

struct OpenedFile {
    unsigned status = 0; // 404 or 500 when there is no open regular file
    Platform::FileDescriptor fd{-1};
    std::uint64_t size = 0;
};

OpenedFile OpenRegularFile(const std::string& path) {
    OpenedFile opened;
    // O_NONBLOCK: opening a FIFO someone put there must not hang the thread; it is no file anyway.
    opened.fd = Platform::FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (opened.fd.Get() < 0) {
        // Out of descriptors, no permission, an I/O error: the file may well be there.
        const int error = errno;
        if (NamesNoFile(error))
            opened.status = 404;
        else if (::stat(path.c_str(), &st) == 0)
            opened.status = S_ISREG(st.st_mode) ? 500 : 404;
        else
            opened.status = NamesNoFile(errno) ? 404 : 500;
        return opened;
    }
    if (::fstat(opened.fd.Get(), &st) != 0) {
        opened.status = 500;
        return opened;
    }
    if (!S_ISREG(st.st_mode)) {
        opened.status = 404;
        return opened;
    }
    opened.size = static_cast<std::uint64_t>(st.st_size);
    return opened;
}

// False when the first bytes already rule out an enciphered page (for a plain page, normally its first "<").
// Reads at offset 0 without moving the file's position.
bool MayBeEnciphered(int fd, std::uint64_t size) {
    unsigned char head[4096];
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head));
    ssize_t n;
    do
        n = ::pread(fd, head, want, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        ThrowReadError(errno);
    return Rc4::MayStartEncrypted(std::span<const std::uint8_t>(head, static_cast<std::size_t>(n)));
}

// A GET of an HTML file while there is a key: the only answer that may be read whole and deciphered.
bool IsPageToDecipher(std::string_view method, std::string_view contentType,
                      const std::optional<std::string>& keyText) {
    return keyText && EqualsNoCase(method, "get") && contentType.find("text/html") != std::string_view::npos;
}

} // namespace

RequestTarget SplitRequestTarget(std::string_view target) {
    RequestTarget t;
    std::string_view rest = target;
    if (StartsWithNoCase(rest, "http://")) {
        rest.remove_prefix(7);
        const std::size_t end = rest.find_first_of("/?#");
        t.authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        t.absolute = true;
    } else if (rest.empty() || rest.front() != '/') {
        return t;
    }
    t.path = rest.substr(0, rest.find_first_of("?#"));
    t.valid = true;
    return t;
}

MappedPath MapRequestPath(std::string_view urlPath) {
    if (urlPath.empty() || urlPath == "/")
        urlPath = "/index.html";
    MappedPath mapped;
    std::string decoded = Utf8::PercentDecode(urlPath);
    const std::size_t first = decoded.find_first_not_of('/');
    if (first == std::string::npos) {
        mapped.refusal = 400;
        return mapped;
    }
    decoded.erase(0, first);
    for (std::size_t start = 0;;) {
        const std::size_t slash = decoded.find('/', start);
        const std::string_view piece = std::string_view(decoded).substr(start, slash - start);
        if (piece == "..") {
            mapped.refusal = 400;
            return mapped;
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    if (decoded.find('\0') != std::string::npos) {
        mapped.refusal = 404;
        return mapped;
    }
    mapped.relative = std::move(decoded);
    return mapped;
}

void Bytes::Resize(std::size_t n) {
    if (n > capacity_) {
        const std::size_t capacity = std::max(n, capacity_ + capacity_ / 2);
        std::unique_ptr<char[]> grown(new char[capacity]);
        if (size_ > 0)
            std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = capacity;
    }
    size_ = n;
}

void Bytes::Assign(std::string_view text) {
    size_ = 0;
    Resize(text.size());
    if (!text.empty())
        std::memcpy(data_.get(), text.data(), text.size());
}

void ReadRest(int fd, std::size_t size, Bytes& buffer) {
    buffer.Resize(size > 0 ? size : 4096);
    std::size_t got = 0;
    for (;;) {
        if (got == buffer.size()) {
            if (size > 0)
                break;
            buffer.Resize(buffer.size() * 2);
        }
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowReadError(errno);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    buffer.Resize(got);
}

bool MayDecipher(const Request& request, const std::optional<std::string>& keyText) {
    if (!keyText || !EqualsNoCase(request.method, "get"))
        return false;
    const MappedPath mapped = MapRequestPath(request.path);
    return mapped.refusal == 0 && IsPageToDecipher(request.method, ContentTypeFor(mapped.relative), keyText);
}

Answer HandleRequest(const Request& request, const std::filesystem::path& root,
                     const std::optional<std::string>& keyText, Bytes buffer) {
    Answer answer;
    MappedPath mapped = MapRequestPath(request.path);
    if (mapped.refusal != 0) {
        answer.status = mapped.refusal;
        return answer;
    }
    // root joined with the relative path, which is never absolute; plain concatenation spares parsing the path.
    const std::string& rootText = root.native();
    std::string filePath;
    filePath.reserve(rootText.size() + 1 + mapped.relative.size());
    filePath += rootText;
    if (!filePath.empty() && filePath.back() != '/')
        filePath += '/';
    filePath += mapped.relative;
    OpenedFile opened = OpenRegularFile(filePath);
    if (opened.status != 0) {
        answer.status = opened.status;
        return answer;
    }
    answer.contentType = ContentTypeFor(filePath);
    answer.status = 200;
    const bool page = IsPageToDecipher(request.method, answer.contentType, keyText);
    try {
        // Only a page that may be enciphered is read whole, and a file that reports no size (as some system
        // files do), which is read to its end.
        if ((page && MayBeEnciphered(opened.fd.Get(), opened.size)) || opened.size == 0) {
            ReadRest(opened.fd.Get(), static_cast<std::size_t>(opened.size), buffer);
        } else {
            answer.file = std::move(opened.fd);
            answer.fileLength = opened.size;
            return answer;
        }
    } catch (const std::system_error&) {
        // It is there and cannot be read: a failure, not an empty page.
        answer = Answer{};
        answer.status = 500;
        return answer;
    }
    answer.body = std::move(buffer);
    if (page && Rc4::LooksEncrypted(answer.body.view())) {
        try {
            answer.body.Assign(Rc4::DecipherPage(answer.body.view(), *keyText));
        } catch (const Rc4::PageFormatError&) {
            // Not Base64 after all: sent as stored.
        }
    }
    return answer;
}

} // namespace Program
