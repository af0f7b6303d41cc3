#pragma once

// Geometry of a pinned image's chrome and zoom, apart from any window so it can be checked
// on its own: where the action bar goes, the resize handles' rectangles, the scale limits,
// the wheel's factor, the fit back onto the screens and the decoration of a zooming pin.

#include <QList>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QSize>

#include <optional>
#include <utility>

class QWheelEvent;

namespace sorvani::ui {

/// One screen: its whole geometry and its available area.
struct PinScreen {
    QRect geometry;
    QRect available;
};

/// The available area the bar keeps inside: that of the screen under `centre`, else the
/// non-empty one nearest to it; none when no screen has one.
std::optional<QRect> pinBarArea(QPoint centre, const QList<PinScreen>& screens);

/// The action bar's rectangle (global) for a pin at `pin` (global) and a bar of `bar`.
QRect placePinBar(const QRect& pin, QSize bar, const std::optional<QRect>& area);

/// The global rectangle of resize handle `index` (0..7 clockwise from the top-left corner).
QRect pinHandleRect(const QRect& pin, int index);

/// The resize handle under `p` of a pin of `size` (its own coordinates), or -1.
int pinHandleAtPoint(QPointF p, QSize size);

/// The bounds of the display scale of a selection of `width` x `height` document units.
std::pair<double, double> pinScaleLimits(double width, double height);

/// The scale factor of one wheel step; none when the step is not the pin's to take.
std::optional<double> pinWheelFactor(QPoint pixelDelta, QPoint angleDelta);

/// `r` moved so that enough of it (all of it when `full`) lies on the screen it overlaps most.
QRect fitToScreens(const QRect& r, bool full, const QList<QRect>& screens);

/// The decoration of a zooming pin: `current` while it holds `needed`, else `needed` grown by
/// an eighth of its size on every side, so growing steps take a new buffer only now and then.
QRect roomyDecoration(const QRect& current, const QRect& needed);

/// What the frame painted around a pin and its bar (null while hidden) and paints now, in the
/// same coordinates: their shadow margins, less the inside both images cover.
QRegion pinFrameRepaint(const QRect& pinWas, const QRect& barWas, const QRect& pin,
                        const QRect& bar);

} // namespace sorvani::ui
