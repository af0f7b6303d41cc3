/*
 * Checks, measures and hit-tests annotations, and works out how a box scales when one of its
 * handles is dragged. An annotation passes through layers: strokeValid() vets scale, width and pen
 * flags, bounds() boxes the points, inkBounds() adds the arrow head and half the stroke, and
 * hitTest() rejects against that box before measuring distances. Pen strokes leave this path for
 * penBounds() and penHitTest(). Failure is reported through the result, as false, an empty
 * optional or a rectangle that fails valid(), so callers must test before using a value. The
 * functions keep no state between calls.
 */
#include "document/model.h"

#include "document/model_private.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvani {

namespace {

// Applies to the width after division by the annotation's scale, not to the width stored in the
// style.
constexpr double kMaximumStrokeWidth = 65536.0;

bool unitInterval(double value) {
    return std::isfinite(value) && value >= 0.0 && value <= 1.0;
}

bool validColor(const Color& color) {
    return unitInterval(color.r) && unitInterval(color.g) && unitInterval(color.b) &&
           unitInterval(color.a);
}

bool positiveFinite(double value) {
    return std::isfinite(value) && value > 0.0;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool wellFormedUtf8(const std::string& text) {
    const std::size_t size = text.size();
    std::size_t index = 0;
    while (index < size) {
        const auto lead = static_cast<unsigned char>(text[index]);
        if (lead < 0x80) {
            ++index;
            continue;
        }
        std::size_t continuationCount = 0;
        std::uint32_t codePoint = 0;
        std::uint32_t smallest = 0;
        // 0xC0 and 0xC1 are left out because they could only begin overlong forms, and leads above
        // 0xF4 would pass U+10FFFF. A stray continuation byte also ends in the final else.
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuationCount = 1;
            codePoint = lead & 0x1Fu;
            // The lowest code point that really needs this many bytes; a decoded value below it is
            // an overlong form.
            smallest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuationCount = 2;
            codePoint = lead & 0x0Fu;
            smallest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuationCount = 3;
            codePoint = lead & 0x07u;
            smallest = 0x10000;
        } else {
            return false;
        }
        // Bytes left after the lead. The subtraction cannot wrap, because index is below size
        // here.
        if (size - index - 1 < continuationCount)
            return false;
        for (std::size_t offset = 1; offset <= continuationCount; ++offset) {
            const auto continuation = static_cast<unsigned char>(text[index + offset]);
            if (continuation < 0x80 || continuation > 0xBF)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            codePoint = (codePoint << 6) | (continuation & 0x3Fu);
        }
        // Catches what the byte ranges let through: E0 80 80 decodes to 0, below 0x800, ED A0 80
        // to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
        if (codePoint < smallest || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        index += continuationCount + 1;
    }
    return true;
}

// Needs at least one point, as the first one seeds all four edges.
Rect boxOfPoints(const std::vector<Point>& points) {
    double left = points.front().x;
    double top = points.front().y;
    double right = left;
    double bottom = top;
    for (const Point& point : points) {
        left = std::min(left, point.x);
        top = std::min(top, point.y);
        right = std::max(right, point.x);
        bottom = std::max(bottom, point.y);
    }
    return {left, top, right - left, bottom - top};
}

void growToHold(Rect& box, Point point) {
    // The far edges are worked out before x and y move, since they depend on the old origin. A box
    // at x 10 of width 5 that takes in x 8 keeps its right edge at 15 and becomes 7 wide.
    const double right = std::max(box.x + box.width, point.x);
    const double bottom = std::max(box.y + box.height, point.y);
    box.x = std::min(box.x, point.x);
    box.y = std::min(box.y, point.y);
    box.width = right - box.x;
    box.height = bottom - box.y;
}

long double pointDistance(Point a, Point b) {
    return std::hypot(static_cast<long double>(a.x) - b.x, static_cast<long double>(a.y) - b.y);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Value types and byte accounting

Rect Rect::normalized() const {
    // The origin moves while the size is still negative, and the sign flips afterwards: x 10 with
    // width -4 becomes x 6 with width 4.
    Rect result = *this;
    if (result.width < 0.0) {
        result.x = result.x + result.width;
        result.width = -result.width;
    }
    if (result.height < 0.0) {
        result.y = result.y + result.height;
        result.height = -result.height;
    }
    return result;
}

bool Rect::valid() const {
    // The far edges are tested as well, because two finite values can add up to infinity, as 1e308
    // + 1e308 does. Zero width or height is allowed.
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height) &&
           width >= 0.0 && height >= 0.0 && std::isfinite(x + width) && std::isfinite(y + height);
}

bool Rect::contains(Point point) const {
    if (!valid() || !finite(point))
        return false;
    // All four edges count as inside, so a rectangle of zero size still contains its own corner.
    return x <= point.x && point.x <= x + width && y <= point.y && point.y <= y + height;
}

bool finite(Point point) {
    return std::isfinite(point.x) && std::isfinite(point.y);
}

bool valid(const Style& style) {
    if (!validColor(style.color))
        return false;
    if (style.background && !validColor(*style.background))
        return false;
    // Every size is checked whatever the tool, as a style does not know which tool it belongs to.
    // Opacity may be zero; the sizes may not.
    return positiveFinite(style.width) && unitInterval(style.opacity) &&
           positiveFinite(style.textSize) && positiveFinite(style.mosaicCell);
}

bool Style::operator==(const Style& other) const {
    if (color != other.color || width != other.width || opacity != other.opacity ||
        textSize != other.textSize || mosaicCell != other.mosaicCell)
        return false;
    if (background.has_value() != other.background.has_value())
        return false;
    // Both sides agree on having a background by now, so two absent ones are equal and two present
    // ones are compared by value.
    return !background || *background == *other.background;
}

Style defaultStyle(Tool tool) {
    Style style;
    style.color = {230.0 / 255.0, 27.0 / 255.0, 27.0 / 255.0, 1.0};
    style.width = 3.0;
    style.opacity = 0.5;
    style.textSize = 28.0;
    style.mosaicCell = 16.0;
    style.background.reset();
    // Overrides only what differs from the common defaults set above.
    if (tool == Tool::Highlighter) {
        style.color = {1.0, 230.0 / 255.0, 0.0, 1.0};
        style.opacity = 1.0;
    } else if (tool == Tool::NumberedMarker) {
        style.textSize = 24.0;
    }
    return style;
}

// Decides whether width is divided by scale, and so also which tools get the width limit and the
// widened ink box. A new tool must be placed here deliberately; a value outside the enumeration
// gives false.
bool usesStrokeWidth(Tool tool) {
    switch (tool) {
    case Tool::Rectangle:
    case Tool::Ellipse:
    case Tool::Line:
    case Tool::Arrow:
    case Tool::Pen:
        return true;
    case Tool::None:
    case Tool::Highlighter:
    case Tool::Text:
    case Tool::Mosaic:
    case Tool::NumberedMarker:
        return false;
    }
    return false;
}

std::uint64_t addResourceBytes(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    // An unsigned sum that overflows wraps to less than either operand. The saturated value
    // replaces it, so a huge total cannot pass for a small one.
    return sum < a ? kSaturatedBytes : sum;
}

std::uint64_t multiplyResourceBytes(std::uint64_t a, std::uint64_t b) {
    if (a == 0)
        return 0;
    // 128 bits hold the product of any two 64-bit values, so a non-zero upper half means overflow:
    // 2^32 * 2^32 leaves 1 there.
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    if ((product >> 64) != 0)
        return kSaturatedBytes;
    return static_cast<std::uint64_t>(product);
}

// ---------------------------------------------------------------------------------------------
// Annotation geometry

double Annotation::effectiveWidth() const {
    // A stroke width of 3 at scale 2 gives 1.5. Scale is not tested here; strokeValid() does that.
    return usesStrokeWidth(type) ? style.width / scale : style.width;
}

bool Annotation::strokeValid() const {
    // Required of all tools, even those whose width ignores the scale.
    if (!positiveFinite(scale))
        return false;
    if (!usesStrokeWidth(type))
        return penFlags.empty();
    const double widthInUnits = style.width / scale;
    // Two positive finite numbers can still divide to zero or infinity, so the quotient is tested
    // again. The limit bites here too: width 3 at scale 0.00001 is 300000 and fails.
    if (!positiveFinite(widthInUnits) || widthInUnits > kMaximumStrokeWidth)
        return false;
    if (type != Tool::Pen)
        return penFlags.empty();
    if (points.size() > kMaximumPenSamples)
        return false;
    if (penFlags.empty())
        return true;
    // Flags are optional, but when present there is one for each sample and the first and last are
    // 0. The size test covers an empty point list as well.
    if (penFlags.size() != points.size() || penFlags.front() != 0 || penFlags.back() != 0)
        return false;
    return std::all_of(penFlags.begin(), penFlags.end(),
                       [](std::uint8_t flag) { return flag <= 2; });
}

bool valid(const Annotation& mark) {
    // Through unsigned, a negative value becomes large and fails the same upper test.
    const auto type = static_cast<unsigned>(mark.type);
    if (type < 1 || type > 9)
        return false;
    if (mark.points.empty() || !valid(mark.style) || !mark.strokeValid())
        return false;
    if (!std::all_of(mark.points.begin(), mark.points.end(),
                     [](Point point) { return finite(point); }))
        return false;
    // Computed after the stroke and point checks, so penBounds() gets finite points and consistent
    // flags from here.
    const Rect box = mark.bounds();
    if (!box.valid() || !wellFormedUtf8(mark.text))
        return false;
    // A pen stroke may have any number of points from one up to the sample limit; the other tools
    // need exactly two.
    if (mark.type == Tool::Pen)
        return true;
    if (mark.points.size() != 2)
        return false;
    if (mark.type == Tool::NumberedMarker) {
        if (mark.number < 1 || mark.number > 999 || !(box.width > 0.0))
            return false;
        // The marker must be square up to a relative tolerance: at a size of 1000 the sides may
        // differ by 0.000001.
        const double larger = std::max(box.width, box.height);
        return std::abs(box.width - box.height) <= 1e-9 * larger;
    }
    return true;
}

std::optional<ArrowHead> Annotation::arrowHead() const {
    if (type != Tool::Arrow || points.size() < 2 || !strokeValid())
        return std::nullopt;
    const Point tip = points.back();
    std::optional<Point> base;
    long double distance = 0.0L;
    // Walks back from the point before the tip to the nearest one that does not coincide with it,
    // because a repeated end point gives no direction. With the last two of three points equal,
    // the first becomes the base.
    for (std::size_t index = points.size() - 1; index-- > 0;) {
        const long double candidate = pointDistance(points[index], tip);
        if (candidate > 0.0L && std::isfinite(candidate)) {
            base = points[index];
            distance = candidate;
            break;
        }
    }
    if (!base)
        return std::nullopt;
    const long double angle = std::atan2(static_cast<long double>(tip.y) - base->y,
                                         static_cast<long double>(tip.x) - base->x);
    // Four stroke widths but at least 10, then at most 60 percent of the distance to the base.
    // Width 3 at scale 1 prefers 12; with the base 15 away the wings are 9 long.
    const long double preferred =
        std::max(4.0L * static_cast<long double>(style.width) / scale, 10.0L);
    const long double length = std::min(preferred, 0.6L * distance);
    const auto wing = [&](long double wingAngle) {
        return Point{static_cast<double>(tip.x - length * std::cos(wingAngle)),
                     static_cast<double>(tip.y - length * std::sin(wingAngle))};
    };
    return ArrowHead{wing(angle - 0.5L), tip, wing(angle + 0.5L)};
}

Rect Annotation::bounds() const {
    // No points give a zero rectangle, which is valid. Non-finite points give NaN below, so that
    // valid() fails for the caller.
    if (points.empty())
        return {};
    if (!std::all_of(points.begin(), points.end(), [](Point point) { return finite(point); }))
        return {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0, 0.0};
    if (type == Tool::Pen)
        return penBounds(*this);
    return boxOfPoints(points);
}

Rect Annotation::inkBounds() const {
    Rect box = bounds();
    if (!box.valid() || !usesStrokeWidth(type) || !strokeValid())
        return box;
    // The head is added before the widening, so that half a stroke surrounds its wings too.
    if (const std::optional<ArrowHead> head = arrowHead()) {
        growToHold(box, head->wing1);
        growToHold(box, head->tip);
        growToHold(box, head->wing2);
    }
    // A box at 10, 10 of 20 by 5 with width 4 at scale 1 becomes 8, 8 of 24 by 9.
    const double half = style.width / scale * 0.5;
    box.x -= half;
    box.y -= half;
    box.width += 2.0 * half;
    box.height += 2.0 * half;
    return box;
}

double segmentDistance(Point point, Point from, Point to) {
    const long double dx = static_cast<long double>(to.x) - from.x;
    const long double dy = static_cast<long double>(to.y) - from.y;
    const long double length = std::hypot(dx, dy);
    // A segment without length has no direction to divide by, so it is measured as a point.
    if (length == 0.0L)
        return std::hypot(point.x - from.x, point.y - from.y);
    if (!std::isfinite(length))
        return std::numeric_limits<double>::infinity();
    const long double unitX = dx / length;
    const long double unitY = dy / length;
    const long double offsetX = static_cast<long double>(point.x) - from.x;
    const long double offsetY = static_cast<long double>(point.y) - from.y;
    // Projects the point onto the segment and stops at its ends. On the segment from (0, 0) to
    // (10, 0), the point (3, 4) lies 4 away, while (13, 4) is held at 10 along and lies 5 away.
    const long double along = std::clamp(unitX * offsetX + unitY * offsetY, 0.0L, length);
    return static_cast<double>(std::hypot(offsetX - unitX * along, offsetY - unitY * along));
}

bool Annotation::hitTest(Point point, double tolerance) const {
    if (!finite(point) || !std::isfinite(tolerance) || tolerance < 0.0 || points.empty() ||
        !valid(style) || !strokeValid())
        return false;
    const Rect ink = inkBounds();
    if (!ink.valid())
        return false;
    // The larger of half the stroke and the tolerance, not their sum: width 3 with tolerance 4
    // reaches 4.
    const double reach =
        usesStrokeWidth(type) ? std::max(style.width / scale * 0.5, tolerance) : tolerance;
    if (point.x < ink.x - tolerance || point.y < ink.y - tolerance ||
        point.x > ink.x + ink.width + tolerance || point.y > ink.y + ink.height + tolerance)
        return false;
    if (static_cast<unsigned>(type) > 9)
        return false;

    const auto withinReachOfOnlyPoint = [&] {
        return pointDistance(point, points.front()) <= static_cast<long double>(reach);
    };
    switch (type) {
    case Tool::Rectangle:
    case Tool::Ellipse:
    case Tool::Highlighter:
    case Tool::Text:
    case Tool::Mosaic:
        // For these tools the box test above is the whole answer, so a rectangle or ellipse is
        // also hit in its interior and corners.
        return true;
    case Tool::Line:
    case Tool::Arrow: {
        if (points.size() == 1)
            return withinReachOfOnlyPoint();
        if (type == Tool::Arrow) {
            // The wings stick out beside the shaft, so they are tested apart from the segments
            // between the points.
            if (const std::optional<ArrowHead> head = arrowHead()) {
                if (segmentDistance(point, head->wing1, head->tip) <= reach ||
                    segmentDistance(point, head->tip, head->wing2) <= reach)
                    return true;
            }
        }
        for (std::size_t index = 1; index < points.size(); ++index) {
            if (segmentDistance(point, points[index - 1], points[index]) <= reach)
                return true;
        }
        return false;
    }
    case Tool::Pen:
        if (points.size() == 1)
            return withinReachOfOnlyPoint();
        return penHitTest(*this, point, reach);
    case Tool::NumberedMarker: {
        // The circle test assumes a square box, which only the full validity check guarantees. A
        // box of 40 with tolerance 3 is hit up to 23 from its centre.
        if (!valid(*this))
            return false;
        const Point centre{ink.x + ink.width * 0.5, ink.y + ink.height * 0.5};
        return pointDistance(point, centre) <=
               static_cast<long double>(std::min(ink.width, ink.height) * 0.5 + tolerance);
    }
    case Tool::None:
        return false;
    }
    return false;
}

Annotation Annotation::moved(Point offset) const {
    // Only the points shift; style, scale, text and pen flags come along unchanged. The result is
    // not validated, so a huge or non-finite offset shows up only in valid().
    Annotation copy = *this;
    for (Point& point : copy.points) {
        point.x += offset.x;
        point.y += offset.y;
    }
    return copy;
}

AnchoredScale anchoredScale(const Rect& box, int handle, Point pointer) {
    AnchoredScale result;
    // The early returns hand back a result whose valid flag was never set here. A flat box is
    // refused because its side handles could leave a zero divisor, and the cast also rejects
    // negative handles.
    if (!box.valid() || box.width == 0.0 || box.height == 0.0 ||
        static_cast<unsigned>(handle) > 7 || !finite(pointer))
        return result;
    struct HandleRule {
        double anchorX; // share of the width from the left edge
        double anchorY; // share of the height from the top edge
        // Share of the resized box that lies left of the anchor, and fractionY the share above it;
        // bounds() uses them to keep the anchor in place.
        double fractionX;
        double fractionY;
        double directionX;
        double directionY;
    };
    // Handles run clockwise from the top left corner. The anchor is the opposite corner or edge
    // middle, and the direction points from it to the handle, with y growing downwards.
    static constexpr HandleRule rules[8] = {
        {1.0, 1.0, 1.0, 1.0, -1.0, -1.0}, {0.5, 1.0, 0.5, 1.0, 0.0, -1.0},
        {0.0, 1.0, 0.0, 1.0, 1.0, -1.0},  {0.0, 0.5, 0.0, 0.5, 1.0, 0.0},
        {0.0, 0.0, 0.0, 0.0, 1.0, 1.0},   {0.5, 0.0, 0.5, 0.0, 0.0, 1.0},
        {1.0, 0.0, 1.0, 0.0, -1.0, 1.0},  {1.0, 0.5, 1.0, 0.5, -1.0, 0.0},
    };
    const HandleRule& rule = rules[handle];
    // Knows the shares 0, 0.5 and 1 only; any other value would be treated as one half.
    const auto edge = [](double start, double extent, double share) {
        if (share == 0.0)
            return start;
        return share == 1.0 ? start + extent : start + extent * 0.5;
    };
    const double anchorX = edge(box.x, box.width, rule.anchorX);
    const double anchorY = edge(box.y, box.height, rule.anchorY);
    const long double towardsHandleX = static_cast<long double>(rule.directionX) * box.width;
    const long double towardsHandleY = static_cast<long double>(rule.directionY) * box.height;
    const long double offsetX = static_cast<long double>(pointer.x) - anchorX;
    const long double offsetY = static_cast<long double>(pointer.y) - anchorY;
    // Projects the pointer onto the line from anchor to handle, with 1 at the handle itself. For a
    // box of 100 by 50 at the origin, handle 4 and pointer (200, 100) give 25000 / 12500 = 2. A
    // pointer beyond the anchor gives a negative scale.
    const long double scale = (offsetX * towardsHandleX + offsetY * towardsHandleY) /
                              (towardsHandleX * towardsHandleX + towardsHandleY * towardsHandleY);
    // A factor too large for a double would make the caller's new size infinite.
    const auto roundedScale = static_cast<double>(scale);
    if (!std::isfinite(scale) || !std::isfinite(roundedScale))
        return result;
    result.anchorX = anchorX;
    result.anchorY = anchorY;
    result.fractionX = rule.fractionX;
    result.fractionY = rule.fractionY;
    result.scale = roundedScale;
    result.valid = true;
    return result;
}

Rect AnchoredScale::bounds(double width, double height) const {
    // Places a box of the new size around the fixed anchor: handle 0 of that same box anchors at
    // (100, 50), so a size of 200 by 100 starts at (-100, -50).
    return {anchorX - fractionX * width, anchorY - fractionY * height, width, height};
}

} // namespace sorvani
