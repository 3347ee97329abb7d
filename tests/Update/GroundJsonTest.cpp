// The update records in JSON: the written form of WebConfig byte for byte, and reading WebConfig and the
// service's answer under the shared conventions.

#include "Update/JsonContext.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace {

using namespace UpgradeJsonContext;

std::optional<ApiResponse> ReadAnswer(const QString& json) {
    return ReadApiResponse(Parse(json));
}

QString Repeat(const QString& s, int n) {
    return s.repeated(n);
}

// ---- writing ----

TEST(WriteWebConfig, ANewRecordIsThirtySixCharacters) {
    const QString text = WriteWebConfig(WebConfig{});
    EXPECT_EQ(text, QStringLiteral("{\n  \"AppWebId\": 0,\n  \"AppCode\": \"\"\n}"));
    EXPECT_EQ(text.size(), 36);
}

TEST(WriteWebConfig, TwelveAndThreeAreFortyCharacters) {
    const QString text = WriteWebConfig(WebConfig{12, QStringLiteral("003")});
    EXPECT_EQ(text, QStringLiteral("{\n  \"AppWebId\": 12,\n  \"AppCode\": \"003\"\n}"));
    EXPECT_EQ(text.size(), 40);
    EXPECT_EQ(text.split(u'\n').size(), 4);
}

struct WriteCase {
    const char* name;
    WebConfig config;
    const char* expected; // the whole written text
};

class WritesWebConfig : public testing::TestWithParam<WriteCase> {};

TEST_P(WritesWebConfig, ByteForByte) {
    const QString text = WriteWebConfig(GetParam().config);
    EXPECT_EQ(text.toStdString(), GetParam().expected);
    for (QChar c : text)
        EXPECT_TRUE(c == u'\n' || (c >= u' ' && c <= u'~')) << int(c.unicode());
}

INSTANTIATE_TEST_SUITE_P(
    Records, WritesWebConfig,
    testing::Values(WriteCase{"NullAppCode", WebConfig{7, QString()}, "{\n  \"AppWebId\": 7,\n  \"AppCode\": null\n}"},
                    WriteCase{"Negative", WebConfig{-5, "x"}, "{\n  \"AppWebId\": -5,\n  \"AppCode\": \"x\"\n}"},
                    WriteCase{"Extremes", WebConfig{-2147483647 - 1, ""},
                              "{\n  \"AppWebId\": -2147483648,\n  \"AppCode\": \"\"\n}"},
                    WriteCase{"HtmlSensitive", WebConfig{0, "<a&b'c>"},
                              "{\n  \"AppWebId\": 0,\n  \"AppCode\": \"\\u003Ca\\u0026b\\u0027c\\u003E\"\n}"},
                    WriteCase{"EscapeTable", WebConfig{0, QString::fromUtf8("\"+`\\/ ~\b\t\n\f\r\x01\x1f\x7f")},
                              "{\n  \"AppWebId\": 0,\n  \"AppCode\": "
                              "\"\\u0022\\u002B\\u0060\\\\/ ~\\b\\t\\n\\f\\r\\u0001\\u001F\\u007F\"\n}"},
                    WriteCase{"ChineseOneFormPerCharacter", WebConfig{1, QStringLiteral("澜岳医药")},
                              "{\n  \"AppWebId\": 1,\n  \"AppCode\": \"\\u6F9C\\u5CB3\\u533B\\u836F\"\n}"},
                    WriteCase{"BeyondTheBasicPlane", WebConfig{1, QString::fromUcs4(U"\U0001F600\u00e9\u0000", 3)},
                              "{\n  \"AppWebId\": 1,\n  \"AppCode\": \"\\uD83D\\uDE00\\u00E9\\u0000\"\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteWebConfig, ReadsBackAsWritten) {
    for (const QString& code :
         {QStringLiteral(""), QStringLiteral("002"), QString::fromUcs4(U"澜\U0001F600\"\\\n<&>")}) {
        const WebConfig written{-42, code};
        const auto read = ReadWebConfig(WriteWebConfig(written));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->AppWebId, -42);
        EXPECT_EQ(read->AppCode, code);
    }
}

// ---- reading WebConfig ----

struct ConfigCase {
    const char* name;
    QString json;
    std::function<void(const std::optional<WebConfig>&)> check; // empty: the read fails
};

class ReadsWebConfig : public testing::TestWithParam<ConfigCase> {};

TEST_P(ReadsWebConfig, FollowsTheConventions) {
    const ConfigCase& c = GetParam();
    if (!c.check) {
        EXPECT_THROW(ReadWebConfig(c.json), JsonError);
        return;
    }
    c.check(ReadWebConfig(c.json));
}

std::function<void(const std::optional<WebConfig>&)> Is(int32_t id, const QString& code) {
    return [=](const std::optional<WebConfig>& config) {
        ASSERT_TRUE(config);
        EXPECT_EQ(config->AppWebId, id);
        EXPECT_EQ(config->AppCode, code);
        EXPECT_FALSE(config->AppCode.isNull());
    };
}

const QString Deep64 = "{\"x\":" + Repeat("[", 63) + Repeat("]", 63) + ",\"AppWebId\":3}";
const QString Deep65 = "{\"x\":" + Repeat("[", 64) + Repeat("]", 64) + ",\"AppWebId\":3}";
const QString VeryDeep = Repeat("[", 100000) + Repeat("]", 100000);

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadsWebConfig,
    testing::Values(
        ConfigCase{"NullIsNone", "null", [](const auto& c) { EXPECT_FALSE(c); }},
        ConfigCase{"EmptyObjectGivesTheDefaults", "{}", Is(0, "")},
        ConfigCase{"LowerCaseNames", "{\"appwebid\": 4, \"appcode\": \"a\"}", Is(4, "a")},
        ConfigCase{"UpperCaseNames", "{\"APPWEBID\": 4, \"APPCODE\": \"a\"}", Is(4, "a")},
        ConfigCase{"EscapedName", "{\"App\\u0057ebId\": 7}", Is(7, "")},
        ConfigCase{"NonAsciiLookalikeNameIsSkipped", QString::fromUtf8("{\"ＡppWebId\": 7}"), Is(0, "")},
        ConfigCase{"QuotedNumber", "{\"AppWebId\": \"5\"}", {}}, ConfigCase{"Fraction", "{\"AppWebId\": 5.0}", {}},
        ConfigCase{"Exponent", "{\"AppWebId\": 5e0}", {}}, ConfigCase{"AboveRange", "{\"AppWebId\": 2147483648}", {}},
        ConfigCase{"FarAboveRange", "{\"AppWebId\": 99999999999999999999}", {}},
        ConfigCase{"NullInteger", "{\"AppWebId\": null}", {}}, ConfigCase{"BooleanInteger", "{\"AppWebId\": true}", {}},
        ConfigCase{"LowestInRange", "{\"AppWebId\": -2147483648}", Is(-2147483647 - 1, "")},
        ConfigCase{"MinusZero", "{\"AppWebId\": -0}", Is(0, "")},
        ConfigCase{"NullAppCodeIsNone", "{\"AppCode\": null}",
                   [](const auto& c) {
                       ASSERT_TRUE(c);
                       EXPECT_TRUE(c->AppCode.isNull());
                   }},
        ConfigCase{"NumberAppCode", "{\"AppCode\": 5}", {}}, ConfigCase{"ObjectAppCode", "{\"AppCode\": {}}", {}},
        ConfigCase{"DuplicateLastDecides", "{\"AppWebId\": 1, \"appwebid\": 2}", Is(2, "")},
        ConfigCase{"DuplicateEveryOccurrenceIsRead", "{\"AppWebId\": \"x\", \"AppWebId\": 2}", {}},
        ConfigCase{"UndeclaredMembersAreSkipped",
                   "{\"a\": 1.5e300, \"b\": \"t\", \"AppWebId\": 9, \"c\": {\"AppWebId\": 1, \"d\": [1, {}, []]}, "
                   "\"e\": [\"AppCode\"], \"f\": null, \"g\": true}",
                   Is(9, "")},
        ConfigCase{"EscapesInTexts", "{\"AppCode\": \"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u836F\\uD83D\\uDE00\"}",
                   Is(0, QString::fromUcs4(U"a\"\\/\b\f\n\r\t药\U0001F600"))},
        ConfigCase{"RawChinese", QString::fromUtf8("{\"AppCode\": \"澜岳\"}"), Is(0, QStringLiteral("澜岳"))},
        ConfigCase{"EscapedNul", "{\"AppCode\": \"a\\u0000b\"}", Is(0, QString(QStringLiteral("a")) + QChar(0) + "b")},
        ConfigCase{"LoneLowSurrogate", "{\"AppCode\": \"\\uDC00\"}", {}},
        ConfigCase{"LoneHighSurrogate", "{\"AppCode\": \"\\uD800x\"}", {}},
        ConfigCase{"LoneSurrogateInName", "{\"\\uDFFF\": 1}", {}}, ConfigCase{"BlockComment", "/* c */{}", {}},
        ConfigCase{"LineCommentAfter", "{}// c", {}}, ConfigCase{"CommentInside", "{\"AppWebId\": 1 /* c */}", {}},
        ConfigCase{"TrailingCommaInObject", "{\"AppWebId\": 1,}", {}},
        ConfigCase{"TrailingCommaInArray", "{\"x\": [1,]}", {}}, ConfigCase{"SixtyFourLevels", Deep64, Is(3, "")},
        ConfigCase{"SixtyFiveLevels", Deep65, {}}, ConfigCase{"FarTooDeep", VeryDeep, {}},
        ConfigCase{"WhiteSpaceAround", " \t\r\n{} \t\r\n", Is(0, "")}, ConfigCase{"SecondValue", "{} {}", {}},
        ConfigCase{"CharacterAfter", "{}x", {}}, ConfigCase{"NulAfter", QString("{}") + QChar(0), {}},
        ConfigCase{"FormFeedIsNoWhiteSpace", "\f{}", {}},
        ConfigCase{"NoBreakSpaceIsNoWhiteSpace", QString::fromUtf8("\xc2\xa0{}"), {}}, ConfigCase{"Empty", "", {}},
        ConfigCase{"OnlyWhiteSpace", " \n ", {}}, ConfigCase{"RootArray", "[]", {}},
        ConfigCase{"RootText", "\"{}\"", {}}, ConfigCase{"RootNumber", "5", {}},
        ConfigCase{"SingleQuotes", "{'AppWebId': 1}", {}}, ConfigCase{"UnquotedName", "{AppWebId: 1}", {}},
        ConfigCase{"NaN", "{\"x\": NaN}", {}}, ConfigCase{"LeadingZero", "{\"AppWebId\": 01}", {}},
        ConfigCase{"PlusSign", "{\"AppWebId\": +1}", {}},
        ConfigCase{"RawControlCharacter", "{\"AppCode\": \"a\tb\"}", {}},
        ConfigCase{"Unterminated", "{\"AppCode\": \"a", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadWebConfig, FailuresSayWhatIsWrongInChinese) {
    try {
        ReadWebConfig("{\"AppWebId\": 5.0}");
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_EQ(std::string(e.what()), "JSON 内容与更新记录不符：AppWebId 应为 -2147483648 到 2147483647 之间的整数，"
                                         "实际为带小数或指数的数字");
    }
    try {
        ReadWebConfig(Deep65);
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_NE(std::string(e.what()).find("64"), std::string::npos) << e.what();
    }
}

// ---- reading the service's answer ----

const QString FullAnswer = QString::fromUtf8(R"({
  "code": 200, "msg": "ok",
  "Data": {
    "Id": 1, "AppCode": "002", "AppName": "澜岳", "AppFileName": "Quorvel", "UpgradeZipName": "u.zip",
    "VersionNumber": 12, "Version": "1.2.3", "Content": "a\nb", "DownUrl": "http://127.0.0.1:1/d",
    "UpgradeUrl": "http://127.0.0.1:1/u", "UpdateType": 2, "AppIcon": -3,
    "WebVersion": {"Id": 5, "AppWebId": 6, "FromVersion": 7, "OssPath": "http://127.0.0.1:1/p.zip", "UpdateType": 8},
    "LimitType": 1
  }
})");

TEST(ReadApiResponse, FillsEveryMember) {
    const auto answer = ReadAnswer(FullAnswer);
    ASSERT_TRUE(answer && answer->Data);
    const VersionVo& v = *answer->Data;
    EXPECT_EQ(v.Id, 1);
    EXPECT_EQ(v.AppCode, "002");
    EXPECT_EQ(v.AppName, QStringLiteral("澜岳"));
    EXPECT_EQ(v.AppFileName, "Quorvel");
    EXPECT_EQ(v.UpgradeZipName, "u.zip");
    EXPECT_EQ(v.VersionNumber, 12);
    EXPECT_EQ(v.Version, "1.2.3");
    EXPECT_EQ(v.Content, "a\nb");
    EXPECT_EQ(v.DownUrl, "http://127.0.0.1:1/d");
    EXPECT_EQ(v.UpgradeUrl, "http://127.0.0.1:1/u");
    EXPECT_EQ(v.UpdateType, 2);
    EXPECT_EQ(v.AppIcon, -3);
    EXPECT_EQ(v.LimitType, 1);
    ASSERT_TRUE(v.WebVersion);
    EXPECT_EQ(v.WebVersion->Id, 5);
    EXPECT_EQ(v.WebVersion->AppWebId, 6);
    EXPECT_EQ(v.WebVersion->FromVersion, 7);
    EXPECT_EQ(v.WebVersion->OssPath, "http://127.0.0.1:1/p.zip");
    EXPECT_EQ(v.WebVersion->UpdateType, 8);
}

TEST(ReadApiResponse, EmptyDataGivesTheDefaults) {
    const auto answer = ReadAnswer("{\"Data\": {}}");
    ASSERT_TRUE(answer && answer->Data);
    const VersionVo& v = *answer->Data;
    for (const QString* text : {&v.AppCode, &v.AppName, &v.AppFileName, &v.UpgradeZipName, &v.Version, &v.Content,
                                &v.DownUrl, &v.UpgradeUrl}) {
        EXPECT_TRUE(text->isEmpty());
        EXPECT_FALSE(text->isNull());
    }
    EXPECT_EQ(v.Id + v.VersionNumber + v.UpdateType + v.AppIcon + v.LimitType, 0);
    EXPECT_FALSE(v.WebVersion);
}

struct AnswerCase {
    const char* name;
    QString json;
    std::function<void(const std::optional<ApiResponse>&)> check; // empty: the read fails
};

class ReadsAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(ReadsAnswer, FollowsTheConventions) {
    const AnswerCase& c = GetParam();
    if (!c.check) {
        EXPECT_THROW(ReadAnswer(c.json), JsonError);
        return;
    }
    c.check(ReadAnswer(c.json));
}

std::function<void(const std::optional<ApiResponse>&)> Data(std::function<void(const VersionVo&)> check) {
    return [=](const std::optional<ApiResponse>& answer) {
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->Data);
        check(*answer->Data);
    };
}

void NoData(const std::optional<ApiResponse>& answer) {
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->Data);
}

QString InData(const char* members) {
    return QStringLiteral("{\"Data\": {%1}}").arg(QLatin1String(members));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadsAnswer,
    testing::Values(AnswerCase{"RootNull", "null", [](const auto& a) { EXPECT_FALSE(a); }},
                    AnswerCase{"DataNull", "{\"Data\": null}", NoData}, AnswerCase{"NoData", "{\"code\": 0}", NoData},
                    AnswerCase{"RootArray", "[{\"Data\": {}}]", {}}, AnswerCase{"RootText", "\"Data\"", {}},
                    AnswerCase{"RootNumber", "0", {}},
                    AnswerCase{"LowerCaseData", "{\"data\": {\"Version\": \"2\"}}",
                               Data([](const auto& v) { EXPECT_EQ(v.Version, "2"); })},
                    AnswerCase{"DataArray", "{\"Data\": []}", {}},
                    AnswerCase{"LastDataDecides", "{\"Data\": {\"Version\": \"1\"}, \"DATA\": null}", NoData},
                    AnswerCase{"LastDataDecidesAgain", "{\"Data\": null, \"data\": {\"Version\": \"2\"}}",
                               Data([](const auto& v) { EXPECT_EQ(v.Version, "2"); })},
                    AnswerCase{"LimitType300", InData("\"LimitType\": 300"), {}},
                    AnswerCase{"LimitTypeMinusOne", InData("\"LimitType\": -1"), {}},
                    AnswerCase{"LimitTypeMinusZero", InData("\"LimitType\": -0"), {}},
                    AnswerCase{"LimitTypeFraction", InData("\"LimitType\": 1.5"), {}},
                    AnswerCase{"LimitType255", InData("\"LimitType\": 255"),
                               Data([](const auto& v) { EXPECT_EQ(v.LimitType, 255); })},
                    AnswerCase{"IdAboveRange", InData("\"Id\": 2147483648"), {}},
                    AnswerCase{"IdLowest", InData("\"Id\": -2147483648"),
                               Data([](const auto& v) { EXPECT_EQ(v.Id, -2147483647 - 1); })},
                    AnswerCase{"AppIconOnePointZero", InData("\"AppIcon\": 1.0"), {}},
                    AnswerCase{"VersionNumberExponent", InData("\"VersionNumber\": 1e2"), {}},
                    AnswerCase{"IdQuoted", InData("\"Id\": \"12\""), {}},
                    AnswerCase{"UpdateTypeNull", InData("\"UpdateType\": null"), {}},
                    AnswerCase{"VersionNull", InData("\"Version\": null"),
                               Data([](const auto& v) { EXPECT_TRUE(v.Version.isNull()); })},
                    AnswerCase{"VersionNumberIsNoText", InData("\"Version\": 1"), {}},
                    AnswerCase{"WebVersionNull", InData("\"WebVersion\": null"),
                               Data([](const auto& v) { EXPECT_FALSE(v.WebVersion); })},
                    AnswerCase{"WebVersionArray", InData("\"WebVersion\": []"), {}},
                    AnswerCase{"WebVersionNumber", InData("\"WebVersion\": 1"), {}},
                    AnswerCase{"WebVersionEmpty", InData("\"WebVersion\": {}"), Data([](const auto& v) {
                                   ASSERT_TRUE(v.WebVersion);
                                   EXPECT_EQ(v.WebVersion->Id, 0);
                                   EXPECT_EQ(v.WebVersion->OssPath, "");
                                   EXPECT_FALSE(v.WebVersion->OssPath.isNull());
                               })},
                    AnswerCase{"OssPathNull", InData("\"WebVersion\": {\"OssPath\": null}"),
                               Data([](const auto& v) { EXPECT_TRUE(v.WebVersion->OssPath.isNull()); })},
                    AnswerCase{"FromVersionFraction", InData("\"WebVersion\": {\"FromVersion\": 0.5}"), {}},
                    AnswerCase{"WebVersionUpdateType256", InData("\"WebVersion\": {\"UpdateType\": 256}"), {}},
                    AnswerCase{"ContentEscapedLineFeed", InData("\"Content\": \"one\\ntwo\""),
                               Data([](const auto& v) { EXPECT_EQ(v.Content, "one\ntwo"); })},
                    AnswerCase{"LowerCaseVersion", InData("\"version\": \"9.9\""),
                               Data([](const auto& v) { EXPECT_EQ(v.Version, "9.9"); })},
                    AnswerCase{"MixedCaseNestedNames", InData("\"webversion\": {\"OSSPATH\": \"p\", \"appWebID\": 4}"),
                               Data([](const auto& v) {
                                   EXPECT_EQ(v.WebVersion->OssPath, "p");
                                   EXPECT_EQ(v.WebVersion->AppWebId, 4);
                               })},
                    AnswerCase{
                        "UndeclaredDeepValueSkipped",
                        InData("\"Extra\": {\"a\": [[[{\"Id\": \"not read\"}]]], \"LimitType\": 999}, \"Id\": 3"),
                        Data([](const auto& v) {
                            EXPECT_EQ(v.Id, 3);
                            EXPECT_EQ(v.LimitType, 0);
                        })},
                    AnswerCase{"BadValueAfterGoodOnes", InData("\"Version\": \"1\", \"AppIcon\": \"x\""), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadApiResponse, AMismatchNamesItsPath) {
    try {
        ReadAnswer(InData("\"WebVersion\": {\"FromVersion\": 0.5}"));
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_NE(std::string(e.what()).find("Data.WebVersion.FromVersion"), std::string::npos) << e.what();
    }
}

TEST(ParseAnswer, MalformedTextFailsBeforeAnyRecordIsMade) {
    for (const char* json : {"{\"Data\": {}", "{\"Data\": {},}", "{\"Data\": {}} x", "", "//\n{}"})
        EXPECT_THROW(Parse(json), JsonError) << json;
    EXPECT_NO_THROW(Parse("{\"Data\": {\"LimitType\": 300}}")); // a wrong value is the second step's
}

TEST(ParseAnswer, ADocumentOutlivesItsText) {
    Document document = Parse(QString(FullAnswer));
    Document moved = std::move(document);
    const auto answer = ReadApiResponse(std::move(moved));
    ASSERT_TRUE(answer && answer->Data && answer->Data->WebVersion);
    EXPECT_EQ(answer->Data->WebVersion->AppWebId, 6);
}

TEST(ParseAnswer, AnEmptyDocumentReadsAsAFailure) {
    EXPECT_THROW(ReadApiResponse(Document{}), JsonError);
}

} // namespace
