#include "Zip/Decipher.h"

#include "Zip/Records.h"

#include <zlib.h>

namespace Zip {
namespace {

// Twelve enciphered bytes in front of the data; the last one deciphers to a check byte.
constexpr std::size_t HeaderSize = 12;

std::uint32_t Crc32Byte(std::uint32_t crc, std::uint8_t b) {
    static const z_crc_t* const table = get_crc_table();
    return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

// Three keys stirred by every plain byte.
class Pkware : public Decipher {
public:
    Pkware(std::uint16_t method, std::uint8_t check) : method(method), check(check) {}

    std::uint16_t Method() const override { return method; }

    void Unlock(QByteArrayView password, Source& data) override {
        for (const char c : password)
            Update(static_cast<std::uint8_t>(c));
        std::uint8_t header[HeaderSize];
        data.TakeFront(header, HeaderSize);
        Apply(header, HeaderSize);
        if (header[HeaderSize - 1] != check)
            throw WrongPassword();
    }

    void Apply(std::uint8_t* data, std::size_t size) override {
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint32_t t = (k2 | 2) & 0xFFFF;
            data[i] ^= static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
            Update(data[i]);
        }
    }

private:
    void Update(std::uint8_t plain) {
        k0 = Crc32Byte(k0, plain);
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
        k2 = Crc32Byte(k2, static_cast<std::uint8_t>(k1 >> 24));
    }

    std::uint16_t method;
    std::uint8_t check;
    std::uint32_t k0 = 0x12345678u, k1 = 0x23456789u, k2 = 0x34567890u;
};

} // namespace

std::unique_ptr<Decipher> OpenPkware(const CentralEntry& entry, const LocalHeader& local) {
    if (entry.compressedSize < HeaderSize)
        Damaged("加密条目太短");
    // The check byte is the CRC's high byte, or the time's when the sizes follow the data.
    const auto check =
        static_cast<std::uint8_t>((local.flags & DataDescriptorFlag) ? local.time >> 8 : entry.crc >> 24);
    return std::make_unique<Pkware>(entry.method, check);
}

} // namespace Zip
