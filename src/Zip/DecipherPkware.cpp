#include "Zip/Decipher.h"

#include <zlib.h>

namespace Zip {
namespace {

std::uint32_t Crc32Byte(std::uint32_t crc, std::uint8_t b) {
    static const z_crc_t* const table = get_crc_table();
    return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

// Three keys stirred by every plain byte.
class Pkware : public Decipher {
public:
    void Update(std::uint8_t plain) {
        k0 = Crc32Byte(k0, plain);
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
        k2 = Crc32Byte(k2, static_cast<std::uint8_t>(k1 >> 24));
    }
    void Apply(std::uint8_t* data, std::size_t size) override {
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint32_t t = (k2 | 2) & 0xFFFF;
            data[i] ^= static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
            Update(data[i]);
        }
    }

private:
    std::uint32_t k0 = 0x12345678u, k1 = 0x23456789u, k2 = 0x34567890u;
};

} // namespace

std::unique_ptr<Decipher> OpenPkware(QByteArrayView password, std::uint8_t header[PkwareHeaderSize],
                                     std::uint8_t check) {
    auto cipher = std::make_unique<Pkware>();
    for (const char c : password)
        cipher->Update(static_cast<std::uint8_t>(c));
    cipher->Apply(header, PkwareHeaderSize);
    if (header[PkwareHeaderSize - 1] != check)
        throw WrongPassword();
    return cipher;
}

} // namespace Zip
