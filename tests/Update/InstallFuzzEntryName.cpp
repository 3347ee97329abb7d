// Fuzzes the entry-name rule: whatever the bytes of a name (and its UTF-8 flag and host), a file entry the
// rule lets through lands inside the destination. Input that looks like an archive also goes through our
// central-directory reader, whose entries then take the same test.

#include "Update/InstallRules.h"
#include "Zip/CentralDirectory.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace AutoUpgrade;

const fs::path Destination = "/srv/quorvel/temppage";

void Check(const QString& name, std::uint16_t versionMadeBy, std::uint32_t attributes) {
    if (Zip::IsDirectoryEntry(name, versionMadeBy, attributes) || Zip::IsVolumeLabel(versionMadeBy, attributes))
        return;
    const InstallRules::EntryTarget t = InstallRules::EntryTargetFor(name);
    if (t.kind != InstallRules::EntryTarget::Write)
        return;
    const std::string target = InstallRules::Join(Destination, t.relative).lexically_normal().string();
    if (target.find('\0') != std::string::npos)
        std::abort(); // the file system would cut the name short
    const std::string root = Destination.string();
    if (target.compare(0, root.size(), root) != 0 || (target.size() > root.size() && target[root.size()] != '/'))
        std::abort(); // outside the destination
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 4 && std::memcmp(data, "PK", 2) == 0) {
        try {
            const QByteArray archive(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
            for (const auto& e : Zip::ReadCentralDirectory(archive))
                Check(e.name, e.versionMadeBy, e.externalAttributes);
        } catch (const std::exception&) {
        }
    }
    if (size < 1)
        return 0;
    // First byte: bit 0 the UTF-8 flag, bits 1-2 the host (MS-DOS, NTFS, Unix, other), bits 3-7 attributes.
    const std::uint8_t control = data[0];
    const bool utf8 = (control & 1) != 0;
    const std::uint16_t hosts[] = {0x0014, 0x0A14, 0x031E, 0x1314};
    const std::uint16_t versionMadeBy = hosts[(control >> 1) & 3];
    const std::uint32_t attributes = static_cast<std::uint32_t>(control >> 3) << 3;
    const QString name = Zip::DecodeEntryName(QByteArrayView(reinterpret_cast<const char*>(data + 1), size - 1), utf8);
    Check(name, versionMadeBy, attributes);
    return 0;
}
