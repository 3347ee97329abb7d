// The window's place and size from the screen's free area at fractional scales, with Qt's own rounding of a
// window's units into pixels: each place and each size rounded to the nearest on its own.
#include "Windows/WindowFit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

namespace {

struct Pixels {
    int start, end;
};

// What Qt makes of a place and a length in units, and of pixels given to it as units.
Pixels ToPixels(int start, int length, qreal ratio, int origin) {
    const int first = origin + qRound((start - origin) * ratio);
    return {first, first + qRound(length * ratio)};
}
int ToUnits(int pixels, qreal ratio) {
    return qRound(pixels / ratio);
}

struct Frame {
    const char* name;
    QMargins margins;
};

TEST(WindowFit, TheFrameLiesInsideTheFreePixelsAndThePageAreaTakesWhatIsLeft) {
    const qreal ratios[] = {1, 1.25, 1.5, 1.75, 2, 2.5, 3};
    const Frame frames[] = {
        {"none", QMargins()},
        {"openbox", QMargins(1, 20, 1, 5)},
        {"twm", QMargins(2, 29, 2, 2)},
        {"uneven", QMargins(5, 1, 0, 7)},
    };
    const QSize wanted(1280, 800);
    int failures = 0;
    for (const qreal ratio : ratios) {
        for (const Frame& frame : frames) {
            for (const int origin : {0, 1366}) {
                // Width and height in turn: one direction of a screen of these pixels, with a panel of 27 before
                // the free area in the other.
                for (int size = 300; size <= 2600 && failures < 5; ++size) {
                    const QRect free(origin, 27, size, size);
                    const Windows::Scale scale{ratio, QPoint(origin, 0)};
                    const QRect units(origin + ToUnits(free.x() - origin, ratio), ToUnits(free.y(), ratio),
                                      ToUnits(free.width(), ratio), ToUnits(free.height(), ratio));
                    const QRect area = Windows::FreePixels(units, scale);
                    const QRect page = Windows::FitIntoArea(wanted, frame.margins, area, scale);
                    const Pixels x = ToPixels(page.x(), page.width(), ratio, origin);
                    const Pixels y = ToPixels(page.y(), page.height(), ratio, 0);
                    const Pixels outerX{x.start - frame.margins.left(), x.end + frame.margins.right()};
                    const Pixels outerY{y.start - frame.margins.top(), y.end + frame.margins.bottom()};
                    const int roomX = area.width() - frame.margins.left() - frame.margins.right();
                    const int roomY = area.height() - frame.margins.top() - frame.margins.bottom();
                    const bool inside = free.contains(area) && outerX.start >= free.left() &&
                                        outerX.end <= free.x() + free.width() && outerY.start >= free.top() &&
                                        outerY.end <= free.y() + free.height();
                    // The free area's pixels, short at an end only by what Qt's units cannot tell apart.
                    const int unknown = 2 * static_cast<int>(std::ceil(ratio - 1));
                    const bool whole =
                        area.width() >= free.width() - unknown && area.height() >= free.height() - unknown;
                    // Whole units may start only on the pixels they land on: up to about two units' worth of
                    // pixels can stay free beside the frame.
                    const int slack = ratio == 1 ? 0 : static_cast<int>(std::ceil(2 * ratio)) + 1;
                    const bool filled = (page.width() == wanted.width() || x.end - x.start >= roomX - slack) &&
                                        (page.height() == wanted.height() || y.end - y.start >= roomY - slack);
                    // The wanted size wherever its pixels fit with a unit to spare for the place.
                    const auto fits = [ratio](int units, int room) {
                        return qRound(units * ratio) + static_cast<int>(std::ceil(ratio)) <= room;
                    };
                    const bool wantedWhereItFits = (!fits(wanted.width(), roomX) || page.width() == wanted.width()) &&
                                                   (!fits(wanted.height(), roomY) || page.height() == wanted.height());
                    const bool centred =
                        std::abs((outerX.start + outerX.end) - (2 * area.x() + area.width())) <= 2 * (ratio + 1) &&
                        std::abs((outerY.start + outerY.end) - (2 * area.y() + area.height())) <= 2 * (ratio + 1);
                    if (!(inside && whole && filled && wantedWhereItFits && centred)) {
                        ++failures;
                        ADD_FAILURE() << "ratio " << ratio << ", frame " << frame.name << ", origin " << origin
                                      << ", free pixels " << size << ": area " << area.x() << "+" << area.width()
                                      << ", page " << page.x() << "+" << page.width() << " units, frame pixels "
                                      << outerX.start << ".." << outerX.end << " x " << outerY.start << ".."
                                      << outerY.end << " (inside " << inside << ", whole " << whole << ", filled "
                                      << filled << ", wanted " << wantedWhereItFits << ", centred " << centred << ")";
                    }
                }
            }
        }
    }
}

TEST(WindowFit, AtScaleOneTheFreeAreaIsTheScreensAndTheWindowIsCentredOnIt) {
    const Windows::Scale one{1, QPoint(1366, 0)};
    const QRect free(1366, 0, 1920, 1080);
    EXPECT_EQ(Windows::FreePixels(free, one), free);
    // The 1280 by 800 page area in openbox's frame, centred: the frame at 1366 + 319, 127.
    EXPECT_EQ(Windows::FitIntoArea(QSize(1280, 800), QMargins(1, 20, 1, 5), free, one),
              QRect(1366 + 320, 147, 1280, 800));
    // Too small: the frame fills the area, and the page area is what it leaves.
    EXPECT_EQ(Windows::FitIntoArea(QSize(1280, 800), QMargins(2, 29, 2, 2), QRect(0, 0, 1024, 768), one),
              QRect(2, 29, 1020, 737));
}

TEST(WindowFit, AtOneAndAHalfTheFreeAreaIsRoundedDown) {
    // Qt gives 1366 pixels at 1.5 as 911 units, which would be 1366.5 pixels.
    const Windows::Scale scale{1.5, QPoint()};
    EXPECT_EQ(Windows::FreePixels(QRect(0, 0, 911, 512), scale), QRect(0, 0, 1366, 768));
    const QRect page = Windows::FitIntoArea(QSize(1280, 800), QMargins(1, 20, 1, 5), QRect(0, 0, 1366, 768), scale);
    const Pixels x = ToPixels(page.x(), page.width(), 1.5, 0);
    EXPECT_GE(x.start - 1, 0);
    EXPECT_LE(x.end + 1, 1366);
}

} // namespace
