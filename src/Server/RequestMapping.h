#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Percent-decoding as UTF-8: escapes that do not form well-formed UTF-8, and a "%" without two hexadecimal
// digits, stay as written; "+" stays "+".
std::string PercentDecodeUtf8(std::string_view text);

// The relative path under root that a URL path names, or the status that refuses it: 400 for nothing left
// or a ".." piece, 404 for a NUL byte (no file can have it in its name).
struct MappedPath {
    unsigned refusal = 0; // 0 when relative names a path under root
    std::string relative;
};
MappedPath MapRequestPath(std::string_view urlPath);

// What one request is answered with.
struct Request {
    std::string_view method;
    std::string_view path; // the URL's path, still percent-encoded, without the query
};
struct Answer {
    unsigned status = 200;
    std::string_view contentType; // empty: no Content-Type header
    std::string body;
};

// Answers one request from the files under root; enciphered HTML pages are deciphered for GET when there is
// a key. 400 for a refused path, 404 for no such file, 500 for a file that exists but cannot be read.
// Throws on any other failure; the caller answers 500 then.
Answer HandleRequest(const Request& request, const std::filesystem::path& root,
                     const std::optional<std::string>& keyText);

// The whole content of a regular file, read at once. None when no regular file is there (or the path
// cannot name one); throws std::system_error when it exists and cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

} // namespace Program
