#include "Server/RequestMapping.h"

#include "Platform/FileDescriptor.h"
#include "Platform/Utf8.h"
#include "Server/ContentType.h"
#include "Server/Rc4.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

bool ReadWholeFile(const std::string& path, Bytes& buffer) {
    // O_NONBLOCK: opening a FIFO someone put there must not hang the thread; it is no file anyway.
    const Platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0) {
        const int error = errno;
        struct stat st;
        if ((error == EACCES || error == EPERM) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ThrowReadError(error);
        return false;
    }
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0)
        ThrowReadError(errno);
    if (!S_ISREG(st.st_mode))
        return false;
    // As many bytes as the file has when it is opened (fewer if it shrinks meanwhile); a file that reports
    // no size (as some system files do) is read to its end.
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    buffer.Resize(size > 0 ? size : 4096);
    std::size_t got = 0;
    for (;;) {
        if (got == buffer.size()) {
            if (size > 0)
                break;
            buffer.Resize(buffer.size() * 2);
        }
        const ssize_t n = ::read(fd.Get(), buffer.data() + got, buffer.size() - got);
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
    return true;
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
    bool found;
    try {
        found = ReadWholeFile(filePath, buffer);
    } catch (const std::system_error&) {
        // It is there and cannot be read: a failure, not an empty page.
        answer.status = 500;
        return answer;
    }
    if (!found) {
        answer.status = 404;
        return answer;
    }
    answer.body = std::move(buffer);
    answer.contentType = ContentTypeFor(filePath);
    answer.status = 200;
    if (EqualsNoCase(request.method, "get") && answer.contentType.find("text/html") != std::string_view::npos &&
        Rc4::LooksEncrypted(answer.body.view()) && keyText) {
        try {
            answer.body.Assign(Rc4::DecipherPage(answer.body.view(), *keyText));
        } catch (const Rc4::PageFormatError&) {
            // Not Base64 after all: sent as stored.
        }
    }
    return answer;
}

} // namespace Program
