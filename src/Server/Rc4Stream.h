#pragma once

#include <array>
#include <cstdint>

namespace Rc4 {

// The RC4 key stream after the key schedule, one byte at a time. Wider cells than bytes keep the steps free
// of partial-register stalls.
class KeyStream {
public:
    explicit KeyStream(const std::array<std::uint8_t, 256>& box) {
        for (int x = 0; x < 256; ++x)
            s_[x] = box[x];
    }
    std::uint8_t Next() {
        i_ = (i_ + 1) & 0xFF;
        const std::uint32_t si = s_[i_];
        j_ = (j_ + si) & 0xFF;
        const std::uint32_t sj = s_[j_];
        s_[i_] = sj;
        s_[j_] = si;
        return static_cast<std::uint8_t>(s_[(si + sj) & 0xFF]);
    }

    // The same, for a caller that knows the counter is below 255 and cannot wrap: one instruction fewer to
    // mask it, which counts on processors that issue few instructions per cycle.
    std::uint8_t NextBelowWrap() {
        ++i_;
        const std::uint32_t si = s_[i_];
        j_ = (j_ + si) & 0xFF;
        const std::uint32_t sj = s_[j_];
        s_[i_] = sj;
        s_[j_] = si;
        return static_cast<std::uint8_t>(s_[(si + sj) & 0xFF]);
    }
    std::uint32_t Counter() const { return i_; }

private:
    std::uint32_t s_[256];
    std::uint32_t i_ = 0, j_ = 0;
};

} // namespace Rc4
