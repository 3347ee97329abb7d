#include "Windows/Address.h"

#include <QStringList>

namespace Windows {
namespace {

bool NeedsHost(const QString& scheme) {
    static const QStringList schemes{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("ftp"),
                                     QStringLiteral("ws"), QStringLiteral("wss")};
    return schemes.contains(scheme);
}

} // namespace

std::optional<QUrl> ParseAbsoluteAddress(const QString& text) {
    // As a browser's address bar reads what a person typed or passed: a space, "|", "{", "^" or a stray "%"
    // is escaped rather than refused.
    QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid() || url.isRelative())
        return std::nullopt;
    if (NeedsHost(url.scheme()) && url.host().isEmpty())
        return std::nullopt;
    if (!url.host().isEmpty() && url.path().isEmpty())
        url.setPath(QStringLiteral("/"));
    return url;
}

QString AddressText(const QUrl& address) {
    QUrl url = address;
    if (!url.host().isEmpty() && url.path().isEmpty())
        url.setPath(QStringLiteral("/"));
    return url.toString();
}

} // namespace Windows
