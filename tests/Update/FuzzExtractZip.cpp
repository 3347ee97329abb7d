// Fuzzes the whole package reader: the bytes become a package file that ExtractZip unpacks under a fixed
// password. Failing is fine; what must never happen is a crash, a file outside the destination, a symbolic
// link, anything but plain files and folders under the destination, or a success that leaves a file without
// the data its entry records.

#include "Platform/ExecutableFolder.h"
#include "Update/AutoUpgrade.h"
#include "Update/Install.h"
#include "Update/InstallRules.h"
#include "Zip/CentralDirectory.h"

#include <QByteArray>
#include <QString>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace AutoUpgrade;

// The seeds are made with this password (tests/Update/MakeExtractZipSeeds.py).
const QString Password = QStringLiteral("0123456789abcdef0123456789abcdef");

// Packages that announce more than this much data are left out, so that each run stays short.
constexpr std::uint64_t MaxDeclaredBytes = 4 << 20;

struct Folders {
    fs::path root;        // walked after every run
    fs::path archive;     // the package file
    fs::path logs;        // the update log, kept out of the walk
    fs::path destination; // two levels down, so that an escape by one or two ".." lands inside root
};

[[noreturn]] void Fault(const char* what, const fs::path& path) {
    std::fprintf(stderr, "fuzz_extract_zip: %s: %s\n", what, path.c_str());
    std::abort();
}

// One folder per process, named after it. libFuzzer often leaves without running exit handlers, so each
// start removes the folders of processes that are gone.
fs::path MakeRoot() {
    const std::string prefix = "quorvel-fuzz-zip-";
    const fs::path temp = fs::temp_directory_path();
    std::error_code ec;
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() ||
            name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
            continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            fs::remove_all(it->path(), ec);
    }
    const fs::path root = temp / (prefix + std::to_string(::getpid()));
    fs::remove_all(root, ec);
    fs::create_directories(root, ec);
    if (ec)
        Fault(ec.message().c_str(), root);
    return root;
}

const Folders& Setup() {
    static const Folders folders = [] {
        // libarchive converts names only under a UTF-8 character type, as inside the program.
        std::setlocale(LC_ALL, "C.UTF-8");
        Folders f;
        f.root = MakeRoot();
        f.archive = f.root / "package.zip";
        f.logs = f.root / "logs";
        f.destination = f.root / "app" / "temppage";
        Platform::SetExecutableFolder(f.root);
        AutoUpgrade::RequireCodePage936();
        return f;
    }();
    return folders;
}

bool Within(const fs::path& path, const fs::path& folder) {
    const std::string p = path.string(), f = folder.string();
    return p.compare(0, f.size(), f) == 0 && (p.size() == f.size() || p[f.size()] == '/');
}

// Only the package, the log and what lies under the destination may exist; no link anywhere.
void CheckTree(const Folders& f) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(f.root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status))
            Fault("symbolic link created", path);
        if (path == f.archive || Within(path, f.logs) || path == f.destination.parent_path())
            continue;
        if (!Within(path, f.destination))
            Fault("created outside the destination", path);
        if (!fs::is_regular_file(status) && !fs::is_directory(status))
            Fault("neither file nor folder", path);
    }
    if (ec)
        Fault(ec.message().c_str(), f.root);
}

std::uint32_t Crc32(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// libarchive checks an entry's data against its local header (or data descriptor), not against the central
// directory; the CRC tells which entry's data a file holds only where the two records agree. AE-2 records
// none, and libarchive takes an entry for AES by its extra field whatever the method says.
bool CrcTellsEntry(const Zip::CentralEntry& e, const std::uint8_t* data, std::size_t size) {
    constexpr std::uint16_t Aes = 99;
    const std::uint64_t at = e.localHeaderPosition;
    if (e.method == Aes || at > size || size - at < 30 || std::memcmp(data + at, "PK\3\4", 4) != 0)
        return false;
    const auto u16 = [&](std::uint64_t i) { return static_cast<std::uint16_t>(data[i] | data[i + 1] << 8); };
    const std::uint32_t crc = u16(at + 14) | static_cast<std::uint32_t>(u16(at + 16)) << 16;
    if ((u16(at + 6) & 0x0008) != 0 || u16(at + 8) == Aes || crc != e.crc)
        return false;
    const std::uint64_t extra = at + 30 + u16(at + 26), extraEnd = std::min<std::uint64_t>(size, extra + u16(at + 28));
    for (std::uint64_t i = extra; i + 4 <= extraEnd; i += 4 + u16(i + 2)) {
        if (u16(i) == 0x9901)
            return false;
    }
    return true;
}

// After a successful extraction every file holds the data of the entry that the central directory puts
// there last: its recorded size, and its CRC where that tells. A mismatch means that the data of one entry
// went to another's file, or data that no check saw.
void CheckContents(const std::vector<Zip::CentralEntry>& entries, const fs::path& destination,
                   const std::uint8_t* bytes, std::size_t size) {
    std::map<std::string, const Zip::CentralEntry*> last;
    for (const auto& e : entries) {
        if (Zip::IsDirectoryEntry(e.name, e.versionMadeBy, e.externalAttributes) ||
            Zip::IsVolumeLabel(e.versionMadeBy, e.externalAttributes))
            continue;
        const InstallRules::EntryTarget t = InstallRules::EntryTargetFor(e.name);
        if (t.kind == InstallRules::EntryTarget::Write)
            last[InstallRules::Join(destination, t.relative).lexically_normal().string()] = &e;
    }
    for (const auto& [target, e] : last) {
        std::ifstream in(target, std::ios::binary);
        if (!in)
            Fault("file of an entry missing", target);
        const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (data.size() != e->uncompressedSize || (CrcTellsEntry(*e, bytes, size) && Crc32(data) != e->crc))
            Fault("file does not hold its entry's data", target);
    }
}

std::vector<Zip::CentralEntry> Directory(const std::uint8_t* data, std::size_t size) {
    try {
        return Zip::ReadCentralDirectory(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    } catch (const std::exception&) {
        return {}; // ExtractZip meets the same damage and fails on it
    }
}

bool DeclaresTooMuch(const std::vector<Zip::CentralEntry>& entries) {
    std::uint64_t total = 0;
    for (const auto& e : entries) {
        if (e.uncompressedSize > MaxDeclaredBytes)
            return true;
        total += e.uncompressedSize;
        if (total > MaxDeclaredBytes)
            return true;
    }
    return false;
}

std::uint32_t Get32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Gives every plain stored entry the CRC of its bytes, in the central directory and in the local header, so
// that mutated archives still get past the CRC check and show what the extraction then does with them.
void MendStoredCrcs(std::uint8_t* data, std::size_t size) {
    if (size < 22)
        return;
    std::size_t end = size - 22;
    while (end > 0 && std::memcmp(data + end, "PK\5\6", 4) != 0)
        --end;
    if (std::memcmp(data + end, "PK\5\6", 4) != 0)
        return;
    const unsigned count = data[end + 10] | data[end + 11] << 8;
    std::size_t at = Get32(data + end + 16);
    for (unsigned i = 0; i < count && at <= size && size - at >= 46 && std::memcmp(data + at, "PK\1\2", 4) == 0; ++i) {
        std::uint8_t* h = data + at;
        const std::size_t local = Get32(h + 42), length = Get32(h + 20);
        at += 46 + (h[28] | h[29] << 8) + (h[30] | h[31] << 8) + (h[32] | h[33] << 8);
        if ((h[8] & 1) != 0 || (h[10] | h[11]) != 0 || local > size || size - local < 30 ||
            std::memcmp(data + local, "PK\3\4", 4) != 0)
            continue;
        const std::size_t start =
            local + 30 + (data[local + 26] | data[local + 27] << 8) + (data[local + 28] | data[local + 29] << 8);
        if (start > size || size - start < length)
            continue;
        const std::uint32_t crc = Crc32(std::string(reinterpret_cast<const char*>(data + start), length));
        Put32(h + 16, crc);
        Put32(data + local + 14, crc);
    }
}

} // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, maxSize);
    if (seed % 2 == 0)
        MendStoredCrcs(data, size);
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Folders& f = Setup();
    const std::vector<Zip::CentralEntry> entries = Directory(data, size);
    if (DeclaresTooMuch(entries))
        return 0;
    {
        std::ofstream out(f.archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out)
            Fault("cannot write", f.archive);
    }
    std::error_code ec;
    fs::create_directories(f.destination, ec);
    bool extracted = false;
    try {
        ExtractZip(QString::fromStdString(f.archive.string()), QString::fromStdString(f.destination.string()),
                   Password);
        extracted = true;
    } catch (const std::exception&) {
        // A clear failure is a fine answer to a bad package.
    }
    CheckTree(f);
    if (extracted)
        CheckContents(entries, f.destination, data, size);
    // Every run starts from an empty destination and an empty log.
    fs::remove_all(f.destination, ec);
    if (ec || fs::exists(f.destination))
        Fault("cannot clean", f.destination);
    fs::remove_all(f.logs, ec);
    return 0;
}
