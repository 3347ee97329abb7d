#pragma once

#include <QString>

#include <filesystem>
#include <optional>

// Settings of the updater, read from UpgradeConfig.xml.
struct UpgradeConfig {
    QString AppCode = QStringLiteral("");
    QString UpgradeUrl = QStringLiteral("");
    std::optional<QString> LimitType; // none when the element is missing; distinct from the empty text

    // Reads folder/UpgradeConfig.xml anew. A missing file gives the defaults; an unreadable or malformed file
    // throws std::runtime_error with a UTF-8 message.
    static UpgradeConfig Load(const std::filesystem::path& folder);
};
