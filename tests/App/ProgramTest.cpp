// The real executable started from a prepared folder, seen from outside: its window, its server, its exit.
#include "Harness.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string Title = "澜岳医药信息管理系统";

TEST(Program, ShowsItsWindowServesAndStopsWhenTheWindowCloses) {
    Harness::ProgramFolder folder("window");
    folder.Write("wwwroot/index.html", "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
                                       "<body><h1>窗口测试 window test</h1></body></html>");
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
    EXPECT_NE(page.body.find("窗口测试"), std::string::npos);

    std::this_thread::sleep_for(2s); // let the engine paint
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

} // namespace
