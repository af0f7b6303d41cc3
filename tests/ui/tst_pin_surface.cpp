// The editor's small chrome windows: how each kind is made, how it paints and how it hands on
// Tab and Shift+Tab.

#include "ui/surface.h"

#include <QImage>
#include <QPainter>
#include <QTest>

using sorvani::ui::Surface;

// Builds Surface windows on a stack-allocated owner and examines them without ever showing one,
// through their public state and hand-delivered events. The flag test is driven by rows that pair
// the two constructor switches with the expected input and focus behaviour. The paint and focus
// tests plug lambdas into the surface's callbacks and count the calls, so the captured locals have
// to live as long as events are sent.
class PinSurfaceTest : public QObject {
    Q_OBJECT

private slots:
    void kindsGetTheirWindowFlags_data() {
        QTest::addColumn<bool>("passive");
        QTest::addColumn<bool>("focusable");
        QTest::addColumn<bool>("inputTransparent");
        QTest::addColumn<bool>("refusesFocus");
        // Focusable is false here, yet no refusal flag is expected: that flag belongs to the kind
        // with both switches off and is not simply the inverse of focusable.
        QTest::newRow("decoration") << true << false << true << false;
        QTest::newRow("action bar") << false << true << false << false;
        QTest::newRow("handle") << false << false << false << true;
    }
    void kindsGetTheirWindowFlags() {
        QFETCH(bool, passive);
        QFETCH(bool, focusable);
        QFETCH(bool, inputTransparent);
        QFETCH(bool, refusesFocus);
        QWidget owner;
        Surface surface(&owner, passive, focusable);
        const Qt::WindowFlags flags = surface.windowFlags();
        QCOMPARE(surface.parentWidget(), &owner);
        QVERIFY(surface.isWindow());
        QCOMPARE(flags.testFlag(Qt::Tool), true);
        QCOMPARE(flags.testFlag(Qt::FramelessWindowHint), true);
        QCOMPARE(flags.testFlag(Qt::WindowStaysOnTopHint), true);
        QCOMPARE(flags.testFlag(Qt::WindowTransparentForInput), inputTransparent);
        QCOMPARE(flags.testFlag(Qt::WindowDoesNotAcceptFocus), refusesFocus);
        QCOMPARE(surface.testAttribute(Qt::WA_TransparentForMouseEvents), inputTransparent);
        QVERIFY(surface.testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(surface.testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(surface.hasMouseTracking());
        // Holds for the focusable action bar as well, so that switch does not give the widget a
        // focus policy.
        QCOMPARE(surface.focusPolicy(), Qt::NoFocus);
        // Capture candidates skip windows with this mark; without it a pin's chrome could be
        // offered as a window to capture.
        QVERIFY(surface.property("sorvaniControlWindow").toBool());
    }

    void paintsThroughItsFunctionUnlessNativeOwnsThePixels() {
        QWidget owner;
        Surface surface(&owner, true, false);
        surface.resize(20, 10);
        int paints = 0;
        int nativePaints = 0;
        bool antialiased = false;
        surface.paint = [&](QPainter& painter) {
            ++paints;
            antialiased = painter.testRenderHint(QPainter::Antialiasing);
            painter.fillRect(QRect(0, 0, 20, 10), Qt::red);
        };
        surface.nativePaint = [&] { ++nativePaints; };
        // grab() renders synchronously, so the counters are final when it returns.
        QImage painted = surface.grab().toImage();
        QCOMPARE(paints, 1);
        QVERIFY(antialiased);
        QCOMPARE(painted.pixelColor(5, 5), QColor(Qt::red));
        QCOMPARE(nativePaints, 0);

        surface.nativePainting = true;
        QPaintEvent paintEvent(QRect(0, 0, 20, 10));
        QCoreApplication::sendEvent(&surface, &paintEvent);
        // Still 1 from the grab: native painting replaces the painter callback instead of running
        // beside it.
        QCOMPARE(paints, 1);
        QCOMPARE(nativePaints, 1);
    }

    void focusHandlerIsAskedFirstAndMayDecline() {
        QWidget owner;
        Surface surface(&owner, false, true);
        QList<bool> asked;
        // Captured by reference, so the one installed handler can first accept and later decline.
        bool handle = true;
        surface.focusHandler = [&](bool next) {
            asked.append(next);
            return handle;
        };
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QKeyEvent backtab(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
        QCoreApplication::sendEvent(&surface, &tab);
        QCoreApplication::sendEvent(&surface, &backtab);
        // Tab arrives as true (next), Shift+Tab as false (previous).
        QCOMPARE(asked, (QList<bool>{true, false}));
        QVERIFY(tab.isAccepted());
        handle = false;
        QCoreApplication::sendEvent(&surface, &tab);
        // A declining handler is still consulted; its answer matters only afterwards.
        QCOMPARE(asked.size(), 3);
    }
};

QTEST_MAIN(PinSurfaceTest)
#include "tst_pin_surface.moc"
