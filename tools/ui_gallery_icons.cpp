// The icon page: every SVG icon of ":/icons/", normal and bold, at 1x and 2x on a light and a
// dark ground, as one sheet per ground and scale and one file per icon.

#include "tools/ui_gallery.h"

#include "ui/design.h"

#include <QDirIterator>
#include <QFont>
#include <QPainter>

namespace {

// Colours stay as text so the table below can be constexpr; ui::rgba() turns them into colours at
// the point of use. The name becomes part of the file names.
struct Ground {
    const char* name;
    const char* background;
    const char* ink;
};

constexpr Ground grounds[] = {
    {"light", "#F7F7F7", "#202721"},
    {"dark", "#202721", "#F2F4EF"},
};

// All sizes are in logical pixels; canvas() alone applies the scale.
constexpr int iconSize = 20;
constexpr int cellWidth = 96;
constexpr int cellHeight = 64;
constexpr int columns = 8;

// The directory iterator promises no order, so the names are sorted to keep every icon in the same
// cell from run to run. completeBaseName() drops only the last suffix: "a.b.svg" gives "a.b".
QStringList iconNames() {
    QStringList names;
    QDirIterator files(QStringLiteral(":/icons"), {QStringLiteral("*.svg")}, QDir::Files);
    while (files.hasNext())
        names << QFileInfo(files.next()).completeBaseName();
    names.sort();
    return names;
}

// Multiplies the pixel size and sets the same device pixel ratio, so callers draw with the same
// coordinates at each scale. A 68 by 36 canvas at scale 2 has 136 by 72 pixels.
QImage canvas(int width, int height, double scale, const Ground& ground) {
    QImage image(QSize(width, height) * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(sorvani::ui::rgba(ground.background));
    return image;
}

// The normal drawing left of the bold one, as a toolbar would show them.
void paintPair(QPainter& painter, const QString& name, const QPointF& topLeft,
               const Ground& ground) {
    const QColor ink = sorvani::ui::rgba(ground.ink);
    sorvani::ui::icon(name, ink, false)
        .paint(&painter, QRectF(topLeft, QSizeF(iconSize, iconSize)).toRect());
    sorvani::ui::icon(name, ink, true)
        .paint(&painter,
               QRectF(topLeft + QPointF(iconSize + 12, 0), QSizeF(iconSize, iconSize)).toRect());
}

void writeIcons(const QDir& out) {
    const QStringList names = iconNames();
    // Without names there would be 0 rows and so a null sheet that cannot be painted on.
    if (names.isEmpty()) {
        sorvani::gallery::fail(QStringLiteral("No icons under :/icons."));
        return;
    }
    QFont labelFont(QStringLiteral("Microsoft YaHei UI"));
    labelFont.setPixelSize(11);

    for (const Ground& ground : grounds) {
        for (const int scale : {1, 2}) {
            // Rounds up: 8 icons give 15 / 8 = 1 row, 9 give 16 / 8 = 2.
            const int rows = (int(names.size()) + columns - 1) / columns;
            QImage sheet = canvas(columns * cellWidth, rows * cellHeight, scale, ground);
            {
                // The inner block ends the painter before the image is saved.
                QPainter painter(&sheet);
                painter.setRenderHint(QPainter::Antialiasing);
                painter.setFont(labelFont);
                painter.setPen(sorvani::ui::rgba(ground.ink));
                for (int index = 0; index < names.size(); ++index) {
                    // Fills row by row: index 10 is column 2 of row 1, so its cell starts at
                    // 192,64.
                    const QPointF cell((index % columns) * cellWidth,
                                       (index / columns) * cellHeight);
                    // A pair is 20 + 12 + 20 = 52 wide, so an inset of 22 centres it in the 96 of
                    // the cell.
                    paintPair(painter, names[index], cell + QPointF(22, 10), ground);
                    // The icons end at 30, which leaves 8 above the label; it ends at 56 of the
                    // cell's 64.
                    painter.drawText(QRectF(cell.x(), cell.y() + 38, cellWidth, 18),
                                     Qt::AlignHCenter | Qt::AlignTop, names[index]);
                }
            }
            sorvani::gallery::savePng(
                sheet, out, QStringLiteral("icons-%1-%2x.png").arg(ground.name).arg(scale));

            for (const QString& name : names) {
                // The pair's 52 by 20 with a margin of 8 on each side: 68 by 36.
                QImage single = canvas(2 * iconSize + 28, iconSize + 16, scale, ground);
                {
                    QPainter painter(&single);
                    paintPair(painter, name, QPointF(8, 8), ground);
                }
                sorvani::gallery::savePng(
                    single, out, QStringLiteral("%1-%2-%3x.png").arg(name, ground.name).arg(scale));
            }
        }
    }
}

const sorvani::gallery::GalleryRegistrar registrar({"icons", writeIcons});

} // namespace
