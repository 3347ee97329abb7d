// The application object: the main window only under the classic desktop lifetime, with the start address.
#include "App/App.h"
#include "App/Program.h"
#include "Windows/MainWindow.h"

#include <QStyle>

#include <gtest/gtest.h>

namespace {

int argc = 1;
char name[] = "app_object_tests";
char* argv[] = {name, nullptr};

TEST(AppObject, CreatesTheMainWindowOnlyUnderTheClassicDesktopLifetime) {
    App app(argc, argv);
    app.Initialize();
    EXPECT_EQ(app.style()->name().toLower(), QStringLiteral("fusion"));

    app.OnFrameworkInitializationCompleted(); // no lifetime attached
    EXPECT_EQ(app.mainWindow, nullptr);

    Program::StartUrl = QStringLiteral("HTTPS://10.0.0.5/app");
    app.ApplicationLifetime = App::Lifetime::ClassicDesktop;
    app.OnFrameworkInitializationCompleted();
    ASSERT_NE(app.mainWindow, nullptr);
    EXPECT_EQ(app.mainWindow->startUrl, QStringLiteral("HTTPS://10.0.0.5/app"));
    EXPECT_FALSE(app.mainWindow->isVisible()); // the lifetime shows it, not the application object
}

} // namespace
