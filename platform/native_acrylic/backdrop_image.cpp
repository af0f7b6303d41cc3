#include "platform/native_acrylic/backdrop_image.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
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
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = roundedShape(size, ratio);
    if (reduced.isNull()) {
        painter.fillPath(shape, tint);
    } else {
        // The tint commutes with the smooth scaling, so the small image takes it: the window
        // is then filled in one pass that scales the backdrop up.
        QImage tinted = reduced.convertToFormat(QImage::Format_RGB32);
        if (tinted.isNull())
            return {};
        QPainter(&tinted).fillRect(tinted.rect(), tint);
        QBrush backdrop(tinted);
        backdrop.setTransform(QTransform::fromScale(qreal(size.width()) / tinted.width(),
                                                    qreal(size.height()) / tinted.height()));
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.fillPath(shape, backdrop);
    }
    // The hairline in logical pixels, as the opaque panel draws its border.
    painter.scale(ratio, ratio);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(hairline, 1));
    painter.drawRoundedRect(
        QRectF(0.5, 0.5, size.width() / ratio - 1, size.height() / ratio - 1), cornerRadius,
        cornerRadius);
    return image;
}

void drawContent(QImage& image, qreal ratio, const QImage& content) {
    if (image.isNull() || content.isNull())
        return;
    QPainter painter(&image);
    painter.setClipPath(roundedShape(image.size(), ratio));
    painter.drawImage(QPoint(0, 0), content);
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
