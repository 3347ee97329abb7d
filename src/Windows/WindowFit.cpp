#include "Windows/WindowFit.h"

#include <QScreen>

#include <algorithm>
#include <cmath>

namespace Windows {
namespace {

// Products of a fractional ratio land a hair beside the whole number they stand for.
constexpr qreal Slack = 1e-9;

int Up(qreal value) {
    return static_cast<int>(std::ceil(value - Slack));
}

int Down(qreal value) {
    return static_cast<int>(std::floor(value + Slack));
}

struct Span {
    int start = 0, length = 0;
};

// The lowest and the highest whole pixel that Qt rounds to units at ratio: to the nearest, halves away from 0.
int LowestPixelOf(int units, qreal ratio) {
    const qreal edge = ratio * (units - 0.5);
    return units > 0 ? Up(edge) : Down(edge) + 1;
}
int HighestPixelOf(int units, qreal ratio) {
    const qreal edge = ratio * (units + 0.5);
    return units >= 0 ? Up(edge) - 1 : Down(edge);
}

// One direction of an area Qt rounded to start and length units (from the origin): the pixels that surely lie
// in it, starting as late and ending as early as the rounding allows.
Span FreePixelsOf(int start, int length, qreal ratio) {
    const int first = HighestPixelOf(start, ratio);
    const int end = LowestPixelOf(start, ratio) + LowestPixelOf(length, ratio);
    return {first, std::max(0, end - first)};
}

// One direction of the page area, in units from the origin, inside an area of device pixels from it.
Span Fit(int wanted, int before, int after, Span area, qreal ratio) {
    // Qt rounds a place (from the origin) and a size alike.
    const auto pixels = [ratio](int units) { return qRound(units * ratio); };
    const int room = area.length - before - after;
    int length = std::clamp(Down(room / ratio), 0, wanted);
    const int first = area.start + before + (room - pixels(length)) / 2;
    int start = qRound(first / ratio);
    // Each of place and size is rounded on its own, which can take the frame a pixel past either edge: move
    // it in, and shrink it where moving cannot help.
    const int end = area.start + area.length;
    while (pixels(start) - before < area.start)
        ++start;
    while (length > 0 && pixels(start) + pixels(length) + after > end) {
        if (pixels(start - 1) - before >= area.start)
            --start;
        else
            --length;
    }
    return {start, length};
}

} // namespace

Scale ScaleOf(const QScreen& screen) {
    return {screen.devicePixelRatio(), screen.geometry().topLeft()};
}

QRect FreePixels(QRect available, Scale scale) {
    const QPoint from = available.topLeft() - scale.origin;
    const Span x = FreePixelsOf(from.x(), available.width(), scale.ratio);
    const Span y = FreePixelsOf(from.y(), available.height(), scale.ratio);
    return QRect(scale.origin + QPoint(x.start, y.start), QSize(x.length, y.length));
}

QRect FreeArea(const QScreen& screen) {
    const Scale scale = ScaleOf(screen);
    const QRect pixels = FreePixels(screen.availableGeometry(), scale).translated(-scale.origin);
    const QPoint first(Up(pixels.x() / scale.ratio), Up(pixels.y() / scale.ratio));
    const QPoint end(Down((pixels.x() + pixels.width()) / scale.ratio),
                     Down((pixels.y() + pixels.height()) / scale.ratio));
    return QRect(scale.origin + first, QSize(end.x() - first.x(), end.y() - first.y()));
}

QRect FitIntoArea(QSize wanted, QMargins frame, QRect area, Scale scale) {
    const QPoint from = area.topLeft() - scale.origin;
    const Span x = Fit(wanted.width(), frame.left(), frame.right(), {from.x(), area.width()}, scale.ratio);
    const Span y = Fit(wanted.height(), frame.top(), frame.bottom(), {from.y(), area.height()}, scale.ratio);
    return QRect(scale.origin + QPoint(x.start, y.start), QSize(x.length, y.length));
}

} // namespace Windows
