// The real executable opening its window under a window manager on screens of several sizes and scales: the
// whole window, frame included, centred on the screen and on it, shrunk only where the screen is too small;
// on the monitor with the pointer where there are several.
#include "Harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace Harness {

std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

} // namespace Harness

namespace {

const std::string Title = "澜岳医药信息管理系统";

using Harness::WindowManager;

std::string ScaleText(double scale) {
    std::ostringstream text;
    text << scale;
    return text.str();
}

bool Inside(const Harness::Rect& inner, const Harness::Rect& outer) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// The program started on display with a page that shows its edges, and its window once shown.
struct Started {
    Started(const std::string& name, const std::string& display, double scale) : folder("fit-" + name) {
        folder.Write("UpgradeConfig.xml",
                     "<Config><AppCode>QuorvelFit" + name + std::to_string(getpid()) + "</AppCode></Config>");
        folder.Write("wwwroot/index.html", "<!doctype html><html><body style=\"margin: 0; border: 4px solid red;"
                                           " box-sizing: border-box; height: 100vh\">edge to edge</body></html>");
        program = std::make_unique<Harness::Process>(
            folder.executable, std::vector<std::string>{},
            std::map<std::string, std::string>{{"DISPLAY", display}, {"QT_SCALE_FACTOR", ScaleText(scale)}});
        window = Harness::WaitForWindow(program->Pid(), Title, 60s, display);
    }

    Harness::ProgramFolder folder;
    std::unique_ptr<Harness::Process> program;
    std::optional<Harness::WindowInfo> window;
};

// Where the window is once the window manager has framed it. A manager that tells the frame before the first
// show has nothing to correct: the first sight is the place. One that does not gets the place corrected once
// its frame is there, at once: within a second.
Harness::Placement Settled(unsigned long window, const std::string& display, WindowManager manager,
                           const Harness::Rect& screen) {
    Harness::Placement placement = Harness::PlacementOf(window, display);
    if (manager == WindowManager::Twm)
        Harness::WaitUntil(
            [&] {
                placement = Harness::PlacementOf(window, display);
                return Inside(placement.frame, screen);
            },
            1s);
    return placement;
}

struct Screen {
    const char* name;
    int width, height;
    double scale; // Qt's QT_SCALE_FACTOR: device pixels per unit of the window's 1280 by 800
    WindowManager manager;
};

void PrintTo(const Screen& s, std::ostream* out) {
    *out << s.name;
}

struct WindowFit : testing::TestWithParam<Screen> {};

TEST_P(WindowFit, TheWholeWindowOpensCentredOnTheScreenAndInsideIt) {
    const Screen& screen = GetParam();
    const Harness::Rect whole{0, 0, screen.width, screen.height};
    Harness::ManagedScreen display(screen.width, screen.height, screen.manager);
    Started started(screen.name, display.display, screen.scale);
    ASSERT_TRUE(started.window) << started.program->Stderr();
    // As the user first sees it; it must still be there once the page has loaded, not put right later.
    const Harness::Placement first = Settled(started.window->id, display.display, screen.manager, whole);
    std::this_thread::sleep_for(3s);
    const auto shown = Harness::WaitForWindow(started.program->Pid(), Title, 10s, display.display);
    ASSERT_TRUE(shown);
    const Harness::Placement placement = Harness::PlacementOf(shown->id, display.display);
    EXPECT_EQ(placement.frame, first.frame);
    EXPECT_EQ(placement.client, first.client);

    const Harness::Rect& frame = placement.frame;
    const Harness::Rect& client = placement.client;
    SCOPED_TRACE(testing::Message() << "frame " << frame << ", page area " << client);
    if (screen.manager == WindowManager::None)
        EXPECT_EQ(frame, client);
    else
        EXPECT_GT(frame.height, client.height); // a title bar at all, or the rest proves nothing
    EXPECT_GE(frame.y, 0);                      // the title bar's top
    EXPECT_GE(frame.x, 0);
    EXPECT_LE(frame.x + frame.width, screen.width);
    EXPECT_LE(frame.y + frame.height, screen.height);
    EXPECT_NEAR(frame.x + frame.width / 2, screen.width / 2, 2);
    EXPECT_NEAR(frame.y + frame.height / 2, screen.height / 2, 2);
    // The wanted size where it fits; else, in that direction alone, what the frame leaves. At a scale other
    // than 1 a page area of whole units starts and ends only on the pixels that units land on, which may
    // leave a pixel or two free beside the frame.
    const int decorationWidth = frame.width - client.width;
    const int decorationHeight = frame.height - client.height;
    const double slack = 2 * std::ceil(screen.scale - 1);
    EXPECT_NEAR(client.width, std::min(1280 * screen.scale, double(screen.width - decorationWidth)), slack);
    EXPECT_NEAR(client.height, std::min(800 * screen.scale, double(screen.height - decorationHeight)), slack);
    EXPECT_FALSE(placement.maximised);

    EXPECT_TRUE(Harness::Screenshot(
        shown->id, Harness::ScreenshotFolder() / ("fit-" + std::string(screen.name) + ".png"), display.display));

    // Brought back from minimised, the window is where it was: nothing places it again.
    if (screen.manager != WindowManager::None) {
        Harness::Minimise(shown->id, display.display);
        ASSERT_TRUE(Harness::WaitUntil(
            [&] {
                for (const auto& w : Harness::WindowsOf(started.program->Pid(), display.display))
                    if (w.title == Title && w.mapped)
                        return false;
                return true;
            },
            10s));
        Harness::Restore(shown->id, display.display);
        ASSERT_TRUE(Harness::WaitForWindow(started.program->Pid(), Title, 10s, display.display));
        std::this_thread::sleep_for(1s);
        const Harness::Placement restored = Harness::PlacementOf(shown->id, display.display);
        EXPECT_EQ(restored.frame, frame);
        EXPECT_EQ(restored.client, client);
    }

    Harness::RequestClose(shown->id, display.display);
    EXPECT_EQ(started.program->Wait(30s), std::optional<int>(0)) << started.program->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowFit,
                         testing::Values(Screen{"Laptop1366x768", 1366, 768, 1, WindowManager::Openbox},
                                         Screen{"Small1024x768", 1024, 768, 1, WindowManager::Openbox},
                                         Screen{"Large1920x1080", 1920, 1080, 1, WindowManager::Openbox},
                                         Screen{"Large1920x1080AtScale2", 1920, 1080, 2, WindowManager::Openbox},
                                         Screen{"Laptop1366x768AtScale1_25", 1366, 768, 1.25, WindowManager::Openbox},
                                         Screen{"Laptop1366x768AtScale1_5", 1366, 768, 1.5, WindowManager::Openbox},
                                         Screen{"Small1024x768AtScale1_5", 1024, 768, 1.5, WindowManager::Openbox},
                                         Screen{"Laptop1366x768AtScale1_75", 1366, 768, 1.75, WindowManager::Openbox},
                                         Screen{"Laptop1366x768UnderTwm", 1366, 768, 1, WindowManager::Twm},
                                         Screen{"Small1024x768UnderTwm", 1024, 768, 1, WindowManager::Twm},
                                         Screen{"Laptop1366x768WithoutManager", 1366, 768, 1, WindowManager::None}),
                         [](const testing::TestParamInfo<Screen>& info) { return std::string(info.param.name); });

// Two monitors side by side on one screen: a 1366 by 768 one at the left, and the primary one of 1920 by
// 1080 at the right.
struct Monitors {
    const char* name;
    int pointerX;        // where the pointer is at start
    Harness::Rect shows; // the monitor the window opens on: the pointer's
    double scale;
};

void PrintTo(const Monitors& m, std::ostream* out) {
    *out << m.name;
}

struct WindowFitOnMonitors : testing::TestWithParam<Monitors> {};

TEST_P(WindowFitOnMonitors, TheWindowOpensCentredOnTheMonitorWithThePointer) {
    const Monitors& monitors = GetParam();
    Harness::ManagedScreen display(1366 + 1920, 1080, WindowManager::Openbox,
                                   {{"left", 0, 0, 1366, 768, false}, {"right", 1366, 0, 1920, 1080, true}});
    // Qt takes each RandR monitor for a screen.
    ASSERT_EQ(Harness::MonitorsOf(display.display).size(), 2u);
    Harness::MovePointer(monitors.pointerX, 500, display.display);
    Started started(monitors.name, display.display, monitors.scale);
    ASSERT_TRUE(started.window) << started.program->Stderr();
    const Harness::Placement first = Harness::PlacementOf(started.window->id, display.display);
    std::this_thread::sleep_for(3s);
    const Harness::Placement placement = Harness::PlacementOf(started.window->id, display.display);
    EXPECT_EQ(placement.frame, first.frame);

    const Harness::Rect& frame = placement.frame;
    const Harness::Rect& on = monitors.shows;
    SCOPED_TRACE(testing::Message() << "frame " << frame << ", page area " << placement.client);
    EXPECT_TRUE(Inside(frame, on));
    EXPECT_NEAR(frame.x + frame.width / 2, on.x + on.width / 2, 2);
    EXPECT_NEAR(frame.y + frame.height / 2, on.y + on.height / 2, 2);
    EXPECT_TRUE(Harness::Screenshot(started.window->id,
                                    Harness::ScreenshotFolder() / ("fit-" + std::string(monitors.name) + ".png"),
                                    display.display));

    Harness::RequestClose(started.window->id, display.display);
    EXPECT_EQ(started.program->Wait(30s), std::optional<int>(0)) << started.program->Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    TwoMonitors, WindowFitOnMonitors,
    testing::Values(Monitors{"PointerOnThePrimaryAtTheRight", 2300, {1366, 0, 1920, 1080}, 1},
                    Monitors{"PointerOnTheLeft", 300, {0, 0, 1366, 768}, 1},
                    Monitors{"PointerOnThePrimaryAtTheRightAtScale1_5", 2300, {1366, 0, 1920, 1080}, 1.5}),
    [](const testing::TestParamInfo<Monitors>& info) { return std::string(info.param.name); });

} // namespace
