#pragma once

// Lines of text counted on a picture: runs of rows with a dark pixel in the region, apart from one another.

#include <QImage>
#include <QRect>

#include <vector>

struct TextLine {
    int top, bottom; // rows, bottom excluded
};

inline std::vector<TextLine> TextLinesIn(const QImage& picture, QRect region, int darkerThan = 128) {
    std::vector<TextLine> lines;
    region = region.intersected(picture.rect());
    bool inLine = false;
    for (int y = region.top(); y <= region.bottom() + 1; ++y) {
        bool dark = false;
        for (int x = region.left(); y <= region.bottom() && x <= region.right() && !dark; ++x)
            dark = qGray(picture.pixel(x, y)) < darkerThan;
        if (dark && !inLine)
            lines.push_back({y, y});
        if (!dark && inLine)
            lines.back().bottom = y;
        inLine = dark;
    }
    return lines;
}
