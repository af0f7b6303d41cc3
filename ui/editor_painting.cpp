// How the editor draws itself: the frozen screen or the pinned image, the marks, the dimming,
// the capture's frame, handles, size label, hint pill and loupe. A capture keeps two copies of
// the frozen screen at the window's device size (plain and dimmed), so a repaint is a blit of
// the damaged area; pointer moves damage only what they change.

#include "ui/editor.h"
#include "ui/editor_handles.h"
#include "ui/tabular_digits.h"

#include "document/renderer.h"
#include "document/saved_painter.h"
#include "platform/windows_pin_display.h"
#include "ui/design.h"

#include <QBackingStore>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sorvani::ui {

namespace {

// This colour darkens both the cached dimmed copy and the ring of partly covered pixels at the
// hole's edge. Both must use the same value, or a seam shows around the selection.
const QColor kDimming(15, 23, 19, 94);
const QColor kPanelBlack(0, 0, 0, 204);

// How far the loupe's shadows reach beyond its panel (blur 40, offset 14 down).
constexpr int kLoupeShadowReach = 64;
// Added only to the bottom side of the damage, so the loupe's repaint reaches 64 pixels up and
// sideways but 78 down.
constexpr int kLoupeShadowDrop = 14;

// pillRect and overlayFor measure with this font and paintCaptureControls draws with it. A
// different font in one of them would make the damage and the drawn text disagree.
QFont hintFont() {
    QFont font(QStringLiteral("Microsoft YaHei UI"));
    font.setPixelSize(11);
    font.setWeight(QFont::Medium);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

// The dot is 7 pixels across. overlayFor damages 13 pixels around each handle and labelRect keeps
// 10 clear, so a larger dot needs both of those raised.
void drawHandleDot(QPainter& painter, QPointF centre) {
    painter.drawEllipse(QRectF(centre.x() - 3.5, centre.y() - 3.5, 7, 7));
}

// The pixels entirely inside `r`.
QRect innerPixels(const QRectF& r) {
    // Left and top round up, right and bottom round down. A span from 10.3 to 20.7 gives pixels 11
    // to 19, width 9, while a span from 10.3 to 10.9 contains no whole pixel and gives an empty
    // rectangle.
    const int left = static_cast<int>(std::ceil(r.left()));
    const int top = static_cast<int>(std::ceil(r.top()));
    const int right = static_cast<int>(std::floor(r.right()));
    const int bottom = static_cast<int>(std::floor(r.bottom()));
    return right > left && bottom > top ? QRect(left, top, right - left, bottom - top) : QRect();
}

// An opaque RGB32 image holds the same bytes as its premultiplied ARGB32 form: the display
// copy shares the frozen screen's pixels instead of converting them.
QImage sharedAsFormat(const QImage& source, QImage::Format format) {
    // Sharing is valid only from RGB32, where every alpha byte is 255 and premultiplying changes
    // nothing. Other source or target formats go through Qt's conversion.
    if (source.format() != QImage::Format_RGB32 ||
        (format != QImage::Format_ARGB32_Premultiplied && format != QImage::Format_ARGB32))
        return source.convertToFormat(format);
    // The heap QImage shares the source's pixels and keeps them alive for as long as the returned
    // image exists. Built from constBits, the result is read-only to Qt, so a later write detaches
    // instead of changing the frozen screen.
    auto* keep = new QImage(source);
    QImage shared(
        keep->constBits(), keep->width(), keep->height(), keep->bytesPerLine(), format,
        [](void* image) { delete static_cast<QImage*>(image); }, keep);
    // A null image holds no data and will not run the cleanup function, so the holder is freed
    // here.
    if (shared.isNull())
        delete keep;
    return shared;
}

// Dimming the whole screen is most of the first paint; bands on a few threads each do the same
// per-pixel work, so the pixels match one pass over the whole image.
QImage dimmedCopy(const QImage& display, const QColor& colour) {
    // Works in device pixels and leaves the pixel ratio at 1, so the caller sets it afterwards.
    // Running out of memory throws, which paintCanvas turns into a render failure.
    QImage dimmed(display.size(), display.format());
    if (dimmed.isNull())
        throw std::bad_alloc();
    // The writable pointer is taken once, before a thread starts, because bits() may detach the
    // image. The bands then work on raw rows that do not overlap.
    uchar* target = dimmed.bits();
    const uchar* origin = display.constBits();
    const qsizetype stride = dimmed.bytesPerLine();
    const qsizetype rowBytes = std::min(stride, display.bytesPerLine());
    const int height = display.height();
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into one
    // band.
    const int bands = std::clamp(int(std::thread::hardware_concurrency()), 1, 4);
    // Rounds up so the bands cover every row: 10 rows in 4 bands gives 3 per band, starting at 0,
    // 3, 6 and 9, the last with a single row.
    const int rowsPerBand = (height + bands - 1) / bands;
    const auto dimBand = [&](int top) {
        const int rows = std::min(rowsPerBand, height - top);
        for (int y = top; y < top + rows; ++y)
            std::memcpy(target + stride * y, origin + display.bytesPerLine() * y,
                        std::size_t(rowBytes));
        // Wraps the band's own rows without copying them, which gives each thread a separate paint
        // device and painter.
        QImage band(target + stride * top, dimmed.width(), rows, stride, dimmed.format());
        QPainter dim(&band);
        dim.fillRect(band.rect(), colour);
    };
    std::vector<std::thread> helpers;
    // Starts at the second band, since the calling thread does the first one itself. An image no
    // taller than one band starts no helper.
    for (int top = rowsPerBand; top < height; top += rowsPerBand)
        helpers.emplace_back(dimBand, top);
    dimBand(0);
    // The helpers write into the result and use this function's locals by reference, so they must
    // end before it returns.
    for (std::thread& helper : helpers)
        helper.join();
    return dimmed;
}

// Matching the backing store's own format lets a blit copy pixels without converting them. The
// device type is checked first because the cast is valid only for an image; any other store falls
// back to RGB32.
QImage::Format backingFormat(QWidget* widget) {
    if (QBackingStore* store = widget->backingStore()) {
        if (QPaintDevice* device = store->paintDevice();
            device && device->devType() == QInternal::Image)
            return static_cast<QImage*>(device)->format();
    }
    return QImage::Format_RGB32;
}

// overlayFor measures this text and paintCaptureControls draws it, so both must pass the same
// shown rectangle for the damage to cover the label.
QString sizeLabelText(const QImage& source, const Rect& shown, double ratio) {
    const QSize pixels = rendering::selectionPixelSize(source, shown, ratio);
    return QStringLiteral("%1 × %2").arg(pixels.width()).arg(pixels.height());
}

// An open text input takes precedence over the selection. pillRect sizes the pill from the same
// string, so a longer hint widens it by itself.
QString hintText(bool textOpen, bool selected) {
    if (textOpen)
        return QStringLiteral("Enter 换行 · 点击空白完成文字 · Esc 取消本次输入");
    if (selected)
        return QStringLiteral("拖动边缘调整选区 · Enter 复制 · Esc 退出");
    return QStringLiteral("单击选择窗口 · 拖动自定义区域");
}

} // namespace

// Returns a copy without the mark whose text is being edited. The copy is costly with many marks,
// so paintCanvas asks for it only while editedTextId is set.
Content Editor::displayedContent() const {
    Content content = shownContent();
    if (editedTextId)
        std::erase_if(content.annotations,
                      [this](const Annotation& mark) { return mark.id == *editedTextId; });
    return content;
}

// Live content, while there is any, hides the document's current content. The result is a
// reference into one of the two, so do not keep it across a change to either.
const Content& Editor::shownContent() const {
    return liveContent ? *liveContent : currentContent();
}

// ---- Geometry shared by painting and damage -----------------------------------------------------

QRectF Editor::pillRect(bool selected) const {
    const QFontMetricsF metrics(hintFont());
    const QString hint = hintText(!textInput.isNull(), selected);
    int topInset = 0;
    // When the window starts above the screen's available area, the pill moves down by the
    // difference: with the area at 28 and the window at 0 its top is 40 instead of 12. A window
    // that starts lower gets no inset.
    if (const QScreen* own = screen())
        topInset = std::max(0, own->availableGeometry().top() - mapToGlobal(QPoint(0, 0)).y());
    // The 26 is 13 pixels of padding on each side, and the 66 makes room for the Esc cap and exit
    // button. For a 200 pixel hint without a selection the pill is 292 wide, and the drawing code
    // takes off 13 + 79, leaving 200 again.
    const double pillWidth =
        std::min(metrics.horizontalAdvance(hint) + 26 + (selected ? 0 : 66), width() - 16.0);
    return QRectF((width() - pillWidth) / 2, 12 + topInset, pillWidth, 34);
}

// Tries above the box, inside its top, below, left and right, in that order, and takes the first
// spot that lies in the window, clear of the pill and of all eight handles. With the box at y 100
// the first try spans 71 to 92.
QRect Editor::labelRect(const QRectF& box, double labelWidth, const QRectF& pill) const {
    const double labelHeight = 21;
    // The inner max keeps the upper limit from falling below the lower one in a narrow window,
    // where std::clamp would be undefined.
    const double x = std::clamp(box.x(), 8.0, std::max(width() - labelWidth - 8, 8.0));
    const double sideY = std::clamp(box.center().y() - 10.5, 4.0, std::max(height() - 25.0, 4.0));
    const QPointF candidates[] = {
        {x, box.y() - 29},
        {x, box.y() + 12},
        {x, box.y() + box.height() + 10},
        {box.x() - labelWidth - 12, sideY},
        {box.x() + box.width() + 12, sideY},
    };
    // The pill's top is 12 plus the screen inset, so this recovers the inset and keeps the label
    // out of the same strip: a pill at 40 gives a top limit of 32.
    const double top = 4 + (pill.top() - 12);
    const QRectF area(4, top, width() - 8, height() - 4 - top);
    for (const QPointF& at : candidates) {
        const QRectF candidate(at, QSizeF(labelWidth, labelHeight));
        if (!area.contains(candidate) || candidate.intersects(pill))
            continue;
        bool onHandle = false;
        for (int handle = 0; handle < 8 && !onHandle; ++handle) {
            const QPointF h = handlePoint(box, handle);
            onHandle = candidate.intersects(QRectF(h.x() - 5, h.y() - 5, 10, 10));
        }
        if (!onHandle)
            return candidate.toAlignedRect();
    }
    // Last resort when no candidate fits, as in a very small window: the bottom left corner, where
    // the label may overlap a handle or the pill.
    return QRectF(8, height() - 25, labelWidth, labelHeight).toAlignedRect();
}

// The 182 by 174 panel sits right of and below the pointer and flips to the other side when it
// would pass the 8 pixel margin. In a 1920 wide window with the pointer at 1730, 1752 + 182 passes
// 1912, so the panel moves to 1526.
QRect Editor::loupeRect() const {
    const QPointF p = lastPointer;
    double x = p.x() + 22;
    if (x + 182 > width() - 8)
        x = p.x() - 182 - 22;
    double y = p.y() + 50;
    if (y + 174 > height() - 8)
        y = p.y() - 174 - 20;
    // After a flip the panel may still stick out of a small window. The limits hold it 8 pixels
    // inside, and the top left margin wins when the window is smaller than the panel.
    x = std::clamp(x, 8.0, std::max(width() - 190.0, 8.0));
    y = std::clamp(y, 8.0, std::max(height() - 182.0, 8.0));
    return QRectF(x, y, 182, 174).toAlignedRect();
}

// Gives the widget area a mark can change, handles included. Ink bounds that are not valid give no
// usable limit, so the whole widget is damaged.
QRegion Editor::markDamage(const Annotation& mark) const {
    const Rect ink = mark.inkBounds();
    if (!ink.valid())
        return QRegion(rect());
    // The 9 pixel margin leaves room for handles centred on the edge, the largest being the hover
    // circle with a radius of 6.5.
    const QRect outer = widgetRect(ink).toAlignedRect().adjusted(-9, -9, 9, 9);
    if (mark.type == Tool::Rectangle) {
        // Only a rectangle's outline and its handles change; its inside shows the image.
        const int band = static_cast<int>(std::ceil(mark.effectiveWidth() * displayScale())) + 20;
        // A 4 pixel outline makes the band 24, so a large rectangle damages only a frame of that
        // thickness. When the rectangle is too small for the band on both sides, the inner part is
        // invalid and the full area is damaged.
        const QRect inner = outer.adjusted(band, band, -band, -band);
        if (inner.isValid())
            return QRegion(outer).subtracted(QRegion(inner));
    }
    return QRegion(outer);
}

// During a NewMark gesture the mark being drawn is the last one; otherwise the selected mark is
// the one that changes. With no live content or no matching mark there is nothing to damage.
QRegion Editor::liveMarkDamage() const {
    if (!liveContent || liveContent->annotations.empty())
        return {};
    if (gesture == GestureKind::NewMark) {
        const Annotation& mark = liveContent->annotations.back();
        if (mark.type == Tool::Pen && mark.points.size() > 3) {
            // A new sample changes only the end of the smoothed stroke: the last samples and a
            // rounded turn there, whose entry lies up to 16 display pixels back (radius 8).
            const double reach = mark.effectiveWidth() * displayScale() / 2 + 3;
            // Spanned point by point: a union with an empty rectangle would keep only one.
            QRectF end(widgetPoint(mark.points.back()), QSizeF(0, 0));
            double length = 0; // in the pen's display pixels
            // Walks back from the newest point until it has passed at least three segments and 24
            // display pixels, or reached the first point. Segments of 5 pixels take five steps to
            // 25; segments of 30 still take three.
            for (std::size_t index = mark.points.size() - 1, counted = 0;
                 index-- > 0 && (counted < 3 || length < 24);) {
                const Point& a = mark.points[index];
                const Point& b = mark.points[index + 1];
                length += std::hypot(b.x - a.x, b.y - a.y) * mark.scale;
                ++counted;
                const QPointF p = widgetPoint(a);
                end.setCoords(std::min(end.left(), p.x()), std::min(end.top(), p.y()),
                              std::max(end.right(), p.x()), std::max(end.bottom(), p.y()));
            }
            // Grown by half the stroke's width plus 3 pixels, because the points mark the middle
            // of the ink and not its edge.
            return QRegion(end.adjusted(-reach, -reach, reach, reach).toAlignedRect());
        }
        return markDamage(mark);
    }
    for (const Annotation& mark : liveContent->annotations)
        if (selectedId && mark.id == *selectedId)
            return markDamage(mark);
    return {};
}

// Works out where the overlay lies without drawing it. It must mirror the geometry and conditions
// of paintCaptureControls and paintMarkSelection: whatever they draw outside these regions is not
// repainted when it moves and stays behind as a trail.
Editor::Overlay Editor::overlayFor(const Content& content) const {
    Overlay overlay;
    if (capture) {
        const bool marked = atLeastOneUnit(content.selection);
        // Until the selection is at least one unit in size, the preselected rectangle stands in
        // for it, as it does when painting.
        const Rect& shown = marked ? content.selection : preselection;
        const QRectF box = widgetRect(shown);
        overlay.hole = box.isEmpty() ? QRect() : box.toAlignedRect();
        if (!frozen) {
            const bool selected = hasSelection();
            const QRectF pill = pillRect(selected);
            overlay.decorations += pill.toAlignedRect().adjusted(-1, -1, 1, 1);
            if (!box.isEmpty()) {
                // Only the frame is damaged, not the inside of the box. The outer line is 2 wide
                // and centred 1.5 outside, so it reaches 2.5 out, within the 3 allowed here.
                overlay.decorations +=
                    QRegion(box.toAlignedRect().adjusted(-3, -3, 3, 3))
                        .subtracted(QRegion(innerPixels(box).adjusted(2, 2, -2, -2)));
                for (int handle = 0; handle < 8; ++handle) {
                    const QPointF h = handlePoint(box, handle);
                    overlay.decorations +=
                        QRect(QPoint(int(h.x()) - 6, int(h.y()) - 6), QSize(13, 13));
                }
                const QString label =
                    sizeLabelText(session->source, shown, session->devicePixelRatio);
                const double labelWidth =
                    std::ceil(tabularAdvance(tabularFont(hintFont()), label) + 12);
                overlay.decorations += labelRect(box, labelWidth, pill).adjusted(-1, -1, 1, 1);
            }
            // Must stay the same condition under which paintCaptureControls draws the loupe.
            if (!selected && pointerInside && !busy) {
                overlay.decorations +=
                    loupeRect().adjusted(-kLoupeShadowReach, -kLoupeShadowReach, kLoupeShadowReach,
                                         kLoupeShadowReach + kLoupeShadowDrop);
            }
        }
    }
    if (editing && !frozen && atLeastOneUnit(content.selection)) {
        for (const Annotation& mark : content.annotations) {
            const bool selected = selectedId && mark.id == *selectedId;
            // A hovered pen stroke gets no outline, so hovering one damages nothing. The painting
            // code makes the same exception.
            const bool hovered = hoverId && mark.id == *hoverId && mark.type != Tool::Pen;
            if (selected || hovered)
                overlay.decorations += markDamage(mark);
        }
    }
    return overlay;
}

// Damages both the overlay last shown and the new one, so the old decorations are erased and the
// new ones drawn. The extra region is for changes the overlay does not describe.
void Editor::refreshOverlay(const QRegion& extra) {
    Overlay next = overlayFor(shownContent());
    // Only pixels that switch between dimmed and clear need repainting: a hole growing from 100 to
    // 110 wide damages a strip of 10.
    QRegion damage = QRegion(shownOverlay.hole).xored(QRegion(next.hole));
    damage += shownOverlay.decorations;
    damage += next.decorations;
    damage += extra;
    shownOverlay = std::move(next);
    if (!damage.isEmpty())
        update(damage);
}

// ---- Painting ----------------------------------------------------------------------------------

namespace {

// The same filtered draw a paint makes, into an image of the window's device size; none when
// it is not opaque, as blending a copy of a translucent pixel can round apart from the draw.
QImage scaledPinImage(const QImage& source, const QRectF& from, QSize device, double ratio) {
    // prepareScaledImage runs this on a pool thread, so it touches nothing but its arguments and
    // the image it makes. A lack of memory becomes a null image, which paints treat as having no
    // scaled copy.
    try {
        QImage image(device, QImage::Format_ARGB32_Premultiplied);
        if (image.isNull())
            return image;
        // A new QImage has undefined contents. Starting transparent also lets the opacity check
        // below catch any pixel the draw did not fully cover.
        image.fill(Qt::transparent);
        {
            // The painter's scope ends before the rows are read, so all drawing has reached the
            // image.
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRectF(QPointF(0, 0), QSizeF(device)), source, from);
        }
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            if (std::any_of(line, line + image.width(), [](QRgb p) { return qAlpha(p) != 255; }))
                return QImage();
        }
        // Set after drawing, because the draw above is expressed in device pixels.
        image.setDevicePixelRatio(ratio);
        return image;
    } catch (const std::bad_alloc&) {
        return QImage();
    }
}

// Image sizes are compared for equality with this result, so all of them must be rounded here: 101
// at a ratio of 1.5 is 151.5 and becomes 152.
QSize deviceSize(QSize logical, double ratio) {
    return QSize(static_cast<int>(std::lround(logical.width() * ratio)),
                 static_cast<int>(std::lround(logical.height() * ratio)));
}

} // namespace

// Applies to pins only and runs one job at a time. If the pin changes during a job, the finished
// copy no longer matches and paintCanvas discards it.
void Editor::prepareScaledImage() {
    if (capture || !previewPool || scaleWatcher.isRunning())
        return;
    const Rect& s = currentContent().selection;
    if (!atLeastOneUnit(s))
        return;
    const double r = session->devicePixelRatio;
    // The selection in source pixels. It doubles as the key that tells whether a copy still
    // belongs to the current crop.
    const QRectF from(s.x * r, s.y * r, s.width * r, s.height * r);
    const double ratio = devicePixelRatioF();
    const QSize device = deviceSize(size(), ratio);
    // Unscaled, a paint already copies rows.
    if (device.isEmpty() || QRectF(from.topLeft(), QSizeF(device)) == from)
        return;
    if (scaledImage.size() == device && scaledFrom == from)
        return;
    // The old copy is released before memory is asked for, so this editor does not hold two full
    // copies.
    scaledImage = QImage();
    const std::uint64_t bytes = multiplyResourceBytes(
        multiplyResourceBytes(std::uint64_t(device.width()), std::uint64_t(device.height())), 4);
    // The count is capped before the cast, since a value beyond the signed range would turn
    // negative. A refusal leaves paints to scale from the source directly.
    if (reserveAvailable && !reserveAvailable(static_cast<long long>(std::min<std::uint64_t>(
                                bytes, std::uint64_t(std::numeric_limits<long long>::max())))))
        return;
    // A value other than zero marks a result as expected. It must be set before the future is,
    // because scaledImageReady ignores results while it is zero.
    scalingBytes = bytes;
    scaledFrom = from;
    scaleDeadline = QDeadlineTimer(250);
    try {
        // The job holds its own QImage sharing the source's pixels, so it does not depend on the
        // editor or session staying alive.
        scaleWatcher.setFuture(QtConcurrent::run(
            previewPool, [source = session->source, from, device, ratio] {
                return scaledPinImage(source, from, device, ratio);
            }));
    } catch (const std::bad_alloc&) {
        scalingBytes = 0;
    }
}

void Editor::scaledImageReady() {
    // Letting go of the result below reports an empty future as finished too.
    if (scalingBytes == 0)
        return;
    const QFuture<QImage> future = scaleWatcher.future();
    // A future that ended without a result gives a null image, the same as a failed scaling, and
    // paints then draw from the source.
    scaledImage = future.isResultReadyAt(0) ? future.resultAt(0) : QImage();
    // Must come before the future is replaced, as the check at the top relies on it. Replacing the
    // future also drops the image reference it holds.
    scalingBytes = 0;
    scaleWatcher.setFuture(QFuture<QImage>());
}

// The copy matches a direct draw only pixel for pixel, so the crop, ratio and size must be equal
// and the painter untransformed. A painter on another device or with a scale falls back to the
// normal draw.
bool Editor::scaledImageFits(const QPainter& painter, const QRectF& from) const {
    if (scaledImage.isNull() || scaledFrom != from || !painter.worldTransform().isIdentity())
        return false;
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    return scaledImage.devicePixelRatio() == ratio &&
           scaledImage.size() == deviceSize(size(), ratio);
}

// Builds the plain and dimmed screens on the first paint and again when the device size, backing
// format or pixel ratio changes. Other paints return at the first test.
void Editor::ensureDisplayImages(QPainter& painter) {
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QSize device = deviceSize(size(), ratio);
    const QImage::Format format = backingFormat(this);
    if (!displayImage.isNull() && displayImage.size() == device &&
        displayImage.format() == format && displayImage.devicePixelRatio() == ratio)
        return;
    const QImage& source = session->source;
    // With equal sizes no resampling is needed, and an RGB32 screen can lend its pixels without a
    // conversion.
    if (source.size() == device) {
        displayImage = sharedAsFormat(source, format);
    } else {
        // The smooth stretch of the frozen screen over the window, done once.
        displayImage = QImage(device, format);
        if (displayImage.isNull())
            throw std::bad_alloc();
        displayImage.fill(Qt::black);
        QPainter stretch(&displayImage);
        stretch.setRenderHint(QPainter::SmoothPixmapTransform);
        stretch.drawImage(QRectF(QPointF(0, 0), QSizeF(device)), source);
    }
    if (displayImage.isNull())
        throw std::bad_alloc();
    // Set once the stretch is done, as its target rectangle is in device pixels.
    displayImage.setDevicePixelRatio(ratio);
    // At a ratio of 1 logical and device pixels coincide, so the threaded pass over whole rows
    // gives the same area as filling the window.
    if (ratio == 1.0) {
        dimmedImage = dimmedCopy(displayImage, kDimming);
        dimmedImage.setDevicePixelRatio(ratio);
        return;
    }
    // At other ratios the window may end inside a device pixel: 101 wide at 1.5 is 151.5 of 152.
    // The fill is therefore made in logical coordinates, with the ratio the copy inherits.
    dimmedImage = displayImage.copy();
    if (dimmedImage.isNull())
        throw std::bad_alloc();
    QPainter dim(&dimmedImage);
    dim.fillRect(QRectF(0, 0, width(), height()), kDimming);
}

// When native painting has handled the frame, no QPainter may be opened on the widget for it.
void Editor::paintEvent(QPaintEvent* e) {
    if (paintNatively())
        return;
    QPainter painter(this);
    paintCanvas(painter, e->region());
}

void Editor::paintCanvas(QPainter& painter) {
    paintCanvas(painter, QRegion(rect()));
}

void Editor::paintCanvas(QPainter& painter, const QRegion& region) {
    // Timing runs only when the property asks for it, and the nanoseconds add up over successive
    // paints until something resets them.
    std::optional<QElapsedTimer> timer;
    if (property("sorvaniReviewRenderTiming").toBool()) {
        timer.emplace();
        timer->start();
    }
    // Rendering can run out of memory or exceed a container's limit. Both are reported here,
    // because an exception must not leave a Qt event handler.
    try {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Declared out here because the content reference below may point into it and is used
        // until the end of the paint.
        std::optional<Content> withoutEditedText;
        if (editedTextId)
            withoutEditedText = displayedContent();
        const Content& content = withoutEditedText ? *withoutEditedText : shownContent();
        // Only a full repaint is sure to have replaced everything on screen, so only then is the
        // recorded overlay reset. After a partial one, refreshOverlay still needs the old record
        // to erase what remains.
        if (region.contains(rect()))
            shownOverlay = overlayFor(content);
        const QRectF frame = widgetRect(content.selection);
        const QRectF whole(0, 0, width(), height());
        const QImage& source = session->source;
        const bool marked = atLeastOneUnit(content.selection);
        // The preview stands for one saved revision, so a later revision, a gesture in progress or
        // an open text input makes it stale.
        const bool previewUsable = !previewImage.isNull() && previewRevision &&
                                   *previewRevision == session->document->revision &&
                                   !liveContent && textInput.isNull();
        const auto paintMarks = [&] {
            if (!marked)
                return;
            // On a pin the preview already includes the marks and drawImage has put it down with
            // the image; on a capture it still has to be laid over the selection.
            if (previewUsable) {
                if (capture)
                    painter.drawImage(frame, previewImage);
                return;
            }
            rendering::SavedPainter live(painter);
            const double r = session->devicePixelRatio;
            if (capture) {
                // Maps document units to the widget: a 3000 pixel source at ratio 1.5 is 2000
                // units, so in a 2000 wide window the factor is 1.
                painter.scale(width() * r / std::max(1, source.width()),
                              height() * r / std::max(1, source.height()));
            } else {
                const Rect& s = content.selection;
                // The selection fills the whole pin: 400 units in an 800 wide window scale by 2.
                // The shift follows the scale because it is given in document units.
                painter.scale(width() / s.width, height() / s.height);
                painter.translate(-s.x, -s.y);
            }
            // Intersecting keeps the damage clip set by the caller; replacing it would draw marks
            // outside the region being repainted.
            painter.setClipRect(rendering::rect(content.selection), Qt::IntersectClip);
            // The stroke being drawn is the last mark and was checked when it started; drawn
            // on its own through its layer, a repaint of its new end strokes only that end.
            const bool drawingPen = gesture == GestureKind::NewMark && liveContent &&
                                    !content.annotations.empty() &&
                                    content.annotations.back().type == Tool::Pen;
            if (!drawingPen) {
                // The layer belongs to a single stroke, so it is dropped as soon as no pen is
                // being drawn and the next stroke starts with a new one.
                livePenLayer.reset();
                if (!rendering::paintAnnotations(painter, source, content, r))
                    reportRenderFailure();
                return;
            }
            Content earlier;
            earlier.selection = content.selection;
            earlier.nextNumber = content.nextNumber;
            // All marks but the last, which is drawn on its own afterwards and so stays on top.
            // The list is known not to be empty, so stepping back from its end is valid.
            earlier.annotations.assign(content.annotations.begin(), content.annotations.end() - 1);
            if (!rendering::paintAnnotations(painter, source, earlier, r))
                reportRenderFailure();
            if (!livePenLayer)
                livePenLayer = std::make_shared<rendering::PenLayer>();
            rendering::drawGeometry(painter, content.annotations.back(), *livePenLayer);
        };

        if (capture) {
            ensureDisplayImages(painter);
            const QRectF hole = marked && !frame.isEmpty() ? frame : widgetRect(preselection);
            const QRect outer = hole.isEmpty() ? QRect() : hole.toAlignedRect();
            // Rectangle by rectangle: a blit per rectangle copies rows, where one draw
            // through a complex clip blends span by span.
            const double ratio = displayImage.devicePixelRatio();
            const auto blit = [&](const QImage& image, const QRegion& part) {
                for (const QRect& r : part) {
                    painter.drawImage(QRectF(r), image,
                                      QRectF(r.x() * ratio, r.y() * ratio, r.width() * ratio,
                                             r.height() * ratio));
                }
            };
            // Dimmed pixels go outside the hole's outer rectangle and plain ones inside it. The
            // two parts do not overlap, so the opaque base is laid down once per pixel.
            blit(dimmedImage, region.subtracted(QRegion(outer)));
            if (const QRegion inside = region.intersected(QRegion(outer)); !inside.isEmpty()) {
                blit(displayImage, inside);
                {
                    rendering::SavedPainter clear(painter);
                    painter.setClipRegion(inside);
                    paintMarks();
                }
                // Pixels the hole's edge cuts through are dimmed by the part outside it.
                const QRegion ring = inside.subtracted(QRegion(innerPixels(hole)));
                if (!ring.isEmpty()) {
                    rendering::SavedPainter edge(painter);
                    painter.setClipRegion(ring);
                    // The two rectangles in one path leave the hole unfilled under the default
                    // odd-even rule. With a hole starting at 10.3, pixel 10 is in the ring and its
                    // left 0.3 is dimmed by antialiasing, while pixel 11 is untouched.
                    QPainterPath dim;
                    dim.addRect(whole);
                    dim.addRect(hole);
                    painter.fillPath(dim, kDimming);
                }
            }
            if (!frozen)
                paintCaptureControls(painter, content);
        } else {
            const double r = session->devicePixelRatio;
            const Rect& s = content.selection;
            const QRectF from(s.x * r, s.y * r, s.width * r, s.height * r);
            // Without marks the preview shows the source's pixels, which the scaled copy holds.
            const bool scaled = content.annotations.empty() && scaledImageFits(painter, from);
            // The size is taken at the copy's own ratio, so painting to a device with another
            // ratio bypasses the copy without discarding it.
            if (!scaledImage.isNull() &&
                (scaledFrom != from ||
                 scaledImage.size() != deviceSize(size(), scaledImage.devicePixelRatio())))
                scaledImage = QImage(); // resized or cropped: the copy no longer fits
            // Always draws the full image and leaves the clip to limit it, so each part samples
            // the source at the same positions and no seams appear between parts.
            const auto drawImage = [&] {
                if (scaled)
                    painter.drawImage(whole, scaledImage);
                else if (previewUsable)
                    painter.drawImage(whole, previewImage);
                else
                    painter.drawImage(whole, source, from);
            };
            QPainterPath rounded;
            rounded.addRoundedRect(whole, 8, 8, Qt::AbsoluteSize);
            // Between the corners' rows the rounded clip covers whole rows: there the image
            // goes through plain rectangles, which Qt copies row by row instead of blending
            // span by span through the path's mask. Every span starts where it did through
            // the path, so a scaled image samples the same points.
            const QRect middle(0, 8, width(), height() - 16);
            // A pin no taller than 16 pixels has no middle rows; the loop then does nothing and
            // the rounded path covers it all.
            for (const QRect& part : region.intersected(QRegion(middle))) {
                rendering::SavedPainter saved(painter);
                painter.setClipRect(part);
                drawImage();
            }
            // This clip stays in force for the marks too, so they are cut at the rounded corners.
            // It ends with the block, before the selection handles are drawn.
            rendering::SavedPainter saved(painter);
            painter.setClipRegion(region);
            painter.setClipPath(rounded, Qt::IntersectClip);
            if (const QRegion ends = region.subtracted(QRegion(middle)); !ends.isEmpty()) {
                rendering::SavedPainter edge(painter);
                painter.setClipRegion(ends, Qt::IntersectClip);
                drawImage();
            }
            paintMarks();
        }
        // Comes last, so the outline and handles lie above the image, the marks and the capture's
        // controls.
        paintMarkSelection(painter, content);
    } catch (const std::bad_alloc&) {
        reportRenderFailure();
    } catch (const std::length_error&) {
        reportRenderFailure();
    }
    if (timer) {
        const long long spent = property("sorvaniReviewPaintNs").toLongLong();
        setProperty("sorvaniReviewPaintNs", spent + timer->nsecsElapsed());
    }
}

void Editor::paintMarkSelection(QPainter& painter, const Content& content) {
    if (!editing || frozen || !atLeastOneUnit(content.selection))
        return;
    rendering::SavedPainter saved(painter);
    // The extra 7 pixels let handles on the selection's edge show whole, including the hover
    // circle of radius 6.5.
    painter.setClipRect(widgetRect(content.selection).adjusted(-7, -7, 7, 7));
    const QColor outline = rgba("#53651D");
    for (const Annotation& mark : content.annotations) {
        const bool selected = selectedId && mark.id == *selectedId;
        const bool hovered = hoverId && mark.id == *hoverId && mark.type != Tool::Pen;
        if (!selected && !hovered)
            continue;
        // A line or arrow is adjusted by its two ends, so it gets a handle at each and no box. The
        // index 0 is its first point and 1 its last, matching hoverHandle.
        if (mark.type == Tool::Line || mark.type == Tool::Arrow) {
            if (mark.points.empty())
                continue;
            const Point ends[2] = {mark.points.front(), mark.points.back()};
            for (int end = 0; end < 2; ++end) {
                const QPointF centre = widgetPoint(ends[end]);
                if (hovered && hoverHandle == end) {
                    painter.setPen(Qt::NoPen);
                    painter.setBrush(rgba("#D8EB5555"));
                    painter.drawEllipse(QRectF(centre.x() - 6.5, centre.y() - 6.5, 13, 13));
                }
                // Set again for each end, since the hover circle before it leaves no pen and a
                // coloured brush.
                painter.setPen(QPen(outline, 1));
                painter.setBrush(Qt::white);
                drawHandleDot(painter, centre);
            }
            continue;
        }
        const QRectF box = widgetRect(mark.bounds());
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(outline, 1, Qt::DashLine));
        painter.drawRect(box);
        painter.setPen(QPen(outline, 1));
        painter.setBrush(Qt::white);
        for (int handle = 0; handle < 8; ++handle)
            drawHandleDot(painter, handlePoint(box, handle));
    }
}

// Draws the frame, handles, size label, hint pill and loupe in that order, later ones on top.
// Geometry comes from the same helpers overlayFor uses, so a change here usually needs one there.
void Editor::paintCaptureControls(QPainter& painter, const Content& content) {
    const bool selected = hasSelection();
    const Rect& shown = atLeastOneUnit(content.selection) ? content.selection : preselection;
    const QRectF box = widgetRect(shown);
    const QFont font = hintFont();
    painter.setFont(font);
    const QRectF pill = pillRect(selected);

    if (!box.isEmpty()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(rgba("#4B5C3F"), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        // Centred 1.5 outside and 2 wide, this line covers 0.5 to 2.5 pixels beyond the box. The
        // white line on the box covers half a pixel to each side, so the two meet without
        // overlapping.
        painter.drawRect(box.adjusted(-1.5, -1.5, 1.5, 1.5));
        painter.setPen(QPen(Qt::white, 1));
        painter.drawRect(box);
        painter.setBrush(rgba("#384C28"));
        for (int handle = 0; handle < 8; ++handle)
            drawHandleDot(painter, handlePoint(box, handle));

        const QString label = sizeLabelText(session->source, shown, session->devicePixelRatio);
        const QFont labelFont = tabularFont(font);
        // overlayFor computes the width by the same formula, so that labelRect picks the same spot
        // for damage and drawing.
        const double labelWidth = std::ceil(tabularAdvance(labelFont, label) + 12);
        const QRect placed = labelRect(box, labelWidth, pill);
        painter.setPen(Qt::NoPen);
        painter.setBrush(kPanelBlack);
        painter.drawRoundedRect(QRectF(placed), 4, 4);
        painter.setPen(Qt::white);
        painter.setFont(labelFont);
        drawTabularText(painter, QRectF(placed), label);
        // The label switched to its tabular font; the hint and the Esc text below need the plain
        // one.
        painter.setFont(font);
    }

    painter.setPen(Qt::NoPen);
    painter.setBrush(kPanelBlack);
    painter.drawRoundedRect(pill, 9, 9);
    painter.setPen(Qt::white);
    painter.drawText(
        QRectF(pill.x() + 13, pill.y(), pill.width() - 13 - (selected ? 13 : 79), pill.height()),
        Qt::AlignCenter, hintText(!textInput.isNull(), selected));

    // Cleared on each paint, so the stored button is empty while a selection exists and the pill
    // shows none.
    exitButton = QRect();
    if (selected)
        return;
    // Measured from the pill's right end, the cap spans 59 to 34 and the exit button 28 to 6. The
    // hint's text ends at 79, which leaves 20 pixels before the cap.
    const QRectF cap(pill.right() - 59, pill.top() + 8, 25, 18);
    painter.setPen(QPen(rgba("#FFFFFF40"), 1));
    painter.setBrush(rgba("#FFFFFF18"));
    painter.drawRoundedRect(cap, 2, 2);
    painter.setPen(Qt::white);
    painter.drawText(cap, Qt::AlignCenter, QStringLiteral("Esc"));
    // Rounded to whole pixels, as the pill is centred and can start on a half. The icon is then
    // inset by 4 on each side, 14 pixels in a 22 pixel button.
    exitButton = QRect(static_cast<int>(std::lround(pill.right() - 28)),
                       static_cast<int>(std::lround(pill.top() + 6)), 22, 22);
    icon(QStringLiteral("exit"), Qt::white, false)
        .paint(&painter, exitButton.adjusted(4, 4, -4, -4));
    if (pointerInside && !busy)
        paintLoupe(painter);
}

} // namespace sorvani::ui
