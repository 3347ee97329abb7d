#pragma once

#include <string_view>

namespace Program {

// The Content-Type sent with a file, by the extension of the path's last component alone (letter case
// ignored); "application/octet-stream" for any other extension and for none. Touches no file.
std::string_view ContentTypeFor(std::string_view path);

} // namespace Program
