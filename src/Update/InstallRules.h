#pragma once

// The name rules of the package installation, kept apart from the file work so that the fuzzers can drive
// them directly: which archive entries are written and where, and what a remove.log line deletes.

#include <QString>

#include <filesystem>

namespace AutoUpgrade::InstallRules {

struct EntryTarget {
    enum Kind {
        Write,    // relative is the path under the destination, with "/" between folders
        Skip,     // written nowhere: an absolute name or one with a ".." segment
        Unusable, // a name no file can have (it holds U+0000); the extraction fails on it
    };
    Kind kind;
    QString relative;
};

// Where a file entry goes: backslashes become "/", then names beginning with "/" or holding a ".." segment
// are skipped. Everything else stays relative to the destination.
EntryTarget EntryTargetFor(const QString& name);

struct RemoveStep {
    enum Kind {
        Ignore,     // empty, a ".." segment, or a name no file can have
        ClearAll,   // the line "*"
        DeleteFile, // delete the file at wwwroot/relative when one is there
    };
    Kind kind;
    QString relative;
};

// One line of remove.log, before white space is stripped.
RemoveStep RemoveStepFor(const QString& line);

// A relative path of the rules above joined to its folder.
std::filesystem::path Join(const std::filesystem::path& folder, const QString& relative);

// QString <-> file-system path, UTF-8 both ways.
std::filesystem::path ToPath(const QString& text);
QString FromPath(const std::filesystem::path& path);

} // namespace AutoUpgrade::InstallRules
