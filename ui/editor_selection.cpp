// Coordinates between the widget and the document, handle geometry, the window preselection of
// a capture, the selection gestures and the pointer feedback while no gesture runs.

#include "ui/editor.h"
#include "ui/editor_handles.h"

#include "document/renderer.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace sorvani::ui {

namespace {

// Maps pointer positions to document coordinates and back, finds the handle or mark under the
// pointer, and turns drags into selection rectangles. In a capture the widget spans the whole
// source image, otherwise just the selection, so one widget point means different document points
// in the two modes. Rectangle handles run from 0 to 7 clockwise from the top left, a numbering
// shared by drawing positions, cursors, hit tests and resizing. Drags write to liveContent and are
// computed from the press position rather than from the previous step, so rounding does not pile
// up. Between gestures, updatePointer chooses the cursor and the hover.
constexpr double kHandleReach = 7.0;
// Like the handle reach, this is in widget pixels, so the grab zones keep their size on screen
// however far the image is scaled.
constexpr double kEdgeReach = 6.0;
constexpr double kRegionDragThreshold = 4.0;

const QCursor& penCursor() {
    // Built on the first call and then kept. A QPixmap needs a running application object, which a
    // cursor at namespace scope could precede.
    static const QCursor cursor = [] {
        QPixmap pixmap(24, 24);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath outline;
        outline.moveTo(3, 20);
        outline.lineTo(5, 13);
        outline.lineTo(17, 1);
        outline.lineTo(23, 7);
        outline.lineTo(11, 19);
        outline.closeSubpath();
        painter.setPen(QPen(QColor(0x20, 0x27, 0x21), 1.5, Qt::SolidLine, Qt::SquareCap,
                            Qt::BevelJoin));
        painter.setBrush(Qt::white);
        painter.drawPath(outline);
        painter.end();
        // The hot spot (3, 20) is the first point of the outline, the tip of the pen.
        return QCursor(pixmap, 3, 20);
    }();
    return cursor;
}

} // namespace

QPointF handlePoint(const QRectF& rect, int handle) {
    const double x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
    // For a rectangle at (10, 20) of size 100 by 40, handle 4 is (110, 60). Numbers out of range
    // are clamped: -1 gives the top left corner and 9 the middle of the left side.
    switch (std::clamp(handle, 0, 7)) {
    case 0: return {x, y};
    case 1: return {x + w / 2, y};
    case 2: return {x + w, y};
    case 3: return {x + w, y + h / 2};
    case 4: return {x + w, y + h};
    case 5: return {x + w / 2, y + h};
    case 6: return {x, y + h};
    default: return {x, y + h / 2};
    }
}

Qt::CursorShape handleCursor(int handle) {
    // Opposite handles share a cursor. A number out of range also gets the horizontal one, so
    // callers check for -1 first.
    switch (handle) {
    case 0:
    case 4: return Qt::SizeFDiagCursor;
    case 1:
    case 5: return Qt::SizeVerCursor;
    case 2:
    case 6: return Qt::SizeBDiagCursor;
    default: return Qt::SizeHorCursor;
    }
}

// ---- Conversions -------------------------------------------------------------------------------

Point Editor::documentPoint(QPointF p) const {
    // A widget without size divides by 1 instead of 0. The clamps below put a pointer outside the
    // widget on its border, so a drag that leaves the window stops at the edge of the shown area.
    const double w = width() > 0 ? width() : 1.0;
    const double h = height() > 0 ? height() : 1.0;
    const double fx = std::clamp(p.x() / w, 0.0, 1.0);
    const double fy = std::clamp(p.y() / h, 0.0, 1.0);
    if (capture) {
        // Document units are source pixels divided by the ratio: halfway across a source 3840
        // pixels wide at ratio 2 is 960.
        const double r = session->devicePixelRatio;
        return {fx * session->source.width() / r, fy * session->source.height() / r};
    }
    const Rect& s = currentContent().selection;
    return {s.x + fx * s.width, s.y + fy * s.height};
}

QPointF Editor::widgetPoint(Point q) const {
    const double w = width(), h = height();
    if (capture) {
        const double r = session->devicePixelRatio;
        // An empty source maps everything onto the origin rather than dividing by zero.
        const double sourceWidth = session->source.width() > 0 ? session->source.width() : 1.0;
        const double sourceHeight = session->source.height() > 0 ? session->source.height() : 1.0;
        return {w * q.x * r / sourceWidth, h * q.y * r / sourceHeight};
    }
    // The inverse of documentPoint, but without clamping: points outside the selection land
    // outside the widget. With a widget 800 wide and a selection at x 100 of width 400, x 300 maps
    // to 800 * 200 / 400 = 400.
    const Rect& s = currentContent().selection;
    const double selectionWidth = s.width > 0.0 ? s.width : 1.0;
    const double selectionHeight = s.height > 0.0 ? s.height : 1.0;
    return {w * (q.x - s.x) / selectionWidth, h * (q.y - s.y) / selectionHeight};
}

QRectF Editor::widgetRect(const Rect& r) const {
    const QPointF from = widgetPoint({r.x, r.y});
    const QPointF to = widgetPoint({r.x + r.width, r.y + r.height});
    return QRectF(from, to).normalized();
}

// ---- Handles -----------------------------------------------------------------------------------

int Editor::handleAt(const Rect& documentRect, QPointF p) const {
    const QRectF r = widgetRect(documentRect);
    // Points are tried before edges, because the edge zones overlap them and would hide the
    // corners. On a tiny rectangle with several points in reach, the lowest number wins.
    for (int handle = 0; handle < 8; ++handle) {
        const QPointF d = handlePoint(r, handle) - p;
        if (std::hypot(d.x(), d.y()) <= kHandleReach)
            return handle;
    }
    // Along its whole length an edge acts as its middle handle. These limits keep the zone from
    // running on past the corners.
    const bool betweenLeftRight = p.x() >= r.left() && p.x() <= r.right();
    const bool betweenTopBottom = p.y() >= r.top() && p.y() <= r.bottom();
    if (std::abs(p.y() - r.top()) < kEdgeReach && betweenLeftRight)
        return 1;
    if (std::abs(p.x() - r.right()) < kEdgeReach && betweenTopBottom)
        return 3;
    if (std::abs(p.y() - r.bottom()) < kEdgeReach && betweenLeftRight)
        return 5;
    if (std::abs(p.x() - r.left()) < kEdgeReach && betweenTopBottom)
        return 7;
    return -1;
}

int Editor::markHandleAt(const Annotation& mark, QPointF p) const {
    // The result depends on the mark type: for a line or arrow 0 and 1 are its first and last
    // point, for other marks it is a rectangle handle. Callers must check the type before they use
    // the number.
    if (mark.type == Tool::Line || mark.type == Tool::Arrow) {
        if (mark.points.empty())
            return -1;
        const auto near = [&](Point q) {
            const QPointF d = widgetPoint(q) - p;
            return std::hypot(d.x(), d.y()) <= kHandleReach;
        };
        if (near(mark.points.front()))
            return 0;
        if (near(mark.points.back()))
            return 1;
        return -1;
    }
    return handleAt(mark.bounds(), p);
}

Rect Editor::resizedRect(const Rect& r, int handle, Point q) const {
    // Only the sides that the handle touches move. Dragging the right side of a rectangle at x 10,
    // width 50, to x 4 gives width -6, which normalized() turns into x 4, width 6.
    double left = r.x, top = r.y, right = r.x + r.width, bottom = r.y + r.height;
    switch (handle) {
    case 0: left = q.x; top = q.y; break;
    case 1: top = q.y; break;
    case 2: right = q.x; top = q.y; break;
    case 3: right = q.x; break;
    case 4: right = q.x; bottom = q.y; break;
    case 5: bottom = q.y; break;
    case 6: left = q.x; bottom = q.y; break;
    case 7: left = q.x; break;
    default: break;
    }
    return Rect{left, top, right - left, bottom - top}.normalized();
}

// ---- Preselection and selection gestures -------------------------------------------------------

void Editor::updatePreselection() {
    if (!capture || hasSelection() || !pointerInside)
        return;
    const Point d = documentPoint(lastPointer);
    const double r = session->devicePixelRatio;
    Rect chosen{0.0, 0.0, session->source.width() / r, session->source.height() / r};
    // The first window containing the pointer wins, so the list order decides between overlapping
    // windows. If none does, the whole image stays chosen.
    for (const Rect& window : session->windows) {
        if (window.width < 1.0 || window.height < 1.0)
            continue;
        if (window.contains(d)) {
            chosen = window;
            break;
        }
    }
    preselection = chosen;
}

void Editor::beginGeometry(bool resizing) {
    if (geometryActive)
        return;
    // Set before the callback, so a nested call returns at once and one run of geometry changes
    // announces itself once.
    geometryActive = true;
    if (onBeginGeometry)
        onBeginGeometry(this, resizing);
}

void Editor::regionMove(Point point, QPointF global) {
    // A move of 3 right and 2 down is about 3.6 long and still counts as a click. Once the
    // threshold is passed the flag stays set, so the region also follows the pointer back towards
    // the press point.
    if (!regionDragging) {
        const QPointF travelled = global - pressGlobal;
        if (std::hypot(travelled.x(), travelled.y()) < kRegionDragThreshold)
            return;
        regionDragging = true;
    }
    liveContent->selection =
        Rect{pressPoint.x, pressPoint.y, point.x - pressPoint.x, point.y - pressPoint.y}
            .normalized();
}

void Editor::selectionHandleMove(Point point) {
    const Rect& base = gestureBase.selection;
    // A negative handle means that the selection is moved as a whole.
    if (gestureHandle >= 0) {
        liveContent->selection = resizedRect(base, gestureHandle, point);
        return;
    }
    const double r = session->devicePixelRatio;
    const double imageWidth = session->source.width() / r;
    const double imageHeight = session->source.height() / r;
    Rect moved = base;
    // The position is clamped and the size kept: in an image 1000 wide, a selection at 700 of
    // width 200 dragged by 150 stops at 800. The inner max keeps the upper bound from dropping
    // below zero, which std::clamp does not allow.
    moved.x = std::clamp(base.x + point.x - pressPoint.x, 0.0,
                         std::max(imageWidth - base.width, 0.0));
    moved.y = std::clamp(base.y + point.y - pressPoint.y, 0.0,
                         std::max(imageHeight - base.height, 0.0));
    liveContent->selection = moved;
}

// ---- Pointer feedback --------------------------------------------------------------------------

void Editor::updatePointer(QPointF p) {
    // Recorded before the early returns, so both values stay up to date while the editor is busy
    // or a gesture runs; updatePreselection reads them later.
    lastPointer = p;
    pointerInside = QRectF(0, 0, width(), height()).contains(p);
    if (busy) {
        setCursor(Qt::BusyCursor);
        return;
    }
    if (gesture != GestureKind::None)
        return;
    // The old hover is kept for comparison, so moving within the same target does not repaint the
    // overlay.
    const std::optional<std::uint64_t> previousHover = hoverId;
    const int previousHandle = hoverHandle;
    hoverId.reset();
    hoverHandle = -1;
    const auto repaintHover = [&] {
        if (previousHover != hoverId || previousHandle != hoverHandle)
            refreshOverlay();
    };
    if (!editing) {
        const int handle = pinHandleAt(p);
        setCursor(handle >= 0 ? handleCursor(handle) : Qt::ArrowCursor);
        return;
    }
    if (capture && !hasSelection()) {
        if (pointerInside)
            updatePreselection();
        setCursor(Qt::CrossCursor);
        // The offered window and the loupe follow the pointer.
        refreshOverlay();
        return;
    }
    const Content& content = currentContent();
    const Point d = documentPoint(p);
    const bool inside = content.selection.contains(d) && pointerInside;
    if (tool != Tool::Mosaic && inside) {
        // Searched from the end of the list, so of two overlapping marks the later one gets the
        // pointer. A pen stroke offers handles only while it is selected.
        for (auto it = content.annotations.rbegin(); it != content.annotations.rend(); ++it) {
            if (it->type == Tool::Pen && it->id != selectedId)
                continue;
            const int handle = markHandleAt(*it, p);
            if (handle < 0)
                continue;
            hoverId = it->id;
            hoverHandle = handle;
            const bool endPoint = it->type == Tool::Line || it->type == Tool::Arrow;
            setCursor(endPoint ? Qt::OpenHandCursor : handleCursor(handle));
            repaintHover();
            return;
        }
    }
    // The order of these tests is their priority: mark handles came first, then come selection
    // handles, then the body of a mark, and last the cursor of the tool. The mosaic tool passes
    // over marks.
    const int selectionHandle = capture ? handleAt(content.selection, p) : pinHandleAt(p);
    if (selectionHandle >= 0) {
        setCursor(handleCursor(selectionHandle));
    } else if (tool == Tool::Mosaic) {
        setCursor(capture && !inside ? Qt::ArrowCursor : Qt::CrossCursor);
    } else if (const Annotation* mark = inside ? markAt(d) : nullptr) {
        hoverId = mark->id;
        setCursor(Qt::OpenHandCursor);
    } else if (!inside && capture) {
        setCursor(Qt::ArrowCursor);
    } else {
        switch (tool) {
        case Tool::None: setCursor(capture ? Qt::ArrowCursor : Qt::OpenHandCursor); break;
        case Tool::Text: setCursor(Qt::IBeamCursor); break;
        case Tool::Pen: setCursor(penCursor()); break;
        default: setCursor(Qt::CrossCursor); break;
        }
    }
    repaintHover();
}

} // namespace sorvani::ui
