#pragma once

#include <QString>
#include <QStringList>

namespace Assets {

inline const QString WindowIcon = QStringLiteral(":/Quorvel/favicon.ico");

// The embedded Inter faces, for QFontDatabase::addApplicationFont.
QStringList InterFonts();

} // namespace Assets
