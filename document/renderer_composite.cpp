#include "document/renderer.h"

#include <QPainter>

#include <cmath>
#include <new>
#include <stdexcept>

namespace sorvani::rendering {

namespace {

constexpr qint64 maximumPixels = 64000000;

bool finite(double value) {
    return std::isfinite(value);
}

// The selection must lie inside the source; a rounding error of up to 1e-7 pixels at the
// right and bottom edges is tolerated.
bool validSelection(const Rect& selection, const QImage& source, double s) {
    const double right = selection.x + selection.width;
    const double bottom = selection.y + selection.height;
    return finite(selection.x) && finite(selection.y) && finite(selection.width) &&
           finite(selection.height) && selection.x >= 0.0 && selection.y >= 0.0 &&
           selection.width > 0.0 && selection.height > 0.0 && finite(right) && finite(bottom) &&
           finite(right * s) && finite(bottom * s) && right * s <= source.width() + 1e-7 &&
           bottom * s <= source.height() + 1e-7;
}

QImage withUnitRatio(QImage image, QString* error) {
    if (image.isNull())
        return fail(error, "Unable to allocate the selected output image.");
    image.setDevicePixelRatio(1.0);
    if (image.isNull())
        return fail(error, "Unable to allocate the selected output image.");
    return image;
}

QImage paintMarks(const QImage& source, const Content& content, double s, const QRect& px,
                  QString* error) {
    if (content.annotations.empty()) {
        // Shares the source when it is the whole image, unless the source's ratio is not 1:
        // Qt detaches the pixels to change it, a copy that outputWorkingBytes counts.
        return withUnitRatio(px == source.rect() ? source : source.copy(px), error);
    }

    QImage canvas = source.convertToFormat(QImage::Format_ARGB32);
    if (canvas.isNull())
        return fail(error, "Unable to allocate the composition image.");
    canvas.setDevicePixelRatio(1.0);
    if (canvas.isNull())
        return fail(error, "Unable to allocate the composition image.");

    const std::size_t count = content.annotations.size();
    for (std::size_t index = 0; index < count;) {
        const Annotation& mark = content.annotations[index];
        switch (mark.type) {
        case Tool::Highlighter: {
            const std::size_t end = highlightGroupEnd(content, index);
            QPainter painter(&canvas);
            if (!painter.isActive())
                return fail(error, "Unable to paint the composition image.");
            painter.scale(s, s);
            if (!paintHighlightGroup(painter, nullptr, source, content, index, end, s))
                return fail(error, "Unable to allocate the highlight composition.");
            painter.end();
            index = end;
            continue;
        }
        case Tool::Mosaic:
            // Averages the canvas in place, so every mark painted before is pixelated too.
            pixelate(canvas, clippedPixels(annotationRect(mark), source, s), mark.style.mosaicCell,
                     s);
            break;
        case Tool::None:
            break;
        case Tool::Rectangle:
        case Tool::Ellipse:
        case Tool::Line:
        case Tool::Arrow:
        case Tool::Pen:
        case Tool::Text:
        case Tool::NumberedMarker:
            if (!drawGeometry(canvas, mark, s))
                return fail(error, "Unable to paint the composition image.");
            break;
        }
        ++index;
    }

    return withUnitRatio(px == canvas.rect() ? canvas : canvas.copy(px), error);
}

} // namespace

bool validSource(const QImage& source, double s) {
    if (source.isNull() || source.width() < 1 || source.height() < 1)
        return false;
    if (qint64(source.width()) * qint64(source.height()) > maximumPixels)
        return false;
    return finite(s) && s > 0.0 && finite(source.width() / s) && finite(source.height() / s);
}

QImage composite(const QImage& source, const Content& content, double s, QString* error) {
    if (error && !error->isEmpty())
        error->clear();
    if (!validSource(source, s)) {
        return fail(error,
                    "Invalid source image or pixel scale; maximum image size is 64000000 pixels.");
    }
    if (!validSelection(content.selection, source, s))
        return fail(error, "Selection must be finite, positive and inside the source image.");
    const QRect px = clippedPixels(rect(content.selection), source, s);
    if (px.isEmpty() || qint64(px.width()) * qint64(px.height()) > maximumPixels)
        return fail(error, "Selection is empty or exceeds the 64000000 pixel limit.");
    if (!checkMarks(content, s))
        return fail(error, "An annotation has invalid geometry, style or numbering.");

    try {
        return paintMarks(source, content, s, px, error);
    } catch (const std::bad_alloc&) {
        return fail(error, "Insufficient memory for image composition.");
    } catch (const std::length_error&) {
        return fail(error, "Image composition exceeds supported path limits.");
    }
}

} // namespace sorvani::rendering
