#include "Update/HttpRules.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace AutoUpgrade {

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

} // namespace AutoUpgrade
