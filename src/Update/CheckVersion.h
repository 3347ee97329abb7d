#pragma once

// The dotted-version comparison of the update check and the shell's own version.

#include <QString>
#include <QtGlobal>

namespace AutoUpgrade {

// True when the dotted version server is newer than local, compared part by part as whole numbers.
bool IsNewer(const QString& server, const QString& local);

// The dotted version as one number: each part padded to two digits and all parts joined; 0 when that does not
// parse as a signed 64-bit number.
qint64 ToNumber(const QString& version);

// The shell's own version text: the application's version when one is set, else the build's (1.0.0.0), or
// "1.0.0" when the program carries none.
QString LocalShellVersion();

} // namespace AutoUpgrade
