#include "Zip/EntryReader.h"

#include "Zip/Decipher.h"
#include "Zip/Decompress.h"
#include "Zip/EntryCheck.h"
#include "Zip/LocalHeader.h"
#include "Zip/Records.h"
#include "Zip/Source.h"

#include <algorithm>
#include <span>

namespace Zip {
namespace {

// The most a reader's blocks grow to; a multiple of the AES block so that the counter never splits.
constexpr std::size_t BlockSize = 256 << 10;
// Blocks are whole AES blocks, so that every piece but the last is too; an output block is at least a page.
constexpr std::size_t CipherBlock = 16;
constexpr std::size_t LeastOutputBlock = 4096;

// Buffers only grow, and only as far as this entry needs: small entries need small ones.
std::size_t Fit(std::uint64_t size, std::size_t least) {
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>((size + CipherBlock - 1) / CipherBlock * CipherBlock, least, BlockSize));
}

} // namespace

struct EntryReader::State {
    int fd;
    CentralEntry entry;
    QByteArray password;
    ReadBuffers& buffers;

    Source source;
    std::unique_ptr<Decipher> decipher; // none for plain entries
    std::unique_ptr<Decompress> decompress;
    EntryCheck check;
    std::span<const std::uint8_t> pending; // deciphered bytes not yet unpacked
    bool finished = false;

    State(int fd, const CentralEntry& entry, const QByteArray& password, ReadBuffers& buffers)
        : fd(fd), entry(entry), password(password), buffers(buffers) {}

    // Reads and deciphers the next piece of the stored data into pending; false when it has all been read.
    bool Refill() {
        const std::size_t n = source.Read(buffers.input.data(), buffers.input.size());
        if (n == 0)
            return false;
        if (decipher)
            decipher->Apply(buffers.input.data(), n);
        pending = {buffers.input.data(), n};
        return true;
    }

    // The next unpacked block; empty at the end of the data.
    std::span<const std::uint8_t> Unpack() {
        // A stream's end marker comes only once all of its output has been handed out.
        while (!decompress->Ended()) {
            const std::size_t before = pending.size();
            const std::span<const std::uint8_t> block = decompress->Run(pending);
            if (!block.empty())
                return block;
            if (decompress->Ended())
                break;
            if (!pending.empty()) {
                if (pending.size() == before)
                    Damaged("压缩数据无效");
                continue;
            }
            // Only an empty block says the decompressor has given out all it holds.
            if (!Refill()) {
                if (decompress->EndsWithInput())
                    return {};
                Damaged("压缩数据不完整");
            }
        }
        return {};
    }

    void Finish() {
        if (decipher) {
            // What the unpacking left unread still counts for the authentication code.
            if (decipher->ChecksAllData())
                while (Refill()) {
                }
            decipher->Finish();
        }
        check.Finish();
    }
};

EntryReader::EntryReader(int fd, const CentralEntry& entry, const QByteArray& password, ReadBuffers& buffers)
    : state(std::make_unique<State>(fd, entry, password, buffers)) {}

EntryReader::~EntryReader() = default;

void EntryReader::Open() {
    State& s = *state;
    const CentralEntry& e = s.entry;
    const LocalHeader local = ReadLocalHeader(s.fd, e);
    s.source = Source(s.fd, local.dataPosition, e.compressedSize);
    s.decipher = OpenDecipher(e, local, s.buffers);
    const std::uint16_t method = s.decipher ? s.decipher->Method() : e.method;
    s.decompress = OpenDecompress(method, s.buffers.output);
    // Only now the password: an entry that cannot be read fails the same under any password.
    if (s.decipher)
        s.decipher->Unlock(s.password, s.source);
    s.check = EntryCheck(e.uncompressedSize, e.crc, !s.decipher || s.decipher->CrcRecorded());

    if (s.buffers.input.size() < Fit(s.source.Size(), CipherBlock))
        s.buffers.input.resize(Fit(s.source.Size(), CipherBlock));
    if (method != MethodStored && s.buffers.output.size() < Fit(e.uncompressedSize + 1, LeastOutputBlock))
        s.buffers.output.resize(Fit(e.uncompressedSize + 1, LeastOutputBlock));
}

bool EntryReader::Next(const char** data, std::size_t* size) {
    State& s = *state;
    if (s.finished)
        return false;
    const std::span<const std::uint8_t> block = s.Unpack();
    if (block.empty()) {
        s.finished = true;
        s.Finish();
        return false;
    }
    s.check.Take(block);
    *data = reinterpret_cast<const char*>(block.data());
    *size = block.size();
    return true;
}

} // namespace Zip
