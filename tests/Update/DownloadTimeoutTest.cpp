// The time limits of the version query and the download, with a service that stops answering. They run at
// the same time, so the whole test takes as long as the longest limit (30 s).

#include "CheckSupport.h"

#include "Update/CheckPost.h"
#include "Update/Download.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QJsonObject>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

using namespace CheckSupport;
using ::testing::StartsWith;

namespace {

// Completes with the seconds a task took, and whether it failed.
template <typename T> QCoro::Task<std::pair<double, bool>> Timed(QCoro::Task<T> task) {
    QElapsedTimer clock;
    clock.start();
    bool failed = false;
    try {
        co_await task;
    } catch (const std::exception&) {
        failed = true;
    }
    co_return std::pair{clock.elapsed() / 1000.0, failed};
}

QCoro::Task<std::pair<double, bool>> TimedDownload(QString url, QString path) {
    QElapsedTimer clock;
    clock.start();
    const bool ok = co_await AutoUpgrade::DownloadAsync(url, path);
    co_return std::pair{clock.elapsed() / 1000.0, !ok};
}

TEST(Limits, SilentServiceEndsTheQueryAfter20sAndAStalledBodyAfter30s) {
    ExecutableFolder folder;
    Service service;
    service.SetRoutes(QJsonObject{
        {"/api/silent", QJsonObject{{"hang", "headers"}}},
        {"/api/half", QJsonObject{{"hang", "body"}, {"json", QJsonObject{}}}},
        {"/p/silent.zip", QJsonObject{{"hang", "headers"}}},
        {"/p/stalled.zip", QJsonObject{{"hang", "body"}, {"size", 1000}}},
    });
    const auto packages = folder.path() / "packages";
    std::filesystem::create_directories(packages);

    auto silentQuery = Timed(AutoUpgrade::PostJsonAsync(service.Url("/api/silent"), "{}"));
    auto halfQuery = Timed(AutoUpgrade::PostJsonAsync(service.Url("/api/half"), "{}"));
    auto silentPackage = TimedDownload(service.Url("/p/silent.zip"), Q(packages / "silent.zip"));
    auto stalledPackage = TimedDownload(service.Url("/p/stalled.zip"), Q(packages / "stalled.zip"));

    for (auto* task : {&silentQuery, &halfQuery, &silentPackage}) {
        const auto [seconds, failed] = Await(std::move(*task));
        EXPECT_TRUE(failed);
        EXPECT_GE(seconds, 19.5);
        EXPECT_LT(seconds, 26.0);
    }
    const auto [seconds, failed] = Await(std::move(stalledPackage));
    EXPECT_TRUE(failed);
    EXPECT_GE(seconds, 29.5);
    EXPECT_LT(seconds, 36.0);

    // Headers never came: no file. A stalled body: the file was created and holds nothing.
    EXPECT_FALSE(std::filesystem::exists(packages / "silent.zip"));
    EXPECT_TRUE(std::filesystem::exists(packages / "stalled.zip"));
    EXPECT_EQ(std::filesystem::file_size(packages / "stalled.zip"), 0u);
    const QStringList log = folder.LogLines();
    ASSERT_EQ(log.size(), 2);
    EXPECT_THAT(log[0].toStdString(), StartsWith(("下载异常: " + service.Url("/p/silent.zip") + ", ").toStdString()));
    EXPECT_THAT(log[1].toStdString(), StartsWith(("下载异常: " + service.Url("/p/stalled.zip") + ", ").toStdString()));
}

} // namespace
