// The real executable's message dialog on a 1024 by 768 screen under openbox, after an update check that failed
// on a package address that is not absolute: the address shown whole, wrapped within the dialog's width, and a
// text taller than the screen scrolled, with the button in view and Enter still pressing it.
#include "Harness.h"
#include "support/DialogTexts.h"
#include "support/TextLines.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string Title = "澜岳医药信息管理系统";
const std::string DialogTitle = "更新检查失败";
constexpr int ScreenWidth = 1024, ScreenHeight = 768;
// The dialog: 400 wide, a 1-pixel border, the text 20 from either side; its button at the right.
constexpr int DialogWidth = 400, TextLeft = 21, TextWidth = DialogWidth - 2 - 40, ButtonLeft = 299;

// The program after an update check whose answer offers a package at address.
struct FailedCheck {
    explicit FailedCheck(const std::string& name, const std::string& address)
        : display(ScreenWidth, ScreenHeight), folder(name),
          service(folder, R"({"/api/version": {"json": {"Code": 0, "Data": {"Version": "1.0.0.0", "WebVersion":)"
                          R"( {"Id": 7, "AppWebId": 12, "OssPath": ")" +
                              address + R"("}}}}})") {
        folder.Write("UpgradeConfig.xml",
                     "<Config><UpgradeUrl>" + service.Url("/api/version") + "</UpgradeUrl></Config>");
        folder.Write("wwwroot/index.html", "<!doctype html><html><body>start</body></html>");
        program = std::make_unique<Harness::Process>(folder.executable, std::vector<std::string>{},
                                                     std::map<std::string, std::string>{{"DISPLAY", display.display}});
        dialog = Harness::WaitForWindow(program->Pid(), DialogTitle, 60s, display.display);
        if (dialog)
            placement = Harness::PlacementOf(dialog->id, display.display);
    }

    QImage Picture(const std::string& name) const {
        const auto file = Harness::ScreenshotFolder() / (name + ".png");
        if (!Harness::Screenshot(dialog->id, file, display.display))
            return QImage();
        return QImage(QString::fromStdString(file.string()));
    }

    Harness::ManagedScreen display;
    Harness::ProgramFolder folder;
    Harness::UpdateService service;
    std::unique_ptr<Harness::Process> program;
    std::optional<Harness::WindowInfo> dialog;
    Harness::Placement placement;
};

bool OnTheScreen(const Harness::Rect& r) {
    return r.x >= 0 && r.y >= 0 && r.x + r.width <= ScreenWidth && r.y + r.height <= ScreenHeight;
}

// The lines of the message: the text's columns left of the button, within the border.
std::vector<TextLine> MessageLines(const QImage& picture) {
    return TextLinesIn(picture, QRect(TextLeft, 1, ButtonLeft - 10 - TextLeft, picture.height() - 2));
}

TEST(MessageDialog, ASignedAddressIsShownWholeWithinTheWidth) {
    const std::string message = NotAbsolutePrefix + SignedPackageAddress();
    FailedCheck check("dialog-signed", SignedPackageAddress());
    ASSERT_TRUE(check.dialog) << check.program->Stderr();
    const Harness::Rect& dialog = check.placement.client;
    EXPECT_EQ(dialog.width, DialogWidth);
    EXPECT_TRUE(OnTheScreen(dialog));

    // Every character on a line of the text's width: the lines together at least as long as the text, in the
    // program's font (Inter, Chinese from the fallback), 14 pixels.
    QFont font(QStringLiteral("Inter"));
    font.setPixelSize(14);
    const qreal length = QFontMetricsF(font).horizontalAdvance(QString::fromStdString(message));
    const size_t least = static_cast<size_t>(std::ceil(length / TextWidth));
    const QImage picture = check.Picture("dialog-signed-address");
    ASSERT_FALSE(picture.isNull());
    const auto lines = MessageLines(picture);
    SCOPED_TRACE(testing::Message() << "dialog " << dialog.width << "x" << dialog.height << "+" << dialog.x << "+"
                                    << dialog.y << ", " << lines.size() << " lines, at least " << least);
    EXPECT_GE(least, 5u);
    EXPECT_GE(lines.size(), least);

    Harness::RequestClose(check.dialog->id, check.display.display);
    const auto window = Harness::WaitForWindow(check.program->Pid(), Title, 10s, check.display.display);
    ASSERT_TRUE(window);
    Harness::RequestClose(window->id, check.display.display);
    EXPECT_EQ(check.program->Wait(30s), std::optional<int>(0)) << check.program->Stderr();
}

TEST(MessageDialog, ATextTallerThanTheScreenScrollsWithTheButtonInViewAndEnterPressesIt) {
    const std::string address = LongPackageAddress(2100 - QString::fromStdString(NotAbsolutePrefix).size());
    ASSERT_EQ(QString::fromStdString(NotAbsolutePrefix + address).size(), 2100);
    FailedCheck check("dialog-long", address);
    ASSERT_TRUE(check.dialog) << check.program->Stderr();
    const Harness::Rect& dialog = check.placement.client;
    SCOPED_TRACE(testing::Message() << "dialog " << dialog.width << "x" << dialog.height << "+" << dialog.x << "+"
                                    << dialog.y);
    EXPECT_EQ(dialog.width, DialogWidth);
    EXPECT_LE(dialog.height, ScreenHeight);
    EXPECT_TRUE(OnTheScreen(dialog));

    const QImage picture = check.Picture("dialog-long-message");
    ASSERT_FALSE(picture.isNull());
    const auto lines = MessageLines(picture);
    // The button's label, in the lower right, below the last line of text.
    const auto button = TextLinesIn(picture, QRect(ButtonLeft, picture.height() / 2, 80, picture.height() / 2 - 2));
    ASSERT_FALSE(button.empty());
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.back().bottom, button.back().top);
    // The text fills the dialog down to the button: lines of 17 pixels or so, over 600 of them.
    EXPECT_GE(lines.size(), 30u) << lines.size() << " lines";

    // The wheel scrolls the text; the button stays.
    Harness::MovePointer(dialog.x + 150, dialog.y + dialog.height / 2, check.display.display);
    const std::string xdotool = "DISPLAY='" + check.display.display + "' xdotool ";
    ASSERT_EQ(std::system((xdotool + "click --repeat 5 --delay 50 5").c_str()), 0);
    std::this_thread::sleep_for(500ms);
    const QImage scrolled = check.Picture("dialog-long-message-scrolled");
    const QRect text(TextLeft, 1, ButtonLeft - 10 - TextLeft, lines.back().bottom);
    EXPECT_TRUE(scrolled.copy(text) != picture.copy(text)) << "the text did not scroll";
    const QRect label(ButtonLeft, button.back().top, 80, button.back().bottom - button.back().top);
    EXPECT_TRUE(scrolled.copy(label) == picture.copy(label)) << "the button moved";

    // Enter presses the button: the dialog goes, and the program goes on to its page.
    ASSERT_EQ(
        std::system((xdotool + "windowactivate --sync " + std::to_string(check.dialog->id) + " key Return").c_str()),
        0);
    EXPECT_TRUE(Harness::WaitUntil(
        [&] {
            for (const auto& w : Harness::WindowsOf(check.program->Pid(), check.display.display))
                if (w.title == DialogTitle && w.mapped)
                    return false;
            return true;
        },
        10s));
    const auto window = Harness::WaitForWindow(check.program->Pid(), Title, 10s, check.display.display);
    ASSERT_TRUE(window);
    Harness::RequestClose(window->id, check.display.display);
    EXPECT_EQ(check.program->Wait(30s), std::optional<int>(0)) << check.program->Stderr();
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Fonts and pictures only: no window of this process's own.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
