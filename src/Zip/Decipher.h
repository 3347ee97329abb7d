#pragma once

// The deciphering layer of an entry: traditional PKWARE encryption or WinZip AES (AE-1 and AE-2), chosen once,
// when the entry is opened. Each cipher reads its own framing: PKWARE its header in front of the data, WinZip
// AES its extra field, its salt and password verifier in front of the data and its authentication code after
// it. Unlocking checks the password (PKWARE's check byte, the AES password verifier), so a wrong one fails
// before anything is unpacked.

#include "Zip/CentralDirectory.h"
#include "Zip/EntryReader.h"
#include "Zip/LocalHeader.h"
#include "Zip/Source.h"

#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace Zip {

class WrongPassword : public std::runtime_error {
public:
    WrongPassword() : std::runtime_error("密码不正确") {}
};

class Decipher {
public:
    virtual ~Decipher() = default;
    // The compression method of the data under the cipher.
    virtual std::uint16_t Method() const = 0;
    // Whether the central directory's CRC-32 is that of the data; AE-2 records none, and its authentication
    // code stands in for it.
    virtual bool CrcRecorded() const { return true; }
    // Reads the cipher's header (and trailer) off `data`, which is left holding the enciphered data alone, and
    // keys the cipher with the password; throws WrongPassword when the password fails the cipher's check.
    virtual void Unlock(QByteArrayView password, Source& data) = 0;
    // Deciphers the entry's next stored bytes in place. Pieces follow one another in order; every piece but
    // the last is a multiple of 16 bytes long.
    virtual void Apply(std::uint8_t* data, std::size_t size) = 0;
    // Whether Finish needs every stored byte to have passed through Apply, even past the end of the
    // compressed stream.
    virtual bool ChecksAllData() const { return false; }
    // After the last piece; throws when the data fails the cipher's own check.
    virtual void Finish() {}
};

// The layer of an entry, none for a plain one; it reads nothing yet. Throws for an encryption that cannot be
// read and for framing that is damaged on its face (a missing field, too few stored bytes for the header).
// The cipher's blocks are the caller's, kept from one entry to the next.
std::unique_ptr<Decipher> OpenDecipher(const CentralEntry& entry, const LocalHeader& local, ReadBuffers& buffers);

// Each cipher's own, for OpenDecipher.
std::unique_ptr<Decipher> OpenPkware(const CentralEntry& entry, const LocalHeader& local);
std::unique_ptr<Decipher> OpenWinZipAes(const CentralEntry& entry, const LocalHeader& local, ReadBuffers& buffers);

} // namespace Zip
