#include "Windows/MainWindow.h"

#include "Assets/AssetsInfo.h"
#include "Platform/WebView/NativeWebView.h"
#include "Windows/Address.h"
#include "ui_MainWindow.h"

#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

MainWindow::MainWindow(QString startUrl) : QWidget(nullptr), startUrl(std::move(startUrl)) {
    InitializeComponent(true);
}

MainWindow::~MainWindow() = default;

void MainWindow::InitializeComponent(bool loadXaml) {
    if (loadXaml) {
        ui = std::make_unique<Ui::MainWindow>();
        ui->setupUi(this);
        setWindowIcon(QIcon(Assets::WindowIcon));
        auto* opacity = new QGraphicsOpacityEffect(ui->StatusText);
        opacity->setOpacity(0.7);
        ui->StatusText->setGraphicsEffect(opacity);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(), size());
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }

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
    if (watched == AddressBox && event->type() == QEvent::KeyPress)
        AddressBox_OnKeyDown(watched, static_cast<QKeyEvent*>(event));
    return QWidget::eventFilter(watched, event);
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
    std::optional<QUrl> address = Windows::ParseAbsoluteAddress(text);
    if (address) {
        const QString scheme = address->scheme();
        if (scheme != u"http" && scheme != u"https" && scheme != u"file")
            address.reset();
    }
    if (!address)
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
