#pragma once

// Where the main window opens: the whole window, frame included, centred on the area of the screen that
// panels leave free, and shrunk where that area is too small for it.

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

class QScreen;
class QWindow;

namespace Windows {

// How Qt turns a window's units into the screen's device pixels: each place and each size on its own,
// times ratio and rounded to the nearest, places measured from origin, the screen's top-left, which is the
// same in both.
struct Scale {
    qreal ratio = 1;
    QPoint origin;
};
Scale ScaleOf(const QScreen& screen);

// The device pixels that surely lie in a screen's free area, from the area in units as Qt gives it: rounded
// to the nearest unit, it may reach past the screen's last pixel.
QRect FreePixels(QRect available, Scale scale);
// The same area in whole units whose every device pixel lies inside it.
QRect FreeArea(const QScreen& screen);

// The page area, in units, of a window that would like a page area of wanted units and gets frame around it
// (device pixels): the window, frame included, centred on area (device pixels) and inside it once Qt has
// rounded, each direction of the page area shrunk as far as the frame would otherwise stick out of it.
QRect FitIntoArea(QSize wanted, QMargins frame, QRect area, Scale scale);

// The frame the window manager is going to put around window, asked for before the window is first shown,
// in device pixels. None where it cannot be known that early: not X11, or no window manager that answers.
std::optional<QMargins> FrameMarginsBeforeShow(QWindow& window);

// The frame the window manager has put around window, in device pixels, read from the windows it holds ours
// in; none where ours is not held by one (not X11, no window manager, or not yet).
std::optional<QMargins> FrameMarginsShown(QWindow& window);

} // namespace Windows
