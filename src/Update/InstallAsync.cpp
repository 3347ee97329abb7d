#include "Update/Install.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <thread>

namespace AutoUpgrade {
namespace {

// The installation thread; touched on the UI thread only. At most one installation runs at a time. A
// program that ends without the quit signal (a test's own loop) still stops it before the statics go.
struct Installer {
    std::thread thread;
    ~Installer() {
        if (thread.joinable()) {
            CancelInstallation();
            thread.join();
        }
    }
};
Installer installer;
bool quitting = false;

void JoinInstaller() {
    if (installer.thread.joinable())
        installer.thread.join();
}

// At the end of the program the installation stops at its next safe point, and the end waits for it: nothing
// then writes into temppage or wwwroot while the process goes down, and wwwroot is either as it was or wholly
// updated.
void StopAtQuit() {
    static bool connected = false;
    if (connected)
        return;
    connected = true;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, QCoreApplication::instance(), [] {
        quitting = true;
        CancelInstallation();
        JoinInstaller();
    });
}

class InstallOnThread {
public:
    explicit InstallOnThread(QString packagePath) : packagePath(std::move(packagePath)) {}

    // Without an application (a tool of our own) there is no event loop to come back to: install here.
    bool await_ready() {
        if (QCoreApplication::instance())
            return false;
        Install();
        return true;
    }

    void await_suspend(std::coroutine_handle<> waiting) {
        StopAtQuit();
        JoinInstaller();
        installer.thread = std::thread([this, waiting] {
            Install();
            // Back on the UI thread; not at all once the program is ending.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [waiting] {
                    if (quitting)
                        return;
                    JoinInstaller();
                    waiting.resume();
                },
                Qt::QueuedConnection);
        });
    }

    void await_resume() {
        if (failure)
            std::rethrow_exception(failure);
    }

private:
    void Install() {
        try {
            ApplyWebPackage(packagePath);
        } catch (...) {
            failure = std::current_exception();
        }
    }

    QString packagePath;
    std::exception_ptr failure;
};

} // namespace

QCoro::Task<> ApplyWebPackageAsync(QString packagePath) {
    co_await InstallOnThread(std::move(packagePath));
}

} // namespace AutoUpgrade
