/*
 * Test support for running the built program under X: it reuses or starts an Xvfb display, can
 * split it into RandR monitors and put a window manager on it, launches programs with a prepared
 * environment and a stderr file, and inspects or drives their windows through Xlib, xdotool and
 * client messages. Xlib connections are cached by display name in one locked map, so every helper
 * on a display shares one connection until Disconnect, which has to run before that display's
 * server stops. It also runs a Python update service from written routes, finds free and listening
 * loopback ports and sends plain HTTP GETs.
 */
#include "Harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

// The test process's environment, passed on to spawned children.
extern char** environ;

namespace fs = std::filesystem;

namespace Harness {
namespace {

// Set only when EnsureDisplay starts its own Xvfb; a DISPLAY taken from the environment leaves it
// at -1, so StopXvfb then does nothing.
pid_t xvfbPid = -1;

void StopXvfb() {
    if (xvfbPid > 0) {
        kill(xvfbPid, SIGTERM);
        waitpid(xvfbPid, nullptr, 0);
    }
}

std::string RuntimeFolder() {
    // Made once per process on first use and kept for its whole life; it is given mode 0700
    // because it serves as XDG_RUNTIME_DIR, which is meant to be private to its user.
    static std::string folder = [] {
        char pattern[] = "/tmp/quorvel-runtime-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made)
            throw std::runtime_error("mkdtemp failed");
        chmod(made, 0700);
        return std::string(made);
    }();
    return folder;
}

// Windows of other processes come and go while we look at them: an X error about one is no failure.
int IgnoreXError(Display*, XErrorEvent*) {
    return 0;
}

// Guards the map below, one Display per display name, opened on the first Connect and reused by
// every helper until Disconnect.
std::mutex connectionsLock;
std::map<std::string, Display*> connections;

// Without a name this is EnsureDisplay's display, so the first call may start an Xvfb.
Display* Connect(const std::string& name = EnsureDisplay()) {
    std::lock_guard lock(connectionsLock);
    Display*& display = connections[name];
    if (!display) {
        // The handler is process-wide and applies to every connection, so an X error no longer
        // ends the process as Xlib's default handler does.
        XSetErrorHandler(IgnoreXError);
        display = XOpenDisplay(name.c_str());
        if (!display)
            throw std::runtime_error("cannot open display " + name);
    }
    return display;
}

// Before the display goes: Xlib ends the process when a server it is connected to disappears.
void Disconnect(const std::string& name) {
    std::lock_guard lock(connectionsLock);
    if (const auto found = connections.find(name); found != connections.end()) {
        XCloseDisplay(found->second);
        connections.erase(found);
    }
}

std::string Utf8Property(Display* d, Window w, const char* name) {
    // Reads up to 4096 32-bit units as UTF8_STRING; a missing property, or one of another type,
    // gives the empty string.
    Atom prop = XInternAtom(d, name, False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string result;
    if (XGetWindowProperty(d, w, prop, 0, 4096, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        result.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return result;
}

long CardinalProperty(Display* d, Window w, const char* name) {
    Atom prop = XInternAtom(d, name, False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // -1 means no value: the property is missing, is not CARDINAL or is empty.
    long value = -1;
    if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data) {
        // Xlib hands back format-32 items as long-sized values, hence the read through unsigned
        // long.
        if (count == 1)
            value = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return value;
}

// Each descriptor link under /proc/<pid>/fd that reads "socket:[12345]" adds 12345: substr(8)
// leaves "12345]" and stoul stops at the bracket.
std::set<unsigned long> SocketInodesOf(int pid) {
    std::set<unsigned long> inodes;
    const fs::path fdFolder = fs::path("/proc") / std::to_string(pid) / "fd";
    // With an error code, a process or descriptor that vanishes mid-walk gives fewer inodes rather
    // than an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fdFolder, ec)) {
        const auto target = fs::read_symlink(entry.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(std::stoul(target.substr(8)));
    }
    return inodes;
}

} // namespace

namespace {

// An Xvfb with one screen of size (such as "1920x1080") at a number of our own, away from xvfb-run's 99 and
// from the low numbers others scan first; its process goes into pid.
std::string StartXvfb(const std::string& size, pid_t& pid) {
    // Numbers start at 200 plus the pid modulo 300, so concurrent test processes tend to try
    // different ones: pid 1234 starts at 234 and may go up to 519. A lock file marks a number as
    // taken.
    for (int n = 200 + getpid() % 300; n < 520; ++n) {
        if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            continue;
        // With -displayfd, Xvfb writes its display number and a newline to this pipe once it
        // accepts clients, so the read below also waits until the server is ready.
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        const std::string fdText = std::to_string(fds[1]);
        std::vector<std::string> args{
            "Xvfb", ":" + std::to_string(n), "-displayfd", fdText, "-screen", "0", size + "x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child closes the read end and sends its stderr to /dev/null; the write end stays
        // open in it for -displayfd.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write end so that the read below sees end of file if Xvfb exits
        // without writing.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error("cannot start Xvfb");
        }
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        // No number, or a child that has already exited or cannot be waited on, means reaping it
        // and trying the next number.
        if (number.empty() || waitpid(pid, nullptr, WNOHANG) != 0) {
            waitpid(pid, nullptr, 0);
            pid = -1;
            continue;
        }
        return ":" + std::to_string(n);
    }
    throw std::runtime_error("no display could be started");
}

// SIGTERM then a blocking wait, so the process is reaped before the caller goes on.
void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Starts a window manager on display, quiet, and gives its process.
pid_t StartManager(const std::string& display, const char* program) {
    // The child gets the caller's environment with DISPLAY replaced, so it runs on this display
    // whatever the test process's DISPLAY is, and its stdout and stderr go to /dev/null.
    const std::string variable = "DISPLAY=" + display;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0)
            envp.push_back(*e);
    envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    std::string name = program;
    char* argv[] = {name.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error(std::string("cannot start ") + program + " (scripts/setup test installs it)");
    return pid;
}

// Starts openbox on display and waits until it manages the screen.
pid_t StartOpenbox(const std::string& display) {
    const pid_t pid = StartManager(display, "openbox");
    // It is managing the screen once it has named itself on the root window.
    Display* d = Connect(display);
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const bool up = WaitUntil(
        [&] {
            Atom type;
            int format;
            unsigned long count = 0, after;
            unsigned char* data = nullptr;
            XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                               &data);
            if (data)
                XFree(data);
            // Count stays 0 until the manager has set the property on the root window.
            return count == 1;
        },
        std::chrono::seconds(20));
    if (!up)
        throw std::runtime_error("openbox did not take the screen");
    return pid;
}

// Starts twm on display and waits until it manages the screen: it names itself nowhere, but it has taken the
// root window's substructure redirection, which only a window manager holds.
pid_t StartTwm(const std::string& display) {
    const pid_t pid = StartManager(display, "twm");
    Display* d = Connect(display);
    const bool up = WaitUntil(
        [&] {
            XWindowAttributes root;
            return XGetWindowAttributes(d, DefaultRootWindow(d), &root) &&
                   (root.all_event_masks & SubstructureRedirectMask) != 0;
        },
        std::chrono::seconds(20));
    if (!up)
        throw std::runtime_error("twm did not take the screen");
    return pid;
}

// Runs a shell command and returns all of its stdout; a failed popen gives the empty string and
// the exit status is not looked at.
std::string Run(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

// Splits the screen into RandR monitors. The first takes Xvfb's one output, "screen", so that the monitor
// the server makes of that output goes; the others have none.
void SetMonitors(const std::string& display, const std::vector<Monitor>& monitors) {
    // Millimetres at 96 pixels per inch, pixels × 25.4 / 96 in integers: 1920 gives 508, 1080
    // gives 285.
    const auto millimetres = [](int pixels) { return std::to_string(pixels * 254 / 960); };
    for (size_t i = 0; i < monitors.size(); ++i) {
        const Monitor& m = monitors[i];
        const std::string geometry = std::to_string(m.width) + "/" + millimetres(m.width) + "x" +
                                     std::to_string(m.height) + "/" + millimetres(m.height) + "+" +
                                     std::to_string(m.x) + "+" + std::to_string(m.y);
        // A leading * marks the primary monitor; a 1366x768 monitor at the origin reads
        // 1366/361x768/203+0+0.
        const std::string line = "DISPLAY='" + display + "' xrandr --setmonitor '" + (m.primary ? "*" : "") + m.name +
                                 "' " + geometry + " " + (i == 0 ? "screen" : "none") + " >/dev/null";
        if (std::system(line.c_str()) != 0)
            throw std::runtime_error("xrandr failed (scripts/setup test installs it): " + line);
    }
    // Checked once all are set: any count other than the one asked for means the server did not
    // take them.
    if (MonitorsOf(display).size() != monitors.size())
        throw std::runtime_error("the monitors were not taken on " + display);
}

} // namespace

// Decided once per process: a non-empty DISPLAY is used as it is; otherwise a 1920x1080 Xvfb is
// started, DISPLAY is set for this process and its children, and the server is stopped at exit.
std::string EnsureDisplay() {
    static std::once_flag once;
    static std::string display;
    std::call_once(once, [] {
        if (const char* given = std::getenv("DISPLAY"); given && *given) {
            display = given;
            return;
        }
        display = StartXvfb("1920x1080", xvfbPid);
        setenv("DISPLAY", display.c_str(), 1);
        std::atexit(StopXvfb);
    });
    return display;
}

// Starts openbox on the shared display at most once; the static pid turns later calls into no-ops,
// and the exit handler stops it.
void StartWindowManager() {
    static pid_t openbox = -1;
    if (openbox > 0)
        return;
    openbox = StartOpenbox(EnsureDisplay());
    std::atexit([] { Stop(openbox); });
}

ManagedScreen::ManagedScreen(int width, int height, WindowManager kind, const std::vector<Monitor>& monitors) {
    display = StartXvfb(std::to_string(width) + "x" + std::to_string(height), xvfb);
    // Any failure below closes the connection, then the server, and rethrows, so no Xvfb outlives
    // a constructor that throws.
    try {
        // Connected first: the server starts afresh, monitors lost, whenever its last client has gone.
        Connect(display);
        if (!monitors.empty())
            SetMonitors(display, monitors);
        if (kind == WindowManager::Openbox)
            manager = StartOpenbox(display);
        else if (kind == WindowManager::Twm)
            manager = StartTwm(display);
    } catch (...) {
        Disconnect(display);
        Stop(xvfb);
        throw;
    }
}

// The connection goes first, for the reason Disconnect gives, then the manager, then the Xvfb it
// ran on.
ManagedScreen::~ManagedScreen() {
    Disconnect(display);
    if (manager > 0)
        Stop(manager);
    Stop(xvfb);
}

std::vector<std::string> MonitorsOf(const std::string& display) {
    // Lines such as " 0: *right 1920/508x1080/286+1366+0  screen" after a count.
    std::vector<std::string> names;
    std::istringstream lines(Run("DISPLAY='" + display + "' xrandr --listmonitors 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string number, name;
        // Only lines whose first word is digits followed by a colon count, which skips the
        // "Monitors: N" line.
        if (!(words >> number >> name) || number.size() < 2 || number.back() != ':' ||
            !std::all_of(number.begin(), number.end() - 1, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // The + and * flags are stripped: "*right" comes back as "right".
        while (!name.empty() && (name.front() == '+' || name.front() == '*'))
            name.erase(0, 1);
        names.push_back(name);
    }
    return names;
}

// XSync returns only after the server has applied the warp.
void MovePointer(int x, int y, const std::string& display) {
    Display* d = Connect(display);
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
}

namespace {

// Runs "xdotool <command> <window>" on the given display through the shell; any non-zero status
// throws with the command line.
void XdoTool(const std::string& command, unsigned long window, const std::string& display) {
    const std::string line = "DISPLAY='" + display + "' xdotool " + command + " " + std::to_string(window);
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error("xdotool failed: " + line);
}

// True when the root's _NET_SUPPORTED list, read up to 4096 atoms, holds request; no manager or no
// list gives false.
bool ManagerSupports(const std::string& display, const char* request) {
    Display* d = Connect(display);
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTED", False), 0, 4096, False, XA_ATOM,
                           &type, &format, &count, &after, &data) == Success &&
        data) {
        const Atom wanted = XInternAtom(d, request, False);
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        found = std::find(atoms, atoms + count, wanted) != atoms + count;
        XFree(data);
    }
    return found;
}

} // namespace

void Minimise(unsigned long window, const std::string& display) {
    XdoTool("windowminimize", window, display);
}

void Restore(unsigned long window, const std::string& display) {
    // xdotool's windowactivate asks the manager through _NET_ACTIVE_WINDOW, so without that
    // support the window is only mapped.
    XdoTool(ManagerSupports(display, "_NET_ACTIVE_WINDOW") ? "windowactivate" : "windowmap", window, display);
}

// Under QUORVEL_BINARY_DIR, or under the working folder when it is unset; created if missing on
// each call.
fs::path ScreenshotFolder() {
    const char* binary = std::getenv("QUORVEL_BINARY_DIR");
    fs::path folder = fs::path(binary ? binary : ".") / "screenshots";
    fs::create_directories(folder);
    return folder;
}

// Each instance gets a fresh folder in /tmp with the built executable and an empty wwwroot; a hard
// link avoids a copy, and copying is the fallback when linking fails, for example across file
// systems.
ProgramFolder::ProgramFolder(const std::string& name) {
    const char* binary = std::getenv("QUORVEL_BINARY_DIR");
    if (!binary)
        throw std::runtime_error("QUORVEL_BINARY_DIR is not set");
    const fs::path built = fs::path(binary) / "src/App/Quorvel";
    char pattern[256];
    std::snprintf(pattern, sizeof pattern, "/tmp/quorvel-%s-XXXXXX", name.c_str());
    const char* made = mkdtemp(pattern);
    if (!made)
        throw std::runtime_error("mkdtemp failed");
    root = made;
    executable = root / "Quorvel";
    std::error_code ec;
    fs::create_hard_link(built, executable, ec);
    if (ec)
        fs::copy_file(built, executable);
    fs::create_directories(root / "wwwroot");
}

// Removes the whole folder and ignores errors, so the test's files go with the object.
ProgramFolder::~ProgramFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
}

// Parent folders are made first, and an existing file is truncated and replaced.
void ProgramFolder::Write(const fs::path& relative, const std::string& content) const {
    const fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as the empty string.
std::string ProgramFolder::Read(const fs::path& relative) const {
    std::ifstream in(root / relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Process::Process(const fs::path& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& extra) {
    // The environment is the caller's, then DISPLAY from EnsureDisplay unless extra names one, the
    // sandbox switch, a private runtime folder and no QT_QPA_PLATFORM, then extra last, so extra
    // wins over all of these.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos)
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    if (!extra.count("DISPLAY"))
        env["DISPLAY"] = EnsureDisplay();
    env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
    env["XDG_RUNTIME_DIR"] = RuntimeFolder();
    env.erase("QT_QPA_PLATFORM");
    for (const auto& [k, v] : extra)
        env[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : env)
        envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envText)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    // argv[0] is the program's path, followed by args.
    std::vector<std::string> argText{program.string()};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argText)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // Stderr goes to a file beside the program, named by this test's pid and a clock reading so
    // that each start gets its own; stdout goes to /dev/null.
    stderrPath = program.parent_path() / ("stderr-" + std::to_string(getpid()) + "-" +
                                          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn rather than posix_spawnp: program must be a path, since it is not looked up on
    // PATH.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
}

// Kill does nothing once the exit status is known.
Process::~Process() {
    Kill();
}

// Polls every 20 ms until the child exits or limit passes. The status is cached, so later calls
// return it at once, and death by a signal reads as 128 plus its number: 137 for SIGKILL.
std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
    if (status)
        return status;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int raw = 0;
        const pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status;
        }
        if (std::chrono::steady_clock::now() > end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// SIGKILL, then up to ten seconds of waiting so that the child is reaped; nothing happens once it
// has been seen to exit.
void Process::Kill() {
    if (pid > 0 && !status) {
        kill(pid, SIGKILL);
        Wait(std::chrono::seconds(10));
    }
}

// What the child has written to stderr so far, read afresh from the file on each call.
std::string Process::Stderr() const {
    std::ifstream in(stderrPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes answers to routes.json in the program folder and starts the Python service on an unused
// loopback port with the routes, record and port; the service is killed with this object through
// Process's destructor.
UpdateService::UpdateService(const ProgramFolder& folder, const std::string& answers)
    : port(UnusedPort()), routes(folder.root / "routes.json"), record(folder.root / "requests.jsonl") {
    std::ofstream(routes) << answers;
    process = std::make_unique<Process>(
        "/usr/bin/env",
        std::vector<std::string>{
            "python3", std::string(std::getenv("QUORVEL_SOURCE_DIR")) + "/tests/support/update_service.py", "--routes",
            routes.string(), "--record", record.string(), "--port", std::to_string(port)});
}

UpdateService::~UpdateService() = default;

std::string UpdateService::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Counts each occurrence of "path": " followed by path in the record, and each search resumes
// after the last match; the path is matched as a prefix, so Seen("/a") also counts requests for
// "/ab".
size_t UpdateService::Seen(const std::string& path) const {
    std::ifstream in(record, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    const std::string what = "\"path\": \"" + path;
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

namespace {

// The windows below w that carry _NET_WM_PID: the root's children, or under a window manager the
// children of its frames.
void ClientWindows(Display* d, Window w, int depth, std::vector<Window>& found) {
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count))
        return;
    for (unsigned int i = 0; i < count; ++i) {
        // A window with a pid is taken and not searched further; others are descended into while
        // depth is above 1, so depth 3 reaches three levels below w.
        if (CardinalProperty(d, children[i], "_NET_WM_PID") >= 0)
            found.push_back(children[i]);
        else if (depth > 1)
            ClientWindows(d, children[i], depth - 1, found);
    }
    if (children)
        XFree(children);
}

} // namespace

std::vector<WindowInfo> WindowsOf(int pid, const std::string& display) {
    Display* d = Connect(display);
    std::vector<WindowInfo> result;
    // XSync first, so the tree reflects every request already sent on this connection.
    XSync(d, False);
    std::vector<Window> clients;
    ClientWindows(d, DefaultRootWindow(d), 3, clients);
    for (const Window w : clients) {
        // Windows of other processes are dropped, and so are windows with an empty or missing
        // _NET_WM_NAME.
        if (CardinalProperty(d, w, "_NET_WM_PID") != pid)
            continue;
        WindowInfo info;
        info.id = w;
        info.title = Utf8Property(d, w, "_NET_WM_NAME");
        if (info.title.empty())
            continue;
        XWindowAttributes attributes;
        // Position is relative to the parent, so under a window manager it lies within the frame;
        // mapped means viewable.
        if (XGetWindowAttributes(d, w, &attributes)) {
            info.x = attributes.x;
            info.y = attributes.y;
            info.width = attributes.width;
            info.height = attributes.height;
            info.mapped = attributes.map_state == IsViewable;
        }
        result.push_back(info);
    }
    return result;
}

std::optional<WindowInfo> WaitForWindow(int pid, const std::string& title, std::chrono::milliseconds limit,
                                        const std::string& display) {
    std::optional<WindowInfo> found;
    // Rescans pid's windows on each poll until one is viewable with exactly this title; the last
    // match in a scan wins, and the result stays empty if none appears within the limit.
    WaitUntil(
        [&] {
            for (const auto& w : WindowsOf(pid, display))
                if (w.mapped && w.title == title)
                    found = w;
            return found.has_value();
        },
        limit);
    return found;
}

Placement PlacementOf(unsigned long window, const std::string& display) {
    Display* d = Connect(display);
    XSync(d, False);
    Placement placement;
    const Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    Window child;
    // The client's origin in root coordinates; if either call fails, the whole placement keeps its
    // defaults.
    if (!XGetWindowAttributes(d, window, &a) ||
        !XTranslateCoordinates(d, window, root, 0, 0, &placement.client.x, &placement.client.y, &child))
        return placement;
    placement.client.width = a.width;
    placement.client.height = a.height;
    // The frame is the window manager's window that holds ours: the ancestor just below the root.
    Window frame = window;
    // Climbs parents until the one whose parent is the root; with no window manager, that is the
    // window itself.
    for (;;) {
        Window rootOfTree, parent;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d, frame, &rootOfTree, &parent, &children, &count))
            return placement;
        if (children)
            XFree(children);
        if (parent == root)
            break;
        frame = parent;
    }
    if (XGetWindowAttributes(d, frame, &a))
        placement.frame = {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};

    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    // Up to 64 state atoms; either maximised direction alone makes maximised true.
    if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        const auto* states = reinterpret_cast<const Atom*>(data);
        const Atom horizontal = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
        const Atom vertical = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
        for (unsigned long i = 0; i < count; ++i)
            placement.maximised = placement.maximised || states[i] == horizontal || states[i] == vertical;
        XFree(data);
    }
    return placement;
}

// Sends the WM_PROTOCOLS message carrying WM_DELETE_WINDOW that a window manager sends for its
// close button, so the program handles a normal close; XFlush sends it without waiting on the
// server.
void RequestClose(unsigned long window, const std::string& display) {
    Display* d = Connect(display);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &e);
    XFlush(d);
}

bool Screenshot(unsigned long window, const fs::path& file, const std::string& display) {
    // One picture at a time: import grabs the server while it reads.
    static std::mutex one;
    std::lock_guard lock(one);
    // From the screen, so that dialogs over the window are in the picture too; other tests may share the
    // display, so this window and then its dialogs are raised above theirs first.
    Display* d = Connect(display);
    XRaiseWindow(d, window);
    // The window's pid finds its other mapped windows, such as dialogs, and raising them after it
    // puts them on top.
    const long pid = CardinalProperty(d, window, "_NET_WM_PID");
    for (const auto& other : WindowsOf(static_cast<int>(pid), display))
        if (other.id != window && other.mapped)
            XRaiseWindow(d, other.id);
    XSync(d, False);
    // Gives the raised windows time to be drawn before the capture.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    XWindowAttributes a;
    Window child;
    int x = 0, y = 0;
    if (!XGetWindowAttributes(d, window, &a) ||
        !XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child))
        return false;
    // The crop is the client area in root coordinates as WxH+X+Y: 800x600+10+30 for an 800x600
    // window at (10, 30).
    const std::string crop =
        std::to_string(a.width) + "x" + std::to_string(a.height) + "+" + std::to_string(x) + "+" + std::to_string(y);
    const std::string command =
        "DISPLAY='" + display + "' import -window root -crop " + crop + " '" + file.string() + "' 2>/dev/null";
    // Success needs a zero exit status and the file to exist.
    return std::system(command.c_str()) == 0 && fs::exists(file);
}

// Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back.
int UnusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd); // nobody listens there now
    return ntohs(a.sin_port);
}

// Keeps only rows whose inode belongs to pid, in state 0A and on local address 0100007F; the port
// after the colon is hex, so 1F90 gives 8080.
std::vector<int> ListeningPorts(int pid) {
    const auto inodes = SocketInodesOf(pid);
    std::vector<int> ports;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line); // header
    while (std::getline(tcp, line)) {
        std::istringstream s(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The inode is the tenth column; the columns before it are read only to step over them.
        s >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state != "0A" || !inodes.count(inode))
            continue;
        const auto colon = local.find(':');
        if (local.substr(0, colon) != "0100007F")
            continue;
        ports.push_back(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
    return ports;
}

// One HTTP/1.1 request with Connection: close, read until the server closes; a refused connection
// leaves the response at its defaults.
Response Get(int port, const std::string& path) {
    Response response;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return response;
    }
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test process.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buffer[65536];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        raw.append(buffer, static_cast<size_t>(n));
    close(fd);
    // The status is the three characters after "HTTP/1.x ": "HTTP/1.1 200 OK" gives 200. The body
    // is everything after the first blank line.
    if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() > 12)
        response.status = std::stoi(raw.substr(9, 3));
    const auto split = raw.find("\r\n\r\n");
    if (split != std::string::npos)
        response.body = raw.substr(split + 4);
    return response;
}

} // namespace Harness
