#include "Update/CheckPost.h"

#include "Platform/Utf8.h"
#include "Update/AutoUpgrade.h"
#include "Update/HttpRules.h"
#include "Update/ReplyGuard.h"
#include "Update/ReplyWait.h"
#include "Update/TextFile.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace AutoUpgrade {
namespace {

constexpr qint64 ReadAhead = 1024 * 1024;

// The charset parameter of a Content-Type value, without quotes; empty when it names none.
QByteArray CharsetOf(const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset")
            continue;
        QByteArray value = parameter.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}

// Well-formed UTF-8 is taken as it is, without a copy; anything else goes through the decoder.
QByteArray DecodeBody(QByteArray bytes, const QByteArray& contentType) {
    const QByteArray charset = CharsetOf(contentType);
    const std::optional<QStringConverter::Encoding> encoding =
        charset.isEmpty() ? QStringConverter::encodingForData(bytes).value_or(QStringConverter::Utf8)
                          : QStringConverter::encodingForName(charset.constData());
    if (encoding == QStringConverter::Utf8) {
        if (bytes.startsWith("\xEF\xBB\xBF"))
            bytes.remove(0, 3);
        if (Utf8::IsWellFormed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))))
            return bytes;
    }
    // The decoder drops a leading byte-order mark of its own encoding.
    QStringDecoder decoder = encoding ? QStringDecoder(*encoding) : QStringDecoder(charset.constData());
    if (!decoder.isValid())
        throw Failure(QStringLiteral("版本接口响应的字符集无效: %1").arg(QString::fromLatin1(charset)));
    const QString text = decoder.decode(bytes);
    bytes = {};
    return text.toUtf8();
}

// The start of a refused answer for the log, as best it can be read.
QByteArray HeadText(const QByteArray& head, const QByteArray& contentType) {
    try {
        return DecodeBody(head, contentType);
    } catch (const std::exception&) {
        return TextFile::Decode(head).toUtf8();
    }
}

void RequireSuccess(const QNetworkReply& reply) {
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        throw Failure(QStringLiteral("版本接口请求失败: %1").arg(reply.errorString()));
    if (!IsSuccessStatus(status.toInt()))
        throw Failure(QStringLiteral("版本接口返回状态 %1").arg(StatusText(reply)));
}

[[noreturn]] void Refuse(const QNetworkReply& reply, qint64 size, bool announced, const QByteArray& head) {
    // An answer that failed says so by its status first, whatever its size.
    if (reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400)
        RequireSuccess(reply);
    throw AnswerTooLarge(size, announced, HeadText(head, reply.rawHeader("Content-Type")), head.size());
}

} // namespace

AnswerTooLarge::AnswerTooLarge(qint64 size, bool announced, QByteArray head, qsizetype headBytes)
    : std::runtime_error((announced ? QStringLiteral("版本接口返回的数据过大: %1 字节，超过 %2 MiB 的上限")
                                    : QStringLiteral("版本接口返回的数据过大: 已收到 %1 字节，超过 %2 MiB 的上限"))
                             .arg(size)
                             .arg(MaxAnswerBytes / (1024 * 1024))
                             .toStdString()),
      size(size), announced(announced), head(std::move(head)), headBytes(headBytes) {}

QCoro::Task<QByteArray> PostJsonAsync(QString url, QString json) {
    const QUrl address(url, QUrl::TolerantMode);
    if (!IsHttpAddress(address))
        throw Failure(QStringLiteral("版本接口地址无效，必须是完整的 http 或 https 地址: %1").arg(url));

    QNetworkRequest request(address);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
    request.setRawHeader("Accept-Encoding", "identity");
    // One limit over the whole exchange, body included.
    const ReplyWait::Clock::time_point deadline = ReplyWait::Clock::now() + std::chrono::milliseconds(HttpTimeoutMs);
    std::unique_ptr<QNetworkReply, DeleteLater> reply(Http().post(request, json.toUtf8()));
    const AbortUnfinished abortOnExit{reply.get()};
    // So that the client holds little of a refused answer however busy the event loop is.
    LimitReadAhead(reply.get(), ReadAhead);
    std::unique_ptr<QTimer, DeleteLater> timer(new QTimer());
    timer->setSingleShot(true);

    // Read as it comes, so that the client holds little of it and a refused answer is not read to its end.
    QByteArray body;
    bool sized = false;
    for (;;) {
        const qint64 available = reply->bytesAvailable();
        if (available > 0) {
            if (!sized) {
                sized = true;
                const qint64 announced = ContentLengthOf(reply->rawHeader("Content-Length")).length;
                if (announced > MaxAnswerBytes)
                    Refuse(*reply, announced, true, reply->peek(AnswerHeadBytes));
                if (announced > 0)
                    body.reserve(announced);
            }
            // One byte past the bound is enough to refuse it.
            const qint64 want = std::min(available, MaxAnswerBytes + 1 - body.size());
            const qsizetype at = body.size();
            body.resize(at + want);
            const qint64 n = reply->read(body.data() + at, want);
            body.resize(at + std::max<qint64>(n, 0));
            if (body.size() > MaxAnswerBytes)
                Refuse(*reply, body.size(), false, body.left(AnswerHeadBytes));
            continue;
        }
        if (reply->isFinished())
            break;
        ReplyWait wait(reply.get(), timer.get(), ReplyWait::Until::Body, deadline);
        if (!co_await wait)
            throw Failure(QStringLiteral("版本接口请求超时 (%1 秒)").arg(HttpTimeoutMs / 1000));
    }

    RequireSuccess(*reply);
    if (reply->error() != QNetworkReply::NoError)
        throw Failure(QStringLiteral("版本接口请求失败: %1").arg(reply->errorString()));
    co_return DecodeBody(std::move(body), reply->rawHeader("Content-Type"));
}

} // namespace AutoUpgrade
