#pragma once

#include <QApplication>

class MainWindow;

class App : public QApplication {
    Q_OBJECT

public:
    enum class Lifetime { None, ClassicDesktop };

    App(int& argc, char** argv);
    ~App() override;

    // The look: the Fusion style over the platform's palette, so light or dark follows the system.
    void Initialize();
    // Creates the main window with the start address when the lifetime is the classic desktop one.
    void OnFrameworkInitializationCompleted();

    Lifetime ApplicationLifetime = Lifetime::None;
    MainWindow* mainWindow = nullptr; // the desktop lifetime's main window; owned here
};
