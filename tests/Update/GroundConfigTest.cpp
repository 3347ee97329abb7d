// UpgradeConfig::Load over real files in a temporary folder.

#include "Update/UpgradeConfig.h"

#include <QByteArray>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

std::filesystem::path Folder(const QTemporaryDir& dir) {
    return dir.path().toStdString();
}

void WriteBytes(const std::filesystem::path& path, const QByteArray& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.constData(), bytes.size());
}

QByteArray Encode(const char* encoding, const QString& text) {
    QStringEncoder encoder(encoding);
    return encoder.encode(text);
}

UpgradeConfig LoadBytes(const QByteArray& bytes) {
    QTemporaryDir dir;
    WriteBytes(Folder(dir) / "UpgradeConfig.xml", bytes);
    return UpgradeConfig::Load(Folder(dir));
}

struct Good {
    const char* name;
    QByteArray bytes;
    QString appCode;
    QString upgradeUrl;
    std::optional<QString> limitType;
};

class LoadsSettings : public testing::TestWithParam<Good> {};

TEST_P(LoadsSettings, GivesTheRootsChildElements) {
    const Good& c = GetParam();
    const UpgradeConfig config = LoadBytes(c.bytes);
    EXPECT_EQ(config.AppCode, c.appCode);
    EXPECT_EQ(config.UpgradeUrl, c.upgradeUrl);
    EXPECT_EQ(config.LimitType, c.limitType);
    EXPECT_FALSE(config.AppCode.isNull());
    EXPECT_FALSE(config.UpgradeUrl.isNull());
    if (config.LimitType) {
        EXPECT_FALSE(config.LimitType->isNull());
    }
}

const QString Chinese = QStringLiteral("澜岳医药镕"); // 镕 lies outside GB2312 proper, inside code page 936
const QString Url = QStringLiteral("http://127.0.0.1:9/api/version");

QByteArray Body(const QString& appCode) {
    return ("<Config><AppCode>" + appCode + "</AppCode><UpgradeUrl>" + Url +
            "</UpgradeUrl><LimitType>1</LimitType></Config>")
        .toUtf8();
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadsSettings,
    testing::Values(
        Good{"Plain", Body("002"), "002", Url, "1"},
        Good{"TrimsBlanksAndLineBreaks", "<r><AppCode>\n  \t ABC \r\n </AppCode></r>", "ABC", "", std::nullopt},
        Good{"TrimsUnicodeSpace",
             "<r><AppCode>\xe3\x80\x80"
             "ABC\xc2\xa0</AppCode></r>",
             "ABC", "", std::nullopt},
        Good{"Utf8ByteOrderMark", "\xef\xbb\xbf" + Body(Chinese), Chinese, Url, "1"},
        Good{"Utf16LittleEndian", Encode("UTF-16LE", QChar(0xFEFF) + QString::fromUtf8(Body(Chinese))), Chinese, Url,
             "1"},
        Good{"Utf16BigEndianWithDeclaration",
             Encode("UTF-16BE", QChar(0xFEFF) + QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>") +
                                    QString::fromUtf8(Body(Chinese))),
             Chinese, Url, "1"},
        Good{"Utf32LittleEndian", Encode("UTF-32LE", QChar(0xFEFF) + QString::fromUtf8(Body(Chinese))), Chinese, Url,
             "1"},
        Good{"Gb2312Declaration",
             Encode("GBK", "<?xml version=\"1.0\" encoding=\"GB2312\"?>" + QString::fromUtf8(Body(Chinese))), Chinese,
             Url, "1"},
        Good{"GbkDeclarationSingleQuotes",
             Encode("GBK", "<?xml version='1.0' encoding='gbk' standalone='yes'?>" + QString::fromUtf8(Body(Chinese))),
             Chinese, Url, "1"},
        Good{"Gb18030Declaration",
             Encode("GB18030", "<?xml version=\"1.0\" encoding=\"GB18030\"?>" +
                                   QString::fromUtf8(Body(Chinese + QString::fromUcs4(U"\U00020000")))),
             Chinese + QString::fromUcs4(U"\U00020000"), Url, "1"},
        // A file re-saved as UTF-8 with a mark but still declaring GB2312: the mark is what the bytes are.
        Good{"MarkWinsOverDeclaration", "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"GB2312\"?>" + Body(Chinese),
             Chinese, Url, "1"},
        Good{"EntitiesReferencesAndCdata",
             "<r><AppCode>&lt;a&amp;b&gt;&quot;&apos;&#x836F;&#33647;<![CDATA[<c>&amp;]]></AppCode></r>",
             "<a&b>\"'药药<c>&amp;", "", std::nullopt},
        Good{"InternalEntity", "<!DOCTYPE r [<!ENTITY code \"X&#49;\">]><r><AppCode>&code;-&code;</AppCode></r>",
             "X1-X1", "", std::nullopt},
        Good{"TextOfNestedElementsWithoutCommentsOrInstructions",
             "<r><AppCode>A<b>B<c>C</c></b><!-- no -->D<?pi no?></AppCode></r>", "ABCD", "", std::nullopt},
        Good{"AnyRootNameAnyOrderFirstOccurrenceCounts",
             "<?xml version=\"1.0\"?><!-- c --><x y=\"1\"><LimitType>0</LimitType><Other/><AppCode a=\"z\">first"
             "</AppCode><AppCode>second</AppCode><UpgradeUrl>u</UpgradeUrl></x>",
             "first", "u", "0"},
        Good{"EmptyLimitTypeIsEmptyNotNone", "<r><LimitType/></r>", "", "", ""},
        Good{"BlankLimitTypeIsEmpty", "<r><LimitType> \n </LimitType></r>", "", "", ""},
        Good{"DefaultNamespaceIsNotFound",
             "<r xmlns=\"urn:quorvel\"><AppCode>A</AppCode><UpgradeUrl>u</UpgradeUrl><LimitType>1</LimitType></r>", "",
             "", std::nullopt},
        Good{"PrefixedNamespaceIsNotFound", "<r xmlns:p=\"urn:p\"><p:AppCode>A</p:AppCode><LimitType>1</LimitType></r>",
             "", "", "1"},
        Good{"OtherLetterCaseIsNotFound", "<r><appcode>A</appcode><APPCODE>B</APPCODE><limittype>1</limittype></r>", "",
             "", std::nullopt},
        Good{"NestedDeeperIsNotFound", "<r><g><AppCode>A</AppCode><LimitType>1</LimitType></g></r>", "", "",
             std::nullopt},
        Good{"RootItselfIsNotASetting", "<AppCode>A</AppCode>", "", "", std::nullopt},
        Good{"ExternalDtdIsNeverFetched", "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/r.dtd\"><r><AppCode>A</AppCode></r>",
             "A", "", std::nullopt},
        // An external entity is declared but never read; its reference gives no text.
        Good{"ExternalEntityIsNeverRead",
             "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><r><AppCode>A&x;B</AppCode></r>", "AB", "",
             std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct Bad {
    const char* name;
    QByteArray bytes;
};

class RefusesSettings : public testing::TestWithParam<Bad> {};

TEST_P(RefusesSettings, FailsWithAClearMessage) {
    try {
        LoadBytes(GetParam().bytes);
        FAIL() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("UpgradeConfig.xml"), std::string::npos) << e.what();
    }
}

QByteArray BillionLaughs() {
    QByteArray dtd = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY l0 \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        dtd += "<!ENTITY l" + QByteArray::number(i) + " \"";
        for (int j = 0; j < 10; ++j)
            dtd += "&l" + QByteArray::number(i - 1) + ";";
        dtd += "\">";
    }
    return dtd + "]><r><AppCode>&l9;</AppCode></r>";
}

// Few entities, each under the per-entity limit, referenced so often that the whole would take gigabytes.
QByteArray QuadraticBlowUp() {
    return "<!DOCTYPE r [<!ENTITY a \"" + QByteArray(4000, 'x') + "\">]><r><AppCode>" +
           QByteArray("&a;").repeated(200000) + "</AppCode></r>";
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusesSettings,
    testing::Values(Bad{"Empty", ""}, Bad{"OnlyBlanks", " \n"},
                    Bad{"DeclarationWithoutRoot", "<?xml version=\"1.0\"?>"},
                    Bad{"Unclosed", "<r><AppCode>A</AppCode>"}, Bad{"Mismatched", "<r><AppCode>A</LimitType></r>"},
                    Bad{"TwoRoots", "<r/><r/>"}, Bad{"TextAfterRoot", "<r/>x"},
                    Bad{"UndeclaredEntity", "<r><AppCode>&nbsp;</AppCode></r>"},
                    Bad{"UndeclaredEntityBesideExternalDtd",
                        "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/r.dtd\"><r><AppCode>&z;</AppCode></r>"},
                    Bad{"UndeclaredPrefix", "<r><p:AppCode>A</p:AppCode></r>"},
                    Bad{"UnsupportedEncoding", "<?xml version=\"1.0\" encoding=\"x-no-such\"?><r/>"},
                    Bad{"InvalidUtf8", "<r><AppCode>\xff\xfe\xfd</AppCode></r>"},
                    Bad{"InvalidGb2312", "<?xml version=\"1.0\" encoding=\"GB2312\"?><r><AppCode>\x81</AppCode></r>"},
                    Bad{"BillionLaughs", BillionLaughs()}, Bad{"QuadraticBlowUp", QuadraticBlowUp()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpgradeConfigLoad, NoFileGivesTheDefaults) {
    QTemporaryDir dir;
    const UpgradeConfig config = UpgradeConfig::Load(Folder(dir));
    EXPECT_EQ(config.AppCode, "");
    EXPECT_EQ(config.UpgradeUrl, "");
    EXPECT_EQ(config.LimitType, std::nullopt);
}

TEST(UpgradeConfigLoad, AFolderOfThatNameCountsAsNoFile) {
    QTemporaryDir dir;
    std::filesystem::create_directory(Folder(dir) / "UpgradeConfig.xml");
    EXPECT_EQ(UpgradeConfig::Load(Folder(dir)).LimitType, std::nullopt);
}

TEST(UpgradeConfigLoad, ReadsTheFileAnewOnEveryCall) {
    QTemporaryDir dir;
    WriteBytes(Folder(dir) / "UpgradeConfig.xml", "<r><AppCode>one</AppCode></r>");
    EXPECT_EQ(UpgradeConfig::Load(Folder(dir)).AppCode, "one");
    WriteBytes(Folder(dir) / "UpgradeConfig.xml", "<r><AppCode>two</AppCode></r>");
    EXPECT_EQ(UpgradeConfig::Load(Folder(dir)).AppCode, "two");
}

TEST(UpgradeConfigLoad, AnUnreadableFileFails) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    QTemporaryDir dir;
    const auto path = Folder(dir) / "UpgradeConfig.xml";
    WriteBytes(path, "<r/>");
    std::filesystem::permissions(path, std::filesystem::perms::none);
    EXPECT_THROW(UpgradeConfig::Load(Folder(dir)), std::runtime_error);
}

TEST(UpgradeConfigLoad, AFileThatCannotBeOpenedFails) {
    QTemporaryDir dir;
    std::filesystem::create_symlink("UpgradeConfig.xml", Folder(dir) / "UpgradeConfig.xml"); // a loop
    EXPECT_THROW(UpgradeConfig::Load(Folder(dir)), std::runtime_error);
}

TEST(UpgradeConfigLoad, BlowUpsFailFastAndSmall) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(LoadBytes(QuadraticBlowUp()), std::runtime_error);
    EXPECT_THROW(LoadBytes(BillionLaughs()), std::runtime_error);
    // Generous: expansion would take many seconds and gigabytes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(UpgradeConfigLoad, DeepNestingDoesNotCrash) {
    const QByteArray deep = "<r>" + QByteArray("<a>").repeated(100000) + QByteArray("</a>").repeated(100000) + "</r>";
    EXPECT_EQ(LoadBytes(deep).AppCode, "");
}

} // namespace
