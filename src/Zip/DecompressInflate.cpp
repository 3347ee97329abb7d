#include "Zip/Decompress.h"

#include "Zip/Records.h"

#include <zlib.h>

#include <stdexcept>
#include <string>

namespace Zip {
namespace {

class Inflate : public Decompress {
public:
    explicit Inflate(std::vector<std::uint8_t>& output) : output(output) {
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
            throw std::runtime_error("无法初始化 deflate 解压");
    }
    ~Inflate() override { inflateEnd(&z); }
    Inflate(const Inflate&) = delete;
    Inflate& operator=(const Inflate&) = delete;

    std::span<const std::uint8_t> Run(std::span<const std::uint8_t>& in) override {
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = output.data();
        z.avail_out = static_cast<uInt>(output.size());
        const int r = inflate(&z, Z_NO_FLUSH);
        if (r == Z_STREAM_END)
            ended = true;
        else if (r != Z_OK && r != Z_BUF_ERROR)
            Damaged(std::string("deflate 数据无效") + (z.msg ? std::string(": ") + z.msg : std::string()));
        in = in.subspan(in.size() - z.avail_in);
        return {output.data(), output.size() - z.avail_out};
    }
    bool Ended() const override { return ended; }

private:
    std::vector<std::uint8_t>& output;
    z_stream z{};
    bool ended = false;
};

} // namespace

std::unique_ptr<Decompress> OpenInflate(std::vector<std::uint8_t>& output) {
    return std::make_unique<Inflate>(output);
}

} // namespace Zip
