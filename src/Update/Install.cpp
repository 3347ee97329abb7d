#include "Update/Install.h"

#include "Platform/ContentKey.h"
#include "Platform/ExecutableFolder.h"
#include "Platform/FileDescriptor.h"
#include "Update/AutoUpgrade.h"
#include "Update/InstallRules.h"
#include "Update/TextFile.h"
#include "Zip/CentralDirectory.h"
#include "Zip/EntryReader.h"
#include "Zip/LocalHeader.h"

#include <QStringList>

#include <fcntl.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace fs = std::filesystem;
using AutoUpgrade::InstallRules::FromPath;
using AutoUpgrade::InstallRules::ToPath;

namespace AutoUpgrade {
namespace {

constexpr std::size_t EntriesLogged = 50;
constexpr std::size_t JobsPerWorker = 4;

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

void WriteAll(int fd, const char* data, std::size_t size, std::int64_t offset, const fs::path& path) {
    if (const int error = Platform::WriteAll(fd, data, size, offset))
        FailOn("写入文件", path, std::error_code(error, std::generic_category()));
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
    // By name: the unpacking runs on several threads, and the order in which they happened to create the
    // entries must not show in the log or in the order of the moves.
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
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

[[noreturn]] void EntryFailed(const QString& name, const char* why) {
    throw std::runtime_error("解压条目 " + name.toStdString() + " 失败: " + why);
}

std::atomic<bool> cancelRequested{false};
std::atomic<unsigned> workerLimit{0};

void StopIfCancelled() {
    if (cancelRequested.load(std::memory_order_relaxed))
        throw InstallationCancelled();
}

// Cores this process may run on (taskset and cgroups narrow it), at least one.
unsigned UsableCores() {
    if (const unsigned limit = workerLimit.load())
        return limit;
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// One step of the extraction, in the installation's order.
struct Job {
    enum Kind { Fail, Drain, Write } kind;
    const Zip::CentralEntry* entry;
    std::string failure; // for Fail: the whole message
    fs::path target;     // for Write
};

// Copies one entry's data into its target, or only reads and checks it when a later entry replaces it
// anyway. The reader is opened, and the first block read, before the file exists: that is where a wrong
// password fails, and it must not leave an empty file behind. `abandoned` stops a job whose result can no
// longer matter.
template <typename Abandoned>
void RunJob(const Job& job, int fd, const QByteArray& password, Zip::ReadBuffers& buffers, const Abandoned& abandoned) {
    const Zip::CentralEntry& e = *job.entry;
    StopIfCancelled();
    if (job.kind == Job::Fail)
        throw std::runtime_error(job.failure);
    if (job.kind == Job::Write)
        CreateFolders(job.target.parent_path());
    Zip::EntryReader reader(fd, e, password, buffers);
    const char* block = nullptr;
    std::size_t size = 0;
    bool more = false;
    try {
        reader.Open();
        more = reader.Next(&block, &size);
    } catch (const std::exception& ex) {
        EntryFailed(e.name, ex.what());
    }
    Platform::FileDescriptor out(
        job.kind == Job::Write ? ::open(job.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1);
    if (job.kind == Job::Write && out.Get() < 0)
        FailOnErrno("创建文件", job.target);
    std::uint64_t unpacked = 0;
    while (more) {
        StopIfCancelled();
        if (abandoned())
            return;
        if (job.kind == Job::Write)
            WriteAll(out.Get(), block, size, static_cast<std::int64_t>(unpacked), job.target);
        unpacked += size;
        try {
            more = reader.Next(&block, &size);
        } catch (const std::exception& ex) {
            EntryFailed(e.name, ex.what());
        }
    }
    if (job.kind == Job::Write)
        CloseChecked(out, job.target);
}

// Whether some job writes a file where another needs a folder ("a" and "a/b"): then the order of the jobs
// decides which of them fails, and they run one after the other. Compared without letter case, since some
// file systems ignore it.
bool TargetsConflict(const std::vector<Job>& jobs, const fs::path& destination) {
    std::unordered_set<std::string> files, folders;
    const auto key = [](const fs::path& p) { return InstallRules::FromPath(p).toCaseFolded().toStdString(); };
    for (const Job& job : jobs) {
        if (job.kind != Job::Write)
            continue;
        files.insert(key(job.target));
        for (fs::path p = job.target.parent_path(); p != destination && p.has_relative_path(); p = p.parent_path()) {
            if (!folders.insert(key(p)).second)
                break;
        }
    }
    return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return folders.count(f) > 0; });
}

// Runs the jobs on up to `workers` threads (this one among them) with the outcome of running them in order:
// jobs are taken in order, every job before the first failing one completes, and that failure is the one
// raised. Jobs after a failure stop early; their results do not count.
void RunJobs(const std::vector<Job>& jobs, int fd, const QByteArray& password, unsigned workers) {
    constexpr std::size_t None = static_cast<std::size_t>(-1);
    std::atomic<std::size_t> next{0}, firstFailed{None};
    std::vector<std::exception_ptr> failures(jobs.size());
    const auto work = [&] {
        Zip::ReadBuffers buffers;
        for (;;) {
            const std::size_t k = next.fetch_add(1);
            if (k >= jobs.size() || k > firstFailed.load())
                return;
            try {
                RunJob(jobs[k], fd, password, buffers, [&] { return firstFailed.load(std::memory_order_relaxed) < k; });
            } catch (...) {
                failures[k] = std::current_exception();
                std::size_t seen = firstFailed.load();
                while (k < seen && !firstFailed.compare_exchange_weak(seen, k)) {
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break; // fewer workers, same outcome
        }
    }
    work();
    for (auto& t : threads)
        t.join();
    if (firstFailed.load() != None)
        std::rethrow_exception(failures[firstFailed.load()]);
}

// "29.1 MB (30474256 字节)": the figure a person reads, and the exact one.
std::string Megabytes(std::uint64_t bytes) {
    char tenths[32];
    std::snprintf(tenths, sizeof tenths, "%.1f", static_cast<double>(bytes) / (1 << 20));
    return std::string(tenths) + " MB (" + std::to_string(bytes) + " 字节)";
}

// Fails at once when the files to be written plainly cannot fit the free space where they go, instead of
// filling the disk to the last byte first.
void RefuseWhatCannotFit(const std::vector<Job>& jobs, const fs::path& destination) {
    std::uint64_t needed = 0;
    for (const Job& job : jobs) {
        if (job.kind == Job::Write)
            needed += std::min(job.entry->uncompressedSize, std::numeric_limits<std::uint64_t>::max() - needed);
    }
    struct statvfs space {};
    if (::statvfs(destination.c_str(), &space) != 0)
        return; // the writes will tell
    const std::uint64_t available = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    if (needed > available)
        throw std::runtime_error("磁盘空间不足: 更新包解压后需要 " + Megabytes(needed) + "，" + destination.string() +
                                 " 所在磁盘只剩 " + Megabytes(available) + " 可用");
}

} // namespace

InstallationCancelled::InstallationCancelled() : std::runtime_error("页面更新已取消: 程序正在退出") {}

void CancelInstallation(bool cancel) {
    cancelRequested.store(cancel);
}

void SetInstallWorkers(unsigned workers) {
    workerLimit.store(workers);
}

void ExtractZip(const QString& archivePath, const QString& destination, const QString& password) {
    const fs::path archiveFile = ToPath(archivePath);
    const fs::path destinationFolder = ToPath(destination);

    Platform::FileDescriptor file(::open(archiveFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0)
        FailOnErrno("打开压缩包", archiveFile);
    const std::vector<Zip::CentralEntry> entries = Zip::ReadCentralDirectory(file.Get());

    QStringList logged;
    for (std::size_t i = 0; i < entries.size() && i < EntriesLogged; ++i)
        logged.append(entries[i].name);
    Log(QStringLiteral("压缩包内条目 (") + QString::number(entries.size()) + QStringLiteral("): ") +
        logged.join(QStringLiteral(", ")));

    // Entries are unpacked in the order of their data in the file.
    std::vector<std::size_t> byOffset(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        byOffset[i] = i;
    std::stable_sort(byOffset.begin(), byOffset.end(), [&](std::size_t x, std::size_t y) {
        return entries[x].localHeaderOffset < entries[y].localHeaderOffset;
    });
    // Entries that share bytes are a known way to make a small archive declare gigabytes.
    Zip::RefuseOverlappingEntries(file.Get(), entries);

    // One target per entry, none for an entry that writes nothing (a folder, a volume label, a skipped name).
    struct Target {
        bool unusable = false; // a name no file can have: the extraction fails on it at its turn
        bool replaced = false; // a later entry in central-directory order writes the same file
        fs::path path;
    };
    std::vector<std::optional<Target>> targets(entries.size());
    std::map<std::string, std::size_t> lastWriter;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (Zip::IsDirectoryEntry(e.name, e.versionMadeBy, e.externalAttributes) ||
            Zip::IsVolumeLabel(e.versionMadeBy, e.externalAttributes))
            continue;
        const InstallRules::EntryTarget t = InstallRules::EntryTargetFor(e.name);
        if (t.kind == InstallRules::EntryTarget::Skip)
            continue;
        if (t.kind == InstallRules::EntryTarget::Unusable) {
            targets[i] = Target{true, false, {}};
            continue;
        }
        targets[i] = Target{false, false, InstallRules::Join(destinationFolder, t.relative)};
        const auto [writer, first] = lastWriter.try_emplace(targets[i]->path.lexically_normal().string(), i);
        if (!first) {
            targets[writer->second]->replaced = true;
            writer->second = i;
        }
    }

    std::vector<Job> jobs;
    for (const std::size_t i : byOffset) {
        const auto& e = entries[i];
        if (!targets[i])
            continue;
        if (targets[i]->unusable) {
            jobs.push_back({Job::Fail,
                            &e,
                            "条目名称无法作为文件名: " +
                                QString(e.name).replace(QChar(u'\0'), QStringLiteral("\\0")).toStdString(),
                            {}});
        } else if (e.IsEncrypted() && password.isEmpty()) {
            jobs.push_back({Job::Fail,
                            &e,
                            std::string("内容密钥文件 ") + Platform::ContentKeyFileName +
                                " 缺失或格式不正确，无法解密更新包中的加密条目 " + e.name.toStdString(),
                            {}});
        } else if (targets[i]->replaced) {
            jobs.push_back({Job::Drain, &e, {}, {}});
        } else {
            jobs.push_back({Job::Write, &e, {}, targets[i]->path});
        }
    }

    RefuseWhatCannotFit(jobs, destinationFolder);

    // A thread is worth starting for a few entries, not for one.
    const unsigned workers = TargetsConflict(jobs, destinationFolder)
                                 ? 1u
                                 : static_cast<unsigned>(std::min<std::size_t>(
                                       UsableCores(), (jobs.size() + JobsPerWorker - 1) / JobsPerWorker));
    RunJobs(jobs, file.Get(), password.toLatin1(), std::max(1u, workers));
    // The file descriptor closes when `file` goes.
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

    StopIfCancelled();
    if (IsFolder(temppage))
        RemoveAll(temppage);
    CreateFolders(temppage);

    const auto& key = Platform::ContentKeyText();
    ExtractZip(packagePath, FromPath(temppage), key.text ? QString::fromStdString(*key.text) : QString());
    // The last point at which the program may stop it: from here on wwwroot changes, and a stop part-way would
    // leave a mixture of old and new pages, so the rest runs to its end.
    StopIfCancelled();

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
