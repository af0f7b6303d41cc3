/*
 * Paints a content's marks in list order onto the caller's painter and keeps the pixelated mosaic
 * regions for the next paint. planFor sorts out how much copying the marks call for, and both the
 * memory estimate and the paint follow that plan. A paint whose source, scale and marks up to the
 * last mosaic match the cache draws the stored regions; otherwise the cache is emptied first and
 * refilled only after the whole paint has succeeded. A paint that fails halfway covers what it
 * drew with the source again.
 */
#include "document/renderer.h"

#include "document/saved_painter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

namespace sorvani::rendering {

namespace {

// Test for this value before adding 1 to it: the sum wraps to 0 and would look like an empty
// prefix of marks.
constexpr std::size_t kNoMosaic = std::numeric_limits<std::size_t>::max();

// How a content must be painted: a full working copy is needed once a mosaic has to see
// other marks beneath it; a single leading mosaic sees only the source.
struct Plan {
    std::size_t mosaics = 0;
    // An earlier mosaic counts as a mark too, so two mosaics also set this.
    bool mosaicAfterMark = false;
    std::size_t lastMosaic = kNoMosaic;

    // For example, Mosaic then Line needs no copy, while Line then Mosaic, or two mosaics, do.
    bool needsWorkingCopy() const { return mosaics > 0 && !(mosaics == 1 && !mosaicAfterMark); }
};

Plan planFor(const Content& content) {
    Plan plan;
    bool markSeen = false;
    for (std::size_t index = 0; index < content.annotations.size(); ++index) {
        const Tool type = content.annotations[index].type;
        // An empty entry paints nothing, so None followed by Mosaic still counts as a leading
        // mosaic.
        if (type == Tool::None)
            continue;
        if (type == Tool::Mosaic) {
            ++plan.mosaics;
            plan.lastMosaic = index;
            // Tested before markSeen is set below, so a mosaic never counts as a mark beneath
            // itself.
            if (markSeen)
                plan.mosaicAfterMark = true;
        }
        markSeen = true;
    }
    return plan;
}

// Equal in everything that reaches the pixels (the id does not).
bool samePixels(const Annotation& a, const Annotation& b) {
    return a.type == b.type && a.number == b.number && a.scale == b.scale && a.text == b.text &&
           a.penFlags == b.penFlags && a.points == b.points && a.style == b.style;
}

// Counts the reserved capacity of points, text and pen flags, not just the part in use, on top of
// the struct itself.
std::uint64_t markBytes(const Annotation& mark) {
    std::uint64_t bytes = sizeof(Annotation);
    bytes = addResourceBytes(bytes, multiplyResourceBytes(mark.points.capacity(), sizeof(Point)));
    bytes = addResourceBytes(bytes, addResourceBytes(mark.text.capacity(), 1));
    return addResourceBytes(bytes, mark.penFlags.capacity());
}

std::uint64_t imageBytes(qint64 width, qint64 height, std::uint64_t bytesPerPixel) {
    // Must come before the casts: a negative size would turn into a huge unsigned one. 1920 x 1080
    // at 4 bytes gives 8294400.
    if (width <= 0 || height <= 0)
        return 0;
    return multiplyResourceBytes(multiplyResourceBytes(static_cast<std::uint64_t>(width),
                                                       static_cast<std::uint64_t>(height)),
                                 bytesPerPixel);
}

QImage workingCopyOf(const QImage& source) {
    // A deep copy even when the format already matches, so the allocation happens here and
    // not at the first painter on it.
    QImage working = source.format() == QImage::Format_ARGB32
                         ? source.copy()
                         : source.convertToFormat(QImage::Format_ARGB32);
    // With a ratio of 1 a painter on the copy works in raw pixels, so the explicit scale by s is
    // the only scaling. A null image is passed on for the caller to report.
    if (!working.isNull())
        working.setDevicePixelRatio(1.0);
    return working;
}

// Puts the source back over whatever the failed paint left, within the caller's clip.
void showSource(QPainter& painter, const QImage& source, double s) {
    try {
        const SavedPainter saved(painter);
        // Source mode replaces pixels instead of blending, so a translucent source does not let
        // the half-painted marks shine through. The target is in the painter's units: 200 pixels
        // at s = 2 cover 100 units.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setOpacity(1.0);
        painter.drawImage(QRectF(0.0, 0.0, source.width() / s, source.height() / s), source);
    } catch (...) {
        // Nothing better is left to show; the failure is reported by the caller.
    }
}

} // namespace

struct PreviewCacheAccess {
    // The index counts mosaics, not marks, and is not checked here. Call it only after holds()
    // returned true, which proves one region per mosaic.
    static const QImage& region(const PreviewCache& cache, std::size_t index) {
        return cache.regions_[index];
    }

    static void store(PreviewCache& cache, const QImage& source, const Content& content, double s,
                      std::size_t lastMosaic, std::vector<QImage>&& regions,
                      std::uint64_t regionBytes) {
        cache.clear();
        try {
            // Copying the marks is the step that allocates, so it comes before any field is
            // written. lastMosaic must be a real index; with 2, the first three marks are kept.
            std::vector<Annotation> marks(content.annotations.begin(),
                                          content.annotations.begin() +
                                              static_cast<std::ptrdiff_t>(lastMosaic + 1));
            std::uint64_t bytes = regionBytes;
            for (const Annotation& mark : marks)
                bytes = addResourceBytes(bytes, markBytes(mark));
            cache.marks_ = std::move(marks);
            cache.regions_ = std::move(regions);
            cache.sourceKey_ = source.cacheKey();
            cache.sourceSize_ = source.size();
            cache.scale_ = s;
            cache.bytes_ = bytes;
        } catch (const std::bad_alloc&) {
            // The paint itself succeeded; the next one simply rebuilds.
            cache.clear();
        }
    }
};

std::uint64_t PreviewCache::bytes() const {
    return bytes_;
}

void PreviewCache::clear() {
    sourceKey_ = 0;
    sourceSize_ = QSize();
    scale_ = 0.0;
    marks_.clear();
    // clear() alone keeps a vector's capacity, so shrinking is requested as well to give the
    // memory back.
    marks_.shrink_to_fit();
    regions_.clear();
    regions_.shrink_to_fit();
    bytes_ = 0;
}

bool PreviewCache::holds(const QImage& source, const Content& content, double s) const {
    // Empty marks_ is the cleared state. The scale is compared exactly, because the regions were
    // pixelated for that one scale.
    if (marks_.empty() || source.cacheKey() != sourceKey_ || source.size() != sourceSize_ ||
        s != scale_)
        return false;
    const Plan plan = planFor(content);
    // Marks above the last mosaic are left out of the comparison: a cache made from Line, Mosaic
    // still serves Line, Mosaic, Text. This test also ensures the content has enough marks for the
    // loop below.
    if (plan.lastMosaic == kNoMosaic || plan.lastMosaic + 1 != marks_.size())
        return false;
    if (regions_.size() != plan.mosaics)
        return false;
    for (std::size_t index = 0; index < marks_.size(); ++index) {
        if (!samePixels(marks_[index], content.annotations[index]))
            return false;
    }
    return true;
}

// Adds up the image copies paintAnnotations makes for mosaics and, when a cache is given, the
// marks and regions it would keep. A cache hit costs nothing new. Keep it in step with the
// branches there.
std::uint64_t previewImageBytes(const Content& content, const QImage& source, double s,
                                const PreviewCache* cache) {
    const Plan plan = planFor(content);
    if (plan.mosaics == 0 || source.isNull())
        return 0;
    if (cache && cache->holds(source, content, s))
        return 0;
    const std::uint64_t fullCopy = imageBytes(source.width(), source.height(), 4);
    std::uint64_t bytes = 0;
    std::uint64_t regionBytes = 0;
    for (std::size_t index = 0; index <= plan.lastMosaic; ++index) {
        const Annotation& mark = content.annotations[index];
        if (cache)
            bytes = addResourceBytes(bytes, markBytes(mark));
        if (mark.type != Tool::Mosaic)
            continue;
        const QRect px = clippedPixels(annotationRect(mark), source, s);
        if (px.isEmpty())
            continue;
        regionBytes = addResourceBytes(regionBytes, imageBytes(px.width(), px.height(), 4));
        if (!plan.needsWorkingCopy()) {
            // The region is copied in the source's format and then converted when that differs.
            const std::uint64_t depth = static_cast<std::uint64_t>(std::max(source.depth(), 8) / 8);
            // A 100 x 50 region of a 24-bit source costs 15000 bytes here and 20000 more for its
            // ARGB32 conversion. The floor of 8 bits keeps a 1-bit source from counting as zero.
            bytes = addResourceBytes(bytes, imageBytes(px.width(), px.height(), depth));
            if (source.format() != QImage::Format_ARGB32)
                bytes = addResourceBytes(bytes, imageBytes(px.width(), px.height(), 4));
        }
    }
    if (plan.needsWorkingCopy())
        bytes = addResourceBytes(bytes, fullCopy);
    // Capped because the paint gives up collecting once the regions would exceed one full copy.
    if (cache)
        bytes = addResourceBytes(bytes, std::min(regionBytes, fullCopy));
    return bytes;
}

// All checks come before the first drawing, so a rejected call leaves the painter untouched.
// Afterwards each mark goes to the painter and, while a working copy exists, to that copy too,
// where later mosaics read what lies beneath them.
bool paintAnnotations(QPainter& painter, const QImage& source, const Content& content, double s,
                      QString* error, PreviewCache* cache) {
    if (error && !error->isEmpty())
        error->clear();
    if (!painter.isActive() || !validSource(source, s)) {
        fail(error, "Invalid preview image or painter.");
        return false;
    }
    if (!checkMarks(content, s)) {
        fail(error, "An annotation exceeds supported geometry or stroke limits.");
        return false;
    }

    const Plan plan = planFor(content);
    const bool fromCache = cache && plan.mosaics > 0 && cache->holds(source, content, s);
    // Emptied before painting, so a paint that fails later cannot leave regions of older marks
    // behind.
    if (cache && !fromCache)
        cache->clear();

    // Regions kept for the cache; given up once they would outgrow one full copy.
    bool collecting = cache && !fromCache && plan.mosaics > 0;
    std::vector<QImage> regions;
    std::uint64_t regionBytes = 0;
    const std::uint64_t regionLimit = imageBytes(source.width(), source.height(), 4);
    const auto keepRegion = [&](const QImage& region) {
        if (!collecting)
            return;
        const std::uint64_t bytes =
            static_cast<std::uint64_t>(std::max<qsizetype>(0, region.sizeInBytes()));
        // All or nothing, since regions are found by mosaic order and a gap would shift the rest.
        // Three mosaics of half the image each reach 1.5 copies at the third, and nothing is
        // cached.
        if (addResourceBytes(regionBytes, bytes) > regionLimit) {
            collecting = false;
            regions.clear();
            return;
        }
        regions.push_back(region);
        regionBytes = addResourceBytes(regionBytes, bytes);
    };

    // Stays null on a cache hit and for a single leading mosaic; the null tests below choose the
    // path by it.
    QImage working;
    if (!fromCache && plan.needsWorkingCopy()) {
        working = workingCopyOf(source);
        if (working.isNull()) {
            fail(error, "Unable to allocate the preview image.");
            return false;
        }
    }

    // Set just before each drawing call, not after it, so that an exception in the middle of one
    // still brings the source back.
    bool painted = false;
    const auto failPainted = [&](const char* message) {
        // A half-painted set of marks would show a picture that exists nowhere else.
        if (painted)
            showSource(painter, source, s);
        fail(error, message);
        return false;
    };

    const auto& marks = content.annotations;
    try {
        std::size_t mosaicIndex = 0;
        std::size_t index = 0;
        while (index < marks.size()) {
            const Annotation& mark = marks[index];
            std::size_t next = index + 1;
            switch (mark.type) {
            case Tool::Highlighter: {
                // The whole group is painted in one call and then skipped, so the end must lie
                // beyond index or the loop would not advance.
                next = highlightGroupEnd(content, index);
                // Local to this case, so it has ended before the code after the switch may release
                // the copy it paints on.
                QPainter onCopy;
                if (!working.isNull()) {
                    if (!onCopy.begin(&working))
                        return failPainted("Unable to paint the preview image.");
                    onCopy.scale(s, s);
                }
                painted = true;
                if (!paintHighlightGroup(painter, onCopy.isActive() ? &onCopy : nullptr, source,
                                         content, index, next, s))
                    return failPainted("Unable to allocate the highlight preview.");
                break;
            }
            case Tool::None:
                break;
            case Tool::Mosaic: {
                const QRect px = clippedPixels(annotationRect(mark), source, s);
                if (fromCache) {
                    if (!px.isEmpty()) {
                        painted = true;
                        drawMosaicPixels(painter, PreviewCacheAccess::region(*cache, mosaicIndex),
                                         px, s, true);
                    }
                } else if (px.isEmpty()) {
                    // A mosaic outside the image still takes a slot, which keeps the regions lined
                    // up with mosaicIndex.
                    keepRegion(QImage());
                } else if (!working.isNull()) {
                    // Pixelated in place, so later marks and mosaics build on the blocks. The
                    // final flag of drawMosaicPixels is false here because the image passed is the
                    // full copy, and true where it is just the region.
                    pixelate(working, px, mark.style.mosaicCell, s);
                    painted = true;
                    drawMosaicPixels(painter, working, px, s, false);
                    if (collecting) {
                        const QImage region = working.copy(px);
                        // The mosaic is already on screen, so running out of memory here costs
                        // only the cache, not the paint.
                        if (region.isNull()) {
                            collecting = false;
                            regions.clear();
                        } else {
                            keepRegion(region);
                        }
                    }
                } else {
                    QImage region = source.copy(px).convertToFormat(QImage::Format_ARGB32);
                    if (region.isNull())
                        return failPainted("Unable to allocate the mosaic preview.");
                    region.setDevicePixelRatio(1.0);
                    pixelate(region, region.rect(), mark.style.mosaicCell, s);
                    painted = true;
                    drawMosaicPixels(painter, region, px, s, true);
                    keepRegion(region);
                }
                // Advances for clipped mosaics as well, to match the slots kept above.
                ++mosaicIndex;
                break;
            }
            case Tool::Rectangle:
            case Tool::Ellipse:
            case Tool::Line:
            case Tool::Arrow:
            case Tool::Pen:
            case Tool::Text:
            case Tool::NumberedMarker:
                if (!working.isNull() && !drawGeometry(working, mark, s))
                    return failPainted("Unable to paint the preview image.");
                painted = true;
                drawGeometry(painter, mark);
                break;
            }
            index = next;
            // Marks above the last mosaic are never pixelated, so the copy has served.
            if (!working.isNull() && index > plan.lastMosaic)
                working = QImage();
        }
    } catch (const std::bad_alloc&) {
        return failPainted("Insufficient memory for annotation preview.");
    } catch (const std::length_error&) {
        return failPainted("Annotation preview exceeds supported path limits.");
    }

    // Still true only after a miss with at least one mosaic and every region kept, so the cache
    // pointer and lastMosaic are valid here.
    if (collecting)
        PreviewCacheAccess::store(*cache, source, content, s, plan.lastMosaic, std::move(regions),
                                  regionBytes);
    return true;
}

} // namespace sorvani::rendering
