#pragma once

// Where the main window opens: the whole window, frame included, centred on the area of the screen that
// panels leave free, and shrunk where that area is too small for it.

#include <QMargins>
#include <QRect>
#include <QSize>

#include <optional>

class QWindow;

namespace Windows {

// The client geometry of a window that would like a client of size wanted and gets frame around it: the
// window, frame included, centred on area, and each direction of the client shrunk as far as the frame
// would otherwise stick out of it.
QRect FitIntoArea(QSize wanted, QMargins frame, QRect area);

// The frame the window manager is going to put around window, asked for before the window is first shown,
// in device-independent pixels. None where it cannot be known that early: not X11, or no window manager
// that answers.
std::optional<QMargins> FrameMarginsBeforeShow(QWindow& window);

} // namespace Windows
