#pragma once

// Records of the update service's answer and of WebConfig.json. A text member that holds none after a JSON
// null is a null QString; every other text starts as the empty (non-null) text.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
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

namespace UpgradeJsonContext {

// The indented written form: "{\n  \"AppWebId\": 0,\n  \"AppCode\": \"\"\n}".
QString WriteWebConfig(const WebConfig& config);

// None when the text is the JSON literal null. Throws JsonError.
std::optional<WebConfig> ReadWebConfig(const QString& json);

// A parsed JSON text; keeps every member in order, duplicates included.
class Document {
public:
    Document();
    ~Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    struct Impl;
    const Impl& impl() const { return *d; }

private:
    std::unique_ptr<Impl> d;
    friend Document ParseUtf8(QByteArray json);
};

// Throws JsonError on text that breaks the syntax rules.
Document Parse(const QString& json);
// The same for a UTF-8 text, which the document takes over and parses where it stands: a large answer is then
// held once.
Document ParseUtf8(QByteArray json);

// None when the root value is the JSON literal null. Throws JsonError.
std::optional<ApiResponse> ReadApiResponse(const Document& document);

} // namespace UpgradeJsonContext
