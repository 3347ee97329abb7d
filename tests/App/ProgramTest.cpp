// The real executable started from a prepared folder, seen from outside: its window, its server, its exit.
#include "Harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string Title = "澜岳医药信息管理系统";

TEST(Program, ShowsItsWindowServesAndStopsWhenTheWindowCloses) {
    // The demo front-end, so that the picture shows what a user of scripts/run sees.
    Harness::ProgramFolder folder("window");
    std::filesystem::copy(std::filesystem::path(std::getenv("QUORVEL_SOURCE_DIR")) / "demo/wwwroot",
                          folder.root / "wwwroot", std::filesystem::copy_options::recursive);
    Harness::Process program(folder.executable, {});
    const auto window = Harness::WaitForWindow(program.Pid(), Title, 60s);
    ASSERT_TRUE(window) << program.Stderr();
    EXPECT_EQ(window->width, 1280);
    EXPECT_EQ(window->height, 800);
    EXPECT_EQ(Harness::WindowsOf(program.Pid()).size(), 1u); // one window, no dialog

    const auto ports = Harness::ListeningPorts(program.Pid());
    ASSERT_EQ(ports.size(), 1u);
    const int port = ports.front();
    const auto page = Harness::Get(port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("澜岳医药信息管理系统"), std::string::npos);

    std::this_thread::sleep_for(3s); // the start sequence loads the page; let the engine paint it
    EXPECT_TRUE(Harness::Screenshot(window->id, Harness::ScreenshotFolder() / "program-window.png"));

    Harness::RequestClose(window->id);
    EXPECT_EQ(program.Wait(30s), std::optional<int>(0)) << program.Stderr();
    EXPECT_EQ(Harness::Get(port, "/").status, -1); // refused: the server went with the window
}

TEST(Program, WithoutItsServerNoWindowAppearsAndTheExitCodeIsNotZero) {
    Harness::ProgramFolder folder("noserver");
    folder.Write("wwwroot/index.html", "<html></html>");
    Harness::Process program(folder.executable, {}, {{"LD_PRELOAD", QUORVEL_FAIL_BIND_LIBRARY}});
    bool sawWindow = false;
    std::optional<int> exit;
    Harness::WaitUntil(
        [&] {
            sawWindow = sawWindow || !Harness::WindowsOf(program.Pid()).empty();
            exit = program.Wait(0ms);
            return exit.has_value();
        },
        30s);
    ASSERT_TRUE(exit);
    EXPECT_NE(*exit, 0);
    EXPECT_FALSE(sawWindow);
    EXPECT_NE(program.Stderr().find("server"), std::string::npos) << program.Stderr();
}

// A listening socket of our own, to see whether anybody ever comes.
struct Witness {
    Witness() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 16);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Witness() { close(fd); }
    bool SomebodyCame() const {
        const int c = accept(fd, nullptr, nullptr);
        if (c < 0)
            return false;
        close(c);
        return true;
    }
    int fd = -1;
    int port = 0;
};

TEST(Program, ASecondInstanceSaysSoForThreeSecondsAndEndsWithZero) {
    const std::string appCode = "QuorvelSecondInstance" + std::to_string(getpid());
    Harness::ProgramFolder first("first");
    first.Write("wwwroot/index.html", "<html><body>first</body></html>");
    first.Write("UpgradeConfig.xml", "<Config><AppCode>" + appCode + "</AppCode></Config>");
    Harness::Process running(first.executable, {});
    ASSERT_TRUE(Harness::WaitForWindow(running.Pid(), Title, 60s)) << running.Stderr();

    Harness::ProgramFolder second("second");
    second.Write("wwwroot/index.html", "<html><body>second</body></html>");
    // The service is never asked: the rule needs no answer when LimitType is 1.
    second.Write("UpgradeConfig.xml", "<Config><AppCode>" + appCode +
                                          "</AppCode><UpgradeUrl>http://127.0.0.1:9/api</UpgradeUrl>"
                                          "<LimitType>1</LimitType></Config>");
    Witness startAddress;
    Harness::Process program(second.executable, {"http://127.0.0.1:" + std::to_string(startAddress.port) + "/"});
    const auto dialog = Harness::WaitForWindow(program.Pid(), "提示", 60s);
    ASSERT_TRUE(dialog) << program.Stderr();
    const auto shownAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(700ms);
    const auto main = Harness::WaitForWindow(program.Pid(), Title, 1s);
    ASSERT_TRUE(main);
    EXPECT_TRUE(Harness::Screenshot(main->id, Harness::ScreenshotFolder() / "program-second-instance.png"));

    const auto exit = program.Wait(15s);
    const auto shownFor = std::chrono::steady_clock::now() - shownAt;
    EXPECT_EQ(exit, std::optional<int>(0)) << program.Stderr();
    EXPECT_GE(shownFor, 2500ms);
    EXPECT_LE(shownFor, 6s);
    EXPECT_FALSE(startAddress.SomebodyCame());
    EXPECT_NE(second.Read("logs/upgrade.log").find("单实例检测到重复运行"), std::string::npos);

    // The first one is untouched and still serves.
    EXPECT_FALSE(running.Wait(0ms));
    const auto window = Harness::WaitForWindow(running.Pid(), Title, 1s);
    ASSERT_TRUE(window);
    Harness::RequestClose(window->id);
    EXPECT_EQ(running.Wait(30s), std::optional<int>(0));
}

} // namespace
