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

QImage blurredBackdrop(const QImage& under) {
    if (under.isNull())
        return {};
    const QSize small(std::max(1, under.width() / blurReduction),
                      std::max(1, under.height() / blurReduction));
    return under.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .scaled(under.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QImage composeBackdrop(const QSize& size, qreal ratio, const QImage& backdrop) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return {};
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = roundedShape(size, ratio);
    if (!backdrop.isNull())
        painter.fillPath(shape, QBrush(backdrop));
    painter.fillPath(shape, tint);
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
