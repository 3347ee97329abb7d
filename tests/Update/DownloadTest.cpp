// DownloadAsync against the local update service: real sockets, real files.

#include "CheckSupport.h"
#include "CheckTestMain.h"

#include "Update/Download.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

using namespace CheckSupport;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The service's fixed body pattern: byte i is i mod 256.
QByteArray Pattern(qsizetype size) {
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 256);
    return bytes;
}

// A port on 127.0.0.1 that nobody listens on: taken and given back.
int ClosedPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const int port = server.serverPort();
    server.close();
    return port;
}

class Download : public ::testing::Test {
protected:
    bool Run(const QString& url, const std::filesystem::path& path) {
        return Await(AutoUpgrade::DownloadAsync(url, Q(path)));
    }
    // Serves one route at /p.zip and downloads it into packages/p.zip.
    bool Fetch(const QJsonObject& answer) {
        service.SetRoutes(QJsonObject{{"/p.zip", answer}});
        return Run(service.Url("/p.zip"), target);
    }
    std::string FailureLine() const { return ("下载异常: " + service.Url("/p.zip") + ", ").toStdString(); }

    ExecutableFolder folder;
    Service service;
    std::filesystem::path target = [this] {
        std::filesystem::create_directories(folder.path() / "packages");
        return folder.path() / "packages" / "p.zip";
    }();
};

TEST_F(Download, StatusOutsideSuccessLeavesAFormerFileAloneAndNamesTheStatus) {
    WriteBytes(target, "former");
    EXPECT_FALSE(Fetch({{"status", 404}, {"text", "gone"}}));
    EXPECT_EQ(ReadBytes(target), "former");
    const QStringList log = folder.LogLines();
    ASSERT_EQ(log.size(), 1);
    EXPECT_THAT(log[0].toStdString(), StartsWith(FailureLine()));
    EXPECT_THAT(log[0].toStdString(), HasSubstr("404"));
}

TEST_F(Download, CompleteAnswersReplaceTheFile) {
    struct Case {
        const char* name;
        QJsonObject answer;
        QByteArray expected;
        bool result;
    };
    const Case cases[] = {
        {"one byte", {{"base64", "Kg=="}}, "*", true},
        {"empty body", {{"size", 0}}, "", false},
        {"no content", {{"status", 204}, {"size", 0}}, "", false},
        {"no announced length", {{"size", 200000}, {"length", "none"}}, Pattern(200000), true},
        {"chunked", {{"size", 300000}, {"chunked", true}}, Pattern(300000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(target, QByteArray(500000, 'x'));
        QStringList texts;
        ScopedSubscriber subscriber([&](const QString& text) { texts.append(text); });
        EXPECT_EQ(Fetch(c.answer), c.result);
        EXPECT_EQ(ReadBytes(target), c.expected);
        // Without a known length there is nothing to report; a one-byte body reports once.
        EXPECT_EQ(texts.size(),
                  c.answer.contains("length") || c.answer.contains("chunked") || c.expected.isEmpty() ? 0 : 1);
    }
    EXPECT_EQ(folder.LogLines(), QStringList());
    // The package comes as it is stored: no compression asked for.
    EXPECT_EQ(service.Requests().first()["headers"].toObject()["Accept-Encoding"].toString(), "identity");
}

TEST_F(Download, ReportsTheFirstChunkAtOnceAndThenAtMostEveryHalfSecond) {
    QStringList texts;
    ScopedSubscriber subscriber([&](const QString& text) { texts.append(text); });
    ASSERT_TRUE(Fetch({{"size", 3500000}}));
    EXPECT_EQ(ReadBytes(target), Pattern(3500000));
    // All of it arrives well within half a second of the first chunk: the first chunk's text is the only one.
    EXPECT_EQ(texts, QStringList{"下载中 0MB / 3MB"});

    // Seven pieces 300 ms apart: about 2.1 s, so a text every 500 ms at most gives no more than five.
    texts.clear();
    ASSERT_TRUE(Fetch({{"size", 3500000}, {"piece", 500000}, {"piece_delay_ms", 300}}));
    ASSERT_GE(texts.size(), 2);
    EXPECT_LE(texts.size(), 5);
    EXPECT_EQ(texts[0], "下载中 0MB / 3MB");
    for (const QString& text : texts)
        EXPECT_THAT(text.toStdString(), ::testing::MatchesRegex("下载中 [0-3]MB / 3MB"));
}

TEST_F(Download, FollowsARedirectToThePackage) {
    service.SetRoutes(QJsonObject{
        {"/p.zip", QJsonObject{{"status", 302}, {"headers", QJsonObject{{"Location", "/store/p.zip"}}}}},
        {"/store/p.zip", QJsonObject{{"size", 100000}}},
    });
    EXPECT_TRUE(Run(service.Url("/p.zip"), target));
    EXPECT_EQ(ReadBytes(target), Pattern(100000));
    EXPECT_EQ(folder.LogLines(), QStringList());
}

TEST_F(Download, ARedirectLoopFails) {
    service.SetRoutes(QJsonObject{
        {"/p.zip", QJsonObject{{"status", 307}, {"headers", QJsonObject{{"Location", "/p.zip"}}}}},
    });
    EXPECT_FALSE(Run(service.Url("/p.zip"), target));
    const QStringList log = folder.LogLines();
    ASSERT_EQ(log.size(), 1);
    EXPECT_THAT(log[0].toStdString(), ::testing::EndsWith("重定向次数过多"));
}

TEST_F(Download, BrokenBodiesFailAndKeepWhatArrived) {
    struct Case {
        const char* name;
        QJsonObject answer;
        qsizetype sent;
    };
    const Case cases[] = {
        {"dropped mid-body", {{"size", 1000000}, {"break_after", 400000}}, 400000},
        {"dropped early", {{"size", 500000}, {"break_after", 1000}}, 1000},
        {"announced longer than sent", {{"size", 300000}, {"length", 900000}}, 300000},
        {"chunked body dropped",
         {{"size", 1000000}, {"chunked", true}, {"break_after", 250000}, {"piece", 50000}},
         250000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder.path() / "logs" / "upgrade.log");
        EXPECT_FALSE(Fetch(c.answer));
        EXPECT_EQ(ReadBytes(target), Pattern(c.sent));
        const QStringList log = folder.LogLines();
        ASSERT_EQ(log.size(), 1);
        EXPECT_THAT(log[0].toStdString(), StartsWith(FailureLine()));
    }
}

TEST_F(Download, AContentLengthListIsItsOneValueAndDifferentValuesBreakTheFraming) {
    struct Case {
        const char* name;
        QJsonObject answer;
        QByteArray file; // what the package file holds afterwards ("former" when it was left alone)
        bool result;
        const char* reason; // part of the log line after the address; empty for any
    };
    const QJsonObject closes{{"Connection", "close"}};
    const Case cases[] = {
        // The connection stays open after the body: its end is the announced length.
        {"one value repeated", {{"size", 300000}, {"length", "300000, 300000"}}, Pattern(300000), true, ""},
        {"one value repeated, body cut",
         {{"size", 300000}, {"length", "300000, 300000"}, {"break_after", 150000}},
         Pattern(150000),
         false,
         "响应体不完整"},
        {"the field twice, body cut",
         {{"size", 300000}, {"length", QJsonArray{300000, 300000}}, {"break_after", 150000}},
         Pattern(150000),
         false,
         ""},
        {"two values",
         {{"size", 300000}, {"length", "300000, 400000"}, {"headers", closes}},
         "former",
         false,
         "Content-Length"},
        {"two fields that differ",
         {{"size", 300000}, {"length", QJsonArray{300000, 400000}}},
         "former",
         false,
         "Content-Length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder.path() / "logs" / "upgrade.log");
        WriteBytes(target, "former");
        EXPECT_EQ(Fetch(c.answer), c.result);
        EXPECT_EQ(ReadBytes(target), c.file);
        const QStringList log = folder.LogLines();
        if (c.result) {
            EXPECT_EQ(log, QStringList());
            continue;
        }
        ASSERT_EQ(log.size(), 1);
        EXPECT_THAT(log[0].toStdString(), StartsWith(FailureLine()));
        EXPECT_THAT(log[0].toStdString(), HasSubstr(c.reason));
    }
}

TEST_F(Download, AMissingFolderFailsAndCreatesNothing) {
    const auto missing = folder.path() / "nowhere" / "p.zip";
    service.SetRoutes(QJsonObject{{"/p.zip", QJsonObject{{"size", 1000}}}});
    EXPECT_FALSE(Run(service.Url("/p.zip"), missing));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "nowhere"));
    const QStringList log = folder.LogLines();
    ASSERT_EQ(log.size(), 1);
    EXPECT_THAT(log[0].toStdString(), StartsWith(FailureLine()));
}

TEST_F(Download, AFailingSubscriberStopsTheDownloadAtOnce) {
    int calls = 0;
    ScopedSubscriber subscriber([&](const QString&) {
        ++calls;
        throw std::runtime_error("subscriber gave up");
    });
    EXPECT_FALSE(Fetch({{"size", 3500000}}));
    EXPECT_EQ(calls, 1);
    const QByteArray written = ReadBytes(target);
    EXPECT_GT(written.size(), 0);
    EXPECT_LE(written.size(), 81920);
    EXPECT_EQ(written, Pattern(written.size()));
    EXPECT_EQ(folder.LogLines(), QStringList{QString::fromStdString(FailureLine()) + "subscriber gave up"});
}

TEST_F(Download, AddressesThatCannotBeFetchedFailWithTheirLine) {
    const QString closed = QStringLiteral("http://127.0.0.1:%1/p.zip").arg(ClosedPort());

    const QString addresses[] = {"", "p.zip", "ftp://127.0.0.1/p.zip", "http://", "file:///etc/hostname", closed};
    for (const QString& address : addresses) {
        SCOPED_TRACE(address.toStdString());
        std::filesystem::remove(folder.path() / "logs" / "upgrade.log");
        EXPECT_FALSE(Run(address, target));
        EXPECT_FALSE(std::filesystem::exists(target));
        const QStringList log = folder.LogLines();
        ASSERT_EQ(log.size(), 1);
        EXPECT_THAT(log[0].toStdString(), StartsWith(("下载异常: " + address + ", ").toStdString()));
    }
}

} // namespace
