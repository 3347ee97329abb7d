#pragma once

// The decompression layer of an entry: stored, deflate (zlib's raw inflate) or bzip2 (libbz2), chosen when
// the entry is opened.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Zip {

class Decompress {
public:
    virtual ~Decompress() = default;
    // Unpacks from `in`, which it advances past what it took, into a block valid until the next call. It
    // may still hold output when `in` is empty: an empty block is the only sign that it needs more input.
    virtual std::span<const std::uint8_t> Run(std::span<const std::uint8_t>& in) = 0;
    // Whether the stream has ended by its own end marker.
    virtual bool Ended() const = 0;
    // Whether the end of the input is the end of the data (stored data has no end marker).
    virtual bool EndsWithInput() const { return false; }
};

// Throws for a method other than stored, deflate and bzip2. `output` is the caller's block, kept from one
// entry to the next.
std::unique_ptr<Decompress> OpenDecompress(std::uint16_t method, std::vector<std::uint8_t>& output);

std::unique_ptr<Decompress> OpenInflate(std::vector<std::uint8_t>& output);
std::unique_ptr<Decompress> OpenBunzip2(std::vector<std::uint8_t>& output);

} // namespace Zip
