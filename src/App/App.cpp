#include "App/App.h"

#include "App/Program.h"
#include "Windows/MainWindow.h"

#include <QStyleFactory>

App::App(int& argc, char** argv) : QApplication(argc, argv) {}

App::~App() {
    delete mainWindow;
}

void App::Initialize() {
    setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

void App::OnFrameworkInitializationCompleted() {
    if (ApplicationLifetime != Lifetime::ClassicDesktop)
        return;
    mainWindow = new MainWindow(Program::StartUrl.value_or(QString()));
}
