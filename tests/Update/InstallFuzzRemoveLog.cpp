// Fuzzes the remove.log rule: whatever the bytes of the list (any byte-order mark, any line ends), no line
// deletes anything outside wwwroot.

#include "Update/InstallRules.h"
#include "Update/TextFile.h"

#include <QByteArray>
#include <QStringList>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace {
const std::filesystem::path Wwwroot = "/srv/quorvel/wwwroot";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using AutoUpgrade::InstallRules::RemoveStep;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::string root = Wwwroot.string();
    for (const QString& line : TextFile::SplitLines(TextFile::Decode(bytes))) {
        const RemoveStep step = AutoUpgrade::InstallRules::RemoveStepFor(line);
        if (step.kind != RemoveStep::DeleteFile)
            continue;
        const std::string target = AutoUpgrade::InstallRules::Join(Wwwroot, step.relative).lexically_normal().string();
        if (target.find('\0') != std::string::npos)
            std::abort(); // the file system would cut the name short
        if (target.compare(0, root.size(), root) != 0 || (target.size() > root.size() && target[root.size()] != '/'))
            std::abort(); // outside wwwroot
    }
    return 0;
}
