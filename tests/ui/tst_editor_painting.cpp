// What a capture paints, read back from grabs: the dimming and its hole, the frame, handles and
// size label with its placement near the edges, the hint pill and exit button, the loupe at
// pixel ratios 1 and 2, the colour key; and how little a drag step repaints on a 4K screen.

#define QTEST_QPA_MOUSE_HANDLING

#include "editor_fixture.h"

#include "testkit/offscreen_screens.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QDeadlineTimer>
#include <QScreen>
#include <QThreadPool>
#include <QtTest>

#include <cmath>

using namespace sorvani;
using namespace sorvani::testing;
using sorvani::ui::EditorProbe;

namespace {

const QColor kDimming(15, 23, 19, 94);

QColor over(QColor top, QColor below) {
    QImage pixel(1, 1, QImage::Format_RGB32);
    pixel.fill(below);
    QPainter painter(&pixel);
    painter.fillRect(QRect(0, 0, 1, 1), top);
    painter.end();
    return pixel.pixelColor(0, 0);
}

QScreen* screenWithRatio(double ratio) {
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->devicePixelRatio() == ratio)
            return screen;
    return nullptr;
}

// A capture on the screen of that pixel ratio, covering it.
std::shared_ptr<ui::Session> captureOn(QScreen* screen, Rect selection) {
    const double ratio = screen->devicePixelRatio();
    auto session = makeSession(screen->geometry().size() * ratio, ratio, selection);
    session->screenName = screen->name();
    session->screenGeometry = screen->geometry();
    return session;
}

// Sums the areas the editor is asked to paint.
class PaintedArea : public QObject {
public:
    long long area = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            for (const QRect& r : static_cast<QPaintEvent*>(event)->region())
                area += static_cast<long long>(r.width()) * r.height();
        }
        return false;
    }
};

// Gathers the regions the editor is asked to paint, to replay them.
class PaintedRegion : public QObject {
public:
    QRegion region;
    bool listening = true;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (listening && event->type() == QEvent::Paint)
            region += static_cast<QPaintEvent*>(event)->region();
        return false;
    }
};

// Every pixel different, with varying alpha unless opaque; an opaque one in an imported
// image's format, which has an alpha channel.
QImage patterned(QSize size, bool opaque = false) {
    QImage source(size, QImage::Format_ARGB32);
    for (int y = 0; y < source.height(); ++y) {
        for (int x = 0; x < source.width(); ++x)
            source.setPixel(x, y, qRgba(x % 256, y, (x * y) % 256, opaque ? 255 : (x + 2 * y) % 256));
    }
    return opaque ? source.convertToFormat(QImage::Format_ARGB32_Premultiplied) : source;
}

// What one filtered draw of `source` through the pin's rounded clip shows in `region`.
QImage roundedDraw(const QImage& source, QSize widget, const QRegion& region) {
    QImage expected(widget, QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::transparent);
    QPainter painter(&expected);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter.setClipRegion(region);
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(QPointF(), QSizeF(widget)), 8, 8, Qt::AbsoluteSize);
    painter.setClipPath(rounded, Qt::IntersectClip);
    painter.drawImage(QRectF(QPointF(), QSizeF(widget)), source, QRectF(source.rect()));
    return expected;
}

QImage shownRegion(ui::Editor& pin, const QRegion& region) {
    QImage shown(pin.size(), QImage::Format_ARGB32_Premultiplied);
    shown.fill(Qt::transparent);
    pin.render(&shown, region.boundingRect().topLeft(), region, QWidget::RenderFlags());
    return shown;
}

// Builds a pin's windows as the import does, a turn each, until the pin is ready to show.
bool prepareWindows(ui::Editor& pin) {
    QDeadlineTimer deadline(10000);
    while (pin.prepareWindows()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QCoreApplication::sendPostedEvents();
    return true;
}

void settle() {
    for (int round = 0; round < 3; ++round)
        QCoreApplication::processEvents();
}

} // namespace

class EditorPaintingTest : public QObject {
    Q_OBJECT

private slots:
    void dimmingHoleFrameAndLabel() {
        QScreen* screen = screenWithRatio(1.0);
        QVERIFY(screen);
        auto session = captureOn(screen, {100, 120, 200, 120});
        const QImage source = session->source;
        EditorHandle editor(session, true, QSize());
        QVERIFY(editor.show());
        const QImage shot = editor->grab().toImage();
        const QPoint outside(40, 300);
        QCOMPARE(shot.pixelColor(outside), over(kDimming, source.pixelColor(outside)));
        const QPoint inside(200, 180);
        QCOMPARE(shot.pixelColor(inside), source.pixelColor(inside));
        QCOMPARE(shot.pixelColor(98, 150), QColor(0x4B, 0x5C, 0x3F)); // the outer frame line
        QCOMPARE(shot.pixelColor(100, 120), QColor(0x38, 0x4C, 0x28)); // handle 0's fill
        // The size label sits above the selection, black over the dimming.
        const QPoint label(102, 94);
        QCOMPARE(shot.pixelColor(label),
                 over(QColor(0, 0, 0, 204), over(kDimming, source.pixelColor(label))));
        // The pill, with the text for a selection and no exit button.
        const QRectF pill = EditorProbe::pillRect(*editor.get(), true);
        const QPoint inPill = QPointF(pill.left() + 4, pill.center().y()).toPoint();
        QCOMPARE(shot.pixelColor(inPill),
                 over(QColor(0, 0, 0, 204), over(kDimming, source.pixelColor(inPill))));
        QVERIFY(EditorProbe::exitButton(*editor.get()).isNull());
    }

    // The dimmed copy is made in bands; every row of every band matches one pass over the
    // whole screen.
    void dimmingMatchesOnePassEverywhere() {
        QScreen* screen = screenWithRatio(1.0);
        QVERIFY(screen);
        auto session = captureOn(screen, {100, 120, 200, 120});
        QImage reference = session->source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        {
            QPainter dim(&reference);
            dim.fillRect(reference.rect(), kDimming);
        }
        EditorHandle editor(session, true, QSize());
        QVERIFY(editor.show());
        const QImage shot = editor->grab().toImage();
        QCOMPARE(shot.size(), reference.size());
        const QRect decorated = QRect(100, 120, 200, 120).adjusted(-60, -60, 60, 60);
        const QRect pill =
            EditorProbe::pillRect(*editor.get(), true).toAlignedRect().adjusted(-8, -8, 8, 8);
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                if (decorated.contains(x, y) || pill.contains(x, y))
                    continue;
                if (shot.pixel(x, y) != reference.pixel(x, y))
                    QFAIL(qPrintable(QStringLiteral("pixel at %1,%2").arg(x).arg(y)));
            }
        }
    }

    void withoutSelectionThePillHasKeyCapAndExit() {
        QScreen* screen = screenWithRatio(1.0);
        auto session = captureOn(screen, {0, 0, 0, 0});
        session->windows = {{200, 100, 160, 100}};
        EditorHandle editor(session, true, QSize());
        QVERIFY(editor.show());
        EditorProbe::updatePointer(*editor.get(), {250, 120});
        QVERIFY(EditorProbe::preselection(*editor.get()) == (Rect{200, 100, 160, 100}));
        const QImage shot = editor->grab().toImage();
        // The offered window is the undimmed hole.
        QCOMPARE(shot.pixelColor(205, 105), session->source.pixelColor(205, 105));
        const QRect exit = EditorProbe::exitButton(*editor.get());
        QVERIFY(!exit.isEmpty());
        const QRectF pill = EditorProbe::pillRect(*editor.get(), false);
        QCOMPARE(exit.topLeft(), QPointF(pill.right() - 28, pill.top() + 6).toPoint());
        int white = 0;
        for (int y = exit.top() + 4; y < exit.bottom() - 4; ++y)
            for (int x = exit.left() + 4; x < exit.right() - 4; ++x)
                white += shot.pixelColor(x, y).lightness() > 120;
        QVERIFY(white > 5);
    }

    // Above, inside at the top, below, left, right; else the bottom-left corner.
    void labelPlacement_data() {
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QRectF>("box");
        QTest::addColumn<QPoint>("placed");
        QTest::newRow("above") << QSize(640, 400) << QRectF(100, 120, 200, 120) << QPoint(100, 91);
        QTest::newRow("inside at the top") << QSize(640, 400) << QRectF(100, 0, 200, 120)
                                           << QPoint(100, 12);
        QTest::newRow("clamped to the left") << QSize(640, 400) << QRectF(0, 0, 200, 120)
                                             << QPoint(8, 12);
        QTest::newRow("fallback") << QSize(300, 200) << QRectF(0, 0, 300, 200) << QPoint(8, 175);
    }
    void labelPlacement() {
        QFETCH(QSize, window);
        QFETCH(QRectF, box);
        QFETCH(QPoint, placed);
        EditorHandle editor(makeSession(window, 1.0, {0, 0, 0, 0}), true, window);
        const QRectF pill = EditorProbe::pillRect(*editor.get(), true);
        QCOMPARE(EditorProbe::labelRect(*editor.get(), box, 70, pill).topLeft(), placed);
    }

    void loupeMagnifiesTheSource_data() {
        QTest::addColumn<double>("ratio");
        QTest::newRow("ratio 1") << 1.0;
        QTest::newRow("ratio 2") << 2.0;
    }
    void loupeMagnifiesTheSource() {
        QFETCH(double, ratio);
        QScreen* screen = screenWithRatio(ratio);
        QVERIFY(screen);
        auto session = captureOn(screen, {0, 0, 0, 0});
        const QImage source = session->source;
        EditorHandle editor(session, true, QSize());
        QVERIFY(editor.show());
        EditorProbe::updatePointer(*editor.get(), {120.25, 100.75});
        const QImage shot = editor->grab().toImage();
        QCOMPARE(shot.devicePixelRatio(), ratio);
        const QRect panel = EditorProbe::loupeRect(*editor.get());
        QCOMPARE(panel.topLeft(), QPoint(142, 150)); // 22 right of and 50 below the pointer
        const QPointF centre(panel.x() + 1 + 90, panel.y() + 1 + 60);
        const QPoint sampled(static_cast<int>(120.25 * ratio), static_cast<int>(100.75 * ratio));
        const double cell = 4.0 / ratio; // four device pixels per source pixel
        for (int k : {-3, 3, 5}) {
            const QPointF at = (centre + QPointF(k * cell, k * cell)) * ratio;
            QCOMPARE(shot.pixelColor(at.toPoint()), source.pixelColor(sampled + QPoint(k, k)));
        }
        // A grid line lies between two cells.
        const QPointF line = (centre + QPointF(3.5 * cell, 3 * cell)) * ratio;
        QVERIFY(shot.pixelColor(line.toPoint()) != source.pixelColor(sampled + QPoint(3, 3)));
        // The centre pixel's frame in the loupe's accent colour; at ratio 1 its 1 px lines
        // share pixels with the dark outer frame.
        if (ratio < 2)
            return;
        const QColor frame = shot.pixelColor(((centre + QPointF(cell / 2 + 1, 0)) * ratio).toPoint());
        QVERIFY2(frame.green() > 180 && frame.blue() < 140, qPrintable(frame.name()));
    }

    void colourKeyCopiesThePixelUnderThePointer() {
        QScreen* screen = screenWithRatio(2.0);
        auto session = captureOn(screen, {0, 0, 0, 0});
        EditorHandle editor(session, true, QSize());
        QStringList copied;
        editor->onCopyColor = [&](const QString& colour) { copied << colour; };
        QVERIFY(editor.show());
        QTest::mouseMove(editor.get(), {77, 33});
        QTest::keyClick(editor.get(), Qt::Key_C);
        const QColor expected = session->source.pixelColor(154, 66);
        QCOMPARE(copied, QStringList{expected.name(QColor::HexRgb).toUpper()});
        QVERIFY(copied.front().startsWith(u'#') && copied.front().size() == 7);
    }

    // One pointer move of a drag repaints a small part of a 3840 x 2160 screen.
    void dragStepRepaintsLittle_data() {
        QTest::addColumn<bool>("region");
        QTest::newRow("region drag") << true;
        QTest::newRow("rectangle drag") << false;
    }
    void dragStepRepaintsLittle() {
        QFETCH(bool, region);
        const QSize size(3840, 2160);
        EditorHandle editor(makeSession(size, 1.0, region ? Rect{} : Rect{100, 100, 3000, 1800}),
                            true, size);
        QVERIFY(editor.show());
        editor->setTool(region ? Tool::None : Tool::Rectangle);
        PaintedArea painted;
        editor->installEventFilter(&painted);
        QTest::mouseMove(editor.get(), {500, 500});
        QTest::mousePress(editor.get(), Qt::LeftButton, {}, {500, 500});
        QTest::mouseMove(editor.get(), {1500, 1000});
        settle();
        painted.area = 0;
        QTest::mouseMove(editor.get(), {1510, 1006});
        settle();
        const long long screenArea = static_cast<long long>(size.width()) * size.height();
        QVERIFY2(painted.area > 0, "the step repainted nothing");
        QVERIFY2(painted.area * 20 < screenArea,
                 qPrintable(QStringLiteral("%1 of %2 pixels").arg(painted.area).arg(screenArea)));
        QTest::mouseRelease(editor.get(), Qt::LeftButton, {}, {1510, 1006});
    }

    // A pen drag repaints only what each move asks for, yet the screen ends as a whole repaint
    // shows it: the new segment is in the damage even after a long jump, and the stroke kept
    // between paints adds up to the stroke painted at once.
    // A pin paints its image through a rounded clip: what it shows must be what one draw
    // through that clip shows, whatever the scale, the source's alpha or the region asked.
    void pinImageMatchesOneRoundedDraw_data() {
        QTest::addColumn<QSize>("widget");
        QTest::addColumn<bool>("translucent");
        QTest::addColumn<QRegion>("region");
        // Prepared before the show: painted from the copy scaled on the pool.
        QTest::addColumn<bool>("prepared");
        const QSize same(300, 200);
        QTest::newRow("unscaled") << same << false << QRegion(QRect(QPoint(), same)) << false;
        QTest::newRow("scaled down") << QSize(217, 131) << false << QRegion(0, 0, 217, 131)
                                     << false;
        QTest::newRow("scaled up") << QSize(421, 283) << false << QRegion(0, 0, 421, 283) << false;
        QTest::newRow("translucent") << same << true << QRegion(QRect(QPoint(), same)) << false;
        const QRegion cornersAndStrip =
            QRegion(0, 0, 20, 20) + QRect(200, 120, 17, 11) + QRect(60, 3, 40, 128);
        QTest::newRow("corners and a strip") << QSize(217, 131) << true << cornersAndStrip << false;
        QTest::newRow("shorter than two corners")
            << QSize(40, 12) << true << QRegion(0, 0, 40, 12) << false;
        QTest::newRow("prepared, scaled down")
            << QSize(217, 131) << false << QRegion(0, 0, 217, 131) << true;
        QTest::newRow("prepared, scaled up")
            << QSize(421, 283) << false << QRegion(0, 0, 421, 283) << true;
        QTest::newRow("prepared, corners and a strip")
            << QSize(217, 131) << false << cornersAndStrip << true;
        QTest::newRow("prepared, translucent")
            << QSize(217, 131) << true << cornersAndStrip << true;
        QTest::newRow("prepared, unscaled") << same << false << QRegion(QRect(QPoint(), same)) << true;
    }
    void pinImageMatchesOneRoundedDraw() {
        QFETCH(QSize, widget);
        QFETCH(bool, translucent);
        QFETCH(QRegion, region);
        QFETCH(bool, prepared);
        auto session = makeSession(QSize(300, 200), 1.0, Rect{0, 0, 300, 200});
        if (translucent)
            session->source = patterned(QSize(300, 200));
        QThreadPool pool;
        EditorHandle pin(session, false, widget, &pool);
        if (prepared) {
            QVERIFY(prepareWindows(*pin.get()));
            // An unscaled pin already paints by copying rows, and a translucent copy could
            // blend apart from the draw: neither gets one.
            QCOMPARE(EditorProbe::scaledImage(*pin.get()).isNull(),
                     translucent || widget == session->source.size());
        }
        QVERIFY(pin.show());
        QCOMPARE(shownRegion(*pin.get(), region), roundedDraw(session->source, widget, region));
    }

    // The scaled copy is counted while it exists, gives way to the filtered draw once the pin
    // changes size, and is not made when its bytes are refused.
    void scaledCopyIsCountedAndFollowsThePin() {
        auto session = makeSession(QSize(300, 200), 1.0, Rect{0, 0, 300, 200});
        session->source = patterned(QSize(300, 200), true);
        QThreadPool pool;
        EditorHandle pin(session, false, QSize(217, 131), &pool);
        const unsigned long long before = pin->workingBytes();
        QVERIFY(prepareWindows(*pin.get()));
        const QImage& copy = EditorProbe::scaledImage(*pin.get());
        QVERIFY(!copy.isNull());
        QCOMPARE(pin->workingBytes() - before, static_cast<unsigned long long>(copy.sizeInBytes()));
        QVERIFY(pin.show());
        pin->resize(250, 150);
        settle();
        const QRegion whole(0, 0, 250, 150);
        QCOMPARE(shownRegion(*pin.get(), whole), roundedDraw(session->source, QSize(250, 150), whole));
        QVERIFY(EditorProbe::scaledImage(*pin.get()).isNull());
        QCOMPARE(pin->workingBytes(), before);

        EditorHandle refused(session, false, QSize(217, 131), &pool);
        refused->reserveAvailable = [](long long) { return false; };
        QVERIFY(prepareWindows(*refused.get()));
        QVERIFY(EditorProbe::scaledImage(*refused.get()).isNull());
        QVERIFY(refused.show());
        const QRegion shown(0, 0, 217, 131);
        QCOMPARE(shownRegion(*refused.get(), shown),
                 roundedDraw(session->source, QSize(217, 131), shown));
    }

    void penDragRepaintsLikeAWholePaint_data() {
        QTest::addColumn<double>("ratio");
        QTest::newRow("ratio 1") << 1.0;
        QTest::newRow("ratio 2") << 2.0;
    }
    void penDragRepaintsLikeAWholePaint() {
        QFETCH(double, ratio);
        QScreen* screen = screenWithRatio(ratio);
        QVERIFY(screen);
        auto session = captureOn(screen, {10, 10, 620, 380});
        EditorHandle editor(session, true, QSize());
        QVERIFY(editor.show());
        editor->setTool(Tool::Pen);
        QImage shown(editor->size() * ratio, QImage::Format_ARGB32_Premultiplied);
        shown.setDevicePixelRatio(ratio);
        PaintedRegion painted;
        editor->installEventFilter(&painted);
        const auto replay = [&] {
            settle();
            painted.listening = false;
            // render() lays the region's corner at the offset given.
            editor->render(&shown, painted.region.boundingRect().topLeft(), painted.region);
            painted.listening = true;
            painted.region = QRegion();
        };
        QTest::mouseMove(editor.get(), {320, 200});
        QTest::mousePress(editor.get(), Qt::LeftButton, {}, {320, 200});
        settle();
        painted.listening = false;
        editor->render(&shown);
        painted.listening = true;
        painted.region = QRegion();
        // A figure that crosses itself, with a few long jumps.
        for (int step = 1; step <= 180; ++step) {
            const double t = step * 6.283185307179586 / 120;
            const double jump = step % 45 == 0 ? 40 : 0;
            const QPoint at(static_cast<int>(320 + 250 * std::sin(2 * t) + jump),
                            static_cast<int>(200 + 150 * std::sin(3 * t)));
            QTest::mouseMove(editor.get(), at);
            replay();
        }
        const auto& live = EditorProbe::liveContent(*editor.get());
        QVERIFY(live && live->annotations.back().points.size() > 150); // with kept pieces
        QImage whole(shown.size(), shown.format());
        whole.setDevicePixelRatio(ratio);
        painted.listening = false;
        editor->render(&whole);
        QCOMPARE(shown, whole);
        QTest::mouseRelease(editor.get(), Qt::LeftButton, {}, {320, 200});
    }
};

int main(int argc, char** argv) {
    QTemporaryDir directory;
    if (!useOffscreenScreens(directory, {{{0, 0, 640, 400}, 1.0}, {{640, 0, 640, 400}, 2.0}}))
        return 1;
    QApplication app(argc, argv);
    EditorPaintingTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_editor_painting.moc"
