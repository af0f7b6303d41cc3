/*
 * Grows a pen stroke sample by sample, marks its sharp corners, and answers where its smoothed
 * form lies. appendPenSample keeps points and penFlags equally long and flags corners near the end
 * of the stroke; nextRoundedPenTurn later reads those flags to find where a corner is to be
 * rounded. penBounds and penHitTest work on the straight and quadratic pieces of the smoothed
 * stroke instead of the raw samples. Limits given in display pixels are divided by the mark's
 * scale to get document units, so the scale has to be positive and finite.
 */
#include "document/model.h"

#include "document/model_private.h"

#include <algorithm>
#include <cmath>

namespace sorvani {

namespace {

// Every local search along a stroke is bounded, so a long stroke costs linear time.
constexpr std::size_t kNeighbourSegmentLimit = 64;
constexpr std::size_t kClusterSampleLimit = 32;
// Limits both the room measured around an apex and the walks that place entry and exit, so the two
// cover the same stretch of path.
constexpr std::size_t kRoomSegmentLimit = 64;

constexpr std::uint8_t kOrdinaryFlag = 0;
// The corner update in appendPenSample skips samples with this flag, and nextRoundedPenTurn does
// not search past them for a cluster or for room.
constexpr std::uint8_t kHardFlag = 1;
constexpr std::uint8_t kCornerFlag = 2;

bool positiveFinite(double value) {
    return std::isfinite(value) && value > 0.0;
}

long double distanceBetween(Point a, Point b) {
    return std::hypot(static_cast<long double>(b.x) - a.x, static_cast<long double>(b.y) - a.y);
}

// std::lerp returns the end points exactly at 0 and 1, so a cut that falls on a sample reproduces
// its coordinates.
Point lerpPoint(Point from, Point to, double parameter) {
    return {std::lerp(from.x, to.x, parameter), std::lerp(from.y, to.y, parameter)};
}

// The directions into and out of `at`, with their lengths; empty when either has no length.
struct Turn {
    long double inX, inY, outX, outY, inLength, outLength;
};

std::optional<Turn> turnAt(Point before, Point at, Point after) {
    Turn turn;
    turn.inX = static_cast<long double>(at.x) - before.x;
    turn.inY = static_cast<long double>(at.y) - before.y;
    turn.outX = static_cast<long double>(after.x) - at.x;
    turn.outY = static_cast<long double>(after.y) - at.y;
    turn.inLength = std::hypot(turn.inX, turn.inY);
    turn.outLength = std::hypot(turn.outX, turn.outY);
    // The negated comparison also catches a NaN length, which `<= 0` would let through.
    if (!(turn.inLength > 0.0L) || !(turn.outLength > 0.0L))
        return std::nullopt;
    return turn;
}

// Cosine of the turn as the corner test takes it: the dot product of the unit directions.
std::optional<long double> turnCosine(Point before, Point at, Point after) {
    // 1 means straight on, 0 a right angle and -1 a full reversal. For (0,0), (10,0), (10,10) the
    // directions are (1,0) and (0,1), giving 0.
    const std::optional<Turn> turn = turnAt(before, at, after);
    if (!turn)
        return std::nullopt;
    return (turn->inX / turn->inLength) * (turn->outX / turn->outLength) +
           (turn->inY / turn->inLength) * (turn->outY / turn->outLength);
}

// The same cosine in the form the corner cluster compares, (u . v) / (|u| |v|).
std::optional<long double> clusterCosine(Point before, Point at, Point after) {
    const std::optional<Turn> turn = turnAt(before, at, after);
    if (!turn)
        return std::nullopt;
    // Rounding can differ in the last bits from turnCosine, so exchanging the two could pick
    // another apex among nearly equal corners.
    return (turn->inX * turn->outX + turn->inY * turn->outY) / (turn->inLength * turn->outLength);
}

// Flag of sample `index` from the path 3 display pixels before and after it.
std::uint8_t cornerFlag(const std::vector<Point>& points, std::size_t index, double scale) {
    // Measures along the path instead of taking adjacent samples, so tiny jitter between close
    // samples does not count as a corner. At scale 2 the reach is 1.5 document units.
    const long double reach = 3.0L / scale;
    const std::optional<Point> previous = penNeighbour(points, index, false, reach);
    const std::optional<Point> next = penNeighbour(points, index, true, reach);
    // Too close to an end of the stroke to judge. Near the growing end this may change, which is
    // why appendPenSample examines such samples again.
    if (!previous || !next)
        return kOrdinaryFlag;
    const std::optional<long double> cosine = turnCosine(*previous, points[index], *next);
    return cosine && *cosine <= 0.5L ? kCornerFlag : kOrdinaryFlag;
}

bool samePoint(Point a, Point b) {
    return a.x == b.x && a.y == b.y;
}

} // namespace

// A cosine of at most 0.5 is a turn of 60 degrees or more. A point equal to its neighbour has no
// direction and is not a corner.
bool isPenCorner(Point a, Point b, Point c) {
    const std::optional<long double> cosine = turnCosine(a, b, c);
    return cosine && *cosine <= 0.5L;
}

// Walks `distance` along the stroke and interpolates inside the segment where it runs out. With
// samples at x = 0, 2 and 5, going 3 forward from the first uses up 2, then takes a third of the
// next segment and returns x = 3. The result is empty if the stroke ends first, a length is not
// finite or the segment limit is reached.
std::optional<Point> penNeighbour(const std::vector<Point>& points, std::size_t index, bool forward,
                                  long double distance) {
    if (index >= points.size())
        return std::nullopt;
    long double remaining = distance;
    std::size_t current = index;
    for (std::size_t walked = 0; walked < kNeighbourSegmentLimit; ++walked) {
        if (forward ? current + 1 >= points.size() : current == 0)
            return std::nullopt;
        const std::size_t next = forward ? current + 1 : current - 1;
        const long double length = distanceBetween(points[current], points[next]);
        if (!std::isfinite(length))
            return std::nullopt;
        // The second test keeps a zero-length segment from causing a division by zero when nothing
        // remains to be walked.
        if (length >= remaining && length > 0.0L)
            return lerpPoint(points[current], points[next],
                             static_cast<double>(remaining / length));
        remaining -= length;
        current = next;
    }
    return std::nullopt;
}

std::optional<PenCornerTransition> penCornerTransition(const Annotation& mark, std::size_t index) {
    const std::vector<Point>& points = mark.points;
    if (index < 1 || index + 1 >= points.size() || !positiveFinite(mark.scale))
        return std::nullopt;
    const long double lengthIn = distanceBetween(points[index - 1], points[index]);
    const long double lengthOut = distanceBetween(points[index + 1], points[index]);
    if (!(lengthIn > 0.0L) || !(lengthOut > 0.0L) || !std::isfinite(lengthIn) ||
        !std::isfinite(lengthOut))
        return std::nullopt;
    // The quarter limit keeps the cuts of two corners sharing a segment apart, as together they
    // take at most half of it. At scale 1 with lengths 10 and 2 the cut is min(1.25, 2.5, 0.5) =
    // 0.5.
    const long double cut = std::min({1.25L / mark.scale, 0.25L * lengthIn, 0.25L * lengthOut});
    return PenCornerTransition{
        lerpPoint(points[index], points[index - 1], static_cast<double>(cut / lengthIn)),
        lerpPoint(points[index], points[index + 1], static_cast<double>(cut / lengthOut))};
}

// Finds the first corner at or after `from` that can be rounded, and returns its apex with entry
// and exit points at equal path distance on both sides. Empty when none is left or when the flags
// do not match the points.
std::optional<RoundedPenTurn> nextRoundedPenTurn(const Annotation& mark, std::size_t from) {
    const std::vector<Point>& points = mark.points;
    const std::vector<std::uint8_t>& flags = mark.penFlags;
    const std::size_t count = points.size();
    if (count < 3 || flags.size() != count || !positiveFinite(mark.scale))
        return std::nullopt;
    // The first and last samples have a neighbour on one side only, so the search runs from 1 to
    // count - 2.
    std::size_t start = from == 0 ? 1 : from;
    if (start > count - 2)
        return std::nullopt;
    // The entry point may not reach back past this sample.
    const std::size_t lower = start - 1;
    const long double scale = mark.scale;
    const long double largestRadius = 8.0L / scale;
    const long double clusterReach = 3.0L / scale;
    // Twice the largest radius: the radius is at most half the room, so measuring further would
    // not change it.
    const long double roomReach = 16.0L / scale;
    const std::size_t last = count - 1;

    // Repeats only when a corner has no room; the search then restarts after that apex, so it
    // moves forward and ends.
    while (true) {
        while (start + 1 < count && flags[start] != kCornerFlag)
            ++start;
        if (start + 1 >= count)
            return std::nullopt;

        // The sharpest corner of the cluster within 3 display pixels becomes the apex.
        std::size_t apex = start;
        // Starting at 1 with a strict comparison, the first of equally sharp corners wins, and if
        // none can be measured the first flagged sample stays the apex.
        long double bestCosine = 1.0L;
        long double pathLength = 0.0L;
        for (std::size_t sample = start; pathLength <= clusterReach;) {
            if (flags[sample] == kHardFlag)
                break;
            if (flags[sample] == kCornerFlag) {
                const std::optional<Point> previous =
                    penNeighbour(points, sample, false, clusterReach);
                const std::optional<Point> next = penNeighbour(points, sample, true, clusterReach);
                if (previous && next) {
                    const std::optional<long double> cosine =
                        clusterCosine(*previous, points[sample], *next);
                    if (cosine && *cosine < bestCosine) {
                        apex = sample;
                        bestCosine = *cosine;
                    }
                }
            }
            if (sample + 1 == last)
                break;
            pathLength += distanceBetween(points[sample], points[sample + 1]);
            // Many samples can crowd into 3 pixels, so the count is limited as well as the length.
            if (sample + 1 >= start + kClusterSampleLimit)
                break;
            ++sample;
        }

        // Path length available before the apex. The segment leading to a hard sample still
        // counts; the ones beyond it do not.
        long double roomBefore = 0.0L;
        if (apex > lower) {
            std::size_t sample = apex;
            for (std::size_t added = 0;;) {
                const long double length = distanceBetween(points[sample], points[sample - 1]);
                if (!std::isfinite(length))
                    break;
                roomBefore += length;
                ++added;
                if (flags[sample - 1] == kHardFlag || added == kRoomSegmentLimit ||
                    roomBefore >= roomReach || sample - 1 <= lower)
                    break;
                --sample;
            }
        }

        // The same measure after the apex, ending at the last sample at the latest.
        long double roomAfter = 0.0L;
        {
            std::size_t sample = apex;
            for (std::size_t added = 0; roomAfter < roomReach;) {
                if (sample + 1 > last)
                    break;
                const long double length = distanceBetween(points[sample + 1], points[sample]);
                if (!std::isfinite(length))
                    break;
                roomAfter += length;
                ++added;
                if (flags[sample + 1] == kHardFlag || added == kRoomSegmentLimit)
                    break;
                ++sample;
            }
        }

        // With a room of 10 before, 30 after and scale 1, the radius is min(8, 5, 15) = 5.
        const long double radius = std::min({largestRadius, roomBefore * 0.5L, roomAfter * 0.5L});
        // No room on one side, for example because the neighbouring sample lies on the same spot
        // or at a distance that is not finite.
        if (!(radius > 0.0L)) {
            start = apex + 1;
            continue;
        }

        RoundedPenTurn turn;
        turn.apex = points[apex];
        long double remaining = radius;
        // Walks `radius` back from the apex. With samples at x = 0, 7, 10, the apex at 10 and
        // radius 5, the first segment uses 3 and the remaining 2 fall inside the next, so the
        // entry is x = 5 and entryIndex is 0, the sample just before it.
        for (std::size_t sample = apex - 1, walked = 1;; --sample, ++walked) {
            const long double length = distanceBetween(points[sample + 1], points[sample]);
            if (length >= remaining && length > 0.0L) {
                turn.entry = lerpPoint(points[sample + 1], points[sample],
                                       static_cast<double>(remaining / length));
                turn.entryIndex = sample;
                break;
            }
            remaining -= length;
            // Stops on the sample itself if the limit comes first; this also keeps the index from
            // dropping below zero.
            if (walked == kRoomSegmentLimit || sample <= lower) {
                turn.entry = points[sample];
                turn.entryIndex = sample;
                break;
            }
        }
        remaining = radius;
        // Same walk forward. exitIndex is the sample at or after the exit, so the samples strictly
        // between the two indices lie inside the turn.
        for (std::size_t sample = apex + 1, walked = 1;; ++sample, ++walked) {
            const long double length = distanceBetween(points[sample - 1], points[sample]);
            if (length >= remaining && length > 0.0L) {
                turn.exit = lerpPoint(points[sample - 1], points[sample],
                                      static_cast<double>(remaining / length));
                turn.exitIndex = sample;
                break;
            }
            remaining -= length;
            if (walked == kRoomSegmentLimit || sample == last) {
                turn.exit = points[sample];
                turn.exitIndex = sample;
                break;
            }
        }
        return turn;
    }
}

// Decides whether the point is within `reach` of a quadratic curve by halving the curve until each
// part is clearly near, clearly far or nearly straight. The curve stays inside the box around its
// three defining points, so a point outside that box widened by `reach` is a miss at once.
bool quadraticHit(Point point, Point from, Point control, Point to, double reach, unsigned depth) {
    const double left = std::min({from.x, control.x, to.x});
    const double right = std::max({from.x, control.x, to.x});
    const double top = std::min({from.y, control.y, to.y});
    const double bottom = std::max({from.y, control.y, to.y});
    if (point.x < left - reach || point.x > right + reach || point.y < top - reach ||
        point.y > bottom + reach)
        return false;
    const Point chordMiddle{std::midpoint(from.x, to.x), std::midpoint(from.y, to.y)};
    // The curve never strays from its chord by more than half the control point's offset.
    const double bulge = static_cast<double>(distanceBetween(control, chordMiddle) * 0.5L);
    const double distance = segmentDistance(point, from, to);
    if (distance > reach + bulge)
        return false;
    // Even at full bulge the curve is close enough, so no further split is needed.
    if (reach >= distance + bulge)
        return true;
    const double tolerance = reach * 1e-6 > 1e-7 ? reach * 1e-6 : 1e-7;
    // Flat enough to be treated as its chord. Each split quarters the bulge, for example from 5 to
    // 1.25, so the depth limit is a backstop.
    if (bulge <= tolerance || depth == 32)
        return reach >= distance;
    const Point firstControl{std::midpoint(from.x, control.x), std::midpoint(from.y, control.y)};
    const Point secondControl{std::midpoint(control.x, to.x), std::midpoint(control.y, to.y)};
    const Point middle{std::midpoint(firstControl.x, secondControl.x),
                       std::midpoint(firstControl.y, secondControl.y)};
    return quadraticHit(point, from, firstControl, middle, reach, depth + 1) ||
           quadraticHit(point, middle, secondControl, to, reach, depth + 1);
}

// Needs at least one point. Adding just the end of each piece is enough, because a piece starts
// where the one before it ended and the first sample is already in.
Rect penBounds(const Annotation& pen) {
    const Point first = pen.points.front();
    double left = first.x;
    double right = first.x;
    double top = first.y;
    double bottom = first.y;
    const auto add = [&](Point point) {
        left = std::min(left, point.x);
        right = std::max(right, point.x);
        top = std::min(top, point.y);
        bottom = std::max(bottom, point.y);
    };
    // A quadratic piece bulges past its ends where its derivative on an axis is zero.
    const auto addExtreme = [&](const PenSegment& piece, double fromValue, double controlValue,
                                double toValue) {
        const long double denominator =
            static_cast<long double>(fromValue) - 2.0L * controlValue + toValue;
        // The axis value changes evenly along the piece, so its extremes are at the ends.
        if (denominator == 0.0L)
            return;
        // For axis values 0, 10, 0 this is (0 - 10) / -20 = 0.5, and the curve there reaches 5,
        // not the control value 10.
        const long double parameter =
            (static_cast<long double>(fromValue) - controlValue) / denominator;
        if (!(parameter > 0.0L && parameter < 1.0L))
            return;
        const auto at = static_cast<double>(parameter);
        add(lerpPoint(lerpPoint(piece.from, piece.control, at),
                      lerpPoint(piece.control, piece.to, at), at));
    };
    visitPenSegments(pen, [&](const PenSegment& piece) {
        add(piece.to);
        if (!piece.quadratic)
            return;
        addExtreme(piece, piece.from.x, piece.control.x, piece.to.x);
        addExtreme(piece, piece.from.y, piece.control.y, piece.to.y);
    });
    return {left, top, right - left, bottom - top};
}

bool penHitTest(const Annotation& pen, Point point, double reach) {
    bool hit = false;
    const auto untilHit = [&](const PenSegment& piece) {
        // Assigned anew for each piece, so the walk has to stop on the false returned after a hit,
        // or a later piece would overwrite it.
        hit = piece.quadratic ? quadraticHit(point, piece.from, piece.control, piece.to, reach, 0)
                              : segmentDistance(point, piece.from, piece.to) <= reach;
        return !hit;
    };
    detail::walkPenSegments(pen, untilHit);
    return hit;
}

bool appendPenSample(Annotation& mark, Point sample) {
    std::vector<Point>& points = mark.points;
    std::vector<std::uint8_t>& flags = mark.penFlags;
    const std::size_t count = points.size();
    if (mark.type != Tool::Pen || !finite(sample) || !positiveFinite(mark.scale) ||
        count > kMaximumPenSamples)
        return false;

    const long double scale = mark.scale;
    bool merge = false;
    std::size_t firstToExamine = 0;
    // A mark without flags is a stroke just begun, with at most one point; its flags are created
    // further down.
    if (flags.empty()) {
        if (count >= 2)
            return false;
        if (count == 1 && samePoint(points.front(), sample))
            return true;
    } else {
        if (flags.size() != count)
            return false;
        // An exact repeat is accepted without storing anything, since a zero-length step has no
        // direction.
        if (samePoint(points.back(), sample))
            return true;
        if (count >= 2) {
            const long double lastStep =
                distanceBetween(points[count - 2], points[count - 1]) * scale;
            // When the last stored step is shorter than 0.75 display pixels, the new sample
            // replaces its end instead of adding a point. A stroke that is already full can
            // therefore still take a sample this way.
            if (lastStep < 0.75L)
                merge = true;
            else if (count >= kMaximumPenSamples)
                return false;
            // Samples near the end may have become corners: look back 3 display pixels.
            firstToExamine = count - 2;
            // With samples 1 pixel apart the total goes 1, 2, 3 and the search stops at count - 4.
            // Samples further back already had their full 3 pixels of path ahead, so their flags
            // cannot change.
            long double lookedBack = lastStep;
            while (firstToExamine >= 2 && lookedBack < 3.0L) {
                lookedBack +=
                    distanceBetween(points[firstToExamine - 1], points[firstToExamine]) * scale;
                --firstToExamine;
            }
        }
    }

    // Both vectors get their room before either is changed, so running out of memory here leaves
    // the samples and flags as they were and the two lists equally long.
    const std::size_t newCount = merge ? count : count + 1;
    if (points.capacity() < newCount)
        points.reserve(newCount);
    if (flags.capacity() < newCount)
        flags.reserve(newCount);

    if (flags.empty())
        flags.assign(count, kOrdinaryFlag);
    if (merge) {
        points.back() = sample;
        flags.back() = kOrdinaryFlag;
    } else {
        points.push_back(sample);
        flags.push_back(kOrdinaryFlag);
    }

    // The last sample is left out because no path follows it yet. The flag is worked out afresh,
    // so an earlier corner can become ordinary again when a merge moves the end.
    for (std::size_t index = std::max<std::size_t>(firstToExamine, 1); index + 1 < newCount;
         ++index) {
        if (flags[index] != kHardFlag)
            flags[index] = cornerFlag(points, index, mark.scale);
    }
    return true;
}

} // namespace sorvani
