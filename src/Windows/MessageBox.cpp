#include "Windows/MessageBox.h"

#include "Windows/WindowFit.h"
#include "ui_MessageBox.h"

#include <QCloseEvent>
#include <QCoroSignal>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

namespace {

// Closes the dialog when its owner goes away, so that the caller's wait always ends (with false).
class OwnerWatch : public QObject {
public:
    OwnerWatch(QWidget* owner, MessageBox* dialog) : QObject(dialog), owner(owner), dialog(dialog) {
        owner->installEventFilter(this);
    }
    ~OwnerWatch() override {
        if (owner)
            owner->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == owner && event->type() == QEvent::Hide && !owner->isVisible() && dialog->isVisible())
            dialog->close();
        return false;
    }

private:
    QPointer<QWidget> owner;
    MessageBox* dialog;
};

} // namespace

MessageBox::MessageBox(QWidget* parent) : QDialog(parent) {
    InitializeComponent(true);
}

MessageBox::~MessageBox() {
    destroying = true;
    End();
}

void MessageBox::InitializeComponent(bool loadXaml) {
    if (loadXaml) {
        ui = std::make_unique<Ui::MessageBox>();
        ui->setupUi(this);
        setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
        connect(ui->OkButton, &QPushButton::clicked, this, &MessageBox::OkButton_OnClick);
        connect(ui->CancelButton, &QPushButton::clicked, this, &MessageBox::CancelButton_OnClick);
        // Escape and other ways of closing that skip closeEvent still give false.
        connect(this, &QDialog::finished, this, [this] {
            resultSource->TrySet(false);
            End();
        });
    }
    MessageText = findChild<QLabel*>(QStringLiteral("MessageText"));
    OkButton = findChild<QPushButton*>(QStringLiteral("OkButton"));
    CancelButton = findChild<QPushButton*>(QStringLiteral("CancelButton"));
}

void MessageBox::OkButton_OnClick() {
    resultSource->TrySet(true);
    close();
}

void MessageBox::CancelButton_OnClick() {
    resultSource->TrySet(false);
    close();
}

void MessageBox::closeEvent(QCloseEvent* event) {
    QDialog::closeEvent(event);
    resultSource->TrySet(false);
    event->accept();
}

void MessageBox::FitToMessage(const QWidget& owner) {
    constexpr int Width = 400;
    setFixedWidth(Width);
    int height = layout()->totalHeightForWidth(Width);
    // Never taller than the free area of the screen: past it the message scrolls, and the buttons stay in view.
    if (const QScreen* screen = owner.screen())
        height = std::min(height, Windows::FreeArea(*screen).height());
    setFixedHeight(height);
}

void MessageBox::End() {
    if (ended)
        return;
    ended = true;
    Q_EMIT Ended();
}

QCoro::Task<bool> MessageBox::Show(QWidget* owner, QString title, QString message, bool showCancel,
                                   int autoCloseSeconds) {
    if (!owner || !owner->isVisible())
        throw std::runtime_error("无法显示对话框：所属窗口不存在或未显示");

    QPointer<MessageBox> dialog = new MessageBox(owner);
    const std::shared_ptr<Result> result = dialog->resultSource;
    dialog->setWindowTitle(title);
    dialog->MessageText->setText(message);
    dialog->CancelButton->setVisible(showCancel);

    QPointer<QTimer> timer;
    if (autoCloseSeconds > 0) {
        dialog->OkButton->setText(QStringLiteral("确定 (%1)").arg(autoCloseSeconds));
        // One shot, owned by the dialog: it goes when the dialog goes, so a close before it fires cancels it.
        timer = new QTimer(dialog);
        timer->setSingleShot(true);
        timer->setInterval(std::min(autoCloseSeconds, MaxAutoCloseSeconds) * 1000);
        connect(timer, &QTimer::timeout, dialog, [d = dialog.data()] {
            d->resultSource->TrySet(true);
            d->close();
        });
        connect(dialog, &QDialog::finished, timer, &QTimer::stop);
    }

    new OwnerWatch(owner, dialog);
    dialog->FitToMessage(*owner);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->show();
    // Counted from the show: making the dialog's window can take a good part of a second on a busy
    // machine, and the seconds are the user's to read it.
    if (timer)
        timer->start();

    co_await qCoro(dialog.data(), &MessageBox::Ended);
    if (dialog && !dialog->destroying)
        dialog->deleteLater();
    co_return result->value.value_or(false);
}
