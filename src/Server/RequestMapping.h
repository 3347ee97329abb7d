#pragma once

#include "Platform/FileDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Program {

// A request target split the way the server reads it: origin form "/path?query", or absolute form
// "http://authority/path?query". The path stays percent-encoded and loses its query.
struct RequestTarget {
    bool valid = false;
    bool absolute = false;
    std::string_view authority; // only in absolute form
    std::string_view path;      // may be empty in absolute form
};
RequestTarget SplitRequestTarget(std::string_view target);

// The relative path under root that a URL path names, or the status that refuses it: 400 for nothing left
// or a ".." piece, 404 for a NUL byte (no file can have it in its name).
struct MappedPath {
    unsigned refusal = 0; // 0 when relative names a path under root
    std::string relative;
};
MappedPath MapRequestPath(std::string_view urlPath);

// The bytes of an answer. Growing it leaves the new bytes unset (a file is read over them at once), and a
// connection hands the buffer of one answer to the next so that large files do not cost fresh pages each time.
class Bytes {
public:
    Bytes() = default;
    explicit Bytes(std::string_view text) { Assign(text); }
    Bytes(Bytes&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Bytes& operator=(Bytes&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }
    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::string_view view() const { return {data_.get(), size_}; }
    // Keeps the first min(size, n) bytes.
    void Resize(std::size_t n);
    void Assign(std::string_view text);

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// What one request is answered with.
struct Request {
    std::string_view method;
    std::string_view path; // the URL's path, still percent-encoded, without the query
};
struct Answer {
    unsigned status = 200;
    std::string_view contentType; // empty: no Content-Type header
    // The body: either these bytes, or, when file is open, the first fileLength bytes of that file, sent as
    // stored without passing through the process.
    Bytes body;
    Platform::FileDescriptor file{-1};
    std::uint64_t fileLength = 0;
    bool FromFile() const { return file.Get() >= 0; }
    std::uint64_t Length() const { return FromFile() ? fileLength : body.size(); }
};

// Answers one request from the files under root; enciphered HTML pages are deciphered for GET when there is
// a key, and only such pages (and files that report no size) are read into memory. 400 for a refused path,
// 404 when the path names no file, 500 for a file that is there and cannot be opened or read. Throws on any
// other failure; the caller answers 500 then. A page is read into buffer (a spare one, or none).
Answer HandleRequest(const Request& request, const std::filesystem::path& root,
                     const std::optional<std::string>& keyText, Bytes buffer = {});

// Whether HandleRequest may read a page whole and decipher it (a GET of an HTML file, with a key): the
// server produces such answers off the threads that serve connections.
bool MayDecipher(const Request& request, const std::optional<std::string>& keyText);

// Reads the rest of an open file into buffer, as many bytes as size (all of them when size is 0, for files
// that report no size), fewer if it ends sooner. Throws std::system_error when reading fails.
void ReadRest(int fd, std::size_t size, Bytes& buffer);

} // namespace Program
