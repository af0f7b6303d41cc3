// Composition works on the selection only (widened by mosaics): its pixels must equal those of
// the whole image composed and then cut to the selection.

#include "document/renderer.h"

#include <QImage>
#include <QtTest>

using namespace sorvani;

namespace {

Annotation mark(std::uint64_t id, Tool tool, Point from, Point to) {
    Annotation a;
    a.id = id;
    a.type = tool;
    a.points = {from, to};
    a.style = defaultStyle(tool);
    a.number = 1;
    a.scale = 1.0;
    return a;
}

// Neighbouring pixels get different colours, so a part cut one pixel off would not match: one step
// in x moves red by 37 modulo 256. The result depends on nothing but size and format, and alpha
// 200 is used for ARGB32 alone.
QImage noisy(QSize size, QImage::Format format) {
    QImage image(size, format);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgba((x * 37 + y * 11) % 256, (x * 5 + y * 29) % 256,
                                       (x ^ y) % 256, format == QImage::Format_ARGB32 ? 200 : 255));
    return image;
}

} // namespace

class CompositeRegionTest : public QObject {
    Q_OBJECT

private slots:
    void selectionEqualsTheCutOfTheWhole_data() {
        QTest::addColumn<int>("format");
        QTest::addColumn<double>("scale");
        QTest::newRow("rgb32") << int(QImage::Format_RGB32) << 1.0;
        QTest::newRow("argb32") << int(QImage::Format_ARGB32) << 1.0;
        QTest::newRow("rgb888 at 1.5") << int(QImage::Format_RGB888) << 1.5;
    }
    void selectionEqualsTheCutOfTheWhole() {
        QFETCH(int, format);
        QFETCH(double, scale);
        const QImage source = noisy({300, 240}, static_cast<QImage::Format>(format));
        // Marks and selection are in logical units, so the pixel size is divided by the scale: at
        // 1.5 the 300 by 240 image becomes 200 by 160 units.
        const double w = 300 / scale, h = 240 / scale;
        Content content;
        // Marks before the mosaic, and a mosaic that crosses the selection's edges.
        content.annotations = {
            mark(1, Tool::Rectangle, {w * 0.1, h * 0.1}, {w * 0.7, h * 0.6}),
            mark(2, Tool::Highlighter, {w * 0.2, h * 0.3}, {w * 0.9, h * 0.4}),
            mark(3, Tool::Mosaic, {w * 0.05, h * 0.2}, {w * 0.5, h * 0.75}),
            mark(4, Tool::Arrow, {w * 0.9, h * 0.9}, {w * 0.3, h * 0.35}),
        };
        content.selection = Rect{0, 0, w, h};
        const QImage whole = rendering::composite(source, content, scale);
        QVERIFY(!whole.isNull());
        // At scale 1 this covers about x 90 to 240 and y 84 to 180, while the mosaic spans x 15 to
        // 150 and y 48 to 180, so it sticks out past the left and top edges.
        content.selection = Rect{w * 0.3, h * 0.35, w * 0.5, h * 0.4};
        QString error;
        const QImage part = rendering::composite(source, content, scale, &error);
        QVERIFY2(!part.isNull(), qPrintable(error));
        // The renderer's own rounding picks the pixels, since products such as h * 0.35 need not
        // be exact.
        const QRect px = rendering::clippedPixels(rendering::rect(content.selection), source, scale);
        QCOMPARE(part.format(), QImage::Format_ARGB32);
        QCOMPARE(part, whole.copy(px));
        // noisy gives the same image for the same arguments, so a fresh one shows whether
        // composing wrote into the source.
        QVERIFY(source == noisy({300, 240}, static_cast<QImage::Format>(format)));
    }
};

QTEST_GUILESS_MAIN(CompositeRegionTest)
#include "tst_composite_region.moc"
