// The capture road of the built program under a window manager: the capture shortcut freezes
// the screen into an editor, a drag or a click on a window selects, and Escape leaves nothing.
// The screen is a pattern painted by this process; the editor's pixels are read back from the
// screen after the pattern window is gone, so only a frozen copy can show it.

#include "support/capture_road_x11.h"

using namespace sorvani::testing;

class CaptureRoadX11Test : public QObject {
    Q_OBJECT
private slots:
    void dragShowsTheFrozenScreen_data();
    void dragShowsTheFrozenScreen();
    void clickPicksAWindow();
};

void CaptureRoadX11Test::dragShowsTheFrozenScreen_data() {
    QTest::addColumn<double>("scale");
    QTest::newRow("100 %") << 1.0;
    QTest::newRow("200 %") << 2.0;
}

void CaptureRoadX11Test::dragShowsTheFrozenScreen() {
    QFETCH(double, scale);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    auto pattern = std::make_unique<PatternWindow>(screen);
    pattern->show();
    QVERIFY(QTest::qWaitForWindowExposed(pattern.get()));
    moveTo(QPoint(20, 20));

    Program sorvani(scale);
    QVERIFY(sorvani.openCapture());
    // From here on only the editor's frozen copy can show the pattern.
    pattern.reset();
    QTest::qWait(100);

    // Device pixels: xdotool and the screen read both speak them.
    const QPoint from(120, 90);
    const QPoint to(420, 300);
    drag(from, to);
    // The lower right of the selection: its size label sits at the upper left. Outside it the
    // frozen screen is dimmed, which also shows that the editor has painted: until then the
    // pattern's old pixels stay on the screen under it.
    const QRect inside(QPoint((from.x() + to.x()) / 2, (from.y() + to.y()) / 2),
                       to - QPoint(12, 12));
    const QRect outside(600, 520, 20, 20);
    QString mismatch;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     const QImage shown = screenPixels();
                     mismatch = patternMismatch(shown, inside);
                     if (mismatch.isEmpty() && patternMismatch(shown, outside).isEmpty())
                         mismatch = QStringLiteral("nothing dimmed outside the selection");
                     return mismatch.isEmpty();
                 },
                 10000),
             qPrintable(mismatch));

    QVERIFY(sorvani.escapeLeavesNothing());
}

void CaptureRoadX11Test::clickPicksAWindow() {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    PatternWindow pattern(screen);
    pattern.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pattern));
    const QRgb blue = qRgb(0, 0, 255);
    PatternWindow window(QRect(200, 150, 240, 160), blue, false);
    window.show();
    window.raise();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(200);
    const QRect client(window.mapToGlobal(QPoint(0, 0)), window.size());
    moveTo(QPoint(20, 20));

    Program sorvani;
    QVERIFY(sorvani.openCapture());
    moveTo(client.center());
    QTest::qWait(100);
    xdotool({QStringLiteral("click"), QStringLiteral("1")});
    // Away from the window, so a highlight that follows the pointer cannot pass for the pick.
    moveTo(QPoint(20, 20));
    // The window's own pixels show undimmed, the pattern beside its frame stays dimmed.
    const auto picked = [&] {
        const QImage shown = screenPixels();
        const QRect interior = client.adjusted(20, 20, -20, -20);
        for (const QPoint& p : {interior.topLeft(), interior.center(), interior.bottomRight()}) {
            if ((shown.pixel(p) | 0xff000000u) != blue)
                return false;
        }
        return !patternMismatch(shown, QRect(client.left() - 60, client.center().y(), 4, 4))
                    .isEmpty();
    };
    QVERIFY(QTest::qWaitFor(picked, 3000));
    QVERIFY(sorvani.escapeLeavesNothing());
}

QTEST_MAIN(CaptureRoadX11Test)
#include "tst_capture_road_x11.moc"
