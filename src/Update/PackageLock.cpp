#include "Update/PackageLock.h"

#include <QCoroTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace AutoUpgrade {

QCoro::Task<> PackageLock::AcquireAsync() {
    if (fd >= 0)
        co_return;
    const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0)
        co_return;
    // Polled, so that the window stays responsive and a quit is never held up by the wait.
    while (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(opened);
            co_return;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    }
    fd = opened;
}

void PackageLock::Release() {
    if (fd >= 0)
        ::close(std::exchange(fd, -1));
}

} // namespace AutoUpgrade
