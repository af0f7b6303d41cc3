#include "document/renderer.h"

#include "document/saved_painter.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace sorvani::rendering {

namespace {

bool finite(double value) {
    return std::isfinite(value);
}

bool finite(const Color& colour) {
    return finite(colour.r) && finite(colour.g) && finite(colour.b) && finite(colour.a);
}

struct PreparedText {
    QRectF box;
    std::vector<std::unique_ptr<QTextLayout>> lines;
};

int textPixelSize(double size) {
    if (!finite(size))
        return 28;
    if (size < 12.0)
        return 12;
    if (size > 72.0)
        return 72;
    return static_cast<int>(size + 0.5);
}

PreparedText prepareText(const QString& text, QPointF origin, double size) {
    QFont font;
    font.setHintingPreference(QFont::PreferDefaultHinting);
    font.setStyleHint(QFont::SansSerif, QFont::PreferDefault);
    const int pixelSize = textPixelSize(size);
    font.setPixelSize(pixelSize);
    const double lineStep =
        std::max(std::ceil(QFontMetricsF(font).height()), std::ceil(pixelSize * 1.35));

    QString normalised = text;
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    normalised.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    const QStringList parts = normalised.split(QLatin1Char('\n'), Qt::KeepEmptyParts);

    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setFlags(QTextOption::IncludeTrailingSpaces);

    PreparedText prepared;
    prepared.lines.reserve(static_cast<std::size_t>(parts.size()));
    double y = 0.0;
    double widest = 0.0;
    for (const QString& part : parts) {
        auto layout = std::make_unique<QTextLayout>(part, font);
        layout->setTextOption(option);
        layout->beginLayout();
        QTextLine line = layout->createLine();
        if (line.isValid()) {
            line.setLineWidth(1000000.0);
            line.setPosition(QPointF(0.0, y));
            widest = std::max(widest, line.naturalTextWidth());
        }
        layout->endLayout();
        y += lineStep;
        prepared.lines.push_back(std::move(layout));
    }
    prepared.box =
        QRectF(origin.x(), origin.y(), std::max(std::ceil(widest) + 12.0, 8.0), std::ceil(y) + 8.0);
    return prepared;
}

QPointF qtPoint(const Point& point) {
    return QPointF(point.x, point.y);
}

void drawDot(QPainter& painter, const QColor& colour, const Point& centre, double width) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QBrush(colour));
    painter.drawEllipse(QRectF(centre.x - width / 2.0, centre.y - width / 2.0, width, width));
}

// Above this many samples a stroke is painted in pieces: one antialiased fill of a path this
// long costs far more than linear time.
constexpr std::size_t kPiecewisePenSamples = 4096;
constexpr std::size_t kPenPieceSegments = 64;
// Above this many, a repaint of a small part of a stroke paints it in pieces too.
constexpr std::size_t kPiecewiseRepaintSamples = 256;
// Coverage tiles on a grid fixed to the device, so a tile's pixels do not depend on the clip
// and tiles kept between live paints match tiles made afresh.
constexpr int kPenTileSide = 512;
constexpr std::uint64_t kPenTileBytes = std::uint64_t{4} * kPenTileSide * kPenTileSide;
// Tiles are rastered on up to this many threads at once.
constexpr unsigned kPenTileThreads = 8;
// A live stroke's pieces are kept once this many segments follow them: a new sample can
// still change the last few segments (merges, corners found looking back).
constexpr std::size_t kPenSettledSegments = 32;

struct PenPiece {
    QPainterPath path;
    QRectF box;             // control-point box, in the mark's units
    std::size_t end = 0;    // one past its last segment
    std::uint64_t hash = 0; // of its segments, to tell a kept piece from a changed one
};

// The stroke's pieces, cut only where the smoothed stroke runs on without a bend (between two
// curved segments that share their tangent), so flat ends of neighbouring pieces meet edge to
// edge and add up to exactly what the one path covers there.
struct PenPieces {
    std::vector<PenPiece> pieces; // from the first piece not skipped
    std::size_t skipped = 0;      // pieces only hashed, not built
    std::uint64_t skippedHash = 0;
    std::size_t segments = 0;
    QPointF startOutward; // the directions of the round caps at the two ends
    QPointF endOutward;
};

std::uint64_t mixHash(std::uint64_t hash, double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return (hash ^ bits) * 0x100000001b3ULL;
}

std::uint64_t foldHash(std::uint64_t all, std::uint64_t piece) {
    return (all ^ piece) * 0x9e3779b97f4a7c15ULL + 1;
}

// `skip` leading pieces are only hashed (their paths are kept elsewhere).
PenPieces penPieces(const Annotation& mark, std::size_t skip = 0) {
    PenPieces result;
    std::vector<PenPiece>& pieces = result.pieces;
    PenPiece piece;
    std::size_t index = 0; // of the piece being walked
    std::size_t segments = 0;
    double left = 0, top = 0, right = 0, bottom = 0;
    const auto include = [&](const Point& p) {
        left = std::min(left, p.x);
        top = std::min(top, p.y);
        right = std::max(right, p.x);
        bottom = std::max(bottom, p.y);
    };
    const auto start = [&](const Point& from) {
        if (index >= skip) {
            piece.path = QPainterPath(qtPoint(from));
            piece.path.reserve(static_cast<int>(2 * kPenPieceSegments + 2));
        }
        piece.hash = mixHash(mixHash(0xcbf29ce484222325ULL, from.x), from.y);
        left = right = from.x;
        top = bottom = from.y;
        segments = 0;
    };
    const auto finish = [&] {
        piece.end = result.segments;
        if (index < skip) {
            result.skippedHash = foldHash(result.skippedHash, piece.hash);
            ++result.skipped;
        } else {
            piece.box = QRectF(QPointF(left, top), QPointF(right, bottom));
            pieces.push_back(std::move(piece));
        }
        piece = PenPiece{};
        ++index;
    };
    std::optional<PenSegment> previous;
    start(mark.points.front());
    visitPenSegments(mark, [&](const PenSegment& segment) {
        // A stroke of straight pieces only is cut where it must be.
        const bool forced = segments >= 4 * kPenPieceSegments;
        if (forced || (segments >= kPenPieceSegments && previous && previous->quadratic &&
                       segment.quadratic)) {
            const double ax = segment.from.x - previous->control.x;
            const double ay = segment.from.y - previous->control.y;
            const double bx = segment.control.x - segment.from.x;
            const double by = segment.control.y - segment.from.y;
            const double cross = ax * by - ay * bx;
            const double dot = ax * bx + ay * by;
            const bool smooth =
                dot > 0.0 && std::abs(cross) <= 1e-9 * (ax * ax + ay * ay + bx * bx + by * by);
            if (smooth || segments >= 4 * kPenPieceSegments) {
                finish();
                start(segment.from);
            }
        }
        const bool built = index >= skip;
        piece.hash = mixHash(mixHash(piece.hash, segment.quadratic ? 1.0 : 0.0), segment.control.x);
        piece.hash =
            mixHash(mixHash(mixHash(piece.hash, segment.control.y), segment.to.x), segment.to.y);
        if (segment.quadratic) {
            if (built)
                piece.path.quadTo(qtPoint(segment.control), qtPoint(segment.to));
            include(segment.control);
        } else if (built) {
            piece.path.lineTo(qtPoint(segment.to));
        }
        include(segment.to);
        ++segments;
        ++result.segments;
        previous = segment;
        const Point towards =
            segment.quadratic && !(segment.control == segment.from) ? segment.control : segment.to;
        const QPointF leaving(towards.x - segment.from.x, towards.y - segment.from.y);
        if (result.startOutward.isNull() && !leaving.isNull())
            result.startOutward = -leaving;
        const Point back =
            segment.quadratic && !(segment.control == segment.to) ? segment.control : segment.from;
        const QPointF arriving(segment.to.x - back.x, segment.to.y - back.y);
        if (!arriving.isNull())
            result.endOutward = arriving;
    });
    if (segments > 0)
        finish();
    return result;
}

// Half of a disc of `radius` at `centre` on the side `outward` points to: a round cap.
QPainterPath roundCap(QPointF centre, QPointF outward, double radius) {
    QPainterPath cap;
    const double length = std::hypot(outward.x(), outward.y());
    const QRectF disc(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    if (!(length > 0.0)) {
        cap.addEllipse(disc);
        return cap;
    }
    // Qt's angles run counter-clockwise on screen, with y pointing down.
    const double angle = std::atan2(-outward.y(), outward.x()) * 180.0 / 3.14159265358979323846;
    cap.moveTo(centre);
    cap.arcTo(disc, angle - 90.0, 180.0);
    cap.closeSubpath();
    return cap;
}

// The box of a pen's samples grown by `margin`: the smoothed stroke stays inside the samples'
// hull, so this holds its ink without walking the stroke.
QRectF sampleBox(const Annotation& mark, double margin) {
    double left = mark.points.front().x, right = left;
    double top = mark.points.front().y, bottom = top;
    for (const Point& p : mark.points) {
        left = std::min(left, p.x);
        right = std::max(right, p.x);
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
    }
    return QRectF(QPointF(left, top), QPointF(right, bottom))
        .adjusted(-margin, -margin, margin, margin);
}

// Whether the painter's clip shows less than a quarter of the stroke's box: a repaint of the
// end of a stroke being drawn, which need not stroke all of it.
bool paintsSmallPart(const QPainter& painter, const Annotation& mark, double width) {
    const QPaintEngine* engine = painter.paintEngine();
    QRectF shown;
    if (engine && !engine->systemClip().isEmpty())
        shown = QRectF(engine->systemClip().boundingRect());
    if (painter.hasClipping()) {
        const QRectF clip = painter.deviceTransform().mapRect(painter.clipBoundingRect());
        shown = shown.isNull() ? clip : shown & clip;
    }
    if (shown.isNull())
        return false;
    const QRectF box = painter.deviceTransform().mapRect(sampleBox(mark, width));
    const QRectF visible = shown & box;
    return visible.width() * visible.height() * 4 < box.width() * box.height();
}

// What every tile of one paint reads; nothing in it changes while tiles are rastered.
struct PenTiling {
    QTransform toDevice;
    double width = 0.0;
    const std::vector<PenPiece>* pieces = nullptr;
    std::vector<QRectF> boxes; // of the pieces on the device, grown by the pen's reach
    QPainterPath caps[2];
    QRectF capBoxes[2];
    bool ownPaths = false; // copy paths before use: Qt caches on a path when it is drawn
};

QPainterPath usablePath(const QPainterPath& path, bool own) {
    if (!own || path.elementCount() == 0)
        return path;
    QPainterPath copy = path;
    const QPainterPath::Element first = copy.elementAt(0);
    copy.setElementPositionAt(0, first.x, first.y); // detaches
    return copy;
}

QRect tileAt(int column, int row) {
    return QRect(column * kPenTileSide, row * kPenTileSide, kPenTileSide, kPenTileSide);
}

QImage newTile() {
    QImage tile(kPenTileSide, kPenTileSide, QImage::Format_ARGB32_Premultiplied);
    if (tile.isNull())
        throw std::bad_alloc();
    return tile;
}

void copyPixels(QImage& to, const QImage& from, const QRect& part) {
    const std::size_t bytes = static_cast<std::size_t>(part.width()) * 4;
    for (int y = part.top(); y <= part.bottom(); ++y)
        std::memcpy(to.scanLine(y) + part.left() * 4, from.constScanLine(y) + part.left() * 4,
                    bytes);
}

// Strokes opaque into `tile` at grid place `where` the pieces [first, end) of `tiling` that
// touch `cell` and, with `caps`, the round caps, over a copy of `kept` (over what the tile holds
// when `kept` is the tile itself; over transparent when null). Only the cell's pixels are
// made; false when it holds nothing.
bool strokeTile(QImage& tile, const QImage* kept, const QRect& where, const QRect& cell,
                const PenTiling& tiling, std::size_t first, std::size_t end, bool caps) {
    const QRect local = cell.translated(-where.topLeft());
    std::optional<QPainter> mask;
    const QPen pen(QBrush(Qt::black), tiling.width, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
    const auto open = [&] {
        if (mask)
            return;
        if (kept == &tile)
            ; // strokes onto what the tile holds
        else if (kept)
            copyPixels(tile, *kept, local);
        else
            for (int y = local.top(); y <= local.bottom(); ++y)
                std::memset(tile.scanLine(y) + local.left() * 4, 0,
                            static_cast<std::size_t>(local.width()) * 4);
        mask.emplace(&tile);
        mask->setClipRect(local);
        mask->setRenderHint(QPainter::Antialiasing, true);
        mask->setTransform(tiling.toDevice * QTransform::fromTranslate(-where.x(), -where.y()));
        mask->setPen(pen);
        mask->setBrush(Qt::NoBrush);
    };
    // Each piece is stroked on its own; the flat ends of neighbouring pieces meet edge to
    // edge, and the stroke's own two ends get their round caps.
    for (std::size_t index = first; index < end; ++index) {
        if (!tiling.boxes[index].intersects(cell))
            continue;
        open();
        mask->drawPath(usablePath((*tiling.pieces)[index].path, tiling.ownPaths));
    }
    for (int cap = 0; caps && cap < 2; ++cap) {
        if (!tiling.capBoxes[cap].intersects(cell))
            continue;
        open();
        mask->setPen(Qt::NoPen);
        mask->setBrush(Qt::black);
        mask->drawPath(usablePath(tiling.caps[cap], tiling.ownPaths));
        mask->setPen(pen);
        mask->setBrush(Qt::NoBrush);
    }
    if (!mask && kept && kept != &tile) {
        copyPixels(tile, *kept, local);
        return true;
    }
    return mask.has_value();
}

void tint(QImage& tile, const QRect& part, const QColor& colour) {
    QPainter painter(&tile);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(part, colour);
}

// The device pixels the painter can change, clipped to `box` (device pixels).
QRect paintablePixels(const QPainter& painter, QRectF box) {
    const QPaintDevice* device = painter.device();
    const double ratio = device->devicePixelRatioF();
    // Images measure themselves in pixels, other devices in logical units.
    const QSizeF deviceSize = device->devType() == QInternal::Image
                                  ? QSizeF(device->width(), device->height())
                                  : QSizeF(device->width() * ratio, device->height() * ratio);
    box &= QRectF(QPointF(0, 0), deviceSize);
    if (painter.hasClipping())
        box &= painter.deviceTransform().mapRect(painter.clipBoundingRect());
    if (const QPaintEngine* engine = painter.paintEngine();
        engine && !engine->systemClip().isEmpty())
        box &= QRectF(engine->systemClip().boundingRect());
    return box.toAlignedRect();
}

QSize deviceSizeOf(const QPaintDevice* device) {
    const double ratio = device->devicePixelRatioF();
    return device->devType() == QInternal::Image
               ? QSize(device->width(), device->height())
               : QSize(static_cast<int>(std::lround(device->width() * ratio)),
                       static_cast<int>(std::lround(device->height() * ratio)));
}

} // namespace

// The settled pieces' coverage, in tiles of the device grid.
struct PenLayer::State {
    std::uint64_t markId = 0;
    QTransform toDevice;
    double width = 0.0;
    QSize device;
    std::size_t pieces = 0;
    std::uint64_t hash = 0;
    QRectF box; // device pixels the kept pieces can touch
    std::map<std::pair<int, int>, QImage> tiles;
};

PenLayer::PenLayer() = default;
PenLayer::~PenLayer() = default;

void PenLayer::clear() {
    state_.reset();
}

std::uint64_t PenLayer::bytes() const {
    return state_ ? state_->tiles.size() * kPenTileBytes : 0;
}

namespace {

// The pieces are stroked opaque into coverage tiles, and each tile is laid on the device once
// in the mark's colour: overlaps and joins between pieces cannot double the alpha, so the
// result looks like the one path, at a cost that grows linearly. Only tiles inside the
// painter's clip are built, on several threads when there are several. With a `layer`, the
// settled pieces are stroked once into its tiles and a paint strokes only the rest.
void drawLongPen(QPainter& painter, const Annotation& mark, const QColor& colour, double width,
                 PenLayer::State* layer) {
    const QPaintDevice* device = painter.device();
    if (!device)
        return;
    const double ratio = device->devicePixelRatioF();
    const QTransform toDevice = painter.deviceTransform();
    const QRect shown =
        paintablePixels(painter, QRectF(QPointF(0, 0), QSizeF(deviceSizeOf(device))));
    if (shown.isEmpty())
        return;

    const auto restart = [&] {
        *layer = PenLayer::State{};
        layer->markId = mark.id;
        layer->toDevice = toDevice;
        layer->width = width;
        layer->device = deviceSizeOf(device);
    };
    if (layer && (layer->markId != mark.id || layer->toDevice != toDevice ||
                  layer->width != width || layer->device != deviceSizeOf(device)))
        restart();
    PenPieces split = penPieces(mark, layer ? layer->pieces : 0);
    if (layer && split.skippedHash != layer->hash) {
        // The kept part of the stroke changed: start again.
        restart();
        split = penPieces(mark);
    }

    const double half = width / 2.0 + 1.0;
    PenTiling tiling;
    tiling.toDevice = toDevice;
    tiling.width = width;
    tiling.pieces = &split.pieces;
    tiling.boxes.reserve(split.pieces.size());
    for (const PenPiece& piece : split.pieces)
        tiling.boxes.push_back(toDevice.mapRect(piece.box.adjusted(-half, -half, half, half)));
    tiling.caps[0] = roundCap(qtPoint(mark.points.front()), split.startOutward, width / 2.0);
    tiling.caps[1] = roundCap(qtPoint(mark.points.back()), split.endOutward, width / 2.0);
    for (int cap = 0; cap < 2; ++cap)
        tiling.capBoxes[cap] =
            toDevice.mapRect(tiling.caps[cap].boundingRect()).adjusted(-1, -1, 1, 1);
    const QRect grid(QPoint(0, 0), deviceSizeOf(device));

    std::size_t first = 0;
    if (layer) {
        // Pieces followed by enough segments no longer change: stroke them into the layer.
        while (first < split.pieces.size() &&
               split.pieces[first].end + kPenSettledSegments <= split.segments) {
            const QRect touched = tiling.boxes[first].toAlignedRect() & grid;
            for (int row = touched.top() / kPenTileSide;
                 !touched.isEmpty() && row <= touched.bottom() / kPenTileSide; ++row) {
                for (int column = touched.left() / kPenTileSide;
                     column <= touched.right() / kPenTileSide; ++column) {
                    auto [at, added] = layer->tiles.try_emplace({column, row});
                    if (added)
                        at->second = newTile();
                    strokeTile(at->second, added ? nullptr : &at->second, tileAt(column, row),
                               tileAt(column, row), tiling, first, first + 1, false);
                }
            }
            layer->hash = foldHash(layer->hash, split.pieces[first].hash);
            layer->box |= tiling.boxes[first];
            ++layer->pieces;
            ++first;
        }
    }

    QRectF ink = layer ? layer->box : QRectF();
    for (std::size_t index = first; index < tiling.boxes.size(); ++index)
        ink |= tiling.boxes[index];
    ink |= tiling.capBoxes[0] | tiling.capBoxes[1];
    const QRect pixels = shown & ink.toAlignedRect();
    if (pixels.isEmpty())
        return;

    // The tiles to lay, each with the pixels of it that are shown.
    struct Job {
        QRect where;
        QRect cell;
        const QImage* kept = nullptr;
    };
    std::vector<Job> jobs;
    for (int row = pixels.top() / kPenTileSide; row <= pixels.bottom() / kPenTileSide; ++row) {
        for (int column = pixels.left() / kPenTileSide; column <= pixels.right() / kPenTileSide;
             ++column) {
            Job job{tileAt(column, row), tileAt(column, row) & pixels, nullptr};
            if (layer) {
                if (const auto found = layer->tiles.find({column, row});
                    found != layer->tiles.end())
                    job.kept = &found->second;
            }
            // Only tiles with ink take a thread.
            bool inked = job.kept || tiling.capBoxes[0].intersects(job.cell) ||
                         tiling.capBoxes[1].intersects(job.cell);
            for (std::size_t index = first; !inked && index < tiling.boxes.size(); ++index)
                inked = tiling.boxes[index].intersects(job.cell);
            if (inked)
                jobs.push_back(job);
        }
    }

    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(
        jobs.size(), std::clamp(std::thread::hardware_concurrency(), 1u, kPenTileThreads)));
    tiling.ownPaths = threads > 1;
    std::vector<QImage> tiles;
    for (unsigned index = 0; index < threads; ++index)
        tiles.push_back(newTile());
    std::vector<char> stroked(threads, 0);
    std::vector<std::exception_ptr> failures(threads);

    const SavedPainter saved(painter);
    painter.resetTransform();
    painter.setOpacity(1.0);
    for (std::size_t batch = 0; batch < jobs.size(); batch += threads) {
        const auto work = [&](unsigned slot) {
            try {
                stroked[slot] = 0;
                if (batch + slot >= jobs.size())
                    return;
                const Job& job = jobs[batch + slot];
                if (strokeTile(tiles[slot], job.kept, job.where, job.cell, tiling, first,
                               split.pieces.size(), true)) {
                    tint(tiles[slot], job.cell.translated(-job.where.topLeft()), colour);
                    stroked[slot] = 1;
                }
            } catch (...) {
                failures[slot] = std::current_exception();
            }
        };
        {
            std::vector<std::jthread> helpers;
            for (unsigned slot = 1; slot < threads && batch + slot < jobs.size(); ++slot)
                helpers.emplace_back(work, slot);
            work(0);
        }
        for (const std::exception_ptr& failure : failures) {
            if (failure)
                std::rethrow_exception(failure);
        }
        for (unsigned slot = 0; slot < threads && batch + slot < jobs.size(); ++slot) {
            if (!stroked[slot])
                continue;
            const Job& job = jobs[batch + slot];
            tiles[slot].setDevicePixelRatio(ratio);
            painter.drawImage(QPointF(job.cell.x() / ratio, job.cell.y() / ratio), tiles[slot],
                              job.cell.translated(-job.where.topLeft()));
            tiles[slot].setDevicePixelRatio(1.0);
        }
    }
}

void drawStroke(QPainter& painter, const Annotation& mark, const QColor& colour, double width,
                PenLayer::State* layer) {
    if (mark.points.size() == 1) {
        drawDot(painter, colour, mark.points.front(), width);
        return;
    }
    if (mark.type == Tool::Pen) {
        const QRectF samples = sampleBox(mark, 0.0);
        if (samples.width() == 0.0 && samples.height() == 0.0) {
            drawDot(painter, colour, mark.points.front(), width);
            return;
        }
        if (layer || mark.points.size() > kPiecewisePenSamples ||
            (mark.points.size() > kPiecewiseRepaintSamples &&
             paintsSmallPart(painter, mark, width)))
            drawLongPen(painter, mark, colour, width, layer);
        else
            painter.drawPath(penPath(mark));
    } else {
        QPainterPath path(qtPoint(mark.points.front()));
        for (std::size_t index = 1; index < mark.points.size(); ++index)
            path.lineTo(qtPoint(mark.points[index]));
        painter.drawPath(path);
    }
    if (const auto head = mark.arrowHead()) {
        QPainterPath chevron(qtPoint(head->wing1));
        chevron.lineTo(qtPoint(head->tip));
        chevron.lineTo(qtPoint(head->wing2));
        painter.drawPath(chevron);
    }
}

void drawText(QPainter& painter, const Annotation& mark, const QColor& colour) {
    const QString text =
        QString::fromUtf8(mark.text.data(), static_cast<qsizetype>(mark.text.size()));
    const PreparedText layout =
        prepareText(text, qtPoint(mark.points.front()), mark.style.textSize);
    painter.setClipRect(layout.box, Qt::IntersectClip);
    if (mark.style.background) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QBrush(color(*mark.style.background)));
        painter.drawRoundedRect(layout.box, 4.0, 4.0, Qt::AbsoluteSize);
    }
    painter.setPen(colour);
    const QPointF start = layout.box.topLeft() + QPointF(6.0, 4.0);
    for (const auto& line : layout.lines)
        line->draw(&painter, start);
}

void drawMarker(QPainter& painter, const Annotation& mark, const QRectF& box,
                const QColor& colour) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QBrush(colour));
    painter.drawEllipse(box);

    const double factor = mark.number <= 9 ? 0.58 : (mark.number > 99 ? 0.38 : 0.48);
    const double wanted = factor * box.width();
    int pixelSize = 1000000;
    if (!(wanted > 1000000.0)) {
        const double rounded = std::round(wanted);
        pixelSize = rounded < 1.0 ? 1 : static_cast<int>(rounded);
    }
    QFont font;
    font.setHintingPreference(QFont::PreferDefaultHinting);
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);

    const Color& c = mark.style.color;
    const double luma =
        299.0 * unitComponent(c.r) + 587.0 * unitComponent(c.g) + 114.0 * unitComponent(c.b);
    const QColor digits = luma > 1000.0 * 128.0 / 255.0 ? QColor(17, 24, 39) : QColor(Qt::white);
    painter.setPen(digits);
    painter.drawText(box, Qt::AlignCenter, QString::number(mark.number));
}

} // namespace

QRectF rect(const Rect& rectangle) {
    return QRectF(rectangle.x, rectangle.y, rectangle.width, rectangle.height);
}

QImage fail(QString* error, const char* message) {
    if (error)
        *error = QString::fromLatin1(message);
    return QImage();
}

QRectF annotationRect(const Annotation& mark) {
    if (mark.points.size() < 2)
        return QRectF(0.0, 0.0, 0.0, 0.0);
    const Point& first = mark.points.front();
    const Point& last = mark.points.back();
    return QRectF(first.x, first.y, last.x - first.x, last.y - first.y).normalized();
}

bool checkMark(const Annotation& mark, double s) {
    if (mark.type == Tool::None)
        return true;
    if (mark.type != Tool::Pen && mark.points.size() != 2)
        return false;
    if (!mark.strokeValid())
        return false;
    if (usesStrokeWidth(mark.type)) {
        const double pixels = mark.effectiveWidth() * s;
        if (!finite(pixels) || !(pixels > 0.0) || pixels > 65536.0)
            return false;
    }
    const Style& style = mark.style;
    if (!finite(style.color))
        return false;
    if (!finite(style.width) || !(style.width > 0.0))
        return false;
    if (!finite(style.opacity) || style.opacity < 0.0 || style.opacity > 1.0)
        return false;
    if (!finite(style.textSize) || !(style.textSize > 0.0))
        return false;
    if (!finite(style.mosaicCell) || !(style.mosaicCell > 0.0))
        return false;
    if (style.background && !finite(*style.background))
        return false;
    for (const Point& point : mark.points) {
        if (!finite(point.x) || !finite(point.y))
            return false;
    }
    if (!mark.bounds().valid() || !mark.inkBounds().valid())
        return false;
    const int tool = static_cast<int>(mark.type);
    if (tool < 1 || tool > 9)
        return false;
    switch (mark.type) {
    case Tool::Rectangle:
    case Tool::Ellipse:
    case Tool::Highlighter:
    case Tool::Mosaic:
    case Tool::NumberedMarker: {
        if (mark.points.size() < 2)
            return false;
        const QRectF box = annotationRect(mark);
        const double width = box.width();
        const double height = box.height();
        if (!finite(width) || !finite(height))
            return false;
        if (mark.type != Tool::NumberedMarker)
            return true;
        if (mark.number < 1 || mark.number > 999 || !(width > 0.0) || !(height > 0.0))
            return false;
        const double tolerance = width > 1.0 ? 1e-9 * width : 1e-9;
        return std::abs(width - height) <= tolerance;
    }
    case Tool::Line:
    case Tool::Arrow:
    case Tool::Pen:
    case Tool::Text:
        return !mark.points.empty();
    case Tool::None:
        return true;
    }
    return false;
}

bool checkMarks(const Content& content, double s) {
    return std::all_of(content.annotations.begin(), content.annotations.end(),
                       [s](const Annotation& mark) { return checkMark(mark, s); });
}

QPainterPath penPath(const Annotation& mark) {
    QPainterPath path;
    if (mark.type != Tool::Pen || mark.points.empty() || !mark.strokeValid())
        return path;
    // At most a million points, so three elements each stay within an int.
    path.reserve(static_cast<int>(3 * mark.points.size()));
    path.moveTo(qtPoint(mark.points.front()));
    visitPenSegments(mark, [&path](const PenSegment& segment) {
        if (segment.quadratic)
            path.quadTo(qtPoint(segment.control), qtPoint(segment.to));
        else
            path.lineTo(qtPoint(segment.to));
    });
    return path;
}

Rect measureText(const QString& text, QPointF origin, double size) {
    if (!finite(origin.x()) || !finite(origin.y()))
        return Rect{0.0, 0.0, 0.0, 0.0};
    const QRectF box = prepareText(text, origin, size).box;
    return Rect{box.x(), box.y(), box.width(), box.height()};
}

std::uint64_t pathWorkingBytes(const Content& content) {
    std::uint64_t largest = 0;
    for (const Annotation& mark : content.annotations) {
        if (mark.type != Tool::Pen)
            continue;
        std::uint64_t bytes = multiplyResourceBytes(mark.points.capacity(), 288);
        // A stroke painted in pieces also holds a coverage tile per thread.
        if (mark.points.size() > kPiecewisePenSamples)
            bytes = addResourceBytes(bytes, kPenTileThreads * kPenTileBytes);
        largest = std::max(largest, bytes);
    }
    return largest;
}

namespace {

void drawMark(QPainter& painter, const Annotation& mark, PenLayer::State* layer) {
    const SavedPainter saved(painter);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(1.0);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);

    const QColor colour = color(mark.style.color);
    const double width = usesStrokeWidth(mark.type) ? mark.effectiveWidth() : 1.0;
    painter.setPen(QPen(QBrush(colour), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    const QRectF box = annotationRect(mark);

    switch (mark.type) {
    case Tool::None:
    case Tool::Highlighter:
    case Tool::Mosaic:
        break;
    case Tool::Rectangle: {
        const double radius = std::min(0.25 * std::min(box.width(), box.height()), 10.0);
        painter.drawRoundedRect(box, radius, radius, Qt::AbsoluteSize);
        break;
    }
    case Tool::Ellipse:
        painter.drawEllipse(box);
        break;
    case Tool::Line:
    case Tool::Arrow:
    case Tool::Pen:
        drawStroke(painter, mark, colour, width, layer);
        break;
    case Tool::Text:
        drawText(painter, mark, colour);
        break;
    case Tool::NumberedMarker:
        drawMarker(painter, mark, box, colour);
        break;
    }
}

} // namespace

void drawGeometry(QPainter& painter, const Annotation& mark) {
    drawMark(painter, mark, nullptr);
}

void drawGeometry(QPainter& painter, const Annotation& mark, PenLayer& layer) {
    if (!layer.state_)
        layer.state_ = std::make_unique<PenLayer::State>();
    drawMark(painter, mark, mark.type == Tool::Pen ? layer.state_.get() : nullptr);
}

bool paintsAlikeUnderAnyClip(const Annotation& mark) {
    return mark.type != Tool::Pen || mark.points.size() <= kPiecewiseRepaintSamples;
}

bool drawGeometry(QImage& image, const Annotation& mark, double s) {
    QPainter painter(&image);
    if (!painter.isActive())
        return false;
    painter.scale(s, s);
    drawGeometry(painter, mark);
    return true;
}

} // namespace sorvani::rendering
