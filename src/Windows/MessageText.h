#pragma once

// What shows the message dialog's text: a label that wraps, in a scroll area for a text taller than the screen.

#include <QLabel>
#include <QScrollArea>

class QTextLayout;

// A label whose text wraps at word boundaries and, within a run that has none (a long address), anywhere in
// the run: QLabel's word wrap breaks only where words allow and clips such a run at its edge.
class WrappingLabel : public QLabel {
    Q_OBJECT

public:
    explicit WrappingLabel(QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Lays the text out in lines of width pixels into layout; the height the lines take.
    qreal Layout(QTextLayout& layout, int width) const;
};

// As tall as its label for a width, so that a dialog sized to its content is as tall as the text; given less,
// it scrolls the text.
class MessageScrollArea : public QScrollArea {
    Q_OBJECT

public:
    explicit MessageScrollArea(QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSizeHint() const override;
};
