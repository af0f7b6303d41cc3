#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvani {

// ---------------------------------------------------------------------------------------------
// Value types and byte accounting

struct Point {
    double x = 0.0;
    double y = 0.0;
};

// Covers x..x+width by y..y+height; extents may be negative while a gesture draws it.
struct Rect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;

    Rect normalized() const;
    // All parts and both far edges finite, extents not negative.
    bool valid() const;
    // Inclusive on all four edges; false for an invalid rectangle.
    bool contains(Point point) const;
};

struct Color {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    double a = 1.0;
};

enum class Tool : int {
    None = 0,
    Rectangle = 1,
    Ellipse = 2,
    Line = 3,
    Arrow = 4,
    Highlighter = 5,
    Pen = 6,
    Text = 7,
    Mosaic = 8,
    NumberedMarker = 9,
};

struct Style {
    Color color;
    double width = 3.0;
    double opacity = 0.5;
    double textSize = 28.0;
    double mosaicCell = 16.0;
    std::optional<Color> background;

    bool operator==(const Style& other) const;
};

enum class Origin : int {
    ScreenCapture = 0,
    ClipboardImage = 1,
    ImageFile = 2,
};

// Byte estimates saturate here: a saturated estimate exceeds every budget.
inline constexpr std::uint64_t kSaturatedBytes = UINT64_MAX;

Style defaultStyle(Tool tool);
bool usesStrokeWidth(Tool tool);
std::uint64_t addResourceBytes(std::uint64_t a, std::uint64_t b);
std::uint64_t multiplyResourceBytes(std::uint64_t a, std::uint64_t b);

// ---------------------------------------------------------------------------------------------
// Annotation geometry

struct ArrowHead {
    Point wing1;
    Point tip;
    Point wing2;
};

struct AnchoredScale {
    double anchorX = 0.0;
    double anchorY = 0.0;
    double fractionX = 0.0;
    double fractionY = 0.0;
    double scale = 1.0;
    bool valid = false;

    // The box of the given size that keeps the anchor at its fractional position.
    Rect bounds(double width, double height) const;
};

struct Annotation {
    std::uint64_t id = 0;
    Tool type = Tool::None;
    std::vector<Point> points;
    Style style;
    std::string text;
    int number = 0;
    double scale = 1.0;
    std::vector<std::uint8_t> penFlags;

    // Stroke width in document units for the stroke tools, the style's width otherwise.
    double effectiveWidth() const;
    bool strokeValid() const;
    std::optional<ArrowHead> arrowHead() const;
    // The box of the geometry (for a pen, of its smoothed stroke); {NaN, 0, 0, 0} for a
    // non-finite point.
    Rect bounds() const;
    // The box of the painted ink: bounds plus the arrow head and half the stroke width.
    Rect inkBounds() const;
    // Whether the point picks the mark; tolerance in document units.
    bool hitTest(Point point, double tolerance) const;
    Annotation moved(Point offset) const;
};

// Resize about the handle opposite `handle` (0 top-left, clockwise to 7 left middle).
AnchoredScale anchoredScale(const Rect& box, int handle, Point pointer);

// ---------------------------------------------------------------------------------------------
// Pen strokes and sampling

struct PenSegment {
    bool quadratic = false;
    Point from;
    Point control;
    Point to;
};

struct PenCornerTransition {
    Point entry;
    Point exit;
};

struct RoundedPenTurn {
    std::size_t entryIndex = 0;
    std::size_t exitIndex = 0;
    Point entry;
    Point apex;
    Point exit;
};

bool isPenCorner(Point a, Point b, Point c);
std::optional<PenCornerTransition> penCornerTransition(const Annotation& mark, std::size_t index);
std::optional<RoundedPenTurn> nextRoundedPenTurn(const Annotation& mark, std::size_t from);

// Calls visitor(const PenSegment&) once per piece of the smoothed stroke, in order.
template <typename Visitor>
void visitPenSegments(const Annotation& mark, Visitor&& visitor);

// Adds one pointer sample to a pen mark and updates the corner flags near the end of the
// stroke. False when refused, and the mark is then unchanged.
bool appendPenSample(Annotation& mark, Point sample);

// ---------------------------------------------------------------------------------------------
// Content and document

} // namespace sorvani

// Template bodies follow the declarations they need.
#include "document/model_pen_segments.h"
