#include "document/renderer.h"

#include <QColorSpace>
#include <QPainter>

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sorvani::rendering {

namespace {

constexpr qint64 maximumPixels = 64000000;
// A copy is split into bands of at least this many bytes, on at most this many threads.
constexpr std::size_t kBandBytes = std::size_t{4} << 20;
constexpr std::size_t kCopyThreads = 8;
// Marks are painted in row bands of at least this many bytes of canvas.
constexpr std::size_t kPaintBandBytes = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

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

// An image of `size` whose pages the kernel may back with huge pages: a large copy spends most
// of its time faulting fresh pages in, and far fewer faults are taken with 2 MiB pages.
QImage freshImage(QSize size, QImage::Format format) {
    const std::size_t rowBytes = static_cast<std::size_t>(size.width()) * 4;
    const std::size_t bytes = rowBytes * static_cast<std::size_t>(size.height());
    if (bytes < 4 * kHugePage)
        return QImage(size, format);
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* memory = std::aligned_alloc(kHugePage, rounded);
    if (!memory)
        return QImage();
#ifdef MADV_HUGEPAGE
    (void)madvise(memory, rounded, MADV_HUGEPAGE); // only advice: plain pages work as well
#endif
    QImage image(
        static_cast<uchar*>(memory), size.width(), size.height(), static_cast<qsizetype>(rowBytes),
        format, [](void* block) { std::free(block); }, memory);
    if (image.isNull())
        std::free(memory);
    return image;
}

// A fresh copy of `region` of `source` in `format`, which has the source's bytes per pixel. A
// large copy is split in bands over several threads, which also spreads its page faults.
QImage copyPixels(const QImage& source, const QRect& region, QImage::Format format) {
    QImage copy = freshImage(region.size(), format);
    if (copy.isNull())
        return copy;
    const std::size_t rowBytes = static_cast<std::size_t>(region.width()) * 4;
    const auto copyRows = [&](int from, int to) {
        for (int y = from; y < to; ++y)
            std::memcpy(copy.scanLine(y),
                        source.constScanLine(region.top() + y) + region.left() * 4, rowBytes);
    };
    const int rows = region.height();
    const std::size_t bytes = rowBytes * static_cast<std::size_t>(rows);
    const unsigned bands = static_cast<unsigned>(std::clamp<std::size_t>(
        std::min<std::size_t>(bytes / kBandBytes, std::thread::hardware_concurrency()), 1,
        kCopyThreads));
    (void)copy.bits(); // detaches here, not inside the threads
    {
        std::vector<std::jthread> helpers;
        for (unsigned band = 1; band < bands; ++band)
            helpers.emplace_back(copyRows, static_cast<int>(rows * qint64(band) / bands),
                                 static_cast<int>(rows * qint64(band + 1) / bands));
        copyRows(0, static_cast<int>(rows / bands));
    }
    // What QImage::copy keeps besides the pixels, which the encoders write.
    copy.setDotsPerMeterX(source.dotsPerMeterX());
    copy.setDotsPerMeterY(source.dotsPerMeterY());
    copy.setOffset(source.offset());
    copy.setColorSpace(source.colorSpace());
    for (const QString& key : source.textKeys())
        copy.setText(key, source.text(key));
    return copy;
}

// The canvas the marks are painted on. An opaque 32-bit source is painted as RGB32, which the
// raster engine blends without converting every span to and from premultiplied pixels, and
// whose bytes already are the ARGB32 result; anything else is painted as ARGB32.
QImage canvasFor(const QImage& source, const QRect& region) {
    const QImage::Format format = source.format();
    if (format == QImage::Format_RGB32)
        return copyPixels(source, region, QImage::Format_RGB32);
    if (format == QImage::Format_ARGB32)
        return copyPixels(source, region, QImage::Format_ARGB32);
    QImage canvas = source.copy(region);
    if (!canvas.isNull())
        canvas.convertTo(QImage::Format_ARGB32);
    return canvas;
}

// Paints marks [start, end), none of them a mosaic, onto `view`, whose top-left pixel is the
// source's pixel `origin`.
bool paintMarksOn(QImage& view, const QImage& source, const Content& content, double s,
                  QPoint origin, std::size_t start, std::size_t end, QString* error) {
    const auto openPainter = [&](QPainter& painter) {
        if (!painter.begin(&view))
            return false;
        painter.translate(-origin);
        painter.scale(s, s);
        return true;
    };
    for (std::size_t index = start; index < end;) {
        const Annotation& mark = content.annotations[index];
        QPainter painter;
        if (!openPainter(painter)) {
            fail(error, "Unable to paint the composition image.");
            return false;
        }
        if (mark.type == Tool::Highlighter) {
            const std::size_t groupEnd = std::min(highlightGroupEnd(content, index), end);
            if (!paintHighlightGroup(painter, nullptr, source, content, index, groupEnd, s)) {
                fail(error, "Unable to allocate the highlight composition.");
                return false;
            }
            index = groupEnd;
            continue;
        }
        drawGeometry(painter, mark);
        ++index;
    }
    return true;
}

// Paints marks [start, end) onto the canvas; `banded` splits it into row bands, each painted on
// a thread of its own through a view of the canvas' pixels (an image has one painter at a time).
bool paintRun(QImage& canvas, const QImage& source, const Content& content, double s, QPoint origin,
              std::size_t start, std::size_t end, bool banded, QString* error) {
    const unsigned bands =
        banded ? compositeBands(static_cast<std::uint64_t>(canvas.sizeInBytes())) : 1;
    if (bands == 1)
        return paintMarksOn(canvas, source, content, s, origin, start, end, error);

    uchar* bits = canvas.bits();
    if (!bits) {
        fail(error, "Unable to allocate the composition image.");
        return false;
    }
    struct Band {
        QRect rows;
        QString error;
        bool painted = false;
        std::exception_ptr thrown;
    };
    std::vector<Band> work(bands);
    const int height = canvas.height();
    for (unsigned band = 0; band < bands; ++band) {
        const int top = static_cast<int>(height * qint64(band) / bands);
        const int bottom = static_cast<int>(height * qint64(band + 1) / bands);
        work[band].rows = QRect(0, top, canvas.width(), bottom - top);
    }
    const auto paintBand = [&](Band& band) {
        try {
            // A view of the band's rows only: the rasteriser's work is bounded by the device,
            // not by the painter's clip.
            QImage view(bits + qsizetype(band.rows.top()) * canvas.bytesPerLine(), canvas.width(),
                        band.rows.height(), canvas.bytesPerLine(), canvas.format());
            band.painted = !view.isNull() && paintMarksOn(view, source, content, s,
                                                          origin + QPoint(0, band.rows.top()),
                                                          start, end, &band.error);
            if (view.isNull())
                fail(&band.error, "Unable to paint the composition image.");
        } catch (...) {
            band.thrown = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(bands - 1);
        for (unsigned band = 1; band < bands; ++band)
            helpers.emplace_back(paintBand, std::ref(work[band]));
        paintBand(work[0]);
    }
    for (Band& band : work) {
        if (band.thrown)
            std::rethrow_exception(band.thrown);
    }
    for (Band& band : work) {
        if (!band.painted) {
            if (error)
                *error = band.error;
            return false;
        }
    }
    return true;
}

QImage paintMarks(const QImage& source, const Content& content, double s, const QRect& px,
                  QString* error) {
    if (content.annotations.empty()) {
        // Shares the source when it is the whole image, unless the source's ratio is not 1:
        // Qt detaches the pixels to change it, a copy that outputWorkingBytes counts.
        return withUnitRatio(px == source.rect() ? source : source.copy(px), error);
    }

    // Only the selection is composed, widened by the mosaics, which average whole blocks and
    // so read pixels on both sides of the selection's edge.
    QRect region = px;
    for (const Annotation& mark : content.annotations) {
        if (mark.type == Tool::Mosaic)
            region |= clippedPixels(annotationRect(mark), source, s);
    }
    QImage canvas = canvasFor(source, region);
    if (canvas.isNull())
        return fail(error, "Unable to allocate the composition image.");
    canvas.setDevicePixelRatio(1.0);
    if (canvas.isNull() ||
        (canvas.format() != QImage::Format_ARGB32 && canvas.format() != QImage::Format_RGB32))
        return fail(error, "Unable to allocate the composition image.");
    const QPoint origin = region.topLeft();
    const std::size_t count = content.annotations.size();
    for (std::size_t index = 0; index < count;) {
        const Annotation& mark = content.annotations[index];
        if (mark.type == Tool::Mosaic) {
            // Averages the canvas in place, so every mark painted before is pixelated too.
            pixelate(canvas, clippedPixels(annotationRect(mark), source, s).translated(-origin),
                     mark.style.mosaicCell, s);
            ++index;
            continue;
        }
        // Runs of marks are painted in bands on several threads when each of them paints the
        // same pixels whatever part of it a band shows. Texts stay on this thread, whose font
        // engines are loaded already; a fresh thread would load its own.
        const auto bandable = [](const Annotation& each) {
            return each.type != Tool::Mosaic && each.type != Tool::Text &&
                   each.type != Tool::NumberedMarker && paintsAlikeUnderAnyClip(each);
        };
        std::size_t end = index;
        while (end < count && bandable(content.annotations[end]))
            ++end;
        const bool banded = end > index;
        if (!banded)
            ++end;
        if (!paintRun(canvas, source, content, s, origin, index, end, banded, error))
            return QImage();
        index = end;
    }

    // Every mark blends over an opaque ground, so an RGB32 canvas holds ARGB32 pixels as they are.
    if (!canvas.reinterpretAsFormat(QImage::Format_ARGB32))
        return fail(error, "Unable to allocate the composition image.");
    const QRect selected = px.translated(-origin);
    return withUnitRatio(selected == canvas.rect() ? canvas : canvas.copy(selected), error);
}

} // namespace

unsigned compositeBands(std::uint64_t canvasBytes) {
    return static_cast<unsigned>(std::clamp<std::uint64_t>(
        std::min<std::uint64_t>(canvasBytes / kPaintBandBytes, std::thread::hardware_concurrency()),
        1, kCopyThreads));
}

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
