#pragma once

// The update check and the package download.

#include <QCoroTask>
#include <QString>

#include <optional>

namespace AutoUpgrade {

struct CheckResult {
    std::optional<QString> ExitMessage; // set only together with ShouldExit
    bool ShouldExit = false;
    bool PageUpdated = false;
};

// One whole check; completes with its result or throws the error of the step that failed.
// Runs on the UI thread and resumes there after every wait.
QCoro::Task<CheckResult> CheckAsync();

// True when the dotted version server is newer than local, compared part by part as whole numbers.
bool IsNewer(const QString& server, const QString& local);

// The dotted version as one number: each part padded to two digits and all parts joined; 0 when that does not
// parse as a signed 64-bit number.
qint64 ToNumber(const QString& version);

// The shell's own version text: the application's version when one is set, else the build's (1.0.0.0), or
// "1.0.0" when the program carries none.
QString LocalShellVersion();

QCoro::Task<QString> PostJsonAsync(QString url, QString json);

// Streams the body of a GET into path. True when at least one byte was written; never throws.
QCoro::Task<bool> DownloadAsync(QString url, QString path);

} // namespace AutoUpgrade
