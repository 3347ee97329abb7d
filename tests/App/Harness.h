#pragma once

// What the whole-program tests need: a display (the one given, or an Xvfb of our own), the real executable
// started from a prepared folder, its windows seen through X11, its listening ports and plain HTTP requests.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Harness {

// DISPLAY for the children: the inherited one, else an Xvfb started once and stopped at exit.
std::string EnsureDisplay();

// Starts openbox on that display, once, and waits until it manages the screen; stopped at exit.
void StartWindowManager();

// openbox answers a window's request for its frame before the window is shown; twm puts a title bar on a
// window without telling it beforehand.
enum class WindowManager { Openbox, Twm, None };

// A RandR monitor: part of the screen that clients such as Qt take for a screen of its own.
struct Monitor {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
};

// A display of its own with one screen of the given size, split into monitors where some are given, and
// managed by the given window manager, for as long as this lives.
struct ManagedScreen {
    ManagedScreen(int width, int height, WindowManager manager = WindowManager::Openbox,
                  const std::vector<Monitor>& monitors = {});
    ~ManagedScreen();
    ManagedScreen(const ManagedScreen&) = delete;
    ManagedScreen& operator=(const ManagedScreen&) = delete;
    std::string display;

private:
    int xvfb = -1;
    int manager = -1;
};
// The names of the RandR monitors of display, as xrandr lists them.
std::vector<std::string> MonitorsOf(const std::string& display);
// Puts the pointer at (x, y) on the root window.
void MovePointer(int x, int y, const std::string& display);
// Asks the window manager to minimise the window, and to bring it back: as a click in a task bar does where
// the manager takes that request, else by mapping the window again, which every manager takes.
void Minimise(unsigned long window, const std::string& display = EnsureDisplay());
void Restore(unsigned long window, const std::string& display = EnsureDisplay());

// Folder for screenshots and logs: <build>/screenshots.
std::filesystem::path ScreenshotFolder();

// A temporary folder laid out like an installed program: the executable (hard-linked) and wwwroot.
struct ProgramFolder {
    explicit ProgramFolder(const std::string& name);
    ~ProgramFolder();
    void Write(const std::filesystem::path& relative, const std::string& content) const;
    std::string Read(const std::filesystem::path& relative) const;
    std::filesystem::path root;
    std::filesystem::path executable;
};

class Process {
public:
    // Starts program with args; environment: ours plus the web engine's needs and extra.
    Process(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& extra = {});
    ~Process();
    int Pid() const { return pid; }
    // The exit code (128 + signal when killed by one), or none when it is still running after the wait.
    std::optional<int> Wait(std::chrono::milliseconds limit);
    void Kill();
    std::string Stderr() const;

private:
    int pid = -1;
    std::optional<int> status;
    std::filesystem::path stderrPath;
};

// The local update service (tests/support/update_service.py), answering by routes (its JSON format) and
// recording every request it gets into the folder.
struct UpdateService {
    UpdateService(const ProgramFolder& folder, const std::string& routes);
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;
    std::string Url(const std::string& path) const;
    // How many requests have come for path.
    size_t Seen(const std::string& path) const;

    int port;
    std::filesystem::path routes, record;

private:
    std::unique_ptr<Process> process;
};

struct WindowInfo {
    unsigned long id = 0;
    std::string title;
    int x = 0, y = 0, width = 0, height = 0;
    bool mapped = false;
};

// Top-level windows of process pid that have a title (_NET_WM_NAME).
std::vector<WindowInfo> WindowsOf(int pid, const std::string& display = EnsureDisplay());
// Waits until pid shows a mapped window with a title; none on time-out.
std::optional<WindowInfo> WaitForWindow(int pid, const std::string& title, std::chrono::milliseconds limit,
                                        const std::string& display = EnsureDisplay());

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};
// Where a window is, in screen coordinates: its own area, the window manager's frame around it (the
// client's area when there is no window manager), and whether it is maximised.
struct Placement {
    Rect client, frame;
    bool maximised = false;
};
Placement PlacementOf(unsigned long window, const std::string& display);
// Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
void RequestClose(unsigned long window, const std::string& display = EnsureDisplay());
// Saves the window's picture as a PNG.
bool Screenshot(unsigned long window, const std::filesystem::path& file, const std::string& display = EnsureDisplay());

// A port on 127.0.0.1 that was free a moment ago and that nobody listens on.
int UnusedPort();
// TCP ports on 127.0.0.1 in LISTEN state held by pid.
std::vector<int> ListeningPorts(int pid);
// The status code of GET path on 127.0.0.1:port and the body; status -1 when the connection is refused.
struct Response {
    int status = -1;
    std::string body;
};
Response Get(int port, const std::string& path);

// Polls condition every 50 ms until it holds or the limit passes.
template <typename F> bool WaitUntil(F condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        struct timespec t {
            0, 50'000'000
        };
        nanosleep(&t, nullptr);
    }
    return true;
}

} // namespace Harness
