#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <filesystem>

namespace TextFile {

// UTF-8 unless a UTF-8, UTF-16 or UTF-32 byte-order mark says otherwise; the mark is not part of the text.
// Ill-formed sequences become U+FFFD.
QString Decode(const QByteArray& bytes);

// Reads and decodes a whole file. Throws std::runtime_error (UTF-8 message naming the file) when it cannot be read.
QString ReadAll(const std::filesystem::path& path);

// Lines split at LF, CR LF or a lone CR; a last line without a line end counts, a final line end adds none.
QStringList SplitLines(const QString& text);
QStringList ReadLines(const std::filesystem::path& path);

} // namespace TextFile
