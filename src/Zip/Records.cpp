/*
 * Throws the damaged-archive failure and finds an extra field by walking 4-byte headers, each a
 * 2-byte id and a 2-byte size.
 */
#include "Zip/Records.h"

#include <stdexcept>

namespace Zip {

void Damaged(const std::string& what) {
    throw std::runtime_error("压缩包已损坏: " + what);
}

std::optional<std::string_view> FindExtraField(std::string_view extra, std::uint16_t id) {
    std::size_t at = 0;
    while (extra.size() - at >= 4) {
        const std::uint16_t fieldId = U16(extra.data() + at);
        const std::size_t size = U16(extra.data() + at + 2);
        // A field that runs past the block's end stops the search.
        if (extra.size() - at - 4 < size)
            break;
        if (fieldId == id)
            return extra.substr(at + 4, size);
        at += 4 + size;
    }
    return std::nullopt;
}

} // namespace Zip
