#include "Update/Download.h"

#include "Platform/FileDescriptor.h"
#include "Update/AutoUpgrade.h"
#include "Update/HttpRules.h"
#include "Update/ReplyGuard.h"
#include "Update/ReplyWait.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace AutoUpgrade {
namespace {

using Clock = std::chrono::steady_clock;

constexpr qint64 BufferSize = 81920;
constexpr qint64 ReadAhead = 16 * BufferSize;
constexpr std::chrono::milliseconds ReportInterval{500};
// The headers wait is bounded by the client's limit; after them the body must bring this much in every window
// of this length.
constexpr std::chrono::seconds FlowWindow{30};
constexpr qint64 FlowMinimum = 1024;
// As many redirects as the client itself would follow.
constexpr int MaxRedirects = 50;

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// Where a redirect answer sends the download next; empty for any other answer.
QUrl RedirectTarget(QNetworkReply* reply) {
    const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308)
        return {};
    const QByteArray location = reply->rawHeader("Location");
    if (location.isEmpty())
        return {};
    return reply->url().resolved(QUrl(QString::fromUtf8(location), QUrl::TolerantMode));
}

// Whether the body still flows: it must bring FlowMinimum bytes in every FlowWindow, counted back from any
// moment once the first window is over. A limit that any byte resets would never end a body that drips; with
// chunks of FlowMinimum or more this is that limit, counted from the last chunk.
class FlowWatch {
public:
    explicit FlowWatch(Clock::time_point start) { arrivals.push_back({start, 0}); }

    void Arrived(Clock::time_point at, qint64 received) {
        arrivals.push_back({at, received});
        // Only arrivals within the last FlowMinimum bytes can still decide when the flow runs dry.
        while (arrivals.front().received <= received - FlowMinimum)
            arrivals.pop_front();
    }

    // The moment the last FlowWindow will have brought less than FlowMinimum, unless more comes first.
    Clock::time_point Deadline() const { return arrivals.front().at + FlowWindow; }

    // What that window brought.
    qint64 Brought(qint64 received) const { return received - arrivals.front().received; }

private:
    struct Arrival {
        Clock::time_point at;
        qint64 received; // the count once this arrival was in
    };
    std::deque<Arrival> arrivals;
};

QString ProgressText(qint64 received, qint64 total) {
    return QStringLiteral("下载中 %1MB / %2MB").arg(received / 1048576).arg(total / 1048576);
}

// The output file, opened without sharing; closed by Close() or, on the failure path, by the destructor.
class OutputFile {
public:
    explicit OutputFile(const QString& path) : path(path) {
        const QByteArray native = path.toUtf8();
        if (native.isEmpty() || native.contains('\0'))
            throw Failure(QStringLiteral("无法创建文件 %1: 路径无效").arg(path));
        // Opened without truncating: a file some other process holds keeps its content.
        fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            throw Failure(QStringLiteral("无法创建文件 %1: %2").arg(path, QString::fromStdString(ErrnoText(errno))));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            Abandon();
            throw Failure(
                QStringLiteral("无法独占打开文件 %1: %2").arg(path, QString::fromStdString(ErrnoText(error))));
        }
        if (::ftruncate(fd, 0) != 0) {
            const int error = errno;
            Abandon();
            throw Failure(QStringLiteral("无法清空文件 %1: %2").arg(path, QString::fromStdString(ErrnoText(error))));
        }
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { Abandon(); }

    void Write(const char* data, qint64 size) {
        if (const int error = Platform::WriteAll(fd, data, static_cast<std::size_t>(size)))
            throw Failure(QStringLiteral("写入文件 %1 失败: %2").arg(path, QString::fromStdString(ErrnoText(error))));
    }

    void Close() {
        const int f = std::exchange(fd, -1);
        if (::close(f) != 0)
            throw Failure(QStringLiteral("关闭文件 %1 失败: %2").arg(path, QString::fromStdString(ErrnoText(errno))));
    }

private:
    void Abandon() {
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
    }

    QString path;
    int fd = -1;
};

QUrl PackageUrl(const QString& url) {
    const QUrl parsed(url, QUrl::TolerantMode);
    if (!IsHttpAddress(parsed))
        throw Failure(QStringLiteral("下载地址无效，必须是完整的 http 或 https 地址"));
    return parsed;
}

// The happy path of one download; every failure is an exception, and what is open is closed by the owners.
QCoro::Task<bool> Transfer(QString url, QString path) {
    QUrl address = PackageUrl(url);
    std::unique_ptr<QTimer, DeleteLater> timer(new QTimer());
    timer->setSingleShot(true);
    std::unique_ptr<QNetworkReply, DeleteLater> reply;
    // Aborting on every way out closes the connection of an unfinished body.
    struct AbortCurrent {
        std::unique_ptr<QNetworkReply, DeleteLater>& reply;
        ~AbortCurrent() {
            if (reply && !reply->isFinished())
                reply->abort();
        }
    } abortOnExit{reply};

    // Redirects are followed here, one reply for each: when the client follows them itself, the redirect's
    // headers can stay merged into the answer's (a Content-Length of "0, 100000"). They are all one request,
    // so the client's limit runs from the first hop to the answer's headers.
    const Clock::time_point headersDeadline = Clock::now() + std::chrono::milliseconds(HttpTimeoutMs);
    for (int redirects = 0;; ++redirects) {
        QNetworkRequest request(address);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // Without this the client asks for gzip by itself and the announced length would not be the file's.
        request.setRawHeader("Accept-Encoding", "identity");
        if (reply && !reply->isFinished())
            reply->abort();
        reply.reset(Http().get(request));
        // Keeps the client from holding more of the body than a few of our buffers when the disk is slower.
        LimitReadAhead(reply.get(), ReadAhead);

        ReplyWait headers(reply.get(), timer.get(), ReplyWait::Until::Headers, headersDeadline);
        if (!co_await headers)
            throw Failure(QStringLiteral("等待服务器响应超时 (%1 秒)").arg(HttpTimeoutMs / 1000));
        const QUrl next = RedirectTarget(reply.get());
        if (next.isEmpty())
            break;
        if (redirects == MaxRedirects)
            throw Failure(QStringLiteral("重定向次数过多"));
        // As the client's own default: never from https down to http, never to another kind of address.
        if (!IsHttpAddress(next) || (address.scheme().toLower() == u"https" && next.scheme().toLower() == u"http"))
            throw Failure(QStringLiteral("重定向地址无效: %1").arg(next.toString()));
        address = next;
    }

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        throw Failure(reply->errorString());
    if (!IsSuccessStatus(status.toInt()))
        throw Failure(QStringLiteral("服务器返回状态 %1").arg(StatusText(*reply)));

    // Read as written: the client reports no length for a list, and reads such a body to the connection's end.
    const QByteArray lengthField = reply->rawHeader("Content-Length");
    const AnnouncedLength announced = ContentLengthOf(lengthField);
    if (announced.conflicting)
        throw Failure(QStringLiteral("响应头 Content-Length 的值互相矛盾 (%1)，无法确定响应体在哪里结束")
                          .arg(QString::fromLatin1(lengthField)));
    const qint64 total = announced.length;
    // Where the client frames the body itself it ends there; otherwise the body ends at the announced length.
    const bool framedHere = total >= 0 && !reply->header(QNetworkRequest::ContentLengthHeader).isValid();

    OutputFile file(path);
    std::vector<char> buffer(BufferSize);
    qint64 received = 0;
    std::optional<Clock::time_point> lastReport;
    FlowWatch flow(Clock::now());

    for (;;) {
        if (framedHere && received == total)
            break;
        if (reply->bytesAvailable() == 0) {
            if (reply->isFinished())
                break;
            ReplyWait body(reply.get(), timer.get(), ReplyWait::Until::Body, flow.Deadline());
            if (co_await body)
                continue;
            const qint64 brought = flow.Brought(received);
            const auto window = static_cast<int>(FlowWindow.count());
            if (brought == 0)
                throw Failure(QStringLiteral("%1 秒内没有收到数据，下载中止").arg(window));
            throw Failure(QStringLiteral("数据来得太慢: %1 秒内只收到 %2 字节 (至少应有 %3 字节)，下载中止")
                              .arg(window)
                              .arg(brought)
                              .arg(FlowMinimum));
        }
        const qint64 n = reply->read(buffer.data(), framedHere ? std::min(BufferSize, total - received) : BufferSize);
        if (n <= 0)
            throw Failure(QStringLiteral("读取响应失败: %1").arg(reply->errorString()));
        file.Write(buffer.data(), n);
        received += n;
        const auto now = Clock::now();
        flow.Arrived(now, received);
        if (total > 0) {
            if (!lastReport || now - *lastReport > ReportInterval) {
                lastReport = now;
                if (Progress().HasSubscribers())
                    Progress().Raise(ProgressText(received, total));
            }
        }
    }
    if (reply->error() != QNetworkReply::NoError)
        throw Failure(reply->errorString());
    if (total >= 0 && received != total)
        throw Failure(QStringLiteral("响应体不完整: 收到 %1 字节，应为 %2 字节").arg(received).arg(total));

    file.Close();
    co_return received > 0;
}

} // namespace

QCoro::Task<bool> DownloadAsync(QString url, QString path) {
    QString message;
    try {
        co_return co_await Transfer(url, path);
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        message = QStringLiteral("未知错误");
    }
    Log(QStringLiteral("下载异常: ") + url + QStringLiteral(", ") + message);
    co_return false;
}

} // namespace AutoUpgrade
