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
#include <memory>
#include <new>
#include <optional>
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
// Tiles of at most 4 MiB; most strokes fit one, so each piece is stroked once.
constexpr int kPenTileSide = 1024;

struct PenPiece {
    QPainterPath path;
    QRectF box; // control-point box, in the mark's units
};

// The stroke's pieces, cut only where the smoothed stroke runs on without a bend (between two
// curved segments that share their tangent), so flat ends of neighbouring pieces meet edge to
// edge and add up to exactly what the one path covers there.
struct PenPieces {
    std::vector<PenPiece> pieces;
    QPointF startOutward; // the directions of the round caps at the two ends
    QPointF endOutward;
};

PenPieces penPieces(const Annotation& mark) {
    PenPieces result;
    std::vector<PenPiece>& pieces = result.pieces;
    PenPiece piece;
    std::size_t segments = 0;
    double left = 0, top = 0, right = 0, bottom = 0;
    const auto include = [&](const Point& p) {
        left = std::min(left, p.x);
        top = std::min(top, p.y);
        right = std::max(right, p.x);
        bottom = std::max(bottom, p.y);
    };
    const auto start = [&](const Point& from) {
        piece.path = QPainterPath(qtPoint(from));
        piece.path.reserve(static_cast<int>(2 * kPenPieceSegments + 2));
        left = right = from.x;
        top = bottom = from.y;
        segments = 0;
    };
    const auto finish = [&] {
        piece.box = QRectF(QPointF(left, top), QPointF(right, bottom));
        pieces.push_back(std::move(piece));
        piece = PenPiece{};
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
        if (segment.quadratic) {
            piece.path.quadTo(qtPoint(segment.control), qtPoint(segment.to));
            include(segment.control);
        } else {
            piece.path.lineTo(qtPoint(segment.to));
        }
        include(segment.to);
        ++segments;
        previous = segment;
        const Point towards = segment.quadratic && !(segment.control == segment.from)
                                  ? segment.control
                                  : segment.to;
        const QPointF leaving(towards.x - segment.from.x, towards.y - segment.from.y);
        if (result.startOutward.isNull() && !leaving.isNull())
            result.startOutward = -leaving;
        const Point back = segment.quadratic && !(segment.control == segment.to)
                               ? segment.control
                               : segment.from;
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
    return QRectF(QPointF(left, top), QPointF(right, bottom)).adjusted(-margin, -margin, margin, margin);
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

// The pieces are stroked opaque into a coverage mask, one tile at a time, and each tile is laid
// on the device once in the mark's colour: overlaps and joins between pieces cannot double the
// alpha, so the result looks like the one path, at a cost that grows linearly. Only the tiles
// inside the painter's clip are built, so a repaint of a small area strokes only the pieces
// that touch it.
void drawLongPen(QPainter& painter, const Annotation& mark, const QColor& colour, double width) {
    const QPaintDevice* device = painter.device();
    if (!device)
        return;
    const double ratio = device->devicePixelRatioF();
    const QTransform toDevice = painter.deviceTransform();
    const double half = width / 2.0 + 1.0;
    QRectF area = toDevice.mapRect(sampleBox(mark, half));
    // Images measure themselves in pixels, other devices in logical units.
    const QSizeF deviceSize = device->devType() == QInternal::Image
                                  ? QSizeF(device->width(), device->height())
                                  : QSizeF(device->width() * ratio, device->height() * ratio);
    area &= QRectF(QPointF(0, 0), deviceSize);
    if (painter.hasClipping())
        area &= toDevice.mapRect(painter.clipBoundingRect());
    if (const QPaintEngine* engine = painter.paintEngine(); engine && !engine->systemClip().isEmpty())
        area &= QRectF(engine->systemClip().boundingRect());
    const QRect pixels = area.toAlignedRect();
    if (pixels.isEmpty())
        return;

    const PenPieces split = penPieces(mark);
    const std::vector<PenPiece>& pieces = split.pieces;
    std::vector<QRectF> deviceBoxes;
    deviceBoxes.reserve(pieces.size());
    for (const PenPiece& piece : pieces)
        deviceBoxes.push_back(
            toDevice.mapRect(piece.box.adjusted(-half, -half, half, half)));

    QImage tile(kPenTileSide, kPenTileSide, QImage::Format_ARGB32_Premultiplied);
    if (tile.isNull())
        throw std::bad_alloc();
    const QPen maskPen(QBrush(Qt::black), width, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
    const QPainterPath caps[] = {
        roundCap(qtPoint(mark.points.front()), split.startOutward, width / 2.0),
        roundCap(qtPoint(mark.points.back()), split.endOutward, width / 2.0),
    };
    const SavedPainter saved(painter);
    painter.resetTransform();
    painter.setOpacity(1.0);
    for (int y = pixels.top(); y <= pixels.bottom(); y += kPenTileSide) {
        for (int x = pixels.left(); x <= pixels.right(); x += kPenTileSide) {
            const QRect cell = QRect(x, y, kPenTileSide, kPenTileSide) & pixels;
            // Each piece is stroked on its own; the flat ends of neighbouring pieces meet edge
            // to edge, and the stroke's own two ends get their round caps.
            std::optional<QPainter> mask;
            const auto open = [&] {
                if (mask)
                    return;
                tile.setDevicePixelRatio(1.0);
                tile.fill(Qt::transparent);
                mask.emplace(&tile);
                mask->setRenderHint(QPainter::Antialiasing, true);
                mask->setTransform(toDevice * QTransform::fromTranslate(-x, -y));
                mask->setPen(maskPen);
                mask->setBrush(Qt::NoBrush);
            };
            for (std::size_t index = 0; index < pieces.size(); ++index) {
                if (!deviceBoxes[index].intersects(cell))
                    continue;
                open();
                mask->drawPath(pieces[index].path);
            }
            for (const QPainterPath& cap : caps) {
                if (!toDevice.mapRect(cap.boundingRect()).adjusted(-1, -1, 1, 1).intersects(cell))
                    continue;
                open();
                mask->setPen(Qt::NoPen);
                mask->setBrush(Qt::black);
                mask->drawPath(cap);
                mask->setPen(maskPen);
                mask->setBrush(Qt::NoBrush);
            }
            if (!mask)
                continue;
            mask.reset();
            {
                QPainter tint(&tile);
                tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
                tint.fillRect(tile.rect(), colour);
            }
            tile.setDevicePixelRatio(ratio);
            const QRect used(0, 0, cell.width(), cell.height());
            painter.drawImage(QPointF(x / ratio, y / ratio), tile, used);
        }
    }
}

void drawStroke(QPainter& painter, const Annotation& mark, const QColor& colour, double width) {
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
        if (mark.points.size() > kPiecewisePenSamples ||
            (mark.points.size() > kPenPieceSegments * 4 && paintsSmallPart(painter, mark, width)))
            drawLongPen(painter, mark, colour, width);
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
        // A stroke painted in pieces also holds its coverage tile.
        if (mark.points.size() > kPiecewisePenSamples)
            bytes = addResourceBytes(bytes, std::uint64_t{4} * kPenTileSide * kPenTileSide);
        largest = std::max(largest, bytes);
    }
    return largest;
}

void drawGeometry(QPainter& painter, const Annotation& mark) {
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
        drawStroke(painter, mark, colour, width);
        break;
    case Tool::Text:
        drawText(painter, mark, colour);
        break;
    case Tool::NumberedMarker:
        drawMarker(painter, mark, box, colour);
        break;
    }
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
