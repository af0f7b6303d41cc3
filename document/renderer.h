#pragma once

#include "document/model.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sorvani::rendering {

// ---------------------------------------------------------------------------------------------
// Painting, colour, pixel mapping, mosaic and highlighter

// Bytes the highlighter's two tile images take; reserve them whenever a content has a
// highlighter mark.
inline constexpr std::uint64_t kHighlightTileBytes = 139296;

QRectF rect(const Rect& rectangle);

// One colour component clamped to [0, 1]; non-finite becomes 0.
double unitComponent(double value);

// Model colour to QColor, each component clamped by unitComponent.
QColor color(const Color& colour);

// The smoothed outline of a pen stroke; empty for anything that is not a valid pen mark.
QPainterPath penPath(const Annotation& mark);

// Box of a text mark laid out at `size` with its top-left corner at `origin`; all zeros
// when the origin is not finite.
Rect measureText(const QString& text, QPointF origin, double size);

// Largest painter-path estimate over the pen marks of `content` (288 bytes per reserved
// point); 0 without pen marks.
std::uint64_t pathWorkingBytes(const Content& content);

// The highlighter's tile reserve: kHighlightTileBytes when `content` has a highlighter mark.
std::uint64_t rasterWorkingBytes(const Content& content);

class PreviewCache;

// Image bytes one live paint of `content` over `source` allocates besides the highlight tiles
// and pen paths: a full-size working copy once a mosaic must see earlier marks, else the
// region copy of a single leading mosaic; with a cache, also the mosaic regions it will keep.
// 0 when `cache` already holds what this content needs.
std::uint64_t previewImageBytes(const Content& content, const QImage& source, double s,
                                const PreviewCache* cache = nullptr);

// Size in source pixels of the part of `image` that `selection` covers.
QSize selectionPixelSize(const QImage& image, const Rect& selection, double s);

// Kept by a caller between live paints so that repeated paints of the same content do not
// rebuild the mosaics. It keeps the pixelated mosaic regions together with the marks that
// lie beneath them; any change of those marks, of the source image or of the scale makes
// the next paint rebuild it. Marks painted after the last mosaic may change freely. A content
// whose mosaic regions together would outgrow one full copy of the source is not kept.
class PreviewCache {
public:
    // Bytes the cache holds now: the mosaic regions and its copy of the marks.
    std::uint64_t bytes() const;
    bool empty() const { return marks_.empty(); }
    void clear();
    // Whether a paint of `content` over `source` at `s` can use what the cache holds.
    bool holds(const QImage& source, const Content& content, double s) const;

private:
    friend struct PreviewCacheAccess;

    qint64 sourceKey_ = 0;
    QSize sourceSize_;
    double scale_ = 0.0;
    std::vector<Annotation> marks_;
    std::vector<QImage> regions_;
    std::uint64_t bytes_ = 0;
};

// Paints every mark of `content` onto `painter`, whose unit must be one document unit.
// False with the reason in *error on failure. A refusal paints nothing; a failure after the
// first mark was painted paints `source` over the marks (within the painter's clip), so the
// device never shows a partly painted set of marks.
bool paintAnnotations(QPainter& painter, const QImage& source, const Content& content, double s,
                      QString* error = nullptr, PreviewCache* cache = nullptr);

// Building blocks shared by live painting and composition -------------------------------------

// Null image; *error (when given) becomes `message` read as Latin-1.
QImage fail(QString* error, const char* message);

// A source both painting entries accept: not null, at most 64000000 pixels, and a finite,
// positive scale that keeps its size in document units finite.
bool validSource(const QImage& source, double s);

// The validity check every painting entry applies to each mark before it allocates or paints.
bool checkMark(const Annotation& mark, double s);
// checkMark over every mark of `content`, in paint order.
bool checkMarks(const Content& content, double s);

// Normalised rectangle spanned by the first and the last point; zeros with fewer than two.
QRectF annotationRect(const Annotation& mark);

// Draws one mark that passed checkMark, in document units (nothing for highlighter and
// mosaic, which are raster effects). The painter's state is restored afterwards.
void drawGeometry(QPainter& painter, const Annotation& mark);
// Kept by a caller between paints of one pen stroke while it is drawn: the coverage of the
// stroke's settled part stays in tiles, so a paint strokes only its new end. Any change of that
// part, of the painter's transform or of the device starts it again.
class PenLayer {
public:
    struct State;
    PenLayer();
    ~PenLayer();
    PenLayer(const PenLayer&) = delete;
    PenLayer& operator=(const PenLayer&) = delete;
    void clear();
    std::uint64_t bytes() const; // of the tiles it holds

private:
    friend void drawGeometry(QPainter& painter, const Annotation& mark, PenLayer& layer);
    std::unique_ptr<State> state_;
};
// drawGeometry keeping a pen stroke in `layer`, which paints it in pieces at any length: the
// same pixels as drawGeometry gives a stroke of more than 4096 samples.
void drawGeometry(QPainter& painter, const Annotation& mark, PenLayer& layer);
// Whether drawGeometry gives every pixel of `mark` the same value whatever part of it the
// painter's clip shows; a pen long enough to be painted in pieces does not.
bool paintsAlikeUnderAnyClip(const Annotation& mark);
// drawGeometry onto `image`, whose pixels are source pixels; false when no painter opens on it.
bool drawGeometry(QImage& image, const Annotation& mark, double s);

// Source pixels of `image` that `r` (document units) covers, clipped to the image; empty for
// a non-finite rectangle or scale.
QRect clippedPixels(const QRectF& r, const QImage& image, double s);

// Replaces the pixels of `px` in `image` by block averages; an image neither Format_ARGB32 nor
// Format_RGB32 is converted to Format_ARGB32 first.
void pixelate(QImage& image, QRect px, double cell, double s);

// Puts mosaic pixels onto a painter whose unit is one document unit; `pixels` holds only the
// region when `wholeImage` is true.
void drawMosaicPixels(QPainter& painter, const QImage& pixels, QRect px, double s, bool wholeImage);

// One past the run of highlighter marks that starts at `start` and shares its colour and
// opacity.
std::size_t highlightGroupEnd(const Content& content, std::size_t start);

// Paints the highlight group [start, end) on `painter` (and on `second` when given) in tiles;
// false when a tile image or its painter cannot be made.
bool paintHighlightGroup(QPainter& painter, QPainter* second, const QImage& source,
                         const Content& content, std::size_t start, std::size_t end, double s);

void drawHighlightTile(QPainter& painter, const QImage& tile, const QRect& area, const QRect& clip,
                       double s, QPainter::CompositionMode mode);

// ---------------------------------------------------------------------------------------------
// Composition

// The pixels of the content's selection cut out of `source` with every mark painted in, at
// device pixel ratio 1 (s: source pixels per document unit). Without marks the result keeps
// the source's format, else it is Format_ARGB32. A null image and an English reason in *error
// on failure. Touches no shared state, so it runs on worker threads.
QImage composite(const QImage& source, const Content& content, double s, QString* error = nullptr);

// How many row bands, each painted on a thread of its own, composite paints the marks of a canvas
// of `canvasBytes` in; each band holds its own highlight tiles.
unsigned compositeBands(std::uint64_t canvasBytes);

} // namespace sorvani::rendering
