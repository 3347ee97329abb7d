#pragma once

#include <QString>
#include <QStringList>

namespace Program {

// True when text begins with "http://" or "https://"; only the ASCII letters of the prefix match either case.
bool IsStartAddress(const QString& text);

// The first argument that passes IsStartAddress, unchanged; else the server's address.
QString ChooseStartUrl(const QStringList& args, const QString& serverAddress);

} // namespace Program
