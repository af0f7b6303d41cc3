// Colour conversion, pixel mapping, the mosaic's block averages and the highlighter's tiles,
// read back from painted pixels.

#include "document/renderer.h"

#include <QGuiApplication>
#include <QPainter>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace sorvani;

namespace {

// Non-finite inputs for the rows that expect a zero component, a zero size or an empty rectangle
// in place of a pixel value.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a mark from the two opposite corners of the box, at scale 1, so its coordinates are in
// unscaled content units. Every mark made here has id 7, so a content holding two of them has
// duplicate ids. The mosaic cell of 16 is repeated as a literal in the mosaic edge test, and the
// two must change together.
Annotation boxMark(Tool tool, QRectF box, Color colour, double opacity = 1.0) {
    Annotation mark;
    mark.id = 7;
    mark.type = tool;
    mark.points = {{box.left(), box.top()}, {box.right(), box.bottom()}};
    mark.style.color = colour;
    mark.style.width = 3.0;
    mark.style.opacity = opacity;
    mark.style.textSize = 28.0;
    mark.style.mosaicCell = 16.0;
    mark.scale = 1.0;
    return mark;
}

// Places the selection at the origin with the given size, so a content point maps to an image
// pixel by multiplying with s alone and no offset has to be subtracted in the tests.
Content contentOf(std::vector<Annotation> marks, QSizeF size) {
    Content content;
    content.selection = Rect{0.0, 0.0, size.width(), size.height()};
    content.annotations = std::move(marks);
    return content;
}

// Paints onto a copy, so the source stays unmarked and can be compared with the result. A null
// image reports that painting failed; tests that index pixels of a possibly failed result check
// isNull first.
QImage painted(const QImage& source, const Content& content, double s) {
    QImage target = source.convertToFormat(QImage::Format_ARGB32);
    QPainter painter(&target);
    // The painter's scale and the s handed to paintAnnotations must be the same number, since the
    // marks go through the painter's transform while pixel regions are worked out from s.
    painter.scale(s, s);
    const bool ok = rendering::paintAnnotations(painter, source, content, s);
    // The painter is ended before the image is returned, so no painter is still active on the
    // target when the caller reads it.
    painter.end();
    if (!ok)
        return QImage();
    return target;
}

// A QImage created by size has uninitialised pixels, so the fill is what makes the results
// repeatable.
QImage filled(int width, int height, QRgb pixel) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(pixel);
    return image;
}

} // namespace

// Each slot is one test. QtTest pairs a slot with the slot of the same name plus "_data" and runs
// it once per row added there, so the two names must be changed together. The slots share no
// members and can run alone or in any order.
class RenderRasterTest : public QObject {
    Q_OBJECT

private slots:
    void colourClampsEachComponent();
    void clippedPixelsCoversPartlyCoveredPixels_data();
    void clippedPixelsCoversPartlyCoveredPixels();
    void selectionPixelSizeOnPixelEdges();
    void pixelateAveragesBlocks_data();
    void pixelateAveragesBlocks();
    void pixelateWeightsColourByAlpha();
    void pixelateNarrowRegionAtTinyScale();
    void mosaicShowsNoSeamAtItsEdge_data();
    void mosaicShowsNoSeamAtItsEdge();
    void highlighterOverlapDoesNotAddUp();
    void highlighterGroupsSplitOnOpacity();
    void greyHighlighterIsLaidOver();
    void transparentHighlighterPaintsNothing();
    void highlighterShowsNoSeamAtTileEdges_data();
    void highlighterShowsNoSeamAtTileEdges();
    void rasterWorkingBytesReservesTiles();
};

void RenderRasterTest::colourClampsEachComponent() {
    // The four components take different paths: -0.5 is raised to 0, 2.0 is lowered to 1 and gives
    // 255, and NaN gives 0. Infinity also gives 0 rather than 1, unlike the finite 1.5 below,
    // which clamps to full alpha.
    const QColor converted = rendering::color(Color{-0.5, 2.0, kNaN, kInf});
    QCOMPARE(converted.rgba(), qRgba(0, 255, 0, 0));
    QCOMPARE(rendering::color(Color{-0.5, 2.0, kNaN, kInf}).alpha(), 0);
    QCOMPARE(rendering::color(Color{0, 0, 0, 1.5}).alpha(), 255);
    const QColor plain = rendering::color(Color{0.25, 0.5, 0.75, 1.0});
    // The tolerance is tighter than an 8-bit component allows: 0.25 rounded to 64/255 would be off
    // by about 0.001 and fail. The conversion therefore has to keep the finer precision of QColor.
    QVERIFY(std::abs(plain.redF() - 0.25f) < 1e-4f);
    QVERIFY(std::abs(plain.blueF() - 0.75f) < 1e-4f);
}

void RenderRasterTest::clippedPixelsCoversPartlyCoveredPixels_data() {
    QTest::addColumn<QRectF>("area");
    QTest::addColumn<double>("s");
    QTest::addColumn<QRect>("expected");
    QTest::newRow("outside") << QRectF(-10, -10, 5, 5) << 1.0 << QRect();
    // Edges are scaled first and rounded outward afterwards. Here 0.5 to 1.5 becomes exactly 1 to
    // 3, so nothing is rounded and the width is 2. In the next row 0.2 to 1.2 widens to 0 to 2.
    QTest::newRow("half pixels at s 2") << QRectF(0.5, 0.5, 1, 1) << 2.0 << QRect(1, 1, 2, 2);
    QTest::newRow("partly covered column") << QRectF(0.2, 0, 1, 1) << 1.0 << QRect(0, 0, 2, 1);
    // The horizontal range -5 to 15 is cut to 0 to 15, and the vertical range 90 to 140 is cut at
    // the image height of 100, which leaves 10 rows.
    QTest::newRow("clipped to the image") << QRectF(-5, 90, 20, 50) << 1.0 << QRect(0, 90, 15, 10);
    // The input is finite, but -1e300 times 1e10 overflows to minus infinity. The right edge is
    // -1e300 + 1e300 = 0, so after clipping no column is left, although the vertical range covers
    // the whole image.
    QTest::newRow("huge but finite")
        << QRectF(-1e300, -1e300, 1e300, 1.5e300) << 1e10 << QRect(0, 0, 0, 100);
    QTest::newRow("NaN x") << QRectF(kNaN, 0, 5, 5) << 1.0 << QRect();
    QTest::newRow("infinite width") << QRectF(0, 0, kInf, 5) << 1.0 << QRect();
    QTest::newRow("NaN scale") << QRectF(0, 0, 5, 5) << kNaN << QRect();
    QTest::newRow("infinite scale") << QRectF(0, 0, 5, 5) << kInf << QRect();
}

void RenderRasterTest::clippedPixelsCoversPartlyCoveredPixels() {
    QFETCH(QRectF, area);
    QFETCH(double, s);
    QFETCH(QRect, expected);
    const QImage image(100, 100, QImage::Format_ARGB32);
    const QRect px = rendering::clippedPixels(area, image, s);
    // Empty results are checked for emptiness alone, so the position and the remaining extent of
    // an empty expected rectangle, such as the height of 100 in the huge row, are not compared.
    if (expected.isEmpty()) {
        QVERIFY(px.isEmpty());
        QVERIFY(px.width() <= 0 || px.height() <= 0);
    } else {
        QCOMPARE(px, expected);
    }
}

void RenderRasterTest::selectionPixelSizeOnPixelEdges() {
    const QImage image(300, 200, QImage::Format_ARGB32);
    // At scale 2 the selection spans 20 to 120 across and 40 to 120 down, giving 100 by 80. Moving
    // it by 0.25 gives 20.5 to 120.5, which touches the pixels from 20 up to 121, so the width
    // grows to 101 although the selection is no wider.
    QCOMPARE(rendering::selectionPixelSize(image, Rect{10, 20, 50, 40}, 2.0), QSize(100, 80));
    QCOMPARE(rendering::selectionPixelSize(image, Rect{10.25, 20, 50, 40}, 2.0), QSize(101, 80));
    QCOMPARE(rendering::selectionPixelSize(image, Rect{kNaN, 0, 5, 5}, 1.0), QSize(0, 0));
}

// The block column holds the expected size in pixels. The cell is held between 8 and 32 before
// scaling, then rounded to whole pixels: 8 at 0.2 is 1.6 and becomes 2, and 16 at 1.5 becomes 24.
// A block is also no larger than the region, so a cell of 16 on a 5 by 5 region gives one block of
// 5 by 5.
void RenderRasterTest::pixelateAveragesBlocks_data() {
    QTest::addColumn<QSize>("region");
    QTest::addColumn<double>("cell");
    QTest::addColumn<double>("s");
    QTest::addColumn<QSize>("block");
    QTest::newRow("cell covers region") << QSize(5, 5) << 16.0 << 1.0 << QSize(5, 5);
    QTest::newRow("cell 40 acts as 32") << QSize(70, 70) << 40.0 << 1.0 << QSize(32, 32);
    QTest::newRow("cell 2 acts as 8") << QSize(40, 40) << 2.0 << 1.0 << QSize(8, 8);
    QTest::newRow("cell 8 at s 0.2") << QSize(9, 9) << 8.0 << 0.2 << QSize(2, 2);
    QTest::newRow("33 wide with 16") << QSize(33, 20) << 16.0 << 1.0 << QSize(16, 16);
    QTest::newRow("cell 16 at s 1.5") << QSize(50, 30) << 16.0 << 1.5 << QSize(24, 24);
}

// Recomputes each block average from the untouched copy and compares it with every pixel of that
// block. The region starts at (3, 3) in an image 6 pixels larger each way, so a margin of 3 pixels
// on each side reveals writes outside the region.
void RenderRasterTest::pixelateAveragesBlocks() {
    QFETCH(QSize, region);
    QFETCH(double, cell);
    QFETCH(double, s);
    QFETCH(QSize, block);
    // Distinct pixel values everywhere, so every block average can be checked.
    QImage image(region.width() + 6, region.height() + 6, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba((x * 37 + y) % 256, (y * 53) % 256, (x * y) % 256, 255));
    }
    // The averages have to come from pixels saved before pixelate overwrites them.
    const QImage original = image;
    const QRect px(QPoint(3, 3), region);
    rendering::pixelate(image, px, cell, s);

    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (!px.contains(x, y))
                QCOMPARE(image.pixel(x, y), original.pixel(x, y));
        }
    }
    // Blocks are counted from the region's own corner, not from the image origin. The last ones
    // are cut by the intersection: a width of 70 with blocks of 32 gives 32, 32 and 6.
    for (int top = px.top(); top <= px.bottom(); top += block.height()) {
        for (int left = px.left(); left <= px.right(); left += block.width()) {
            const QRect cellRect = QRect(left, top, block.width(), block.height()).intersected(px);
            std::uint64_t red = 0, green = 0, blue = 0;
            for (int y = cellRect.top(); y <= cellRect.bottom(); ++y) {
                for (int x = cellRect.left(); x <= cellRect.right(); ++x) {
                    const QRgb pixel = original.pixel(x, y);
                    red += 255u * qRed(pixel);
                    green += 255u * qGreen(pixel);
                    blue += 255u * qBlue(pixel);
                }
            }
            // Each component is weighted by its alpha, here always 255, and divided by the alpha
            // sum. Integer division rounds down, so two pixels of 101 and 102 average to 101;
            // rounding to nearest would fail the comparison.
            const std::uint64_t alphaSum = 255u * cellRect.width() * cellRect.height();
            const QRgb expected =
                qRgba(int(red / alphaSum), int(green / alphaSum), int(blue / alphaSum), 255);
            for (int y = cellRect.top(); y <= cellRect.bottom(); ++y) {
                for (int x = cellRect.left(); x <= cellRect.right(); ++x)
                    QCOMPARE(image.pixel(x, y), expected);
            }
        }
    }
    // The last column of blocks is cut to the one remaining pixel.
    if (region.width() == 33)
        QVERIFY(image.pixel(px.right(), px.top()) != image.pixel(px.right() - 1, px.top()));
}

// Colour is averaged by alpha weight, while alpha is averaged over all pixels of the block. On the
// left the two transparent green pixels add nothing, so red stays 255 instead of dropping to 127,
// and alpha is 510 / 4 = 127 after rounding down.
void RenderRasterTest::pixelateWeightsColourByAlpha() {
    QImage image = filled(4, 2, qRgba(0, 0, 0, 0));
    // Left block: half opaque red, half fully transparent (with junk colour bits).
    image.setPixel(0, 0, qRgba(255, 0, 0, 255));
    image.setPixel(1, 0, qRgba(255, 0, 0, 255));
    image.setPixel(0, 1, qRgba(0, 255, 0, 0));
    image.setPixel(1, 1, qRgba(0, 255, 0, 0));
    // Right block stays fully transparent.
    image.setPixel(2, 0, qRgba(9, 9, 9, 0));
    rendering::pixelate(image, QRect(0, 0, 4, 2), 8.0, 0.25); // 2 × 2 blocks
    QCOMPARE(image.pixel(1, 1), qRgba(255, 0, 0, 127));
    QCOMPARE(image.pixel(0, 0), qRgba(255, 0, 0, 127));
    // The alpha sum of this block is 0, so there is no colour to divide out. The result is a fully
    // zero pixel, and the 9s stored under zero alpha are gone.
    QCOMPARE(image.pixel(2, 0), QRgb(0));
    QCOMPARE(image.pixel(3, 1), QRgb(0));
}

void RenderRasterTest::pixelateNarrowRegionAtTinyScale() {
    // One pixel wide with a cell below a pixel: blocks are one pixel wide and two high.
    QImage image = filled(1, 4, qRgb(0, 0, 0));
    image.setPixel(0, 1, qRgb(200, 100, 50));
    image.setPixel(0, 3, qRgb(100, 100, 100));
    // The cell is 8 × 0.1 = 0.8 pixels, yet the height of a block stays at 2 while its width is
    // limited by the region to 1. Rows 0 and 1 average 0 and 200 to 100, and rows 2 and 3 average
    // 0 and 100 to 50.
    rendering::pixelate(image, QRect(0, 0, 1, 4), 8.0, 0.1);
    QCOMPARE(image.pixel(0, 0), qRgb(100, 50, 25));
    QCOMPARE(image.pixel(0, 1), qRgb(100, 50, 25));
    QCOMPARE(image.pixel(0, 2), qRgb(50, 50, 50));
    // An empty region changes nothing.
    const QImage before = image;
    rendering::pixelate(image, QRect(0, 0, 0, 4), 8.0, 1.0);
    QCOMPARE(image, before);
}

// The flag puts another mark below the mosaic, so both a mosaic that comes first and one painted
// after something else are covered.
void RenderRasterTest::mosaicShowsNoSeamAtItsEdge_data() {
    QTest::addColumn<double>("s");
    QTest::addColumn<bool>("afterMark");
    QTest::newRow("leading at 1") << 1.0 << false;
    QTest::newRow("leading at 1.5") << 1.5 << false;
    QTest::newRow("after a mark at 1") << 1.0 << true;
    QTest::newRow("after a mark at 1.5") << 1.5 << true;
}

void RenderRasterTest::mosaicShowsNoSeamAtItsEdge() {
    // The live mosaic lands exactly on its pixel region: every pixel of the region holds its
    // block average (no row or column of raw source at the edges, none blurred by scaling),
    // and every pixel outside is the source's.
    QFETCH(double, s);
    QFETCH(bool, afterMark);
    const QSizeF size(90, 70);
    QImage source(int(std::ceil(size.width() * s)), int(std::ceil(size.height() * s)),
                  QImage::Format_ARGB32);
    for (int y = 0; y < source.height(); ++y) {
        for (int x = 0; x < source.width(); ++x)
            source.setPixel(x, y, qRgb((x * 29) % 256, (y * 41) % 256, ((x + y) * 13) % 256));
    }
    // The box has fractional edges on purpose. At scale 1.5 it spans 15.45 to 90.75 across, so the
    // region runs from pixel 15 up to 91 and its outer columns are partly covered; these must
    // still show the full block average.
    const QRectF box(10.3, 12.7, 50.2, 33.1);
    std::vector<Annotation> marks;
    if (afterMark)
        marks.push_back(boxMark(Tool::Ellipse, QRectF(70, 50, 10, 10), Color{0, 0, 1, 1}));
    marks.push_back(boxMark(Tool::Mosaic, box, Color{1, 0, 0, 1}));
    const QImage result = painted(source, contentOf(marks, size), s);
    QVERIFY(!result.isNull());

    // The expected image uses the same clippedPixels and pixelate as tested above, so this test is
    // about where the painted mosaic lands, not about the averages themselves.
    QImage expected = source;
    const QRect px = rendering::clippedPixels(box, source, s);
    rendering::pixelate(expected, px, 16.0, s);
    for (int y = 0; y < source.height(); ++y) {
        for (int x = 0; x < source.width(); ++x) {
            // Skips the corner holding the ellipse. It starts at (70, 50) and its stroke of 3
            // reaches 1.5 further out, so a limit of 67 and 47 clears it, while the mosaic ends
            // before at 60.5 and 45.8 and is still compared in full.
            if (afterMark && x >= 67 * s && y >= 47 * s)
                continue;
            QVERIFY2(result.pixel(x, y) == expected.pixel(x, y),
                     qPrintable(QStringLiteral("pixel %1, %2").arg(x).arg(y)));
        }
    }
}

// The boxes cover 10 to 60 and 40 to 90, so x = 20 and x = 80 lie in one mark and x = 50 in both.
// White multiplied by the colour gives a green of 0.8 × 255 = 204; applying it twice in the
// overlap would give about 163.
void RenderRasterTest::highlighterOverlapDoesNotAddUp() {
    const Color yellow{1, 0.8, 0, 1};
    const QImage source = filled(100, 60, qRgb(255, 255, 255));
    const Content content = contentOf({boxMark(Tool::Highlighter, QRectF(10, 10, 50, 40), yellow),
                                       boxMark(Tool::Highlighter, QRectF(40, 10, 50, 40), yellow)},
                                      QSizeF(100, 60));
    const QImage result = painted(source, content, 1.0);
    const QRgb single = result.pixel(20, 30);
    QCOMPARE(result.pixel(50, 30), single);
    QCOMPARE(result.pixel(80, 30), single);
    QCOMPARE(single, qRgb(255, 204, 0));
    QCOMPARE(result.pixel(5, 5), qRgb(255, 255, 255));
}

void RenderRasterTest::highlighterGroupsSplitOnOpacity() {
    // Different opacities form two groups, so the overlap is multiplied twice; a different
    // width would not split the group.
    const Color yellow{1, 0.8, 0, 1};
    const QImage source = filled(100, 60, qRgb(255, 255, 255));
    const Content content =
        contentOf({boxMark(Tool::Highlighter, QRectF(10, 10, 50, 40), yellow, 1.0),
                   boxMark(Tool::Highlighter, QRectF(40, 10, 50, 40), yellow, 0.5)},
                  QSizeF(100, 60));
    // The returned index is one past the last member of the group: 1 means the first mark stands
    // alone, 2 means both belong together.
    QCOMPARE(rendering::highlightGroupEnd(content, 0), std::size_t{1});
    Content sameGroup = content;
    sameGroup.annotations[1].style.opacity = 1.0;
    sameGroup.annotations[1].style.width = 9.0;
    QCOMPARE(rendering::highlightGroupEnd(sameGroup, 0), std::size_t{2});

    const QImage result = painted(source, content, 1.0);
    const QRgb first = result.pixel(20, 30);
    const QRgb second = result.pixel(80, 30);
    const QRgb both = result.pixel(50, 30);
    QCOMPARE(first, qRgb(255, 204, 0));
    // Half opacity halves the darkening, so the second mark alone leaves more green than the
    // first, and the overlap, darkened by both, ends below either.
    QVERIFY(qGreen(second) > qGreen(first));
    QVERIFY(qGreen(both) < qGreen(first));
}

void RenderRasterTest::greyHighlighterIsLaidOver() {
    // Grey is laid over with SourceOver: over black it lightens, which multiplying never
    // does; a coloured highlighter over black stays black.
    const QImage source = filled(60, 40, qRgb(0, 0, 0));
    const QImage grey = painted(
        source,
        contentOf({boxMark(Tool::Highlighter, QRectF(5, 5, 50, 30), Color{0.5, 0.5, 0.5, 1}, 0.5)},
                  QSizeF(60, 40)),
        1.0);
    // Half grey at half opacity over black gives about a quarter of 255, near 64, so the limit of
    // 50 leaves room for rounding.
    QVERIFY(qRed(grey.pixel(30, 20)) > 50);
    QCOMPARE(qRed(grey.pixel(30, 20)), qGreen(grey.pixel(30, 20)));
    const QImage yellow =
        painted(source,
                contentOf({boxMark(Tool::Highlighter, QRectF(5, 5, 50, 30), Color{1, 1, 0, 1})},
                          QSizeF(60, 40)),
                1.0);
    QCOMPARE(yellow.pixel(30, 20), qRgb(0, 0, 0));
}

// Zero opacity counts as success: painting must return true, and the result must equal the source
// pixel for pixel.
void RenderRasterTest::transparentHighlighterPaintsNothing() {
    const QImage source = filled(60, 40, qRgb(40, 80, 120));
    const QImage result = painted(
        source,
        contentOf({boxMark(Tool::Highlighter, QRectF(5, 5, 50, 30), Color{1, 1, 0, 1}, 0.0)},
                  QSizeF(60, 40)),
        1.0);
    QVERIFY(!result.isNull());
    QCOMPARE(result, source);
}

void RenderRasterTest::highlighterShowsNoSeamAtTileEdges_data() {
    QTest::addColumn<double>("s");
    QTest::newRow("s 1") << 1.0;
    QTest::newRow("s 1.5") << 1.5;
}

void RenderRasterTest::highlighterShowsNoSeamAtTileEdges() {
    // A highlighter spanning several 128-pixel tiles in both directions: every pixel well
    // inside it has one colour, and its edge has the same profile on either side of a tile
    // border.
    QFETCH(double, s);
    const QSizeF size(400, 300);
    const QImage source =
        filled(int(size.width() * s), int(size.height() * s), qRgb(255, 255, 255));
    const QRectF box(3.3, 2.6, 390, 290);
    const Content content =
        contentOf({boxMark(Tool::Highlighter, box, Color{0.2, 0.6, 1.0, 1.0}, 0.7)}, size);
    const QImage result = painted(source, content, s);
    QVERIFY(!result.isNull());
    const QRgb inside = result.pixel(int(200 * s), int(150 * s));
    QVERIFY(inside != qRgb(255, 255, 255));
    // The interior starts 12 content units inside the box, which keeps the edges and corners out
    // of the comparison with the centre pixel.
    const QRect interior(int((box.left() + 12) * s), int((box.top() + 12) * s),
                         int((box.width() - 24) * s), int((box.height() - 24) * s));
    for (int y = interior.top(); y <= interior.bottom(); ++y) {
        for (int x = interior.left(); x <= interior.right(); ++x) {
            if (result.pixel(x, y) != inside)
                QFAIL(qPrintable(QStringLiteral("seam at %1, %2").arg(x).arg(y)));
        }
    }
    // The top edge row profile is the same at any column away from the corners.
    const int edgeRow = int(box.top() * s);
    for (int x = interior.left(); x <= interior.right(); ++x)
        QCOMPARE(result.pixel(x, edgeRow), result.pixel(interior.left(), edgeRow));
    const int edgeColumn = int(box.left() * s);
    for (int y = interior.top(); y <= interior.bottom(); ++y)
        QCOMPARE(result.pixel(edgeColumn, y), result.pixel(edgeColumn, interior.top()));
}

// The highlighter stands second in the list, so the whole content has to be searched for it. A
// rectangle alone reserves nothing.
void RenderRasterTest::rasterWorkingBytesReservesTiles() {
    const Annotation highlighter =
        boxMark(Tool::Highlighter, QRectF(0, 0, 5, 5), Color{1, 1, 0, 1});
    const Annotation rectangle = boxMark(Tool::Rectangle, QRectF(0, 0, 5, 5), Color{1, 1, 0, 1});
    QCOMPARE(rendering::rasterWorkingBytes(contentOf({rectangle, highlighter}, QSizeF(10, 10))),
             std::uint64_t{139296});
    QCOMPARE(rendering::rasterWorkingBytes(contentOf({rectangle}, QSizeF(10, 10))),
             std::uint64_t{0});
}

// Painting needs an application object, which this macro creates before running the slots. The moc
// include has to follow because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(RenderRasterTest)
#include "tst_render_raster.moc"
