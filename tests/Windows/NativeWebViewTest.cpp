// The web view over the real engine, loading real files from a temporary folder.
#include "Platform/WebView/NativeWebView.h"
#include "Platform/ExecutableFolder.h"
#include "Windows/MainWindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "Printers.h"

namespace {

int VisibleWindows() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        n += w->isVisible() ? 1 : 0;
    return n;
}

void Write(const QString& path, const QByteArray& content) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

struct NativeWebViewTest : testing::Test {
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        Write(folder.filePath(QStringLiteral("first.html")), "<html><body><p>first</p></body></html>");
        Write(folder.filePath(QStringLiteral("second.html")), "<html><body><p>second</p></body></html>");
        // Asks for a new window as soon as it has loaded.
        Write(folder.filePath(QStringLiteral("opener.html")),
              "<html><body><script>window.addEventListener('load', function () {"
              " setTimeout(function () { window.open('second.html', '_blank'); }, 50); });</script></body></html>");
    }

    QUrl Page(const char* name) const { return QUrl::fromLocalFile(folder.filePath(QString::fromUtf8(name))); }

    QTemporaryDir folder;
};

TEST_F(NativeWebViewTest, SourceIsBlankFirstAndFollowsEachCompletedNavigation) {
    NativeWebView view;
    EXPECT_EQ(view.Source(), QUrl(QStringLiteral("about:blank")));
    view.resize(400, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 20000));
    EXPECT_EQ(view.Source(), QUrl(QStringLiteral("about:blank")));

    int started = 0;
    QList<QUrl> sourcesSeen;
    QObject::connect(&view, &NativeWebView::NavigationStarted, [&](WebViewNavigationStartingEventArgs&) { ++started; });
    QObject::connect(&view, &NativeWebView::NavigationCompleted, [&](WebViewNavigationCompletedEventArgs& e) {
        EXPECT_TRUE(e.IsSuccess);
        sourcesSeen.append(view.Source());
    });

    view.SetSource(Page("first.html"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sourcesSeen.size() == 1; }, 20000));
    EXPECT_EQ(sourcesSeen.at(0), Page("first.html"));
    EXPECT_FALSE(view.CanGoBack());

    view.SetSource(Page("second.html"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sourcesSeen.size() == 2; }, 20000));
    EXPECT_EQ(sourcesSeen.at(1), Page("second.html"));
    EXPECT_TRUE(view.CanGoBack());
    EXPECT_FALSE(view.CanGoForward());

    view.GoBack();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sourcesSeen.size() == 3; }, 20000));
    EXPECT_EQ(sourcesSeen.at(2), Page("first.html"));
    EXPECT_TRUE(view.CanGoForward());
    EXPECT_GE(started, 3);
}

TEST_F(NativeWebViewTest, AnAddressSetBeforeTheEngineExistsLoadsWhenShown) {
    NativeWebView view;
    view.SetSource(Page("second.html"));
    bool completed = false;
    QObject::connect(&view, &NativeWebView::NavigationCompleted,
                     [&](WebViewNavigationCompletedEventArgs&) { completed = true; });
    view.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return completed; }, 20000));
    EXPECT_EQ(view.Source(), Page("second.html"));
}

TEST_F(NativeWebViewTest, AnUnhandledNewWindowRequestOpensNothing) {
    NativeWebView view;
    QUrl requested;
    QObject::connect(&view, &NativeWebView::NewWindowRequested,
                     [&](WebViewNewWindowRequestedEventArgs& e) { requested = e.Request; });
    view.resize(400, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 20000));
    const int windowsBefore = VisibleWindows();
    view.SetSource(Page("opener.html"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !requested.isEmpty(); }, 20000));
    EXPECT_EQ(requested, Page("second.html"));
    QTest::qWait(300);
    EXPECT_EQ(view.Source(), Page("opener.html"));
    EXPECT_EQ(VisibleWindows(), windowsBefore);
}

TEST_F(NativeWebViewTest, TheMainWindowLoadsANewWindowRequestInItsOwnView) {
    // Its start sequence runs over an empty folder: no update service, so it ends at once.
    Platform::SetExecutableFolder(folder.path().toStdString());
    MainWindow window(QStringLiteral("about:blank"));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.StatusText->text() == QStringLiteral("已是最新"); }, 20000));
    const int windowsBefore = VisibleWindows();
    window.WebView->SetSource(Page("opener.html"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.AddressBox->text() == Page("second.html").toString(); }, 20000));
    EXPECT_EQ(window.WebView->Source(), Page("second.html"));
    EXPECT_TRUE(window.BackButton->isEnabled());
    EXPECT_FALSE(window.ForwardButton->isEnabled());
    EXPECT_EQ(VisibleWindows(), windowsBefore);
    // The web view fills the whole window; the tool bar takes no room.
    EXPECT_EQ(window.WebView->geometry(), window.rect());
    Platform::SetExecutableFolder({});
}

} // namespace
