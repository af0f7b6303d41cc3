// The pinned image's look outside its pixels: shadow, hairline and corner brackets, the action
// bar's shadows and backing, and the highlight of its operation buttons.

#include "platform/windows_platform.h"
#include "ui/design.h"
#include "ui/editor.h"
#include "ui/editor_pin_chrome.h"
#include "ui/surface.h"

#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyleOption>

#include <cmath>
#include <vector>

namespace sorvani::ui {

namespace {

// 117 plus two 64 px margins is 245, exactly the 122 + 1 + 122 px that pinShadowStrips cuts. Sides
// at or above the cap share the same tile size, so resizing a large pin draws no new shadow.
constexpr int kTileCap = 117;
// pinFrameRepaint grows its rectangles by the same 64 px; a wider margin here alone would leave
// old shadow behind when the pin moves.
constexpr int kShadowMargin = 64;

// Draws the shadow once per size and pixel ratio and keeps it in QPixmapCache, which may evict it;
// it is then drawn again. The result is null when the image can't be allocated. Seventeen digits
// keep two different ratios from sharing a key.
QPixmap shadowTile(int tileWidth, int tileHeight, double dpr) {
    const QString key = QStringLiteral("sorvani-pin-shadow:%1:%2:%3")
                            .arg(tileWidth)
                            .arg(tileHeight)
                            .arg(QString::number(dpr, 'g', 17));
    QPixmap tile;
    if (QPixmapCache::find(key, &tile))
        return tile;
    // Rounded up so a fractional ratio cuts nothing off: 245 px at 1.25 is 306.25, so 307.
    QImage image(static_cast<int>(std::ceil((tileWidth + 2 * kShadowMargin) * dpr)),
                 static_cast<int>(std::ceil((tileHeight + 2 * kShadowMargin) * dpr)),
                 QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return tile;
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    {
        // The block ends the painter before the image is moved into the pixmap.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        paintBoxShadow(painter, QRectF(kShadowMargin, kShadowMargin, tileWidth, tileHeight), 8,
                       {BoxShadow{QPointF(0, 10), 32, 0, rgba("#17211A30")},
                        BoxShadow{QPointF(0, 2), 6, 0, rgba("#17211A1A")}});
    }
    tile = QPixmap::fromImage(std::move(image));
    QPixmapCache::insert(key, tile);
    return tile;
}

void paintPinShadow(QPainter& painter, const QRectF& r) {
    painter.save();
    QPainterPath outside;
    outside.addRect(QRectF(painter.viewport()));
    QPainterPath image;
    image.addRoundedRect(r, 8, 8);
    // Keeps the shadow off the image itself, whose window may show through. The clip replaces the
    // caller's, which restore() brings back.
    painter.setClipPath(outside.subtracted(image), Qt::ReplaceClip);
    const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // Each side is capped by itself, so an 80 x 500 pin uses an 80 x 117 tile: whole across, cut
    // into three down.
    const int tileWidth = std::min(static_cast<int>(std::lround(r.width())), kTileCap);
    const int tileHeight = std::min(static_cast<int>(std::lround(r.height())), kTileCap);
    const QPixmap tile = shadowTile(tileWidth, tileHeight, dpr);
    if (!tile.isNull()) {
        for (const PinShadowStrip& vertical : pinShadowStrips(r.height(), tileHeight)) {
            for (const PinShadowStrip& horizontal : pinShadowStrips(r.width(), tileWidth)) {
                // The stretched centre lies wholly under the image, where the clip drops it;
                // at 4K it would still cost a pin-sized blit.
                if (vertical.sourceLength == 1 && horizontal.sourceLength == 1)
                    continue;
                // Targets are in logical pixels, but a pixmap's source rectangle is in its own
                // device pixels, hence the factor dpr.
                painter.drawPixmap(
                    QRectF(r.x() - kShadowMargin + horizontal.targetOffset,
                           r.y() - kShadowMargin + vertical.targetOffset, horizontal.targetLength,
                           vertical.targetLength),
                    tile,
                    QRectF(horizontal.sourceOffset * dpr, vertical.sourceOffset * dpr,
                           horizontal.sourceLength * dpr, vertical.sourceLength * dpr));
            }
        }
    }
    painter.restore();
}

// An L hugging the rounded corner 3.5 px outside it, arms 12 px along each edge.
QPainterPath bracketPath() {
    QPainterPath path;
    path.moveTo(12, -3.5);
    path.lineTo(8, -3.5);
    // The circle has radius 11.5, the image's 8 plus the 3.5 px distance, and is centred on (8,
    // 8). The quarter turn runs from (8, -3.5) to (-3.5, 8), where the second arm starts.
    path.arcTo(QRectF(-3.5, -3.5, 23, 23), 90, 90);
    path.lineTo(-3.5, 12);
    return path;
}

// Shared by the painted brackets and the stroker of opaquePinBracketRegion, so both have the same
// outline.
QPen bracketPen() {
    QPen pen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    return pen;
}

// Where and how far each bracket is turned: top-left, top-right, bottom-right, bottom-left.
QTransform bracketTransform(const QRectF& r, int corner) {
    const QPointF places[4] = {r.topLeft(), QPointF(r.right(), r.top()), r.bottomRight(),
                               QPointF(r.left(), r.bottom())};
    QTransform transform;
    // Qt applies the later call to the points first: the bracket turns about its own origin and is
    // then moved to the corner.
    transform.translate(places[corner].x(), places[corner].y());
    transform.rotate(90.0 * corner);
    return transform;
}

// Bit n of the mask shows corner n, so 5 shows top-left and bottom-right.
void paintBrackets(QPainter& painter, const QRectF& r, unsigned mask) {
    if (mask == 0)
        return;
    const QPainterPath path = bracketPath();
    painter.save();
    painter.setPen(bracketPen());
    painter.setBrush(Qt::NoBrush);
    for (int corner = 0; corner < 4; ++corner) {
        if (!(mask & (1u << corner)))
            continue;
        painter.save();
        painter.setTransform(bracketTransform(r, corner), true);
        painter.drawPath(path);
        painter.restore();
    }
    painter.restore();
}

const QColor kOpaqueFrame(0xC4, 0xC8, 0xC2);

} // namespace

// Unscaled, a clipped stroke costs about its clip's area, so four bands along the edges are far
// cheaper than one stroke round a 4K pin; scaled, the bands cost more than they save.
void paintPinHairline(QPainter& painter, const QRectF& r) {
    // Half a pixel in, a 1 px pen fills exactly the image's outermost pixels; the radius shrinks
    // from 8 to 7.5 with it. Pen and brush are the caller's.
    const QRectF line = r.adjusted(0.5, 0.5, -0.5, -0.5);
    const QTransform device = painter.deviceTransform();
    if (device.type() > QTransform::TxTranslate || r.width() < 64 || r.height() < 64) {
        painter.drawRoundedRect(line, 7.5, 7.5);
        return;
    }
    const QRect d = device.mapRect(r).toAlignedRect();
    const int m = 10; // the corner's radius and the antialiased pixel beside it
    // The bands must not overlap, or the translucent pen would blend twice there. For a height of
    // 200 the top one covers rows -2 to 9, the sides 10 to 189 and the bottom one 190 to 201.
    const QRect bands[4] = {QRect(d.left() - 2, d.top() - 2, d.width() + 4, m + 2),
                            QRect(d.left() - 2, d.bottom() - m + 1, d.width() + 4, m + 2),
                            QRect(d.left() - 2, d.top() + m, m + 2, d.height() - 2 * m),
                            QRect(d.right() - m + 1, d.top() + m, m + 2, d.height() - 2 * m)};
    const QTransform world = painter.worldTransform();
    for (const QRect& band : bands) {
        painter.save();
        // This cancels the whole device transform, so the band is read in device pixels. The world
        // transform must be back before the stroke, which is in logical coordinates.
        painter.setWorldTransform(device.inverted() * world);
        painter.setClipRect(band, Qt::IntersectClip);
        painter.setWorldTransform(world);
        painter.drawRoundedRect(line, 7.5, 7.5);
        painter.restore();
    }
}

// One strip when the pin is as large as the tile, else both 122 px ends and the stretched
// middle row or column. Sizes are compared rounded: a fractional pin as large as its tile
// must not stretch a middle it does not have.
std::vector<PinShadowStrip> pinShadowStrips(double extent, int tileExtent) {
    const double e = extent + 2 * kShadowMargin;
    const double t = tileExtent + 2 * kShadowMargin;
    if (std::lround(extent) == tileExtent)
        return {{0, t, 0, e}};
    // For an extent of 300, e is 428: the ends land on 0..122 and 306..428, and the single middle
    // pixel stretches over the 184 between. The fixed cuts fit only a 117 px tile, which the cap
    // ensures whenever the sizes differ.
    return {{0, 122, 0, 122}, {122, 1, 122, e - 244}, {123, 122, e - 122, 122}};
}

// The order matters: the brackets lie outside the image, over the shadow, so they come last.
void paintPinFrame(QPainter& painter, const QRectF& r, unsigned mask) {
    paintPinShadow(painter, r);
    painter.save();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(255, 255, 255, 102), 1));
    paintPinHairline(painter, r);
    painter.restore();
    paintBrackets(painter, r, mask);
}

void paintPinActionsShadows(QPainter& painter, QPoint o, int width) {
    const BoxShadow shadow{QPointF(0, 3), 6, -2, QColor(0, 0, 0, 31)};
    // Three pills with 5 px gaps: at width 200 they span 0..98, 103..163 and 168..200.
    paintBoxShadow(painter, QRectF(o.x(), o.y(), width - 102, 32), 16, {shadow});
    paintBoxShadow(painter, QRectF(o.x() + width - 97, o.y(), 60, 32), 16, {shadow});
    paintBoxShadow(painter, QRectF(o.x() + width - 32, o.y(), 32, 32), 16, {shadow});
}

void paintPinActionsBacking(QPainter& painter, int width) {
    painter.setPen(QPen(QColor("#E6E6E6"), 1));
    painter.setBrush(QColor("#FBFBFA"));
    // The half pixels centre the pen, so the outline fills the same 60 x 32 px as the middle
    // shadow. Here the origin is the bar's own corner, and pen and brush stay changed.
    painter.drawRoundedRect(QRectF(width - 96.5, 0.5, 59, 31), 15.5, 15.5);
}

QRegion opaquePinRingRegion(const QRect& image) {
    return QRegion(image.adjusted(-1, -1, 1, 1)).subtracted(QRegion(image));
}

// The stroke's outline, rounded to whole pixels, since a region has no partial coverage.
QRegion opaquePinBracketRegion(const QRect& image, unsigned mask) {
    QRegion region;
    if (mask == 0)
        return region;
    QPainterPathStroker stroker(bracketPen());
    const QPainterPath outline = stroker.createStroke(bracketPath());
    for (int corner = 0; corner < 4; ++corner) {
        if (mask & (1u << corner))
            region += QRegion(bracketTransform(QRectF(image), corner)
                                  .map(outline)
                                  .toFillPolygon()
                                  .toPolygon());
    }
    return region;
}

QRegion opaquePinFrameRegion(const QRect& image, unsigned mask) {
    return opaquePinRingRegion(image) + opaquePinBracketRegion(image, mask);
}

// Fills the ring and brackets straight into the window, in the colours paintDecoration uses. It
// returns false without drawing when there is no decoration or the chrome is composited.
bool Editor::fillOpaqueDecoration() {
    if (!decoration || chromeComposited())
        return false;
    const QRect image(pos() - decoration->pos(), size());
    return platform::fillWindowRegions(
        decoration, {{opaquePinRingRegion(image), kOpaqueFrame.rgb()},
                     {opaquePinBracketRegion(image, pinCornerMask()), QColor(Qt::white).rgb()}});
}

void Editor::paintDecoration(QPainter& painter) {
    if (!decoration)
        return;
    // The pin's rectangle in the decoration's own coordinates.
    const QRectF image(QPointF(pos() - decoration->pos()), QSizeF(size()));
    const unsigned mask = pinCornerMask();
    if (!chromeComposited()) {
        // Only opaque pixels can be shown: a plain ring instead of the shadow and hairline.
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.fillRect(image.adjusted(-1, -1, 1, 1), kOpaqueFrame);
        painter.restore();
        paintBrackets(painter, image, mask);
        return;
    }
    paintPinFrame(painter, image, mask);
    // The bar's shadows belong to the decoration, so the bar's position is converted to its
    // coordinates too.
    if (!frozen && actions && actions->isVisible())
        paintPinActionsShadows(painter, actions->pos() - decoration->pos(), actions->width());
}

void PinOperationButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int cx = circleX;
    const int cy = height() / 2;
    const bool focused = hasFocus();
    // A disabled button ignores the pointer, but an active one keeps its circle.
    const bool engaged = isEnabled() && (underMouse() || isDown() || focused);
    if (active || engaged) {
        // This first colour remains for plain hover or press; active and focus override it, and
        // both together have their own.
        QColor fill("#ECEEEA");
        if (active && focused)
            fill = QColor("#E1E8B9");
        else if (active)
            fill = QColor("#EDF2CC");
        else if (focused)
            fill = QColor("#DCE3D4");
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(QRectF(cx - 12, cy - 12, 24, 24));
    }
    const QSize size = iconSize();
    icon().paint(&painter, QRect(QPoint(cx - size.width() / 2, cy - size.height() / 2), size),
                 Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled, QIcon::Off);
}

} // namespace sorvani::ui
