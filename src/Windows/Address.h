#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace Windows {

// Parses text as an absolute address, leniently, escaping what needs escaping: a scheme, and a host too for
// schemes that cannot do without one (so "http://" alone is no address). None when it does not parse.
std::optional<QUrl> ParseAbsoluteAddress(const QString& text);

// The canonical text of an address: scheme and host in lower case, "/" for an empty path under a host.
QString AddressText(const QUrl& address);

} // namespace Windows
