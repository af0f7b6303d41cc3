/*
 * Checks how a freehand pen stroke is recorded and how its samples become a smooth outline. On the
 * recording side, appendPenSample adds, merges or refuses samples and marks corners in penFlags,
 * where 2 is a corner, 1 a hard sample and 0 neither. On the outline side, visitPenSegments turns
 * samples and flags into a chain of lines and quadratic curves, which bounds and hitTest are
 * expected to follow. Distance limits are in display pixels and are divided by the mark's scale to
 * get document units. The tests mostly use small hand-computed strokes, plus long random ones that
 * check the general rules.
 */
#include "document/model.h"
#include "document/model_private.h"

#include <QtTest>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

using sorvani::Annotation;
using sorvani::PenSegment;
using sorvani::Point;
using sorvani::Rect;
using sorvani::Tool;

using Points = std::vector<Point>;
using Flags = std::vector<std::uint8_t>;
using Pieces = std::vector<PenSegment>;

// Qt Test stores the values of data rows in QVariant, so the types used as columns have to be
// registered. The macro must stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(sorvani::Annotation)
Q_DECLARE_METATYPE(sorvani::Point)
Q_DECLARE_METATYPE(Points)
Q_DECLARE_METATYPE(Flags)
Q_DECLARE_METATYPE(Pieces)

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Builds a stroke directly from its parts and does not check that the flags match the points, so
// tests can also create inconsistent marks. Leaving the flags empty gives a stroke without corner
// information.
Annotation pen(Points points, Flags flags = {}, double scale = 1.0, double width = 3.0) {
    Annotation annotation;
    annotation.id = 3;
    annotation.type = Tool::Pen;
    annotation.points = std::move(points);
    annotation.penFlags = std::move(flags);
    annotation.style = sorvani::defaultStyle(Tool::Pen);
    annotation.style.width = width;
    annotation.scale = scale;
    return annotation;
}

// A straight piece repeats its end point as the control point. Comparisons rely on this, because
// they look at the control point of lines as well.
PenSegment line(Point from, Point to) {
    return {false, from, to, to};
}
PenSegment curve(Point from, Point control, Point to) {
    return {true, from, control, to};
}

// Copies the pieces in the order in which they are visited, so a test can check the order and how
// neighbours connect.
Pieces piecesOf(const Annotation& mark) {
    Pieces pieces;
    sorvani::visitPenSegments(mark, [&](const PenSegment& piece) { pieces.push_back(piece); });
    return pieces;
}

// The tolerance is absolute and absorbs rounding in the computed points. A NaN on either side
// makes the comparison false, so an undefined coordinate never counts as near.
bool near(Point left, Point right) {
    return std::abs(left.x - right.x) <= 1e-9 && std::abs(left.y - right.y) <= 1e-9;
}

// Gives a failing test a readable list of the actual pieces. Lines leave out the control point,
// which adds nothing to their end point.
QByteArray describe(const Pieces& pieces) {
    QByteArray text;
    const auto point = [](Point p) {
        return "(" + QByteArray::number(p.x, 'g', 12) + "," + QByteArray::number(p.y, 'g', 12) +
               ")";
    };
    for (const PenSegment& piece : pieces) {
        text += piece.quadratic ? "Q " + point(piece.from) + point(piece.control) + point(piece.to)
                                : "L " + point(piece.from) + point(piece.to);
        text += "; ";
    }
    return text;
}

bool samePieces(const Pieces& actual, const Pieces& expected) {
    if (actual.size() != expected.size())
        return false;
    for (std::size_t index = 0; index < actual.size(); ++index) {
        const PenSegment& a = actual[index];
        const PenSegment& e = expected[index];
        if (a.quadratic != e.quadratic || !near(a.from, e.from) || !near(a.control, e.control) ||
            !near(a.to, e.to))
            return false;
    }
    return true;
}

// Compares exactly and not within a tolerance, because a refused sample must leave the mark
// untouched. NaN differs from itself, so two NaN values are treated as equal here; otherwise the
// row with a NaN scale would fail even when nothing changed. The id and style are not compared.
bool sameMark(const Annotation& left, const Annotation& right) {
    if (left.points.size() != right.points.size() || left.penFlags != right.penFlags ||
        left.type != right.type ||
        !(left.scale == right.scale || (std::isnan(left.scale) && std::isnan(right.scale))))
        return false;
    for (std::size_t index = 0; index < left.points.size(); ++index) {
        const Point a = left.points[index];
        const Point b = right.points[index];
        const bool sameX = a.x == b.x || (std::isnan(a.x) && std::isnan(b.x));
        const bool sameY = a.y == b.y || (std::isnan(a.y) && std::isnan(b.y));
        if (!sameX || !sameY)
            return false;
    }
    return true;
}

// A stroke drawn sample by sample, as the editor does.
Annotation drawn(const Points& samples, double scale = 1.0) {
    Annotation mark = pen({}, {}, scale);
    for (const Point& sample : samples) {
        // A refusal throws, so a test that expects a drawable path stops here and does not go on
        // with a shortened stroke.
        if (!sorvani::appendPenSample(mark, sample))
            throw std::logic_error("sample refused");
    }
    return mark;
}

// A straight stroke of `count` samples one unit apart, with flags.
Annotation straightStroke(std::size_t count) {
    // Filled directly instead of through appendPenSample, which makes it cheap to build strokes of
    // a million samples and independent of the code under test.
    Annotation mark = pen({}, {});
    mark.points.reserve(count);
    for (std::size_t index = 0; index < count; ++index)
        mark.points.push_back({static_cast<double>(index), 0.0});
    mark.penFlags.assign(count, 0);
    return mark;
}

} // namespace

// The slots fall into two groups: the first reads finished strokes, the second adds samples and
// looks at the flags this produces.
class PenTest : public QObject {
    Q_OBJECT
private slots:
    // The smoothed stroke.
    void strokePieces_data();
    void strokePieces();
    void cornerTest_data();
    void cornerTest();
    void neighbourWalk_data();
    void neighbourWalk();
    void cornerTransitionCutsAQuarterAtMost();
    void cornerTransitionNeedsNeighbours();
    void roundedTurnOfSingleCorner();
    void roundedTurnNeedsFlagsAndScale();
    void boundsFollowTheCurveNotTheControlPoints();
    void quadraticHit_data();
    void quadraticHit();
    void penHitFollowsTheRoundedStroke();
    void cornerOnATurnExitStaysInTheStroke();
    void visitorExceptionPassesThrough();
    void drawnStrokesChainThroughTheirEnds();

    // Sampling.
    void sampling_data();
    void sampling();
    void refusalLeavesMarkUnchanged_data();
    void refusalLeavesMarkUnchanged();
    void repeatedSampleChangesNothing();
    void fullStrokeStillMergesCloseSamples();
    void hardFlagSurvivesFurtherSamples();
    void cornerAppearsOnceThePathGoesOnThreePixels();
    void reExaminationReachesThreePixelsBack();
    void reExaminationNeverTouchesTheFirstSample();
    void reservesExactlyWhenShort();
};

void PenTest::strokePieces_data() {
    QTest::addColumn<Annotation>("mark");
    QTest::addColumn<Pieces>("expected");
    // Both sides of this corner are 10 units long. The turn takes half of each, so it leaves the
    // first side at (5, 0) and joins the second at (10, 5), with the corner itself as the control
    // point.
    const Points corner{{0, 0}, {10, 0}, {10, 10}};
    QTest::newRow("rounded corner")
        << pen(corner, {0, 2, 0})
        << Pieces{line({0, 0}, {5, 0}), curve({5, 0}, {10, 0}, {10, 5}), line({10, 5}, {10, 10})};
    QTest::newRow("corner without flags")
        << pen(corner) << Pieces{line({0, 0}, {10, 0}), line({10, 0}, {10, 10})};
    // Flags whose number differs from the number of points are ignored as a whole, so this row
    // expects the same sharp corner as the one without flags.
    QTest::newRow("corner with one flag too few")
        << pen(corner, {0, 2}) << Pieces{line({0, 0}, {10, 0}), line({10, 0}, {10, 10})};
    // At a gentle bend the sample becomes the control point and the curve ends halfway to the next
    // sample: between (10, 0) and (20, 1) that is (15, 0.5). The rest is a straight piece to the
    // last sample.
    QTest::newRow("gentle bend without flags")
        << pen({{0, 0}, {10, 0}, {20, 1}})
        << Pieces{curve({0, 0}, {10, 0}, {15, 0.5}), line({15, 0.5}, {20, 1})};
    QTest::newRow("gentle bend with flags")
        << pen({{0, 0}, {10, 0}, {20, 1}}, {0, 0, 0})
        << Pieces{curve({0, 0}, {10, 0}, {15, 0.5}), line({15, 0.5}, {20, 1})};
    QTest::newRow("two samples") << pen({{1, 2}, {3, 4}}, {0, 0}) << Pieces{line({1, 2}, {3, 4})};
    QTest::newRow("two samples without flags")
        << pen({{1, 2}, {3, 4}}) << Pieces{line({1, 2}, {3, 4})};
    // A piece needs two ends, so a single sample yields none. The same empty result is expected
    // for a mark that is not a pen stroke, even if it has enough points.
    QTest::newRow("one sample") << pen({{1, 2}}, {0}) << Pieces{};
    Annotation notPen = pen(corner);
    notPen.type = Tool::Line;
    QTest::newRow("not a pen") << notPen << Pieces{};
    // The same points as the gentle bend, but the middle one is hard. The path must then pass
    // through it exactly, with a straight piece on either side.
    QTest::newRow("hard sample") << pen({{0, 0}, {10, 0}, {20, 1}}, {0, 1, 0})
                                 << Pieces{line({0, 0}, {10, 0}), line({10, 0}, {20, 1})};
    // The second corner sits on the first turn's exit, so only the small transition cuts it.
    QTest::newRow("corner on a turn's exit")
        << pen({{0, 0}, {10, 0}, {10, 10}, {20, 10}}, {0, 2, 2, 0})
        << Pieces{line({0, 0}, {5, 0}), curve({5, 0}, {10, 0}, {10, 5}), line({10, 5}, {10, 8.75}),
                  curve({10, 8.75}, {10, 10}, {11.25, 10}), line({11.25, 10}, {20, 10})};
    // Without a hard sample the turn reaches 8 display pixels past the corner.
    QTest::newRow("wide room") << pen({{0, 0}, {20, 0}, {20, 2}, {20, 4}, {20, 30}},
                                      {0, 2, 0, 0, 0})
                               << Pieces{line({0, 0}, {12, 0}), curve({12, 0}, {20, 0}, {20, 8}),
                                         line({20, 8}, {20, 30})};
    // A hard sample two samples after the corner limits the radius to half the path up to it.
    QTest::newRow("hard sample limits the room")
        << pen({{0, 0}, {20, 0}, {20, 2}, {20, 4}, {20, 30}}, {0, 2, 0, 1, 0})
        << Pieces{line({0, 0}, {18, 0}), curve({18, 0}, {20, 0}, {20, 2}),
                  curve({20, 2}, {20, 2}, {20, 3}), line({20, 3}, {20, 4}),
                  line({20, 4}, {20, 30})};
    // Radius limits are display pixels: at scale 2 the turn is half as wide in document units.
    QTest::newRow("scale shrinks the radius")
        << pen({{0, 0}, {20, 0}, {20, 20}}, {0, 2, 0}, 2.0)
        << Pieces{line({0, 0}, {16, 0}), curve({16, 0}, {20, 0}, {20, 4}), line({20, 4}, {20, 20})};
}

// Expected turn radii follow from two limits, and the smaller one wins: half the available path
// and 8 display pixels. A side of 20 units allows 10, so 8 applies at scale 1, and at scale 2 the
// same 8 pixels are 4 units.
void PenTest::strokePieces() {
    QFETCH(Annotation, mark);
    QFETCH(Pieces, expected);
    const Pieces actual = piecesOf(mark);
    QVERIFY2(samePieces(actual, expected), describe(actual));
}

// The angle tested is the change of direction at b, from a-b to b-c: 0 degrees for a straight path
// and 180 for a reversal. The limit lies at about 60 degrees.
void PenTest::cornerTest_data() {
    QTest::addColumn<Point>("a");
    QTest::addColumn<Point>("b");
    QTest::addColumn<Point>("c");
    QTest::addColumn<bool>("corner");
    QTest::newRow("straight") << Point{0, 0} << Point{1, 0} << Point{2, 0} << false;
    QTest::newRow("right angle") << Point{0, 0} << Point{1, 0} << Point{1, 1} << true;
    QTest::newRow("reversal") << Point{0, 0} << Point{1, 0} << Point{0, 0} << true;
    // 1.0297 radians are about 59 degrees and 1.0647 about 61, so these two rows enclose the limit
    // from both sides.
    QTest::newRow("59 degrees") << Point{0, 0} << Point{1, 0}
                                << Point{1 + std::cos(1.0297), std::sin(1.0297)} << false;
    QTest::newRow("61 degrees") << Point{0, 0} << Point{1, 0}
                                << Point{1 + std::cos(1.0647), std::sin(1.0647)} << true;
    // A repeated point leaves one side without a direction, so no angle exists and the answer must
    // be no corner.
    QTest::newRow("repeated first") << Point{1, 0} << Point{1, 0} << Point{1, 1} << false;
    QTest::newRow("repeated last") << Point{0, 0} << Point{1, 0} << Point{1, 0} << false;
}

void PenTest::cornerTest() {
    QFETCH(Point, a);
    QFETCH(Point, b);
    QFETCH(Point, c);
    QFETCH(bool, corner);
    QCOMPARE(sorvani::isPenCorner(a, b, c), corner);
}

void PenTest::neighbourWalk_data() {
    QTest::addColumn<Points>("points");
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("forward");
    QTest::addColumn<double>("distance");
    QTest::addColumn<bool>("found");
    QTest::addColumn<Point>("expected");
    // Measured along the path, the samples lie at 0, 1, 1, 4 and 8. Walking 5 from the start
    // therefore ends one unit past the bend at (4, 1), and walking 6 back from the end reaches
    // position 2, which is (2, 0).
    const Points path{{0, 0}, {1, 0}, {1, 0}, {4, 0}, {4, 4}};
    QTest::newRow("passes a zero-length segment")
        << path << 0 << true << 2.5 << true << Point{2.5, 0};
    QTest::newRow("round the corner") << path << 0 << true << 5.0 << true << Point{4, 1};
    QTest::newRow("backwards") << path << 4 << false << 6.0 << true << Point{2, 0};
    // A distance of 0 returns the starting sample itself and does not count as a failure.
    QTest::newRow("distance 0") << path << 3 << true << 0.0 << true << Point{4, 0};
    // The path is 8 units long, so 8.5 runs off its end. The answer is then empty and is not
    // clamped to the last sample.
    QTest::newRow("past the end") << path << 0 << true << 8.5 << false << Point{};
    QTest::newRow("before the start") << path << 0 << false << 1.0 << false << Point{};
    QTest::newRow("index outside") << path << 5 << false << 1.0 << false << Point{};
    // A hundred segments of 0.01 units each test the limit on how many segments one walk may
    // cross.
    Points dense;
    for (int index = 0; index <= 100; ++index)
        dense.push_back({index * 0.01, 0});
    // 64 segments cover 0.64 units. A distance of 0.635 ends inside the last permitted one, while
    // 0.645 would need a 65th and finds nothing although the path goes on.
    QTest::newRow("within 64 segments") << dense << 0 << true << 0.635 << true << Point{0.635, 0};
    QTest::newRow("beyond 64 segments") << dense << 0 << true << 0.645 << false << Point{};
    QTest::newRow("infinite segment")
        << Points{{0, 0}, {kInfinity, 0}} << 0 << true << 1.0 << false << Point{};
}

void PenTest::neighbourWalk() {
    QFETCH(Points, points);
    QFETCH(int, index);
    QFETCH(bool, forward);
    QFETCH(double, distance);
    QFETCH(bool, found);
    QFETCH(Point, expected);
    const std::optional<Point> neighbour =
        sorvani::penNeighbour(points, std::size_t(index), forward, distance);
    // Whether a point was found is checked first, so the value is read only when there is one. The
    // expected point in rows without a result is just a placeholder.
    QCOMPARE(neighbour.has_value(), found);
    if (found)
        QVERIFY2(near(*neighbour, expected),
                 QByteArray::number(neighbour->x) + "," + QByteArray::number(neighbour->y));
}

// The transition is the small cut made at a corner. Its length is the smaller of 1.25 display
// pixels and a quarter of the shorter neighbouring segment, and it is the same on both sides.
void PenTest::cornerTransitionCutsAQuarterAtMost() {
    // Neighbouring segments of 2 and 100 units: the cut is a quarter of the short one.
    const auto transition = sorvani::penCornerTransition(pen({{0, 0}, {2, 0}, {2, 100}}), 1);
    // A quarter of 2 is 0.5, which is below 1.25, so the cut starts at (1.5, 0) and ends at (2,
    // 0.5). The long side of 100 units gets no larger cut.
    QVERIFY(transition);
    QVERIFY(near(transition->entry, {1.5, 0}));
    QVERIFY(near(transition->exit, {2, 0.5}));
    // Long neighbours: 1.25 display pixels, so 0.625 units at scale 2.
    const auto scaled =
        sorvani::penCornerTransition(pen({{0, 0}, {20, 0}, {20, 20}}, {0, 2, 0}, 2.0), 1);
    // A quarter of 20 would be 5, so here the pixel limit applies: 1.25 / 2 = 0.625, and 20 -
    // 0.625 = 19.375.
    QVERIFY(scaled);
    QVERIFY(near(scaled->entry, {19.375, 0}));
    QVERIFY(near(scaled->exit, {20, 0.625}));
}

// The first and last samples have a neighbour on one side only, and index 7 lies outside the
// stroke. None of them can have a transition.
void PenTest::cornerTransitionNeedsNeighbours() {
    const Annotation stroke = pen({{0, 0}, {10, 0}, {10, 10}});
    QVERIFY(!sorvani::penCornerTransition(stroke, 0));
    QVERIFY(!sorvani::penCornerTransition(stroke, 2));
    QVERIFY(!sorvani::penCornerTransition(stroke, 7));
    // The pixel limit is divided by the scale, so a scale of zero or NaN gives no usable length.
    QVERIFY(!sorvani::penCornerTransition(pen({{0, 0}, {10, 0}, {10, 10}}, {}, 0.0), 1));
    QVERIFY(!sorvani::penCornerTransition(pen({{0, 0}, {10, 0}, {10, 10}}, {}, kNaN), 1));
    // A neighbour on the same spot leaves that side without length or direction, whether it comes
    // before or after the corner.
    QVERIFY(!sorvani::penCornerTransition(pen({{0, 0}, {0, 0}, {10, 10}}), 1));
    QVERIFY(!sorvani::penCornerTransition(pen({{0, 0}, {10, 0}, {10, 0}}), 1));
}

void PenTest::roundedTurnOfSingleCorner() {
    const Annotation stroke = pen({{0, 0}, {10, 0}, {10, 10}}, {0, 2, 0});
    // The search includes the index it starts from. The first sample cannot be a corner, so
    // starting at 0 or at 1 finds the same turn.
    for (std::size_t from : {std::size_t(0), std::size_t(1)}) {
        const auto turn = sorvani::nextRoundedPenTurn(stroke, from);
        QVERIFY(turn);
        // The indices name the samples just outside the turn: the entry lies between samples 0 and
        // 1, the exit between 1 and 2. The samples between the two indices are replaced by the
        // curve.
        QCOMPARE(turn->entryIndex, std::size_t(0));
        QCOMPARE(turn->exitIndex, std::size_t(2));
        QVERIFY(near(turn->entry, {5, 0}));
        QVERIFY(near(turn->apex, {10, 0}));
        QVERIFY(near(turn->exit, {10, 5}));
    }
    QVERIFY(!sorvani::nextRoundedPenTurn(stroke, 2));
    // The largest index must simply find nothing. Adding to it before checking the range would
    // wrap round to the start of the stroke.
    QVERIFY(!sorvani::nextRoundedPenTurn(stroke, std::numeric_limits<std::size_t>::max()));
}

// A wide turn is made only at a flagged corner. Missing flags, too few flags, no corner among
// them, a zero scale or fewer than three samples all give no turn, even where the path bends
// sharply.
void PenTest::roundedTurnNeedsFlagsAndScale() {
    QVERIFY(!sorvani::nextRoundedPenTurn(pen({{0, 0}, {10, 0}, {10, 10}}), 1));
    QVERIFY(!sorvani::nextRoundedPenTurn(pen({{0, 0}, {10, 0}, {10, 10}}, {0, 2}), 1));
    QVERIFY(!sorvani::nextRoundedPenTurn(pen({{0, 0}, {10, 0}, {10, 10}}, {0, 0, 0}), 1));
    QVERIFY(!sorvani::nextRoundedPenTurn(pen({{0, 0}, {10, 0}, {10, 10}}, {0, 2, 0}, 0.0), 1));
    QVERIFY(!sorvani::nextRoundedPenTurn(pen({{0, 0}, {10, 0}}, {0, 0}), 1));
    // The sharpest corner of a cluster within 3 display pixels is the apex.
    const Annotation cluster = pen({{0, 0}, {20, 0}, {21, 0.5}, {21.5, 20}}, {0, 2, 2, 0}, 1.0);
    const auto turn = sorvani::nextRoundedPenTurn(cluster, 1);
    // Between adjacent samples the path turns by about 27 degrees at (20, 0) and by about 62 at
    // (21, 0.5). They are about 1.1 units apart and so share one turn, which bends at the sharper
    // one.
    QVERIFY(turn);
    QVERIFY(near(turn->apex, {21, 0.5}));
}

void PenTest::cornerOnATurnExitStaysInTheStroke() {
    // Three corners on consecutive samples: the middle one ends the first turn and starts the
    // next, and the stroke must still reach down to it.
    const Annotation zigzag = drawn({{95, 170}, {200, 140}, {230, 200}, {260, 140}, {290, 170}});
    // Checked first because the rest of the test depends on it: without all three corner flags the
    // stroke would not contain the case described above.
    QCOMPARE(zigzag.penFlags, (Flags{0, 2, 2, 2, 0}));
    const Rect box = zigzag.bounds();
    // The lowest sample lies at y = 200, so a bottom edge beyond 198 leaves less than two units
    // for the cut at the corner. A stroke that skipped the sample would end higher up.
    QVERIFY2(box.y + box.height > 198.0, QByteArray::number(box.y + box.height));
    QVERIFY(zigzag.hitTest({230, 198}, 1.0));
    QVERIFY(!zigzag.hitTest({230, 150}, 1.0));
}

void PenTest::boundsFollowTheCurveNotTheControlPoints() {
    // Rounding moves the path away from the corner sample, but the box still reaches 10 units,
    // because the straight ends touch x = 10 and y = 10.
    QCOMPARE(pen({{0, 0}, {10, 0}, {10, 10}}, {0, 2, 0}).bounds().width, 10.0);
    const Rect corner = pen({{0, 0}, {10, 0}, {10, 10}}, {0, 2, 0}).bounds();
    QVERIFY(near({corner.x, corner.y}, {0, 0}) && near({corner.width, corner.height}, {10, 10}));
    // A gentle bend: the curve peaks at 4/3 while its control sample sits at 2.
    const Rect bend = pen({{0, 0}, {10, 2}, {20, 0}}).bounds();
    // The curve runs from (0, 0) to the midpoint (15, 1), so its height is 4t - 3t^2. That is
    // greatest at t = 2/3, giving 8/3 - 4/3 = 4/3. A box around the samples would be 2 high.
    QVERIFY(near({bend.x, bend.y}, {0, 0}));
    QVERIFY2(near({bend.width, bend.height}, {20, 4.0 / 3.0}), QByteArray::number(bend.height));
    // A single sample has no pieces but still has a position, so its box has size zero and sits at
    // the sample.
    const Rect dot = pen({{3, 4}}, {0}).bounds();
    QVERIFY(near({dot.x, dot.y}, {3, 4}) && near({dot.width, dot.height}, {0, 0}));
    // An undefined coordinate must make the box invalid. Skipping it would give a plausible box
    // for a stroke that cannot be drawn.
    const Rect broken = pen({{3, 4}, {kNaN, 1}}, {0, 0}).bounds();
    QVERIFY(std::isnan(broken.x));
    QVERIFY(!broken.valid());
}

void PenTest::quadraticHit_data() {
    QTest::addColumn<Point>("point");
    QTest::addColumn<Point>("from");
    QTest::addColumn<Point>("control");
    QTest::addColumn<Point>("to");
    QTest::addColumn<double>("reach");
    QTest::addColumn<bool>("hit");
    // Reach 0 accepts only points on the curve itself. Here the curve is flat, so its box has no
    // height and the test must not treat it as empty.
    QTest::newRow("on a straight curve, reach 0")
        << Point{3, 0} << Point{0, 0} << Point{5, 0} << Point{10, 0} << 0.0 << true;
    // With these points x is 4t + 6t^2, which equals 7.5 at t = 5/6. The point lies beyond the
    // control point but before the end, so the whole curve has to be searched.
    QTest::newRow("on a straight curve past the control")
        << Point{7.5, 0} << Point{0, 0} << Point{2, 0} << Point{10, 0} << 0.0 << true;
    // At t = 0.5 the height is half that of the control point, so the curve peaks at (10, 10). The
    // next row is 0.5 above that peak with a reach of only 0.1.
    QTest::newRow("apex of a bend")
        << Point{10, 10} << Point{0, 0} << Point{10, 20} << Point{20, 0} << 0.01 << true;
    QTest::newRow("just outside the apex")
        << Point{10, 10.5} << Point{0, 0} << Point{10, 20} << Point{20, 0} << 0.1 << false;
    // The point is enclosed by the bend but more than one unit from the line. The curve is tested
    // as a stroke and not as a filled shape.
    QTest::newRow("inside the bend")
        << Point{10, 5} << Point{0, 0} << Point{10, 20} << Point{20, 0} << 1.0 << false;
    QTest::newRow("at the control point")
        << Point{10, 20} << Point{0, 0} << Point{10, 20} << Point{20, 0} << 5.0 << false;
    // The distance to the end at (20, 0) is exactly 2, so a distance equal to the reach counts as
    // a hit.
    QTest::newRow("within reach of the end")
        << Point{22, 0} << Point{0, 0} << Point{10, 20} << Point{20, 0} << 2.0 << true;
    QTest::newRow("outside the box")
        << Point{30, 30} << Point{0, 0} << Point{10, 20} << Point{20, 0} << 2.0 << false;
}

void PenTest::quadraticHit() {
    QFETCH(Point, point);
    QFETCH(Point, from);
    QFETCH(Point, control);
    QFETCH(Point, to);
    QFETCH(double, reach);
    QFETCH(bool, hit);
    QCOMPARE(sorvani::quadraticHit(point, from, control, to, reach, 0), hit);
}

void PenTest::penHitFollowsTheRoundedStroke() {
    // A width of 1 gives half a unit on either side of the path, to which the tolerance passed to
    // hitTest is added.
    const Annotation stroke = pen({{0, 0}, {10, 0}, {10, 10}}, {0, 2, 0}, 1.0, 1.0);
    // The rounded corner passes (8.75, 1.25) and cuts the sample at the corner itself.
    QVERIFY(stroke.hitTest({8.75, 1.25}, 0));
    // The corner sample is about 1.77 units from the nearest point of the curve. That is outside
    // 0.5, but inside the 2.5 that a tolerance of 2 gives in the next check.
    QVERIFY(!stroke.hitTest({10, 0}, 0));
    QVERIFY(stroke.hitTest({10, 0}, 2));
    QVERIFY(stroke.hitTest({2, 0.4}, 0));
    QVERIFY(stroke.hitTest({10, 8}, 0));
    QVERIFY(!stroke.hitTest({5, 5}, 1));
    // The same samples without flags keep the sharp corner.
    QVERIFY(pen({{0, 0}, {10, 0}, {10, 10}}, {}, 1.0, 1.0).hitTest({10, 0}, 0));
}

// The stroke has three pieces and the visitor throws at the second. The exception must reach the
// caller, and the count of 2 shows that the walk stopped there.
void PenTest::visitorExceptionPassesThrough() {
    const Annotation stroke = pen({{0, 0}, {10, 0}, {10, 10}}, {0, 2, 0});
    int visited = 0;
    QVERIFY_THROWS_EXCEPTION(std::bad_alloc,
                             sorvani::visitPenSegments(stroke, [&](const PenSegment&) {
                                 if (++visited == 2)
                                     throw std::bad_alloc();
                             }));
    QCOMPARE(visited, 2);
}

void PenTest::drawnStrokesChainThroughTheirEnds() {
    // Wandering strokes with sharp turns, tight wiggles and pauses, at several display scales.
    std::mt19937 random(20240611);
    // The fixed seed makes a failure repeatable with the same standard library. The generator runs
    // on from one scale to the next, so the strokes also differ in shape.
    std::uniform_real_distribution<double> step(-6.0, 6.0);
    std::uniform_int_distribution<int> kind(0, 9);
    for (double scale : {0.5, 1.0, 1.5, 3.0}) {
        Annotation mark = pen({}, {}, scale, 2.0);
        Point cursor{100, 100};
        Point heading{3, 0};
        for (int sample = 0; sample < 1500; ++sample) {
            // One step in ten picks a new heading, one in ten reverses it, and one in ten nearly
            // stands still. The other steps carry straight on.
            const int what = kind(random);
            if (what == 0)
                heading = {step(random), step(random)};
            else if (what == 1)
                heading = {-heading.x, -heading.y};
            // With the first heading of 3 units, a pause moves 0.15 units. Even at scale 3 that is
            // only 0.45 display pixels, so pauses produce samples close enough to be merged.
            const double pace = what == 2 ? 0.05 : 1.0;
            cursor = {cursor.x + heading.x * pace, cursor.y + heading.y * pace};
            QVERIFY(sorvani::appendPenSample(mark, cursor));
        }
        QVERIFY(mark.strokeValid());
        QVERIFY(sorvani::valid(mark));
        QCOMPARE(mark.penFlags.size(), mark.points.size());

        const Pieces pieces = piecesOf(mark);
        QVERIFY(!pieces.empty());
        // Smoothing may move the path away from inner samples, but the stroke must still begin and
        // end where it was drawn.
        QVERIFY(near(pieces.front().from, mark.points.front()));
        QVERIFY(near(pieces.back().to, mark.points.back()));
        const Rect box = mark.bounds();
        // Widened by 1e-9 on each side, hence 2e-9 in width and height, so that rounding at the
        // edge of the box is not reported as a failure.
        const Rect slack{box.x - 1e-9, box.y - 1e-9, box.width + 2e-9, box.height + 2e-9};
        for (std::size_t index = 0; index < pieces.size(); ++index) {
            const PenSegment& piece = pieces[index];
            if (index > 0)
                QVERIFY(near(piece.from, pieces[index - 1].to));
            if (!piece.quadratic)
                QVERIFY(near(piece.control, piece.to));
            QVERIFY(slack.contains(piece.to));
            // Every end of a piece lies on the stroke, so the hit test finds it.
            if (index % 16 == 0)
                QVERIFY(mark.hitTest(piece.to, 0.0));
        }
    }
}

// The rows list the samples as drawn and the points and flags that should remain. Points may be
// fewer than samples, since samples less than one display pixel apart are merged.
void PenTest::sampling_data() {
    QTest::addColumn<Points>("samples");
    QTest::addColumn<double>("scale");
    QTest::addColumn<Points>("points");
    QTest::addColumn<Flags>("flags");
    QTest::newRow("corner") << Points{{0, 0}, {10, 0}, {10, 10}} << 1.0
                            << Points{{0, 0}, {10, 0}, {10, 10}} << Flags{0, 2, 0};
    QTest::newRow("gentle bend") << Points{{0, 0}, {10, 0}, {20, 1}} << 1.0
                                 << Points{{0, 0}, {10, 0}, {20, 1}} << Flags{0, 0, 0};
    // The sample at 0.5 is less than one display pixel from its predecessor, so the next sample
    // takes its place. The stroke thus still ends at the newest position.
    QTest::newRow("close samples merge")
        << Points{{0, 0}, {0.5, 0}, {5, 0}} << 1.0 << Points{{0, 0}, {5, 0}} << Flags{0, 0};
    // At scale 2 the same 0.5 units are exactly one display pixel. That is far enough to keep the
    // sample, so the limit itself does not merge.
    QTest::newRow("one display pixel apart at scale 2")
        << Points{{0, 0}, {0.5, 0}, {5, 0}} << 2.0 << Points{{0, 0}, {0.5, 0}, {5, 0}}
        << Flags{0, 0, 0};
    QTest::newRow("first sample") << Points{{1, 2}} << 1.0 << Points{{1, 2}} << Flags{0};
    QTest::newRow("second sample")
        << Points{{1, 2}, {3, 4}} << 1.0 << Points{{1, 2}, {3, 4}} << Flags{0, 0};
    QTest::newRow("repeats collapse")
        << Points{{1, 2}, {1, 2}, {3, 4}, {3, 4}} << 1.0 << Points{{1, 2}, {3, 4}} << Flags{0, 0};
}

// The number of points is compared first, so the indexed loop cannot run past the end of the
// recorded stroke.
void PenTest::sampling() {
    QFETCH(Points, samples);
    QFETCH(double, scale);
    QFETCH(Points, points);
    QFETCH(Flags, flags);
    const Annotation mark = drawn(samples, scale);
    QCOMPARE(mark.points.size(), points.size());
    for (std::size_t index = 0; index < points.size(); ++index)
        QVERIFY(near(mark.points[index], points[index]));
    QCOMPARE(mark.penFlags, flags);
    QVERIFY(mark.strokeValid());
}

// The rows cover a wrong type, coordinates that are not finite, unusable scales, mismatched flags
// and a full stroke. In all of them the sample differs from the last point, so it cannot pass as a
// repetition.
void PenTest::refusalLeavesMarkUnchanged_data() {
    QTest::addColumn<Annotation>("mark");
    QTest::addColumn<Point>("sample");
    const Annotation stroke = pen({{0, 0}, {10, 0}, {10, 10}}, {0, 2, 0});
    Annotation rectangle = stroke;
    rectangle.type = Tool::Rectangle;
    QTest::newRow("not a pen") << rectangle << Point{20, 20};
    QTest::newRow("NaN x") << stroke << Point{kNaN, 20};
    QTest::newRow("NaN y") << stroke << Point{20, kNaN};
    QTest::newRow("infinite y") << stroke << Point{20, kInfinity};
    QTest::newRow("infinite x on an empty stroke") << pen({}) << Point{-kInfinity, 0};
    QTest::newRow("scale 0") << pen({{0, 0}}, {0}, 0.0) << Point{20, 20};
    QTest::newRow("scale negative") << pen({{0, 0}}, {0}, -1.0) << Point{20, 20};
    QTest::newRow("scale NaN") << pen({{0, 0}}, {0}, kNaN) << Point{20, 20};
    QTest::newRow("scale infinite") << pen({{0, 0}}, {0}, kInfinity) << Point{20, 20};
    QTest::newRow("flags one short") << pen({{0, 0}, {10, 0}, {10, 10}}, {0, 0}) << Point{20, 20};
    QTest::newRow("flags one too many") << pen({{0, 0}}, {0, 0}) << Point{20, 20};
    // Missing flags are accepted for a single sample only. With two or more samples the flags must
    // match the points in number.
    QTest::newRow("two samples without flags") << pen({{0, 0}, {10, 0}}) << Point{20, 20};
    Annotation full = straightStroke(1000000);
    // The last two samples are one unit apart, so the new one cannot replace the last. It would
    // have to be the 1,000,001st, which is refused.
    QTest::newRow("at the limit") << full << Point{2e6, 0};
    full.points.push_back({1e6, 0});
    full.penFlags.push_back(0);
    QTest::newRow("above the limit") << full << Point{1e6, 0.1};
}

void PenTest::refusalLeavesMarkUnchanged() {
    QFETCH(Annotation, mark);
    QFETCH(Point, sample);
    // The copy is taken before the call, so the comparison would also reveal a change made before
    // the refusal was decided.
    const Annotation before = mark;
    QVERIFY(!sorvani::appendPenSample(mark, sample));
    QVERIFY(sameMark(mark, before));
}

// A sample equal to the last point is reported as accepted although nothing is stored. This holds
// for a bare single sample, which stays without flags, and for a stroke that is already full.
void PenTest::repeatedSampleChangesNothing() {
    Annotation single = pen({{1, 2}});
    QVERIFY(sorvani::appendPenSample(single, {1, 2}));
    QVERIFY(single.penFlags.empty());
    QCOMPARE(single.points.size(), std::size_t(1));

    Annotation stroke = drawn({{0, 0}, {10, 0}, {10, 10}});
    const Annotation before = stroke;
    QVERIFY(sorvani::appendPenSample(stroke, {10, 10}));
    QVERIFY(sameMark(stroke, before));

    Annotation full = straightStroke(1000000);
    QVERIFY(sorvani::appendPenSample(full, full.points.back()));
    QCOMPARE(full.points.size(), std::size_t(1000000));

    // One sample without flags takes a different one and then carries flags.
    Annotation bare = pen({{1, 2}});
    QVERIFY(sorvani::appendPenSample(bare, {5, 2}));
    QCOMPARE(bare.penFlags, Flags({0, 0}));
}

void PenTest::fullStrokeStillMergesCloseSamples() {
    Annotation full = straightStroke(1000000);
    // Moves the last sample to half a unit after its predecessor. The new sample then replaces it,
    // so the number stays at one million and the limit does not refuse it.
    full.points.back().x = full.points[999998].x + 0.5;
    QVERIFY(sorvani::appendPenSample(full, {2e6, 0}));
    QCOMPARE(full.points.size(), std::size_t(1000000));
    QCOMPARE(full.penFlags.size(), std::size_t(1000000));
    QCOMPARE(full.points.back().x, 2e6);
    QCOMPARE(full.penFlags.back(), std::uint8_t(0));
}

void PenTest::hardFlagSurvivesFurtherSamples() {
    Annotation stroke = drawn({{0, 0}, {10, 0}, {20, 0}});
    // Set by hand to represent a hard sample. The two appends below must mark the new corner at
    // (20, 0) and leave this flag alone. The sample at (20, 10) stays unmarked, since the path has
    // gone on only one unit past it.
    stroke.penFlags[1] = 1;
    QVERIFY(sorvani::appendPenSample(stroke, {20, 10}));
    QVERIFY(sorvani::appendPenSample(stroke, {21, 10}));
    QCOMPARE(stroke.penFlags, Flags({0, 1, 2, 0, 0}));
}

// A turn this close to the end is not judged yet. With the path 2 units past (10, 0) the flag is
// still 0, and the sample at 3 units sets it, so a flag can appear well after its sample was
// stored.
void PenTest::cornerAppearsOnceThePathGoesOnThreePixels() {
    Annotation stroke = drawn({{0, 0}, {10, 0}, {10, 1}, {10, 2}});
    QCOMPARE(stroke.penFlags, Flags({0, 0, 0, 0}));
    QVERIFY(sorvani::appendPenSample(stroke, {10, 3}));
    QCOMPARE(stroke.penFlags, Flags({0, 2, 0, 0, 0}));
}

void PenTest::reExaminationReachesThreePixelsBack() {
    // Stale flags show which samples were looked at again.
    Annotation near3 = pen({{0, 0}, {10, 0}, {20, 0}, {21, 0}, {22, 0}}, {0, 2, 2, 2, 0});
    // The samples at 22, 21 and 20 lie within three pixels of the new one at 23, and the next one
    // back, at 10, is still examined. The path is straight, so all three stale flags are cleared.
    QVERIFY(sorvani::appendPenSample(near3, {23, 0}));
    QCOMPARE(near3.penFlags, Flags({0, 0, 0, 0, 0, 0}));

    Annotation far = pen({{0, 0}, {10, 0}, {20, 0}, {30, 0}, {31, 0}}, {0, 2, 2, 2, 0});
    // Here 31 and 30 are within three pixels of 32, and 20 is the one further sample examined. The
    // sample at 10 is no longer reached, so its stale flag stays.
    QVERIFY(sorvani::appendPenSample(far, {32, 0}));
    QCOMPARE(far.penFlags, Flags({0, 2, 0, 0, 0, 0}));
}

// The first sample is only three units from the new one and so within reach, but it has no
// predecessor and cannot be a corner. Its stale flag must therefore survive while the others are
// recomputed.
void PenTest::reExaminationNeverTouchesTheFirstSample() {
    Annotation stroke = pen({{0, 0}, {1, 0}, {2, 0}}, {2, 2, 0});
    QVERIFY(sorvani::appendPenSample(stroke, {3, 0}));
    QCOMPARE(stroke.penFlags, Flags({2, 0, 0, 0}));
}

void PenTest::reservesExactlyWhenShort() {
    Annotation stroke = pen({{0, 0}, {10, 0}}, {0, 0});
    // Removing the spare room forces the next append to allocate. Room for exactly three is
    // expected, where doubling the capacity would give four.
    stroke.points.shrink_to_fit();
    stroke.penFlags.shrink_to_fit();
    QVERIFY(sorvani::appendPenSample(stroke, {20, 0}));
    QCOMPARE(stroke.points.capacity(), std::size_t(3));
    QCOMPARE(stroke.penFlags.capacity(), std::size_t(3));

    Annotation roomy = pen({{0, 0}, {10, 0}}, {0, 0});
    // Where enough room already exists the append must use it, so the capacity stays at 100 and is
    // neither grown nor trimmed.
    roomy.points.reserve(100);
    roomy.penFlags.reserve(100);
    QVERIFY(sorvani::appendPenSample(roomy, {20, 0}));
    QCOMPARE(roomy.points.capacity(), std::size_t(100));
}

// The tests only compute with plain values, so they run without an application object or an event
// loop.
QTEST_APPLESS_MAIN(PenTest)
#include "tst_pen.moc"
