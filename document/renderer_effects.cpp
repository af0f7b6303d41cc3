/*
 * Turns document geometry and style into pixels for two effects, the pixelated mosaic and the
 * tinted highlight, and supplies the rounding from document units to source pixels that both
 * share. Rectangles go through clippedPixels to become whole pixels inside the image, and
 * documentRect takes them back to document units for drawing through a painter that scales by s. A
 * mosaic averages the image in place. Highlights are first grouped by highlightGroupEnd, then
 * paintHighlightGroup builds the group's coverage tile by tile, tints it and blends it once. No
 * state outlives a call, so marks may be painted in several row bands at once.
 */
#include "document/renderer.h"

#include "document/saved_painter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

namespace sorvani::rendering {

namespace {

// With a one-pixel margin on each side a tile image is at most 130 by 130 pixels, so its size does
// not grow with the highlighted area.
constexpr int kTileSide = 128;
// A mosaic of at least this many bytes is averaged on several threads, at most this many.
constexpr std::size_t kPixelateThreadBytes = std::size_t{512} << 10;
constexpr std::size_t kPixelateThreads = 8;

// Exact equality is meant: marks of one group are painted with the first mark's colour and
// opacity, so a mark that differs at all has to start a new group.
bool sameHighlight(const Annotation& a, const Annotation& b) {
    return a.style.color == b.style.color && a.style.opacity == b.style.opacity;
}

// Block extent along one axis: the whole extent once a cell covers it, else the cell's
// whole pixels, never below 2 and never beyond the extent (which may itself be 1).
int blockExtent(double cellPixels, int extent) {
    // The negated comparisons also catch NaN, which would fail a plain test and reach the integer
    // conversion below. Past this line the value is above 0 and below extent, so it fits an int.
    if (!(cellPixels > 0.0) || !(cellPixels < extent))
        return extent;
    // For an extent of 100, a cell of 12.8 pixels gives 12 and a cell of 1.5 gives 2; for an
    // extent of 1, a cell of 0.5 gives 1.
    return std::min(extent, std::max(2, static_cast<int>(cellPixels)));
}

// Undoes the scaling only, so a painter scaled by s puts the result back on the same whole pixels.
// s must not be zero.
QRectF documentRect(const QRect& pixels, double s) {
    return QRectF(pixels.left() / s, pixels.top() / s, pixels.width() / s, pixels.height() / s);
}

} // namespace

// NaN and both infinities become 0, so positive infinity does not count as full intensity.
double unitComponent(double value) {
    if (!std::isfinite(value) || value < 0.0)
        return 0.0;
    return value > 1.0 ? 1.0 : value;
}

QColor color(const Color& colour) {
    return QColor::fromRgbF(
        static_cast<float>(unitComponent(colour.r)), static_cast<float>(unitComponent(colour.g)),
        static_cast<float>(unitComponent(colour.b)), static_cast<float>(unitComponent(colour.a)));
}

// Rounds outwards, so a pixel that is partly covered is included. A rectangle wholly outside the
// image collapses to an empty result, because both of its edges clamp to the same border.
// Non-finite input or a scale that is not positive gives an empty rectangle too.
QRect clippedPixels(const QRectF& r, const QImage& image, double s) {
    const double x = r.x();
    const double y = r.y();
    const double width = r.width();
    const double height = r.height();
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height) ||
        !std::isfinite(s) || !(s > 0.0))
        return QRect();
    // Clamp while still in double: a product or sum may overflow to infinity, and only a
    // value inside [0, extent] may reach the integer conversion.
    const double imageWidth = image.width();
    const double imageHeight = image.height();
    const auto edge = [](double value, double extent) { return std::clamp(value, 0.0, extent); };
    // With x = 10.2, width = 5 and s = 2 the edges are 20.4 and 30.4, which round to 20 and 31:
    // pixels 20 to 30, eleven in all.
    const int left = static_cast<int>(std::floor(edge(x * s, imageWidth)));
    const int top = static_cast<int>(std::floor(edge(y * s, imageHeight)));
    const int right = static_cast<int>(std::ceil(edge((x + width) * s, imageWidth)));
    const int bottom = static_cast<int>(std::ceil(edge((y + height) * s, imageHeight)));
    // The corners given to this QRect constructor are inclusive, hence the minus one; equal edges
    // therefore make an empty rectangle.
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

// Uses the rounding that composite applies to the selection, so the size agrees with the image
// composite returns. The lower bound of 0 covers a negative width or height, whose right edge can
// fall left of its left edge.
QSize selectionPixelSize(const QImage& image, const Rect& selection, double s) {
    const QRect px = clippedPixels(rect(selection), image, s);
    return QSize(std::max(0, px.right() - px.left() + 1), std::max(0, px.bottom() - px.top() + 1));
}

// Replaces the pixels of px by block averages. The block grid starts at the top-left corner of px,
// so cutting px differently would shift the blocks; paintMarks widens its canvas to hold whole
// mosaics for that reason.
void pixelate(QImage& image, QRect px, double cell, double s) {
    px = px.intersected(image.rect());
    if (px.isEmpty())
        return;
    // Opaque RGB32 pixels average as ARGB32 ones do, and their averages stay opaque.
    if (image.format() != QImage::Format_ARGB32 && image.format() != QImage::Format_RGB32)
        image.convertTo(QImage::Format_ARGB32);
    // Must follow the conversion, which can replace the pixel buffer. It also detaches a shared
    // image here, before the threads write through the raw pointer.
    uchar* bits = image.bits();
    if (!bits)
        return;
    const qsizetype stride = image.bytesPerLine();

    double clampedCell = cell;
    // Written as a negation so that a NaN cell becomes 8. The limits are in document units, and
    // scaling by s comes afterwards, so blocks cover the same part of the document at any scale.
    if (!(clampedCell >= 8.0))
        clampedCell = 8.0;
    else if (clampedCell > 32.0)
        clampedCell = 32.0;
    const double cellPixels = clampedCell * s;
    const int blockWidth = blockExtent(cellPixels, px.width());
    const int blockHeight = blockExtent(cellPixels, px.height());
    // Rounds up, so the last column may be narrower: a width of 100 with blocks of 15 gives 7
    // columns, the last one 10 pixels wide.
    const int columns = (px.width() + blockWidth - 1) / blockWidth;

    // Colour sums are weighted by alpha and reach 65025 per pixel, so 32 bits would overflow after
    // about 66000 opaque white pixels.
    struct Sums {
        std::uint64_t alpha = 0;
        std::uint64_t red = 0;
        std::uint64_t green = 0;
        std::uint64_t blue = 0;
    };
    // One band of blocks at a time, summed scan line by scan line so memory is read in order.
    // Bands do not share pixels, so a large region is split between a few threads.
    const auto pixelateBands = [&](std::vector<Sums>& sums, int firstBand, int lastBand) {
        for (int band = firstBand; band < lastBand; ++band) {
            const int bandTop = px.top() + band * blockHeight;
            const int bandBottom = std::min(px.bottom(), bandTop + blockHeight - 1);
            // The vector is reused for the next band, so the previous band's totals have to be
            // cleared first.
            std::fill(sums.begin(), sums.end(), Sums{});
            for (int y = bandTop; y <= bandBottom; ++y) {
                const auto* line = reinterpret_cast<const QRgb*>(bits + y * stride);
                for (int column = 0; column < columns; ++column) {
                    const int from = px.left() + column * blockWidth;
                    const int to = std::min(px.right(), from + blockWidth - 1);
                    Sums& sum = sums[static_cast<std::size_t>(column)];
                    for (int x = from; x <= to; ++x) {
                        const QRgb pixel = line[x];
                        const std::uint64_t alpha = static_cast<std::uint64_t>(qAlpha(pixel));
                        sum.alpha += alpha;
                        sum.red += alpha * static_cast<std::uint64_t>(qRed(pixel));
                        sum.green += alpha * static_cast<std::uint64_t>(qGreen(pixel));
                        sum.blue += alpha * static_cast<std::uint64_t>(qBlue(pixel));
                    }
                }
            }
            const std::uint64_t bandHeight = static_cast<std::uint64_t>(bandBottom - bandTop + 1);
            for (int column = 0; column < columns; ++column) {
                const int from = px.left() + column * blockWidth;
                const int to = std::min(px.right(), from + blockWidth - 1);
                const Sums& sum = sums[static_cast<std::size_t>(column)];
                QRgb average = 0;
                // A fully transparent block keeps the value 0, which also avoids dividing by zero.
                // Colour is divided by the alpha sum and alpha by the pixel count: one opaque red
                // pixel beside one transparent pixel gives red 255 with alpha 127, so transparent
                // pixels do not darken the colour.
                if (sum.alpha != 0) {
                    const std::uint64_t area =
                        bandHeight * static_cast<std::uint64_t>(to - from + 1);
                    average = qRgba(static_cast<int>(sum.red / sum.alpha),
                                    static_cast<int>(sum.green / sum.alpha),
                                    static_cast<int>(sum.blue / sum.alpha),
                                    static_cast<int>(sum.alpha / area));
                }
                for (int y = bandTop; y <= bandBottom; ++y) {
                    auto* line = reinterpret_cast<QRgb*>(bits + y * stride);
                    std::fill(line + from, line + to + 1, average);
                }
            }
        }
    };
    const int bands = (px.height() + blockHeight - 1) / blockHeight;
    const std::size_t bytes = static_cast<std::size_t>(px.width()) * px.height() * 4;
    // hardware_concurrency may return 0, which the clamp raises to 1. A region of 1000 by 1000
    // pixels is 4000000 bytes and so asks for at most 7 threads.
    const int threads = static_cast<int>(std::clamp<std::size_t>(
        std::min<std::size_t>({bytes / kPixelateThreadBytes, std::thread::hardware_concurrency(),
                               static_cast<std::size_t>(bands)}),
        1, kPixelateThreads));
    // A separate set of column totals per thread, allocated before any thread starts, so the
    // workers share no writable totals.
    std::vector<std::vector<Sums>> sums(static_cast<std::size_t>(threads),
                                        std::vector<Sums>(static_cast<std::size_t>(columns)));
    // Declared after the totals and the lambda, so it is destroyed first and its threads are
    // joined while both still exist. That join also means the image is finished when the function
    // returns.
    std::vector<std::jthread> helpers;
    helpers.reserve(static_cast<std::size_t>(threads - 1));
    // Neighbouring parts use the same formula for their common limit, so no band is lost or done
    // twice: 10 bands on 4 threads split into 0-2, 2-5, 5-7 and 7-10, end excluded.
    for (int part = 1; part < threads; ++part) {
        helpers.emplace_back(pixelateBands, std::ref(sums[static_cast<std::size_t>(part)]),
                             bands * part / threads, bands * (part + 1) / threads);
    }
    pixelateBands(sums[0], 0, bands / threads);
}

// Draws averaged pixels onto px. With wholeImage the image given is stretched over px as it is;
// otherwise px also selects the part of the image to take.
void drawMosaicPixels(QPainter& painter, const QImage& pixels, QRect px, double s,
                      bool wholeImage) {
    const SavedPainter saved(painter);
    // Source mode replaces what lies below, so a translucent average is not blended with the
    // unpixelated content.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setOpacity(1.0);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    const QRectF target = documentRect(px, s);
    if (wholeImage)
        painter.drawImage(target, pixels);
    else
        painter.drawImage(target, pixels, QRectF(px));
}

// Returns at least start + 1, so a caller stepping from group to group moves forward. The type of
// the mark at start is not checked; the caller has to make sure it is a highlighter.
std::size_t highlightGroupEnd(const Content& content, std::size_t start) {
    const auto& marks = content.annotations;
    std::size_t end = start + 1;
    while (end < marks.size() && marks[end].type == Tool::Highlighter &&
           sameHighlight(marks[end], marks[start]))
        ++end;
    return end;
}

void drawHighlightTile(QPainter& painter, const QImage& tile, const QRect& area, const QRect& clip,
                       double s, QPainter::CompositionMode mode) {
    const SavedPainter saved(painter);
    painter.setCompositionMode(mode);
    painter.setOpacity(1.0);
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The clip leaves out the margin that area has around its tile. Without it neighbouring tiles
    // would overlap and their shared pixels would be tinted twice. Intersecting keeps any clip the
    // painter already has.
    painter.setClipRect(documentRect(clip, s), Qt::IntersectClip);
    // The tile image may be larger than the area when it is reused across tiles.
    painter.drawImage(documentRect(area, s), tile, QRectF(0.0, 0.0, area.width(), area.height()));
}

// Paints marks [start, end) as one shape, and onto second as well when it is given. Both painters
// must map document units to their device. The source is used for its dimensions alone, not its
// pixels. Having nothing to paint counts as success; false means that a tile image or its painter
// could not be set up.
bool paintHighlightGroup(QPainter& painter, QPainter* second, const QImage& source,
                         const Content& content, std::size_t start, std::size_t end, double s) {
    const auto& marks = content.annotations;
    end = std::min(end, marks.size());
    if (start >= end)
        return true;
    QColor colour = color(marks[start].style.color);
    colour.setAlphaF(static_cast<float>(colour.alphaF() * marks[start].style.opacity));
    const float alpha = colour.alphaF();
    if (alpha == 0.0f)
        return true;

    std::vector<QRectF> boxes;
    std::vector<QRect> covered;
    boxes.reserve(end - start);
    covered.reserve(end - start);
    QRect united;
    for (std::size_t index = start; index < end; ++index) {
        const Annotation& mark = marks[index];
        if (mark.points.size() < 2)
            continue;
        const QRectF box = annotationRect(mark);
        if (!(box.width() > 0.0) || !(box.height() > 0.0))
            continue;
        const QRect px = clippedPixels(box, source, s);
        if (px.isEmpty())
            continue;
        // The two vectors stay parallel: the tile loop tests covered[index] and then draws
        // boxes[index].
        boxes.push_back(box);
        covered.push_back(px);
        united = united.united(px);
    }
    if (united.isEmpty())
        return true;
    united = united.adjusted(-1, -1, 1, 1).intersected(source.rect());
    if (united.isEmpty())
        return true;

    // Multiplying by white changes nothing, so a white highlight would be invisible in that mode;
    // colours with equal components are laid over the ground instead.
    const QPainter::CompositionMode mode =
        (colour.red() != colour.green() || colour.green() != colour.blue())
            ? QPainter::CompositionMode_Multiply
            : QPainter::CompositionMode_SourceOver;

    // The coloured pixel for each coverage value, premultiplied.
    std::array<QRgb, 256> tinted{};
    const unsigned red = static_cast<unsigned>(colour.red());
    const unsigned green = static_cast<unsigned>(colour.green());
    const unsigned blue = static_cast<unsigned>(colour.blue());
    // Divides by 255 with rounding but without a division: 255 times 255 gives 65025, then 65025 +
    // 254 + 128 = 65407, and shifting by 8 yields 255 again.
    const auto premultiply = [](unsigned component, unsigned a) {
        const unsigned product = component * a;
        return (product + (product >> 8) + 128) >> 8;
    };
    // Opacity enters here, which is why tiles are later drawn at opacity 1. At alpha 0.5 full
    // coverage gives a = 128, and coverage 0 gives a fully transparent entry that leaves the
    // ground unchanged.
    for (unsigned coverage = 0; coverage < 256; ++coverage) {
        const unsigned a = static_cast<unsigned>(std::lround(static_cast<float>(coverage) * alpha));
        tinted[coverage] = (a << 24) | (premultiply(red, a) << 16) | (premultiply(green, a) << 8) |
                           premultiply(blue, a);
    }

    // Two tile images for the whole group, reused tile after tile.
    const QSize tileSize(std::min(kTileSide + 2, united.width() + 2),
                         std::min(kTileSide + 2, united.height() + 2));
    QImage mask(tileSize, QImage::Format_ARGB32_Premultiplied);
    QImage scratch(tileSize, QImage::Format_ARGB32_Premultiplied);
    if (mask.isNull() || scratch.isNull())
        return false;

    // One painter on the scratch image for the whole group.
    QPainter shape(&scratch);
    if (!shape.isActive())
        return false;
    // White fill without a pen makes the alpha of a scratch pixel its antialiased coverage, the
    // index later used for tinted.
    shape.setRenderHint(QPainter::Antialiasing, true);
    shape.setPen(Qt::NoPen);
    shape.setBrush(Qt::white);

    // A tile outside the painter's device or clip is not built, unless a second painter needs it.
    const bool clipped = !second && painter.device() && painter.transform().isInvertible();
    QRectF shown;
    // The visible area is mapped back to document units to compare it with the tiles. When
    // paintRun splits the canvas, the device is one row band, so a band skips the tiles that
    // belong to other bands.
    if (clipped) {
        const QPaintDevice* device = painter.device();
        shown = painter.transform().inverted().mapRect(
            QRectF(0.0, 0.0, device->width(), device->height()));
        if (painter.hasClipping())
            shown &= painter.clipBoundingRect();
    }
    // The grid starts at the corner of the united area and not at the device, so all row bands cut
    // the same tiles. A width of 300 starting at 9 gives tiles at 9, 137 and 265, the last one 44
    // wide.
    for (int y = united.top(); y <= united.bottom(); y += kTileSide) {
        for (int x = united.left(); x <= united.right(); x += kTileSide) {
            const QRect tile(x, y, std::min(kTileSide, united.right() + 1 - x),
                             std::min(kTileSide, united.bottom() + 1 - y));
            const QRect area = tile.adjusted(-1, -1, 1, 1).intersected(source.rect());
            if (clipped && !shown.intersects(documentRect(area, s)))
                continue;
            mask.fill(Qt::transparent);
            for (std::size_t index = 0; index < boxes.size(); ++index) {
                if (!covered[index].intersects(area))
                    continue;
                const QRectF& box = boxes[index];
                // A quarter of the shorter side, at most 10 document units: a box of 60 by 20 gets
                // 5, one of 100 by 80 gets 10.
                const double radius = std::min(0.25 * std::min(box.width(), box.height()), 10.0);
                // Erases the previous mark from the scratch image. The transform is reset first
                // because the rectangle is in tile pixels, while the last mark left the painter
                // scaled.
                shape.setCompositionMode(QPainter::CompositionMode_Source);
                shape.resetTransform();
                shape.fillRect(QRect(QPoint(0, 0), area.size()), Qt::transparent);
                shape.setCompositionMode(QPainter::CompositionMode_SourceOver);
                // Translating before scaling keeps the offset in pixels: with s = 2 and
                // area.left() = 136, a document x of 70 lands at 140 - 136 = 4.
                shape.translate(-area.left(), -area.top());
                shape.scale(s, s);
                shape.drawRoundedRect(box, radius, radius, Qt::AbsoluteSize);
                // White premultiplied pixels order by coverage, so the larger value wins and
                // overlapping marks of one group never add up.
                for (int row = 0; row < area.height(); ++row) {
                    auto* target = reinterpret_cast<QRgb*>(mask.scanLine(row));
                    // constScanLine does not detach the image, which matters while the shape
                    // painter is still open on it.
                    const auto* ink = reinterpret_cast<const QRgb*>(scratch.constScanLine(row));
                    for (int column = 0; column < area.width(); ++column)
                        target[column] = std::max(target[column], ink[column]);
                }
            }
            // Turns coverage into colour in place, once all marks are merged. The mask no longer
            // holds coverage after this, so the next tile starts by clearing it.
            for (int row = 0; row < area.height(); ++row) {
                auto* line = reinterpret_cast<QRgb*>(mask.scanLine(row));
                for (int column = 0; column < area.width(); ++column)
                    line[column] = tinted[qAlpha(line[column])];
            }
            drawHighlightTile(painter, mask, area, tile, s, mode);
            if (second)
                drawHighlightTile(*second, mask, area, tile, s, mode);
        }
    }
    return true;
}

// The amount does not depend on how many highlighters there are or how large they are, since a
// group reuses its two tile images.
std::uint64_t rasterWorkingBytes(const Content& content) {
    const bool highlighted =
        std::any_of(content.annotations.begin(), content.annotations.end(),
                    [](const Annotation& mark) { return mark.type == Tool::Highlighter; });
    return highlighted ? kHighlightTileBytes : 0;
}

} // namespace sorvani::rendering
