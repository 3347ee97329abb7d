#include "Update/UpgradeConfig.h"

#include "Zip/CodePage936.h"

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <array>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

const char* const FileName = "UpgradeConfig.xml";

[[noreturn]] void Fail(const QString& why) {
    throw std::runtime_error(QStringLiteral("读取 %1 失败：%2").arg(QLatin1String(FileName), why).toStdString());
}

// The name an XML declaration gives for the encoding of a byte-oriented (ASCII-compatible) document, or empty.
QByteArray DeclaredEncoding(const QByteArray& bytes) {
    if (!bytes.startsWith("<?xml"))
        return {};
    const qsizetype end = bytes.indexOf("?>");
    if (end < 0)
        return {};
    static const QRegularExpression declaration(
        QStringLiteral(R"(^<\?xml\s+version\s*=\s*(["'])[^"']*\1\s+encoding\s*=\s*(["'])([A-Za-z][A-Za-z0-9._-]*)\2)"));
    const auto match = declaration.match(QString::fromLatin1(bytes.first(end)));
    return match.hasMatch() ? match.captured(3).toLatin1() : QByteArray();
}

// Chinese deployments write "GB2312" while their editors save code page 936 (GBK), a superset; a strict
// GB2312 decoder would refuse their files at the first GBK-only character.
bool MeansCodePage936(const QByteArray& name) {
    static const std::array<const char*, 8> names{"gb2312", "csgb2312",    "gbk",   "cp936",
                                                  "ms936",  "windows-936", "x-gbk", "gb_2312-80"};
    const QByteArray lower = name.toLower();
    for (const char* n : names)
        if (lower == n)
            return true;
    return false;
}

// The document as text: a byte-order mark decides, else the XML declaration, else UTF-8. Decoding happens
// here so that every encoding goes through one strict path; QXmlStreamReader then works on text.
QString DecodeDocument(const QByteArray& bytes) {
    QByteArray name;
    if (const auto marked = QStringConverter::encodingForData(bytes, u'<'))
        name = QStringConverter::nameForEncoding(*marked);
    else
        name = DeclaredEncoding(bytes);
    if (name.isEmpty())
        name = "UTF-8";
    // Made in place, never moved: Qt's ICU-backed decoders keep a pointer to their own state.
    QStringDecoder decoder(MeansCodePage936(name) ? Zip::CodePage936Name() : name.constData(),
                           QStringConverter::Flag::Stateless);
    if (!decoder.isValid())
        Fail(QStringLiteral("不支持声明的编码 %1").arg(QString::fromLatin1(name)));
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        Fail(QStringLiteral("内容不是有效的 %1 编码文本").arg(QString::fromLatin1(name)));
    return text;
}

// Trimmed in the Unicode sense; an element with no text gives the empty text, never a null one.
QString Trimmed(const QString& text) {
    QString trimmed = text.trimmed();
    return trimmed.isNull() ? QStringLiteral("") : trimmed;
}

// QXmlStreamReader bounds each entity's expansion but not their sum: a few hundred kilobytes of references to
// one large entity would expand to gigabytes. Each named reference expands to at most the per-entity limit,
// so capping their number bounds the whole document's expansion.
constexpr int EntityExpansionLimit = 4096;
constexpr qsizetype MaxEntityReferences = 256;

void RequireBoundedExpansion(const QString& text) {
    if (!text.contains(u'&'))
        return;
    static const QRegularExpression reference(QStringLiteral(R"(&([^\s&;#<>"']+);)"));
    qsizetype count = 0;
    for (auto it = reference.globalMatch(text); it.hasNext();) {
        const QStringView name = it.next().capturedView(1);
        if (name != u"amp" && name != u"lt" && name != u"gt" && name != u"quot" && name != u"apos" &&
            ++count > MaxEntityReferences)
            Fail(QStringLiteral("实体引用超过 %1 个，不予展开").arg(MaxEntityReferences));
    }
}

struct Setting {
    explicit Setting(const char* n) : name(n) {}
    QLatin1StringView name;
    bool found = false;
    QString value;
};

} // namespace

UpgradeConfig UpgradeConfig::Load(const std::filesystem::path& folder) {
    const auto path = folder / FileName;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found || std::filesystem::is_directory(status))
        return UpgradeConfig{};
    if (ec)
        Fail(QString::fromStdString(ec.message()));

    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        Fail(file.errorString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        Fail(file.errorString());

    std::array<Setting, 3> settings{Setting("AppCode"), Setting("UpgradeUrl"), Setting("LimitType")};
    Setting* capturing = nullptr;
    int captureDepth = 0;
    int depth = 0;

    // Nothing outside the file is ever read: QXmlStreamReader loads no DTD and, without an entity resolver,
    // no external entity; internal entities stay within its expansion limit, so "billion laughs" fails.
    const QString text = DecodeDocument(bytes);
    RequireBoundedExpansion(text);
    QXmlStreamReader reader(text);
    reader.setEntityExpansionLimit(EntityExpansionLimit);
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            ++depth;
            if (depth == 2 && !capturing && reader.namespaceUri().isEmpty()) {
                for (auto& setting : settings) {
                    if (!setting.found && reader.name() == setting.name) {
                        setting.found = true;
                        capturing = &setting;
                        captureDepth = depth;
                        break;
                    }
                }
            }
            break;
        case QXmlStreamReader::EndElement:
            if (capturing && depth == captureDepth)
                capturing = nullptr;
            --depth;
            break;
        case QXmlStreamReader::Characters:
            if (capturing)
                capturing->value += reader.text();
            break;
        case QXmlStreamReader::EntityReference:
            // Declared nowhere in the file (an external DTD might declare it, but none is ever loaded).
            Fail(QStringLiteral("第 %1 行：引用了未声明的实体 %2").arg(reader.lineNumber()).arg(reader.name()));
        default:
            break;
        }
    }
    if (reader.hasError())
        Fail(QStringLiteral("XML 格式错误（第 %1 行第 %2 列）：%3")
                 .arg(reader.lineNumber())
                 .arg(reader.columnNumber())
                 .arg(reader.errorString()));

    UpgradeConfig config;
    if (settings[0].found)
        config.AppCode = Trimmed(settings[0].value);
    if (settings[1].found)
        config.UpgradeUrl = Trimmed(settings[1].value);
    if (settings[2].found)
        config.LimitType = Trimmed(settings[2].value);
    return config;
}
