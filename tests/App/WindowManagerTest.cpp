// The real executable under a window manager (openbox on a display of this test's own), used as a person
// would: minimising and restoring the window must leave the start sequence and the page alone.
#include "Harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string Title = "澜岳医药信息管理系统";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Up to date: no page package on offer. Any other path counts as the page's beacon.
const std::string Routes = R"({"/api/version": {"text": "{\"Code\":0,\"Data\":{\"Version\":\"1.0.0.0\",)"
                           R"(\"WebVersion\":{\"Id\":0}}}"}, "/seen/first": {"status": 204},)"
                           R"( "/seen/second": {"status": 204}})";

std::string Beacon(const std::string& url) {
    return "<script>addEventListener('load', function () { new Image().src = '" + url +
           "?' + Date.now(); });"
           "</script>";
}

TEST(UnderAWindowManager, MinimisingAndRestoringLeavesTheStartSequenceAndThePageAlone) {
    Harness::ProgramFolder folder("restore");
    Harness::UpdateService service(folder, Routes);
    folder.Write("UpgradeConfig.xml", "<Config><AppCode>QuorvelRestore" + std::to_string(getpid()) +
                                          "</AppCode><UpgradeUrl>" + service.Url("/api/version") +
                                          "</UpgradeUrl></Config>");
    // The start page moves on by itself to a second one, as a user following a link does.
    folder.Write("wwwroot/index.html", "<!doctype html><html><body><h1>first</h1>" +
                                           Beacon(service.Url("/seen/first")) +
                                           "<script>addEventListener('load', function () { setTimeout(function () {"
                                           " location.href = 'second.html'; }, 300); });</script></body></html>");
    folder.Write("wwwroot/second.html",
                 "<!doctype html><html><body style=\"font: 48px sans-serif\"><h1>second page</h1>" +
                     Beacon(service.Url("/seen/second")) + "</body></html>");

    Harness::Process program(folder.executable, {});
    ASSERT_TRUE(Harness::WaitUntil([&] { return service.Seen("/seen/second") == 1; }, 60s)) << program.Stderr();
    std::this_thread::sleep_for(500ms);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto shown = Harness::WaitForWindow(program.Pid(), Title, 10s);
        ASSERT_TRUE(shown) << program.Stderr();
        Harness::Minimise(shown->id);
        ASSERT_TRUE(Harness::WaitUntil(
            [&] {
                for (const auto& w : Harness::WindowsOf(program.Pid()))
                    if (w.title == Title && w.mapped)
                        return false;
                return true;
            },
            10s));
        std::this_thread::sleep_for(500ms);
        Harness::Restore(shown->id);
        ASSERT_TRUE(Harness::WaitForWindow(program.Pid(), Title, 10s));
        std::this_thread::sleep_for(2s); // time for a second run to ask the service and load the start page
    }

    EXPECT_EQ(service.Seen("/api/version"), 1u);
    EXPECT_EQ(service.Seen("/seen/first"), 1u);  // the start page was not loaded again
    EXPECT_EQ(service.Seen("/seen/second"), 1u); // nor the second one reloaded
    EXPECT_EQ(Count(folder.Read("logs/upgrade.log"), "开始检查更新"), 1u) << folder.Read("logs/upgrade.log");
    EXPECT_EQ(Harness::WindowsOf(program.Pid()).size(), 1u); // no dialog either

    const auto window = Harness::WaitForWindow(program.Pid(), Title, 1s);
    ASSERT_TRUE(window);
    EXPECT_TRUE(Harness::Screenshot(window->id, Harness::ScreenshotFolder() / "program-restored.png"));
    Harness::RequestClose(window->id);
    EXPECT_EQ(program.Wait(30s), std::optional<int>(0)) << program.Stderr();
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // A display of our own: a window manager on a shared one would move every other test's windows.
    unsetenv("DISPLAY");
    Harness::EnsureDisplay();
    Harness::StartWindowManager();
    return RUN_ALL_TESTS();
}
