/*
 * Checks how annotations are measured, validated, hit, moved and scaled. Most checks are tables: a
 * slot ending in _data adds named rows, and its namesake fetches one row at a time and compares
 * the result. The helpers build annotations by value, so a row can spoil one property and leave
 * the rest sound. Results that involve trigonometry or square roots are compared with a small
 * absolute slack. Many limits have one row on the limit and another just past it, so a changed
 * limit fails under a telling row name.
 */
#include "document/model.h"
#include "document/model_private.h"

#include <QtTest>

#include <cmath>
#include <limits>
#include <string>

using sorvani::AnchoredScale;
using sorvani::Annotation;
using sorvani::ArrowHead;
using sorvani::Point;
using sorvani::Rect;
using sorvani::Tool;

// addColumn() and QFETCH pass these types through Qt's meta-type system. The macro has to stand at
// global scope, outside the anonymous namespace, and before the first use.
Q_DECLARE_METATYPE(sorvani::Annotation)
Q_DECLARE_METATYPE(sorvani::Rect)
Q_DECLARE_METATYPE(sorvani::Point)

namespace {

// NaN fails every ordered comparison, so a check written as "scale <= 0 is bad" would let it
// through. The rows using it force an explicit finiteness test.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Starts from the tool's default style and overrides only the width. The pen flags stay as
// Annotation initialises them, so a test that needs flags sets them afterwards. Neither points nor
// scale is checked here, which lets rows carry values that must be refused.
Annotation mark(Tool tool, std::vector<Point> points, double width = 3.0, double scale = 1.0) {
    Annotation annotation;
    annotation.id = 7;
    annotation.type = tool;
    annotation.points = std::move(points);
    annotation.style = sorvani::defaultStyle(tool);
    annotation.style.width = width;
    annotation.scale = scale;
    // A marker is refused outside 1 to 999, so it gets a number in range here and its rows can
    // fail for the reason they name.
    if (tool == Tool::NumberedMarker)
        annotation.number = 1;
    return annotation;
}

Annotation box(Tool tool) {
    return mark(tool, {{0, 0}, {24, 24}});
}

// Stores the rectangle as two opposite corners. The number replaces the 1 set by mark() without a
// range check, so 0 and 1000 can reach the code under test.
Annotation marker(Rect square, int number) {
    Annotation annotation =
        mark(Tool::NumberedMarker,
             {{square.x, square.y}, {square.x + square.width, square.y + square.height}});
    annotation.number = number;
    return annotation;
}

// The bytes go in unchanged, which is how malformed UTF-8 gets as far as valid().
Annotation textMark(const std::string& text) {
    Annotation annotation = box(Tool::Text);
    annotation.text = text;
    return annotation;
}

// The slack is absolute, so it suits the coordinates up to a few hundred used here, not very large
// ones. Equal infinities are not near each other, because their difference is NaN.
bool near(double left, double right) {
    return std::abs(left - right) <= 1e-12;
}

bool nearRect(const Rect& actual, const Rect& expected) {
    return near(actual.x, expected.x) && near(actual.y, expected.y) &&
           near(actual.width, expected.width) && near(actual.height, expected.height);
}

// Seventeen significant digits tell any two doubles apart, so a failure message shows even a
// difference just above the slack of near().
QByteArray describe(const Rect& rect) {
    return QByteArray::number(rect.x, 'g', 17) + ", " + QByteArray::number(rect.y, 'g', 17) + ", " +
           QByteArray::number(rect.width, 'g', 17) + ", " +
           QByteArray::number(rect.height, 'g', 17);
}

} // namespace

// QtTest runs the private slots as test functions and calls a _data slot before its namesake. The
// pairing is by name alone, so both halves must be renamed together.
class GeometryTest : public QObject {
    Q_OBJECT
private slots:
    void effectiveWidthOnlyScalesStrokeTools();
    void strokeValidity_data();
    void strokeValidity();
    void markValidity_data();
    void markValidity();
    void arrowHeadFollowsShaft_data();
    void arrowHeadFollowsShaft();
    void arrowWithoutLengthHasNoHead();
    void boundsOfPoints_data();
    void boundsOfPoints();
    void inkBounds_data();
    void inkBounds();
    void hitTest_data();
    void hitTest();
    void segmentDistance_data();
    void segmentDistance();
    void movedKeepsIdentityAndFlags();
    void anchoredScale_data();
    void anchoredScale();
    void anchoredBoundsKeepAnchorShare();
};

// Stroke tools divide width by scale, so 6 at scale 4 gives 1.5. Text and mosaic marks keep their
// stored width of 6 whatever the scale.
void GeometryTest::effectiveWidthOnlyScalesStrokeTools() {
    QCOMPARE(mark(Tool::Line, {{0, 0}, {1, 1}}, 6, 2).effectiveWidth(), 3.0);
    QCOMPARE(mark(Tool::Pen, {{0, 0}}, 6, 4).effectiveWidth(), 1.5);
    QCOMPARE(mark(Tool::Text, {{0, 0}, {1, 1}}, 6, 2).effectiveWidth(), 6.0);
    QCOMPARE(mark(Tool::Mosaic, {{0, 0}, {1, 1}}, 6, 2).effectiveWidth(), 6.0);
}

// Covers scale, stroke width, pen flags and sample count, the properties that strokeValid()
// judges.
void GeometryTest::strokeValidity_data() {
    QTest::addColumn<Annotation>("annotation");
    QTest::addColumn<bool>("valid");
    const std::vector<Point> two{{0, 0}, {10, 10}};
    // A bad scale is refused for text and markers too, although their width is not held to the
    // stroke limits.
    for (Tool tool : {Tool::Rectangle, Tool::Line, Tool::Pen, Tool::Text, Tool::NumberedMarker}) {
        const int value = static_cast<int>(tool);
        QTest::addRow("tool %d scale 0", value) << mark(tool, two, 3, 0) << false;
        QTest::addRow("tool %d scale -1", value) << mark(tool, two, 3, -1) << false;
        QTest::addRow("tool %d scale NaN", value) << mark(tool, two, 3, kNaN) << false;
        QTest::addRow("tool %d scale infinite", value) << mark(tool, two, 3, kInfinity) << false;
    }
    // The limit applies to the effective width and includes its end: 131072 / 2 is exactly 65536
    // and passes. A check on the stored width alone would refuse this row.
    QTest::newRow("width/scale exactly 65536") << mark(Tool::Rectangle, two, 131072, 2) << true;
    QTest::newRow("width/scale 65536.0001") << mark(Tool::Rectangle, two, 65536.0001, 1) << false;
    QTest::newRow("stroke width 0") << mark(Tool::Ellipse, two, 0, 1) << false;
    // Text is exempt from the width limit, so a width that would be far too large for a rectangle
    // still passes.
    QTest::newRow("text width 1e9") << mark(Tool::Text, two, 1e9, 1) << true;

    // Flags belong to pen marks. A line is refused even when it has one zero flag for each of its
    // points.
    Annotation flaggedLine = mark(Tool::Line, two);
    flaggedLine.penFlags = {0, 0};
    QTest::newRow("line with pen flags") << flaggedLine << false;
    Annotation flaggedText = mark(Tool::Text, two);
    flaggedText.penFlags = {0};
    QTest::newRow("text with pen flags") << flaggedText << false;

    // Each row stores its own copy of the annotation, so changing this pen afterwards does not
    // alter rows already added. Flags may be absent; if present there must be one per sample, each
    // from 0 to 2, with 0 at both ends.
    Annotation pen = mark(Tool::Pen, {{0, 0}, {5, 0}, {10, 0}});
    QTest::newRow("pen without flags") << pen << true;
    pen.penFlags = {0, 2, 0};
    QTest::newRow("pen with corner flag") << pen << true;
    pen.penFlags = {0, 1, 0};
    QTest::newRow("pen with hard flag") << pen << true;
    pen.penFlags = {0, 3, 0};
    QTest::newRow("pen flag above 2") << pen << false;
    pen.penFlags = {2, 0, 0};
    QTest::newRow("pen first flag not 0") << pen << false;
    pen.penFlags = {0, 0, 1};
    QTest::newRow("pen last flag not 0") << pen << false;
    // Both values are legal, but two flags cannot cover three samples.
    pen.penFlags = {0, 0};
    QTest::newRow("pen flags one short") << pen << false;

    // The samples all share one position, so the count alone decides. One more sample crosses the
    // limit of 1000000.
    Annotation longPen = mark(Tool::Pen, std::vector<Point>(1000000));
    QTest::newRow("pen of 1000000 samples") << longPen << true;
    longPen.points.emplace_back();
    QTest::newRow("pen of 1000001 samples") << longPen << false;
}

void GeometryTest::strokeValidity() {
    QFETCH(Annotation, annotation);
    QFETCH(bool, valid);
    QCOMPARE(annotation.strokeValid(), valid);
}

// Covers valid(), which looks at the tool, points, bounds, style and text as well as the stroke.
// Text rows come in the middle and marker rows last.
void GeometryTest::markValidity_data() {
    QTest::addColumn<Annotation>("annotation");
    QTest::addColumn<bool>("valid");
    QTest::newRow("rectangle") << box(Tool::Rectangle) << true;
    QTest::newRow("tool 0") << box(Tool::None) << false;
    // The casts make tool values outside the accepted range, as a number read from stored data
    // could be. They must be refused, not treated as some default tool.
    QTest::newRow("tool 10") << box(static_cast<Tool>(10)) << false;
    QTest::newRow("tool -1") << box(static_cast<Tool>(-1)) << false;
    QTest::newRow("no points") << mark(Tool::Rectangle, {}) << false;
    // Tools other than the pen need exactly two points, so both one and three are refused. A pen
    // mark is content with a single sample.
    QTest::newRow("three points") << mark(Tool::Line, {{0, 0}, {1, 1}, {2, 2}}) << false;
    QTest::newRow("one point") << mark(Tool::Arrow, {{0, 0}}) << false;
    QTest::newRow("pen one point") << mark(Tool::Pen, {{3, 4}}) << true;
    QTest::newRow("pen many points") << mark(Tool::Pen, {{0, 0}, {1, 2}, {3, 1}, {4, 4}}) << true;
    QTest::newRow("NaN point") << mark(Tool::Rectangle, {{0, 0}, {kNaN, 1}}) << false;
    QTest::newRow("infinite point") << mark(Tool::Pen, {{0, 0}, {kInfinity, 1}}) << false;
    // Each coordinate is finite, but the width would be 2e308, above the largest double of about
    // 1.8e308. Checking the points one by one would miss this.
    QTest::newRow("bounds overflow") << mark(Tool::Rectangle, {{-1e308, 0}, {1e308, 1}}) << false;
    Annotation wideText = textMark("x");
    wideText.style.width = 1e9;
    QTest::newRow("text with width 1e9") << wideText << true;
    Annotation badStyle = box(Tool::Mosaic);
    badStyle.style.mosaicCell = 0;
    QTest::newRow("invalid style") << badStyle << false;
    QTest::newRow("invalid stroke") << mark(Tool::Line, {{0, 0}, {1, 1}}, 3, 0) << false;
    // The number matters for markers only, so -5 passes on an ellipse, and the largest 64-bit id
    // is accepted.
    Annotation anyId = box(Tool::Ellipse);
    anyId.id = std::numeric_limits<std::uint64_t>::max();
    anyId.number = -5;
    anyId.text = "ignored but well-formed";
    QTest::newRow("id and number of other tools ignored") << anyId << true;

    QTest::newRow("text empty") << textMark("") << true;
    QTest::newRow("text ascii") << textMark("hello") << true;
    QTest::newRow("text U+00E9") << textMark("\xC3\xA9") << true;
    QTest::newRow("text U+20AC") << textMark("\xE2\x82\xAC") << true;
    QTest::newRow("text U+10FFFF") << textMark("\xF4\x8F\xBF\xBF") << true;
    // U+D7FF is the last code point before the surrogates. The surrogate row below starts with the
    // same byte ED, so the second byte has to decide between them.
    QTest::newRow("text U+D7FF") << textMark("\xED\x9F\xBF") << true;
    // Overlong forms spell a code point with more bytes than it needs. They have proper lead and
    // continuation bytes, so checking the bit patterns alone would accept them.
    QTest::newRow("text overlong zero") << textMark("\xC0\x80") << false;
    QTest::newRow("text overlong three bytes") << textMark("\xE0\x9F\xBF") << false;
    QTest::newRow("text overlong four bytes") << textMark("\xF0\x8F\xBF\xBF") << false;
    QTest::newRow("text surrogate") << textMark("\xED\xA0\x80") << false;
    QTest::newRow("text above U+10FFFF") << textMark("\xF4\x90\x80\x80") << false;
    QTest::newRow("text lead F5") << textMark("\xF5\x80\x80\x80") << false;
    QTest::newRow("text lone continuation") << textMark("a\x80") << false;
    // The lead byte E2 announces three bytes but the string ends after two. The validator must
    // check the remaining length before it reads on.
    QTest::newRow("text truncated at end") << textMark("ok\xE2\x82") << false;
    QTest::newRow("text bad continuation") << textMark("\xE2\x28\xA1") << false;
    // The explicit length keeps all three bytes. Built from the literal alone, the string would
    // end at the NUL and hold just "a".
    Annotation nulText = textMark(std::string("a\0b", 3));
    QTest::newRow("text with NUL byte") << nulText << true;
    // Text must be well-formed UTF-8 on every kind of mark tried here, even on a line, which has
    // no use for it.
    Annotation badTextOnLine = mark(Tool::Line, {{0, 0}, {1, 1}});
    badTextOnLine.text = "\xFF";
    QTest::newRow("malformed text on a line") << badTextOnLine << false;

    QTest::newRow("marker 24x24 number 999") << marker({0, 0, 24, 24}, 999) << true;
    QTest::newRow("marker number 1") << marker({0, 0, 24, 24}, 1) << true;
    QTest::newRow("marker number 0") << marker({0, 0, 24, 24}, 0) << false;
    QTest::newRow("marker number 1000") << marker({0, 0, 24, 24}, 1000) << false;
    // A marker must be square, but with some slack: a difference of 0.1 is refused, while 1e-12
    // passes as rounding noise.
    QTest::newRow("marker 24x24.1") << marker({0, 0, 24, 24.1}, 5) << false;
    QTest::newRow("marker nearly square") << marker({0, 0, 24, 24 + 1e-12}, 5) << true;
    QTest::newRow("marker zero size") << marker({5, 5, 0, 0}, 5) << false;
}

void GeometryTest::markValidity() {
    QFETCH(Annotation, annotation);
    QFETCH(bool, valid);
    QCOMPARE(sorvani::valid(annotation), valid);
}

// The expected lengths fit four times the effective width, at least 10, and at most 0.6 of the
// shaft. Width 3 gives 12, width 1 is raised to 10, and a shaft of 5 caps the head at 3.
void GeometryTest::arrowHeadFollowsShaft_data() {
    QTest::addColumn<Annotation>("arrow");
    QTest::addColumn<double>("length");
    QTest::addColumn<double>("shaftAngle");
    QTest::newRow("100 long, width 3") << mark(Tool::Arrow, {{0, 0}, {100, 0}}) << 12.0 << 0.0;
    QTest::newRow("5 long") << mark(Tool::Arrow, {{0, 0}, {5, 0}}) << 3.0 << 0.0;
    QTest::newRow("thin stroke keeps 10")
        << mark(Tool::Arrow, {{0, 0}, {100, 0}}, 1) << 10.0 << 0.0;
    // Width 8 at scale 2 is an effective 4, so the head is 16 long. Using the stored width would
    // give 32.
    QTest::newRow("scale halves width")
        << mark(Tool::Arrow, {{0, 0}, {100, 0}}, 8, 2) << 16.0 << 0.0;
    QTest::newRow("pointing down") << mark(Tool::Arrow, {{0, 0}, {0, 100}}) << 12.0 << M_PI / 2;
    // The last two points coincide and give no direction. The head must take its angle from the
    // nearest earlier point that differs from the tip.
    QTest::newRow("base skips points on the tip")
        << mark(Tool::Arrow, {{0, 0}, {100, 0}, {100, 0}}) << 12.0 << 0.0;
}

void GeometryTest::arrowHeadFollowsShaft() {
    QFETCH(Annotation, arrow);
    QFETCH(double, length);
    QFETCH(double, shaftAngle);
    const std::optional<ArrowHead> head = arrow.arrowHead();
    // A failed QVERIFY leaves the function, so an empty optional is not dereferenced below.
    QVERIFY(head);
    const Point tip = arrow.points.back();
    QCOMPARE(head->tip.x, tip.x);
    QCOMPARE(head->tip.y, tip.y);
    // Each wing runs back from the tip at 0.5 radians to either side of the shaft. For length 12
    // and a shaft to the right, the wings end about 10.53 behind the tip and 5.75 off the axis.
    QVERIFY(near(head->wing1.x, tip.x - length * std::cos(shaftAngle - 0.5)));
    QVERIFY(near(head->wing1.y, tip.y - length * std::sin(shaftAngle - 0.5)));
    QVERIFY(near(head->wing2.x, tip.x - length * std::cos(shaftAngle + 0.5)));
    QVERIFY(near(head->wing2.y, tip.y - length * std::sin(shaftAngle + 0.5)));
    // For the shaft pointing down, both wings have the same positive y of about 89.47, so the
    // signs tell them apart only in the horizontal rows.
    if (shaftAngle == 0.0) {
        // For a shaft to the right the first wing lies below it (y grows downwards).
        QVERIFY(head->wing1.y > 0.0);
        QVERIFY(head->wing2.y < 0.0);
    }
}

// With both points equal there is no direction, so arrowHead() returns nothing, and the bounds
// methods must cope without a head.
void GeometryTest::arrowWithoutLengthHasNoHead() {
    const Annotation arrow = mark(Tool::Arrow, {{4, 5}, {4, 5}}, 4, 1);
    QVERIFY(!arrow.arrowHead());
    const Rect bounds = arrow.bounds();
    QVERIFY(nearRect(bounds, {4, 5, 0, 0}));
    // Only the stroke adds ink: half the effective width of 4 is 2 on each side, turning the empty
    // box at (4, 5) into a 4 by 4 one.
    QVERIFY(nearRect(arrow.inkBounds(), {2, 3, 4, 4}));
    QVERIFY(!mark(Tool::Line, {{0, 0}, {100, 0}}).arrowHead());
    // An unusable scale and a lone point also yield no head, instead of a division by zero or a
    // made-up direction.
    QVERIFY(!mark(Tool::Arrow, {{0, 0}, {100, 0}}, 3, 0).arrowHead());
    QVERIFY(!mark(Tool::Arrow, {{0, 0}}).arrowHead());
}

// bounds() is the plain box around the stored points. It leaves out stroke width and arrow head,
// which inkBounds() adds.
void GeometryTest::boundsOfPoints_data() {
    QTest::addColumn<Annotation>("annotation");
    QTest::addColumn<Rect>("expected");
    QTest::newRow("no points") << mark(Tool::Rectangle, {}) << Rect{0, 0, 0, 0};
    // Neither point is the top left corner. The box takes the smallest x and y, 4 and 2, and its
    // size comes out positive.
    QTest::newRow("corners in any order")
        << mark(Tool::Ellipse, {{10, 2}, {4, 8}}) << Rect{4, 2, 6, 6};
    QTest::newRow("arrow ignores head and width")
        << mark(Tool::Arrow, {{0, 0}, {100, 0}}, 20) << Rect{0, 0, 100, 0};
    QTest::newRow("pen single sample") << mark(Tool::Pen, {{3, 4}}) << Rect{3, 4, 0, 0};
}

void GeometryTest::boundsOfPoints() {
    QFETCH(Annotation, annotation);
    QFETCH(Rect, expected);
    const Rect actual = annotation.bounds();
    QVERIFY2(nearRect(actual, expected), describe(actual));
}

// inkBounds() grows the box by half the effective width on each side for stroke tools, after
// taking in an arrow's wings.
void GeometryTest::inkBounds_data() {
    QTest::addColumn<Annotation>("annotation");
    QTest::addColumn<Rect>("expected");
    // Width 4 at scale 2 is an effective 2, so each side moves out by 1: x runs from -1 to 11, and
    // the flat line becomes 2 high.
    QTest::newRow("line width 4 scale 2")
        << mark(Tool::Line, {{0, 0}, {10, 0}}, 4, 2) << Rect{-1, -1, 12, 2};
    QTest::newRow("text box unchanged")
        << mark(Tool::Text, {{0, 0}, {10, 5}}, 4, 2) << Rect{0, 0, 10, 5};
    // Scale 0 has no usable effective width, so the box falls back to that of bounds() instead of
    // becoming infinite.
    QTest::newRow("invalid stroke unchanged")
        << mark(Tool::Rectangle, {{0, 0}, {10, 5}}, 4, 0) << Rect{0, 0, 10, 5};
    // The wings reach about 5.75 to each side of the shaft and half the stroke adds 1.5, so the
    // box is about 14.51 high.
    const double wingY = 12.0 * std::sin(0.5);
    QTest::newRow("arrow holds its head") << mark(Tool::Arrow, {{0, 0}, {100, 0}}, 3, 1)
                                          << Rect{-1.5, -wingY - 1.5, 103, 2 * wingY + 3};
    // This arrow points left, so its tip is the smaller x. The wings lie between tip and tail and
    // do not widen the box beyond 50 to 100 plus the stroke.
    QTest::newRow("short arrow") << mark(Tool::Arrow, {{100, 0}, {50, 0}}, 3, 1)
                                 << Rect{48.5, -12.0 * std::sin(0.5) - 1.5, (100 - 50) + 3,
                                         2 * 12.0 * std::sin(0.5) + 3};
}

void GeometryTest::inkBounds() {
    QFETCH(Annotation, annotation);
    QFETCH(Rect, expected);
    const Rect actual = annotation.inkBounds();
    QVERIFY2(nearRect(actual, expected), describe(actual));
}

// The rows use a different rule for each shape: grown box for rectangles, distance to segments for
// lines, arrows and pens, and a circle for markers. Invalid marks and unusable tolerances must
// miss.
void GeometryTest::hitTest_data() {
    QTest::addColumn<Annotation>("annotation");
    QTest::addColumn<Point>("point");
    QTest::addColumn<double>("tolerance");
    QTest::addColumn<bool>("hit");
    // The default width of 3 adds 1.5 and the tolerance adds 2, so the box begins at x = -3.5.
    // That accepts -3 and refuses -4.
    const Annotation rectangle = mark(Tool::Rectangle, {{0, 0}, {20, 10}});
    QTest::newRow("rectangle centre") << rectangle << Point{10, 5} << 0.0 << true;
    QTest::newRow("rectangle within tolerance") << rectangle << Point{-3, 5} << 2.0 << true;
    QTest::newRow("rectangle outside") << rectangle << Point{-4, 5} << 2.0 << false;
    QTest::newRow("negative tolerance") << rectangle << Point{10, 5} << -1.0 << false;
    QTest::newRow("NaN tolerance") << rectangle << Point{10, 5} << kNaN << false;
    QTest::newRow("infinite tolerance") << rectangle << Point{10, 5} << kInfinity << false;
    QTest::newRow("NaN point") << rectangle << Point{kNaN, 5} << 1.0 << false;
    Annotation badStyle = rectangle;
    badStyle.style.opacity = 2;
    QTest::newRow("invalid style") << badStyle << Point{10, 5} << 1.0 << false;
    QTest::newRow("tool 0") << box(Tool::None) << Point{12, 12} << 1.0 << false;
    QTest::newRow("tool 12") << box(static_cast<Tool>(12)) << Point{12, 12} << 1.0 << false;

    // Lines use the larger of half the width and the tolerance, not their sum. Half of 4 is 2, so
    // a point 3 away misses with tolerance 1 but hits with tolerance 3.
    const Annotation line = mark(Tool::Line, {{0, 0}, {100, 0}}, 4, 1);
    QTest::newRow("line 3 beside") << line << Point{50, 3} << 1.0 << false;
    QTest::newRow("line 2 beside") << line << Point{50, 2} << 1.0 << true;
    QTest::newRow("line tolerance wins") << line << Point{50, 3} << 3.0 << true;
    QTest::newRow("line past its end") << line << Point{102.5, 0} << 1.0 << false;
    // hitTest() walks every leg, though valid() would refuse a line of three points. The point
    // (50, 10) is inside the bounding box but about 28 from either leg, so it misses.
    const Annotation polyline = mark(Tool::Line, {{0, 0}, {50, 50}, {100, 0}}, 2, 1);
    QTest::newRow("line far from chord") << polyline << Point{50, 10} << 1.0 << false;
    QTest::newRow("line on second leg") << polyline << Point{75, 25} << 1.0 << true;
    // One point acts as a dot of radius 2, half the width, and 1.5 away is inside it.
    QTest::newRow("line single point")
        << mark(Tool::Line, {{5, 5}}, 4, 1) << Point{6.5, 5} << 0.0 << true;

    const Annotation arrow = mark(Tool::Arrow, {{0, 0}, {100, 0}}, 3, 1);
    // Halfway along a wing 12 long. It is about 2.88 from the shaft, beyond the 1.5 the stroke
    // reaches, so only a test of the wing itself can hit.
    const Point wingMiddle{100 - 6 * std::cos(0.5), 6 * std::sin(0.5)};
    QTest::newRow("arrow wing") << arrow << wingMiddle << 0.0 << true;
    // The point is inside the ink box but about 1.59 from the nearer wing, just over the half
    // width of 1.5. This shows the head is tested as strokes, not as a filled area.
    QTest::newRow("arrow inside head, off wings") << arrow << Point{96, 4} << 0.0 << false;

    // Radius 12 plus tolerance 2 gives 14, and a distance of exactly 14 counts as a hit. The
    // stroke width plays no part, or the row at 14.5 would hit too.
    QTest::newRow("marker at 14") << marker({0, 0, 24, 24}, 3) << Point{26, 12} << 2.0 << true;
    QTest::newRow("marker inside circle diagonal")
        << marker({0, 0, 24, 24}, 3)
        << Point{12 + 13.99 / std::sqrt(2.0), 12 + 13.99 / std::sqrt(2.0)} << 2.0 << true;
    // Each offset is about 10.25, so the point is inside the marker's own square. Only the
    // distance of 14.5 from the centre rules it out.
    QTest::newRow("marker corner outside circle")
        << marker({0, 0, 24, 24}, 3)
        << Point{12 + 14.5 / std::sqrt(2.0), 12 + 14.5 / std::sqrt(2.0)} << 2.0 << false;
    QTest::newRow("marker at 14.5") << marker({0, 0, 24, 24}, 3) << Point{12, -2.5} << 2.0 << false;
    QTest::newRow("marker number 0") << marker({0, 0, 24, 24}, 0) << Point{12, 12} << 2.0 << false;

    QTest::newRow("pen single sample")
        << mark(Tool::Pen, {{5, 5}}, 2, 1) << Point{5, 5.9} << 0.0 << true;
}

void GeometryTest::hitTest() {
    QFETCH(Annotation, annotation);
    QFETCH(Point, point);
    QFETCH(double, tolerance);
    QFETCH(bool, hit);
    QCOMPARE(annotation.hitTest(point, tolerance), hit);
}

// Past either end the distance is measured to the end point, so (-3, 4) and (13, -4) both give the
// 3-4-5 triangle's 5. A zero-length segment is treated as a point, without dividing by its length.
void GeometryTest::segmentDistance_data() {
    QTest::addColumn<Point>("point");
    QTest::addColumn<Point>("from");
    QTest::addColumn<Point>("to");
    QTest::addColumn<double>("distance");
    QTest::newRow("beside the middle") << Point{5, 3} << Point{0, 0} << Point{10, 0} << 3.0;
    QTest::newRow("before the start") << Point{-3, 4} << Point{0, 0} << Point{10, 0} << 5.0;
    QTest::newRow("after the end") << Point{13, -4} << Point{0, 0} << Point{10, 0} << 5.0;
    QTest::newRow("zero-length segment") << Point{3, 4} << Point{0, 0} << Point{0, 0} << 5.0;
    QTest::newRow("infinitely long")
        << Point{0, 0} << Point{0, 0} << Point{kInfinity, 0} << kInfinity;
    QTest::newRow("on the segment") << Point{2, 2} << Point{0, 0} << Point{4, 4} << 0.0;
}

void GeometryTest::segmentDistance() {
    QFETCH(Point, point);
    QFETCH(Point, from);
    QFETCH(Point, to);
    QFETCH(double, distance);
    const double actual = sorvani::segmentDistance(point, from, to);
    // Infinity minus infinity is NaN, so the tolerance check would fail even for the right answer.
    // The sign is checked as well.
    if (std::isinf(distance))
        QVERIFY(std::isinf(actual) && actual > 0);
    else
        QVERIFY2(std::abs(actual - distance) <= 1e-12, QByteArray::number(actual, 'g', 17));
}

// moved() returns a shifted copy. Id, style, scale and pen flags must survive, since flags belong
// to samples by index and the sample count stays the same.
void GeometryTest::movedKeepsIdentityAndFlags() {
    Annotation pen = mark(Tool::Pen, {{0, 0}, {10, 0}, {10, 10}}, 5, 2);
    pen.penFlags = {0, 2, 0};
    pen.id = 99;
    const Annotation copy = pen.moved({5, -5});
    QCOMPARE(copy.id, quint64(99));
    QCOMPARE(copy.type, Tool::Pen);
    QVERIFY(copy.style == pen.style);
    QCOMPARE(copy.scale, 2.0);
    QCOMPARE(copy.penFlags, pen.penFlags);
    QCOMPARE(copy.points.size(), std::size_t(3));
    QCOMPARE(copy.points[0].x, 5.0);
    QCOMPARE(copy.points[0].y, -5.0);
    QCOMPARE(copy.points[2].x, 15.0);
    QCOMPARE(copy.points[2].y, 5.0);
    // The source must keep its points, because callers hold on to the mark from before the move.
    QCOMPARE(pen.points[0].x, 0.0);
}

// Handles run clockwise from the top left as 0 to 7, and the anchor is the opposite corner or edge
// middle. The fractions give the anchor's place within the box, from 0 at left or top to 1 at
// right or bottom.
void GeometryTest::anchoredScale_data() {
    QTest::addColumn<Rect>("box");
    QTest::addColumn<int>("handle");
    QTest::addColumn<Point>("pointer");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<Point>("anchor");
    QTest::addColumn<Point>("fractions");
    QTest::addColumn<double>("scale");
    const Rect frame{10, 10, 100, 50};
    const Point far{210, 110};
    // The pointer is 200 by 100 from the anchor and the box is 100 by 50, so both axes give 2. The
    // other valid corner rows also use pointers on which the axes agree.
    QTest::newRow("handle 4") << frame << 4 << far << true << Point{10, 10} << Point{0, 0} << 2.0;
    // An edge handle follows one axis: (210 - 10) / 100 is 2. The pointer's y of 110 has no
    // influence.
    QTest::newRow("handle 3 looks at x only")
        << frame << 3 << far << true << Point{10, 35} << Point{0, 0.5} << 2.0;
    QTest::newRow("handle 0 on itself")
        << frame << 0 << Point{10, 10} << true << Point{110, 60} << Point{1, 1} << 1.0;
    QTest::newRow("handle 1") << frame << 1 << Point{0, -40} << true << Point{60, 60}
                              << Point{0.5, 1} << 2.0;
    QTest::newRow("handle 2") << frame << 2 << Point{110, 10} << true << Point{10, 60}
                              << Point{0, 1} << 1.0;
    QTest::newRow("handle 5") << frame << 5 << Point{60, 35} << true << Point{60, 10}
                              << Point{0.5, 0} << 0.5;
    QTest::newRow("handle 6") << frame << 6 << Point{110, 10} << true << Point{110, 10}
                              << Point{1, 0} << 0.0;
    // Dragging past the anchor turns the sign: (210 - 110) / (10 - 110) is -1. The result remains
    // valid, so callers must expect zero and negative scales.
    QTest::newRow("handle 7 past anchor")
        << frame << 7 << Point{210, 0} << true << Point{110, 35} << Point{1, 0.5} << -1.0;
    QTest::newRow("handle 8") << frame << 8 << far << false << Point{} << Point{} << 0.0;
    QTest::newRow("handle -1") << frame << -1 << far << false << Point{} << Point{} << 0.0;
    QTest::newRow("zero width") << Rect{10, 10, 0, 50} << 4 << far << false << Point{} << Point{}
                                << 0.0;
    QTest::newRow("zero height") << Rect{10, 10, 50, 0} << 4 << far << false << Point{} << Point{}
                                 << 0.0;
    QTest::newRow("invalid box") << Rect{10, 10, -5, 50} << 4 << far << false << Point{} << Point{}
                                 << 0.0;
    QTest::newRow("NaN pointer") << frame << 4 << Point{kNaN, 0} << false << Point{} << Point{}
                                 << 0.0;
    // Box and pointer are finite, but 1e300 / 1e-300 overflows to infinity, so the quotient has to
    // be checked as well as the inputs.
    QTest::newRow("scale overflows") << Rect{0, 0, 1e-300, 1e-300} << 4 << Point{1e300, 1e300}
                                     << false << Point{} << Point{} << 0.0;
}

void GeometryTest::anchoredScale() {
    QFETCH(Rect, box);
    QFETCH(int, handle);
    QFETCH(Point, pointer);
    QFETCH(bool, valid);
    QFETCH(Point, anchor);
    QFETCH(Point, fractions);
    QFETCH(double, scale);
    const AnchoredScale result = sorvani::anchoredScale(box, handle, pointer);
    QCOMPARE(result.valid, valid);
    // Refused rows carry filler values because a row must fill each column. Nothing is promised
    // about the other fields of an invalid result.
    if (!valid)
        return;
    QCOMPARE(result.anchorX, anchor.x);
    QCOMPARE(result.anchorY, anchor.y);
    QCOMPARE(result.fractionX, fractions.x);
    QCOMPARE(result.fractionY, fractions.y);
    QCOMPARE(result.scale, scale);
}

// bounds() places a new size so that the anchor keeps its share of the box: x is anchorX -
// fractionX * width, and y likewise.
void GeometryTest::anchoredBoundsKeepAnchorShare() {
    AnchoredScale corner;
    corner.anchorX = 110;
    corner.anchorY = 60;
    corner.fractionX = 1;
    corner.fractionY = 1;
    corner.valid = true;
    // With both fractions 1 the anchor is the bottom right corner: 110 - 50 is 60 and 60 - 25 is
    // 35.
    const Rect placed = corner.bounds(50, 25);
    QVERIFY(nearRect(placed, {60, 35, 50, 25}));

    AnchoredScale middle = corner;
    // A negative width is passed through, not normalised: 110 - 0.5 * -20 is 120, and the
    // rectangle keeps its width of -20.
    middle.fractionX = 0.5;
    middle.fractionY = 0;
    QVERIFY(nearRect(middle.bounds(-20, 10), {120, 60, -20, 10}));
}

// Runs the slots without creating an application object, so a test that needs an event loop would
// need another main macro. The moc include below must follow the class, because Q_OBJECT is used
// inside a .cpp file.
QTEST_APPLESS_MAIN(GeometryTest)
#include "tst_geometry.moc"
