#include "Zip/Decompress.h"

#include "Zip/Records.h"

#include <stdexcept>
#include <string>

namespace Zip {
namespace {

// Hands the input on as it is, without a copy.
class Stored : public Decompress {
public:
    std::span<const std::uint8_t> Run(std::span<const std::uint8_t>& in) override {
        const std::span<const std::uint8_t> out = in;
        in = {};
        return out;
    }
    bool Ended() const override { return false; }
    bool EndsWithInput() const override { return true; }
};

} // namespace

std::unique_ptr<Decompress> OpenDecompress(std::uint16_t method, std::vector<std::uint8_t>& output) {
    switch (method) {
    case MethodStored:
        return std::make_unique<Stored>();
    case MethodDeflate:
        return OpenInflate(output);
    case MethodBzip2:
        return OpenBunzip2(output);
    default:
        throw std::runtime_error("不支持的压缩方法 " + std::to_string(method));
    }
}

} // namespace Zip
