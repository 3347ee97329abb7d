#pragma once

// The program's one modal dialog.

#include <QCoroTask>
#include <QDialog>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QCloseEvent;

namespace Ui {
class MessageBox;
}

class MessageBox : public QDialog {
    Q_OBJECT

public:
    // Largest automatic-close delay: its milliseconds must fit a signed 32-bit count.
    static constexpr int MaxAutoCloseSeconds = 2147483;

    // Shows a new dialog modally over owner (a shown window) and completes once it has closed: true for OK or
    // the automatic close after autoCloseSeconds (0 or less: never), false for Cancel or any other close.
    // Throws std::runtime_error when the owner is missing or not shown.
    static QCoro::Task<bool> Show(QWidget* owner, QString title, QString message, bool showCancel,
                                  int autoCloseSeconds);

    explicit MessageBox(QWidget* parent = nullptr);
    ~MessageBox() override;

    void InitializeComponent(bool loadXaml);

    void OkButton_OnClick();
    void CancelButton_OnClick();

    QLabel* MessageText = nullptr;
    QPushButton* OkButton = nullptr;
    QPushButton* CancelButton = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The first setting wins; shared with Show so that the result outlives the dialog.
    struct Result {
        std::optional<bool> value;
        void TrySet(bool v) {
            if (!value)
                value = v;
        }
    };
    std::shared_ptr<Result> resultSource = std::make_shared<Result>();
    std::unique_ptr<Ui::MessageBox> ui;

Q_SIGNALS:
    // Raised once, when the dialog has closed or is destroyed, whichever comes first.
    void Ended();

private:
    // 400 wide and as tall as the message, but never taller than the free area of owner's screen.
    void FitToMessage(const QWidget& owner);
    bool ended = false;
    bool destroying = false;
    void End();
};
