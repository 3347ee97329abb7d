#pragma once

// Records of the update service's answer and of WebConfig.json (read and written by JsonContext.h). A text
// member that holds none after a JSON null is a null QString; every other text starts as the empty (non-null)
// text.

#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

struct WebConfig {
    int32_t AppWebId = 0;
    QString AppCode = QStringLiteral("");
};

struct WebVersionVo {
    int32_t Id = 0;
    int32_t AppWebId = 0;
    int32_t FromVersion = 0;
    QString OssPath = QStringLiteral("");
    uint8_t UpdateType = 0;
};

struct VersionVo {
    int32_t Id = 0;
    QString AppCode = QStringLiteral("");
    QString AppName = QStringLiteral("");
    QString AppFileName = QStringLiteral("");
    QString UpgradeZipName = QStringLiteral("");
    int32_t VersionNumber = 0;
    QString Version = QStringLiteral("");
    QString Content = QStringLiteral("");
    QString DownUrl = QStringLiteral("");
    QString UpgradeUrl = QStringLiteral("");
    uint8_t UpdateType = 0;
    int32_t AppIcon = 0;
    std::optional<WebVersionVo> WebVersion;
    uint8_t LimitType = 0;
};

struct ApiResponse {
    std::optional<VersionVo> Data;
};

// A failed read: malformed JSON, or a value that does not fit its member. what() is UTF-8.
struct JsonError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
