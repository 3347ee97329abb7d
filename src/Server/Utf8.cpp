#include "Server/Utf8.h"

#include <cstdint>
#include <cstring>

namespace Utf8 {
namespace {

// Offset of the first ill-formed sequence, or the size when there is none. Runs of ASCII go eight at a time.
std::size_t FirstIllFormed(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const Step step = DecodeStep(p + i, n - i);
        if (!step.valid)
            return i;
        i += step.length;
    }
    return n;
}

} // namespace

void ReplaceIllFormed(std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t bad = FirstIllFormed(p, n);
    if (bad == n)
        return;
    std::string out;
    out.reserve(n + n / 8 + 3);
    out.append(text, 0, bad);
    std::size_t i = bad;
    while (i < n) {
        const std::size_t good = i + FirstIllFormed(p + i, n - i);
        out.append(text, i, good - i);
        i = good;
        if (i == n)
            break;
        out.append("\xEF\xBF\xBD");
        i += DecodeStep(p + i, n - i).length;
    }
    text = std::move(out);
}

} // namespace Utf8
