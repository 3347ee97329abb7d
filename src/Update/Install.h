#pragma once

// Installing a downloaded web package into wwwroot. Failures are std::exception objects with UTF-8 what().

#include <QString>

namespace AutoUpgrade {

// Unpacks the package into temppage, applies its remove.log to wwwroot, moves the files into wwwroot,
// removes temppage and copies Config/config.js. The password is the content key setting.
void ApplyWebPackage(const QString& packagePath);

void ExtractZip(const QString& archivePath, const QString& destination, const QString& password);
void ClearDirectory(const QString& folder);
void MoveDirectory(const QString& source, const QString& target);
void CopyConfigJs();

} // namespace AutoUpgrade
