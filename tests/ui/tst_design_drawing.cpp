/*
 * Checks how box shadows are painted around a rectangle and how colour literals are parsed.
 * BoxShadowTest paints onto small transparent images and then reads single pixels, so the expected
 * values follow from the rectangle, offset, spread and blur. Its tests share the application-wide
 * pixmap cache, which is emptied before each one; two of them depend on what that cache keeps
 * between two paint calls. Another bypasses the painter and compares the blurred image with a
 * plain reference, pixel by pixel. ColourLiteralTest needs no image and runs a table of strings
 * through rgba.
 */
#include "ui/design.h"

#include "support/run_test_classes.h"
#include "testkit/reference_shadow_blur.h"

#include <QApplication>
#include <QPixmapCache>
#include <QTest>

#include <cmath>
#include <limits>

using sorvani::ui::BoxShadow;
using sorvani::ui::paintBoxShadow;

namespace {

// Width and height are logical: at a ratio of 1.5, 80 by 80 becomes 120 by 120 device pixels,
// while a painter on the image still works in 0..80. The fill is needed because a new QImage holds
// undefined pixels, and the tests expect untouched ones to read as zero.
QImage transparentImage(int width, int height, double dpr = 1.0) {
    QImage image(QSize(width, height) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    return image;
}

// Takes device pixels whatever ratio the image carries, so callers with a dense image must scale
// their logical coordinates first.
int alphaAt(const QImage& image, int x, int y) {
    return qAlpha(image.pixel(x, y));
}

bool allTransparent(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0)
                return false;
    return true;
}

} // namespace

class BoxShadowTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before every test function and data row, so none of them finds an image
    // that an earlier one cached.
    void init() { QPixmapCache::clear(); }

    void zeroBlurPaintsAHardEdgeAroundTheRectangle() {
        QImage image = transparentImage(100, 100);
        {
            // The inner scope ends the painter before the image is read.
            QPainter painter(&image);
            // The spread is added on each side, so 30..70 grows to 26..74: pixel 26 is the first
            // one painted and 73 the last.
            paintBoxShadow(painter, QRectF(30, 30, 40, 40), 0, {{{}, 0.0, 4.0, Qt::black}});
        }
        // The spread band 26..30 is solid, right up to a sharp edge.
        QCOMPARE(alphaAt(image, 27, 50), 255);
        QCOMPARE(alphaAt(image, 26, 50), 255);
        QCOMPARE(alphaAt(image, 25, 50), 0);
        QCOMPARE(alphaAt(image, 73, 50), 255);
        QCOMPARE(alphaAt(image, 74, 50), 0);
        // Nothing under the rectangle itself.
        for (int y = 30; y < 70; ++y)
            for (int x = 30; x < 70; ++x)
                QCOMPARE(alphaAt(image, x, y), 0);
    }

    void blurFadesOutsideAndKeepsTheColour() {
        const QColor colour(40, 80, 200, 128);
        QImage image = transparentImage(120, 120);
        {
            QPainter painter(&image);
            // The offset moves the shadow's unblurred shape to 47..87 vertically, while the
            // rectangle stays at 40..80. Row 82 is therefore still within that shape, row 90 is 3
            // pixels past it and row 100 is 13 past it.
            paintBoxShadow(painter, QRectF(40, 40, 40, 40), 6,
                           {{QPointF(0, 7), 18.0, 0.0, colour}});
        }
        // Fainter the further out, and further out below than above (offset downwards).
        QVERIFY(alphaAt(image, 60, 82) > alphaAt(image, 60, 90));
        QVERIFY(alphaAt(image, 60, 90) > alphaAt(image, 60, 100));
        // Row 85 lies 5 pixels below the rectangle and row 35 about as far above it, so the
        // difference comes from the offset alone.
        QVERIFY(alphaAt(image, 60, 85) > alphaAt(image, 60, 35));
        // Blurring spreads the colour's own alpha of 128 but must not exceed it.
        QVERIFY(alphaAt(image, 60, 82) <= 128);
        // Premultiplied storage loses low bits at partial alpha, so after undoing it the
        // comparison keeps the upper four bits of each channel.
        QCOMPARE(QColor(qUnpremultiply(image.pixel(60, 84))).rgb() & 0xF0F0F0,
                 colour.rgb() & 0xF0F0F0);
        // The rounded rectangle stays empty, corners included, and so does the far margin.
        QCOMPARE(alphaAt(image, 60, 60), 0);
        // With a radius of 6 the corner arc is centred on (46, 46). The centre of pixel (43, 43)
        // is about 3.5 away and inside the arc; that of (41, 41) is about 6.4 away and outside,
        // where the shadow must show.
        QCOMPARE(alphaAt(image, 43, 43), 0);
        QVERIFY(alphaAt(image, 41, 41) > 0);
        QCOMPARE(alphaAt(image, 60, 119), 0);
    }

    void emptyShapeIsSkippedAndTheNextShadowStillPaints() {
        QImage image = transparentImage(100, 100);
        {
            QPainter painter(&image);
            // A spread of -20 takes 20 from each side of a 40-pixel square and leaves a width of
            // zero. The second call has a real shape but a fully transparent colour.
            paintBoxShadow(painter, QRectF(30, 30, 40, 40), 4, {{{}, 8.0, -20.0, Qt::black}});
            paintBoxShadow(painter, QRectF(30, 30, 40, 40), 4,
                           {{{}, 8.0, 0.0, QColor(0, 0, 0, 0)}});
        }
        QVERIFY(allTransparent(image));
        {
            QPainter painter(&image);
            // The empty shadow comes first in the list, so giving up on it instead of moving on
            // would lose the second one, whose band covers 28..30.
            paintBoxShadow(painter, QRectF(30, 30, 40, 40), 4,
                           {{{}, 8.0, -20.0, Qt::black}, {{}, 0.0, 2.0, Qt::black}});
        }
        QCOMPARE(alphaAt(image, 29, 50), 255);
    }

    // Each row makes a size or blur from which no image can be built. The paint call has to return
    // without drawing, and without trying to allocate the 1e12-pixel width.
    void unpaintableShadowsAreSkipped_data() {
        QTest::addColumn<QRectF>("rect");
        QTest::addColumn<double>("blur");
        const double infinity = std::numeric_limits<double>::infinity();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("infinite width") << QRectF(10, 10, infinity, 20) << 4.0;
        QTest::newRow("not a number") << QRectF(10, 10, nan, 20) << 4.0;
        QTest::newRow("infinite blur") << QRectF(10, 10, 20, 20) << infinity;
        QTest::newRow("blur not a number") << QRectF(10, 10, 20, 20) << nan;
        QTest::newRow("beyond any image") << QRectF(10, 10, 1e12, 20) << 4.0;
    }
    void unpaintableShadowsAreSkipped() {
        QFETCH(QRectF, rect);
        QFETCH(double, blur);
        QImage image = transparentImage(60, 60);
        QPainter painter(&image);
        paintBoxShadow(painter, rect, 2, {{{}, blur, 0.0, Qt::black}});
        painter.end();
        QVERIFY(allTransparent(image));
    }

    // The blur adds its weights run by run; its pixels must be those of every tap, give or take
    // the rounding of a sum that lands on one half.
    void blurMatchesThePlainBlur_data() {
        QTest::addColumn<QSizeF>("shape");
        QTest::addColumn<double>("radius");
        QTest::addColumn<double>("deviation");
        QTest::addColumn<double>("dpr");
        QTest::newRow("toolbar panel") << QSizeF(420, 96) << 10.0 << 20.0 << 1.0;
        QTest::newRow("toolbar panel, 2x") << QSizeF(420, 96) << 10.0 << 20.0 << 2.0;
        QTest::newRow("fractional, 1.5x") << QSizeF(33.3, 17.6) << 6.0 << 4.5 << 1.5;
        // A deviation of 0.01 is not above the threshold used for the margin below, so this row
        // takes the fixed margin of 3.
        QTest::newRow("hard edge") << QSizeF(40, 40) << 0.0 << 0.01 << 1.0;
        QTest::newRow("pill") << QSizeF(60, 20) << 10.0 << 3.0 << 1.25;
        QTest::newRow("one pixel") << QSizeF(1, 1) << 0.0 << 1.0 << 1.0;
    }
    void blurMatchesThePlainBlur() {
        QFETCH(QSizeF, shape);
        QFETCH(double, radius);
        QFETCH(double, deviation);
        QFETCH(double, dpr);
        // The margin leaves room for three deviations plus two pixels. A deviation of 20 gives 62,
        // so the 420 by 96 panel needs an image of 544 by 220; 4.5 gives 15.5, rounded up to 16.
        const int margin = deviation > 0.01 ? int(std::ceil(3 * deviation + 2)) : 3;
        const int width = 2 * margin + int(std::ceil(shape.width()));
        const int height = 2 * margin + int(std::ceil(shape.height()));
        const QColor colour(10, 20, 30, 48);
        const QImage fast = sorvani::ui::detail::blurredShadowImage(
            width, height, margin, shape.width(), shape.height(), radius, deviation, colour, dpr);
        const QImage plain = sorvani::test::referenceShadowImage(
            width, height, margin, shape.width(), shape.height(), radius, deviation, colour, dpr);
        // The sizes must agree before the loop, which walks the reference's dimensions and reads
        // both images at the same coordinates.
        QCOMPARE(fast.size(), plain.size());
        QCOMPARE(fast.devicePixelRatio(), plain.devicePixelRatio());
        int worst = 0;
        for (int y = 0; y < plain.height(); ++y)
            for (int x = 0; x < plain.width(); ++x) {
                const QRgb a = fast.pixel(x, y);
                const QRgb b = plain.pixel(x, y);
                // Where the alphas agree the whole pixel must match. Where they differ by
                // rounding, the colour channels may follow, so just the alpha difference is
                // recorded, and its maximum is judged after the loop.
                if (qAlpha(a) == qAlpha(b))
                    QCOMPARE(a, b);
                worst = std::max(worst, std::abs(qAlpha(a) - qAlpha(b)));
            }
        QVERIFY2(worst <= 1, qPrintable(QStringLiteral("alpha off by %1").arg(worst)));
    }

    // Two shapes a fraction of a pixel apart round up to one image size but must not share
    // the image of the first.
    void fractionalSizesDoNotShareAnImage() {
        // Pixel 54 is where the right edge falls. The widths 40.2 and 40.8 put it at 54.2 and
        // 54.8, covering about 20 and 80 percent of that pixel, or alphas near 51 and 204; the
        // limits of 100 and 150 sit between them.
        const auto rightEdge = [](double width) {
            QImage image = transparentImage(100, 60);
            QPainter painter(&image);
            paintBoxShadow(painter, QRectF(10, 10, width, 30), 0, {{{}, 0.0, 4.0, Qt::black}});
            painter.end();
            return alphaAt(image, 54, 25);
        };
        // Both calls run within one test, so the cache still holds the first image when the second
        // width is painted. Reusing it would give the wide shadow the narrow edge.
        const int narrow = rightEdge(40.2);
        const int wide = rightEdge(40.8);
        QVERIFY2(narrow < 100, qPrintable(QString::number(narrow)));
        QVERIFY2(wide > 150, qPrintable(QString::number(wide)));
    }

    void pixelRatioOneAndAHalfHasItsOwnImage() {
        const QRectF rect(20, 20, 40, 40);
        const BoxShadow shadow{{}, 0.0, 4.0, Qt::black};
        // 48 is the rectangle's 40 plus a spread of 4 on both sides. The arguments have to match
        // what painting used, or the cache lookups below find nothing.
        const auto key = [&](double dpr) {
            return sorvani::ui::detail::boxShadowKey(48, 48, 4, 0.0, shadow.colour, dpr);
        };
        QImage plain = transparentImage(80, 80);
        {
            QPainter painter(&plain);
            paintBoxShadow(painter, rect, 0, {shadow});
        }
        QImage dense = transparentImage(80, 80, 1.5);
        {
            QPainter painter(&dense);
            paintBoxShadow(painter, rect, 0, {shadow});
        }
        QVERIFY(key(1.0) != key(1.5));
        QPixmap cached;
        QVERIFY(QPixmapCache::find(key(1.5), &cached));
        // W = H = 2 * 3 + 48 logical pixels.
        QCOMPARE(cached.size(), QSize(81, 81));
        QVERIFY(QPixmapCache::find(key(1.0), &cached));
        QCOMPARE(cached.size(), QSize(54, 54));

        // The shadow spans logical 16..64, device pixels 24..96, with a hard edge (the
        // 3-pixel logical margin lands between device pixels, so the edge pixels are half
        // covered).
        for (int x = 25; x < 30; ++x)
            QCOMPARE(alphaAt(dense, x, 60), 255);
        // Device pixel 22 lies before the shadow's start at 24, and 97 lies past its end at 96.
        QCOMPARE(alphaAt(dense, 22, 60), 0);
        QCOMPARE(alphaAt(dense, 94, 60), 255);
        QCOMPARE(alphaAt(dense, 97, 60), 0);
        // Device pixel 60 is logical 40, the middle of the rectangle.
        QCOMPARE(alphaAt(dense, 60, 60), 0);
    }

    void painterStateIsRestored() {
        QImage image = transparentImage(100, 100);
        QPainter painter(&image);
        painter.setClipRect(QRect(0, 0, 90, 90));
        painter.setBrush(Qt::red);
        painter.setPen(QPen(Qt::blue, 3));
        painter.setOpacity(0.75);
        painter.translate(2, 3);
        // Read after the translation, because the clip region is reported in the painter's current
        // coordinates and is compared under the same transform later.
        const QRegion clip = painter.clipRegion();
        const QTransform transform = painter.worldTransform();
        // Two shadows with different offsets are painted, so state left over from either would
        // show in the comparisons.
        paintBoxShadow(painter, QRectF(30, 30, 40, 40), 6,
                       {{QPointF(0, 7), 18.0, 0.0, QColor(0, 0, 0, 48)},
                        {QPointF(3, -2), 4.0, 1.0, QColor(0, 0, 0, 20)}});
        QCOMPARE(painter.clipRegion(), clip);
        QCOMPARE(painter.worldTransform(), transform);
        QCOMPARE(painter.brush(), QBrush(Qt::red));
        QCOMPARE(painter.pen(), QPen(Qt::blue, 3));
        QCOMPARE(painter.opacity(), 0.75);
        QCOMPARE(painter.compositionMode(), QPainter::CompositionMode_SourceOver);
        // The rectangle itself was only excluded for the shadow: the caller can fill it.
        painter.setOpacity(1.0);
        // The translation by (2, 3) is still active, so the rectangle's centre (50, 50) lands on
        // image pixel (52, 53). A leftover clip around the shadow would keep the green out.
        painter.fillRect(QRectF(30, 30, 40, 40), Qt::green);
        painter.end();
        QCOMPARE(image.pixel(52, 53), QColor(Qt::green).rgba());
    }
};

class ColourLiteralTest : public QObject {
    Q_OBJECT
private slots:
    void literals_data() {
        QTest::addColumn<QByteArray>("literal");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QRgb>("expected");
        QTest::newRow("ink with alpha last")
            << QByteArray("#20272126") << true << qRgba(0x20, 0x27, 0x21, 0x26);
        QTest::newRow("opaque ink")
            << QByteArray("#202721") << true << qRgba(0x20, 0x27, 0x21, 0xFF);
        // Qt's own eight-digit form puts alpha first and would read this as alpha AA with colour
        // BBCCDD.
        QTest::newRow("never alpha first")
            << QByteArray("#AABBCCDD") << true << qRgba(0xAA, 0xBB, 0xCC, 0xDD);
        QTest::newRow("lower case")
            << QByteArray("#d8eb55ff") << true << qRgba(0xD8, 0xEB, 0x55, 0xFF);
        QTest::newRow("transparent")
            << QByteArray("#FFFFFF00") << true << qRgba(0xFF, 0xFF, 0xFF, 0);
        QTest::newRow("bad alpha gives zero")
            << QByteArray("#202721zz") << true << qRgba(0x20, 0x27, 0x21, 0);
        QTest::newRow("half-bad alpha gives zero")
            << QByteArray("#2027212g") << true << qRgba(0x20, 0x27, 0x21, 0);
        // Ordinary hexadecimal number parsing accepts a sign and would turn "+f" into 15, so the
        // two digits need a stricter check.
        QTest::newRow("signed alpha gives zero")
            << QByteArray("#202721+f") << true << qRgba(0x20, 0x27, 0x21, 0);
        QTest::newRow("bad colour part") << QByteArray("#zz272126") << false << QRgb(0);
        QTest::newRow("short form") << QByteArray("#fff") << true << qRgba(0xFF, 0xFF, 0xFF, 0xFF);
        QTest::newRow("name") << QByteArray("red") << true << qRgba(0xFF, 0, 0, 0xFF);
        // The name is as long as a hash with eight digits, so length alone must not decide that
        // the last two characters are alpha.
        QTest::newRow("nine-letter name")
            << QByteArray("lightblue") << true << QColor("lightblue").rgba();
        QTest::newRow("garbage") << QByteArray("#12345") << false << QRgb(0);
        QTest::newRow("empty") << QByteArray("") << false << QRgb(0);
    }
    void literals() {
        QFETCH(QByteArray, literal);
        QFETCH(bool, valid);
        QFETCH(QRgb, expected);
        const QColor colour = sorvani::ui::rgba(literal.constData());
        QCOMPARE(colour.isValid(), valid);
        // The expected value in invalid rows is a filler and is not compared.
        if (valid)
            QCOMPARE(colour.rgba(), expected);
    }

    // The table cannot cover a null pointer, since QByteArray::constData does not return one.
    void nullLiteralIsInvalid() { QVERIFY(!sorvani::ui::rgba(nullptr).isValid()); }
};

// The pixmap cache needs a running GUI application, so it is created before either class runs.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    return sorvani::testing::runTestClasses<BoxShadowTest, ColourLiteralTest>(argc, argv);
}

#include "tst_design_drawing.moc"
