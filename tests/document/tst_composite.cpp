/*
 * Checks composite, which crops a selection out of a source image and paints the annotations,
 * through its returned image and its error text. Bad input carries one fault or two, so the text
 * shows which check comes first. Good input is compared with the source itself, with a crop of a
 * full rendering, with chosen pixels, or with marks painted in turn by the renderer's own drawing
 * functions. Selections and marks are given in units that the scale multiplies into source pixels.
 */
#include "document/renderer.h"

#include <QtTest>

#include <QGuiApplication>
#include <QPainter>

#include <cmath>
#include <limits>

using sorvani::Annotation;
using sorvani::Content;
using sorvani::Point;
using sorvani::Rect;
using sorvani::Tool;
using sorvani::rendering::composite;

// Qt Test keeps table columns as QVariant, so a Rect column needs its type declared, and the macro
// must stand outside every namespace.
Q_DECLARE_METATYPE(sorvani::Rect)

namespace {

// These texts are compared word for word, which tells the failing check apart from the others; a
// change of wording in the renderer has to be made here too.
const QString sourceMessage =
    QStringLiteral("Invalid source image or pixel scale; maximum image size is 64000000 pixels.");
const QString selectionMessage =
    QStringLiteral("Selection must be finite, positive and inside the source image.");
const QString pixelsMessage =
    QStringLiteral("Selection is empty or exceeds the 64000000 pixel limit.");
const QString markMessage =
    QStringLiteral("An annotation has invalid geometry, style or numbering.");

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinite = std::numeric_limits<double>::infinity();

Annotation mark(Tool tool, Point from, Point to) {
    Annotation annotation;
    annotation.id = 1;
    annotation.type = tool;
    annotation.points = {from, to};
    annotation.style = sorvani::defaultStyle(tool);
    annotation.number = 1;
    annotation.scale = 1.0;
    return annotation;
}

// Pixels of distinct values, so a shifted or resampled crop shows.
QImage gradientImage(int width, int height, QImage::Format format) {
    // In the sizes used here neither factor wraps: 24 columns reach red 161 and 20 rows reach
    // green 209, so each pixel has its own colour. All are opaque, so converting to RGB888 loses
    // nothing.
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba((x * 7) % 256, (y * 11) % 256, (x + y) % 256, 255));
    }
    return image.convertToFormat(format);
}

QImage whiteImage(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    return image;
}

// The limits leave room for a little blending at a stroke's edge. The tests count on defaultStyle
// giving red strokes.
bool isRed(QRgb pixel) {
    return qRed(pixel) > 200 && qGreen(pixel) < 60 && qBlue(pixel) < 60;
}

} // namespace

class CompositeTest : public QObject {
    Q_OBJECT

private slots:
    void checksRunInOrder_data();
    void checksRunInOrder();
    void rightEdgeToleratesRoundingOnly();
    void successClearsTheErrorText();
    void wholeSelectionWithoutMarksIsTheSource_data();
    void wholeSelectionWithoutMarksIsTheSource();
    void partSelectionWithoutMarksCopiesItsPixels();
    void marksArePaintedOnTheWholeCanvasThenCropped_data();
    void marksArePaintedOnTheWholeCanvasThenCropped();
    void mosaicPixelatesEarlierMarks();
    void composesLikeMarksPaintedInTurnOnAnArgbCopy_data();
    void composesLikeMarksPaintedInTurnOnAnArgbCopy();
};

// Where a row breaks two rules, the expected text is that of the earlier check. This fixes the
// order: source and scale, selection, pixel count, then marks.
void CompositeTest::checksRunInOrder_data() {
    QTest::addColumn<QImage>("source");
    QTest::addColumn<double>("scale");
    QTest::addColumn<Rect>("selection");
    QTest::addColumn<bool>("badMark");
    QTest::addColumn<QString>("message");

    const QImage small = whiteImage(10, 10);
    const Rect whole{0, 0, 10, 10};
    // Mono keeps the big sources cheap; only their pixel count matters.
    const QImage tooBig(8001, 8000, QImage::Format_Mono);

    QTest::newRow("null source") << QImage() << 1.0 << whole << true << sourceMessage;
    // 8001 by 8000 is 64008000 pixels, 8000 above the limit.
    QTest::newRow("more than 64000000 pixels") << tooBig << 1.0 << whole << false << sourceMessage;
    QTest::newRow("zero scale") << small << 0.0 << whole << false << sourceMessage;
    QTest::newRow("negative scale") << small << -1.0 << whole << false << sourceMessage;
    QTest::newRow("NaN scale") << small << notANumber << whole << false << sourceMessage;
    QTest::newRow("infinite scale") << small << infinite << whole << false << sourceMessage;
    // The scale is positive and finite, yet 10 / 1e-310 is beyond the largest double and becomes
    // infinity, so testing the scale alone would not be enough.
    QTest::newRow("width over scale overflows")
        << small << 1e-310 << whole << false << sourceMessage;
    QTest::newRow("bad source before bad selection")
        << QImage() << 1.0 << Rect{-1, 0, 5, 5} << true << sourceMessage;

    QTest::newRow("negative x") << small << 1.0 << Rect{-1, 0, 5, 5} << false << selectionMessage;
    QTest::newRow("NaN height") << small << 1.0 << Rect{0, 0, 5, notANumber} << false
                                << selectionMessage;
    QTest::newRow("zero width") << small << 1.0 << Rect{0, 0, 0, 5} << false << selectionMessage;
    QTest::newRow("right edge out by 1e-6")
        << small << 1.0 << Rect{0, 0, 10 + 1e-6, 10} << false << selectionMessage;
    // At scale 2 the 10 pixel high source covers 5 units, so a height of 5.5 reaches outside it.
    QTest::newRow("bottom outside at scale 2")
        << small << 2.0 << Rect{0, 0, 5, 5.5} << false << selectionMessage;
    QTest::newRow("bad selection before bad mark")
        << small << 1.0 << Rect{0, 0, 11, 10} << true << selectionMessage;

    // Inside by the tolerance, yet no whole pixel lies under it.
    QTest::newRow("no pixel under the selection")
        << small << 1.0 << Rect{10, 0, 1e-8, 5} << false << pixelsMessage;
    // The selection starts at x = 10 while the last column is 9, so clipping to the source leaves
    // nothing. The mark is bad as well, but is checked later.
    QTest::newRow("empty pixels before bad mark")
        << small << 1.0 << Rect{10, 0, 1e-8, 5} << true << pixelsMessage;

    QTest::newRow("bad mark") << small << 1.0 << whole << true << markMessage;
}

void CompositeTest::checksRunInOrder() {
    QFETCH(QImage, source);
    QFETCH(double, scale);
    QFETCH(Rect, selection);
    QFETCH(bool, badMark);
    QFETCH(QString, message);

    Content content;
    content.selection = selection;
    content.annotations.push_back(mark(Tool::Rectangle, {1, 1}, {4, 4}));
    // The box from (1, 1) to (21, 22) is 20 wide and 21 high. The marker follows a valid
    // rectangle, so the check must go past the first mark to find it.
    if (badMark) {
        // A numbered marker's box must be a circle's.
        Annotation marker = mark(Tool::NumberedMarker, {1, 1}, {21, 22});
        content.annotations.push_back(marker);
    }
    QString error;
    const QImage result = composite(source, content, scale, &error);
    QVERIFY(result.isNull());
    QCOMPARE(error, message);
    // Without an error text the failure shows in the result alone.
    QVERIFY(composite(source, content, scale).isNull());
}

void CompositeTest::rightEdgeToleratesRoundingOnly() {
    const QImage source = gradientImage(10, 10, QImage::Format_RGB32);
    Content content;
    // An overshoot of 5e-8 counts as rounding and must not add an eleventh column, while 1e-6
    // further down is refused. The tolerance therefore lies between the two.
    content.selection = Rect{0, 0, 10 + 5e-8, 10};
    QString error;
    const QImage result = composite(source, content, 1.0, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(result, source);

    content.selection.width = 10 + 1e-6;
    QVERIFY(composite(source, content, 1.0, &error).isNull());
    QCOMPARE(error, selectionMessage);

    // The largest source passes the size check.
    const QImage largest(8000, 8000, QImage::Format_Mono);
    // Exactly 64000000 pixels. The error still holds the text of the failed call before, so
    // finding it empty below also shows that success clears it.
    content.selection = Rect{0, 0, 8000, 8000};
    QVERIFY(!composite(largest, content, 1.0, &error).isNull());
    QVERIFY(error.isEmpty());
}

void CompositeTest::successClearsTheErrorText() {
    const QImage source = whiteImage(6, 6);
    Content content;
    content.selection = Rect{1, 1, 3, 3};
    content.annotations.push_back(mark(Tool::Ellipse, {0, 0}, {5, 5}));
    QString error = QStringLiteral("stale");
    QVERIFY(!composite(source, content, 1.0, &error).isNull());
    QVERIFY(error.isEmpty());
}

void CompositeTest::wholeSelectionWithoutMarksIsTheSource_data() {
    QTest::addColumn<double>("ratio");
    QTest::newRow("ratio 1") << 1.0;
    QTest::newRow("ratio 2") << 2.0;
}

void CompositeTest::wholeSelectionWithoutMarksIsTheSource() {
    QFETCH(double, ratio);
    QImage source = gradientImage(24, 16, QImage::Format_RGB888);
    source.setDevicePixelRatio(ratio);
    Content content;
    // At ratio 2 the 24 by 16 pixels are 12 by 8 units, so the selection covers the whole source.
    content.selection = Rect{0, 0, 24 / ratio, 16 / ratio};
    QString error;
    const QImage result = composite(source, content, ratio, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(result.devicePixelRatio(), 1.0);
    QCOMPARE(result.format(), QImage::Format_RGB888);
    QCOMPARE(result.size(), source.size());
    QImage expected = source;
    expected.setDevicePixelRatio(1.0);
    QCOMPARE(result, expected);
    // Equal addresses mean both images use one buffer; constBits is used because bits could detach
    // and give a new address. At ratio 2 the result must carry another ratio than the source, so
    // sharing is not asked for.
    if (ratio == 1.0)
        QCOMPARE(result.constBits(), source.constBits()); // shared, not copied
}

void CompositeTest::partSelectionWithoutMarksCopiesItsPixels() {
    QImage source = gradientImage(20, 20, QImage::Format_RGB888);
    source.setDevicePixelRatio(2.0);
    Content content;
    // Partly covered pixels belong to the selection: columns 2 to 6, rows 1 to 6.
    content.selection = Rect{1.25, 0.5, 2, 3};
    const QImage result = composite(source, content, 2.0);
    QCOMPARE(result.devicePixelRatio(), 1.0);
    QCOMPARE(result.format(), QImage::Format_RGB888);
    // At scale 2, x runs from 2.5 to 6.5 and y from 1 to 7. Rounding the start down and the end up
    // gives 5 columns from 2 and 6 rows from 1.
    QImage expected = source.copy(QRect(2, 1, 5, 6));
    expected.setDevicePixelRatio(1.0);
    QCOMPARE(result, expected);
}

void CompositeTest::marksArePaintedOnTheWholeCanvasThenCropped_data() {
    QTest::addColumn<double>("scale");
    QTest::newRow("scale 1") << 1.0;
    QTest::newRow("scale 2") << 2.0;
}

void CompositeTest::marksArePaintedOnTheWholeCanvasThenCropped() {
    QFETCH(double, scale);
    QImage source = whiteImage(int(100 * scale), int(80 * scale));
    source.setDevicePixelRatio(scale);

    Content content;
    content.annotations.push_back(mark(Tool::Rectangle, {5, 5}, {50, 40}));
    content.annotations.push_back(mark(Tool::Line, {0, 70}, {99, 70}));
    // Reaches beyond the selection: its blocks are laid from its own corner on the canvas.
    content.annotations.push_back(mark(Tool::Mosaic, {10, 30}, {60, 75}));
    content.annotations.push_back(mark(Tool::Arrow, {90, 5}, {30, 20}));

    // The full canvas serves as the reference, and the smaller selection must equal a cut from it.
    // Painting on the crop alone would start the mosaic's blocks at x = 20 instead of 10 and
    // average other pixels.
    content.selection = Rect{0, 0, 100, 80};
    const QImage whole = composite(source, content, scale);
    QVERIFY(!whole.isNull());

    content.selection = Rect{20, 10, 60, 50};
    QString error;
    const QImage part = composite(source, content, scale, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(part.format(), QImage::Format_ARGB32);
    QCOMPARE(part.devicePixelRatio(), 1.0);
    QCOMPARE(part.size(), QSize(int(60 * scale), int(50 * scale)));
    QCOMPARE(part,
             whole.copy(QRect(int(20 * scale), int(10 * scale), part.width(), part.height())));

    // The rectangle's right edge at x = 50 runs through the selection.
    QVERIFY(isRed(part.pixel(int(30 * scale), int(15 * scale))));
    // Canvas point (30, 15) lies inside the rectangle's outline and above the arrow's tip at (30,
    // 20), so it is still white.
    QCOMPARE(part.pixel(int(10 * scale), int(5 * scale)), qRgb(255, 255, 255));
}

void CompositeTest::mosaicPixelatesEarlierMarks() {
    const QImage source = whiteImage(64, 64);
    Content content;
    content.selection = Rect{0, 0, 64, 64};
    const Annotation rectangle = mark(Tool::Rectangle, {8, 8}, {56, 56});
    Annotation mosaic = mark(Tool::Mosaic, {0, 0}, {64, 64});
    mosaic.style.mosaicCell = 16;

    // Marks are painted in list order, so the mosaic meets only the white source here and the
    // stroke at x = 8 stays sharp.
    content.annotations = {mosaic, rectangle};
    const QImage crisp = composite(source, content, 1.0);
    QVERIFY(isRed(crisp.pixel(8, 30)));
    QCOMPARE(crisp.pixel(12, 30), qRgb(255, 255, 255));

    content.annotations = {rectangle, mosaic};
    const QImage pixelated = composite(source, content, 1.0);
    // The 16-pixel block holding the stroke is one averaged colour, neither red nor white.
    const QRgb block = pixelated.pixel(0, 16);
    // Columns 0 to 15 and rows 16 to 31 form one cell. The rectangle's left stroke at x = 8
    // crosses it, while the top edge at y = 8 lies in the cell above.
    for (int y = 16; y < 32; ++y) {
        for (int x = 0; x < 16; ++x)
            QCOMPARE(pixelated.pixel(x, y), block);
    }
    QVERIFY(!isRed(block));
    QVERIFY(block != qRgb(255, 255, 255));
    QVERIFY(qGreen(block) < 255);
}

void CompositeTest::composesLikeMarksPaintedInTurnOnAnArgbCopy_data() {
    QTest::addColumn<int>("format");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("scale");
    // Large enough to be copied in several bands.
    QTest::newRow("opaque, large") << int(QImage::Format_RGB32) << QSize(1800, 1400) << 1.0;
    QTest::newRow("opaque, large, scale 1.5")
        << int(QImage::Format_RGB32) << QSize(1800, 1400) << 1.5;
    QTest::newRow("opaque, small") << int(QImage::Format_RGB32) << QSize(300, 200) << 1.0;
    QTest::newRow("translucent") << int(QImage::Format_ARGB32) << QSize(300, 200) << 1.0;
    QTest::newRow("rgb888") << int(QImage::Format_RGB888) << QSize(300, 200) << 1.0;
}

void CompositeTest::composesLikeMarksPaintedInTurnOnAnArgbCopy() {
    QFETCH(int, format);
    QFETCH(QSize, size);
    QFETCH(double, scale);
    // The pattern is made in ARGB32, where each pixel is one QRgb, and converted afterwards. Only
    // the ARGB32 row gets varying alpha, from 160 to 255.
    QImage source(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(source.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = qRgba((x * 37 + y * 11) % 256, (x * 5 + y * 29) % 256, (x ^ y) % 256,
                            format == QImage::Format_ARGB32 ? 160 + (x + y) % 96 : 255);
    }
    source = source.convertToFormat(static_cast<QImage::Format>(format));
    const double w = size.width() / scale;
    const double h = size.height() / scale;

    // Every kind of mark, half of them translucent, strokes across the whole canvas, a text
    // and the marks after a mosaic.
    Content content;
    content.selection = Rect{0, 0, w, h};
    auto& marks = content.annotations;
    marks.push_back(mark(Tool::Rectangle, {w * 0.05, h * 0.05}, {w * 0.6, h * 0.9}));
    marks.push_back(mark(Tool::Ellipse, {w * 0.3, h * 0.1}, {w * 0.95, h * 0.7}));
    marks.push_back(mark(Tool::Arrow, {w * 0.95, h * 0.95}, {w * 0.02, h * 0.1}));
    marks.push_back(mark(Tool::Highlighter, {w * 0.1, h * 0.4}, {w * 0.8, h * 0.5}));
    marks.push_back(mark(Tool::Mosaic, {w * 0.5, h * 0.3}, {w * 0.9, h * 0.8}));
    marks.push_back(mark(Tool::Line, {w * 0.01, h * 0.6}, {w * 0.99, h * 0.65}));
    Annotation pen = mark(Tool::Pen, {w * 0.1, h * 0.9}, {w * 0.1, h * 0.9});
    // The two points that mark fills in must go before the samples are added. The curve stays
    // between a tenth and nine tenths of the canvas and crosses itself, so a translucent pen also
    // meets its own stroke.
    pen.points.clear();
    for (int step = 0; step < 400; ++step)
        sorvani::appendPenSample(pen, Point{w * (0.5 + 0.4 * std::cos(step * 0.05)),
                                            h * (0.5 + 0.4 * std::sin(step * 0.07))});
    marks.push_back(pen);
    Annotation text = mark(Tool::Text, {0, 0}, {1, 1});
    text.text = "Quarterly figures 42";
    text.style.background = sorvani::Color{0.1, 0.35, 0.85, 0.6};
    // The box is measured from the text at its own size, and its corners replace the placeholder
    // points.
    const Rect box = sorvani::rendering::measureText(
        QString::fromStdString(text.text), QPointF(w * 0.2, h * 0.2), text.style.textSize);
    text.points = {{box.x, box.y}, {box.x + box.width, box.y + box.height}};
    marks.push_back(text);
    marks.push_back(mark(Tool::NumberedMarker, {w * 0.7, h * 0.2}, {w * 0.7 + 24, h * 0.2 + 24}));
    // Runs once all marks are in place: the even positions hold the rectangle, arrow, mosaic, pen
    // and marker.
    for (std::size_t index = 0; index < marks.size(); index += 2)
        marks[index].style.color.a = 0.55;

    QImage expected = source.convertToFormat(QImage::Format_ARGB32);
    for (std::size_t index = 0; index < marks.size(); ++index) {
        const Annotation& each = marks[index];
        // pixelate works on the picture painted so far, so it takes in the marks before it and
        // leaves the later ones sharp.
        if (each.type == Tool::Mosaic) {
            sorvani::rendering::pixelate(
                expected,
                sorvani::rendering::clippedPixels(sorvani::rendering::annotationRect(each), source,
                                                  scale),
                each.style.mosaicCell, scale);
        } else if (each.type == Tool::Highlighter) {
            // The index range holds just this one mark. The painter is scaled because marks are in
            // units, and it ends with this block, before the next mark paints on expected.
            QPainter painter(&expected);
            painter.scale(scale, scale);
            QVERIFY(sorvani::rendering::paintHighlightGroup(painter, nullptr, source, content,
                                                            index, index + 1, scale));
        } else {
            QVERIFY(sorvani::rendering::drawGeometry(expected, each, scale));
        }
    }

    QString error;
    const QImage composed = composite(source, content, scale, &error);
    QVERIFY2(!composed.isNull(), qPrintable(error));
    QCOMPARE(composed.format(), QImage::Format_ARGB32);
    // The match is exact, with no allowance for blending differences, so however composite splits
    // its work, it must reach the very same pixels.
    QCOMPARE(composed, expected);
}

// The QGuiApplication must exist before the text is measured and drawn, because fonts depend on
// it.
int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    CompositeTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_composite.moc"
