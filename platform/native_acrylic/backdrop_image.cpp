#include "platform/native_acrylic/backdrop_image.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

#include <algorithm>
#include <array>
#include <cmath>

namespace sorvani::platform::acrylic {

namespace {

const QColor tint(252, 252, 252, 200);
const QColor hairline(0, 0, 0, 28);
constexpr int blurReduction = 12;

QPainterPath roundedShape(const QSize& size, qreal ratio) {
    QPainterPath shape;
    const qreal radius = cornerRadius * ratio;
    shape.addRoundedRect(QRectF(0, 0, size.width(), size.height()), radius, radius);
    return shape;
}

void drawHairline(QPainter& painter, const QSize& size, qreal ratio) {
    // In logical pixels, as the opaque panel draws its border.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(ratio, ratio);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(hairline, 1));
    painter.drawRoundedRect(
        QRectF(0.5, 0.5, size.width() / ratio - 1, size.height() / ratio - 1), cornerRadius,
        cornerRadius);
    painter.restore();
}

// Only the corners of the rounded rectangle are curved. Drawing its path over the whole window
// costs milliseconds at scale 2; the corners are drawn once per scale into a small square whose
// quarters are the four corners, and the straight parts are plain rectangles.
struct Corners {
    qreal ratio = 0;
    int side = 0;   // device pixels of one corner's quarter
    QImage mask;    // coverage of the rounded rectangle
    QImage outline; // the hairline alone
};

const Corners& cornersFor(qreal ratio) {
    static thread_local Corners corners;
    if (corners.ratio == ratio && !corners.mask.isNull())
        return corners;
    corners = Corners();
    const int side = int(std::ceil(cornerRadius * ratio)) + int(std::ceil(ratio));
    const QSize square(2 * side, 2 * side);
    QImage mask(square, QImage::Format_ARGB32_Premultiplied);
    QImage outline(square, QImage::Format_ARGB32_Premultiplied);
    if (mask.isNull() || outline.isNull())
        return corners;
    mask.fill(Qt::transparent);
    outline.fill(Qt::transparent);
    {
        QPainter painter(&mask);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(roundedShape(square, ratio), Qt::white);
    }
    {
        QPainter painter(&outline);
        drawHairline(painter, square, ratio);
    }
    corners = Corners{ratio, side, mask, outline};
    return corners;
}

// The corner quarters of the window, in its device pixels, and where each lies in the tiles.
struct CornerPlace {
    QPoint inWindow;
    QRect inTile;
};

std::array<CornerPlace, 4> cornerPlaces(const QSize& size, int side) {
    const int right = size.width() - side;
    const int bottom = size.height() - side;
    return {{{QPoint(0, 0), QRect(0, 0, side, side)},
             {QPoint(right, 0), QRect(side, 0, side, side)},
             {QPoint(0, bottom), QRect(0, side, side, side)},
             {QPoint(right, bottom), QRect(side, side, side, side)}}};
}

bool fitsCorners(const QSize& size, const Corners& corners) {
    return !corners.mask.isNull() && size.width() >= 2 * corners.side &&
           size.height() >= 2 * corners.side;
}

} // namespace

QImage reducedBackdrop(const QImage& under) {
    if (under.isNull())
        return {};
    const QImage source = under.convertToFormat(QImage::Format_RGB32);
    const int width = std::max(1, source.width() / blurReduction);
    const int height = std::max(1, source.height() / blurReduction);
    QImage reduced(width, height, QImage::Format_RGB32);
    if (source.isNull() || reduced.isNull())
        return {};
    // Box means over whole source pixels; Qt's smooth scaling averages alike but slower.
    std::vector<quint32> sums(std::size_t(width) * 3);
    for (int row = 0; row < height; ++row) {
        std::fill(sums.begin(), sums.end(), 0u);
        const int top = row * source.height() / height;
        const int bottom = (row + 1) * source.height() / height;
        for (int y = top; y < bottom; ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(source.constScanLine(y));
            for (int column = 0; column < width; ++column) {
                const int left = column * source.width() / width;
                const int right = (column + 1) * source.width() / width;
                quint32 red = 0, green = 0, blue = 0;
                for (int x = left; x < right; ++x) {
                    red += qRed(line[x]);
                    green += qGreen(line[x]);
                    blue += qBlue(line[x]);
                }
                sums[std::size_t(column) * 3] += red;
                sums[std::size_t(column) * 3 + 1] += green;
                sums[std::size_t(column) * 3 + 2] += blue;
            }
        }
        auto* out = reinterpret_cast<QRgb*>(reduced.scanLine(row));
        for (int column = 0; column < width; ++column) {
            const int left = column * source.width() / width;
            const int right = (column + 1) * source.width() / width;
            const quint32 count = quint32((bottom - top) * (right - left));
            out[column] = qRgb(int(sums[std::size_t(column) * 3] / count),
                               int(sums[std::size_t(column) * 3 + 1] / count),
                               int(sums[std::size_t(column) * 3 + 2] / count));
        }
    }
    return reduced;
}

QImage composeBackdrop(const QSize& size, qreal ratio, const QImage& reduced) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return {};
    QPainter painter(&image);
    if (reduced.isNull()) {
        image.fill(tint);
    } else {
        // The tint commutes with the smooth scaling, so the small image takes it before it
        // is scaled up over the whole window in one pass.
        QImage tinted = reduced.convertToFormat(QImage::Format_RGB32);
        if (tinted.isNull())
            return {};
        QPainter(&tinted).fillRect(tinted.rect(), tint);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(QPointF(0, 0), QSizeF(size)), tinted);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    const Corners& corners = cornersFor(ratio);
    if (!fitsCorners(size, corners)) {
        // Too small for the corner tiles: cut the whole rounded rectangle out.
        QImage shape(size, QImage::Format_ARGB32_Premultiplied);
        if (shape.isNull())
            return {};
        shape.fill(Qt::transparent);
        {
            QPainter mask(&shape);
            mask.setRenderHint(QPainter::Antialiasing);
            mask.fillPath(roundedShape(size, ratio), Qt::white);
        }
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        painter.drawImage(0, 0, shape);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        drawHairline(painter, size, ratio);
        return image;
    }
    for (const CornerPlace& place : cornerPlaces(size, corners.side)) {
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        painter.drawImage(place.inWindow, corners.mask, place.inTile);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.drawImage(place.inWindow, corners.outline, place.inTile);
    }
    // The straight parts of the hairline: one logical pixel along each side.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(ratio, ratio);
    const qreal side = corners.side / ratio;
    const qreal width = size.width() / ratio;
    const qreal height = size.height() / ratio;
    painter.fillRect(QRectF(side, 0, width - 2 * side, 1), hairline);
    painter.fillRect(QRectF(side, height - 1, width - 2 * side, 1), hairline);
    painter.fillRect(QRectF(0, side, 1, height - 2 * side), hairline);
    painter.fillRect(QRectF(width - 1, side, 1, height - 2 * side), hairline);
    return image;
}

void drawContent(QImage& image, qreal ratio, const QImage& content) {
    if (image.isNull() || content.isNull())
        return;
    const Corners& corners = cornersFor(ratio);
    QPainter painter(&image);
    if (!fitsCorners(image.size(), corners)) {
        painter.setClipPath(roundedShape(image.size(), ratio));
        painter.drawImage(QPoint(0, 0), content);
        return;
    }
    // Straight through where no corner cuts it; through each corner's coverage there.
    const int side = corners.side;
    const QSize size = image.size();
    painter.setClipRegion(QRegion(0, side, size.width(), size.height() - 2 * side) +
                          QRegion(side, 0, size.width() - 2 * side, size.height()));
    painter.drawImage(QPoint(0, 0), content);
    painter.setClipping(false);
    for (const CornerPlace& place : cornerPlaces(size, side)) {
        QImage piece = content.copy(QRect(place.inWindow, QSize(side, side)));
        if (piece.isNull())
            continue;
        piece = piece.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        {
            QPainter mask(&piece);
            mask.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            mask.drawImage(QPoint(0, 0), corners.mask, place.inTile);
        }
        painter.drawImage(place.inWindow, piece);
    }
}

std::vector<QRect> roundedRectangles(const QSize& size, qreal radius) {
    std::vector<QRect> rectangles;
    if (size.isEmpty())
        return rectangles;
    const qreal r = std::clamp(radius, 0.0, std::min(size.width(), size.height()) / 2.0);
    const int cornerRows = int(std::ceil(r));
    // How far row y of a corner lies inside the rectangle's side, measured at the row's middle.
    const auto inset = [r](int y) {
        const qreal dy = r - (y + 0.5);
        return dy <= 0 ? 0 : int(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
    };
    const auto addBand = [&](int top, int bottom, int left) {
        if (bottom > top && size.width() - 2 * left > 0)
            rectangles.emplace_back(left, top, size.width() - 2 * left, bottom - top);
    };
    // The top corners, one band per run of equal insets.
    int bandTop = 0;
    for (int y = 1; y <= cornerRows; ++y) {
        if (y == cornerRows || inset(y) != inset(bandTop)) {
            addBand(bandTop, y, inset(bandTop));
            bandTop = y;
        }
    }
    addBand(cornerRows, size.height() - cornerRows, 0);
    // The bottom corners mirror the top ones.
    const std::size_t topBands = rectangles.size() - (size.height() - 2 * cornerRows > 0 ? 1 : 0);
    for (std::size_t index = topBands; index-- > 0;) {
        const QRect& top = rectangles[index];
        rectangles.emplace_back(top.x(), size.height() - top.y() - top.height(), top.width(),
                                top.height());
    }
    return rectangles;
}

} // namespace sorvani::platform::acrylic
