// Painting of every mark kind, the mark check, text layout and numbered markers, read back
// from the pixels of painted images.

#include "document/renderer.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace sorvani;

namespace {

// Channels are exactly 0 or 1, so a fully covered pixel reads as 0 or 255 and the probes can name
// plain colours.
const Color kRed{1.0, 0.0, 0.0, 1.0};
const Color kBlue{0.0, 0.0, 1.0, 1.0};
const Color kWhite{1.0, 1.0, 1.0, 1.0};
const Color kYellow{1.0, 1.0, 0.0, 1.0};
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Starts from a mark that the check accepts in its plain form, so a test can spoil one field and
// blame the refusal on that field. Scale 1 keeps the effective width equal to `width`. Kinds that
// need more, such as a pen's extra points or a text string, get them from the caller afterwards.
Annotation makeMark(Tool tool, Point first, Point last, Color colour = kRed, double width = 4.0) {
    Annotation mark;
    mark.id = 1;
    mark.type = tool;
    mark.points = {first, last};
    mark.style.color = colour;
    mark.style.width = width;
    mark.style.opacity = 1.0;
    mark.style.textSize = 28.0;
    mark.style.mosaicCell = 16.0;
    mark.number = 1;
    mark.scale = 1.0;
    return mark;
}

// The default selection matches the 120 × 80 paper used by the shape tests. A test that paints on
// paper of another size passes that size here too.
Content contentOf(std::vector<Annotation> marks, double width = 120.0, double height = 80.0) {
    Content content;
    content.selection = Rect{0.0, 0.0, width, height};
    content.annotations = std::move(marks);
    return content;
}

// A source of `width` × `height` document units at pixel scale s.
QImage paper(double width, double height, double s, QColor fill = Qt::white) {
    // Rounds up so that a fractional last column or row still gets a pixel. At scale 1.5, 120 × 80
    // units give 180 × 120 pixels.
    QImage image(static_cast<int>(std::ceil(width * s)), static_cast<int>(std::ceil(height * s)),
                 QImage::Format_ARGB32);
    image.fill(fill);
    return image;
}

// Paints `content` the way the editor does: the source first, then the marks on a painter
// whose unit is one document unit.
QImage painted(const QImage& source, const Content& content, double s, bool* ok = nullptr,
               QString* error = nullptr) {
    // The marks go onto a converted copy, while `source` is handed over separately and stays as it
    // was, so callers can compare the result with it.
    QImage target = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&target);
    // This must be the same s that paintAnnotations receives, otherwise the marks and the probes
    // would disagree about where a document unit lies.
    painter.scale(s, s);
    const bool result = rendering::paintAnnotations(painter, source, content, s, error);
    // Painting ends before the image is handed back, so no active painter still refers to it.
    painter.end();
    if (ok)
        *ok = result;
    return target;
}

// Takes a position in document units and picks the pixel that contains it, hence floor and not
// rounding: y 45 at scale 1.5 is 67.5, which lies in row 67. The position must fall inside the
// image.
QRgb at(const QImage& image, QPointF document, double s) {
    return image.pixel(static_cast<int>(std::floor(document.x() * s)),
                       static_cast<int>(std::floor(document.y() * s)));
}

// Compares channel by channel and ignores alpha. The default tolerance lets a lightly blended edge
// pass: white accepts channels down to 207, red accepts green and blue up to 48.
bool near(QRgb pixel, QColor expected, int tolerance = 48) {
    return std::abs(qRed(pixel) - expected.red()) <= tolerance &&
           std::abs(qGreen(pixel) - expected.green()) <= tolerance &&
           std::abs(qBlue(pixel) - expected.blue()) <= tolerance;
}

QString describe(QRgb pixel) {
    return QStringLiteral("(%1, %2, %3, %4)")
        .arg(qRed(pixel))
        .arg(qGreen(pixel))
        .arg(qBlue(pixel))
        .arg(qAlpha(pixel));
}

// Pixels inside `area` (device pixels) that are close to `colour`.
int countNear(const QImage& image, QRect area, QColor colour, int tolerance = 48) {
    int count = 0;
    // Cutting the area to the image keeps pixel() in range. QRect's right and bottom are
    // inclusive, so the loops use <=, and an empty area yields a count of 0.
    area = area.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            count += near(image.pixel(x, y), colour, tolerance) ? 1 : 0;
    }
    return count;
}

// Rebuilds on the test's side the font that the text expectations are measured with. Its hinting,
// style hint and pixel size have to agree with the renderer's, or the line heights and widths
// below drift apart.
QFont textFont(int pixelSize) {
    QFont font;
    font.setHintingPreference(QFont::PreferDefaultHinting);
    font.setStyleHint(QFont::SansSerif, QFont::PreferDefault);
    font.setPixelSize(pixelSize);
    return font;
}

// The larger of the font's own height and 1.35 times the pixel size, both rounded up. For 24
// pixels the second term is 32.4, so the step is at least 33.
double lineStepFor(int pixelSize) {
    return std::max(std::ceil(QFontMetricsF(textFont(pixelSize)).height()),
                    std::ceil(pixelSize * 1.35));
}

// The position is in document units and at() applies the scale, so one list of probes serves both
// scales.
struct Probe {
    QPointF at;
    QColor expected;
};

} // namespace

// Qt Test runs the private slots as tests. A slot ending in `_data` is not a test itself but
// supplies the rows for the slot named before the suffix, so such a pair must be renamed together.
class RenderMarksTest : public QObject {
    Q_OBJECT

private slots:
    void everyKindPaintsItsShape_data();
    void everyKindPaintsItsShape();
    void markCheckRefusesBeforePainting_data();
    void markCheckRefusesBeforePainting();
    void invalidInputIsRefused_data();
    void invalidInputIsRefused();
    void textBoxFollowsFontMetrics_data();
    void textBoxFollowsFontMetrics();
    void paintedTextShowsBoxAndLineStep();
    void textStaysInsideItsBox();
    void markerDigitsUseTheirFactor_data();
    void markerDigitsUseTheirFactor();
    void markerDigitColourFollowsLuma_data();
    void markerDigitColourFollowsLuma();
    void degeneratePenIsADot();
    void penPathFollowsSmoothedStroke();
    void drawingKeepsPainterState();
    void pathWorkingBytesTakesLargestPen();
};

void RenderMarksTest::everyKindPaintsItsShape_data() {
    QTest::addColumn<int>("tool");
    QTest::addColumn<double>("s");
    // Scale 1.5 puts edges and probes on fractional pixels, which a whole scale would not
    // exercise.
    for (const double s : {1.0, 1.5}) {
        // Relies on the drawing kinds having the values 1 to 9. A new kind stays untested until
        // this bound is raised and the switch gets a case for it.
        for (int tool = 1; tool <= 9; ++tool) {
            const QByteArray name = QByteArray::number(tool) + " at " + QByteArray::number(s);
            QTest::newRow(name.constData()) << tool << s;
        }
    }
}

// Each drawing case fills `content` and `probes`, and some alter `source` first; the shared tail
// then paints once and checks the probes. Text, mosaic and marker also paint inside their case,
// because they need a pixel count or a comparison with the source that a single probe cannot
// express.
void RenderMarksTest::everyKindPaintsItsShape() {
    QFETCH(int, tool);
    QFETCH(double, s);
    const QColor red(255, 0, 0);
    const QColor white(255, 255, 255);
    QImage source = paper(120, 80, s);
    std::vector<Probe> probes;
    Content content;

    switch (static_cast<Tool>(tool)) {
    case Tool::Rectangle:
        // Radius min(0.25 × 40, 10) = 10: the outline's corner is cut, the inside is empty.
        content = contentOf({makeMark(Tool::Rectangle, {20, 20}, {100, 60})});
        // The corner (20, 20) lies 14.1 from the arc's centre (30, 30), so 4.1 outside the
        // outline, which is more than half the 4-unit stroke. A square corner would turn that
        // probe red.
        probes = {{{60, 20}, red},
                  {{100, 40}, red},
                  {{60, 40}, white},
                  {{20, 20}, white},
                  {{60, 15}, white}};
        break;
    case Tool::Ellipse:
        content = contentOf({makeMark(Tool::Ellipse, {20, 10}, {100, 70})});
        // (25, 15) is inside the bounding box but outside the ellipse: (35/40)² + (25/30)² is
        // about 1.46. It tells an ellipse from a filled or rounded box.
        probes = {{{60, 10}, red}, {{20, 40}, red}, {{60, 40}, white}, {{25, 15}, white}};
        break;
    case Tool::Line:
        content = contentOf({makeMark(Tool::Line, {10, 40}, {110, 40})});
        // The last probe sits 6 units before the start point, so a line drawn too long is noticed.
        // The second is 5 off the axis, beyond the half width of 2.
        probes = {{{60, 40}, red}, {{60, 45}, white}, {{4, 40}, white}};
        break;
    case Tool::Arrow: {
        // Width 8: head length 32, wings 0.5 rad off the shaft; the chevron is open.
        content = contentOf({makeMark(Tool::Arrow, {10, 40}, {110, 40}, kRed, 8.0)});
        // A point 20 units down the 32-unit wing: 17.6 back from the tip and 9.6 to the side,
        // about (92.4, 49.6). The white probes at x 86 lie between shaft and wing, 6.25 off the
        // axis where the shaft reaches 4, so a filled head would fail there.
        const double along = 20.0 * std::cos(0.5);
        const double across = 20.0 * std::sin(0.5);
        probes = {{{60, 40}, red},
                  {{110 - along, 40 + across}, red},
                  {{110 - along, 40 - across}, red},
                  {{86, 46.25}, white},
                  {{86, 33.75}, white},
                  {{117, 40}, white}};
        break;
    }
    case Tool::Highlighter: {
        // A coloured highlighter multiplies: yellow over white stays yellow, over blue it
        // goes black.
        QPainter fill(&source);
        // The split is made in device pixels, at column 60 for scale 1 and 90 for scale 1.5, so it
        // falls on document x 60 both times and the mark covers some of each half.
        fill.fillRect(QRect(0, 0, source.width() / 2, source.height()), QColor(0, 0, 255));
        fill.end();
        content = contentOf({makeMark(Tool::Highlighter, {20, 20}, {100, 60}, kYellow)});
        probes = {{{90, 40}, QColor(255, 255, 0)},
                  {{30, 40}, QColor(0, 0, 0)},
                  {{110, 70}, white},
                  {{10, 10}, QColor(0, 0, 255)}};
        break;
    }
    case Tool::Pen: {
        Annotation pen = makeMark(Tool::Pen, {10, 10}, {60, 70});
        // An L with a right angle at (60, 10). A quadratic over that corner to the midpoint (60,
        // 40) would pass near (35, 12.6), too low for the first probe, so the probes expect the
        // first leg to stay close to y 10.
        pen.points = {{10, 10}, {60, 10}, {60, 70}};
        content = contentOf({pen});
        probes = {{{35, 10}, red}, {{60, 40}, red}, {{35, 40}, white}, {{35, 15}, white}};
        break;
    }
    case Tool::Text: {
        Annotation text = makeMark(Tool::Text, {10, 10}, {11, 11}, kWhite);
        text.text = "Ab";
        text.style.textSize = 20.0;
        text.style.background = kBlue;
        // The string, origin and size must match the mark's own, since the probes are placed from
        // this box. The two points given to makeMark are placeholders that the next statement
        // replaces.
        const Rect box = rendering::measureText(QStringLiteral("Ab"), QPointF(10, 10), 20.0);
        text.points = {{box.x, box.y}, {box.x + box.width, box.y + box.height}};
        content = contentOf({text});
        const double middle = box.y + box.height / 2.0;
        // Two units inside the left and right edges is still padding, so no glyph can cover these
        // probes. The other two check that the background stops at the box.
        probes = {{{box.x + 2, middle}, QColor(0, 0, 255)},
                  {{box.x + box.width - 2, middle}, QColor(0, 0, 255)},
                  {{box.x + box.width + 2, middle}, white},
                  {{box.x + 2, box.y + box.height + 2}, white}};
        const QImage result = painted(source, content, s);
        // Shrinks the box by 6 units at the sides and 4 at top and bottom, the padding around the
        // text. The white paper outside the box therefore cannot be mistaken for white glyphs.
        const QRect inner(static_cast<int>((box.x + 6) * s), static_cast<int>((box.y + 4) * s),
                          static_cast<int>((box.width - 12) * s),
                          static_cast<int>((box.height - 8) * s));
        QVERIFY2(countNear(result, inner, white, 16) > 10, "no glyph ink on the background");
        break;
    }
    case Tool::Mosaic: {
        // One-pixel stripes of black and white average to grey in every block.
        for (int x = 0; x < source.width(); x += 2) {
            // Blackens the even columns. Any block with an even pixel width then averages 127.5,
            // and the tolerance around 128 makes the rounding direction irrelevant.
            for (int y = 0; y < source.height(); ++y)
                source.setPixel(x, y, qRgb(0, 0, 0));
        }
        content = contentOf({makeMark(Tool::Mosaic, {16, 16}, {80, 64})});
        probes = {{{20, 20}, QColor(128, 128, 128)}, {{79, 63}, QColor(128, 128, 128)}};
        const QImage result = painted(source, content, s);
        // The first two points land on neighbouring columns, 10 and 11 at scale 1, 15 and 16 at
        // scale 1.5, so both a black and a white stripe are seen to survive outside the mosaic.
        for (const QPointF outside : {QPointF(10, 40), QPointF(11, 40), QPointF(100, 70)}) {
            const QPoint pixel(static_cast<int>(outside.x() * s),
                               static_cast<int>(outside.y() * s));
            QCOMPARE(result.pixel(pixel) & 0xffffff, source.pixel(pixel) & 0xffffff);
        }
        break;
    }
    case Tool::NumberedMarker: {
        Annotation marker = makeMark(Tool::NumberedMarker, {40, 20}, {80, 60});
        marker.number = 7;
        content = contentOf({marker});
        // The disc has centre (60, 40) and radius 20. (41, 21) is 26.9 away, inside the box but
        // off the disc, while the red probes at 18 are near the rim and clear of the digit.
        probes = {{{42, 40}, red}, {{41, 21}, white}, {{78, 40}, red}};
        const QImage result = painted(source, content, s);
        // The farthest corner of this area is 18 units from the centre, within the radius of 20,
        // so white paper is never counted as digit.
        const QRect disc(static_cast<int>(50 * s), static_cast<int>(25 * s),
                         static_cast<int>(20 * s), static_cast<int>(30 * s));
        QVERIFY2(countNear(result, disc, white, 16) > 20, "no white digit on a red marker");
        break;
    }
    case Tool::None:
        QFAIL("not a drawing tool");
    }

    bool ok = false;
    // Starts non-empty to show that a successful paint clears the caller's error text.
    QString error = QStringLiteral("stale");
    const QImage result = painted(source, content, s, &ok, &error);
    QVERIFY(ok);
    QVERIFY(error.isEmpty());
    for (const Probe& probe : probes) {
        const QRgb pixel = at(result, probe.at, s);
        QVERIFY2(near(pixel, probe.expected),
                 qPrintable(QStringLiteral("at (%1, %2): %3, expected %4")
                                .arg(probe.at.x())
                                .arg(probe.at.y())
                                .arg(describe(pixel), describe(probe.expected.rgb()))));
    }
}

void RenderMarksTest::markCheckRefusesBeforePainting_data() {
    QTest::addColumn<int>("fault");
    QTest::addColumn<double>("s");
    QTest::addColumn<bool>("passes");
    // 0 is the unchanged mark (a line of effective width 32,768.25).
    QTest::newRow("wide line at s 1") << 0 << 1.0 << true;
    // The same mark passes at scale 1 and fails here, so the width limit has to take the output
    // scale into account: 32,768.25 becomes 65,536.5 pixels.
    QTest::newRow("wide line at s 2") << 0 << 2.0 << false;
    QTest::newRow("three points on a line") << 1 << 1.0 << false;
    QTest::newRow("NaN colour") << 2 << 1.0 << false;
    QTest::newRow("opacity above 1") << 3 << 1.0 << false;
    QTest::newRow("infinite text size") << 4 << 1.0 << false;
    QTest::newRow("zero mosaic cell") << 5 << 1.0 << false;
    QTest::newRow("NaN background") << 6 << 1.0 << false;
    QTest::newRow("tool outside the range") << 7 << 1.0 << false;
    // A marker's box must be square. This row and the next differ by one unit of height and
    // nothing else.
    QTest::newRow("marker 20 x 21") << 8 << 1.0 << false;
    QTest::newRow("marker 20 x 20") << 9 << 1.0 << true;
    QTest::newRow("marker number 1000") << 10 << 1.0 << false;
    QTest::newRow("zero scale") << 11 << 1.0 << false;
    QTest::newRow("infinite point") << 12 << 1.0 << false;
}

// Checks three routes to the same verdict: checkMark on the single mark, checkMarks on the
// content, and the paint itself. The number in `fault` selects what is spoiled, so the rows and
// the switch must be kept in step.
void RenderMarksTest::markCheckRefusesBeforePainting() {
    QFETCH(int, fault);
    QFETCH(double, s);
    QFETCH(bool, passes);
    // At scale 1 this line passes untouched, as the first row shows, so in the rows that alter it
    // the refusal comes from the fault.
    Annotation mark = makeMark(Tool::Line, {10, 10}, {60, 10}, kRed, 32768.25);
    switch (fault) {
    case 1:
        mark.points.push_back({70, 10});
        break;
    case 2:
        mark.style.color.g = kNaN;
        break;
    case 3:
        // Just above 1, so the bound has to be exact with no allowance for rounding.
        mark.style.opacity = 1.0000001;
        break;
    case 4:
        // A line draws no text, yet the mark must be refused. Style fields are checked even when
        // the kind does not use them; the mosaic cell and background cases rest on the same rule.
        mark.style.textSize = kInf;
        break;
    case 5:
        mark.style.mosaicCell = 0.0;
        break;
    case 6:
        mark.style.background = Color{0, 0, kNaN, 1};
        break;
    case 7:
        mark.type = static_cast<Tool>(42);
        break;
    case 8:
    case 9:
    case 10:
        // Fault 8 makes the box 20 × 21; faults 9 and 10 keep it square, so number 1000 is the
        // sole reason for refusal in the last one.
        mark = makeMark(Tool::NumberedMarker, {10, 10}, {30, fault == 8 ? 31.0 : 30.0});
        mark.number = fault == 10 ? 1000 : 5;
        break;
    case 11:
        mark.scale = 0.0;
        break;
    case 12:
        mark.points[1].x = kInf;
        break;
    default:
        break;
    }
    QCOMPARE(rendering::checkMark(mark, s), passes);

    // A good rectangle first: a refusal must leave even it unpainted.
    const Content content = contentOf({makeMark(Tool::Rectangle, {5, 5}, {100, 70}), mark});
    const QImage source = paper(120, 80, s);
    bool ok = true;
    QString error = QStringLiteral("stale");
    const QImage result = painted(source, content, s, &ok, &error);
    QCOMPARE(rendering::checkMarks(content, s), passes);
    if (passes) {
        QVERIFY(ok);
        QVERIFY(error.isEmpty());
        return;
    }
    QVERIFY(!ok);
    QCOMPARE(error, QStringLiteral("An annotation exceeds supported geometry or stroke limits."));
    // The expected image goes through the same conversion as in painted(), because QImage equality
    // also compares formats.
    QCOMPARE(result, source.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

void RenderMarksTest::invalidInputIsRefused_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<double>("s");
    QTest::addColumn<bool>("passes");
    // Sets the pixel limit from both sides: 64,000,000 pixels pass, and one more column,
    // 64,008,000, fails.
    QTest::newRow("8000 x 8000") << 8000 << 8000 << 1.0 << true;
    QTest::newRow("8001 x 8000") << 8001 << 8000 << 1.0 << false;
    QTest::newRow("null source") << 0 << 0 << 1.0 << false;
    QTest::newRow("scale 0") << 10 << 10 << 0.0 << false;
    QTest::newRow("scale NaN") << 10 << 10 << kNaN << false;
    QTest::newRow("scale infinite") << 10 << 10 << kInf << false;
    // Positive and finite, so a plain test for those lets it through, but its reciprocal overflows
    // to infinity.
    QTest::newRow("tiny scale") << 10 << 10 << 1e-320 << false;
}

void RenderMarksTest::invalidInputIsRefused() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(double, s);
    QFETCH(bool, passes);
    // Only the pixel count is checked, so a one-bit source stays small.
    QImage source;
    if (width > 0)
        source = QImage(width, height, QImage::Format_Mono);
    // The painter is active and the content has no marks, so in these rows the source or the scale
    // is what decides.
    QImage target(8, 8, QImage::Format_ARGB32);
    QPainter painter(&target);
    QString error;
    const bool ok = rendering::paintAnnotations(painter, source, contentOf({}), s, &error);
    QCOMPARE(ok, passes);
    QCOMPARE(error.isEmpty(), passes);
    if (!passes)
        QCOMPARE(error, QStringLiteral("Invalid preview image or painter."));

    // This painter was never begun on a device, while the source and scale are valid. The last
    // call passes no error pointer, which a refusal must cope with.
    QPainter inactive;
    QVERIFY(!rendering::paintAnnotations(inactive, paper(4, 4, 1), contentOf({}), 1.0, &error));
    QCOMPARE(error, QStringLiteral("Invalid preview image or painter."));
    QVERIFY(!rendering::paintAnnotations(inactive, paper(4, 4, 1), contentOf({}), 1.0));
}

void RenderMarksTest::textBoxFollowsFontMetrics_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("size");
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<int>("lines");
    // CR LF counts as one break and a lone CR as another, giving three lines.
    QTest::newRow("three lines, CR LF and CR") << QStringLiteral("a\r\nb\rc") << 20.0 << 20 << 3;
    QTest::newRow("empty text") << QString() << 28.0 << 28 << 1;
    QTest::newRow("size 5 acts as 12") << QStringLiteral("Wide text") << 5.0 << 12 << 1;
    QTest::newRow("size 100 acts as 72") << QStringLiteral("Wq") << 100.0 << 72 << 1;
    // The empty line in the middle takes up a full line step, hence three lines.
    QTest::newRow("size 27.5 rounds to 28") << QStringLiteral("x\n\ny") << 27.5 << 28 << 3;
    QTest::newRow("NaN size acts as 28") << QStringLiteral("n") << kNaN << 28 << 1;
    QTest::newRow("trailing spaces count") << QStringLiteral("a   ") << 20.0 << 20 << 1;
}

void RenderMarksTest::textBoxFollowsFontMetrics() {
    QFETCH(QString, text);
    QFETCH(double, size);
    QFETCH(int, pixelSize);
    QFETCH(int, lines);
    const Rect box = rendering::measureText(text, QPointF(3.5, -2.0), size);
    QCOMPARE(box.x, 3.5);
    QCOMPARE(box.y, -2.0);
    // 8 units of vertical padding are added once, not per line. One line at 28 pixels has a step
    // of at least 38, so the box is at least 46 high.
    QCOMPARE(box.height, std::ceil(lines * lineStepFor(pixelSize)) + 8.0);

    const QFontMetricsF metrics(textFont(pixelSize));
    double widest = 0.0;
    QString normalised = text;
    // CR LF must be replaced first. If lone CRs went first, "a\r\nb" would become "a\n\nb" and
    // gain an empty line.
    normalised.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    for (const QString& line : normalised.split(u'\n'))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    const double expectedWidth = std::max(std::ceil(widest) + 12.0, 8.0);
    QVERIFY2(std::abs(box.width - expectedWidth) <= 1.0,
             qPrintable(QStringLiteral("%1 against %2").arg(box.width).arg(expectedWidth)));
    // No text means no advance, so what remains is exactly the 12 units of side padding.
    if (text.isEmpty())
        QCOMPARE(box.width, 12.0);

    // An origin that is not finite must give an empty box at x 0 and not carry infinity into later
    // geometry.
    const Rect none = rendering::measureText(text, QPointF(kInf, 0.0), size);
    QCOMPARE(none.x, 0.0);
    QCOMPARE(none.width, 0.0);
    QCOMPARE(none.height, 0.0);
}

void RenderMarksTest::paintedTextShowsBoxAndLineStep() {
    // Two lines of "H" in black on a blue box: the box's pixels span the measured box, and the
    // second H sits one line step below the first.
    const QString text = QStringLiteral("H\nH");
    const double size = 24.0;
    const Rect box = rendering::measureText(text, QPointF(10, 10), size);
    Annotation mark = makeMark(Tool::Text, {box.x, box.y}, {box.x + box.width, box.y + box.height},
                               Color{0, 0, 0, 1});
    mark.text = "H\nH";
    mark.style.textSize = size;
    mark.style.background = kBlue;
    const QImage result = painted(paper(120, 120, 1.0), contentOf({mark}, 120, 120), 1.0);

    const int middle = static_cast<int>(box.y + box.height / 2.0);
    int left = -1;
    int right = -1;
    for (int x = 0; x < result.width(); ++x) {
        // The tight tolerance leaves out blended edge pixels, so `left` and `right` are columns
        // the box covers fully.
        if (near(result.pixel(x, middle), QColor(0, 0, 255), 8)) {
            if (left < 0)
                left = x;
            right = x;
        }
    }
    QCOMPARE(left, static_cast<int>(box.x));
    // The box is half open: one starting at 10 with width 30 ends in pixel 39.
    QCOMPARE(right, static_cast<int>(box.x + box.width) - 1);
    int top = -1;
    int bottom = -1;
    // This column is in the side padding, clear of the glyphs. At 2.5 units in, an arc of radius 4
    // lies 0.29 below the top edge, so the first row is partly covered and the first match may
    // come a row late; the bounds below allow for it.
    const int column = static_cast<int>(box.x) + 2;
    for (int y = 0; y < result.height(); ++y) {
        if (near(result.pixel(column, y), QColor(0, 0, 255), 8)) {
            if (top < 0)
                top = y;
            bottom = y;
        }
    }
    // The corners are rounded with radius 4, so sample a column away from them.
    QVERIFY(top >= static_cast<int>(box.y) && top <= static_cast<int>(box.y) + 2);
    QVERIFY(bottom >= static_cast<int>(box.y + box.height) - 3);

    // Rows holding dark glyph ink, in the column band of the H.
    std::vector<int> inkRows;
    for (int y = 0; y < result.height(); ++y) {
        bool ink = false;
        // Paper and box both have a blue channel of 255, so a low value can only be black ink. The
        // scan skips the 6 units of padding on either side.
        for (int x = static_cast<int>(box.x) + 6; x < static_cast<int>(box.x + box.width) - 6; ++x)
            ink = ink || qBlue(result.pixel(x, y)) < 60;
        if (ink)
            inkRows.push_back(y);
    }
    QVERIFY(!inkRows.empty());
    int secondTop = -1;
    for (std::size_t index = 1; index < inkRows.size(); ++index) {
        // The stems of an H leave no empty row within it, so the first jump in row numbers marks
        // the top of the second line. Without a jump `secondTop` stays -1 and the check fails.
        if (inkRows[index] != inkRows[index - 1] + 1) {
            secondTop = inkRows[index];
            break;
        }
    }
    QVERIFY2(secondTop > 0, "the two lines did not separate");
    // Both tops belong to the same glyph, so its offset within the line cancels out and the
    // difference is the line step alone.
    QCOMPARE(secondTop - inkRows.front(), static_cast<int>(lineStepFor(24)));
}

void RenderMarksTest::textStaysInsideItsBox() {
    // A mark box smaller than the text: the painted ink is clipped to the laid-out box, which
    // starts at the first point whatever the second point says.
    Annotation mark = makeMark(Tool::Text, {10, 10}, {12, 12}, Color{0, 0, 0, 1});
    mark.text = "Clip me please";
    mark.style.textSize = 20.0;
    const Rect box = rendering::measureText(QStringLiteral("Clip me please"), QPointF(10, 10), 20);
    const QImage result = painted(paper(300, 80, 1.0), contentOf({mark}, 300, 80), 1.0);
    for (int y = 0; y < result.height(); ++y) {
        for (int x = 0; x < result.width(); ++x) {
            const bool inside =
                x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height;
            if (!inside)
                QVERIFY2(result.pixel(x, y) == qRgb(255, 255, 255),
                         qPrintable(QStringLiteral("ink at %1, %2").arg(x).arg(y)));
        }
    }
    // Without this a blank image would pass the loop above.
    QVERIFY(countNear(result, QRect(10, 10, 200, 40), QColor(0, 0, 0), 60) > 20);
}

void RenderMarksTest::markerDigitsUseTheirFactor_data() {
    QTest::addColumn<int>("number");
    QTest::addColumn<double>("factor");
    // The factor depends on the number of digits, and the rows sit on both sides of each change: 9
    // and 10, 99 and 100.
    QTest::newRow("9") << 9 << 0.58;
    QTest::newRow("10") << 10 << 0.48;
    QTest::newRow("99") << 99 << 0.48;
    QTest::newRow("100") << 100 << 0.38;
    QTest::newRow("999") << 999 << 0.38;
}

void RenderMarksTest::markerDigitsUseTheirFactor() {
    QFETCH(int, number);
    QFETCH(double, factor);
    const double side = 100.0;
    Annotation marker = makeMark(Tool::NumberedMarker, {10, 10}, {10 + side, 10 + side});
    marker.number = number;
    const QImage result = painted(paper(120, 120, 1.0), contentOf({marker}, 120, 120), 1.0);

    // Height of the white digit ink against the tight box of the digits in the font the
    // marker asks for.
    int top = -1;
    int bottom = -1;
    for (int y = 10; y < 110; ++y) {
        for (int x = 10; x < 110; ++x) {
            // Distances are taken from the pixel's centre to the disc's centre (60, 60). Staying
            // within 47 of a radius of 50 excludes the blended rim and the white paper in the
            // corners; the wide tolerance keeps the soft edges of the digits.
            if (near(result.pixel(x, y), QColor(255, 255, 255), 100) &&
                std::hypot(x + 0.5 - 60, y + 0.5 - 60) < side / 2 - 3) {
                if (top < 0)
                    top = y;
                bottom = y;
            }
        }
    }
    QVERIFY(top >= 0);
    QFont font;
    font.setHintingPreference(QFont::PreferDefaultHinting);
    // With a side of 100 the factors give 58, 48 and 38 pixels. The weight set next matters as
    // well, since it changes the shape of the digits being measured.
    font.setPixelSize(static_cast<int>(std::round(factor * side)));
    font.setWeight(QFont::DemiBold);
    const double expected = QFontMetricsF(font).tightBoundingRect(QString::number(number)).height();
    const int measured = bottom - top + 1;
    QVERIFY2(std::abs(measured - expected) <= 2.0,
             qPrintable(QStringLiteral("ink %1 against %2").arg(measured).arg(expected)));
}

void RenderMarksTest::markerDigitColourFollowsLuma_data() {
    QTest::addColumn<double>("r");
    QTest::addColumn<double>("g");
    QTest::addColumn<double>("b");
    QTest::addColumn<bool>("dark");
    QTest::newRow("yellow, luma 886") << 1.0 << 1.0 << 0.0 << true;
    QTest::newRow("red, luma 299") << 1.0 << 0.0 << 0.0 << false;
    // Luma is 299r + 587g + 114b, whose weights add up to 1000. Grey 0.502 therefore gives 502,
    // above the threshold, and 0.501 gives 501, below it.
    QTest::newRow("grey just above 501.96") << 0.502 << 0.502 << 0.502 << true;
    QTest::newRow("grey just below 501.96") << 0.501 << 0.501 << 0.501 << false;
    QTest::newRow("out of range counts as 1 and 0") << 7.0 << 7.0 << -3.0 << true;
}

void RenderMarksTest::markerDigitColourFollowsLuma() {
    QFETCH(double, r);
    QFETCH(double, g);
    QFETCH(double, b);
    QFETCH(bool, dark);
    Annotation marker = makeMark(Tool::NumberedMarker, {10, 10}, {90, 90}, Color{r, g, b, 1.0});
    marker.number = 8;
    const QImage result = painted(paper(100, 100, 1.0), contentOf({marker}, 100, 100), 1.0);
    const QColor digits = dark ? QColor(17, 24, 39) : QColor(Qt::white);
    const QColor other = dark ? QColor(Qt::white) : QColor(17, 24, 39);
    // The corners of this square are 28.3 from the disc's centre, well within its radius of 40. No
    // white paper gets in, so the count of the other digit colour can be required to be exactly 0.
    const QRect inner(30, 30, 40, 40);
    QVERIFY(countNear(result, inner, digits, 4) > 30);
    QCOMPARE(countNear(result, inner, other, 4), 0);
}

void RenderMarksTest::degeneratePenIsADot() {
    // One sample, or many samples on one spot: a dot as wide as the stroke.
    for (const std::size_t samples : {std::size_t{1}, std::size_t{5}}) {
        Annotation pen = makeMark(Tool::Pen, {40, 40}, {40, 40}, kRed, 10.0);
        pen.points.assign(samples, Point{40, 40});
        // Scale divides the width: 10 / 2 = 5, a dot of radius 2.5. The white probes have their
        // centres about 3.5 away, on paper here but inside the dot if the scale were ignored.
        pen.scale = 2.0; // effective width 5
        const QImage result = painted(paper(80, 80, 1.0), contentOf({pen}, 80, 80), 1.0);
        QVERIFY(near(result.pixel(40, 40), QColor(255, 0, 0)));
        QVERIFY(near(result.pixel(36, 40), QColor(255, 255, 255)));
        QVERIFY(near(result.pixel(40, 43), QColor(255, 255, 255)));
        // A disc of radius 2.5 covers about 19.6 pixels, and the limits leave room for how the rim
        // is blended. At the full width of 10 it would be about 78.
        const int covered = countNear(result, QRect(30, 30, 20, 20), QColor(255, 0, 0), 100);
        QVERIFY2(covered >= 12 && covered <= 28, qPrintable(QString::number(covered)));
    }
}

void RenderMarksTest::penPathFollowsSmoothedStroke() {
    // (0, 0), (10, 0), (20, 1) without flags: a quadratic over (10, 0) to (15, 0.5), then a
    // line to (20, 1).
    Annotation pen = makeMark(Tool::Pen, {0, 0}, {20, 1});
    pen.points = {{0, 0}, {10, 0}, {20, 1}};
    const QPainterPath path = rendering::penPath(pen);
    // A quadratic piece becomes one cubic of three elements.
    QCOMPARE(path.elementCount(), 5);
    QCOMPARE(QPointF(path.elementAt(0)), QPointF(0, 0));
    QVERIFY(path.elementAt(1).type == QPainterPath::CurveToElement);
    QCOMPARE(QPointF(path.elementAt(3)), QPointF(15, 0.5));
    QVERIFY(path.elementAt(4).type == QPainterPath::LineToElement);
    QCOMPARE(path.currentPosition(), QPointF(20, 1));

    QVERIFY(rendering::penPath(makeMark(Tool::Line, {0, 0}, {5, 5})).isEmpty());
    // Done last because it spoils the pen used above. A scale of 0 leaves no usable width, so an
    // empty path is expected.
    pen.scale = 0.0;
    QVERIFY(rendering::penPath(pen).isEmpty());
}

void RenderMarksTest::drawingKeepsPainterState() {
    QImage target(40, 40, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&target);
    // Pen, opacity, composition mode and clip are set to values unlike a fresh painter's, so a
    // setting that is reset to its default instead of restored shows up.
    painter.setPen(QPen(Qt::green, 7));
    painter.setOpacity(0.25);
    painter.setCompositionMode(QPainter::CompositionMode_Xor);
    painter.setClipRect(QRect(1, 1, 30, 30));
    Annotation text = makeMark(Tool::Text, {2, 2}, {30, 30});
    text.text = "T";
    text.style.background = kBlue;
    // A text with a background and an arrow take different drawing paths. The second mark is drawn
    // on the same painter, with the state the first one left.
    for (const Annotation& mark : {text, makeMark(Tool::Arrow, {2, 2}, {30, 30})}) {
        rendering::drawGeometry(painter, mark);
        QCOMPARE(painter.pen().color(), QColor(Qt::green));
        QCOMPARE(painter.pen().widthF(), 7.0);
        QCOMPARE(painter.opacity(), 0.25);
        QCOMPARE(painter.compositionMode(), QPainter::CompositionMode_Xor);
        QCOMPARE(painter.clipBoundingRect(), QRectF(1, 1, 30, 30));
    }
}

void RenderMarksTest::pathWorkingBytesTakesLargestPen() {
    // Capacities, not sizes, are what a path reserves for.
    Content content =
        contentOf({makeMark(Tool::Pen, {0, 0}, {1, 1}), makeMark(Tool::Pen, {0, 0}, {1, 1}),
                   makeMark(Tool::Line, {0, 0}, {1, 1})});
    // Reserved after the content is built, because copying marks into it need not keep spare
    // capacity. The line gets a larger reserve than the pens to show that it does not count.
    content.annotations[1].points.reserve(1000);
    content.annotations[2].points.reserve(5000);
    QCOMPARE(rendering::pathWorkingBytes(contentOf({makeMark(Tool::Line, {0, 0}, {1, 1})})),
             std::uint64_t{0});
    // 288 bytes per point of the largest pen, not the sum over pens. The expectation reads
    // capacity() because reserve may allocate more than the 1000 asked for.
    QCOMPARE(rendering::pathWorkingBytes(content),
             std::uint64_t{288} * content.annotations[1].points.capacity());
}

// Provides main() with the application object that fonts need. The include after it brings in the
// meta-object code, required because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(RenderMarksTest)
#include "tst_render_marks.moc"
