#include "Platform/ExecutableFolder.h"

#include <mutex>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <vector>
#endif

namespace Platform {
namespace {

std::mutex overrideMutex;
std::filesystem::path overrideFolder;

std::filesystem::path RealExecutableFolder() {
#if defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0)
        return std::filesystem::current_path();
    std::error_code ec;
    auto exe = std::filesystem::canonical(buffer.data(), ec);
#else
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
    if (ec)
        return std::filesystem::current_path();
    return exe.parent_path();
}

} // namespace

std::filesystem::path ExecutableFolder() {
    {
        std::lock_guard lock(overrideMutex);
        if (!overrideFolder.empty())
            return overrideFolder;
    }
    static const std::filesystem::path real = RealExecutableFolder();
    return real;
}

void SetExecutableFolder(const std::filesystem::path& folder) {
    std::lock_guard lock(overrideMutex);
    overrideFolder = folder;
}

} // namespace Platform
