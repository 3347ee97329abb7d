#pragma once

// The update check: the version query, the single-instance decisions, the download and installation of a
// web package, and the record of it in WebConfig.json.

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

} // namespace AutoUpgrade
