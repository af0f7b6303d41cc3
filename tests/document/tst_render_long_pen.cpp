// A long pen stroke is painted in pieces through one coverage mask: it must look like the one
// path (no seams, no doubled alpha where it crosses itself) and paint only inside the clip.

#include "document/renderer.h"

#include <QImage>
#include <QPainter>
#include <QtTest>

#include <cmath>

using namespace sorvani;

namespace {

// A figure that crosses itself many times, of `samples` points.
Annotation crossingStroke(int samples, double alpha) {
    Annotation pen;
    pen.id = 1;
    pen.type = Tool::Pen;
    pen.style = defaultStyle(Tool::Pen);
    pen.style.color = Color{0.8, 0.1, 0.2, alpha};
    pen.style.width = 9.0;
    pen.scale = 1.0;
    for (int i = 0; i < samples; ++i) {
        const double t = 6.283185307179586 * i / samples;
        appendPenSample(pen, Point{400 + 350 * std::sin(3.0 * t), 300 + 260 * std::sin(4.0 * t + 0.3)});
    }
    return pen;
}

QImage canvas(QSize size, double ratio) {
    QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(QColor(240, 244, 236));
    return image;
}

// The reference: the whole stroke as one path, as short strokes are painted.
QImage onePath(const Annotation& pen, QSize size, double ratio, const QRectF& clip) {
    QImage image = canvas(size, ratio);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!clip.isNull())
        painter.setClipRect(clip);
    painter.setPen(QPen(QBrush(rendering::color(pen.style.color)), pen.effectiveWidth(),
                        Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(rendering::penPath(pen));
    return image;
}

QImage pieces(const Annotation& pen, QSize size, double ratio, const QRectF& clip) {
    QImage image = canvas(size, ratio);
    QPainter painter(&image);
    if (!clip.isNull())
        painter.setClipRect(clip);
    rendering::drawGeometry(painter, pen);
    return image;
}

struct Difference {
    int inked = 0;   // pixels either render changed
    int beyondOne = 0; // of those, pixels more than one level apart
    int largest = 0;
};

Difference compare(const QImage& a, const QImage& b, QRgb background) {
    Difference result;
    for (int y = 0; y < a.height(); ++y) {
        const auto* left = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* right = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            if (left[x] == background && right[x] == background)
                continue;
            ++result.inked;
            const int d = std::max({std::abs(qRed(left[x]) - qRed(right[x])),
                                    std::abs(qGreen(left[x]) - qGreen(right[x])),
                                    std::abs(qBlue(left[x]) - qBlue(right[x]))});
            result.largest = std::max(result.largest, d);
            result.beyondOne += d > 1;
        }
    }
    return result;
}

} // namespace

class LongPenTest : public QObject {
    Q_OBJECT

private slots:
    void looksLikeOnePath_data() {
        QTest::addColumn<double>("ratio");
        QTest::addColumn<double>("alpha");
        QTest::addColumn<QRectF>("clip");
        QTest::newRow("semi-transparent") << 1.0 << 0.5 << QRectF();
        QTest::newRow("opaque") << 1.0 << 1.0 << QRectF();
        QTest::newRow("ratio 2") << 2.0 << 0.4 << QRectF();
        QTest::newRow("clipped") << 1.0 << 0.5 << QRectF(330, 250, 140, 100);
    }
    void looksLikeOnePath() {
        QFETCH(double, ratio);
        QFETCH(double, alpha);
        QFETCH(QRectF, clip);
        const Annotation pen = crossingStroke(12000, alpha);
        QVERIFY(pen.points.size() > 4096); // long enough to be painted in pieces
        const QSize size(800, 600);
        const QImage expected = onePath(pen, size, ratio, clip);
        const QImage actual = pieces(pen, size, ratio, clip);
        // The pieces differ from the one path only on antialiased edges where the stroke
        // crosses itself (one fill sums those edges by their direction, the mask by their
        // coverage): no seams, so all but a few edge pixels are within one level.
        const Difference difference = compare(expected, actual, qRgb(240, 244, 236));
        QVERIFY2(difference.beyondOne * 50 < difference.inked,
                 qPrintable(QStringLiteral("%1 of %2 pixels differ by more than one level")
                                .arg(difference.beyondOne).arg(difference.inked)));
        // No doubled alpha where the stroke crosses itself: no pixel is more covered than one
        // layer of the colour.
        const QColor layer = [&] {
            QImage one(1, 1, QImage::Format_ARGB32_Premultiplied);
            one.fill(QColor(240, 244, 236));
            QPainter painter(&one);
            painter.fillRect(QRect(0, 0, 1, 1), rendering::color(pen.style.color));
            painter.end();
            return one.pixelColor(0, 0);
        }();
        for (int y = 0; y < actual.height(); ++y)
            for (int x = 0; x < actual.width(); ++x)
                QVERIFY(actual.pixelColor(x, y).green() >= layer.green() - 1);
        // The stroke really is drawn, and only inside the clip.
        int inked = 0;
        bool outside = false;
        for (int y = 0; y < actual.height(); ++y) {
            for (int x = 0; x < actual.width(); ++x) {
                if (actual.pixelColor(x, y) == QColor(240, 244, 236))
                    continue;
                ++inked;
                outside = outside || (!clip.isNull() && !clip.contains(QPointF(x, y) / ratio));
            }
        }
        QVERIFY(inked > (clip.isNull() ? 2000 : 200));
        QVERIFY(!outside);
    }

    // A stroke being drawn, painted after every few samples only around its new end through a
    // kept layer, ends with the pixels of the finished stroke painted afresh.
    void layerPaintsLikeTheWholeStroke_data() {
        QTest::addColumn<double>("ratio");
        QTest::addColumn<bool>("redrawn"); // another stroke replaces the first one halfway
        QTest::newRow("ratio 1") << 1.0 << false;
        QTest::newRow("ratio 2") << 2.0 << false;
        QTest::newRow("stroke replaced") << 1.0 << true;
    }
    void layerPaintsLikeTheWholeStroke() {
        QFETCH(double, ratio);
        QFETCH(bool, redrawn);
        const Annotation whole = crossingStroke(9000, 0.5);
        const QSize size(800, 600);
        const QColor background(240, 244, 236);
        QImage live = canvas(size, ratio);
        rendering::PenLayer layer;
        Annotation pen = whole;
        pen.points.clear();
        pen.penFlags.clear();
        const auto paintEnd = [&](std::size_t from) {
            // The damage of the samples added since the last paint, and a few before them.
            const Point& end = pen.points.back();
            QRectF damage(end.x, end.y, 0, 0);
            for (std::size_t index = from >= 8 ? from - 8 : 0; index < pen.points.size(); ++index) {
                const Point& p = pen.points[index];
                damage.setCoords(std::min(damage.left(), p.x), std::min(damage.top(), p.y),
                                 std::max(damage.right(), p.x), std::max(damage.bottom(), p.y));
            }
            const double reach = pen.effectiveWidth() / 2 + 3;
            QPainter painter(&live);
            painter.setClipRect(damage.adjusted(-reach, -reach, reach, reach).toAlignedRect());
            painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), background);
            rendering::drawGeometry(painter, pen, layer);
        };
        std::size_t painted = 0;
        for (const Point& sample : whole.points) {
            QVERIFY(appendPenSample(pen, sample));
            if (redrawn && pen.points.size() == whole.points.size() / 2) {
                // The same mark is now another stroke, moved a little: the kept part no longer
                // matches.
                for (Point& point : pen.points)
                    point.y += 0.25;
                QPainter painter(&live);
                painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), background);
                rendering::drawGeometry(painter, pen, layer);
                painted = pen.points.size();
            } else if (pen.points.size() % 23 == 0) {
                paintEnd(painted);
                painted = pen.points.size();
            }
        }
        paintEnd(painted);
        QVERIFY(layer.bytes() > 0);
        QVERIFY(pen.points.size() > 4096);

        QImage fresh = canvas(size, ratio);
        {
            QPainter painter(&fresh);
            rendering::drawGeometry(painter, pen);
        }
        QCOMPARE(live, fresh);
        // The layer alone, painted whole, shows the same.
        QImage again = canvas(size, ratio);
        {
            QPainter painter(&again);
            rendering::drawGeometry(painter, pen, layer);
        }
        QCOMPARE(again, fresh);
    }
};

QTEST_GUILESS_MAIN(LongPenTest)
#include "tst_render_long_pen.moc"
