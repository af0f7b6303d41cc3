// The loupe that follows the pointer over a capture without selection: the source pixels
// around the pointer on a grid, and the colour of the pixel under it.

#include "ui/editor.h"

#include "document/saved_painter.h"
#include "ui/design.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace sorvani::ui {

// Document position times the pixel ratio, rounded down and kept inside the image: 600 in an image
// 600 pixels wide at ratio 1 gives 599. The image must not be empty, or the clamp's upper bound
// would fall below 0; paintLoupe checks for a null image first.
QPoint Editor::pixelUnderPointer() const {
    const QImage& source = session->source;
    const Point d = documentPoint(lastPointer);
    const double r = session->devicePixelRatio;
    // The way through document units can land just short of a whole pixel (123 / 600 * 600 is
    // 122.99…); a pointer on a pixel's edge is on that pixel.
    constexpr double slack = 1e-6;
    return {std::clamp(static_cast<int>(std::floor(d.x * r + slack)), 0, source.width() - 1),
            std::clamp(static_cast<int>(std::floor(d.y * r + slack)), 0, source.height() - 1)};
}

void Editor::paintLoupe(QPainter& painter) {
    const QImage& source = session->source;
    if (source.isNull())
        return;
    const double r = session->devicePixelRatio;
    const QPoint sample = pixelUnderPointer();
    const int px = sample.x();
    const int py = sample.y();
    const QColor sampled = source.pixelColor(sample);
    const QRectF panel(loupeRect());

    // Painted before the rounded clip is set, because the shadow lies outside the panel and would
    // be cut off.
    paintBoxShadow(
        painter, panel, 10,
        {{QPointF(0, 14), 40, 0, rgba("#17211A26")}, {QPointF(0, 2), 6, 0, rgba("#17211A12")}});
    {
        // Limits the rounded clip to this block; the panel's border is drawn after it.
        rendering::SavedPainter saved(painter);
        QPainterPath rounded;
        rounded.addRoundedRect(panel, 10, 10);
        painter.setClipPath(rounded, Qt::IntersectClip);
        painter.fillRect(panel, rgba("#FAFBF8F7"));

        const QRectF magnifier(panel.x() + 1, panel.y() + 1, 180, 120);
        const QPointF centre = magnifier.center();
        {
            rendering::SavedPainter zoomed(painter);
            painter.setClipRect(magnifier, Qt::IntersectClip);
            // Without smoothing, each source pixel stays a flat square with hard edges.
            painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
            // One source pixel covers 4 / r units: 4 at ratio 1, 2 at ratio 2.
            const double cell = 4.0 / r;
            // Cells needed on each side of the sampled one, rounded up so the grid fills the
            // magnifier. The odd totals put the sampled pixel in the exact centre. At ratio 1 this
            // gives a = 22 and 45 columns (180 units), b = 15 and 31 rows (124 units), with the
            // extra height clipped.
            const int a = static_cast<int>(std::ceil((180.0 / cell - 1) / 2));
            const int b = static_cast<int>(std::ceil((120.0 / cell - 1) / 2));
            const int columns = 2 * a + 1;
            const int rows = 2 * b + 1;
            const QRectF target(centre.x() - columns * cell / 2, centre.y() - rows * cell / 2,
                                columns * cell, rows * cell);
            // Only the part inside the image is drawn; beyond its edge the panel shows.
            const QRect wanted(px - a, py - b, columns, rows);
            const QRect inside = wanted & source.rect();
            if (!inside.isEmpty()) {
                // Shifts the visible part by the cells cut off at the image edge. With px = 0 at
                // ratio 1, wanted starts at -22, so drawing begins 22 cells, or 88 units, further
                // right and the sampled pixel stays centred.
                const QRectF placed(target.x() + (inside.x() - wanted.x()) * cell,
                                    target.y() + (inside.y() - wanted.y()) * cell,
                                    inside.width() * cell, inside.height() * cell);
                painter.drawImage(placed, source, inside);
            }
            painter.setPen(QPen(rgba("#2027211F"), 0.5));
            // Runs to columns inclusive, since n cells have n + 1 edges.
            for (int i = 0; i <= columns; ++i) {
                const double x = target.x() + i * cell;
                painter.drawLine(QPointF(x, magnifier.top()), QPointF(x, magnifier.bottom()));
            }
            for (int j = 0; j <= rows; ++j) {
                const double y = target.y() + j * cell;
                painter.drawLine(QPointF(magnifier.left(), y), QPointF(magnifier.right(), y));
            }
            // The arms stop 8 units short of the centre, so they do not cover the sampled pixel.
            const QLineF arms[] = {
                {QPointF(centre.x(), magnifier.top()), QPointF(centre.x(), centre.y() - 8)},
                {QPointF(centre.x(), magnifier.bottom()), QPointF(centre.x(), centre.y() + 8)},
                {QPointF(magnifier.left(), centre.y()), QPointF(centre.x() - 8, centre.y())},
                {QPointF(magnifier.right(), centre.y()), QPointF(centre.x() + 8, centre.y())},
            };
            // A wide white stroke under a thin dark one keeps the cross visible over both light
            // and dark pixels.
            painter.setPen(QPen(Qt::white, 3));
            painter.drawLines(arms, 4);
            painter.setPen(QPen(rgba("#202721"), 1));
            painter.drawLines(arms, 4);
            painter.setBrush(Qt::NoBrush);
            // Both frames lie outside the sampled cell: at ratio 1 the cell is 4 wide, the inner
            // frame 6 and the outer 8.
            const double outer = cell + 4;
            const double inner = cell + 2;
            painter.drawRect(QRectF(centre.x() - outer / 2, centre.y() - outer / 2, outer, outer));
            painter.setPen(QPen(rgba("#D8EB55"), 1));
            painter.drawRect(QRectF(centre.x() - inner / 2, centre.y() - inner / 2, inner, inner));
        }
        painter.setPen(QPen(rgba("#ADB6A3"), 1));
        painter.drawLine(QPointF(magnifier.left(), magnifier.bottom()),
                         QPointF(magnifier.right(), magnifier.bottom()));

        painter.setPen(QPen(rgba("#20272135"), 1));
        // The swatch is filled with the sampled colour itself, the same value printed as text
        // beside it.
        painter.setBrush(sampled);
        painter.drawRoundedRect(QRectF(panel.x() + 11, panel.y() + 132, 13, 13), 3, 3);

        QFont valueFont(QStringLiteral("Microsoft YaHei UI"));
        valueFont.setPixelSize(11);
        valueFont.setWeight(QFont::DemiBold);
        valueFont.setHintingPreference(QFont::PreferFullHinting);
        painter.setFont(valueFont);
        painter.setPen(rgba("#202721"));
        // HexRgb leaves out alpha, so a half-transparent red still reads #FF0000.
        painter.drawText(QRectF(panel.x() + 29, panel.y() + 128, 142, 22),
                         Qt::AlignLeft | Qt::AlignVCenter, sampled.name(QColor::HexRgb).toUpper());
        QFont hintFont(QStringLiteral("Microsoft YaHei UI"));
        hintFont.setPixelSize(10);
        hintFont.setWeight(QFont::Normal);
        painter.setFont(hintFont);
        painter.setPen(rgba("#767B75"));
        // While a gesture runs the hint speaks of releasing the button, otherwise of the copy key.
        painter.drawText(QRectF(panel.x() + 11, panel.y() + 150, 160, 18),
                         Qt::AlignLeft | Qt::AlignVCenter,
                         gesture != GestureKind::None ? QStringLiteral("松开完成选区")
                                                      : QStringLiteral("C 复制颜色并退出"));
    }
    // The brush is cleared so the border does not paint over the finished panel. The half-unit
    // inset keeps the one-unit line wholly inside the panel.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(rgba("#ADB6A3"), 1));
    painter.drawRoundedRect(panel.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

} // namespace sorvani::ui
