#pragma once

// The main window: the web view over the whole window, and a tool bar that stays hidden.

#include "Windows/WindowFit.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include <memory>

class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class NativeWebView;
struct WebViewNavigationStartingEventArgs;
struct WebViewNavigationCompletedEventArgs;
struct WebViewNewWindowRequestedEventArgs;

namespace Ui {
class MainWindow;
}

class MainWindow : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(QString startUrl);
    ~MainWindow() override;

    void InitializeComponent(bool loadXaml);

    // The start sequence: the update check with its progress and outcome, then the start address.
    QCoro::Task<> InitializeAsync();
    // Starts the start sequence; returns at its first wait.
    void MainWindow_OnLoaded();

    void BackButton_OnClick();
    void ForwardButton_OnClick();
    void RefreshButton_OnClick();
    void AddressBox_OnKeyDown(QObject* sender, QKeyEvent* e);
    void WebView_OnNavigationStarted(QObject* sender, WebViewNavigationStartingEventArgs& e);
    void WebView_OnNavigationCompleted(QObject* sender, WebViewNavigationCompletedEventArgs& e);
    void WebView_OnNewWindowRequested(QObject* sender, WebViewNewWindowRequestedEventArgs& e);

    const QString startUrl;
    QWidget* ToolBar = nullptr;
    QLabel* StatusText = nullptr;
    QPushButton* BackButton = nullptr;
    QPushButton* ForwardButton = nullptr;
    QPushButton* RefreshButton = nullptr;
    QLineEdit* AddressBox = nullptr;
    NativeWebView* WebView = nullptr;

Q_SIGNALS:
    // Raised once, after the event loop has come round, when the window has been shown for the first time.
    void Loaded();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Centres the window, frame included, on the free area of the screen the user looks at, shrinking it where
    // the area is smaller.
    void FitIntoScreen();
    // The same once the window manager's frame is there, where it could not be told before the first show.
    void FitIntoFrame();

    std::unique_ptr<Ui::MainWindow> ui;
    bool loadedRaised = false;
    struct {
        QSize wanted;
        QRect area; // device pixels
        Windows::Scale scale;
        bool frameAwaited = false;
    } fit;
};
