/*
 * Measures and draws text so that its digits have equal widths and changing numbers do not shift.
 * From Qt 6.7 the font does this, so the painter must already use a font from tabularFont();
 * before that, digits are placed in cells.
 */
#include "ui/tabular_digits.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace sorvani::ui {

namespace {

// Qt 6.7 can ask the font for its tabular figures; older versions get fixed digit cells.
constexpr bool kFontFeatures = QT_VERSION >= QT_VERSION_CHECK(6, 7, 0);

// The widest of the ten digits sets the cell, so none is clipped.
double digitCell(const QFontMetricsF& metrics) {
    double widest = 0.0;
    for (char digit = '0'; digit <= '9'; ++digit)
        widest = std::max(widest, metrics.horizontalAdvance(QChar::fromLatin1(digit)));
    return widest;
}

} // namespace

QFont tabularFont(QFont font) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
    font.setFeature(QFont::Tag("tnum"), 1);
#endif
    return font;
}

double tabularAdvance(const QFont& font, const QString& text) {
    const QFontMetricsF metrics(font);
    if (kFontFeatures)
        return metrics.horizontalAdvance(text);
    const double cell = digitCell(metrics);
    double advance = 0.0;
    for (const QChar c : text)
        advance += c.isDigit() ? cell : metrics.horizontalAdvance(c);
    return advance;
}

void drawTabularText(QPainter& painter, const QRectF& box, const QString& text) {
    if (kFontFeatures) {
        painter.drawText(box, Qt::AlignCenter, text);
        return;
    }
    const QFontMetricsF metrics(painter.font());
    const double cell = digitCell(metrics);
    // With a cell of 8 and a colon of 4, "1:05" advances 28; centred on 50 it starts at 36, and
    // its characters at 36, 44, 48 and 56.
    double x = box.center().x() - tabularAdvance(painter.font(), text) / 2.0;
    for (const QChar c : text) {
        const double width = c.isDigit() ? cell : metrics.horizontalAdvance(c);
        painter.drawText(QRectF(x, box.top(), width, box.height()), Qt::AlignCenter,
                         QString(c));
        x += width;
    }
}

} // namespace sorvani::ui
