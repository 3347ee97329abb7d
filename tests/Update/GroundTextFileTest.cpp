// TextFile: byte-order marks decide the encoding, and lines split at LF, CR LF or a lone CR.

#include "Update/TextFile.h"

#include <QStringEncoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

QByteArray Encoded(const char* encoding, const QString& text) {
    QStringEncoder encoder(encoding);
    return encoder.encode(text);
}

const QString Sample = QString::fromUcs4(U"a药\U0001F600\r\nb");

struct DecodeCase {
    const char* name;
    QByteArray bytes;
    QString text;
};

class Decodes : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decodes, ByTheMarkOrAsUtf8) {
    EXPECT_EQ(TextFile::Decode(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Decodes,
    testing::Values(DecodeCase{"Utf8", Sample.toUtf8(), Sample},
                    DecodeCase{"Utf8Mark", "\xef\xbb\xbf" + Sample.toUtf8(), Sample},
                    DecodeCase{"Utf16LittleEndian", "\xff\xfe" + Encoded("UTF-16LE", Sample), Sample},
                    DecodeCase{"Utf16BigEndian", "\xfe\xff" + Encoded("UTF-16BE", Sample), Sample},
                    DecodeCase{"Utf32LittleEndian", QByteArray("\xff\xfe\0\0", 4) + Encoded("UTF-32LE", Sample),
                               Sample},
                    DecodeCase{"Utf32BigEndian", QByteArray("\0\0\xfe\xff", 4) + Encoded("UTF-32BE", Sample), Sample},
                    DecodeCase{"NoMarkMeansUtf8NotUtf16", Encoded("UTF-16LE", "ab"), QString::fromUtf8("a\0b\0", 4)},
                    DecodeCase{"IllFormedBecomesReplacement",
                               "a\xff"
                               "b",
                               QString::fromUtf8("a\xef\xbf\xbd"
                                                 "b")},
                    DecodeCase{"OnlyTheMark", "\xef\xbb\xbf", ""}, DecodeCase{"Nothing", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct LinesCase {
    const char* name;
    QString text;
    QStringList lines;
};

class SplitsLines : public testing::TestWithParam<LinesCase> {};

TEST_P(SplitsLines, AtEveryKindOfLineEnd) {
    EXPECT_EQ(TextFile::SplitLines(GetParam().text), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Texts, SplitsLines,
                         testing::Values(LinesCase{"Empty", "", {}}, LinesCase{"OneWithoutEnd", "a", {"a"}},
                                         LinesCase{"FinalEndAddsNone", "a\n", {"a"}},
                                         LinesCase{"Mixed", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
                                         LinesCase{"EmptyLinesKept", "\n\r\n\r", {"", "", ""}},
                                         LinesCase{"CrThenLfIsOneEnd", "a\r\n\nb", {"a", "", "b"}},
                                         LinesCase{"LfThenCrIsTwo", "a\n\rb", {"a", "", "b"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextFile, ReadsLinesOfAFile) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("remove.log").toStdString();
    const QByteArray bytes = "\xff\xfe" + Encoded("UTF-16LE", QStringLiteral("static/a.js\r\n页面/b.html\r\n"));
    std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
    EXPECT_EQ(TextFile::ReadLines(path), (QStringList{"static/a.js", QStringLiteral("页面/b.html")}));
}

TEST(TextFile, AMissingFileFailsNamingIt) {
    QTemporaryDir dir;
    try {
        TextFile::ReadAll(dir.filePath("WebConfig.json").toStdString());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("WebConfig.json"), std::string::npos) << e.what();
    }
}

} // namespace
