#include "Update/InstallRules.h"

namespace AutoUpgrade::InstallRules {
namespace {

bool HasDotDotSegment(const QString& path) {
    qsizetype start = 0;
    while (start <= path.size()) {
        qsizetype end = path.indexOf(u'/', start);
        if (end < 0)
            end = path.size();
        if (end - start == 2 && path.at(start) == u'.' && path.at(start + 1) == u'.')
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

EntryTarget EntryTargetFor(const QString& name) {
    QString relative = name;
    relative.replace(u'\\', u'/');
    if (relative.startsWith(u'/') || HasDotDotSegment(relative))
        return {EntryTarget::Skip, {}};
    // The file system ends a name at NUL, which would turn "..\0x" into "..".
    if (relative.contains(QChar(u'\0')))
        return {EntryTarget::Unusable, {}};
    return {EntryTarget::Write, relative};
}

RemoveStep RemoveStepFor(const QString& line) {
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return {RemoveStep::Ignore, {}};
    if (trimmed == u"*")
        return {RemoveStep::ClearAll, {}};
    qsizetype start = 0;
    while (start < trimmed.size() && (trimmed.at(start) == u'/' || trimmed.at(start) == u'\\'))
        ++start;
    QString relative = trimmed.mid(start);
    relative.replace(u'\\', u'/');
    if (HasDotDotSegment(relative))
        return {RemoveStep::Ignore, {}};
    // No file name holds NUL, so such a line names nothing.
    if (relative.contains(QChar(u'\0')))
        return {RemoveStep::Ignore, {}};
    return {RemoveStep::DeleteFile, relative};
}

std::filesystem::path ToPath(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return std::filesystem::path(std::string(utf8.constData(), static_cast<size_t>(utf8.size())));
}

QString FromPath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

std::filesystem::path Join(const std::filesystem::path& folder, const QString& relative) {
    if (relative.isEmpty())
        return folder;
    return folder / ToPath(relative);
}

} // namespace AutoUpgrade::InstallRules
