// CheckAsync end to end: settings and WebConfig.json in a temporary executable folder, the local update service
// answering the version query and serving real packages, the installation into wwwroot.

#include "CheckSupport.h"
#include "CheckTestMain.h"

#include "Platform/ContentKey.h"
#include "Update/AutoUpgrade.h"
#include "Update/Check.h"
#include "Update/CheckPost.h"
#include "Update/SingleInstance.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QProcess>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

using namespace CheckSupport;
using AutoUpgrade::CheckResult;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const char* const Key = "0123456789abcdef0123456789abcdef";
const QString ExitText = QStringLiteral("有一个和本程序相同的应用程序已经在运行，请不要同时运行多个本程序。");

QByteArray WebConfigText(int appWebId, const QString& appCode) {
    return QStringLiteral("{\n  \"AppWebId\": %1,\n  \"AppCode\": \"%2\"\n}").arg(appWebId).arg(appCode).toUtf8();
}

// The installation writes lines of its own between ours; they are checked where they matter.
bool IsInstallLine(const QString& line) {
    return line.startsWith(u"压缩包内条目 (") || line.startsWith(u"解压后 temppage 顶层内容: ") ||
           line.startsWith(u"警告: ");
}

class Check : public ::testing::Test {
protected:
    Check() {
        Platform::SetContentKeyText({std::string(Key), ""});
        AutoUpgrade::detail::SetSingleInstanceHeld(true);
    }
    ~Check() override { AutoUpgrade::detail::SetSingleInstanceHeld(true); }

    void Settings(const QString& appCode, const QString& url, std::optional<QString> limitType) {
        QString xml = "<Config><AppCode>" + appCode + "</AppCode><UpgradeUrl>" + url + "</UpgradeUrl>";
        if (limitType)
            xml += "<LimitType>" + *limitType + "</LimitType>";
        WriteBytes(folder.path() / "UpgradeConfig.xml", (xml + "</Config>").toUtf8());
    }
    QString ApiUrl() const { return service.Url("/api/version"); }

    // The version query answers with exactly this body; more routes may serve packages.
    void Answer(const QString& body, QJsonObject routes = {}) {
        routes["/api/version"] = QJsonObject{{"text", body}, {"content_type", "application/json; charset=utf-8"}};
        service.SetRoutes(routes);
    }
    static QString Data(const QString& version, int limitType, const QString& webVersion) {
        return QStringLiteral("{\"Code\":0,\"Data\":{\"Version\":%1,\"LimitType\":%2%3}}")
            .arg(version.isNull() ? QStringLiteral("null") : "\"" + version + "\"")
            .arg(limitType)
            .arg(webVersion.isNull() ? QString() : ",\"WebVersion\":" + webVersion);
    }
    static QString Web(int id, int appWebId, const QString& ossPath) {
        return QStringLiteral("{\"Id\":%1,\"AppWebId\":%2,\"OssPath\":\"%3\"}").arg(id).arg(appWebId).arg(ossPath);
    }

    // An encrypted package of index.html and static/app.js, zipped the way packers do.
    std::filesystem::path Package(const QByteArray& index) {
        const auto staging = folder.path() / "staging";
        WriteBytes(staging / "index.html", index);
        WriteBytes(staging / "static" / "app.js", "app();");
        const auto zip = folder.path() / "site-source.zip";
        QProcess packer;
        packer.setWorkingDirectory(Q(staging));
        packer.start("zip", {"-q", "-r", "-P", Key, Q(zip), "index.html", "static"});
        EXPECT_TRUE(packer.waitForFinished(30000));
        EXPECT_EQ(packer.exitCode(), 0);
        std::filesystem::remove_all(staging);
        return zip;
    }

    CheckResult Run() { return Await(AutoUpgrade::CheckAsync()); }
    // The message of a check that must fail.
    std::string RunFailing() {
        try {
            Run();
        } catch (const std::exception& e) {
            return e.what();
        }
        ADD_FAILURE() << "the check did not fail";
        return {};
    }

    QStringList OwnLogLines() const {
        QStringList lines = folder.LogLines();
        lines.removeIf(IsInstallLine);
        return lines;
    }
    QByteArray WebConfigBytes() const { return ReadBytes(folder.path() / "WebConfig.json"); }
    bool HasWebConfig() const { return std::filesystem::exists(folder.path() / "WebConfig.json"); }

    static void ExpectUnset(const CheckResult& result) {
        EXPECT_FALSE(result.ShouldExit);
        EXPECT_FALSE(result.ExitMessage.has_value());
        EXPECT_FALSE(result.PageUpdated);
    }
    static void ExpectExit(const CheckResult& result) {
        EXPECT_TRUE(result.ShouldExit);
        EXPECT_EQ(result.ExitMessage, ExitText);
        EXPECT_FALSE(result.PageUpdated);
    }

    ExecutableFolder folder;
    Service service;
};

TEST_F(Check, NoServiceAddressDoesNothingElseEvenForASecondInstance) {
    Settings("A1", "", "1");
    AutoUpgrade::detail::SetSingleInstanceHeld(false);
    WriteBytes(folder.path() / "WebConfig.json", "not json");
    ExpectUnset(Run());
    EXPECT_EQ(folder.LogLines(), QStringList{"UpgradeConfig.xml 中 UpgradeUrl 为空，跳过更新检查"});
    EXPECT_EQ(WebConfigBytes(), "not json");
    EXPECT_TRUE(service.Requests().isEmpty());
}

TEST_F(Check, SecondInstanceBySettingsEndsBeforeAnyRequest) {
    Settings("A1", ApiUrl(), "1");
    AutoUpgrade::detail::SetSingleInstanceHeld(false);
    WriteBytes(folder.path() / "WebConfig.json", "not json");
    // Ready as soon as the call returns: nothing was awaited.
    QCoro::Task<CheckResult> task = AutoUpgrade::CheckAsync();
    EXPECT_TRUE(task.isReady());
    ExpectExit(Await(std::move(task)));
    EXPECT_EQ(folder.LogLines(), QStringList{"单实例检测到重复运行，准备退出"});
    EXPECT_EQ(WebConfigBytes(), "not json");
    EXPECT_TRUE(service.Requests().isEmpty());
}

TEST_F(Check, SecondInstanceByServiceEndsAfterTheAnswerUnlessTheSettingsSayZero) {
    const QString body = Data("1.0.0.0", 1, Web(7, 12, ""));
    struct Case {
        std::optional<QString> limitType;
        bool held;
        bool exits;
    };
    const Case cases[] = {
        {std::nullopt, false, true}, {"2", false, true}, {"0", false, false}, {std::nullopt, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limitType.value_or("(none)").toStdString() + (c.held ? " held" : " not held"));
        std::filesystem::remove(folder.path() / "logs" / "upgrade.log");
        std::filesystem::remove(folder.path() / "WebConfig.json");
        Settings("A1", ApiUrl(), c.limitType);
        AutoUpgrade::detail::SetSingleInstanceHeld(c.held);
        Answer(body);
        const CheckResult result = Run();
        if (c.exits) {
            ExpectExit(result);
            EXPECT_EQ(folder.LogLines(),
                      (QStringList{
                          "开始检查更新: url=" + ApiUrl() + ", AppWebId=0, AppCode=A1",
                          "版本接口返回: " + body,
                          "服务端版本: shell=1.0.0.0, WebVersion.Id=7, WebVersion.AppWebId=12, OssPath=",
                      }));
            EXPECT_FALSE(HasWebConfig());
        } else {
            ExpectUnset(result);
            EXPECT_EQ(folder.LogLines().value(3), "WebVersion.OssPath 为空，跳过下载");
            EXPECT_EQ(WebConfigBytes(), WebConfigText(12, "A1"));
        }
    }
}

TEST_F(Check, NoPageUpdateLeavesWebConfigAlone) {
    Settings("A1", ApiUrl(), std::nullopt);
    WriteBytes(folder.path() / "WebConfig.json", WebConfigText(5, "OLD"));
    const QString cases[] = {Data("1.0", 0, QString()), Data(QString(), 0, Web(0, 12, "http://x/p.zip"))};
    for (const QString& body : cases) {
        SCOPED_TRACE(body.toStdString());
        std::filesystem::remove(folder.path() / "logs" / "upgrade.log");
        Answer(body);
        ExpectUnset(Run());
        const QString versionLine =
            body.contains("WebVersion")
                ? "服务端版本: shell=, WebVersion.Id=0, WebVersion.AppWebId=12, OssPath=http://x/p.zip"
                : "服务端版本: shell=1.0, WebVersion.Id=, WebVersion.AppWebId=, OssPath=";
        EXPECT_EQ(folder.LogLines(), (QStringList{
                                         "开始检查更新: url=" + ApiUrl() + ", AppWebId=5, AppCode=A1",
                                         "版本接口返回: " + body,
                                         versionLine,
                                         "服务端无页面更新 (WebVersion.Id=0)",
                                     }));
        EXPECT_EQ(WebConfigBytes(), WebConfigText(5, "OLD"));
    }
}

TEST_F(Check, NoPackageAddressRecordsTheServicePackageAndSendsCode003For002) {
    Settings("002", ApiUrl(), std::nullopt);
    // A byte-order mark and another code in the stored record: read through, code replaced.
    WriteBytes(folder.path() / "WebConfig.json", "\xEF\xBB\xBF" + WebConfigText(5, "OLD"));
    const QString body = Data("1.0", 0, Web(7, 12, ""));
    Answer(body);
    ExpectUnset(Run());
    EXPECT_EQ(folder.LogLines(), (QStringList{
                                     "开始检查更新: url=" + ApiUrl() + ", AppWebId=5, AppCode=003",
                                     "版本接口返回: " + body,
                                     "服务端版本: shell=1.0, WebVersion.Id=7, WebVersion.AppWebId=12, OssPath=",
                                     "WebVersion.OssPath 为空，跳过下载",
                                     "WebConfig.json 已更新: AppWebId=12",
                                 }));
    EXPECT_EQ(WebConfigBytes(), WebConfigText(12, "003"));
    const QList<QJsonObject> requests = service.Requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0]["method"].toString(), "POST");
    EXPECT_EQ(requests[0]["body"].toString().toUtf8(), WebConfigText(5, "003"));
    EXPECT_EQ(requests[0]["headers"].toObject()["Content-Type"].toString(), "application/json; charset=utf-8");
}

TEST_F(Check, OnlyTheWholeText002BecomesThe003) {
    const QString codes[] = {"0021", "1002", " 002x"};
    for (const QString& code : codes) {
        SCOPED_TRACE(code.toStdString());
        std::filesystem::remove(folder.path() / "WebConfig.json");
        Settings(code, ApiUrl(), std::nullopt);
        Answer(Data("1.0", 0, Web(7, 12, "")));
        Run();
        EXPECT_EQ(WebConfigBytes(), WebConfigText(12, code.trimmed()));
    }
}

TEST_F(Check, InstallsThePackageRecordsItAndRemovesThePackageFile) {
    Settings("A1", ApiUrl(), std::nullopt);
    WriteBytes(folder.path() / "WebConfig.json", "null");
    WriteBytes(folder.path() / "wwwroot" / "kept.txt", "kept");
    WriteBytes(folder.path() / "wwwroot" / "index.html", "old");
    const auto zip = Package("<h1>v2</h1>");
    // Written the way people write addresses: the client escapes it, the file keeps the plain name.
    const QString oss = service.Url("/pkg/药 包.zip?v=2");
    const QString body = Data("1.0.1", 0, Web(7, 12, oss));
    Answer(body, {{"/pkg/%E8%8D%AF%20%E5%8C%85.zip", QJsonObject{{"file", Q(zip)}}}});
    QStringList texts;
    ScopedSubscriber subscriber([&](const QString& text) { texts.append(text); });

    const CheckResult result = Run();
    EXPECT_TRUE(result.PageUpdated);
    EXPECT_FALSE(result.ShouldExit);
    EXPECT_FALSE(result.ExitMessage.has_value());

    EXPECT_EQ(ReadBytes(folder.path() / "wwwroot" / "index.html"), "<h1>v2</h1>");
    EXPECT_EQ(ReadBytes(folder.path() / "wwwroot" / "static" / "app.js"), "app();");
    EXPECT_EQ(ReadBytes(folder.path() / "wwwroot" / "kept.txt"), "kept");
    EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "packages"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "temppage"));
    EXPECT_EQ(WebConfigBytes(), WebConfigText(12, "A1"));
    EXPECT_EQ(texts.value(0), "下载中 0MB / 0MB");

    EXPECT_EQ(OwnLogLines(), (QStringList{
                                 "开始检查更新: url=" + ApiUrl() + ", AppWebId=0, AppCode=A1",
                                 "版本接口返回: " + body,
                                 "服务端版本: shell=1.0.1, WebVersion.Id=7, WebVersion.AppWebId=12, OssPath=" + oss,
                                 "服务端壳版本 1.0.1 高于本地 1.0.0.0（已禁用壳自更新，仅更新页面）",
                                 "开始下载页面包: " + oss + " -> 药 包.zip",
                                 "页面包下载完成，开始应用更新",
                                 "页面更新应用完成",
                                 "WebConfig.json 已更新: AppWebId=12",
                             }));
    const QStringList all = folder.LogLines();
    const qsizetype start = all.indexOf("页面包下载完成，开始应用更新");
    EXPECT_TRUE(all.value(start + 1).startsWith(u"压缩包内条目 (")) << all.value(start + 1).toStdString();
}

TEST_F(Check, AFailedDownloadKeepsTheFormerRecordSoTheNextCheckAsksAgain) {
    Settings("A1", ApiUrl(), std::nullopt);
    WriteBytes(folder.path() / "WebConfig.json", WebConfigText(5, "A1"));
    WriteBytes(folder.path() / "wwwroot" / "index.html", "old");
    struct Case {
        const char* name;
        QJsonObject package;
        bool failureLine; // an empty body is no failure of the transfer
    };
    const Case cases[] = {
        {"404", QJsonObject{{"status", 404}}, true},
        {"empty body", QJsonObject{{"size", 0}}, false},
        {"broken body", QJsonObject{{"size", 500000}, {"break_after", 1000}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder.path() / "logs" / "upgrade.log");
        const QString oss = service.Url("/pkg/site.zip");
        const QString body = Data("1.0", 0, Web(7, 12, oss));
        Answer(body, {{"/pkg/site.zip", c.package}});
        ExpectUnset(Run());
        QStringList expected{
            "开始检查更新: url=" + ApiUrl() + ", AppWebId=5, AppCode=A1",
            "版本接口返回: " + body,
            "服务端版本: shell=1.0, WebVersion.Id=7, WebVersion.AppWebId=12, OssPath=" + oss,
            "开始下载页面包: " + oss + " -> site.zip",
        };
        QStringList log = folder.LogLines();
        if (c.failureLine) {
            ASSERT_EQ(log.size(), 6);
            EXPECT_THAT(log.takeAt(4).toStdString(), StartsWith("下载异常: " + oss.toStdString() + ", "));
        }
        expected.append("页面包下载失败");
        EXPECT_EQ(log, expected);
        EXPECT_EQ(WebConfigBytes(), WebConfigText(5, "A1"));
        EXPECT_EQ(ReadBytes(folder.path() / "wwwroot" / "index.html"), "old");
    }
}

TEST_F(Check, PackageFileNamesComeFromTheLastDecodedSegmentInsideThePackagesFolder) {
    Settings("A1", ApiUrl(), std::nullopt);
    struct Case {
        QString path; // after the service's address
        QString name;
    };
    const Case cases[] = {
        {"/pkg/web%20package.zip?x=1#top", "web package.zip"},
        {"/pkg/a%2Fb%5Cc.zip", "c.zip"},
        {"/pkg/%E8%8D%AF+%E5.zip", "药+%E5.zip"},
        {"/pkg/x/../WebConfig.json", "WebConfig.json"},
        {"/pkg/", ""},
        // Escaped dots are dots to the address parser: the segment goes with the others of its kind.
        {"/pkg/%2E%2E", ""},
        {"/pkg/%2e%2E.zip", "...zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        std::filesystem::remove(folder.path() / "logs" / "upgrade.log");
        WriteBytes(folder.path() / "WebConfig.json", WebConfigText(5, "A1"));
        const QString oss = service.Url(c.path);
        Answer(Data("1.0", 0, Web(7, 12, oss))); // every package address answers 404
        ExpectUnset(Run());
        const QStringList log = folder.LogLines();
        EXPECT_EQ(log.value(3), "开始下载页面包: " + oss + " -> " + c.name);
        EXPECT_EQ(log.value(5), "页面包下载失败");
        // Whatever the name, nothing beside the executable was touched.
        EXPECT_EQ(WebConfigBytes(), WebConfigText(5, "A1"));
        EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "packages"));
    }
}

TEST_F(Check, FailuresEndTheCheckWithTheStepsError) {
    Settings("A1", ApiUrl(), std::nullopt);
    const QString start = "开始检查更新: url=" + ApiUrl() + ", AppWebId=5, AppCode=A1";
    struct Case {
        const char* name;
        QJsonObject version; // the answer to the version query
        std::string message; // part of the error
        qsizetype logLines;  // how far the check got
    };
    const Case cases[] = {
        {"status 404", {{"status", 404}, {"text", "{}"}}, "404", 1},
        {"empty object", {{"text", "{}"}}, "版本接口返回数据无效", 2},
        {"null", {{"text", "null"}}, "版本接口返回数据无效", 2},
        {"null data", {{"text", "{\"Data\":null}"}}, "版本接口返回数据无效", 2},
        {"not json", {{"text", "<html>"}}, "", 2},
        {"spaces for a package address", {{"text", Data("1.0", 0, Web(7, 12, "   "))}}, "", 3},
        {"relative package address", {{"text", Data("1.0", 0, Web(7, 12, "pkg/site.zip"))}}, "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder.path() / "logs" / "upgrade.log");
        WriteBytes(folder.path() / "WebConfig.json", WebConfigText(5, "A1"));
        service.SetRoutes({{"/api/version", c.version}});
        const std::string message = RunFailing();
        EXPECT_THAT(message, HasSubstr(c.message));
        EXPECT_FALSE(message.empty());
        const QStringList log = folder.LogLines();
        EXPECT_EQ(log.size(), c.logLines);
        EXPECT_EQ(log.value(0), start);
        EXPECT_EQ(WebConfigBytes(), WebConfigText(5, "A1"));
    }

    // An array is no envelope: the reader's own error, not the missing-data message.
    service.SetRoutes({{"/api/version", QJsonObject{{"text", "[]"}}}});
    EXPECT_THAT(RunFailing(), ::testing::Not(HasSubstr("版本接口返回数据无效")));
}

TEST_F(Check, AnAnswerPastTheBoundFailsTheCheckAndLogsOnlyItsSizeAndStart) {
    Settings("A1", ApiUrl(), std::nullopt);
    const QString start = "开始检查更新: url=" + ApiUrl() + ", AppWebId=5, AppCode=A1";
    // A well-formed answer of exactly size bytes.
    auto answer = [](qsizetype size) {
        const QByteArray head = R"({"Code":0,"Data":{"Version":"1.0","LimitType":0,"Content":")";
        const QByteArray tail = R"("}})";
        return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
    };
    const qsizetype bound = 16 * 1024 * 1024;
    struct Case {
        const char* name;
        qsizetype size;
        bool chunked;
        QString sizeText; // in the log line of a refused answer; empty when it is not refused
    };
    const Case cases[] = {
        {"at the bound", bound, false, ""},
        {"one byte past it", bound + 1, false, "16777217 字节"},
        {"one byte past it, no length announced", bound + 1, true, "已收到 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder.path() / "logs" / "upgrade.log");
        WriteBytes(folder.path() / "WebConfig.json", WebConfigText(5, "A1"));
        const QByteArray body = answer(c.size);
        WriteBytes(folder.path() / "answer.json", body);
        service.SetRoutes({{"/api/version", QJsonObject{{"file", Q(folder.path() / "answer.json")},
                                                        {"content_type", "application/json; charset=utf-8"},
                                                        {"chunked", c.chunked}}}});
        if (c.sizeText.isEmpty()) {
            ExpectUnset(Run());
            const QStringList log = folder.LogLines();
            ASSERT_EQ(log.size(), 4);
            EXPECT_EQ(log[1].toUtf8(), "版本接口返回: " + body); // whole, as below the bound it always is
            continue;
        }
        EXPECT_THAT(RunFailing(), HasSubstr("版本接口返回的数据过大"));
        const QStringList lines = folder.LogLines();
        ASSERT_EQ(lines.size(), 2);
        EXPECT_EQ(lines[0], start);
        const QString refused = "版本接口返回过大: " + c.sizeText;
        EXPECT_TRUE(lines[1].startsWith(refused)) << lines[1].left(200).toStdString();
        // The line ends with the answer's first KiB and nothing more of it.
        EXPECT_TRUE(lines[1].contains("(上限 16777216 字节)，只记录开头 1024 字节: "))
            << lines[1].left(200).toStdString();
        EXPECT_TRUE(lines[1].endsWith(QString::fromUtf8(body.left(1024)))) << lines[1].size();
        EXPECT_LT(lines[1].size(), 1200);
        EXPECT_EQ(WebConfigBytes(), WebConfigText(5, "A1"));
    }
}

TEST_F(Check, AMalformedStateRecordFailsBeforeAnyRequest) {
    Settings("A1", ApiUrl(), std::nullopt);
    Answer(Data("1.0", 0, Web(7, 12, "")));
    for (const QByteArray& content : {QByteArray(""), QByteArray("{\"AppWebId\":\"x\"}"), QByteArray("[")}) {
        SCOPED_TRACE(content.toStdString());
        WriteBytes(folder.path() / "WebConfig.json", content);
        EXPECT_FALSE(RunFailing().empty());
        EXPECT_EQ(folder.LogLines(), QStringList());
        EXPECT_EQ(WebConfigBytes(), content);
    }
    EXPECT_TRUE(service.Requests().isEmpty());
}

TEST_F(Check, AFailedInstallationKeepsThePackageFileAndTheFormerRecord) {
    Settings("A1", ApiUrl(), std::nullopt);
    WriteBytes(folder.path() / "WebConfig.json", WebConfigText(5, "A1"));
    WriteBytes(folder.path() / "wwwroot" / "index.html", "old");
    const QString oss = service.Url("/pkg/site.zip");
    Answer(Data("1.0", 0, Web(7, 12, oss)), {{"/pkg/site.zip", QJsonObject{{"text", "this is not a zip archive"}}}});
    EXPECT_FALSE(RunFailing().empty());
    EXPECT_EQ(ReadBytes(folder.path() / "packages" / "site.zip"), "this is not a zip archive");
    EXPECT_EQ(WebConfigBytes(), WebConfigText(5, "A1"));
    EXPECT_EQ(ReadBytes(folder.path() / "wwwroot" / "index.html"), "old");
    const QStringList log = OwnLogLines();
    EXPECT_EQ(log.last(), "页面包下载完成，开始应用更新");
}

TEST_F(Check, AWrongPasswordLeavesWwwrootAndThePackageFile) {
    Settings("A1", ApiUrl(), std::nullopt);
    WriteBytes(folder.path() / "WebConfig.json", WebConfigText(5, "A1"));
    WriteBytes(folder.path() / "wwwroot" / "index.html", "old");
    const auto zip = Package("<h1>v2</h1>");
    Platform::SetContentKeyText({std::string("ffffffffffffffffffffffffffffffff"), ""});
    const QString oss = service.Url("/pkg/site.zip");
    Answer(Data("1.0", 0, Web(7, 12, oss)), {{"/pkg/site.zip", QJsonObject{{"file", Q(zip)}}}});
    EXPECT_FALSE(RunFailing().empty());
    EXPECT_EQ(ReadBytes(folder.path() / "packages" / "site.zip"), ReadBytes(zip));
    EXPECT_EQ(ReadBytes(folder.path() / "wwwroot" / "index.html"), "old");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "wwwroot" / "static"));
    EXPECT_EQ(WebConfigBytes(), WebConfigText(5, "A1"));
}

TEST_F(Check, AStateRecordThatCannotBeWrittenFailsTheCheckAfterItsSteps) {
    Settings("A1", ApiUrl(), std::nullopt);
    // A folder is no file: read as missing, and the write at the end fails.
    std::filesystem::create_directories(folder.path() / "WebConfig.json");
    Answer(Data("1.0", 0, Web(7, 12, "")));
    EXPECT_THAT(RunFailing(), HasSubstr("WebConfig.json"));
    const QStringList log = folder.LogLines();
    EXPECT_EQ(log.value(0), "开始检查更新: url=" + ApiUrl() + ", AppWebId=0, AppCode=A1");
    EXPECT_EQ(log.last(), "WebVersion.OssPath 为空，跳过下载");
}

TEST_F(Check, TheAnswerIsDecodedByItsCharsetElseByItsMark) {
    struct Case {
        const char* name;
        QByteArray body;
        QString contentType;
        QString text;
    };
    const QString chinese = QStringLiteral("{\"药\":1}");
    const Case cases[] = {
        {"utf-8 named", chinese.toUtf8(), "application/json; charset=utf-8", chinese},
        {"gbk named", QByteArray("{\"\xD2\xA9\":1}"), "application/json; charset=\"GBK\"", chinese},
        {"utf-8 mark, none named", "\xEF\xBB\xBF" + chinese.toUtf8(), "application/json", chinese},
        {"utf-16 mark, none named", QByteArray("\xFF\xFE{\0}\0", 6), "application/json", "{}"},
        {"nothing named, no mark", chinese.toUtf8(), "", chinese},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject answer{{"base64", QString::fromLatin1(c.body.toBase64())}};
        if (!c.contentType.isEmpty())
            answer["content_type"] = c.contentType;
        service.SetRoutes({{"/api/version", answer}});
        EXPECT_EQ(QString::fromUtf8(Await(AutoUpgrade::PostJsonAsync(ApiUrl(), "{}"))), c.text);
    }
    service.SetRoutes({{"/api/version", QJsonObject{{"text", "{}"}, {"content_type", "text/plain; charset=no-such"}}}});
    EXPECT_THAT([&] { Await(AutoUpgrade::PostJsonAsync(ApiUrl(), "{}")); }, ::testing::Throws<std::exception>());
    for (const QString& address : {QString(""), QString("api/version"), QString("ftp://127.0.0.1/x")})
        EXPECT_THAT([&] { Await(AutoUpgrade::PostJsonAsync(address, "{}")); }, ::testing::Throws<std::exception>());
}

} // namespace
