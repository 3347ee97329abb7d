#include "Update/AutoUpgrade.h"

#include "Platform/ExecutableFolder.h"
#include "Platform/FileDescriptor.h"
#include "Update/SingleInstance.h"
#include "Zip/CodePage936.h"

#include <QByteArray>
#include <QDateTime>
#include <QNetworkAccessManager>

#include <fcntl.h>
#include <iconv.h>
#include <sys/uio.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace AutoUpgrade {
namespace {

std::once_flag initialized;
bool codePage936Available = false;

bool ProbeCodePage936() {
    iconv_t cd = iconv_open("UTF-8", "CP936");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(cd);
    return Zip::CodePage936Available();
}

} // namespace

void EnsureInitialized() {
    std::call_once(initialized, [] {
        detail::SetSingleInstanceHeld(true);
        codePage936Available = ProbeCodePage936();
    });
}

QNetworkAccessManager& Http() {
    EnsureInitialized();
    // Lives to the end of the process, like the rest of the shared state.
    static QNetworkAccessManager* http = new QNetworkAccessManager();
    return *http;
}

void RequireCodePage936() {
    EnsureInitialized();
    if (!codePage936Available)
        throw std::runtime_error("系统没有代码页 936 (GBK) 的解码器，无法读取压缩包内的文件名");
}

void Log(const QString& message) {
    try {
        Log({message.toUtf8()});
    } catch (...) {
        // The log never fails its caller; the line is lost.
    }
}

void Log(std::initializer_list<QByteArrayView> utf8Pieces) {
    try {
        EnsureInitialized();
        const auto folder = Platform::ExecutableFolder() / "logs";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return;
        const QByteArray stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")).toUtf8();
        // The line goes out as it stands, without a copy of a long message.
        std::vector<iovec> line;
        auto add = [&line](QByteArrayView piece) {
            line.push_back({const_cast<char*>(piece.data()), static_cast<std::size_t>(piece.size())});
        };
        add(stamp);
        for (const QByteArrayView piece : utf8Pieces)
            add(piece);
        add("\n");
        const auto file = folder / "upgrade.log";
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        Platform::WriteAll(fd, line);
        ::close(fd);
    } catch (...) {
        // The log never fails its caller; the line is lost.
    }
}

void ProgressEvent::Add(ProgressSubscriber subscriber) {
    // Nodes are never freed: subscribers live until the process ends.
    auto* node = new Node{std::move(subscriber), head.load(std::memory_order_acquire)};
    while (!head.compare_exchange_weak(node->next, node, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
}

void ProgressEvent::Raise(const QString& text) const {
    const Node* snapshot = head.load(std::memory_order_acquire);
    if (!snapshot)
        return;
    std::vector<const Node*> inOrder;
    for (const Node* n = snapshot; n; n = n->next)
        inOrder.push_back(n);
    for (auto it = inOrder.rbegin(); it != inOrder.rend(); ++it)
        (*it)->subscriber(text);
}

ProgressEvent& Progress() {
    EnsureInitialized();
    static ProgressEvent event;
    return event;
}

std::runtime_error Failure(const QString& message) {
    return std::runtime_error(message.toStdString());
}

} // namespace AutoUpgrade
