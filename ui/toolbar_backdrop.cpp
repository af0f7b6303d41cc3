/*
 * Keeps the picture of the desktop behind the light toolbar, from which the frosted panel is
 * blurred. While the toolbar is hidden, prepareBackdrop captures the screens that fit a memory
 * budget; refreshBackdrop then composes the part around the panel from those frames. A ready
 * picture can be set instead, which ends the use of the provider. Whenever the source picture
 * changes the blurred copy is emptied, and that is what makes the painting code work it out again.
 */
#include "ui/toolbar.h"

#include "ui/frosted_backdrop.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <cmath>

namespace sorvani::ui {

namespace {

qint64 imageBytes(const QImage& image) {
    return image.isNull() ? 0 : qint64(image.sizeInBytes());
}

} // namespace

void Toolbar::resetBackdropImages() {
    backdrop->sourceImage = QImage();
    backdrop->sourceRect = QRect();
    backdrop->blurredImage = QImage();
}

void Toolbar::dropBackdrop() {
    backdropFrames.clear();
    backdropArea = QRect();
    resetBackdropImages();
}

void Toolbar::setBackdropProvider(std::function<QImage(const QRect&)> provider) {
    dropBackdrop();
    backdropProvider = std::move(provider);
    update();
}

void Toolbar::prepareBackdrop(long long budgetBytes) {
    if (isVisible() || !backdropProvider)
        return;
    dropBackdrop();
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect geometry = screen->geometry();
        const double ratio = screen->devicePixelRatio();
        const double bytes =
            std::ceil(geometry.width() * ratio) * std::ceil(geometry.height() * ratio) * 4.0;
        // Asks for room for three times the frame on top of what is already held. A 1920 x 1080
        // screen at ratio 1 takes 8,294,400 bytes, so 24,883,200 must be left. A screen that does
        // not fit is skipped, and a smaller one after it may still be taken.
        if (!(bytes > 0.0) || 3.0 * bytes > double(budgetBytes) - double(backdropBytes()))
            continue;
        QImage image = backdropProvider(geometry);
        if (!image.isNull())
            backdropFrames.push_back(BackdropFrame{screen, geometry, ratio, std::move(image)});
    }
    refreshBackdrop(true);
}

// Force lifts only the visibility test, so a hidden toolbar can be prepared; the dark theme and a
// running geometry change still return early.
void Toolbar::refreshBackdrop(bool force) {
    if (dark || !backdropProvider || geometryActive)
        return;
    if (!force && !isVisible())
        return;
    const QRect area = panelGlobalGeometry().adjusted(-50, -50, 50, 50);

    const auto before = backdropFrames.size();
    const auto screens = QGuiApplication::screens();
    // A frame is dropped when its screen is gone or backdropSnapshotStale rejects its recorded
    // geometry or ratio. A drop forces a new composition even if the panel has not moved.
    std::erase_if(backdropFrames, [&](const BackdropFrame& frame) {
        QScreen* screen = frame.screen.data();
        const bool exists = screen && screens.contains(screen);
        return backdropSnapshotStale(exists, exists ? screen->geometry() : QRect(),
                                     exists ? screen->devicePixelRatio() : 0.0, frame.geometry,
                                     frame.devicePixelRatio);
    });
    const bool dropped = backdropFrames.size() != before;

    const double ratio = devicePixelRatioF();
    if (!dropped && area == backdropArea && ratio == backdropRatio)
        return;

    QRect covered;
    for (const BackdropFrame& frame : backdropFrames)
        covered |= frame.geometry & area;
    if (covered.isEmpty() || !covered.isValid()) {
        resetBackdropImages();
        backdropArea = QRect();
        update();
        return;
    }
    QImage composed(int(std::ceil(covered.width() * ratio)),
                    int(std::ceil(covered.height() * ratio)), QImage::Format_ARGB32_Premultiplied);
    if (composed.isNull()) {
        resetBackdropImages();
        backdropArea = QRect();
        update();
        return;
    }
    // Set before painting, so that the painter works in logical pixels and frames from screens
    // with other ratios are scaled to fit.
    composed.setDevicePixelRatio(ratio);
    composed.fill(Qt::transparent);
    {
        QPainter painter(&composed);
        for (const BackdropFrame& frame : backdropFrames) {
            if (!frame.geometry.intersects(covered))
                continue;
            painter.drawImage(QRectF(frame.geometry.translated(-covered.topLeft())), frame.image);
        }
    }
    backdrop->sourceImage = std::move(composed);
    backdrop->sourceRect = covered;
    backdrop->blurredImage = QImage();
    backdropRatio = ratio;
    backdropArea = area;
    update();
}

long long Toolbar::backdropBytes() const {
    long long bytes = imageBytes(backdrop->sourceImage) + imageBytes(backdrop->blurredImage);
    for (const BackdropFrame& frame : backdropFrames)
        bytes += imageBytes(frame.image);
    return bytes;
}

bool Toolbar::hasBackdrop() const {
    return !backdrop->sourceImage.isNull() && backdrop->sourceRect.isValid();
}

void Toolbar::clearBackdrop() {
    backdropProvider = nullptr;
    dropBackdrop();
    update();
}

void Toolbar::setBackdropImage(const QImage& image, const QRect& rect) {
    backdropProvider = nullptr;
    backdropFrames.clear();
    backdropArea = QRect();
    // Setting the same image and rectangle again keeps the finished blur.
    if (image.cacheKey() != backdrop->sourceImage.cacheKey() || rect != backdrop->sourceRect) {
        backdrop->sourceImage = image;
        backdrop->sourceRect = rect;
        backdrop->blurredImage = QImage();
    }
    update();
}

} // namespace sorvani::ui
