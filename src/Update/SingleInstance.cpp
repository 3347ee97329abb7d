#include "Update/SingleInstance.h"

#include "Update/AutoUpgrade.h"
#include "Update/UpgradeConfig.h"

#include "Platform/ExecutableFolder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace AutoUpgrade {
namespace {

// Never closed: the operating system releases the port when the process ends.
int singleInstanceListener = -1;
bool singleInstanceHeld = true;

int Listen(int port) {
    // Close-on-exec: a child process (the web engine's helpers) must not inherit the lock and keep it held.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Address reuse lets a port with lingering TIME_WAIT connections be bound again; a port that a live
    // socket holds still refuses the bind.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(std::string("single-instance port: ") + std::strerror(error));
    }
    return fd;
}

} // namespace

namespace detail {

int SingleInstancePort(const QString& appCode) {
    uint32_t h = 0; // the signed hash's bits; unsigned so that the wrap is defined
    for (QChar c : appCode)
        h = h * 31u + c.unicode();
    return 46000 + static_cast<int>((h & 0x7FFFFFFFu) % 1000u);
}

int SingleInstanceListener() {
    return singleInstanceListener;
}

void SetSingleInstanceHeld(bool held) {
    singleInstanceHeld = held;
}

} // namespace detail

bool IsSingleInstanceHeld() {
    EnsureInitialized();
    return singleInstanceHeld;
}

void InitSingleInstance() {
    EnsureInitialized();
    // A second call must not lose to this process's own socket.
    if (singleInstanceListener >= 0)
        return;
    try {
        const UpgradeConfig config = UpgradeConfig::Load(Platform::ExecutableFolder());
        if (config.AppCode.trimmed().isEmpty())
            return;
        singleInstanceListener = Listen(detail::SingleInstancePort(config.AppCode));
    } catch (...) {
        detail::SetSingleInstanceHeld(false);
    }
}

} // namespace AutoUpgrade
