#pragma once

// Drawing helpers every window of the program shares, so they all have one look.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

namespace sorvani::ui {

/// The font rule put into style sheets.
inline constexpr const char* interfaceFamilyStyle = "font-family:'Microsoft YaHei UI';";

/// One soft, CSS-like drop shadow around a rounded rectangle.
struct BoxShadow {
    QPointF offset;    ///< displacement of the shadow, logical pixels
    double blur = 0;   ///< blur radius; the Gaussian's deviation is half of it
    double spread = 0; ///< growth of the shape on every side before blurring; may be negative
    QColor colour;     ///< colour with alpha; a fully transparent shadow is skipped
};

/// The icon of ":/icons/<name>.svg" drawn in `colour` (alpha ignored); `bold` thickens the
/// 1.8-unit strokes. Cached per name, colour and flag for the life of the process; a null icon
/// when the resource cannot be opened (nothing is cached then, so a later call tries again).
/// GUI thread only.
QIcon icon(const QString& name, const QColor& colour, bool bold);

namespace detail {

/// Device pixels a shadow image may span on each side; the raster engine paints no larger.
inline constexpr double largestShadowExtent = 32767.0;

/// The blurred mask of one shadow, `imageWidth` by `imageHeight` logical pixels with the
/// shape at (margin, margin), in `colour`; a null image when it cannot be allocated.
QImage blurredShadowImage(int imageWidth, int imageHeight, int margin, double shapeWidth,
                          double shapeHeight, double cornerRadius, double deviation,
                          const QColor& colour, double dpr);

/// The pixmap-cache key of one shadow image. It holds the shape's own size, not the
/// rounded-up image size: two shapes a fraction of a pixel apart have different masks and
/// must not share one image.
inline QString boxShadowKey(double shapeWidth, double shapeHeight, double spreadPlusRadius,
                            double blur, const QColor& colour, double dpr) {
    return QStringLiteral("sorvani-shadow:%1:%2:%3:%4:%5:%6")
        .arg(QString::number(shapeWidth, 'g', 17), QString::number(shapeHeight, 'g', 17))
        .arg(spreadPlusRadius)
        .arg(blur)
        .arg(colour.rgba())
        .arg(dpr);
}

} // namespace detail

/// Paints every shadow of the list, in order, around the rounded rectangle `rect` (corner
/// `radius`, logical units of the painter) and never under the rectangle itself. The blurred
/// images are kept in the pixmap cache. Leaves the painter's state as it found it.
inline void paintBoxShadow(QPainter& painter, const QRectF& rect, double radius,
                           std::initializer_list<BoxShadow> shadows) {
    const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    for (const BoxShadow& shadow : shadows) {
        const double shapeWidth = rect.width() + 2.0 * shadow.spread;
        const double shapeHeight = rect.height() + 2.0 * shadow.spread;
        if (!(shapeWidth > 0.0) || !(shapeHeight > 0.0) || shadow.colour.alpha() == 0)
            continue;
        // No raster image can hold a larger shadow; skipping it also keeps the integer sizes
        // below from overflowing.
        if (!(std::max(shapeWidth, shapeHeight) + 3.0 * std::abs(shadow.blur) <
              detail::largestShadowExtent / std::max(dpr, 1.0)))
            continue;
        double deviation = shadow.blur / 2.0;
        int margin = 3;
        if (deviation > 0.01)
            margin = static_cast<int>(std::ceil(3.0 * deviation + 2.0));
        else
            deviation = 0.01;
        const int imageWidth = 2 * margin + static_cast<int>(std::ceil(shapeWidth));
        const int imageHeight = 2 * margin + static_cast<int>(std::ceil(shapeHeight));

        const QString key = detail::boxShadowKey(shapeWidth, shapeHeight, shadow.spread + radius,
                                                 shadow.blur, shadow.colour, dpr);
        QPixmap pixmap;
        if (!QPixmapCache::find(key, &pixmap)) {
            const QImage image = detail::blurredShadowImage(
                imageWidth, imageHeight, margin, shapeWidth, shapeHeight,
                std::max(shadow.spread + radius, 0.0), deviation, shadow.colour, dpr);
            if (image.isNull())
                continue;
            pixmap = QPixmap::fromImage(image);
            QPixmapCache::insert(key, pixmap);
        }

        painter.save();
        QPainterPath outside;
        outside.setFillRule(Qt::OddEvenFill);
        outside.addRect(rect.adjusted(-(margin + std::abs(shadow.offset.x()) + 2),
                                      -(margin + std::abs(shadow.offset.y()) + 2),
                                      margin + std::abs(shadow.offset.x()) + 2,
                                      margin + std::abs(shadow.offset.y()) + 2));
        outside.addRoundedRect(rect, radius, radius, Qt::AbsoluteSize);
        painter.setClipPath(outside, Qt::IntersectClip);
        painter.drawPixmap(QPointF(rect.x() - shadow.spread + shadow.offset.x() - margin,
                                   rect.y() - shadow.spread + shadow.offset.y() - margin),
                           pixmap);
        painter.restore();
    }
}

/// The colour of "#rrggbb", of "#rrggbbaa" (alpha last) or of anything else QColor::fromString
/// reads; an invalid colour otherwise, and alpha 0 for a bad alpha part.
inline QColor rgba(const char* literal) {
    const QString text = literal ? QString::fromLatin1(literal) : QString();
    // Only "#rrggbbaa" splits off an alpha: nine-letter colour names such as "lightblue" are
    // whole names.
    if (text.size() != 9 || !text.startsWith(u'#'))
        return QColor::fromString(text);
    QColor colour = QColor::fromString(QStringView(text).left(7));
    int alpha = 0;
    for (const QChar digit : QStringView(text).right(2)) {
        const int value = (digit >= u'0' && digit <= u'9')   ? digit.unicode() - '0'
                          : (digit >= u'a' && digit <= u'f') ? digit.unicode() - 'a' + 10
                          : (digit >= u'A' && digit <= u'F') ? digit.unicode() - 'A' + 10
                                                             : -1;
        if (value < 0) {
            alpha = 0;
            break;
        }
        alpha = alpha * 16 + value;
    }
    colour.setAlpha(alpha);
    return colour;
}

} // namespace sorvani::ui
