#pragma once

// Installing a downloaded web package into wwwroot. Failures are std::exception objects with UTF-8 what().

#include <QCoroTask>
#include <QString>

#include <stdexcept>

namespace AutoUpgrade {

// Unpacks the package into temppage, applies its remove.log to wwwroot, moves the files into wwwroot,
// removes temppage and copies Config/config.js. The password is the content key setting.
void ApplyWebPackage(const QString& packagePath);

// ApplyWebPackage on a thread of its own, so that the window stays responsive; resumes on the calling (UI)
// thread. When the application quits meanwhile, the installation is cancelled (or, once it has begun to
// change wwwroot, allowed to finish), the quit waits for it, and the task is never resumed.
QCoro::Task<> ApplyWebPackageAsync(QString packagePath);

// Raised by an installation stopped by CancelInstallation before it changed wwwroot.
class InstallationCancelled : public std::runtime_error {
public:
    InstallationCancelled();
};

// Stops every installation of this process before its next entry's next block, unless it has begun to change
// wwwroot; every later one fails at its start. For the end of the program; false lifts it again (tests).
void CancelInstallation(bool cancel = true);

// At most this many threads unpack a package; 0 (the default) means one per usable core. For tests and
// benchmarks.
void SetInstallWorkers(unsigned workers);

void ExtractZip(const QString& archivePath, const QString& destination, const QString& password);
void ClearDirectory(const QString& folder);
void MoveDirectory(const QString& source, const QString& target);
void CopyConfigJs();

} // namespace AutoUpgrade
