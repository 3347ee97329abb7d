#include "Update/CheckPost.h"

#include "Update/AutoUpgrade.h"
#include "Update/HttpRules.h"
#include "Update/ReplyGuard.h"
#include "Update/TextFile.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QUrl>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace AutoUpgrade {
namespace {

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

QString DecodeBody(const QByteArray& body, const QByteArray& contentType) {
    const QByteArray charset = CharsetOf(contentType);
    if (charset.isEmpty())
        return TextFile::Decode(body);
    // The decoder drops a leading byte-order mark of its own encoding.
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid())
        throw Failure(QStringLiteral("版本接口响应的字符集无效: %1").arg(QString::fromLatin1(charset)));
    return decoder.decode(body);
}

} // namespace

QCoro::Task<QString> PostJsonAsync(QString url, QString json) {
    const QUrl address(url, QUrl::TolerantMode);
    if (!IsHttpAddress(address))
        throw Failure(QStringLiteral("版本接口地址无效，必须是完整的 http 或 https 地址: %1").arg(url));

    QNetworkRequest request(address);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
    request.setRawHeader("Accept-Encoding", "identity");
    std::unique_ptr<QNetworkReply, DeleteLater> reply(Http().post(request, json.toUtf8()));
    const AbortUnfinished abortOnExit{reply.get()};

    // One limit over the whole exchange, body included.
    const bool finished = co_await qCoro(reply.get()).waitForFinished(std::chrono::milliseconds(HttpTimeoutMs));
    if (!finished)
        throw Failure(QStringLiteral("版本接口请求超时 (%1 秒)").arg(HttpTimeoutMs / 1000));

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        throw Failure(QStringLiteral("版本接口请求失败: %1").arg(reply->errorString()));
    if (!IsSuccessStatus(status.toInt()))
        throw Failure(QStringLiteral("版本接口返回状态 %1").arg(StatusText(*reply)));
    if (reply->error() != QNetworkReply::NoError)
        throw Failure(QStringLiteral("版本接口请求失败: %1").arg(reply->errorString()));

    const QByteArray body = reply->readAll();
    co_return DecodeBody(body, reply->rawHeader("Content-Type"));
}

} // namespace AutoUpgrade
