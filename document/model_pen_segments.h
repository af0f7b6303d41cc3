#pragma once

// The body of visitPenSegments; included at the end of document/model.h.

#include <numeric>
#include <optional>

namespace sorvani {

namespace detail {

inline Point penMidpoint(Point a, Point b) {
    return {std::midpoint(a.x, b.x), std::midpoint(a.y, b.y)};
}

inline bool samePenPoint(Point a, Point b) {
    return a.x == b.x && a.y == b.y;
}

// Walks the smoothed stroke and stops as soon as `visitor` returns false, so a hit test need
// not finish a long stroke once a piece is hit. Returns false when stopped early.
template <typename Visitor>
bool walkPenSegments(const Annotation& mark, Visitor& visitor) {
    const std::vector<Point>& points = mark.points;
    const std::size_t count = points.size();
    if (mark.type != Tool::Pen || count < 2)
        return true;

    Point current = points[0];
    const auto lineTo = [&](Point to) {
        const PenSegment segment{false, current, to, to};
        current = to;
        return static_cast<bool>(visitor(segment));
    };
    const auto quadraticTo = [&](Point control, Point to) {
        const PenSegment segment{true, current, control, to};
        current = to;
        return static_cast<bool>(visitor(segment));
    };

    const std::vector<std::uint8_t>& flags = mark.penFlags;
    if (flags.size() == count) {
        const auto cornerAt = [&](std::size_t index) {
            const std::optional<PenCornerTransition> transition = penCornerTransition(mark, index);
            if (!transition)
                return lineTo(points[index]);
            if (!samePenPoint(current, transition->entry) && !lineTo(transition->entry))
                return false;
            return quadraticTo(points[index], transition->exit);
        };
        std::optional<RoundedPenTurn> turn = nextRoundedPenTurn(mark, 1);
        std::size_t index = 1;
        bool afterTurn = false;
        while (count > 2 && index + 1 < count) {
            if (turn && index >= turn->entryIndex) {
                // The next turn is searched from the sample after the last exit, so a corner
                // sitting on that exit belongs to neither turn; without this the stroke would
                // cut straight past it.
                if (afterTurn && index == turn->entryIndex && flags[index] == 2 && !cornerAt(index))
                    return false;
                if (!samePenPoint(current, turn->entry) && !lineTo(turn->entry))
                    return false;
                if (!quadraticTo(turn->apex, turn->exit))
                    return false;
                index = turn->exitIndex;
                turn = nextRoundedPenTurn(mark, turn->exitIndex + 1);
                afterTurn = true;
                continue;
            }
            afterTurn = false;
            if (flags[index] == 2) {
                if (!cornerAt(index))
                    return false;
            } else if (flags[index] == 0) {
                if (!quadraticTo(points[index], penMidpoint(points[index], points[index + 1])))
                    return false;
            } else if (!lineTo(points[index])) {
                return false;
            }
            ++index;
        }
    } else {
        for (std::size_t index = 1; index + 1 < count; ++index) {
            const bool corner = isPenCorner(points[index - 1], points[index], points[index + 1]);
            const bool going =
                corner ? lineTo(points[index])
                       : quadraticTo(points[index], penMidpoint(points[index], points[index + 1]));
            if (!going)
                return false;
        }
    }
    return lineTo(points[count - 1]);
}

} // namespace detail

template <typename Visitor>
void visitPenSegments(const Annotation& mark, Visitor&& visitor) {
    const auto everyPiece = [&visitor](const PenSegment& segment) {
        visitor(segment);
        return true;
    };
    detail::walkPenSegments(mark, everyPiece);
}

} // namespace sorvani
