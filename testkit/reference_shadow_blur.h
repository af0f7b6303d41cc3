/*
 * Draws a white rounded rectangle into a transparent image, blurs its alpha with a Gaussian, and
 * colours the result. The blur is separable: a horizontal pass fills a float buffer from the mask,
 * then a vertical pass reads only that buffer and overwrites the image in place. Sizes and
 * deviation come in logical units and are scaled by the pixel ratio.
 */
#pragma once

// The shadow blur done the plain way, every tap of every pixel: what the cached, repeat-skipping
// blur of the design helpers must match exactly, and the baseline its benchmark is read against.

#include <QColor>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

namespace sorvani::test {

inline QImage referenceShadowImage(int imageWidth, int imageHeight, int margin, double shapeWidth,
                                   double shapeHeight, double cornerRadius, double deviation,
                                   const QColor& colour, double dpr) {
    QImage image(int(std::ceil(imageWidth * dpr)), int(std::ceil(imageHeight * dpr)),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    {
        // The block ends the painter before the pixels are read and rewritten below.
        QPainter mask(&image);
        mask.setRenderHint(QPainter::Antialiasing);
        mask.setPen(Qt::NoPen);
        mask.setBrush(Qt::white);
        mask.drawRoundedRect(QRectF(margin, margin, shapeWidth, shapeHeight), cornerRadius,
                             cornerRadius, Qt::AbsoluteSize);
    }
    const double sigma = deviation * dpr;
    // A deviation of 2 at ratio 1.5 gives sigma 3, reach 9 and 19 weights. The deviation must be
    // above zero, since sigma squared is a divisor.
    const int reach = int(std::ceil(3.0 * sigma));
    std::vector<float> weights(std::size_t(2 * reach + 1));
    double sum = 0.0;
    for (int i = -reach; i <= reach; ++i) {
        weights[std::size_t(i + reach)] = float(std::exp(-double(i) * i / (2.0 * sigma * sigma)));
        sum += weights[std::size_t(i + reach)];
    }
    for (float& weight : weights)
        weight = float(weight / sum);

    const int width = image.width();
    const int height = image.height();
    std::vector<float> rows(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            float total = 0.0f;
            // Taps outside the image are skipped without rescaling the weights, so the outside
            // counts as transparent.
            for (int s = std::max(x - reach, 0); s <= std::min(x + reach, width - 1); ++s)
                total += weights[std::size_t(s - x + reach)] * float(qAlpha(line[s]));
            rows[std::size_t(y) * std::size_t(width) + std::size_t(x)] = total;
        }
    }
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            float total = 0.0f;
            for (int s = std::max(y - reach, 0); s <= std::min(y + reach, height - 1); ++s)
                total += weights[std::size_t(s - y + reach)] *
                         rows[std::size_t(s) * std::size_t(width) + std::size_t(x)];
            // A total of 200 with a colour at half opacity gives alpha 100. This is the only
            // rounding to whole levels after the mask.
            const double alpha =
                std::clamp(std::round(double(total) * colour.alphaF()), 0.0, 255.0);
            line[x] = qPremultiply(qRgba(colour.red(), colour.green(), colour.blue(), int(alpha)));
        }
    }
    return image;
}

} // namespace sorvani::test
