#pragma once

// The fixed parts of ZIP records: little-endian fields, signatures, flags and methods, and the one walker of
// extra fields that the Zip64 sizes and the WinZip AES parameters are found with.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Zip {

inline std::uint16_t U16(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t U32(const void* at) {
    return U16(at) | static_cast<std::uint32_t>(U16(static_cast<const unsigned char*>(at) + 2)) << 16;
}
inline std::uint64_t U64(const void* at) {
    return U32(at) | static_cast<std::uint64_t>(U32(static_cast<const unsigned char*>(at) + 4)) << 32;
}

inline constexpr char LocalHeaderSignature[] = "PK\3\4";
inline constexpr char CentralHeaderSignature[] = "PK\1\2";
inline constexpr char EndSignature[] = "PK\5\6";
inline constexpr char Zip64EndSignature[] = "PK\6\6";
inline constexpr char Zip64LocatorSignature[] = "PK\6\7";
inline constexpr char DigitalSignatureSignature[] = "PK\5\5";

inline constexpr std::size_t LocalHeaderSize = 30;
inline constexpr std::size_t CentralHeaderSize = 46;

// General-purpose flags.
inline constexpr std::uint16_t EncryptedFlag = 0x0001;
inline constexpr std::uint16_t DataDescriptorFlag = 0x0008; // sizes and CRC follow the data
inline constexpr std::uint16_t StrongEncryptionFlag = 0x0040;
inline constexpr std::uint16_t Utf8NameFlag = 0x0800; // the name is UTF-8; without it code page 936

inline constexpr std::uint16_t MethodStored = 0;
inline constexpr std::uint16_t MethodDeflate = 8;
inline constexpr std::uint16_t MethodBzip2 = 12;
inline constexpr std::uint16_t MethodWinZipAes = 99;

inline constexpr std::uint16_t Zip64ExtraId = 0x0001;
inline constexpr std::uint16_t WinZipAesExtraId = 0x9901;

// A 32-bit size or offset of this value stands for the Zip64 extra field's 8-byte one.
inline constexpr std::uint32_t Zip64Marker = 0xFFFFFFFFu;

// Throws the reader's failure for data that is damaged: "压缩包已损坏: " and what is wrong.
[[noreturn]] void Damaged(const std::string& what);

// The data of the first extra field with this id; fields are walked while they lie wholly inside the block.
std::optional<std::string_view> FindExtraField(std::string_view extra, std::uint16_t id);

} // namespace Zip
