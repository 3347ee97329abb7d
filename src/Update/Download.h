#pragma once

// The package download: the body of a GET streamed into a file.

#include <QCoroTask>
#include <QString>

namespace AutoUpgrade {

// Streams the body of a GET into path. True when at least one byte was written; never throws.
QCoro::Task<bool> DownloadAsync(QString url, QString path);

} // namespace AutoUpgrade
