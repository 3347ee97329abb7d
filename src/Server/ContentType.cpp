#include "Server/ContentType.h"

#include <array>
#include <string>
#include <utility>

namespace Program {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "application/javascript; charset=utf-8"},
    {".mjs", "application/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".map", "application/json; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".eot", "application/vnd.ms-fontobject"},
    {".wasm", "application/wasm"},
    {".mp4", "video/mp4"},
}};

// Lower-cases the extension as the invariant case mapping does for everything that can still match the
// table: ASCII letters, and the two non-ASCII letters whose lower case is ASCII (U+0130 to "i", the Kelvin
// sign U+212A to "k"). Any other non-ASCII character lowers to non-ASCII and so matches no row.
std::string LowerForLookup(std::string_view ext) {
    std::string out;
    out.reserve(ext.size());
    for (std::size_t i = 0; i < ext.size(); ++i) {
        const char c = ext[i];
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (ext.substr(i, 2) == "\xC4\xB0") {
            out += 'i';
            i += 1;
        } else if (ext.substr(i, 3) == "\xE2\x84\xAA") {
            out += 'k';
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::string_view ContentTypeFor(std::string_view path) {
    const std::size_t dot = path.find_last_of("./");
    if (dot == std::string_view::npos || path[dot] != '.' || dot + 1 == path.size())
        return kOctetStream;
    const std::string_view ext = path.substr(dot);
    if (ext.size() > 16) // longer than any row, even before lowering shortens it
        return kOctetStream;
    const std::string lowered = LowerForLookup(ext);
    for (const auto& [extension, type] : kTypes)
        if (lowered == extension)
            return type;
    return kOctetStream;
}

} // namespace Program
