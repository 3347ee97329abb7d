#include "App/Program.h"

#include "App/App.h"
#include "App/StartAddress.h"
#include "Assets/AssetsInfo.h"
#include "Server/LocalServer.h"
#include "Update/SingleInstance.h"
#include "Windows/MainWindow.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QScopeGuard>

#include <cstdio>
#include <exception>
#include <future>
#include <vector>

namespace Program {

std::optional<QString> StartUrl;

namespace {

QtMsgType minimumTraceLevel = QtWarningMsg;

int Severity(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return 0;
    case QtInfoMsg:
        return 1;
    case QtWarningMsg:
        return 2;
    case QtCriticalMsg:
        return 3;
    case QtFatalMsg:
        return 4;
    }
    return 4;
}

void TraceToStandardError(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (Severity(type) < Severity(minimumTraceLevel))
        return;
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
}

QImage ReadWindowIcon() {
    return QImageReader(Assets::WindowIcon).read();
}

int RegisterInter() {
    int id = -1;
    for (const QString& face : Assets::InterFonts())
        id = QFontDatabase::addApplicationFont(face);
    return id;
}

struct EarlyWork {
    bool interFont = false;
    std::future<QImage> icon;
    std::future<int> fonts;
    std::future<void> bus;

    void Wait() {
        if (icon.valid())
            icon.wait();
        if (fonts.valid())
            fonts.wait();
        if (bus.valid())
            bus.wait();
    }
};

// Set only while the builder makes its application; Qt keeps the hook for every later application too.
EarlyWork* pendingEarlyWork = nullptr;

void StartEarlyWork() {
    if (!pendingEarlyWork)
        return;
    pendingEarlyWork->icon = std::async(std::launch::async, ReadWindowIcon);
    // The faces go into the windowing system's font database, which is there once Qt names the platform.
    if (pendingEarlyWork->interFont && !QGuiApplication::platformName().isEmpty())
        pendingEarlyWork->fonts = std::async(std::launch::async, RegisterInter);
    pendingEarlyWork->bus = std::async(std::launch::async, [] { QDBusConnection::sessionBus(); });
}

} // namespace

AppBuilder& AppBuilder::UsePlatformDetect() {
    // Qt picks the windowing back-end of the running desktop by itself.
    return *this;
}

AppBuilder& AppBuilder::WithInterFont() {
    interFont = true;
    return *this;
}

AppBuilder& AppBuilder::LogToTrace(QtMsgType level) {
    traceLevel = level;
    return *this;
}

int AppBuilder::StartWithClassicDesktopLifetime(const QStringList& args) {
    if (traceLevel) {
        minimumTraceLevel = *traceLevel;
        qInstallMessageHandler(TraceToStandardError);
    }

    // QApplication keeps references to argc and argv for its whole life.
    std::vector<QByteArray> storage;
    storage.reserve(static_cast<size_t>(args.size()) + 1);
    storage.push_back(QByteArrayLiteral("Quorvel"));
    for (const QString& a : args)
        storage.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());

    // Decoding the icon, registering the Inter faces and connecting to the session bus need the
    // application object and its windowing system, but nothing of one another and nothing that the
    // application's constructor does after it has connected to the display (the OpenGL context, the
    // theme: about 100 ms). So they start from inside the constructor, each on a thread of its own.
    // The bus is for the accessibility bridge, which the first change to a widget makes and waits for.
    EarlyWork early;
    early.interFont = interFont;
    pendingEarlyWork = &early;
    static const bool hooked = (qAddPreRoutine(StartEarlyWork), true);
    (void)hooked;
    App app(argc, argv.data());
    pendingEarlyWork = nullptr;
    // Before the application goes, whatever way this function is left.
    const auto joinEarlyWork = qScopeGuard([&early] { early.Wait(); });
    app.ApplicationLifetime = App::Lifetime::ClassicDesktop;
    app.setQuitOnLastWindowClosed(true);
    // The decoded image goes with this statement: the icon keeps a pixmap of its own.
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(
        early.icon.valid() ? early.icon.get() : ReadWindowIcon())));
    if (interFont) {
        const int id = early.fonts.valid() ? early.fonts.get() : RegisterInter();
        // Glyphs Inter lacks (Chinese) come from the system's fallback fonts.
        if (id >= 0) {
            QFont font(QStringLiteral("Inter"));
            font.setStyleHint(QFont::SansSerif);
            QApplication::setFont(font);
        }
    }
    app.Initialize();
    app.OnFrameworkInitializationCompleted();
    if (app.mainWindow)
        app.mainWindow->show();
    return app.exec();
}

AppBuilder BuildApp() {
    return AppBuilder().UsePlatformDetect().WithInterFont().LogToTrace(QtWarningMsg);
}

int Main(const QStringList& args) {
    AutoUpgrade::InitSingleInstance();

    std::string serverAddress;
    try {
        serverAddress = StartLocalServer();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Quorvel: the local content server could not start: %s\n", e.what());
        return 1;
    } catch (...) {
        std::fprintf(stderr, "Quorvel: the local content server could not start\n");
        return 1;
    }

    StartUrl = ChooseStartUrl(args, QString::fromStdString(serverAddress));

    int exitCode = 0;
    try {
        exitCode = BuildApp().StartWithClassicDesktopLifetime(args);
    } catch (...) {
        StopLocalServer();
        throw;
    }
    StopLocalServer();
    return exitCode;
}

} // namespace Program
