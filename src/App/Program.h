#pragma once

// The process entry and the application builder.

#include <QString>
#include <QStringList>

#include <optional>

class App;

namespace Program {

// The address the main window loads after the update check; set once by Main before the UI starts.
extern std::optional<QString> StartUrl;

// Builder settings of the UI application; StartWithClassicDesktopLifetime creates App, sets it up, shows its
// main window and runs the event loop until the last window has closed. Gives the loop's exit code.
class AppBuilder {
public:
    AppBuilder& UsePlatformDetect();
    AppBuilder& WithInterFont();
    AppBuilder& LogToTrace(QtMsgType level);
    int StartWithClassicDesktopLifetime(const QStringList& args);

private:
    bool interFont = false;
    std::optional<QtMsgType> traceLevel;
};

AppBuilder BuildApp();

// args without the program's own path. Gives the process exit code.
int Main(const QStringList& args);

} // namespace Program
