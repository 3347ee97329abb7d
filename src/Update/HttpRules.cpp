/*
 * Holds the checks on addresses, status codes and the Content-Length field that the version query
 * and the package download both apply. ContentLengthOf splits the field on commas and relies on
 * Number, which accepts only plain digits that fit in 64 bits.
 */
#include "Update/HttpRules.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <optional>

namespace AutoUpgrade {
namespace {

// A run of decimal digits that fits, else none.
std::optional<qint64> Number(const QByteArray& text) {
    for (const char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    // The digit scan leaves empty text and overflow to toLongLong, which then reports failure.
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

} // namespace

bool IsHttpAddress(const QUrl& address) {
    const QString scheme = address.scheme().toLower();
    return address.isValid() && !address.isRelative() && (scheme == u"http" || scheme == u"https") &&
           !address.host().isEmpty();
}

bool IsSuccessStatus(int status) {
    return status >= 200 && status <= 299;
}

QString StatusText(const QNetworkReply& reply) {
    const int code = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString reason = QString::fromUtf8(reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
    return reason.isEmpty() ? QString::number(code) : QStringLiteral("%1 %2").arg(code).arg(reason);
}

AnnouncedLength ContentLengthOf(const QByteArray& field) {
    std::optional<QByteArray> first;
    for (const QByteArray& item : field.split(',')) {
        const QByteArray value = item.trimmed();
        if (value.isEmpty())
            continue;
        // A later value agrees when its text matches or both parse to one number, so "100, 0100"
        // announces 100 while "0, 100000" conflicts.
        if (!first)
            first = value;
        else if (value != *first && (!Number(value) || Number(value) != Number(*first)))
            return {-1, true};
    }
    if (!first)
        return {};
    return {Number(*first).value_or(-1), false};
}

} // namespace AutoUpgrade
