/*
 * Works out where a pin's bar, handles, frame and window go, as free functions that keep no state
 * and touch no window. The bar's placement chains two of them: pinBarArea picks the area that
 * placePinBar then clamps to. Corner handles are 24 px squares and edge handles 12 px strips, and
 * drawing, hit testing and bar placement share those sizes, so they must change together.
 */
#include "ui/editor_pin_layout.h"
#include "ui/editor_handles.h"

#include <algorithm>
#include <cmath>

namespace sorvani::ui {

namespace {

// Zero when the point lies inside. The sum is 64-bit because the square of a gap above 46340 px
// would overflow an int.
long long squaredDistance(QPoint p, const QRect& r) {
    const auto gap = [](int v, int low, int high) -> long long {
        return v < low ? low - v : (v > high ? v - high : 0);
    };
    const long long dx = gap(p.x(), r.left(), r.right());
    const long long dy = gap(p.y(), r.top(), r.bottom());
    return dx * dx + dy * dy;
}

QRect clampedInto(QRect bar, const std::optional<QRect>& area) {
    if (!area)
        return bar;
    // QRect::right() is the last pixel inside, so the 5 leaves a 6 px gap: in an area 0..1919 a
    // 200 px bar starts at 1714 at most and ends at 1913. The outer max lets the left and top gaps
    // win when the bar is too large.
    const int left =
        std::max(area->left() + 6, std::min(bar.left(), area->right() - 5 - bar.width()));
    const int top =
        std::max(area->top() + 6, std::min(bar.top(), area->bottom() - 5 - bar.height()));
    bar.moveTo(left, top);
    return bar;
}

int roundedToInt(double value) { return static_cast<int>(std::lround(value)); }

} // namespace

std::optional<QRect> pinBarArea(QPoint centre, const QList<PinScreen>& screens) {
    for (const PinScreen& screen : screens) {
        if (screen.geometry.contains(centre) && !screen.available.isEmpty())
            return screen.available;
    }
    std::optional<QRect> nearest;
    long long nearestDistance = 0;
    for (const PinScreen& screen : screens) {
        if (screen.available.isEmpty())
            continue;
        const long long distance = squaredDistance(centre, screen.available);
        // The strict comparison keeps the earlier screen on a tie.
        if (!nearest || distance < nearestDistance) {
            nearest = screen.available;
            nearestDistance = distance;
        }
    }
    return nearest;
}

QRect placePinBar(const QRect& pin, QSize bar, const std::optional<QRect>& area) {
    const int left = pin.right() - 15 - bar.width();
    // The bar ends 16 px short of the pin's right edge. If it also comes within 16 px of the left
    // edge, it starts 16 px down instead of 8, below the corner squares, which reach 12 px in.
    const int top = pin.top() + (bar.width() + 32 > pin.width() ? 16 : 8);
    const QRect clamped = clampedInto(QRect(QPoint(left, top), bar), area);
    const QPoint corners[4] = {pin.topLeft(), QPoint(pin.left() + pin.width(), pin.top()),
                               QPoint(pin.left() + pin.width(), pin.top() + pin.height()),
                               QPoint(pin.left(), pin.top() + pin.height())};
    const auto collides = [&](const QRect& candidate) {
        return std::any_of(std::begin(corners), std::end(corners), [&](QPoint corner) {
            return candidate.intersects(QRect(corner - QPoint(12, 12), QSize(24, 24)));
        });
    };
    if (!collides(clamped))
        return clamped;
    // Inside, above, then below the pin. Clamping can push a candidate back onto a corner, so each
    // is tested again; when all collide, the first place is kept.
    for (const int alternative : {pin.top() + 16, pin.top() - 48, pin.bottom() + 17}) {
        const QRect candidate = clampedInto(QRect(QPoint(left, alternative), bar), area);
        if (!collides(candidate))
            return candidate;
    }
    return clamped;
}

QRect pinHandleRect(const QRect& pin, int index) {
    const QPointF point = handlePoint(QRectF(pin.left(), pin.top(), pin.width(), pin.height()),
                                      index);
    const int x = roundedToInt(point.x());
    const int y = roundedToInt(point.y());
    switch (index) {
    case 1:
    case 5:
        // The second point is inclusive, hence the -1 and the +5 for a 12 px strip. A 100 px wide
        // pin gets 76 px between its corners, and one under 25 px still gets 1.
        return QRect(QPoint(pin.left() + 12, y - 6),
                     QPoint(pin.left() + 12 + std::max(pin.width() - 24, 1) - 1, y + 5));
    case 3:
    case 7:
        return QRect(QPoint(x - 6, pin.top() + 12),
                     QPoint(x + 5, pin.top() + 12 + std::max(pin.height() - 24, 1) - 1));
    default:
        return QRect(QPoint(x - 12, y - 12), QPoint(x + 11, y + 11));
    }
}

int pinHandleAtPoint(QPointF p, QSize size) {
    const double w = size.width(), h = size.height();
    const QPointF corners[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    // Corners go first and win over edges; where they overlap on a tiny pin, the lowest index
    // wins.
    for (int corner = 0; corner < 4; ++corner) {
        if (std::abs(p.x() - corners[corner].x()) <= 12 &&
            std::abs(p.y() - corners[corner].y()) <= 12)
            return corner * 2;
    }
    if (p.x() >= 12 && p.x() <= w - 12) {
        if (std::abs(p.y()) <= 6)
            return 1;
        if (std::abs(p.y() - h) <= 6)
            return 5;
    }
    if (p.y() >= 12 && p.y() <= h - 12) {
        if (std::abs(p.x()) <= 6)
            return 7;
        if (std::abs(p.x() - w) <= 6)
            return 3;
    }
    return -1;
}

std::pair<double, double> pinScaleLimits(double width, double height) {
    // The smallest scale that keeps 48 x 32 px: 400 x 100 gives max(0.32, 0.12) = 0.32. A
    // selection already below that size may not shrink further, so the lower limit never exceeds
    // 1.
    const double shrinkable = std::max(32.0 / height, 48.0 / width);
    return {shrinkable < 1.0 ? shrinkable : 1.0, 4.0};
}

std::optional<double> pinWheelFactor(QPoint pixelDelta, QPoint angleDelta) {
    // Exponential, so within the clamp two 50 px steps zoom as much as one of 100.
    if (pixelDelta.y() != 0)
        return std::exp(std::clamp(pixelDelta.y(), -200, 200) * 0.002);
    if (pixelDelta.x() != 0)
        return std::nullopt;
    if (angleDelta.y() != 0)
        return std::pow(1.1, angleDelta.y() / 120.0);
    return std::nullopt;
}

QRect fitToScreens(const QRect& r, bool full, const QList<QRect>& screens) {
    if (screens.isEmpty())
        return r;
    // With no overlap at all the first screen is used.
    QRect s = screens.front();
    long long bestArea = 0;
    for (const QRect& screen : screens) {
        const QRect common = screen.intersected(r);
        const long long area = static_cast<long long>(common.width()) * common.height();
        if (!common.isEmpty() && area > bestArea) {
            bestArea = area;
            s = screen;
        }
    }
    const int w = r.width();
    int keep = 0;
    int maxLeft = 0;
    // Between these bounds at least `keep` columns stay visible: a 400 px pin on a screen 0..1919
    // may start anywhere from -368 to 1888.
    if (full || w < 32) {
        keep = s.width() >= w ? w : s.width();
        maxLeft = s.width() >= w ? s.right() - w + 1 : s.left();
    } else if (s.width() < 32) {
        keep = s.width();
        maxLeft = s.left();
    } else {
        keep = 32;
        maxLeft = s.right() - 31;
    }
    const int left = std::min(std::max(r.left(), s.left() + keep - w), maxLeft);
    const int h = r.height();
    // Unlike the sides, the top edge never goes above the screen.
    const int verticalKeep = full ? h : std::min(h, 32);
    const int maxTop = s.height() < verticalKeep ? s.top() : s.bottom() - verticalKeep + 1;
    const int top = std::min(maxTop, std::max(r.top(), s.top()));
    return r.translated(left - r.left(), top - r.top());
}

QRect roomyDecoration(const QRect& current, const QRect& needed) {
    if (current.contains(needed))
        return current;
    const int x = needed.width() / 8;
    const int y = needed.height() / 8;
    return needed.adjusted(-x, -y, x, y);
}

QRegion pinFrameRepaint(const QRect& pinWas, const QRect& barWas, const QRect& pin,
                        const QRect& bar) {
    const auto margin = [](const QRect& r) { return r.adjusted(-64, -64, 64, 64); };
    // The frame paints nothing further than its corners' radius inside the image.
    const QRect inside = pinWas.adjusted(8, 8, -8, -8).intersected(pin.adjusted(8, 8, -8, -8));
    QRegion region = QRegion(margin(pinWas)).united(margin(pin));
    if (inside.isValid())
        region -= QRegion(inside);
    // Added after the subtraction, because the bar can lie over the image and its old and new
    // places must still be repainted.
    for (const QRect& b : {barWas, bar}) {
        if (!b.isNull())
            region += margin(b);
    }
    return region;
}

} // namespace sorvani::ui
