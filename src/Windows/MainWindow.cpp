#include "Windows/MainWindow.h"

#include "Assets/AssetsInfo.h"
#include "Platform/WebView/NativeWebView.h"
#include "Update/AutoUpgrade.h"
#include "Update/Check.h"
#include "Windows/Address.h"
#include "Windows/MessageBox.h"
#include "Windows/WindowFit.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

MainWindow::MainWindow(QString startUrl) : QWidget(nullptr), startUrl(std::move(startUrl)) {
    InitializeComponent(true);
    installEventFilter(this);
    connect(this, &MainWindow::Loaded, this, &MainWindow::MainWindow_OnLoaded);
}

MainWindow::~MainWindow() = default;

void MainWindow::InitializeComponent(bool loadXaml) {
    if (loadXaml) {
        ui = std::make_unique<Ui::MainWindow>();
        ui->setupUi(this);
        // A window without an icon of its own shows the application's, which is this picture when the
        // program has set it; decoding the 512-pixel image again here would cost the start another 10 ms.
        if (QApplication::windowIcon().isNull())
            setWindowIcon(QIcon(Assets::WindowIcon));
        auto* opacity = new QGraphicsOpacityEffect(ui->StatusText);
        opacity->setOpacity(0.7);
        ui->StatusText->setGraphicsEffect(opacity);

        connect(ui->BackButton, &QPushButton::clicked, this, &MainWindow::BackButton_OnClick);
        connect(ui->ForwardButton, &QPushButton::clicked, this, &MainWindow::ForwardButton_OnClick);
        connect(ui->RefreshButton, &QPushButton::clicked, this, &MainWindow::RefreshButton_OnClick);
        ui->AddressBox->installEventFilter(this);
        // Direct connections: the handlers write into the event's arguments.
        connect(
            ui->WebView, &NativeWebView::NavigationStarted, this,
            [this](WebViewNavigationStartingEventArgs& e) { WebView_OnNavigationStarted(ui->WebView, e); },
            Qt::DirectConnection);
        connect(
            ui->WebView, &NativeWebView::NavigationCompleted, this,
            [this](WebViewNavigationCompletedEventArgs& e) { WebView_OnNavigationCompleted(ui->WebView, e); },
            Qt::DirectConnection);
        connect(
            ui->WebView, &NativeWebView::NewWindowRequested, this,
            [this](WebViewNewWindowRequestedEventArgs& e) { WebView_OnNewWindowRequested(ui->WebView, e); },
            Qt::DirectConnection);
    }
    ToolBar = findChild<QWidget*>(QStringLiteral("ToolBar"));
    StatusText = findChild<QLabel*>(QStringLiteral("StatusText"));
    BackButton = findChild<QPushButton*>(QStringLiteral("BackButton"));
    ForwardButton = findChild<QPushButton*>(QStringLiteral("ForwardButton"));
    RefreshButton = findChild<QPushButton*>(QStringLiteral("RefreshButton"));
    AddressBox = findChild<QLineEdit*>(QStringLiteral("AddressBox"));
    WebView = findChild<NativeWebView*>(QStringLiteral("WebView"));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Once: Qt shows the window again after every restore from minimised and other re-maps, and neither may
    // the window jump back to the centre nor the start sequence run again over the page the user is on.
    // Queued, so that the window is on screen (and can own a dialog) before the start sequence runs.
    if (watched == this && event->type() == QEvent::Show && !loadedRaised) {
        loadedRaised = true;
        FitIntoScreen();
        QMetaObject::invokeMethod(this, &MainWindow::Loaded, Qt::QueuedConnection);
    }
    // By the first expose the window manager has framed the window.
    if (fit.frameAwaited && watched == windowHandle() && event->type() == QEvent::Expose) {
        fit.frameAwaited = false;
        FitIntoFrame();
    }
    if (watched == AddressBox && event->type() == QEvent::KeyPress)
        AddressBox_OnKeyDown(watched, static_cast<QKeyEvent*>(event));
    return QWidget::eventFilter(watched, event);
}

void MainWindow::FitIntoScreen() {
    // Here, at the first show, the native window exists and is not mapped yet: the window manager can still
    // tell its frame, and the window appears where it belongs without moving afterwards. The screen is the one
    // the user looks at, the pointer's; the one at (0, 0) need not be it, nor the primary one.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // Qt turns the window's units into pixels around its screen's corner.
    windowHandle()->setScreen(screen);
    fit.wanted = size();
    fit.scale = Windows::ScaleOf(*screen);
    fit.area = Windows::FreePixels(screen->availableGeometry(), fit.scale);
    if (const auto frame = Windows::FrameMarginsBeforeShow(*windowHandle())) {
        setGeometry(Windows::FitIntoArea(fit.wanted, *frame, fit.area, fit.scale));
        return;
    }
    // Without the frame, the place given is the frame's corner, which the window manager then puts its frame
    // at, so that the title bar is on the screen; the frame, once there, settles the rest.
    const QRect page = Windows::FitIntoArea(fit.wanted, QMargins(), fit.area, fit.scale);
    // The widget is told too, or its show would give the window its old place back.
    setGeometry(page);
    windowHandle()->setFramePosition(page.topLeft());
    fit.frameAwaited = true;
    windowHandle()->installEventFilter(this);
}

void MainWindow::FitIntoFrame() {
    windowHandle()->removeEventFilter(this);
    // No frame: no window manager, and the page area is the whole window, already in place.
    const auto frame = Windows::FrameMarginsShown(*windowHandle());
    if (!frame)
        return;
    const QRect page = Windows::FitIntoArea(fit.wanted, *frame, fit.area, fit.scale);
    if (page != geometry())
        setGeometry(page);
}

void MainWindow::BackButton_OnClick() {
    WebView->GoBack();
}

void MainWindow::ForwardButton_OnClick() {
    WebView->GoForward();
}

void MainWindow::RefreshButton_OnClick() {
    WebView->Refresh();
}

void MainWindow::AddressBox_OnKeyDown(QObject*, QKeyEvent* e) {
    if (e->key() != Qt::Key_Return && e->key() != Qt::Key_Enter)
        return;
    const QString text = AddressBox->text().trimmed();
    if (text.isEmpty())
        return;
    const auto opens = [](const QString& scheme) {
        return scheme == u"http" || scheme == u"https" || scheme == u"file";
    };
    std::optional<QUrl> address = Windows::ParseAbsoluteAddress(text);
    if (address && !opens(address->scheme()))
        address.reset();
    // Text that names one of these schemes itself is taken as it is: "http://" alone is no address, and not
    // the host "http".
    if (!address && !opens(QUrl(text, QUrl::TolerantMode).scheme()))
        address = Windows::ParseAbsoluteAddress(QStringLiteral("http://") + text);
    // Text that is no address even with "http://" in front leaves the view and the box as they are.
    if (!address)
        return;
    WebView->SetSource(*address);
    AddressBox->setText(Windows::AddressText(*address));
}

void MainWindow::WebView_OnNavigationStarted(QObject*, WebViewNavigationStartingEventArgs&) {}

void MainWindow::WebView_OnNavigationCompleted(QObject*, WebViewNavigationCompletedEventArgs&) {
    const QUrl source = WebView->Source();
    AddressBox->setText(source.isEmpty() ? QString() : Windows::AddressText(source));
    BackButton->setEnabled(WebView->CanGoBack());
    ForwardButton->setEnabled(WebView->CanGoForward());
}

void MainWindow::WebView_OnNewWindowRequested(QObject*, WebViewNewWindowRequestedEventArgs& e) {
    e.Handled = true;
    if (!e.Request.isEmpty())
        WebView->SetSource(e.Request);
}

namespace {

// Nobody waits for the start sequence, and a task nobody waits for keeps its failure to itself: say it
// here, so that a window left empty has a reason on standard error.
QCoro::Task<> ReportFailureOf(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Quorvel: the start sequence failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Quorvel: the start sequence failed\n");
    }
    std::fflush(stderr);
}

} // namespace

void MainWindow::MainWindow_OnLoaded() {
    // The task runs on by itself; it ends at the page load, or with the process.
    ReportFailureOf(InitializeAsync());
}

namespace {

QString MessageOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("更新检查时发生未知错误");
    }
}

} // namespace

QCoro::Task<> MainWindow::InitializeAsync() {
    // The window may be gone when a wait ends (the user closed it during the check).
    const QPointer<MainWindow> self = this;
    // Texts still queued when the check has ended are stale: they must not cover its outcome.
    const auto checkEnded = std::make_shared<bool>(false);
    AutoUpgrade::Progress().Add([self, checkEnded](const QString& text) {
        QMetaObject::invokeMethod(
            qApp,
            [self, checkEnded, text] {
                if (self && !*checkEnded)
                    self->StatusText->setText(text.isNull() ? QString() : text);
            },
            Qt::QueuedConnection);
    });
    StatusText->setText(QStringLiteral("正在检查更新..."));

    std::exception_ptr failure;
    std::optional<AutoUpgrade::CheckResult> result;
    try {
        result = co_await AutoUpgrade::CheckAsync();
    } catch (...) {
        failure = std::current_exception();
    }
    *checkEnded = true;
    if (!self)
        co_return;

    if (result) {
        try {
            if (result->ShouldExit) {
                if (result->ExitMessage)
                    co_await MessageBox::Show(this, QStringLiteral("提示"), *result->ExitMessage, false, 3);
                // At once: no shut-down of the server or the engine; the process's end releases everything.
                std::fflush(nullptr);
                std::_Exit(0);
            }
            StatusText->setText(result->PageUpdated ? QStringLiteral("页面已更新") : QStringLiteral("已是最新"));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
    }

    if (failure) {
        StatusText->setText(QStringLiteral("更新检查失败"));
        co_await MessageBox::Show(this, QStringLiteral("更新检查失败"), MessageOf(failure), false, 0);
        if (!self)
            co_return;
    }

    const std::optional<QUrl> address = Windows::ParseAbsoluteAddress(startUrl);
    if (!address) {
        // Stay on the empty page and say why, rather than end the program.
        co_await MessageBox::Show(this, QStringLiteral("提示"), QStringLiteral("启动地址无效：") + startUrl, false, 0);
        co_return;
    }
    WebView->SetSource(*address);
}
