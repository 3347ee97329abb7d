#include "Windows/MessageText.h"

#include <QPainter>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

WrappingLabel::WrappingLabel(QWidget* parent) : QLabel(parent) {
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
}

qreal WrappingLabel::Layout(QTextLayout& layout, int width) const {
    // The text layout breaks lines at the line separator only.
    QString text = this->text();
    text.replace(u'\n', QChar::LineSeparator);
    layout.setText(text);
    layout.setFont(font());
    QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(layoutDirection());
    layout.setTextOption(option);
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max(width, 1));
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

int WrappingLabel::heightForWidth(int width) const {
    // The style sheet's font is there once the label is polished.
    ensurePolished();
    const QMargins margins = contentsMargins();
    QTextLayout layout;
    const qreal height = Layout(layout, width - margins.left() - margins.right());
    return static_cast<int>(std::ceil(height)) + margins.top() + margins.bottom();
}

QSize WrappingLabel::sizeHint() const {
    ensurePolished();
    const QMargins margins = contentsMargins();
    // As wide as the text on one line, up to about eighty characters.
    const QFontMetrics metrics(font());
    const int width =
        std::min(metrics.horizontalAdvance(text()), 80 * metrics.averageCharWidth()) + margins.left() + margins.right();
    return QSize(width, heightForWidth(width));
}

QSize WrappingLabel::minimumSizeHint() const {
    ensurePolished();
    const QMargins margins = contentsMargins();
    const QFontMetrics metrics(font());
    // Any width will do: the text wraps down to a character a line.
    return QSize(metrics.maxWidth() + margins.left() + margins.right(),
                 metrics.height() + margins.top() + margins.bottom());
}

void WrappingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect();
    QTextLayout layout;
    Layout(layout, area.width());
    painter.setPen(palette().color(foregroundRole()));
    layout.draw(&painter, area.topLeft());
}

MessageScrollArea::MessageScrollArea(QWidget* parent) : QScrollArea(parent) {
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int MessageScrollArea::heightForWidth(int width) const {
    const int frame = 2 * frameWidth();
    return (widget() ? widget()->heightForWidth(width - frame) : 0) + frame;
}

QSize MessageScrollArea::minimumSizeHint() const {
    // Any height: the dialog's limit decides it, and the text scrolls within.
    return QSize(QScrollArea::minimumSizeHint().width(), 2 * frameWidth());
}
