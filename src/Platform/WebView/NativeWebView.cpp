#include "Platform/WebView/NativeWebView.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QVBoxLayout>
#include <QWebEngineHistory>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineView>

NativeWebView::NativeWebView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // On X11, where the engine draws through OpenGL (it has made the shared context for that), the window
    // that holds it needs an OpenGL surface. Without this stand-in the window would first be made for plain
    // painting and then made again when the engine joins it at the first show, which costs the start tens
    // of milliseconds. Platforms without OpenGL widgets (offscreen) are left as they are.
    const QOpenGLContext* shared = QOpenGLContext::globalShareContext();
    if (QGuiApplication::platformName() == u"xcb" && shared && shared->isValid()) {
        surfaceStandIn = new QOpenGLWidget(this);
        surfaceStandIn->hide();
    }
}

NativeWebView::~NativeWebView() = default;

void NativeWebView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!view)
        CreateEngine();
}

void NativeWebView::CreateEngine() {
    view = new QWebEngineView(this);
    layout()->addWidget(view);
    // Now, inside the window's first show, and not a turn later as the layout would: the window's first
    // paint then holds the view, and the view does not repaint the whole window once more after it.
    view->show();
    delete surfaceStandIn;
    surfaceStandIn = nullptr;
    QWebEnginePage* page = view->page();

    connect(page, &QWebEnginePage::loadStarted, this, [this] {
        WebViewNavigationStartingEventArgs e{view->url()};
        Q_EMIT NavigationStarted(e);
    });
    connect(page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        source = view->url();
        WebViewNavigationCompletedEventArgs e{source, ok};
        Q_EMIT NavigationCompleted(e);
    });
    // Nobody calls openIn() here, so the engine drops every request and never opens a window itself.
    connect(page, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
        WebViewNewWindowRequestedEventArgs e{request.requestedUrl(), false};
        Q_EMIT NewWindowRequested(e);
    });

    if (sourceSet && !source.isEmpty())
        view->setUrl(source);
}

void NativeWebView::SetSource(const QUrl& address) {
    source = address;
    sourceSet = true;
    if (view && !address.isEmpty()) {
        view->setUrl(address);
        // The first load starts the engine's side of the page, which shows its drawing surface and asks, in a
        // queued event, for the whole view to be repainted. Left queued, it comes after the window's first
        // paint and repaints the whole window again, which costs the first load 25 to 35 ms (the raster
        // layer goes through OpenGL once more). Taken now, it joins the paint that is due anyway.
        QCoreApplication::sendPostedEvents(view, QEvent::UpdateLater);
    }
}

void NativeWebView::GoBack() {
    if (view)
        view->back();
}

void NativeWebView::GoForward() {
    if (view)
        view->forward();
}

void NativeWebView::Refresh() {
    if (view)
        view->reload();
}

bool NativeWebView::CanGoBack() const {
    return view && view->history()->canGoBack();
}

bool NativeWebView::CanGoForward() const {
    return view && view->history()->canGoForward();
}
