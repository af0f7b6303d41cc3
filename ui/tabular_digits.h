#pragma once

// Text whose digits keep one width, so a number that changes while the user drags (a size
// label, a zoom percentage) does not make the text around it jump.

#include <QFont>
#include <QRectF>
#include <QString>

class QPainter;

namespace sorvani::ui {

/// The font with tabular figures where the font engine offers them.
QFont tabularFont(QFont font);
/// The advance of `text` in `font` as it is drawn by drawTabularText.
double tabularAdvance(const QFont& font, const QString& text);
/// Draws `text` centred in `box` with every digit in a cell of the widest digit's width.
void drawTabularText(QPainter& painter, const QRectF& box, const QString& text);

} // namespace sorvani::ui
