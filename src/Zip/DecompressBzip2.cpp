#include "Zip/Decompress.h"

#include "Zip/Records.h"

#include <bzlib.h>

#include <stdexcept>

namespace Zip {
namespace {

class Bunzip2 : public Decompress {
public:
    explicit Bunzip2(std::vector<std::uint8_t>& output) : output(output) {
        if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK)
            throw std::runtime_error("无法初始化 bzip2 解压");
    }
    ~Bunzip2() override { BZ2_bzDecompressEnd(&bz); }
    Bunzip2(const Bunzip2&) = delete;
    Bunzip2& operator=(const Bunzip2&) = delete;

    std::span<const std::uint8_t> Run(std::span<const std::uint8_t>& in) override {
        bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
        bz.avail_in = static_cast<unsigned>(in.size());
        bz.next_out = reinterpret_cast<char*>(output.data());
        bz.avail_out = static_cast<unsigned>(output.size());
        const int r = BZ2_bzDecompress(&bz);
        if (r == BZ_STREAM_END)
            ended = true;
        else if (r != BZ_OK)
            Damaged("bzip2 数据无效");
        in = in.subspan(in.size() - bz.avail_in);
        return {output.data(), output.size() - bz.avail_out};
    }
    bool Ended() const override { return ended; }

private:
    std::vector<std::uint8_t>& output;
    bz_stream bz{};
    bool ended = false;
};

} // namespace

std::unique_ptr<Decompress> OpenBunzip2(std::vector<std::uint8_t>& output) {
    return std::make_unique<Bunzip2>(output);
}

} // namespace Zip
