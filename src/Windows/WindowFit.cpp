#include "Windows/WindowFit.h"

#include <algorithm>

namespace Windows {

QRect FitIntoArea(QSize wanted, QMargins frame, QRect area) {
    const int frameWidth = frame.left() + frame.right();
    const int frameHeight = frame.top() + frame.bottom();
    const QSize client(std::min(wanted.width(), area.width() - frameWidth),
                       std::min(wanted.height(), area.height() - frameHeight));
    const QPoint outer(area.left() + (area.width() - client.width() - frameWidth) / 2,
                       area.top() + (area.height() - client.height() - frameHeight) / 2);
    return QRect(outer + QPoint(frame.left(), frame.top()), client);
}

} // namespace Windows
