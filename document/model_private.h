#pragma once

// Helpers of the annotation model shared by its source files; not part of the model's interface.

#include "document/model.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace sorvani {

// The longest pen stroke a mark may hold.
inline constexpr std::size_t kMaximumPenSamples = 1000000;

// Both coordinates are neither infinite nor NaN.
bool finite(Point point);

// Every colour component within 0..1 and every size finite and positive.
bool valid(const Style& style);

// Whole-mark validity: what a document's content demands of each of its marks.
bool valid(const Annotation& mark);

// Distance from point to the segment from..to, in extended precision; +infinity when the
// segment is infinitely long.
double segmentDistance(Point point, Point from, Point to);

// The point `distance` along the polyline from sample `index`, walking at most 64 segments
// towards higher indices (forward) or lower ones.
std::optional<Point> penNeighbour(const std::vector<Point>& points, std::size_t index, bool forward,
                                  long double distance);

// Whether point lies within reach of the quadratic curve from..control..to.
bool quadraticHit(Point point, Point from, Point control, Point to, double reach, unsigned depth);

// The exact box of a pen's smoothed stroke; the caller has checked that the samples are finite.
Rect penBounds(const Annotation& pen);

// Whether point lies within reach of a pen stroke of at least two samples.
bool penHitTest(const Annotation& pen, Point point, double reach);

} // namespace sorvani
