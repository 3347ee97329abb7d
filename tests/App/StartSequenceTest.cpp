// The main window's start sequence in this process, against the real local server and the local update
// service: what StatusText says, which dialog appears, and when the start address is loaded.
#include "Harness.h"
#include "Update/CheckSupport.h"

#include "Platform/ContentKey.h"
#include "Platform/WebView/NativeWebView.h"
#include "Server/LocalServer.h"
#include "Windows/MainWindow.h"
#include "Windows/MessageBox.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using namespace CheckSupport;

inline void PrintTo(const QUrl& u, std::ostream* os) {
    *os << '<' << u.toString().toStdString() << '>';
}

namespace {

const char* const Key = "0123456789abcdef0123456789abcdef";

struct Navigation {
    QUrl source;
    QString statusThen; // StatusText when the page finished loading
    qint64 atMs = 0;
};

class StartSequence : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetContentKeyText({std::string(Key), ""});
        WriteBytes(folder.path() / "wwwroot" / "index.html", Page("旧页面"));
        serverAddress = QString::fromStdString(Program::StartLocalServer());
    }
    void TearDown() override {
        window.reset();
        Program::StopLocalServer();
    }

    static QByteArray Page(const QString& title) {
        return ("<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
                "</title></head><body style=\"font: 32px sans-serif\"><h1>" + title + " Quorvel</h1></body></html>")
            .toUtf8();
    }

    void Settings(const QString& url) {
        WriteBytes(folder.path() / "UpgradeConfig.xml",
                   ("<Config><AppCode>SEQ</AppCode><UpgradeUrl>" + url + "</UpgradeUrl></Config>").toUtf8());
    }

    void Answer(const QString& ossPath, QJsonObject routes = {}) {
        const QString body =
            QStringLiteral("{\"Code\":0,\"Data\":{\"Version\":\"1.0.0.0\",\"LimitType\":0,\"WebVersion\":"
                           "{\"Id\":7,\"AppWebId\":12,\"OssPath\":\"%1\"}}}")
                .arg(ossPath);
        routes["/api/version"] = QJsonObject{{"text", body}, {"content_type", "application/json; charset=utf-8"}};
        service.SetRoutes(routes);
    }

    std::filesystem::path Package(const QString& title) {
        const auto staging = folder.path() / "staging";
        WriteBytes(staging / "index.html", Page(title));
        const auto zip = folder.path() / "site.zip";
        QProcess packer;
        packer.setWorkingDirectory(Q(staging));
        packer.start("zip", {"-q", "-r", "-P", Key, Q(zip), "index.html"});
        EXPECT_TRUE(packer.waitForFinished(30000));
        std::filesystem::remove_all(staging);
        return zip;
    }

    void Open(const QString& startUrl) {
        window = std::make_unique<MainWindow>(startUrl);
        QObject::connect(
            window->WebView, &NativeWebView::NavigationCompleted, window.get(),
            [this](WebViewNavigationCompletedEventArgs&) {
                navigations.push_back({window->WebView->Source(), window->StatusText->text(), clock.elapsed()});
            });
        clock.start();
        window->show();
    }

    bool WaitForPage(int limitMs = 30000) {
        return QTest::qWaitFor([&] { return !navigations.empty(); }, limitMs);
    }

    MessageBox* OpenDialog() const {
        for (MessageBox* dialog : window->findChildren<MessageBox*>())
            if (dialog->isVisible())
                return dialog;
        return nullptr;
    }

    QString PageTitle() const {
        for (QWidget* child : window->WebView->findChildren<QWidget*>())
            if (child->inherits("QWebEngineView"))
                return child->property("title").toString();
        return {};
    }

    void Screenshot(const std::string& name) {
        QTest::qWait(700); // let the engine paint
        EXPECT_TRUE(Harness::Screenshot(window->winId(), Harness::ScreenshotFolder() / (name + ".png")));
    }

    ExecutableFolder folder;
    Service service;
    QString serverAddress;
    std::unique_ptr<MainWindow> window;
    std::vector<Navigation> navigations;
    QElapsedTimer clock;
};

TEST_F(StartSequence, WithoutAnUpdateServiceThePageLoadsAndSaysUpToDate) {
    Open(serverAddress);
    ASSERT_TRUE(WaitForPage());
    EXPECT_EQ(navigations.front().source, QUrl(serverAddress));
    EXPECT_EQ(navigations.front().statusThen, QStringLiteral("已是最新"));
    EXPECT_EQ(window->StatusText->text(), QStringLiteral("已是最新"));
    EXPECT_EQ(OpenDialog(), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return PageTitle() == QStringLiteral("旧页面"); }, 5000));
    EXPECT_TRUE(service.Requests().isEmpty());
    Screenshot("start-up-to-date");
}

TEST_F(StartSequence, AnInstalledPackageIsWhatThePageShows) {
    Settings(service.Url("/api/version"));
    Answer(service.Url("/pkg/site.zip"), {{"/pkg/site.zip", QJsonObject{{"file", Q(Package("新页面"))}}}});
    Open(serverAddress);
    ASSERT_TRUE(WaitForPage());
    EXPECT_EQ(navigations.front().source, QUrl(serverAddress));
    EXPECT_EQ(navigations.front().statusThen, QStringLiteral("页面已更新"));
    EXPECT_EQ(ReadBytes(folder.path() / "wwwroot" / "index.html"), Page("新页面"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return PageTitle() == QStringLiteral("新页面"); }, 5000))
        << PageTitle().toStdString();
    EXPECT_EQ(OpenDialog(), nullptr);
    Screenshot("start-page-updated");
}

TEST_F(StartSequence, AFailedCheckIsShownUntilClosedAndThenThePageLoads) {
    struct Case {
        const char* name;
        QString url;
    };
    const Case cases[] = {
        {"unreachable", QStringLiteral("http://127.0.0.1:%1/api/version").arg(Harness::UnusedPort())},
        {"404", service.Url("/api/version")},
    };
    // The 404 comes late, so the checking text can be seen first.
    service.SetRoutes(QJsonObject{{"/api/version", QJsonObject{{"status", 404}, {"text", "no"}, {"delay_ms", 1500}}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        navigations.clear();
        Settings(c.url);
        Open(serverAddress);
        if (std::string(c.name) == "404") {
            QTest::qWait(700);
            EXPECT_EQ(window->StatusText->text(), QStringLiteral("正在检查更新..."));
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return OpenDialog() != nullptr; }, 30000));
        MessageBox* dialog = OpenDialog();
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("更新检查失败"));
        EXPECT_FALSE(dialog->MessageText->text().isEmpty());
        EXPECT_EQ(dialog->OkButton->text(), QStringLiteral("确定"));
        EXPECT_FALSE(dialog->CancelButton->isVisible());
        EXPECT_EQ(window->StatusText->text(), QStringLiteral("更新检查失败"));
        Screenshot(std::string("start-check-failed-") + c.name);

        QTest::qWait(3500); // it does not close by itself, and the page waits for it
        ASSERT_EQ(OpenDialog(), dialog);
        EXPECT_TRUE(navigations.empty());
        EXPECT_EQ(window->WebView->Source(), QUrl(QStringLiteral("about:blank")));

        QTest::mouseClick(dialog->OkButton, Qt::LeftButton);
        ASSERT_TRUE(WaitForPage());
        EXPECT_EQ(navigations.front().source, QUrl(serverAddress));
        EXPECT_EQ(navigations.front().statusThen, QStringLiteral("更新检查失败"));
        window.reset();
    }
}

TEST_F(StartSequence, ASlowDownloadDelaysTheFirstPage) {
    Settings(service.Url("/api/version"));
    // About 3 s for the package: 16 pieces with a pause after each.
    const auto zip = Package("慢页面");
    const auto size = std::filesystem::file_size(zip);
    Answer(service.Url("/pkg/site.zip"),
           {{"/pkg/site.zip",
             QJsonObject{{"file", Q(zip)}, {"piece", static_cast<int>(size / 16 + 1)}, {"piece_delay_ms", 200}}}});
    Open(serverAddress);
    QTest::qWait(1500);
    EXPECT_TRUE(navigations.empty());
    EXPECT_EQ(window->WebView->Source(), QUrl(QStringLiteral("about:blank")));
    EXPECT_TRUE(window->StatusText->text().startsWith(QStringLiteral("下载中")))
        << window->StatusText->text().toStdString();
    ASSERT_TRUE(WaitForPage());
    EXPECT_GE(navigations.front().atMs, 3000);
    EXPECT_EQ(navigations.front().statusThen, QStringLiteral("页面已更新"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return PageTitle() == QStringLiteral("慢页面"); }, 5000));
    Screenshot("start-after-slow-download");
}

TEST_F(StartSequence, StartAddressesLoadAsABrowserWouldTakeThem) {
    WriteBytes(folder.path() / "wwwroot" / "a b.html", Page("空格页"));
    const QString server = serverAddress.chopped(1); // without its "/"
    struct Case {
        QString start;
        QString loaded; // the address the view ends on; empty: the start address is refused
        QString title;
    };
    const Case cases[] = {
        {server + "/", server + "/", QStringLiteral("旧页面")},
        {server + "/index.html?q=a b", server + "/index.html?q=a%20b", QStringLiteral("旧页面")},
        {server + "/a b.html", server + "/a%20b.html", QStringLiteral("空格页")},
        {server + "/?q=|{}^", server + "/?q=%7C%7B%7D%5E", QStringLiteral("旧页面")},
        {server + "/?q=100%", server + "/?q=100%25", QStringLiteral("旧页面")},
        {server + "/?q=%zz", server + "/?q=%25zz", QStringLiteral("旧页面")},
        {QStringLiteral("http://"), QString(), QString()},
        {QStringLiteral("https://"), QString(), QString()},
        {QStringLiteral("http:// /"), QString(), QString()},
        {QStringLiteral("http://127.0.0.1:99999/"), QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start.toStdString());
        navigations.clear();
        Open(c.start);
        if (c.loaded.isEmpty()) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return OpenDialog() != nullptr; }, 30000));
            MessageBox* dialog = OpenDialog();
            EXPECT_EQ(dialog->windowTitle(), QStringLiteral("提示"));
            EXPECT_EQ(dialog->MessageText->text(), QStringLiteral("启动地址无效：") + c.start);
            EXPECT_EQ(dialog->OkButton->text(), QStringLiteral("确定"));
            EXPECT_FALSE(dialog->CancelButton->isVisible());
            EXPECT_EQ(window->StatusText->text(), QStringLiteral("已是最新"));
            if (c.start == u"http://")
                Screenshot("start-invalid-address");
            QTest::mouseClick(dialog->OkButton, Qt::LeftButton);
            QTest::qWait(1000);
            EXPECT_TRUE(navigations.empty());
            EXPECT_EQ(window->WebView->Source(), QUrl(QStringLiteral("about:blank")));
            EXPECT_TRUE(window->isVisible());
        } else {
            ASSERT_TRUE(WaitForPage());
            EXPECT_EQ(navigations.front().source.toEncoded(), QUrl(c.loaded).toEncoded());
            EXPECT_TRUE(QTest::qWaitFor([&] { return PageTitle() == c.title; }, 5000)) << PageTitle().toStdString();
            EXPECT_EQ(OpenDialog(), nullptr);
        }
        window.reset();
    }
}

TEST_F(StartSequence, ShowingTheWindowAgainRunsNothingAgain) {
    Settings(service.Url("/api/version"));
    service.SetRoutes(QJsonObject{
        {"/api/version",
         QJsonObject{{"text", "{\"Code\":0,\"Data\":{\"Version\":\"1.0.0.0\",\"WebVersion\":{\"Id\":0}}}"}}}});
    Open(serverAddress);
    ASSERT_TRUE(WaitForPage());
    EXPECT_EQ(window->StatusText->text(), QStringLiteral("已是最新"));
    for (int i = 0; i < 2; ++i) {
        window->hide();
        QTest::qWait(300);
        window->show();
        QTest::qWait(300);
    }
    QTest::qWait(2000);
    EXPECT_EQ(service.Requests().size(), 1);
    EXPECT_EQ(navigations.size(), 1u);
    EXPECT_EQ(window->StatusText->text(), QStringLiteral("已是最新"));
    EXPECT_EQ(OpenDialog(), nullptr);
}

TEST_F(StartSequence, AFailureAfterTheCheckReachesStandardError) {
    // The failure dialog needs a shown owner; the window is hidden before the check fails.
    Settings(service.Url("/api/version"));
    service.SetRoutes(QJsonObject{{"/api/version", QJsonObject{{"status", 404}, {"text", "no"}, {"delay_ms", 1500}}}});
    testing::internal::CaptureStderr();
    Open(serverAddress);
    QTest::qWait(500);
    window->hide();
    const bool asked = QTest::qWaitFor([&] { return !service.Requests().isEmpty(); }, 30000);
    QTest::qWait(3000);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(asked);
    EXPECT_NE(err.find("Quorvel: the start sequence failed: 无法显示对话框"), std::string::npos) << err;
    EXPECT_EQ(OpenDialog(), nullptr);
    EXPECT_TRUE(navigations.empty());
    EXPECT_EQ(window->StatusText->text(), QStringLiteral("更新检查失败"));
    // Nothing new in the update log: the check's own lines end with the failed query.
    const QByteArray log = ReadBytes(folder.path() / "logs" / "upgrade.log");
    EXPECT_EQ(log.count("开始检查更新"), 1);
    EXPECT_FALSE(log.contains("无法显示对话框")) << log.toStdString();
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    Harness::EnsureDisplay(); // a real X server: screenshots show what a user sees
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
