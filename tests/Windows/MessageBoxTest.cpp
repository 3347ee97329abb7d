#include "Windows/MessageBox.h"

#include <QApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "Printers.h"
#include "support/DialogTexts.h"
#include "support/TextLines.h"

#include <cmath>
#include <memory>

namespace {

struct MessageBoxTest : testing::Test {
    void SetUp() override {
        owner = std::make_unique<QWidget>();
        owner->resize(600, 400);
        owner->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(owner.get()));
    }

    MessageBox* OpenDialog() const {
        for (MessageBox* dialog : owner->findChildren<MessageBox*>())
            if (dialog->isVisible())
                return dialog;
        ADD_FAILURE() << "no dialog open";
        return nullptr;
    }

    static QTimer* CloseTimer(MessageBox* dialog) {
        const auto timers = dialog->findChildren<QTimer*>(Qt::FindDirectChildrenOnly);
        return timers.isEmpty() ? nullptr : timers.first();
    }

    std::unique_ptr<QWidget> owner;
};

TEST_F(MessageBoxTest, OkGivesTrueAndTheDialogShowsWhatItWasGiven) {
    auto task = MessageBox::Show(owner.get(), QStringLiteral("标题"), QStringLiteral("消息正文"), false, 0);
    MessageBox* dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("标题"));
    EXPECT_EQ(dialog->MessageText->text(), QStringLiteral("消息正文"));
    EXPECT_EQ(dialog->OkButton->text(), QStringLiteral("确定"));
    EXPECT_FALSE(dialog->CancelButton->isVisible());
    EXPECT_EQ(dialog->width(), 400);
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize()); // not resizable
    EXPECT_EQ(CloseTimer(dialog), nullptr);

    QTest::mouseClick(dialog->OkButton, Qt::LeftButton);
    EXPECT_TRUE(QCoro::waitFor(task));
}

TEST_F(MessageBoxTest, CancelGivesFalseEvenWithATimerRunning) {
    auto task = MessageBox::Show(owner.get(), QStringLiteral("提示"), QStringLiteral("m"), true, 5);
    MessageBox* dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->CancelButton->isVisible());
    EXPECT_EQ(dialog->CancelButton->text(), QStringLiteral("取消"));
    QTest::mouseClick(dialog->CancelButton, Qt::LeftButton);
    EXPECT_FALSE(QCoro::waitFor(task));
}

// Records whether the dialog was still on screen when the caller went on.
QCoro::Task<bool> ShowAndLook(QWidget* owner, int seconds, bool* visibleWhenDone) {
    const bool r = co_await MessageBox::Show(owner, QStringLiteral("提示"), QStringLiteral("m"), false, seconds);
    *visibleWhenDone = false;
    for (MessageBox* dialog : owner->findChildren<MessageBox*>())
        *visibleWhenDone = *visibleWhenDone || dialog->isVisible();
    co_return r;
}

TEST_F(MessageBoxTest, ClosesItselfWithTrueAfterItsSeconds) {
    QElapsedTimer clock;
    clock.start();
    bool visibleWhenDone = true;
    auto task = ShowAndLook(owner.get(), 1, &visibleWhenDone);
    MessageBox* dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->OkButton->text(), QStringLiteral("确定 (1)"));
    EXPECT_TRUE(QCoro::waitFor(task));
    EXPECT_GE(clock.elapsed(), 950);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_FALSE(visibleWhenDone); // the caller goes on only once the dialog is gone
}

TEST_F(MessageBoxTest, OkBeforeTheTimerGivesTrueAndTheTimerGoesWithTheDialog) {
    auto task = MessageBox::Show(owner.get(), QStringLiteral("提示"), QStringLiteral("m"), false, 1);
    QPointer<MessageBox> dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);
    QPointer<QTimer> timer = CloseTimer(dialog);
    ASSERT_NE(timer, nullptr);
    QTest::mouseClick(dialog->OkButton, Qt::LeftButton);
    EXPECT_TRUE(QCoro::waitFor(task));
    EXPECT_TRUE(!timer || !timer->isActive());
    QTest::qWait(1300); // past the delay: nothing may fire on a dialog that is gone
    EXPECT_TRUE(dialog.isNull());
    EXPECT_TRUE(owner->isVisible());
}

TEST_F(MessageBoxTest, TheOwnerClosingGivesFalse) {
    auto task = MessageBox::Show(owner.get(), QStringLiteral("提示"), QStringLiteral("m"), false, 0);
    ASSERT_NE(OpenDialog(), nullptr);
    owner->close();
    EXPECT_FALSE(QCoro::waitFor(task));
}

TEST_F(MessageBoxTest, EscapeAndWindowCloseGiveFalse) {
    {
        auto task = MessageBox::Show(owner.get(), QStringLiteral("提示"), QStringLiteral("m"), false, 0);
        QTest::keyClick(OpenDialog(), Qt::Key_Escape);
        EXPECT_FALSE(QCoro::waitFor(task));
    }
    {
        auto task = MessageBox::Show(owner.get(), QStringLiteral("提示"), QStringLiteral("m"), false, 0);
        OpenDialog()->close();
        EXPECT_FALSE(QCoro::waitFor(task));
    }
}

TEST_F(MessageBoxTest, EnterPressesTheButtonThatHasTheFocus) {
    {
        auto task = MessageBox::Show(owner.get(), QStringLiteral("提示"), QStringLiteral("m"), true, 0);
        MessageBox* dialog = OpenDialog();
        ASSERT_NE(dialog, nullptr);
        // The dialog opens with the focus on OK, as a user finds it.
        ASSERT_TRUE(QTest::qWaitFor([dialog] { return QApplication::focusWidget() == dialog->OkButton; }));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([dialog] { return !dialog->isVisible(); }, 2000));
        EXPECT_TRUE(QCoro::waitFor(task));
    }
    {
        auto task = MessageBox::Show(owner.get(), QStringLiteral("提示"), QStringLiteral("m"), true, 0);
        MessageBox* dialog = OpenDialog();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([dialog] { return QApplication::focusWidget() == dialog->OkButton; }));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), dialog->CancelButton);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
        ASSERT_TRUE(QTest::qWaitFor([dialog] { return !dialog->isVisible(); }, 2000));
        EXPECT_FALSE(QCoro::waitFor(task));
    }
}

TEST_F(MessageBoxTest, SecondsDecideTheButtonTextAndTheTimer) {
    struct Case {
        int seconds;
        QString text;
        int intervalMs; // 0: no timer
    };
    const Case cases[] = {
        {-5, QStringLiteral("确定"), 0},
        {0, QStringLiteral("确定"), 0},
        {3, QStringLiteral("确定 (3)"), 3000},
        {2147483, QStringLiteral("确定 (2147483)"), 2147483000},
        {2147484, QStringLiteral("确定 (2147484)"), 2147483000},
        {2147483647, QStringLiteral("确定 (2147483647)"), 2147483000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        auto task = MessageBox::Show(owner.get(), QStringLiteral("提示"), QStringLiteral("m"), false, c.seconds);
        MessageBox* dialog = OpenDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->OkButton->text(), c.text);
        QTimer* timer = CloseTimer(dialog);
        if (c.intervalMs == 0) {
            EXPECT_EQ(timer, nullptr);
        } else {
            ASSERT_NE(timer, nullptr);
            EXPECT_TRUE(timer->isActive());
            EXPECT_TRUE(timer->isSingleShot());
            EXPECT_EQ(timer->interval(), c.intervalMs);
        }
        QTest::mouseClick(dialog->OkButton, Qt::LeftButton);
        EXPECT_TRUE(QCoro::waitFor(task));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(MessageBoxTest, ALongMessageWrapsAndMakesTheDialogTaller) {
    auto shortTask = MessageBox::Show(owner.get(), QStringLiteral("提示"), QStringLiteral("短"), false, 0);
    MessageBox* shortDialog = OpenDialog();
    const int shortHeight = shortDialog->height();
    shortDialog->OkButton->click();
    QCoro::waitFor(shortTask);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QString longText;
    for (int i = 0; i < 40; ++i)
        longText += QStringLiteral("更新检查失败，服务器没有回答。");
    auto longTask = MessageBox::Show(owner.get(), QStringLiteral("提示"), longText, false, 0);
    MessageBox* longDialog = OpenDialog();
    EXPECT_EQ(longDialog->width(), 400);
    EXPECT_GT(longDialog->height(), shortHeight + 100);
    longDialog->OkButton->click();
    EXPECT_TRUE(QCoro::waitFor(longTask));
}

TEST_F(MessageBoxTest, ARunWithoutABreakWrapsWithinTheWidthAndEveryCharacterIsShown) {
    const QString message = QString::fromStdString(NotAbsolutePrefix + SignedPackageAddress());
    auto task = MessageBox::Show(owner.get(), QStringLiteral("更新检查失败"), message, false, 0);
    MessageBox* dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->width(), 400);
    EXPECT_EQ(dialog->MessageText->text(), message);
    // Every character on a line of the label's width: the lines together at least as long as the text.
    QLabel* text = dialog->MessageText;
    const int least =
        static_cast<int>(std::ceil(QFontMetricsF(text->font()).horizontalAdvance(message) / text->width()));
    const QImage picture = text->grab().toImage();
    EXPECT_GE(TextLinesIn(picture, picture.rect()).size(), size_t(least));
    EXPECT_GE(least, 5);
    dialog->OkButton->click();
    EXPECT_TRUE(QCoro::waitFor(task));
}

TEST_F(MessageBoxTest, AMessageTallerThanTheScreenScrollsWithTheButtonsInView) {
    const std::string address = LongPackageAddress(2100 - QString::fromStdString(NotAbsolutePrefix).size());
    const QString message = QString::fromStdString(NotAbsolutePrefix + address);
    ASSERT_EQ(message.size(), 2100);
    auto task = MessageBox::Show(owner.get(), QStringLiteral("更新检查失败"), message, false, 0);
    MessageBox* dialog = OpenDialog();
    ASSERT_NE(dialog, nullptr);
    const QRect free = dialog->screen()->availableGeometry();
    EXPECT_EQ(dialog->width(), 400);
    EXPECT_EQ(dialog->height(), free.height());
    const QRect ok(dialog->OkButton->mapTo(dialog, QPoint()), dialog->OkButton->size());
    EXPECT_TRUE(dialog->rect().contains(ok));
    auto* scroll = dialog->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // The text scrolls, above the buttons.
    EXPECT_TRUE(QTest::qWaitFor([scroll] { return scroll->verticalScrollBar()->isVisible(); }));
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_GT(dialog->MessageText->height(), scroll->viewport()->height());
    EXPECT_LE(scroll->mapTo(dialog, QPoint(0, scroll->height())).y(), ok.top());
    // Enter still presses OK.
    ASSERT_TRUE(QTest::qWaitFor([dialog] { return QApplication::focusWidget() == dialog->OkButton; }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(QCoro::waitFor(task));
}

QCoro::Task<QString> FailureOfShow(QWidget* owner) {
    try {
        co_await MessageBox::Show(owner, QStringLiteral("提示"), QStringLiteral("m"), false, 0);
    } catch (const std::runtime_error& e) {
        co_return QString::fromUtf8(e.what());
    }
    co_return QString();
}

TEST_F(MessageBoxTest, AnOwnerThatIsNotShownIsRefused) {
    QWidget hidden;
    auto withHidden = FailureOfShow(&hidden);
    auto withNone = FailureOfShow(nullptr);
    ASSERT_TRUE(withHidden.isReady());
    ASSERT_TRUE(withNone.isReady());
    EXPECT_FALSE(QCoro::waitFor(withHidden).isEmpty());
    EXPECT_FALSE(QCoro::waitFor(withNone).isEmpty());
}

} // namespace
