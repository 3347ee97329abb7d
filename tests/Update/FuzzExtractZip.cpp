// Fuzzes the whole package reader: the bytes become a package file that ExtractZip unpacks under a fixed
// password. Failing is fine; what must never happen is a crash, a file outside the destination, a symbolic
// link, or anything but plain files and folders under the destination.

#include "Platform/ExecutableFolder.h"
#include "Update/AutoUpgrade.h"
#include "Update/Install.h"
#include "Update/InstallZipDirectory.h"

#include <QByteArray>
#include <QString>

#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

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

fs::path MakeRoot() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-fuzz-zip-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return fs::path(pattern);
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
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(Setup().root, ec);
        });
        return f;
    }();
    return folders;
}

[[noreturn]] void Fault(const char* what, const fs::path& path) {
    std::fprintf(stderr, "fuzz_extract_zip: %s: %s\n", what, path.c_str());
    std::abort();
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

bool DeclaresTooMuch(const std::uint8_t* data, std::size_t size) {
    try {
        const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
        std::uint64_t total = 0;
        for (const auto& e : AutoUpgrade::InstallZip::ReadCentralDirectory(bytes)) {
            if (e.uncompressedSize > MaxDeclaredBytes)
                return true;
            total += e.uncompressedSize;
            if (total > MaxDeclaredBytes)
                return true;
        }
    } catch (const std::exception&) {
        // ExtractZip meets the same damage and fails on it.
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Folders& f = Setup();
    if (DeclaresTooMuch(data, size))
        return 0;
    {
        std::ofstream out(f.archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out)
            Fault("cannot write", f.archive);
    }
    std::error_code ec;
    fs::create_directories(f.destination, ec);
    try {
        AutoUpgrade::ExtractZip(QString::fromStdString(f.archive.string()),
                                QString::fromStdString(f.destination.string()), Password);
    } catch (const std::exception&) {
        // A clear failure is a fine answer to a bad package.
    }
    CheckTree(f);
    // Every run starts from an empty destination and an empty log.
    fs::remove_all(f.destination, ec);
    if (ec || fs::exists(f.destination))
        Fault("cannot clean", f.destination);
    fs::remove_all(f.logs, ec);
    return 0;
}
