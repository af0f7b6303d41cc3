/*
 * Paints a repeatable picture of the requested size, with every position derived from that size.
 */
#pragma once

// A stand-in for a frozen desktop: a wallpaper gradient under six overlapping windows.

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QSize>

namespace sorvani::bench {

inline QImage frozenScreen(QSize pixels) {
    QImage image(pixels, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient wallpaper(0, 0, pixels.width(), pixels.height());
    wallpaper.setColorAt(0, QColor(40, 70, 120));
    wallpaper.setColorAt(1, QColor(150, 90, 60));
    painter.fillRect(image.rect(), wallpaper);
    // Each step of an eighth across and a ninth down is smaller than a window, so neighbours
    // overlap; the last ends at 5/8 + 1/3, about 96% of the width.
    for (int window = 0; window < 6; ++window)
        painter.fillRect(QRect(pixels.width() * window / 8, pixels.height() * window / 9,
                               pixels.width() / 3, pixels.height() / 2),
                         QColor(230 - window * 20, 235, 240));
    return image;
}

} // namespace sorvani::bench
