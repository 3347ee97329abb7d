// The application object: the main window only under the classic desktop lifetime, with the start address;
// and what the builder sets up before it shows the window.
#include "App/App.h"
#include "App/Program.h"
#include "Windows/MainWindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFontInfo>
#include <QIcon>
#include <QStyle>
#include <QTimer>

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

// What the builder set up, seen at the first turn of its event loop. Filled by a routine that Qt runs as
// the application is made, since the builder makes the application itself.
struct FirstTurn {
    QString resolvedFamily;
    QList<QSize> iconSizes;
    bool windowHasOwnIcon = true;
    bool windowIconShown = false;
};
FirstTurn firstTurn;

void LookAtTheFirstTurn() {
    QTimer::singleShot(0, qApp, [] {
        firstTurn.resolvedFamily = QFontInfo(QApplication::font()).family();
        firstTurn.iconSizes = QApplication::windowIcon().availableSizes();
        if (auto* app = qobject_cast<App*>(qApp); app && app->mainWindow) {
            firstTurn.windowHasOwnIcon = app->mainWindow->testAttribute(Qt::WA_SetWindowIcon);
            firstTurn.windowIconShown = !app->mainWindow->windowIcon().isNull();
        }
        QCoreApplication::exit(0);
    });
}

TEST(AppObject, TheBuilderRegistersInterAndGivesTheWindowTheProgramsIcon) {
    qAddPreRoutine(LookAtTheFirstTurn);
    Program::StartUrl = QStringLiteral("http://127.0.0.1:9/");
    EXPECT_EQ(Program::BuildApp().StartWithClassicDesktopLifetime({}), 0);
    // The faces were registered before the font was set: the family resolves to Inter itself.
    EXPECT_EQ(firstTurn.resolvedFamily, QStringLiteral("Inter"));
    EXPECT_EQ(firstTurn.iconSizes, QList<QSize>{QSize(512, 512)});
    // The window shows the application's icon rather than a copy of its own.
    EXPECT_FALSE(firstTurn.windowHasOwnIcon);
    EXPECT_TRUE(firstTurn.windowIconShown);
}

} // namespace
