// The pinned image's native display: binding it once, the images it asks for, and the return
// to Qt painting for good when it fails.

#include "ui/editor.h"
#include "ui/editor_pin_chrome.h"
#include "ui/pin_timing.h"
#include "ui/surface.h"

#include "platform/pin_native.h"
#include "platform/windows_pin_display.h"

#include <QPainter>

#include <cmath>

namespace sorvani::ui {

namespace {

// The size counts device pixels, while painters on the result work in logical units through the
// pixel ratio. An empty size or a failed allocation gives a null image, which callers must test
// for before painting.
QImage transparentImage(QSize size, double dpr) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return image;
    image.setDevicePixelRatio(dpr);
    // A new QImage holds uninitialised memory, so the fill must come before any translucent
    // painting.
    image.fill(Qt::transparent);
    return image;
}

// Adds 64 logical pixels of margin on each side and rounds up so that a fraction of a pixel is not
// cut off: 117 wide at ratio 1.5 gives 245 * 1.5 = 367.5, so 368.
QSize grownDeviceSize(QSizeF logical, double dpr) {
    return QSize(static_cast<int>(std::ceil((logical.width() + 128) * dpr)),
                 static_cast<int>(std::ceil((logical.height() + 128) * dpr)));
}

// Seventeen significant digits tell any two doubles apart, so different pixel ratios never share a
// cache key.
QString shortest(double value) { return QString::number(value, 'g', 17); }

// Halves away from zero, as the display expects its offsets.
int roundedAway(double value) { return static_cast<int>(std::round(value)); }

} // namespace

void Editor::ensurePinDisplay() {
    if (capture || pinDisplayTried || !decoration || !isVisible())
        return;
    // Set only once the preconditions hold: an earlier call leaves the attempt open, and a later
    // one never repeats it, even after a failure.
    pinDisplayTried = true;
    // Without a device layer (another platform) there is nothing to attach: Qt paints.
    if (!platform::pinNative())
        return;
    // The frame callback shares ownership of the keys, so they last from one frame to the next.
    auto keys = std::make_shared<PinCacheKeys>();
    pinDisplay = std::make_unique<platform::WindowsPinDisplay>();
    const bool attached = pinDisplay->attach(
        this, decoration,
        [this](QSize contentSize, QSize decorationSize, QImage& content, QImage& image) {
            return paintPinDisplay(contentSize, decorationSize, content, image);
        },
        [this](long long bytes) { return !reserveAvailable || reserveAvailable(bytes); },
        [this](const QString&) { fallbackPinDisplay(); },
        [this, keys](QSize size, bool renderContent,
                     platform::WindowsPinDisplay::CachedFrame& frame) {
            return paintCachedPinFrame(*keys, size, renderContent, frame);
        });
    // pinDisplay stays allocated after a failed attach, so nativePainting, not the pointer, says
    // who paints.
    if (!attached)
        return;
    nativePainting = true;
    decoration->nativePainting = true;
    decoration->nativePaint = [this] {
        if (pinDisplay)
            pinDisplay->request(!pinDisplay->cached());
    };
    setAttribute(Qt::WA_PaintOnScreen);
    decoration->setAttribute(Qt::WA_PaintOnScreen);
    // Both attributes are read back, because the native path needs them on the pin and the
    // decoration alike; if either did not take, both widgets return to Qt.
    if (testAttribute(Qt::WA_PaintOnScreen) && decoration->testAttribute(Qt::WA_PaintOnScreen))
        return;
    pinDisplay->reset();
    setProperty("sorvaniPinDisplayBackend", QStringLiteral("qt"));
    setProperty("sorvaniPinDisplayError", QStringLiteral("Qt native painting attribute unavailable"));
    fallbackPinDisplay();
}

// Switches both widgets together and clears the flags before asking for repaints, so that
// paintEngine() hands out Qt's engine again. The display object is kept, since it can be the
// caller here through its failure callback.
void Editor::fallbackPinDisplay() {
    nativePainting = false;
    cachedRendering = false;
    setProperty("sorvaniPinDisplayBackend", QStringLiteral("qt"));
    setAttribute(Qt::WA_PaintOnScreen, false);
    if (decoration) {
        decoration->nativePainting = false;
        decoration->nativePaint = nullptr;
        decoration->setProperty("sorvaniPinDisplayBackend", QStringLiteral("qt"));
        decoration->setAttribute(Qt::WA_PaintOnScreen, false);
        decoration->update();
    }
    update();
}

QPaintEngine* Editor::paintEngine() const {
    // Qt must never paint into pixels the native display owns.
    return nativePainting ? nullptr : QWidget::paintEngine();
}

bool Editor::paintNatively() {
    if (!nativePainting)
        return false;
    if (pinDisplay) {
        // False only while a cached display is being wheel-scaled, moved or resized; an uncached
        // display always gets true.
        const bool steady = !(pinDisplay->cached() &&
                              (wheelScaling || gesture == GestureKind::PinMove ||
                               gesture == GestureKind::PinResize));
        pinDisplay->request(steady);
    }
    return true;
}

bool Editor::paintPinDisplay(QSize contentSize, QSize decorationSize, QImage& content,
                             QImage& image) {
    content = transparentImage(contentSize, devicePixelRatioF());
    image = transparentImage(decorationSize, decoration ? decoration->devicePixelRatioF() : 1.0);
    if (content.isNull() || image.isNull())
        return false;
    {
        // The inner scope ends this painter before the timing below starts, which keeps the canvas
        // out of the decoration's measurement.
        QPainter painter(&content);
        paintCanvas(painter);
    }
    ReviewTiming timing(decoration, "sorvaniReviewPaintNs");
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    paintDecoration(painter);
    return true;
}

// Updates the layers of the frame in place, repainting each only when its inputs change. A key is
// stored only after its layer succeeded, so a failed allocation is tried again on the next call.
bool Editor::paintCachedPinFrame(PinCacheKeys& keys, QSize size, bool renderContent,
                                 platform::WindowsPinDisplay::CachedFrame& frame) {
    const double dpr = devicePixelRatioF();
    // A new size alone does not repaint the content; the caller must ask for that through
    // renderContent.
    if (renderContent || frame.content.isNull() || frame.devicePixelRatio != dpr) {
        QImage content = transparentImage(size, dpr);
        if (content.isNull())
            return false;
        // Puts the flag back on every way out of the block, to its earlier value rather than plain
        // false.
        struct Restore {
            bool& flag;
            bool previous;
            ~Restore() { flag = previous; }
        } restore{cachedRendering, cachedRendering};
        cachedRendering = true;
        QPainter painter(&content);
        paintCanvas(painter);
        // The painter must let go of the image before it is moved away.
        painter.end();
        frame.content = std::move(content);
    }
    frame.devicePixelRatio = dpr;
    frame.scaling = wheelScaling || gesture == GestureKind::PinResize;
    // Each side is capped at 117, so a 300 x 80 pin uses a 117 x 80 tile. Beyond the cap, resizing
    // leaves the key unchanged and the tile is reused.
    frame.frameSize = QSize(std::min(width(), 117), std::min(height(), 117));
    const unsigned mask = pinCornerMask();

    const QString frameKey = QStringLiteral("%1:%2:%3:%4")
                                 .arg(frame.frameSize.width())
                                 .arg(frame.frameSize.height())
                                 .arg(shortest(dpr))
                                 .arg(mask);
    if (frameKey != keys.frameKey || frame.frame.isNull()) {
        frame.frame = transparentImage(grownDeviceSize(frame.frameSize, dpr), dpr);
        if (frame.frame.isNull())
            return false;
        QPainter painter(&frame.frame);
        painter.setRenderHint(QPainter::Antialiasing);
        paintPinFrame(painter, QRectF(QPointF(64, 64), QSizeF(frame.frameSize)), mask);
        keys.frameKey = frameKey;
    }

    const bool barShown = actions && actions->isVisible() && !frozen;
    const int barWidth = actions ? actions->width() : 0;
    const QString actionsKey =
        QStringLiteral("%1:%2:%3").arg(shortest(dpr)).arg(barShown ? 1 : 0).arg(barWidth);
    if (actionsKey != keys.actionsKey) {
        // Dropped first, so neither a hidden bar nor a failed allocation leaves old shadows
        // behind.
        frame.actions = QImage();
        if (barShown) {
            QImage shadows = transparentImage(grownDeviceSize(actions->size(), dpr), dpr);
            if (shadows.isNull())
                return false;
            QPainter painter(&shadows);
            painter.setRenderHint(QPainter::Antialiasing);
            paintPinActionsShadows(painter, QPoint(64, 64), barWidth);
            painter.end();
            frame.actions = std::move(shadows);
        }
        keys.actionsKey = actionsKey;
    }
    if (barShown) {
        // Worked out on every call, since the bar can move against the pin without a new key. The
        // 64 is the tile's margin: a bar 10 right of the pin gives -54, which at ratio 1.25 is
        // -67.5 and rounds to -68.
        const QPoint offset = actions->pos() - pos() - QPoint(64, 64);
        frame.actionsOffset = QPoint(roundedAway(offset.x() * dpr), roundedAway(offset.y() * dpr));
    }

    const bool selectionShown = editing && !frozen && (selectedId || hoverId);
    const QString selectionKey = QStringLiteral("%1:%2:%3:%4:%5:%6:%7")
                                     .arg(size.width())
                                     .arg(size.height())
                                     .arg(shortest(dpr))
                                     .arg(selectionShown ? 1 : 0)
                                     .arg(selectedId.value_or(0))
                                     .arg(hoverId.value_or(0))
                                     .arg(hoverHandle);
    // A visible selection is repainted along with the content even under the same key, as the
    // marks beneath it may have changed.
    if (selectionKey == keys.selectionKey && !(selectionShown && renderContent))
        return true;
    // Under an unchanged key the old overlay stays until its replacement is painted.
    if (selectionKey != keys.selectionKey) {
        frame.selection = QImage();
        if (!selectionShown) {
            keys.selectionKey = selectionKey;
            return true;
        }
    }
    QImage selection = transparentImage(size, dpr);
    if (selection.isNull())
        return false;
    QPainter painter(&selection);
    painter.setRenderHint(QPainter::Antialiasing);
    paintMarkSelection(painter, displayedContent());
    painter.end();
    frame.selection = std::move(selection);
    keys.selectionKey = selectionKey;
    return true;
}

} // namespace sorvani::ui
