#include "Update/JsonContext.h"

#include <QByteArray>
#include <QString>

#include <rapidjson/reader.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace UpgradeJsonContext {
namespace {

enum class Kind : uint8_t { Null, False, True, Number, String, StartObject, EndObject, StartArray, EndArray };

// One value or bracket of the text; a Number or String (also a member name) carries its text, which lies in
// the document's text.
struct Token {
    Kind kind = Kind::Null;
    std::string_view text;
};

// Takes the token of a scalar value.
class ScalarHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ScalarHandler> {
public:
    bool Null() { return Set(Kind::Null); }
    bool Bool(bool b) { return Set(b ? Kind::True : Kind::False); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return Set(Kind::Number, s, n); }
    bool String(const char* s, rapidjson::SizeType n, bool) { return Set(Kind::String, s, n); }

    Token token;

private:
    bool Set(Kind kind, const char* s = nullptr, rapidjson::SizeType n = 0) {
        token = {kind, std::string_view(s, n)};
        return true;
    }
};

// The JSON names of every member of the update records; a name that two records share is held once.
enum Name {
    Data,
    Id,
    AppCode,
    AppName,
    AppFileName,
    UpgradeZipName,
    VersionNumber,
    Version,
    Content,
    DownUrl,
    UpgradeUrl,
    UpdateType,
    AppIcon,
    WebVersion,
    LimitType,
    AppWebId,
    FromVersion,
    OssPath,
    NameCount
};

constexpr std::array<std::string_view, NameCount> PlainNames{
    "Data",          "Id",         "AppCode",   "AppName",  "AppFileName", "UpgradeZipName",
    "VersionNumber", "Version",    "Content",   "DownUrl",  "UpgradeUrl",  "UpdateType",
    "AppIcon",       "WebVersion", "LimitType", "AppWebId", "FromVersion", "OssPath"};

void AppendEscape(QByteArray& out, char16_t unit) {
    static const char hex[] = "0123456789ABCDEF";
    out += "\\u";
    out += hex[(unit >> 12) & 0xF];
    out += hex[(unit >> 8) & 0xF];
    out += hex[(unit >> 4) & 0xF];
    out += hex[unit & 0xF];
}

// A text in quotation marks, escaped so that the result holds only characters from space to tilde, and
// nothing that means something in HTML.
void AppendQuoted(QByteArray& out, QStringView text) {
    out += '"';
    for (QChar ch : text) {
        const char16_t c = ch.unicode();
        switch (c) {
        case u'"':
        case u'&':
        case u'\'':
        case u'+':
        case u'<':
        case u'>':
        case u'`':
            AppendEscape(out, c);
            break;
        case u'\\':
            out += "\\\\";
            break;
        case u'\b':
            out += "\\b";
            break;
        case u'\t':
            out += "\\t";
            break;
        case u'\n':
            out += "\\n";
            break;
        case u'\f':
            out += "\\f";
            break;
        case u'\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20 || c >= 0x7F)
                AppendEscape(out, c);
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
}

// The one context: its settings are the fixed conventions of this file; the names are encoded once.
class Context {
public:
    static const Context& Instance() {
        static const Context context; // made once, also when two threads ask at the same time
        return context;
    }
    std::string_view Plain(Name name) const { return PlainNames[name]; }
    const QByteArray& Encoded(Name name) const { return encoded[name]; }

private:
    Context() {
        for (int i = 0; i < NameCount; ++i)
            AppendQuoted(encoded[i],
                         QString::fromLatin1(PlainNames[i].data(), static_cast<qsizetype>(PlainNames[i].size())));
    }
    std::array<QByteArray, NameCount> encoded;
};

// Member names match when they differ only in the case of ASCII letters. All names are ASCII, and no
// other character's upper case is an ASCII letter under an ordinal comparison, so this is the whole rule.
bool SameName(std::string_view key, std::string_view name) {
    if (key.size() != name.size())
        return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char a = key[i], b = name[i];
        if (a >= 'a' && a <= 'z')
            a = static_cast<char>(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z')
            b = static_cast<char>(b - 'a' + 'A');
        if (a != b)
            return false;
    }
    return true;
}

const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::Null:
        return "null";
    case Kind::False:
    case Kind::True:
        return "布尔值";
    case Kind::Number:
        return "数字";
    case Kind::String:
        return "字符串";
    case Kind::StartObject:
        return "对象";
    case Kind::StartArray:
        return "数组";
    default:
        return "其他";
    }
}

// Reads a text whose syntax is checked where it stands, a token at a time, so that a value no record reads
// is passed over without being kept; knows the path of the member being read for the error message.
class Reader {
public:
    explicit Reader(QByteArray& text) : at(text.data()) {}

    Token Take() {
        SkipSeparators();
        switch (*at) {
        case '{':
            return Bracket(Kind::StartObject);
        case '}':
            return Bracket(Kind::EndObject);
        case '[':
            return Bracket(Kind::StartArray);
        case ']':
            return Bracket(Kind::EndArray);
        default:
            ScalarHandler scalar;
            ParseValue(scalar);
            return scalar.token;
        }
    }

    void Skip() {
        SkipSeparators();
        rapidjson::BaseReaderHandler<> ignore;
        ParseValue(ignore);
    }

    void Enter(std::string_view name) { path.push_back(name); }
    void Leave() { path.pop_back(); }

    [[noreturn]] void Mismatch(const char* expected, const char* found) const {
        std::string where;
        for (std::string_view part : path) {
            if (!where.empty())
                where += '.';
            where += part;
        }
        if (where.empty())
            where = "根值";
        throw JsonError("JSON 内容与更新记录不符：" + where + " 应为" + expected + "，实际为" + found);
    }

    int64_t Integer(int64_t min, int64_t max, const char* expected) {
        const Token token = Take();
        if (token.kind != Kind::Number)
            Mismatch(expected, KindName(token.kind));
        // The text is a valid JSON number: an optional minus sign, digits, then maybe a fraction or exponent.
        const std::string_view text = token.text;
        const bool negative = text.front() == '-';
        const std::string_view digits = text.substr(negative ? 1 : 0);
        if (digits.find_first_of(".eE") != std::string_view::npos)
            Mismatch(expected, "带小数或指数的数字");
        if ((negative && min >= 0) || digits.size() > 10)
            Mismatch(expected, "超出范围的整数");
        int64_t value = 0;
        for (char c : digits)
            value = value * 10 + (c - '0');
        if (negative)
            value = -value;
        if (value < min || value > max)
            Mismatch(expected, "超出范围的整数");
        return value;
    }

    int32_t Int32() {
        return static_cast<int32_t>(Integer(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                                            " -2147483648 到 2147483647 之间的整数"));
    }
    uint8_t UInt8() { return static_cast<uint8_t>(Integer(0, 255, " 0 到 255 之间的整数")); }

    QString Text() {
        const Token token = Take();
        if (token.kind == Kind::Null)
            return QString();
        if (token.kind != Kind::String)
            Mismatch("字符串或 null", KindName(token.kind));
        const std::string_view text = token.text;
        if (text.empty())
            return QStringLiteral("");
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    }

private:
    Token Bracket(Kind kind) {
        ++at;
        return {kind, {}};
    }
    // The text is checked, so commas and colons need no check of their own.
    void SkipSeparators() {
        while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r' || *at == ',' || *at == ':')
            ++at;
    }
    // One whole value, its strings unescaped in place.
    template <class Handler> void ParseValue(Handler& handler) {
        constexpr unsigned Flags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag |
                                   rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag;
        rapidjson::InsituStringStream stream(at);
        parser.Parse<Flags>(stream, handler);
        at += stream.Tell();
    }

    char* at;
    rapidjson::Reader parser;
    std::vector<std::string_view> path;
};

// A record's type description: its factory is the default construction; its member table in declaration order.
template <class Record> struct Description {
    struct Member {
        Name name;
        void (*read)(Reader&, Record&);
    };
    std::vector<Member> members;
};

template <class Record> std::optional<Record> ReadRecord(Reader& reader, const Description<Record>& description) {
    const Context& context = Context::Instance();
    const Token start = reader.Take();
    if (start.kind == Kind::Null)
        return std::nullopt;
    if (start.kind != Kind::StartObject)
        reader.Mismatch("对象或 null", KindName(start.kind));
    Record record{};
    for (;;) {
        const Token key = reader.Take();
        if (key.kind == Kind::EndObject)
            break;
        const std::string_view name = key.text;
        const typename Description<Record>::Member* found = nullptr;
        for (const auto& member : description.members) {
            if (SameName(name, context.Plain(member.name))) {
                found = &member;
                break;
            }
        }
        if (!found) {
            reader.Skip();
            continue;
        }
        // Every occurrence is read in order; the last one decides.
        reader.Enter(context.Plain(found->name));
        found->read(reader, record);
        reader.Leave();
    }
    return record;
}

const Description<WebVersionVo>& WebVersionVoDescription() {
    static const Description<WebVersionVo> description{{
        {Id, [](Reader& r, WebVersionVo& v) { v.Id = r.Int32(); }},
        {AppWebId, [](Reader& r, WebVersionVo& v) { v.AppWebId = r.Int32(); }},
        {FromVersion, [](Reader& r, WebVersionVo& v) { v.FromVersion = r.Int32(); }},
        {OssPath, [](Reader& r, WebVersionVo& v) { v.OssPath = r.Text(); }},
        {UpdateType, [](Reader& r, WebVersionVo& v) { v.UpdateType = r.UInt8(); }},
    }};
    return description;
}

const Description<VersionVo>& VersionVoDescription() {
    static const Description<VersionVo> description{{
        {Id, [](Reader& r, VersionVo& v) { v.Id = r.Int32(); }},
        {AppCode, [](Reader& r, VersionVo& v) { v.AppCode = r.Text(); }},
        {AppName, [](Reader& r, VersionVo& v) { v.AppName = r.Text(); }},
        {AppFileName, [](Reader& r, VersionVo& v) { v.AppFileName = r.Text(); }},
        {UpgradeZipName, [](Reader& r, VersionVo& v) { v.UpgradeZipName = r.Text(); }},
        {VersionNumber, [](Reader& r, VersionVo& v) { v.VersionNumber = r.Int32(); }},
        {Version, [](Reader& r, VersionVo& v) { v.Version = r.Text(); }},
        {Content, [](Reader& r, VersionVo& v) { v.Content = r.Text(); }},
        {DownUrl, [](Reader& r, VersionVo& v) { v.DownUrl = r.Text(); }},
        {UpgradeUrl, [](Reader& r, VersionVo& v) { v.UpgradeUrl = r.Text(); }},
        {UpdateType, [](Reader& r, VersionVo& v) { v.UpdateType = r.UInt8(); }},
        {AppIcon, [](Reader& r, VersionVo& v) { v.AppIcon = r.Int32(); }},
        {WebVersion, [](Reader& r, VersionVo& v) { v.WebVersion = ReadRecord(r, WebVersionVoDescription()); }},
        {LimitType, [](Reader& r, VersionVo& v) { v.LimitType = r.UInt8(); }},
    }};
    return description;
}

const Description<ApiResponse>& ApiResponseDescription() {
    static const Description<ApiResponse> description{{
        {Data, [](Reader& r, ApiResponse& v) { v.Data = ReadRecord(r, VersionVoDescription()); }},
    }};
    return description;
}

const Description<WebConfig>& WebConfigDescription() {
    static const Description<WebConfig> description{{
        {AppWebId, [](Reader& r, WebConfig& v) { v.AppWebId = r.Int32(); }},
        {AppCode, [](Reader& r, WebConfig& v) { v.AppCode = r.Text(); }},
    }};
    return description;
}

template <class Record> std::optional<Record> ReadRoot(Document document, const Description<Record>& description) {
    // The document is used up: its text is parsed in place.
    QByteArray text = std::move(document.impl().text);
    if (text.isEmpty())
        throw JsonError("JSON 格式错误：没有 JSON 值");
    Reader reader(text);
    return ReadRecord(reader, description);
}

} // namespace

QString WriteWebConfig(const WebConfig& config) {
    const Context& context = Context::Instance();
    QByteArray out;
    out.reserve(64);
    out += "{\n  ";
    out += context.Encoded(AppWebId);
    out += ": ";
    out += QByteArray::number(config.AppWebId);
    out += ",\n  ";
    out += context.Encoded(AppCode);
    out += ": ";
    if (config.AppCode.isNull())
        out += "null";
    else
        AppendQuoted(out, config.AppCode);
    out += "\n}";
    return QString::fromLatin1(out);
}

std::optional<WebConfig> ReadWebConfig(const QString& json) {
    return ReadRoot(Parse(json), WebConfigDescription());
}

std::optional<ApiResponse> ReadApiResponse(Document document) {
    return ReadRoot(std::move(document), ApiResponseDescription());
}

} // namespace UpgradeJsonContext
