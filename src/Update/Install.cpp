#include "Update/Install.h"

#include "Platform/ContentKey.h"
#include "Platform/ExecutableFolder.h"
#include "Platform/FileDescriptor.h"
#include "Update/AutoUpgrade.h"
#include "Update/InstallDeciphered.h"
#include "Update/InstallRules.h"
#include "Update/InstallZipDirectory.h"
#include "Update/TextFile.h"

#include <QStringList>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using AutoUpgrade::InstallRules::FromPath;
using AutoUpgrade::InstallRules::ToPath;

namespace AutoUpgrade {
namespace {

constexpr std::size_t EntriesLogged = 50;
constexpr std::size_t ReadBlockSize = 1 << 20;

[[noreturn]] void FailOn(const char* action, const fs::path& path, const std::error_code& ec) {
    throw std::runtime_error(std::string(action) + " " + path.string() + " 失败: " + ec.message());
}

[[noreturn]] void FailOnErrno(const char* action, const fs::path& path) {
    FailOn(action, path, std::error_code(errno, std::generic_category()));
}

// Closing is where a full disk may first show on some file systems, so it is checked.
void CloseChecked(Platform::FileDescriptor& file, const fs::path& path) {
    if (::close(file.Release()) != 0 && errno != EINTR)
        FailOnErrno("关闭文件", path);
}

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

std::string ArchiveError(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "未知错误";
}

void WriteAll(int fd, const char* data, std::size_t size, std::int64_t offset, const fs::path& path) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            FailOnErrno("写入文件", path);
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
}

bool IsFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool IsFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

void CreateFolders(const fs::path& folder) {
    std::error_code ec;
    if (IsFolder(folder))
        return;
    fs::create_directories(folder, ec);
    if (ec || !IsFolder(folder))
        FailOn("创建文件夹", folder, ec ? ec : std::make_error_code(std::errc::not_a_directory));
}

void RemoveAll(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
        FailOn("删除", path, ec);
}

void RemoveFile(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec)
        FailOn("删除文件", path, ec);
}

std::vector<fs::directory_entry> ListFolder(const fs::path& folder) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        FailOn("列出文件夹", folder, ec);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        entries.push_back(*it);
        if (ec)
            break;
    }
    if (ec)
        FailOn("列出文件夹", folder, ec);
    return entries;
}

bool EntryIsFolder(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_directory(ec);
}

// A move within one file system is a rename; across file systems it falls back to copy and delete.
void MoveFile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec == std::errc::cross_device_link) {
        ec.clear();
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (!ec)
            fs::remove(from, ec);
    }
    if (ec)
        throw std::runtime_error("移动文件 " + from.string() + " 到 " + to.string() + " 失败: " + ec.message());
}

// One entry's unpacked bytes, block by block; throws on failure.
class EntrySource {
public:
    virtual ~EntrySource() = default;
    virtual bool Next(const char** data, std::size_t* size) = 0;
};

// Also checks the data against the central directory's CRC itself: libarchive goes by the local header and
// skips its own check when the extra fields there claim the CRC tells nothing, so damaged data would pass.
class LibarchiveSource : public EntrySource {
public:
    LibarchiveSource(archive* a, std::uint32_t recordedCrc) : a(a), recordedCrc(recordedCrc) {}
    bool Next(const char** data, std::size_t* size) override {
        const void* block = nullptr;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a, &block, size, &offset);
        if (r == ARCHIVE_EOF) {
            if (crc != recordedCrc)
                throw std::runtime_error("压缩包已损坏: 数据与中央目录记录的 CRC 不符");
            return false;
        }
        if (r != ARCHIVE_OK)
            throw std::runtime_error(ArchiveError(a));
        *data = static_cast<const char*>(block);
        if (*size > 0) // an empty block may come without a buffer, and zlib restarts the CRC on a null one
            crc = crc32_z(crc, static_cast<const Bytef*>(block), *size);
        return true;
    }

private:
    archive* a;
    std::uint32_t recordedCrc;
    uLong crc = crc32_z(0, nullptr, 0);
};

class DecipheredSource : public EntrySource {
public:
    DecipheredSource(int fd, const InstallZip::CentralEntry& e, const QByteArray& password) : reader(fd, e, password) {
        reader.Open();
    }
    bool Next(const char** data, std::size_t* size) override {
        const void* block = nullptr;
        if (!reader.Next(&block, size))
            return false;
        *data = static_cast<const char*>(block);
        return true;
    }

private:
    InstallZip::DecipheredEntryReader reader;
};

[[noreturn]] void EntryFailed(const QString& name, const char* why) {
    throw std::runtime_error("解压条目 " + name.toStdString() + " 失败: " + why);
}

// Data beyond the size the central directory records is damaged, and the readers only notice at the end of
// the entry: a package of a few hundred bytes could fill the disk first. It fails at that size instead.
void CheckWithinRecordedSize(std::uint64_t unpacked, std::size_t block, std::uint64_t recorded, const QString& name) {
    if (block > recorded - unpacked)
        EntryFailed(name, "解压后的数据超过中央目录记录的大小");
}

// libarchive lets an entry end early when its local header says it is empty; a page cut short is damage too.
void CheckRecordedSizeReached(std::uint64_t unpacked, std::uint64_t recorded, const QString& name) {
    if (unpacked != recorded)
        EntryFailed(name, "解压后的数据少于中央目录记录的大小");
}

// Copies one entry's data into target. The first block is read before the file exists, since that read
// makes the password check: a wrong password must not leave an empty file behind.
void ExtractEntry(EntrySource& source, const fs::path& target, const QString& name, std::uint64_t recorded) {
    const char* block = nullptr;
    std::size_t size = 0;
    bool more = false;
    try {
        more = source.Next(&block, &size);
    } catch (const std::exception& e) {
        EntryFailed(name, e.what());
    }
    Platform::FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.Get() < 0)
        FailOnErrno("创建文件", target);
    std::int64_t written = 0;
    while (more) {
        CheckWithinRecordedSize(static_cast<std::uint64_t>(written), size, recorded, name);
        WriteAll(out.Get(), block, size, written, target);
        written += static_cast<std::int64_t>(size);
        try {
            more = source.Next(&block, &size);
        } catch (const std::exception& e) {
            EntryFailed(name, e.what());
        }
    }
    CheckRecordedSizeReached(static_cast<std::uint64_t>(written), recorded, name);
    CloseChecked(out, target);
}

// Reads and checks an entry whose target a later entry replaces anyway.
void DrainEntry(EntrySource& source, const QString& name, std::uint64_t recorded) {
    const char* block = nullptr;
    std::size_t size = 0;
    std::uint64_t unpacked = 0;
    bool more = true;
    while (more) {
        try {
            more = source.Next(&block, &size);
        } catch (const std::exception& e) {
            EntryFailed(name, e.what());
        }
        if (more) {
            CheckWithinRecordedSize(unpacked, size, recorded, name);
            unpacked += size;
        }
    }
    CheckRecordedSizeReached(unpacked, recorded, name);
}

} // namespace

void ExtractZip(const QString& archivePath, const QString& destination, const QString& password) {
    const fs::path archiveFile = ToPath(archivePath);
    const fs::path destinationFolder = ToPath(destination);

    Platform::FileDescriptor file(::open(archiveFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0)
        FailOnErrno("打开压缩包", archiveFile);
    const std::vector<InstallZip::CentralEntry> entries = InstallZip::ReadCentralDirectory(file.Get());

    QStringList logged;
    for (std::size_t i = 0; i < entries.size() && i < EntriesLogged; ++i)
        logged.append(entries[i].name);
    const QString entryLine = QStringLiteral("压缩包内条目 (") + QString::number(entries.size()) +
                              QStringLiteral("): ") + logged.join(QStringLiteral(", "));
    if (entries.empty()) {
        // libarchive 3.6.2 does not recognise an archive that is nothing but its end record.
        Log(entryLine);
        return;
    }

    ArchiveReader reader(archive_read_new());
    if (!reader)
        throw std::runtime_error("无法创建压缩包读取器");
    archive* a = reader.get();
    archive_read_support_format_zip_seekable(a);
    // Names come from our own reading of the central directory; these only keep libarchive quiet and
    // stop it from hiding __MACOSX entries on a Mac.
    archive_read_set_format_option(a, "zip", "hdrcharset", "CP936");
    archive_read_set_format_option(a, "zip", "mac-ext", nullptr);
    const QByteArray passwordBytes = password.toLatin1();
    if (!password.isEmpty() && archive_read_add_passphrase(a, passwordBytes.constData()) != ARCHIVE_OK)
        throw std::runtime_error("无法设置压缩包密码: " + ArchiveError(a));
    if (archive_read_open_fd(a, file.Get(), ReadBlockSize) != ARCHIVE_OK)
        throw std::runtime_error("无法打开压缩包 " + archiveFile.string() + ": " + ArchiveError(a));

    Log(entryLine);

    // libarchive hands out the entries in the order of their local headers; match ours to that order.
    std::vector<std::size_t> byOffset(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        byOffset[i] = i;
    std::stable_sort(byOffset.begin(), byOffset.end(), [&](std::size_t x, std::size_t y) {
        return entries[x].localHeaderOffset < entries[y].localHeaderOffset;
    });
    for (std::size_t k = 1; k < byOffset.size(); ++k) {
        // Two entries over one local header is a known way to inflate an archive; libarchive would also
        // drop the second one silently.
        if (entries[byOffset[k]].localHeaderOffset == entries[byOffset[k - 1]].localHeaderOffset)
            throw std::runtime_error("压缩包已损坏: 两个条目指向同一数据");
    }

    // In central-directory order a later entry with the same target replaces an earlier one.
    std::vector<std::string> targets(entries.size());
    std::map<std::string, std::size_t> lastWriter;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (InstallRules::IsDirectoryEntry(e.name, e.versionMadeBy, e.externalAttributes) ||
            InstallRules::IsVolumeLabel(e.versionMadeBy, e.externalAttributes))
            continue;
        const InstallRules::EntryTarget t = InstallRules::EntryTargetFor(e.name);
        if (t.kind == InstallRules::EntryTarget::Skip)
            continue;
        if (t.kind == InstallRules::EntryTarget::Unusable)
            targets[i] = std::string(1, '\0');
        else
            targets[i] = InstallRules::Join(destinationFolder, t.relative).lexically_normal().string();
        lastWriter[targets[i]] = i;
    }

    for (std::size_t k = 0; k < byOffset.size(); ++k) {
        archive_entry* header = nullptr;
        const int r = archive_read_next_header(a, &header);
        if (r == ARCHIVE_EOF)
            throw std::runtime_error("压缩包已损坏: 中央目录中的条目少于记录的数目");
        if (r < ARCHIVE_WARN)
            throw std::runtime_error("读取压缩包条目失败: " + ArchiveError(a));
        const std::size_t i = byOffset[k];
        const auto& e = entries[i];
        if (targets[i].empty())
            continue;
        if (targets[i].front() == '\0')
            throw std::runtime_error("条目名称无法作为文件名: " +
                                     QString(e.name).replace(QChar(u'\0'), QStringLiteral("\\0")).toStdString());
        if (archive_entry_size_is_set(header) && archive_entry_filetype(header) == AE_IFREG &&
            static_cast<std::uint64_t>(archive_entry_size(header)) != e.uncompressedSize)
            throw std::runtime_error("压缩包已损坏: 条目 " + e.name.toStdString() + " 的大小与中央目录不符");
        if (e.IsEncrypted() && password.isEmpty())
            throw std::runtime_error(std::string("内容密钥文件 ") + Platform::ContentKeyFileName +
                                     " 缺失或格式不正确，无法解密更新包中的加密条目 " + e.name.toStdString());
        const bool replacedLater = lastWriter[targets[i]] != i;
        const fs::path target = InstallRules::Join(destinationFolder, InstallRules::EntryTargetFor(e.name).relative);
        if (!replacedLater)
            CreateFolders(target.parent_path());
        std::unique_ptr<EntrySource> source;
        if (InstallZip::NeedsOwnDeciphering(e) || archive_entry_filetype(header) != AE_IFREG) {
            try {
                source = std::make_unique<DecipheredSource>(file.Get(), e, passwordBytes);
            } catch (const std::exception& ex) {
                EntryFailed(e.name, ex.what());
            }
        } else {
            source = std::make_unique<LibarchiveSource>(a, e.crc);
        }
        if (replacedLater)
            DrainEntry(*source, e.name, e.uncompressedSize);
        else
            ExtractEntry(*source, target, e.name, e.uncompressedSize);
    }
    // The file descriptor closes when `file` goes; the reader does not own it.
}

void ClearDirectory(const QString& folder) {
    const fs::path path = ToPath(folder);
    if (!IsFolder(path))
        return;
    const auto entries = ListFolder(path);
    for (const auto& entry : entries) {
        if (!EntryIsFolder(entry) && entry.path().filename() != "remove.log")
            RemoveFile(entry.path());
    }
    for (const auto& entry : entries) {
        if (EntryIsFolder(entry))
            RemoveAll(entry.path());
    }
}

void MoveDirectory(const QString& source, const QString& target) {
    const fs::path from = ToPath(source);
    const fs::path to = ToPath(target);
    CreateFolders(to);
    const auto entries = ListFolder(from);
    for (const auto& entry : entries) {
        if (!EntryIsFolder(entry))
            MoveFile(entry.path(), to / entry.path().filename());
    }
    for (const auto& entry : entries) {
        if (EntryIsFolder(entry))
            MoveDirectory(FromPath(entry.path()), FromPath(to / entry.path().filename()));
    }
}

void CopyConfigJs() {
    const fs::path root = Platform::ExecutableFolder();
    const fs::path source = root / "Config" / "config.js";
    if (!IsFile(source))
        return;
    const fs::path folder = root / "wwwroot" / "static";
    CreateFolders(folder);
    std::error_code ec;
    fs::copy_file(source, folder / "config.js", fs::copy_options::overwrite_existing, ec);
    if (ec)
        FailOn("复制", source, ec);
}

void ApplyWebPackage(const QString& packagePath) {
    RequireCodePage936();
    const fs::path root = Platform::ExecutableFolder();
    const fs::path temppage = root / "temppage";
    const fs::path wwwroot = root / "wwwroot";

    if (IsFolder(temppage))
        RemoveAll(temppage);
    CreateFolders(temppage);

    const auto& key = Platform::ContentKeyText();
    ExtractZip(packagePath, FromPath(temppage), key.text ? QString::fromStdString(*key.text) : QString());

    QStringList topLevel;
    for (const auto& entry : ListFolder(temppage))
        topLevel.append(FromPath(entry.path().filename()) + (EntryIsFolder(entry) ? QStringLiteral("/") : QString()));
    Log(QStringLiteral("解压后 temppage 顶层内容: ") +
        (topLevel.isEmpty() ? QStringLiteral("(空)") : topLevel.join(QStringLiteral(", "))));

    if (!IsFile(temppage / "index.html"))
        Log(QStringLiteral("警告: 包根目录没有 index.html，若页面入口是 index.html 请检查打包结构"));

    const fs::path removeLog = temppage / "remove.log";
    if (IsFile(removeLog)) {
        for (const QString& line : TextFile::ReadLines(removeLog)) {
            const InstallRules::RemoveStep step = InstallRules::RemoveStepFor(line);
            if (step.kind == InstallRules::RemoveStep::ClearAll) {
                ClearDirectory(FromPath(wwwroot));
            } else if (step.kind == InstallRules::RemoveStep::DeleteFile) {
                const fs::path target = InstallRules::Join(wwwroot, step.relative);
                if (IsFile(target))
                    RemoveFile(target);
            }
        }
    }

    MoveDirectory(FromPath(temppage), FromPath(wwwroot));
    RemoveAll(temppage);
    CopyConfigJs();
}

} // namespace AutoUpgrade
