// The pinned image's frame: the sliced shadow tile, the clip that keeps the shadow off the
// image, the corner brackets, the opaque shapes without a compositor, and the bar's buttons.

#include "ui/editor_pin_chrome.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QTest>

using namespace sorvani;

namespace {

// The frame of a pin at (64, 64) of `size`, on a transparent image with 64 px all round.
QImage framed(QSizeF size, unsigned mask = 0) {
    QImage image(QSize(int(std::ceil(size.width())) + 128, int(std::ceil(size.height())) + 128),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    ui::paintPinFrame(painter, QRectF(QPointF(64, 64), size), mask);
    return image;
}

QImage cachedTile(const QString& key) {
    QPixmap tile;
    return QPixmapCache::find(key, &tile) ? tile.toImage() : QImage();
}

bool white(const QImage& image, QPoint p) { return image.pixelColor(p).lightness() > 240 && image.pixelColor(p).alpha() > 200; }

} // namespace

class PinPaintingTest : public QObject {
    Q_OBJECT

private slots:
    void init() { QPixmapCache::clear(); }

    void pinAsLargeAsTheTileDrawsItOnce() {
        const QImage image = framed(QSizeF(117, 117));
        const QImage tile = cachedTile(QStringLiteral("sorvani-pin-shadow:117:117:1"));
        QCOMPARE(tile.size(), QSize(245, 245));
        // Outside the image the frame is the tile itself, pixel for pixel.
        for (const QPoint p : {QPoint(30, 130), QPoint(122, 200), QPoint(200, 60)})
            QCOMPARE(image.pixel(p), tile.convertToFormat(image.format()).pixel(p));
    }

    void widerPinStretchesTheMiddleColumn() {
        const QImage image = framed(QSizeF(118, 117));
        const QImage tile = cachedTile(QStringLiteral("sorvani-pin-shadow:117:117:1"))
                                .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QVERIFY(!tile.isNull());
        // Rows below the image: column 122 of the tile covers 122 and 123, the rest shifts by 1.
        for (int y = 190; y < 240; y += 7) {
            QCOMPARE(image.pixel(122, y), tile.pixel(122, y));
            QCOMPARE(image.pixel(123, y), tile.pixel(122, y));
            QCOMPARE(image.pixel(130, y), tile.pixel(129, y));
            QCOMPARE(image.pixel(10, y), tile.pixel(10, y));
        }
    }

    void tileSlices_data() {
        QTest::addColumn<double>("extent");
        QTest::addColumn<int>("tile");
        QTest::addColumn<QList<ui::PinShadowStrip>>("strips");
        QTest::newRow("as large as the tile") << 117.0 << 117 << QList<ui::PinShadowStrip>{{0, 245, 0, 245}};
        QTest::newRow("smaller pin") << 40.0 << 40 << QList<ui::PinShadowStrip>{{0, 168, 0, 168}};
        QTest::newRow("one wider") << 118.0 << 117
                                   << QList<ui::PinShadowStrip>{{0, 122, 0, 122},
                                                                {122, 1, 122, 2},
                                                                {123, 122, 124, 122}};
        // Rounded like its tile: a fractional size is one strip, not a middle stretched over
        // a fraction of a pixel.
        QTest::newRow("fractional") << 116.7 << 117 << QList<ui::PinShadowStrip>{{0, 245, 0, 244.7}};
    }
    void tileSlices() {
        QFETCH(double, extent);
        QFETCH(int, tile);
        QFETCH(QList<ui::PinShadowStrip>, strips);
        const std::vector<ui::PinShadowStrip> seen = ui::pinShadowStrips(extent, tile);
        QCOMPARE(QList<ui::PinShadowStrip>(seen.begin(), seen.end()), strips);
    }

    void largePinsShareOneTile() {
        framed(QSizeF(300, 200));
        framed(QSizeF(900, 640));
        QVERIFY(!cachedTile(QStringLiteral("sorvani-pin-shadow:117:117:1")).isNull());
        QVERIFY(cachedTile(QStringLiteral("sorvani-pin-shadow:300:200:1")).isNull());
    }

    // Painted in bands along the edges, the line must match one stroke: no pixel blended
    // twice where bands meet, none left out, at any device scale or offset.
    void hairlineIsOneStroke_data() {
        QTest::addColumn<QRectF>("image");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QPointF>("offset");
        QTest::newRow("large") << QRectF(64, 64, 1200, 700) << 1.0 << QPointF();
        QTest::newRow("translated") << QRectF(64, 64, 300, 200) << 1.0 << QPointF(-37, 12);
        QTest::newRow("fractional") << QRectF(64.5, 63.25, 300.5, 90) << 1.0 << QPointF();
        QTest::newRow("small") << QRectF(64, 64, 40, 30) << 1.0 << QPointF();
        QTest::newRow("scaled") << QRectF(64, 64, 300, 200) << 2.0 << QPointF();
        QTest::newRow("fractional scale") << QRectF(64, 64, 300, 200) << 1.25 << QPointF();
    }
    void hairlineIsOneStroke() {
        QFETCH(QRectF, image);
        QFETCH(double, ratio);
        QFETCH(QPointF, offset);
        const QSize size(int(std::ceil((image.right() + 64) * ratio)),
                         int(std::ceil((image.bottom() + 64) * ratio)));
        const QPen pen(QColor(255, 255, 255, 102), 1);
        QImage banded(size, QImage::Format_ARGB32_Premultiplied);
        banded.setDevicePixelRatio(ratio);
        banded.fill(Qt::transparent);
        QImage whole = banded.copy();
        const auto paint = [&](QImage& target, bool inBands) {
            QPainter painter(&target);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.translate(offset);
            painter.setPen(pen);
            if (inBands)
                ui::paintPinHairline(painter, image);
            else
                painter.drawRoundedRect(image.adjusted(0.5, 0.5, -0.5, -0.5), 7.5, 7.5);
        };
        paint(banded, true);
        paint(whole, false);
        QCOMPARE(banded, whole);
    }

    void largePinsShadowEveryEdge() {
        const QImage image = framed(QSizeF(600, 400));
        // Beside the middle of each edge, where only the stretched slices reach.
        for (const QPoint p : {QPoint(364, 60), QPoint(364, 470), QPoint(58, 264), QPoint(669, 264)})
            QVERIFY2(qAlpha(image.pixel(p)) > 0, qPrintable(QStringLiteral("%1,%2").arg(p.x()).arg(p.y())));
        QCOMPARE(qAlpha(image.pixel(364, 264)), 0); // nothing under the image
    }

    void shadowStaysOffTheImage() {
        const QImage image = framed(QSizeF(200, 150));
        // Inside, also inside the rounded corners, only the hairline on the edge is drawn.
        for (const QPoint p : {QPoint(68, 68), QPoint(164, 139), QPoint(259, 209), QPoint(66, 139)})
            QCOMPARE(qAlpha(image.pixel(p)), 0);
        QVERIFY(qAlpha(image.pixel(164, 64)) > 0);  // the hairline
        QVERIFY(qAlpha(image.pixel(164, 230)) > 0); // the shadow below
    }

    void bracketsFollowTheMask_data() {
        QTest::addColumn<unsigned>("mask");
        QTest::addColumn<QList<bool>>("corners");
        QTest::newRow("none") << 0u << QList<bool>{false, false, false, false};
        QTest::newRow("top-left") << 1u << QList<bool>{true, false, false, false};
        QTest::newRow("bottom-right") << 4u << QList<bool>{false, false, true, false};
        QTest::newRow("all") << 15u << QList<bool>{true, true, true, true};
    }
    void bracketsFollowTheMask() {
        QFETCH(unsigned, mask);
        QFETCH(QList<bool>, corners);
        const QImage image = framed(QSizeF(200, 150), mask);
        // On each bracket's arm, 3.5 px outside the image's edge.
        const QPoint arms[4] = {QPoint(60, 72), QPoint(256, 60), QPoint(267, 206), QPoint(72, 217)};
        for (int corner = 0; corner < 4; ++corner)
            QCOMPARE(white(image, arms[corner]), corners[corner]);
    }

    void opaqueShapesCoverOnlyWhatIsDrawn() {
        const QRect image(64, 64, 200, 150);
        const QRegion plain = ui::opaquePinFrameRegion(image, 0);
        QVERIFY(plain.contains(QPoint(63, 100)));
        QVERIFY(plain.contains(QPoint(264, 214)));
        QVERIFY(!plain.contains(QPoint(100, 100)));
        QVERIFY(!plain.contains(QPoint(62, 100)));
        const QRegion bracketed = ui::opaquePinFrameRegion(image, 1);
        QVERIFY(bracketed.contains(QPoint(60, 72)));
        QVERIFY(!bracketed.contains(QPoint(256, 60)));
        const QRegion bar = ui::pinBarRegion(144);
        QVERIFY(bar.contains(QPoint(20, 16)));   // the label
        QVERIFY(bar.contains(QPoint(75, 16)));   // the edit and hide pair
        QVERIFY(bar.contains(QPoint(128, 16)));  // the close button
        QVERIFY(!bar.contains(QPoint(44, 16)));  // between label and pair
        QVERIFY(!bar.contains(QPoint(0, 0)));    // a rounded corner
    }

    void operationButtonHighlight_data() {
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("down");
        QTest::addColumn<QColor>("circle"); // invalid: none
        QTest::newRow("idle") << false << true << false << QColor();
        QTest::newRow("pressed") << false << true << true << QColor("#ECEEEA");
        QTest::newRow("active") << true << true << false << QColor("#EDF2CC");
        QTest::newRow("disabled pressed") << false << false << true << QColor();
        QTest::newRow("active disabled") << true << false << false << QColor("#EDF2CC");
    }
    void operationButtonHighlight() {
        QFETCH(bool, active);
        QFETCH(bool, enabled);
        QFETCH(bool, down);
        QFETCH(QColor, circle);
        QWidget bar;
        ui::PinOperationButton button(17, &bar);
        button.setFixedSize(30, 32);
        button.active = active;
        button.setEnabled(enabled);
        button.setDown(down);
        const QImage image = button.grab().toImage();
        const QColor seen = image.pixelColor(17 - 10, 16);
        if (circle.isValid())
            QCOMPARE(seen.rgb(), circle.rgb());
        else
            QVERIFY(seen.rgb() != QColor("#ECEEEA").rgb() && seen.rgb() != QColor("#EDF2CC").rgb());
    }
};

QTEST_MAIN(PinPaintingTest)
#include "tst_pin_painting.moc"
