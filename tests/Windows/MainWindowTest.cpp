#include "Windows/MainWindow.h"
#include "Platform/WebView/NativeWebView.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "Printers.h"

namespace {

// The window is never shown here, so its web view has no engine: the handlers must cope with that.
struct MainWindowTest : testing::Test {
    MainWindow window{QStringLiteral("http://127.0.0.1:1/")};

    void Type(const QString& text, Qt::Key key = Qt::Key_Return, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        window.AddressBox->setText(text);
        QKeyEvent e(QEvent::KeyPress, key, mods);
        window.AddressBox_OnKeyDown(window.AddressBox, &e);
    }
};

TEST_F(MainWindowTest, LayoutHasTheNamedControlsAndTheWebViewAlone) {
    EXPECT_EQ(window.windowTitle(), QStringLiteral("澜岳医药信息管理系统"));
    EXPECT_EQ(window.size(), QSize(1280, 800));
    EXPECT_EQ(window.startUrl, QStringLiteral("http://127.0.0.1:1/"));
    ASSERT_NE(window.ToolBar, nullptr);
    ASSERT_NE(window.StatusText, nullptr);
    ASSERT_NE(window.BackButton, nullptr);
    ASSERT_NE(window.ForwardButton, nullptr);
    ASSERT_NE(window.RefreshButton, nullptr);
    ASSERT_NE(window.AddressBox, nullptr);
    ASSERT_NE(window.WebView, nullptr);
    EXPECT_TRUE(window.ToolBar->isHidden());
    EXPECT_TRUE(window.AddressBox->isHidden());
    EXPECT_EQ(window.AddressBox->placeholderText(), QStringLiteral("输入网址，回车打开"));
    EXPECT_EQ(window.StatusText->text(), QString());
    EXPECT_EQ(window.BackButton->text(), QString(QChar(0xE72B)));
    EXPECT_EQ(window.ForwardButton->text(), QString(QChar(0xE72A)));
    EXPECT_EQ(window.RefreshButton->text(), QString(QChar(0xE72C)));
    EXPECT_TRUE(window.BackButton->isEnabled());
    EXPECT_TRUE(window.ForwardButton->isEnabled());
    EXPECT_FALSE(window.windowIcon().isNull());
    EXPECT_EQ(window.WebView->Source(), QUrl(QStringLiteral("about:blank")));
}

TEST_F(MainWindowTest, EnterLoadsTypedAddresses) {
    struct Case {
        QString typed;
        QString loaded; // empty: nothing loaded, the box keeps what was typed
    };
    const Case cases[] = {
        {QStringLiteral("HTTPS://Example.COM/Path?q=1"), QStringLiteral("https://example.com/Path?q=1")},
        {QStringLiteral("  https://example.com  "), QStringLiteral("https://example.com/")},
        // host:port parses with the host as its scheme, which is none of the three
        {QStringLiteral("example.com:8080"), QStringLiteral("http://example.com:8080/")},
        {QStringLiteral("localhost:5000/a"), QStringLiteral("http://localhost:5000/a")},
        {QStringLiteral("127.0.0.1:8080"), QStringLiteral("http://127.0.0.1:8080/")},
        {QStringLiteral("example.com"), QStringLiteral("http://example.com/")},
        {QStringLiteral("file:///tmp/page.html"), QStringLiteral("file:///tmp/page.html")},
        {QStringLiteral("exa mple"), QString()},
        {QStringLiteral("<>"), QString()},
        // what a browser's address bar takes, escaped
        {QStringLiteral("http://127.0.0.1:8080/app?q=a b"), QStringLiteral("http://127.0.0.1:8080/app?q=a%20b")},
        {QStringLiteral("example.com/a b"), QStringLiteral("http://example.com/a%20b")},
        {QStringLiteral("http://example.com/a|b{c}^"), QStringLiteral("http://example.com/a%7Cb%7Bc%7D%5E")},
        {QStringLiteral("http://example.com/?p=100%"), QStringLiteral("http://example.com/?p=100%25")},
        {QStringLiteral("http://example.com/%zz"), QStringLiteral("http://example.com/%25zz")},
        // still no address
        {QStringLiteral("http://"), QString()},
        {QStringLiteral("HTTPS://"), QString()},
        {QStringLiteral("http://exa mple/"), QString()},
        {QStringLiteral("http://example.com:99999/"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        window.WebView->SetSource(QUrl(QStringLiteral("about:blank")));
        Type(c.typed);
        if (c.loaded.isEmpty()) {
            EXPECT_EQ(window.WebView->Source(), QUrl(QStringLiteral("about:blank")));
            EXPECT_EQ(window.AddressBox->text(), c.typed);
        } else {
            EXPECT_EQ(window.WebView->Source().toEncoded(), c.loaded.toUtf8());
            EXPECT_EQ(QUrl(window.AddressBox->text()).toEncoded(), c.loaded.toUtf8());
        }
    }
}

TEST_F(MainWindowTest, EmptyTextAndOtherKeysDoNothing) {
    for (const QString& text : {QString(), QStringLiteral("   \t ")}) {
        Type(text);
        EXPECT_EQ(window.WebView->Source(), QUrl(QStringLiteral("about:blank")));
        EXPECT_EQ(window.AddressBox->text(), text);
    }
    Type(QStringLiteral("example.com"), Qt::Key_A);
    Type(QStringLiteral("example.com"), Qt::Key_Tab);
    EXPECT_EQ(window.WebView->Source(), QUrl(QStringLiteral("about:blank")));
    EXPECT_EQ(window.AddressBox->text(), QStringLiteral("example.com"));
}

TEST_F(MainWindowTest, EnterWithModifiersAndTheKeypadEnterWorkThroughTheRealKeyEvent) {
    window.AddressBox->setText(QStringLiteral("example.org"));
    QTest::keyClick(window.AddressBox, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(window.WebView->Source(), QUrl(QStringLiteral("http://example.org/")));

    window.AddressBox->setText(QStringLiteral("example.net"));
    QTest::keyClick(window.AddressBox, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(window.WebView->Source(), QUrl(QStringLiteral("http://example.net/")));
}

TEST_F(MainWindowTest, NewWindowRequestsLoadInTheSameView) {
    const int windowsBefore = static_cast<int>(QApplication::topLevelWidgets().size());

    WebViewNewWindowRequestedEventArgs withAddress{QUrl(QStringLiteral("http://127.0.0.1:1/other.html")), false};
    Q_EMIT window.WebView->NewWindowRequested(withAddress);
    EXPECT_TRUE(withAddress.Handled);
    EXPECT_EQ(window.WebView->Source(), QUrl(QStringLiteral("http://127.0.0.1:1/other.html")));

    window.WebView->SetSource(QUrl(QStringLiteral("about:blank")));
    WebViewNewWindowRequestedEventArgs without{QUrl(), false};
    Q_EMIT window.WebView->NewWindowRequested(without);
    EXPECT_TRUE(without.Handled);
    EXPECT_EQ(window.WebView->Source(), QUrl(QStringLiteral("about:blank")));

    EXPECT_EQ(QApplication::topLevelWidgets().size(), windowsBefore);
}

TEST_F(MainWindowTest, ACompletedNavigationUpdatesTheHiddenControls) {
    window.WebView->SetSource(QUrl(QStringLiteral("HTTP://Example.com")));
    WebViewNavigationCompletedEventArgs e;
    Q_EMIT window.WebView->NavigationCompleted(e);
    EXPECT_EQ(window.AddressBox->text(), QStringLiteral("http://example.com/"));
    // No engine yet, so there is no history either way.
    EXPECT_FALSE(window.BackButton->isEnabled());
    EXPECT_FALSE(window.ForwardButton->isEnabled());

    window.WebView->SetSource(QUrl());
    Q_EMIT window.WebView->NavigationCompleted(e);
    EXPECT_EQ(window.AddressBox->text(), QString());
}

TEST_F(MainWindowTest, HistoryButtonsBeforeTheEngineExistsDoNothing) {
    window.BackButton->click();
    window.ForwardButton->click();
    window.RefreshButton->click();
    EXPECT_EQ(window.WebView->Source(), QUrl(QStringLiteral("about:blank")));
    EXPECT_FALSE(window.WebView->CanGoBack());
    EXPECT_FALSE(window.WebView->CanGoForward());
}

} // namespace
