#include "Update/JsonDocument.h"

#include <QByteArray>
#include <QString>

#include <rapidjson/reader.h>

#include <string>
#include <utility>

namespace UpgradeJsonContext {
namespace {

constexpr unsigned ParseFlags =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

enum class Stop { None, TooDeep, BadEscape };

// Keeps nothing of the values and enforces what RapidJSON does not: the depth limit, and that an escape never
// yields a lone surrogate (RapidJSON encodes a lone \uDC00 as ill-formed UTF-8).
class Checker : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Checker> {
public:
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }
    bool String(const char* s, rapidjson::SizeType n, bool) { return WellFormed(s, n); }
    bool Key(const char* s, rapidjson::SizeType n, bool) { return WellFormed(s, n); }
    bool StartObject() { return Open(); }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray() { return Open(); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

    Stop stop = Stop::None;

private:
    bool Open() {
        if (++depth > MaxDepth) {
            stop = Stop::TooDeep;
            return false;
        }
        return true;
    }
    bool Close() {
        --depth;
        return true;
    }
    // The input is validated UTF-8, so only a surrogate from an escape can be ill-formed: ED A0..BF.
    bool WellFormed(const char* s, rapidjson::SizeType n) {
        for (rapidjson::SizeType i = 0; i + 1 < n; ++i) {
            if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) {
                stop = Stop::BadEscape;
                return false;
            }
        }
        return true;
    }

    int depth = 0;
};

const char* Describe(rapidjson::ParseErrorCode code) {
    using namespace rapidjson;
    switch (code) {
    case kParseErrorDocumentEmpty:
        return "没有 JSON 值（文本为空或只有空白）";
    case kParseErrorDocumentRootNotSingular:
        return "JSON 值之后还有其他内容";
    case kParseErrorValueInvalid:
        return "无效的 JSON 值（注释、未加引号的文字等都不允许）";
    case kParseErrorObjectMissName:
        return "此处应为成员名（右花括号前不允许逗号）";
    case kParseErrorObjectMissColon:
        return "成员名之后缺少冒号";
    case kParseErrorObjectMissCommaOrCurlyBracket:
        return "成员之后缺少逗号或右花括号";
    case kParseErrorArrayMissCommaOrSquareBracket:
        return "数组元素之后缺少逗号或右方括号";
    case kParseErrorStringUnicodeEscapeInvalidHex:
        return "字符串中的 \\u 转义不是四位十六进制数";
    case kParseErrorStringUnicodeSurrogateInvalid:
        return "字符串中的 \\u 转义不是有效的代理对";
    case kParseErrorStringEscapeInvalid:
        return "字符串中有无效的转义";
    case kParseErrorStringMissQuotationMark:
        return "字符串缺少结束的引号";
    case kParseErrorStringInvalidEncoding:
        return "字符串含有控制字符或无效的 UTF-8";
    case kParseErrorNumberTooBig:
        return "数字超出可表示的范围";
    case kParseErrorNumberMissFraction:
        return "数字的小数点之后缺少数字";
    case kParseErrorNumberMissExponent:
        return "数字的指数缺少数字";
    default:
        return "JSON 语法错误";
    }
}

[[noreturn]] void SyntaxError(std::size_t offset, const char* what) {
    throw JsonError("JSON 格式错误（字节位置 " + std::to_string(offset) + "）：" + what);
}

} // namespace

Document::Document() : d(std::make_unique<Impl>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Document Parse(const QString& json) {
    return ParseUtf8(json.toUtf8());
}

Document ParseUtf8(QByteArray json) {
    // RapidJSON takes a NUL for the end of the text; JSON allows none anywhere outside an escape.
    if (const qsizetype nul = json.indexOf('\0'); nul >= 0)
        SyntaxError(static_cast<std::size_t>(nul), "含有 NUL 字符");

    // Not in place: the text stays whole for reading. A string is copied only while it is checked.
    Checker checker;
    rapidjson::Reader reader;
    rapidjson::StringStream stream(json.constData());
    const rapidjson::ParseResult result = reader.Parse<ParseFlags>(stream, checker);
    if (result.IsError()) {
        switch (checker.stop) {
        case Stop::TooDeep:
            SyntaxError(result.Offset(), "对象和数组的嵌套超过 64 层");
        case Stop::BadEscape:
            SyntaxError(result.Offset(), "字符串中的 \\u 转义是单独的代理项");
        case Stop::None:
            SyntaxError(result.Offset(), Describe(result.Code()));
        }
    }
    Document document;
    document.d->text = std::move(json);
    return document;
}

} // namespace UpgradeJsonContext
