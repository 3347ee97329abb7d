#pragma once

// A web view widget that hides its engine: the rest of the program sees only these members, so nothing
// else needs QtWebEngine. The engine is made when the widget is first shown; until then the history
// members do nothing and an address set is kept and loaded on creation.

#include <QUrl>
#include <QWidget>

class QWebEngineView;

struct WebViewNavigationStartingEventArgs {
    QUrl Request;
};

struct WebViewNavigationCompletedEventArgs {
    QUrl Request;
    bool IsSuccess = false;
};

struct WebViewNewWindowRequestedEventArgs {
    QUrl Request; // empty when the page gave no address
    bool Handled = false;
};

class NativeWebView : public QWidget {
    Q_OBJECT

public:
    explicit NativeWebView(QWidget* parent = nullptr);
    ~NativeWebView() override;

    // The current address; "about:blank" before any setting, empty (none) only after an empty one was set.
    QUrl Source() const { return source; }
    // Loads an absolute address. An empty address stands for none and loads nothing.
    void SetSource(const QUrl& address);

    void GoBack();
    void GoForward();
    void Refresh();
    bool CanGoBack() const;
    bool CanGoForward() const;

Q_SIGNALS:
    // Raised on the UI thread; connect directly (the arguments are references).
    void NavigationStarted(WebViewNavigationStartingEventArgs& e);
    // Source already holds the navigation's address when this is raised.
    void NavigationCompleted(WebViewNavigationCompletedEventArgs& e);
    // A request left unhandled opens no window.
    void NewWindowRequested(WebViewNewWindowRequestedEventArgs& e);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void CreateEngine();

    QUrl source{QStringLiteral("about:blank")};
    bool sourceSet = false;
    QWebEngineView* view = nullptr;
    QWidget* surfaceStandIn = nullptr;
};
