#pragma once

// Only one process at a time downloads and installs a package into one program folder: two instances
// (allowed when LimitType is "0") would otherwise write the same package file and unpack into the same
// temppage, and one's ClearDirectory could run while the other moves files into wwwroot. The lock is flock
// on the packages folder itself, so that no package name can clash with it; the system drops it when the
// process ends, however it ends.

#include <QCoroTask>

#include <filesystem>

namespace AutoUpgrade {

class PackageLock {
public:
    explicit PackageLock(std::filesystem::path folder) : folder(std::move(folder)) {}
    ~PackageLock() { Release(); }
    PackageLock(const PackageLock&) = delete;
    PackageLock& operator=(const PackageLock&) = delete;

    // Waits, without blocking the event loop, until this process holds the lock. A folder that cannot be
    // opened gives no lock and no wait: the download into it fails by itself.
    QCoro::Task<> AcquireAsync();
    void Release();

private:
    std::filesystem::path folder;
    int fd = -1;
};

} // namespace AutoUpgrade
