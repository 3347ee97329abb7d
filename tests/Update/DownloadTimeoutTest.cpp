// The time limits of the version query and the download, with a service that stops answering, drips, or
// answers each redirect late. Every request starts at once before the first test, and each test waits for its
// own, so the whole program takes as long as the longest case (about 35 s).

#include "CheckSupport.h"

#include "Update/CheckPost.h"
#include "Update/Download.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QJsonObject>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

using namespace CheckSupport;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct Outcome {
    double seconds = 0;
    bool failed = false;
};

// Completes with the seconds a task took, and whether it failed.
template <typename T> QCoro::Task<Outcome> Timed(QCoro::Task<T> task) {
    QElapsedTimer clock;
    clock.start();
    bool failed = false;
    try {
        co_await task;
    } catch (const std::exception&) {
        failed = true;
    }
    co_return Outcome{clock.elapsed() / 1000.0, failed};
}

QCoro::Task<Outcome> TimedDownload(QString url, QString path) {
    QElapsedTimer clock;
    clock.start();
    const bool ok = co_await AutoUpgrade::DownloadAsync(url, path);
    co_return Outcome{clock.elapsed() / 1000.0, !ok};
}

QJsonObject Redirect(const QString& to, int delayMs) {
    return QJsonObject{{"status", 302}, {"headers", QJsonObject{{"Location", to}}}, {"delay_ms", delayMs}, {"size", 0}};
}

class Limits : public ::testing::Test {
protected:
    struct Running {
        ExecutableFolder folder;
        Service service;
        std::filesystem::path packages = folder.path() / "packages";
        std::map<std::string, QCoro::Task<Outcome>> tasks;
    };

    static void SetUpTestSuite() {
        running = std::make_unique<Running>();
        Service& service = running->service;
        service.SetRoutes(QJsonObject{
            {"/api/silent", QJsonObject{{"hang", "headers"}}},
            {"/api/half", QJsonObject{{"hang", "body"}, {"json", QJsonObject{}}}},
            {"/p/silent.zip", QJsonObject{{"hang", "headers"}}},
            {"/p/stalled.zip", QJsonObject{{"hang", "body"}, {"size", 1000}}},
            // One byte every 2 s: each one would restart a limit that any byte resets.
            {"/p/drip.zip", QJsonObject{{"size", 30}, {"piece", 1}, {"piece_delay_ms", 2000}}},
            // 50 KB/s for 34 s: slow, but far from stalling.
            {"/p/steady.zip", QJsonObject{{"size", 1700000}, {"piece", 10000}, {"piece_delay_ms", 200}}},
            // Three hops of 9 s each before the package answers.
            {"/p/hop1.zip", Redirect("/p/hop2.zip", 9000)},
            {"/p/hop2.zip", Redirect("/p/hop3.zip", 9000)},
            {"/p/hop3.zip", Redirect("/p/hops.zip", 9000)},
            {"/p/hops.zip", QJsonObject{{"size", 1000}}},
        });
        std::filesystem::create_directories(running->packages);
        auto& tasks = running->tasks;
        tasks.emplace("silent query", Timed(AutoUpgrade::PostJsonAsync(service.Url("/api/silent"), "{}")));
        tasks.emplace("half query", Timed(AutoUpgrade::PostJsonAsync(service.Url("/api/half"), "{}")));
        for (const char* name : {"silent", "stalled", "drip", "steady", "hop1"})
            tasks.emplace(name, TimedDownload(Url(name), Q(Package(name))));
    }
    static void TearDownTestSuite() { running.reset(); }

    static QString Url(const std::string& name) {
        return running->service.Url(QString::fromStdString("/p/" + name + ".zip"));
    }
    static std::filesystem::path Package(const std::string& name) { return running->packages / (name + ".zip"); }
    static Outcome Wait(const std::string& name) { return Await(std::move(running->tasks.extract(name).mapped())); }
    // The lines about one package address.
    static QStringList LinesOf(const std::string& name) {
        QStringList lines;
        for (const QString& line : running->folder.LogLines())
            if (line.contains(Url(name)))
                lines.append(line);
        return lines;
    }
    static std::string FailureLine(const std::string& name) { return ("下载异常: " + Url(name) + ", ").toStdString(); }

    static std::unique_ptr<Running> running;
};
std::unique_ptr<Limits::Running> Limits::running;

TEST_F(Limits, SilentServiceEndsTheQueryAfter20sAndAStalledBodyAfter30s) {
    for (const char* name : {"silent query", "half query", "silent"}) {
        SCOPED_TRACE(name);
        const Outcome outcome = Wait(name);
        EXPECT_TRUE(outcome.failed);
        EXPECT_GE(outcome.seconds, 19.5);
        EXPECT_LT(outcome.seconds, 26.0);
    }
    const Outcome stalled = Wait("stalled");
    EXPECT_TRUE(stalled.failed);
    EXPECT_GE(stalled.seconds, 29.5);
    EXPECT_LT(stalled.seconds, 36.0);

    // Headers never came: no file. A stalled body: the file was created and holds nothing.
    EXPECT_FALSE(std::filesystem::exists(Package("silent")));
    EXPECT_TRUE(std::filesystem::exists(Package("stalled")));
    EXPECT_EQ(std::filesystem::file_size(Package("stalled")), 0u);
    for (const char* name : {"silent", "stalled"}) {
        const QStringList log = LinesOf(name);
        ASSERT_EQ(log.size(), 1);
        EXPECT_THAT(log[0].toStdString(), StartsWith(FailureLine(name)));
    }
}

TEST_F(Limits, ABodyThatDripsEndsAfter30sWithItsOwnReason) {
    const Outcome drip = Wait("drip");
    EXPECT_TRUE(drip.failed);
    EXPECT_GE(drip.seconds, 29.5);
    EXPECT_LT(drip.seconds, 36.0);
    const auto written = std::filesystem::file_size(Package("drip"));
    EXPECT_GT(written, 10u);
    EXPECT_LT(written, 20u);
    const QStringList log = LinesOf("drip");
    ASSERT_EQ(log.size(), 1);
    EXPECT_THAT(log[0].toStdString(), StartsWith(FailureLine("drip")));
    EXPECT_THAT(log[0].toStdString(), HasSubstr("30 秒内只收到"));
}

TEST_F(Limits, ASlowButSteadyBodyCompletes) {
    const Outcome steady = Wait("steady");
    EXPECT_FALSE(steady.failed);
    EXPECT_EQ(std::filesystem::file_size(Package("steady")), 1700000u);
    EXPECT_EQ(LinesOf("steady"), QStringList());
}

TEST_F(Limits, RedirectHopsShareTheOneLimitForTheAnswersHeaders) {
    const Outcome hops = Wait("hop1");
    EXPECT_TRUE(hops.failed);
    EXPECT_GE(hops.seconds, 19.5);
    EXPECT_LT(hops.seconds, 26.0);
    EXPECT_FALSE(std::filesystem::exists(Package("hop1")));
    const QStringList log = LinesOf("hop1");
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0].toStdString(), FailureLine("hop1") + "等待服务器响应超时 (20 秒)");
}

} // namespace
