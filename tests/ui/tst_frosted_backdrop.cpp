// The frosted panel's image work: the blur input filled out to its edges and the blur itself.

#include "ui/frosted_backdrop.h"

#include <QApplication>
#include <QPainter>
#include <QTest>

using namespace sorvani::ui;

namespace {

// Four quadrants of distinct colours, so stretched edges and corners can be told apart.
QImage quadrants(const QSize& size) {
    // The two halves always add up to the full size, since the right and bottom parts take the
    // remainder: a 5 px width splits into 2 and 3. That matters because a new QImage holds
    // undefined pixels and the four fills are what sets them. RGB32 carries no alpha, so
    // transparency found in a result cannot come from this source.
    QImage image(size, QImage::Format_RGB32);
    const int halfWidth = size.width() / 2;
    const int halfHeight = size.height() / 2;
    QPainter painter(&image);
    painter.fillRect(0, 0, halfWidth, halfHeight, QColor(200, 0, 0));
    painter.fillRect(halfWidth, 0, size.width() - halfWidth, halfHeight, QColor(0, 200, 0));
    painter.fillRect(0, halfHeight, halfWidth, size.height() - halfHeight, QColor(0, 0, 200));
    painter.fillRect(halfWidth, halfHeight, size.width() - halfWidth, size.height() - halfHeight,
                     QColor(200, 200, 0));
    return image;
}

// QRect's right() and bottom() are the last pixels inside, hence the <= in both loops. An empty
// rectangle returns 255, which reads as opaque, so callers must pass one with pixels that lie
// inside the image.
int lowestAlpha(const QImage& image, const QRect& pixels) {
    int lowest = 255;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            lowest = std::min(lowest, qAlpha(image.pixel(x, y)));
    }
    return lowest;
}

} // namespace

class FrostedBackdropTest : public QObject {
    Q_OBJECT

private slots:
    // The area in the test covers x 100 to 299 and y 100 to 219. The first two sources leave a gap
    // on all four sides. The third starts at x = 100, so it has no left strip. The last overhangs
    // the top by 20 px and the right by 50 px, leaving gaps on the left and at the bottom.
    void extensionLeavesNoTransparency_data() {
        QTest::addColumn<QRect>("sourceRect");
        QTest::addColumn<double>("ratio");
        QTest::newRow("inside, ratio 1") << QRect(130, 140, 60, 40) << 1.0;
        QTest::newRow("inside, ratio 1.5") << QRect(130, 140, 60, 40) << 1.5;
        QTest::newRow("touching the left edge") << QRect(100, 140, 60, 40) << 1.0;
        QTest::newRow("past the top right") << QRect(150, 80, 200, 90) << 2.0;
    }
    void extensionLeavesNoTransparency() {
        QFETCH(QRect, sourceRect);
        QFETCH(double, ratio);
        const QRect extended(100, 100, 200, 120);
        const QImage image =
            extendedBackdrop(quadrants(sourceRect.size()), sourceRect, extended, ratio);
        // Sizes are in device pixels: at ratio 1.5 the 200 × 120 area becomes 300 × 180, at ratio
        // 2 it becomes 400 × 240. The ceil keeps a fractional last pixel from being cut off.
        QCOMPARE(image.size(), QSize(int(std::ceil(200 * ratio)), int(std::ceil(120 * ratio))));
        QCOMPARE(image.devicePixelRatio(), ratio);
        QCOMPARE(lowestAlpha(image, image.rect()), 255);
    }

    void edgesStretchAndCornersTakeCornerPixels() {
        // Source 60 × 40 at (30, 40) inside a 200 × 120 area at ratio 1.
        const QRect sourceRect(130, 140, 60, 40);
        const QImage image = extendedBackdrop(quadrants(sourceRect.size()), sourceRect,
                                              QRect(100, 100, 200, 120), 1.0);
        // Points are relative to the area, where the source fills x 30 to 89 and y 40 to 79 and
        // its colours change at x = 60 and y = 60. So (5, 45) lies left of the source at a height
        // of its red quadrant, while (5, 75) is level with the blue one.
        QCOMPARE(image.pixelColor(5, 5), QColor(200, 0, 0));       // top-left corner
        QCOMPARE(image.pixelColor(195, 5), QColor(0, 200, 0));     // top-right corner
        QCOMPARE(image.pixelColor(5, 115), QColor(0, 0, 200));     // bottom-left corner
        QCOMPARE(image.pixelColor(195, 115), QColor(200, 200, 0)); // bottom-right corner
        QCOMPARE(image.pixelColor(5, 45), QColor(200, 0, 0));      // left strip, upper half
        QCOMPARE(image.pixelColor(5, 75), QColor(0, 0, 200));      // left strip, lower half
        QCOMPARE(image.pixelColor(40, 5), QColor(200, 0, 0));      // top strip, left half
        QCOMPARE(image.pixelColor(80, 115), QColor(200, 200, 0));  // bottom strip, right half
        QCOMPARE(image.pixelColor(150, 50), QColor(0, 200, 0));    // right strip, upper half
    }

    void emptyArgumentsGiveNullImages() {
        // A usable source, so that in the calls below the single spoiled argument is what yields
        // the null image: first the source, then its rectangle, the area and the ratio.
        const QImage source = quadrants(QSize(10, 10));
        QVERIFY(extendedBackdrop(QImage(), QRect(0, 0, 10, 10), QRect(0, 0, 20, 20), 1).isNull());
        QVERIFY(extendedBackdrop(source, QRect(), QRect(0, 0, 20, 20), 1).isNull());
        QVERIFY(extendedBackdrop(source, QRect(0, 0, 10, 10), QRect(), 1).isNull());
        QVERIFY(extendedBackdrop(source, QRect(0, 0, 10, 10), QRect(0, 0, 20, 20), 0).isNull());
        QVERIFY(blurredBackdrop(QImage(), 1).isNull());
    }

    void blurKeepsSizeAndSmoothsAStep() {
        const QRect sourceRect(100, 100, 200, 120);
        // Source and area are the same rectangle, so no strips are added and the colour step stays
        // at x = 100, halfway across the 200 px.
        const QImage extended =
            extendedBackdrop(quadrants(sourceRect.size()), sourceRect, sourceRect, 1.0);
        const QImage blurred = blurredBackdrop(extended, 1.0);
        QCOMPARE(blurred.size(), extended.size());
        QCOMPARE(blurred.devicePixelRatio(), 1.0);
        // Across the vertical colour step the blur mixes red and green.
        const QColor mixed = blurred.pixelColor(100, 30);
        // Unblurred, x = 100 is the first green column and has no red at all. Red above 40 there
        // can only have come across the step.
        QVERIFY2(mixed.red() > 40 && mixed.green() > 40, qPrintable(mixed.name()));
        // Away from the rim, where the blur reaches past the image, it stays opaque.
        QVERIFY(lowestAlpha(blurred, QRect(50, 50, 100, 20)) >= 245);
    }

    void blurAtHalfRatioLooksLikeTheFullOne() {
        // The toolbar blurs at half a pixel per logical pixel to keep a drag within a frame; drawn
        // stretched it must look like the full-resolution blur.
        QImage busy(1200, 500, QImage::Format_RGB32);
        QPainter painter(&busy);
        QLinearGradient gradient(0, 0, 1200, 500);
        gradient.setColorAt(0, QColor(40, 90, 160));
        gradient.setColorAt(1, QColor(230, 200, 80));
        painter.fillRect(busy.rect(), gradient);
        painter.setPen(QPen(Qt::black, 2));
        // Thin dark lines, 24 px apart and falling 300 px over the width, lie over a smooth
        // gradient. Such detail is sampled differently at ratio 1 and 0.5, so the two blurs agree
        // only if they smooth it equally.
        for (int y = 0; y < 500; y += 24)
            painter.drawLine(0, y, 1200, y + 300);
        // The painter would otherwise stay active on the image until the function ends, while the
        // image is already being read below.
        painter.end();
        const QRect sourceRect(0, 0, 1200, 500);
        const QRect extended(100, 100, 900, 250);
        const QImage full = blurredBackdrop(extendedBackdrop(busy, sourceRect, extended, 1), 1);
        const QImage half = blurredBackdrop(extendedBackdrop(busy, sourceRect, extended, 0.5), 0.5);
        QCOMPARE(half.size(), QSize(450, 125));
        // Sized like the full blur, 900 × 250, so the two can be compared pixel by pixel. It is
        // filled first because a new QImage has undefined contents.
        QImage stretched(full.size(), QImage::Format_ARGB32_Premultiplied);
        stretched.fill(Qt::transparent);
        QPainter drawing(&stretched);
        drawing.setRenderHint(QPainter::SmoothPixmapTransform);
        // The explicit target rectangle doubles the 450 × 125 image in both directions, whatever
        // device pixel ratio it carries.
        drawing.drawImage(QRectF(0, 0, 900, 250), half);
        drawing.end();
        int largest = 0;
        // A rim of 50 px is left out on all sides, since the blur reaches past the image there. Of
        // 900 × 250 this leaves x 50 to 849 and y 50 to 199.
        for (int y = 50; y < 200; ++y) {
            for (int x = 50; x < 850; ++x) {
                const QRgb a = full.pixel(x, y);
                const QRgb b = stretched.pixel(x, y);
                largest =
                    std::max({largest, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b))});
            }
        }
        // The largest difference of a single colour channel in a single pixel decides, not an
        // average, so one local artefact is enough to fail. The value is printed on failure.
        QVERIFY2(largest <= 6, QByteArray::number(largest));
    }

    // The snapshot was taken at ratio 1.25. The two small rises put the tolerance between 0.0005
    // and 0.0011, and the fall of 0.002 shows that a difference counts in both directions. In the
    // last row geometry and ratio still match, so the missing screen alone makes it stale.
    void snapshotStaleness_data() {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QRect>("screenGeometry");
        QTest::addColumn<double>("screenRatio");
        QTest::addColumn<bool>("stale");
        QTest::newRow("unchanged") << true << QRect(0, 0, 1920, 1080) << 1.25 << false;
        QTest::newRow("ratio moved 0.0005") << true << QRect(0, 0, 1920, 1080) << 1.2505 << false;
        QTest::newRow("ratio moved 0.0011") << true << QRect(0, 0, 1920, 1080) << 1.2511 << true;
        QTest::newRow("ratio fell 0.002") << true << QRect(0, 0, 1920, 1080) << 1.248 << true;
        QTest::newRow("moved") << true << QRect(1, 0, 1920, 1080) << 1.25 << true;
        QTest::newRow("resized") << true << QRect(0, 0, 1920, 1200) << 1.25 << true;
        QTest::newRow("gone") << false << QRect(0, 0, 1920, 1080) << 1.25 << true;
    }
    void snapshotStaleness() {
        QFETCH(bool, exists);
        QFETCH(QRect, screenGeometry);
        QFETCH(double, screenRatio);
        QFETCH(bool, stale);
        // The screen as it is now comes first, then the geometry and ratio the snapshot was taken
        // with.
        QCOMPARE(backdropSnapshotStale(exists, screenGeometry, screenRatio, QRect(0, 0, 1920, 1080),
                                       1.25),
                 stale);
    }
};

QTEST_MAIN(FrostedBackdropTest)
#include "tst_frosted_backdrop.moc"
