/*
 * Pins down how rectangles, styles and byte counts behave at their limits: NaN, infinity, negative
 * zero, overflow and tool numbers out of range. Most tests come in pairs, where a data slot fills
 * a table and QtTest then runs the matching slot once per row, fetching the columns by name and
 * type. The remaining tests build a style, change one field at a time and compare. No state is
 * shared between the slots apart from the constants.
 */
#include "document/model.h"
#include "document/model_private.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <limits>

using sorvani::Color;
using sorvani::Point;
using sorvani::Rect;
using sorvani::Style;
using sorvani::Tool;

// These let test columns carry the types through QTest::addColumn and QFETCH. The macro has to
// stand at global scope, outside the unnamed namespace, and before the first use of the types.
Q_DECLARE_METATYPE(sorvani::Rect)
Q_DECLARE_METATYPE(sorvani::Point)
Q_DECLARE_METATYPE(sorvani::Style)

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The value at which the byte arithmetic stops instead of wrapping round to a small number.
constexpr quint64 kMax = std::numeric_limits<quint64>::max();

// Bitwise comparison keeps NaN and the sign of zero visible.
bool sameBits(double left, double right) {
    // The byte comparison tells -0.0 from 0.0, which == does not. The second clause accepts two
    // NaNs whose bits differ, since any NaN is as good as another here.
    return std::memcmp(&left, &right, sizeof(double)) == 0 ||
           (std::isnan(left) && std::isnan(right));
}

} // namespace

class ValuesTest : public QObject {
    Q_OBJECT
private slots:
    void normalizedFlipsOnlyNegativeExtents_data();
    void normalizedFlipsOnlyNegativeExtents();
    void rectValidity_data();
    void rectValidity();
    void containsIsInclusiveAndNeedsValidRect_data();
    void containsIsInclusiveAndNeedsValidRect();
    void styleValidity_data();
    void styleValidity();
    void styleEqualityLooksAtBackgroundOnlyWhenEngaged();
    void styleHoldingNaNIsUnequalToItself();
    void presetsPerTool();
    void strokeWidthTools_data();
    void strokeWidthTools();
    void saturatingArithmetic_data();
    void saturatingArithmetic();
};

// A negative extent moves the origin by that extent and changes its sign: 10 with a width of -4
// becomes 6 with 4. The axes are handled apart, so a NaN width does not stop the height from being
// flipped. NaN and -0.0 are not below zero and stay as they are.
void ValuesTest::normalizedFlipsOnlyNegativeExtents_data() {
    QTest::addColumn<Rect>("input");
    QTest::addColumn<Rect>("expected");
    QTest::newRow("negative width") << Rect{0, 0, -5, 10} << Rect{-5, 0, 5, 10};
    QTest::newRow("NaN width kept, height flipped") << Rect{1, 2, kNaN, -3} << Rect{1, -1, kNaN, 3};
    QTest::newRow("both negative") << Rect{10, 10, -4, -6} << Rect{6, 4, 4, 6};
    QTest::newRow("negative zero stays") << Rect{3, 4, -0.0, -0.0} << Rect{3, 4, -0.0, -0.0};
    QTest::newRow("positive untouched") << Rect{1, 2, 3, 4} << Rect{1, 2, 3, 4};
}

void ValuesTest::normalizedFlipsOnlyNegativeExtents() {
    QFETCH(Rect, input);
    QFETCH(Rect, expected);
    const Rect result = input.normalized();
    // QCOMPARE compares doubles with a tolerance and treats both zeros as equal, so it would miss
    // a changed sign of zero.
    QVERIFY(sameBits(result.x, expected.x));
    QVERIFY(sameBits(result.y, expected.y));
    QVERIFY(sameBits(result.width, expected.width));
    QVERIFY(sameBits(result.height, expected.height));
}

void ValuesTest::rectValidity_data() {
    QTest::addColumn<Rect>("rect");
    QTest::addColumn<bool>("valid");
    QTest::newRow("zero") << Rect{0, 0, 0, 0} << true;
    QTest::newRow("ordinary") << Rect{-5, 3, 10, 20} << true;
    QTest::newRow("negative zero width") << Rect{0, 0, -0.0, 1} << true;
    // Each field is finite, but the far edge is 1e308 + 1e308, which exceeds the largest double
    // and becomes infinite. Validity therefore covers the sums x + width and y + height, not just
    // the four fields.
    QTest::newRow("right edge overflows") << Rect{1e308, 0, 1e308, 1} << false;
    QTest::newRow("bottom edge overflows") << Rect{0, 1e308, 1, 1e308} << false;
    // The edge is 0 plus the largest double, still finite, so size alone does not make a rectangle
    // invalid.
    QTest::newRow("largest finite edge")
        << Rect{0, 0, std::numeric_limits<double>::max(), 1} << true;
    QTest::newRow("negative width") << Rect{0, 0, -1, 1} << false;
    QTest::newRow("negative height") << Rect{0, 0, 1, -1} << false;
    QTest::newRow("NaN x") << Rect{kNaN, 0, 1, 1} << false;
    QTest::newRow("NaN height") << Rect{0, 0, 1, kNaN} << false;
    QTest::newRow("infinite y") << Rect{0, -kInfinity, 1, 1} << false;
    QTest::newRow("infinite width") << Rect{0, 0, kInfinity, 1} << false;
}

void ValuesTest::rectValidity() {
    QFETCH(Rect, rect);
    QFETCH(bool, valid);
    QCOMPARE(rect.valid(), valid);
}

void ValuesTest::containsIsInclusiveAndNeedsValidRect_data() {
    QTest::addColumn<Rect>("rect");
    QTest::addColumn<Point>("point");
    QTest::addColumn<bool>("inside");
    const Rect box{0, 0, 10, 20};
    QTest::newRow("centre") << box << Point{5, 10} << true;
    QTest::newRow("top-left corner") << box << Point{0, 0} << true;
    QTest::newRow("right edge") << box << Point{10, 5} << true;
    QTest::newRow("bottom edge") << box << Point{5, 20} << true;
    // There is no tolerance at the edge: a millionth past it is already outside.
    QTest::newRow("past right") << box << Point{10.000001, 5} << false;
    QTest::newRow("past bottom") << box << Point{5, 20.000001} << false;
    // Once normalized this rectangle would hold the point. It is rejected because contains does
    // not flip negative extents itself.
    QTest::newRow("negative width rect") << Rect{10, 0, -10, 20} << Point{5, 10} << false;
    QTest::newRow("NaN point") << box << Point{kNaN, 5} << false;
    QTest::newRow("infinite point") << box << Point{5, kInfinity} << false;
    QTest::newRow("zero-sized rect at point") << Rect{3, 3, 0, 0} << Point{3, 3} << true;
}

void ValuesTest::containsIsInclusiveAndNeedsValidRect() {
    QFETCH(Rect, rect);
    QFETCH(Point, point);
    QFETCH(bool, inside);
    QCOMPARE(rect.contains(point), inside);
}

void ValuesTest::styleValidity_data() {
    QTest::addColumn<Style>("style");
    QTest::addColumn<bool>("valid");
    const Style base = sorvani::defaultStyle(Tool::Rectangle);
    // Copies the valid preset and applies one change, so a rejected row can be blamed on that
    // single field. This holds only while the preset itself is valid, which the first row checks.
    const auto with = [&](auto change) {
        Style style = base;
        change(style);
        return style;
    };
    QTest::newRow("preset") << base << true;
    QTest::newRow("width 0") << with([](Style& s) { s.width = 0; }) << false;
    // Width has to be finite and above zero but has no upper limit, whereas opacity and colour
    // components must lie between 0 and 1 with both ends allowed.
    QTest::newRow("width huge") << with([](Style& s) { s.width = 1e300; }) << true;
    QTest::newRow("width infinite") << with([](Style& s) { s.width = kInfinity; }) << false;
    QTest::newRow("opacity above 1") << with([](Style& s) { s.opacity = 1.0000001; }) << false;
    QTest::newRow("opacity 0") << with([](Style& s) { s.opacity = 0; }) << true;
    QTest::newRow("opacity NaN") << with([](Style& s) { s.opacity = kNaN; }) << false;
    QTest::newRow("colour below 0") << with([](Style& s) { s.color.g = -0.0001; }) << false;
    QTest::newRow("colour bounds") << with([](Style& s) { s.color = {0, 1, 0, 1}; }) << true;
    QTest::newRow("alpha NaN") << with([](Style& s) { s.color.a = kNaN; }) << false;
    QTest::newRow("text size 0") << with([](Style& s) { s.textSize = 0; }) << false;
    QTest::newRow("text size negative") << with([](Style& s) { s.textSize = -1; }) << false;
    QTest::newRow("mosaic cell 0") << with([](Style& s) { s.mosaicCell = 0; }) << false;
    QTest::newRow("mosaic cell NaN") << with([](Style& s) { s.mosaicCell = kNaN; }) << false;
    // The background is optional and may be left out, as in the preset. Once set, its components
    // follow the same range rule as the main colour.
    QTest::newRow("background ok") << with([](Style& s) {
        s.background = Color{0, 0, 0, 0};
    }) << true;
    QTest::newRow("background above 1") << with([](Style& s) {
        s.background = Color{0, 0, 1.5, 1};
    }) << false;
    QTest::newRow("background NaN") << with([](Style& s) {
        s.background = Color{kNaN, 0, 0, 1};
    }) << false;
}

void ValuesTest::styleValidity() {
    QFETCH(Style, style);
    QFETCH(bool, valid);
    // The qualified name is needed because the local variable called valid hides the function.
    QCOMPARE(sorvani::valid(style), valid);
}

void ValuesTest::styleEqualityLooksAtBackgroundOnlyWhenEngaged() {
    const Style plain = sorvani::defaultStyle(Tool::Text);
    Style same = plain;
    QVERIFY(plain == same);

    Style withBackground = plain;
    // An all-zero colour is chosen because it must still count as a background: being set to
    // transparent black differs from not being set. The comparison is made both ways round to show
    // it is symmetric.
    withBackground.background = Color{0, 0, 0, 0};
    QVERIFY(!(plain == withBackground));
    QVERIFY(!(withBackground == plain));

    Style otherBackground = withBackground;
    QVERIFY(withBackground == otherBackground);
    otherBackground.background->a = 0.5;
    QVERIFY(!(withBackground == otherBackground));

    same.width = 4;
    QVERIFY(!(plain == same));
}

// NaN compares unequal to everything, itself included, so equality must compare the field values;
// a shortcut for identical objects would break this.
void ValuesTest::styleHoldingNaNIsUnequalToItself() {
    Style style = sorvani::defaultStyle(Tool::Pen);
    style.opacity = kNaN;
    QVERIFY(!(style == style));
}

void ValuesTest::presetsPerTool() {
    const Style general = sorvani::defaultStyle(Tool::None);
    QCOMPARE(general.color.r, 0.9019607843137255);
    QCOMPARE(general.color.g, 0.10588235294117647);
    QCOMPARE(general.color.b, 0.10588235294117647);
    QCOMPARE(general.color.a, 1.0);
    QCOMPARE(general.width, 3.0);
    QCOMPARE(general.opacity, 0.5);
    QCOMPARE(general.textSize, 28.0);
    QCOMPARE(general.mosaicCell, 16.0);
    QVERIFY(!general.background);

    const Style highlighter = sorvani::defaultStyle(Tool::Highlighter);
    QCOMPARE(highlighter.opacity, 1.0);
    QCOMPARE(highlighter.color.r, 1.0);
    QCOMPARE(highlighter.color.g, 230.0 / 255.0);
    QCOMPARE(highlighter.color.b, 0.0);
    QCOMPARE(highlighter.color.a, 1.0);
    QCOMPARE(highlighter.textSize, 28.0);

    const Style marker = sorvani::defaultStyle(Tool::NumberedMarker);
    QCOMPARE(marker.textSize, 24.0);
    // Putting the text size back to 28 and comparing the whole style proves that the text size is
    // the one field in which this preset differs.
    Style markerAsGeneral = marker;
    markerAsGeneral.textSize = 28;
    QVERIFY(markerAsGeneral == general);

    // Tools without a preset of their own get the general one, and so do numbers such as 42 and
    // -1.
    for (Tool tool : {Tool::Rectangle, Tool::Ellipse, Tool::Line, Tool::Arrow, Tool::Pen,
                      Tool::Text, Tool::Mosaic, static_cast<Tool>(42), static_cast<Tool>(-1)})
        QVERIFY(sorvani::defaultStyle(tool) == general);
}

void ValuesTest::strokeWidthTools_data() {
    QTest::addColumn<int>("tool");
    QTest::addColumn<bool>("uses");
    // The index is the numeric value of the tool, so renumbering the enum means reordering this
    // table. Its ten entries match the loop from 0 to 9.
    const bool expected[] = {false, true, true, true, true, false, true, false, false, false};
    for (int tool = 0; tool <= 9; ++tool)
        QTest::addRow("tool %d", tool) << tool << expected[tool];
    QTest::newRow("tool -1") << -1 << false;
    QTest::newRow("tool 10") << 10 << false;
}

void ValuesTest::strokeWidthTools() {
    QFETCH(int, tool);
    QFETCH(bool, uses);
    QCOMPARE(sorvani::usesStrokeWidth(static_cast<Tool>(tool)), uses);
}

// A sum or product that does not fit in 64 bits must become the maximum. Wrapped results can look
// plausible: twice kMax - 5 wraps to kMax - 11, still a huge number, while 2^32 times 2^32 wraps
// to 0.
void ValuesTest::saturatingArithmetic_data() {
    QTest::addColumn<bool>("multiply");
    QTest::addColumn<quint64>("a");
    QTest::addColumn<quint64>("b");
    QTest::addColumn<quint64>("expected");
    const quint64 two32 = quint64(1) << 32;
    QTest::newRow("add reaches maximum") << false << kMax - 1 << quint64(1) << kMax;
    QTest::newRow("add past maximum saturates") << false << kMax << quint64(1) << kMax;
    QTest::newRow("add wraps far") << false << kMax - 5 << kMax - 5 << kMax;
    QTest::newRow("add ordinary") << false << quint64(40) << quint64(2) << quint64(42);
    QTest::newRow("add zero to saturated") << false << kMax << quint64(0) << kMax;
    QTest::newRow("2^32 x 2^32 saturates") << true << two32 << two32 << kMax;
    QTest::newRow("2^32 x 2^31") << true << two32 << (quint64(1) << 31) << (quint64(1) << 63);
    // Zero wins over a saturated operand, so saturation does not stick through a multiplication,
    // and an overflow check that divides by an operand has to allow for zero.
    QTest::newRow("0 x saturated") << true << quint64(0) << kMax << quint64(0);
    QTest::newRow("saturated x 0") << true << kMax << quint64(0) << quint64(0);
    QTest::newRow("saturated x 1") << true << kMax << quint64(1) << kMax;
    QTest::newRow("saturated x 2") << true << kMax << quint64(2) << kMax;
    // The maximum is divisible by 3, so this product reaches it exactly without overflowing and
    // tests the last value that fits.
    QTest::newRow("just fits") << true << (kMax / 3) << quint64(3) << kMax;
    QTest::newRow("ordinary") << true << quint64(4000) << quint64(3000) << quint64(12000000);
}

void ValuesTest::saturatingArithmetic() {
    QFETCH(bool, multiply);
    QFETCH(quint64, a);
    QFETCH(quint64, b);
    QFETCH(quint64, expected);
    const std::uint64_t result =
        multiply ? sorvani::multiplyResourceBytes(a, b) : sorvani::addResourceBytes(a, b);
    // The cast matters because QCOMPARE needs both sides to have the same type, and std::uint64_t
    // and quint64 can be different types of equal size.
    QCOMPARE(quint64(result), expected);
    // Both operations are symmetric.
    const std::uint64_t swapped =
        multiply ? sorvani::multiplyResourceBytes(b, a) : sorvani::addResourceBytes(b, a);
    QCOMPARE(quint64(swapped), expected);
}

// No application object is created, as these tests work on plain values and need neither events
// nor painting.
QTEST_APPLESS_MAIN(ValuesTest)
#include "tst_values.moc"
