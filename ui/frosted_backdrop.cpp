/*
 * Prepares the picture behind a frosted panel in two steps: extendedBackdrop lays a source image
 * into a larger rectangle and fills the gaps from its edge pixels, and blurredBackdrop blurs the
 * result. Both produce images in physical pixels, stamp the device pixel ratio on last and report
 * failure with a null image. The staleness check stands apart and only compares a snapshot's
 * geometry and ratio with the screen's.
 */
#include "ui/frosted_backdrop.h"

#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPixmap>

#include <cmath>

namespace sorvani::ui {

namespace {

constexpr double blurRadius = 33.79;
// Pixel counts above this are refused before allocating; the toolbar's surroundings are far
// smaller, so only a corrupt rectangle or ratio reaches it.
constexpr double largestBackdropPixels = 67108864.0;

QImage transparentImage(const QSize& pixels) {
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    if (!image.isNull())
        image.fill(Qt::transparent);
    return image;
}

} // namespace

QImage extendedBackdrop(const QImage& source, const QRect& sourceRect, const QRect& extended,
                        double ratio) {
    // The ratio test is a negated comparison so that NaN is refused too.
    if (source.isNull() || !sourceRect.isValid() || !extended.isValid() ||
        !(ratio > 0.0 && std::isfinite(ratio)))
        return {};
    // Kept as doubles so the product cannot overflow an int. Both factors are at least 1, so
    // passing the cap also means each one fits an int.
    const double pixelWidth = std::ceil(ratio * extended.width());
    const double pixelHeight = std::ceil(ratio * extended.height());
    if (pixelWidth * pixelHeight > largestBackdropPixels)
        return {};
    QImage image = transparentImage(QSize(int(pixelWidth), int(pixelHeight)));
    if (image.isNull())
        return {};

    // Source position relative to the output, in logical pixels. A 1920 by 1080 source at the
    // origin and a 400 by 200 output at (-20, 30) give left 20, top -30, right 1940 and bottom
    // 1050, so only the left strip has a positive size and is filled.
    const QRect placed = sourceRect.translated(-extended.topLeft());
    const int left = placed.x();
    const int top = placed.y();
    const int right = placed.x() + placed.width();
    const int bottom = placed.y() + placed.height();
    const int width = extended.width();
    const int height = extended.height();
    const int lastColumn = source.width() - 1;
    const int lastRow = source.height() - 1;

    // Scaled by hand rather than through the image's pixel ratio, which painters do not honour
    // below 1.
    QPainter painter(&image);
    painter.scale(ratio, ratio);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(placed), source, QRectF(source.rect()));
    const auto stretch = [&](const QRect& target, const QRect& pixels) {
        if (target.width() > 0 && target.height() > 0)
            painter.drawImage(QRectF(target), source, QRectF(pixels));
    };
    stretch(QRect(0, top, left, placed.height()), QRect(0, 0, 1, source.height()));
    stretch(QRect(right, top, width - right, placed.height()),
            QRect(lastColumn, 0, 1, source.height()));
    stretch(QRect(left, 0, placed.width(), top), QRect(0, 0, source.width(), 1));
    stretch(QRect(left, bottom, placed.width(), height - bottom),
            QRect(0, lastRow, source.width(), 1));
    const auto corner = [&](const QRect& target, int column, int row) {
        if (target.width() > 0 && target.height() > 0)
            painter.fillRect(target, source.pixelColor(column, row));
    };
    corner(QRect(0, 0, left, top), 0, 0);
    corner(QRect(right, 0, width - right, top), lastColumn, 0);
    corner(QRect(0, bottom, left, height - bottom), 0, lastRow);
    corner(QRect(right, bottom, width - right, height - bottom), lastColumn, lastRow);
    painter.end();
    // Set after painting, because a painter opened on an image with a ratio would scale a second
    // time.
    image.setDevicePixelRatio(ratio);
    return image;
}

QImage blurredBackdrop(const QImage& extended, double ratio) {
    if (extended.isNull() || !(ratio > 0.0 && std::isfinite(ratio)))
        return {};
    QImage input = extended;
    // With a ratio of 1, scene units equal pixels, so the logical radius is multiplied by the
    // ratio below: at 1.5 it becomes 50.685. The caller's image keeps its own ratio.
    input.setDevicePixelRatio(1.0);
    const QRect pixels(QPoint(0, 0), input.size());

    QGraphicsScene scene;
    auto* item = scene.addPixmap(QPixmap::fromImage(input));
    auto* blur = new QGraphicsBlurEffect;
    blur->setBlurHints(QGraphicsBlurEffect::QualityHint);
    blur->setBlurRadius(blurRadius * ratio);
    // The item takes ownership of the effect, and the scene owns the item.
    item->setGraphicsEffect(blur);

    QImage blurred = transparentImage(input.size());
    if (blurred.isNull())
        return {};
    QPainter painter(&blurred);
    scene.render(&painter, QRectF(pixels), QRectF(pixels), Qt::IgnoreAspectRatio);
    painter.end();
    blurred.setDevicePixelRatio(ratio);
    return blurred;
}

bool backdropSnapshotStale(bool screenExists, const QRect& screenGeometry, double screenRatio,
                           const QRect& snapshotGeometry, double snapshotRatio) {
    return !screenExists || screenGeometry != snapshotGeometry ||
           std::abs(screenRatio - snapshotRatio) > 0.001;
}

} // namespace sorvani::ui
