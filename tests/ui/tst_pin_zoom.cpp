// The pinned image's zoom: its limits, the wheel's factors and anchor, one record per wheel
// burst, the reset, and the pull back onto the screens after a screen went away.

#include "editor_fixture.h"
#include "testkit/offscreen_screens.h"
#include "ui/editor_pin_layout.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <cmath>

using namespace sorvani;
using namespace sorvani::testing;
using Probe = sorvani::ui::EditorProbe;

namespace {

// Shows a real pinned editor on simulated screens and drives its zoom in two ways: wheel events
// sent through the event system, and direct calls through the probe. Each test builds its own pin
// with shownPin, so scale and position start fresh. Operations hooks the editor's callbacks to
// tell the bracket around a geometry change from the record that reports it. The limits, the wheel
// factor and the pull back onto a screen are checked as plain numbers from data rows. The screens
// must be set up before the application object exists, which main takes care of.
const QRect screenArea(0, 0, 1920, 1080);

// The session is made at scale 1.0 with the selection covering the whole image, so window size and
// selection size agree at the start. A failed show gives null, which is why each caller verifies
// the pointer before using it.
std::unique_ptr<EditorHandle> shownPin(QSizeF selection, QPoint at = QPoint(300, 200)) {
    const QSize size = selection.toSize();
    auto pin = std::make_unique<EditorHandle>(
        makeSession(size, 1.0, Rect{0, 0, selection.width(), selection.height()}), false, size);
    pin->editor->move(at);
    if (!pin->show())
        return nullptr;
    return pin;
}

// One wheel step at `local` (window coordinates); answers whether the pin took it.
bool wheel(ui::Editor& editor, QPointF local, QPoint angle, QPoint pixel = QPoint(),
           Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // The global position is derived from the local one, so the two agree wherever the window
    // stands at that moment. No scroll phase is given, as with a plain mouse wheel.
    QWheelEvent step(local, editor.mapToGlobal(local), pixel, angle, Qt::NoButton, modifiers,
                     Qt::NoScrollPhase, false);
    // Delivery is synchronous, and a new event counts as accepted, so a false answer means that it
    // was ignored on the way.
    QCoreApplication::sendEvent(&editor, &step);
    return step.isAccepted();
}

// The installed callbacks hold this object's address, so it must stay in place for as long as the
// editor may call them. Assigning a fresh value to it clears the counts and keeps that address
// valid.
struct Operations {
    QStringList records;
    int begins = 0;
    int ends = 0;
    void install(ui::Editor& editor) {
        editor.onOperation = [this](const QString& operation, const QString& trigger,
                                    const QString&) { records << operation + '/' + trigger; };
        editor.onBeginGeometry = [this](ui::Editor*, bool) { ++begins; };
        editor.onEndGeometry = [this](ui::Editor*, bool) { ++ends; };
    }
};

} // namespace

class PinZoomTest : public QObject {
    Q_OBJECT

private slots:
    void scaleStaysWithinItsLimits_data() {
        QTest::addColumn<QSizeF>("selection");
        QTest::addColumn<double>("asked");
        QTest::addColumn<QSize>("expected");
        // 32 / 540 beats 48 / 960: never lower than 32 px, never narrower than 48 px.
        QTest::newRow("960x540 shrinks to 57x32") << QSizeF(960, 540) << 0.001 << QSize(57, 32);
        // The request for ten times is cut to four: 300 x 4 = 1200 and 200 x 4 = 800.
        QTest::newRow("300x200 grows to 400 %") << QSizeF(300, 200) << 10.0 << QSize(1200, 800);
        // Both lower limits would ask for more than 100 % here (48 / 40 = 1.2 and 32 / 20 = 1.6).
        // The expected size shows that such a limit does not enlarge a pin that starts out small;
        // it just stops it from shrinking.
        QTest::newRow("40x20 cannot shrink") << QSizeF(40, 20) << 0.5 << QSize(40, 20);
        QTest::newRow("40x20 grows to 160x80") << QSizeF(40, 20) << 4.0 << QSize(160, 80);
    }
    void scaleStaysWithinItsLimits() {
        QFETCH(QSizeF, selection);
        QFETCH(double, asked);
        QFETCH(QSize, expected);
        auto pin = shownPin(selection);
        QVERIFY(pin);
        // The two points name the image's top-left corner and the place where it already is, so
        // the scale changes the size and leaves the position alone.
        Probe::scaleViewport(*pin->get(), asked, QPointF(0, 0), QPointF(300, 200));
        QCOMPARE(pin->editor->size(), expected);
    }

    void nonFiniteScaleChangesNothing() {
        auto pin = shownPin(QSizeF(300, 200));
        QVERIFY(pin);
        const QRect before = pin->editor->geometry();
        // Comparisons with NaN are false, so ordinary clamping may let it through. The expected
        // answer is the scale still in force, 1.0, with neither size nor position touched.
        const double answer = Probe::scaleViewport(*pin->get(), std::nan(""), QPointF(0, 0),
                                                   QPointF(0, 0));
        QCOMPARE(answer, 1.0);
        QCOMPARE(pin->editor->geometry(), before);
    }

    void wheelFactor_data() {
        QTest::addColumn<QPoint>("pixel");
        QTest::addColumn<QPoint>("angle");
        QTest::addColumn<double>("factor"); // 0: not the pin's
        QTest::newRow("one notch") << QPoint() << QPoint(0, 120) << 1.1;
        QTest::newRow("notch back") << QPoint() << QPoint(0, -120) << 1.0 / 1.1;
        // Pixel deltas win over the angle when both are present: 50 px give an exponent of 0.1,
        // which is 0.002 per pixel.
        QTest::newRow("touchpad 50 px") << QPoint(0, 50) << QPoint(0, 10) << std::exp(0.1);
        // 300 px would make an exponent of 0.6; it is capped at 0.4, which 200 px already reach.
        QTest::newRow("touchpad capped") << QPoint(0, 300) << QPoint() << std::exp(0.4);
        // The sideways pixel delta decides alone. The vertical angle beside it must not turn the
        // gesture into a zoom.
        QTest::newRow("horizontal touchpad") << QPoint(40, 0) << QPoint(0, 120) << 0.0;
        QTest::newRow("horizontal wheel") << QPoint() << QPoint(120, 0) << 0.0;
    }
    void wheelFactor() {
        QFETCH(QPoint, pixel);
        QFETCH(QPoint, angle);
        QFETCH(double, factor);
        const std::optional<double> answer = ui::pinWheelFactor(pixel, angle);
        // Zero can stand for "no answer" in the rows because a real zoom factor is above zero.
        QCOMPARE(answer.has_value(), factor != 0.0);
        if (answer)
            QVERIFY(std::abs(*answer - factor) < 1e-12);
    }

    void wheelKeepsTheImagePointUnderThePointer() {
        auto pin = shownPin(QSizeF(400, 300));
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        // A quarter of 400 and of 300, which is where the 0.25 used further down comes from.
        const QPointF local(100, 75);
        const QPoint global = editor.mapToGlobal(local.toPoint());
        // The global point stays fixed while the window moves and grows beneath it, so the local
        // position has to be worked out anew for every step.
        for (int i = 0; i < 5; ++i)
            QVERIFY(wheel(editor, editor.mapFromGlobal(QPointF(global)), QPoint(0, 120)));
        // 1.1 to the fifth is 1.61051, so 400 becomes 644.2 and is rounded to 644.
        QCOMPARE(editor.width(), static_cast<int>(std::lround(400 * std::pow(1.1, 5))));
        // A quarter across and down stays under the pointer, to the rounding of one pixel.
        const QPointF under = editor.geometry().topLeft() +
                              QPointF(editor.width() * 0.25, editor.height() * 0.25);
        QVERIFY2(std::abs(under.x() - global.x()) <= 1 && std::abs(under.y() - global.y()) <= 1,
                 qPrintable(QStringLiteral("%1,%2").arg(under.x()).arg(under.y())));
    }

    void movedPointerReanchors() {
        auto pin = shownPin(QSizeF(400, 300));
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        // With the pointer on the top-left corner the window grows from 400 x 300 to 440 x 330
        // without moving.
        QVERIFY(wheel(editor, QPointF(0, 0), QPoint(0, 120)));
        QCOMPARE(editor.pos(), QPoint(300, 200));
        // Now at the bottom-right corner: that corner stays where it is.
        const QPoint corner = editor.geometry().bottomRight() + QPoint(1, 1);
        // The corner is at (740, 530), one past the last pixel because QRect::bottomRight() is
        // inclusive. Growing to 484 x 363 about it moves the top-left from (300, 200) to (256,
        // 167); an anchor left over from the first step would keep it at (300, 200).
        QVERIFY(wheel(editor, QPointF(editor.width(), editor.height()), QPoint(0, 120)));
        QCOMPARE(editor.geometry().bottomRight() + QPoint(1, 1), corner);
    }

    void pinLeavesStepsThatAreNotItsOwn() {
        auto pin = shownPin(QSizeF(400, 300));
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        // Three separate reasons to decline follow: Ctrl is held, the touchpad moves sideways, the
        // editor is busy.
        QVERIFY(!wheel(editor, QPointF(10, 10), QPoint(0, 120), QPoint(), Qt::ControlModifier));
        QVERIFY(!wheel(editor, QPointF(10, 10), QPoint(0, 120), QPoint(30, 0)));
        editor.setBusy(true);
        QVERIFY(!wheel(editor, QPointF(10, 10), QPoint(0, 120)));
        editor.setBusy(false);
        QCOMPARE(editor.size(), QSize(400, 300));
        // A declined step must not open a burst either, or a later end of burst would have
        // something to close.
        QVERIFY(!Probe::wheelScaling(editor));
    }

    void oneRecordPerWheelBurst() {
        auto pin = shownPin(QSizeF(400, 300));
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        Operations seen;
        seen.install(editor);
        for (int i = 0; i < 4; ++i)
            QVERIFY(wheel(editor, QPointF(50, 50), QPoint(0, 120)));
        // The geometry bracket opens with the first step, while the record is held back until the
        // burst is over.
        QCOMPARE(seen.begins, 1);
        QVERIFY(seen.records.isEmpty());
        // The burst ends by itself 140 ms after the last step.
        QTRY_VERIFY(!Probe::wheelScaling(editor));
        // Four steps make 1.4641: 400 gives 585.64 and 300 gives 439.23, rounded to 586 and 439.
        QCOMPARE(editor.size(), QSize(586, 439));
        QCOMPARE(seen.records, QStringList{"zoom/system"});
        QCOMPARE(seen.ends, 1);

        // In and back out to the very same size: nothing to report.
        Probe::resetDisplayScale(editor);
        // The reset just before reports an operation of its own, so the counts are cleared after
        // it.
        seen = Operations();
        seen.install(editor);
        QVERIFY(wheel(editor, QPointF(50, 50), QPoint(0, 120)));
        QVERIFY(wheel(editor, QPointF(50, 50), QPoint(0, -120)));
        const QSize back = editor.size();
        // Ends the burst at once instead of waiting for its timer. The size was read beforehand,
        // so it is the one the wheel steps produced.
        Probe::finishWheelScaling(editor);
        QCOMPARE(back, QSize(400, 300));
        QCOMPARE(seen.begins, 1);
        // The bracket is closed even though nothing is reported; begin and end must stay paired.
        QCOMPARE(seen.ends, 1);
        QVERIFY(seen.records.isEmpty());
    }

    // A zoom keeps the decoration's window while the frame fits, grows it with room to spare,
    // and fits it again when the zoom ends.
    void zoomKeepsTheDecorationUntilItEnds() {
        auto pin = shownPin(QSizeF(400, 300));
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        ui::Surface* decoration = Probe::decoration(editor);
        // Worked out at each call, because every step changes the window's size.
        const auto centre = [&] { return QPointF(editor.width() / 2.0, editor.height() / 2.0); };
        QVERIFY(wheel(editor, centre(), QPoint(0, -120)));
        // Taken after the first step, when the zoom is under way. The next two steps go to 1/1.21
        // and back to 1/1.1, neither larger than the frame at this point.
        const QRect kept = decoration->geometry();
        QVERIFY(wheel(editor, centre(), QPoint(0, -120)));
        QCOMPARE(decoration->geometry(), kept);
        QVERIFY(wheel(editor, centre(), QPoint(0, 120)));
        QCOMPARE(decoration->geometry(), kept);
        // These steps pass through 1, 1.1, 1.21 and 1.331, so the width goes from 364 to 532 and
        // the window kept so far has to grow. Its 64 px margin is checked after each step, not
        // just at the end.
        for (int step = 0; step < 4; ++step) {
            QVERIFY(wheel(editor, centre(), QPoint(0, 120)));
            QVERIFY(decoration->geometry().contains(editor.geometry().adjusted(-64, -64, 64, 64)));
        }
        QVERIFY(decoration->geometry() != kept);
        Probe::finishWheelScaling(editor);
        // At rest it covers the editor and the action bar, each with a 64 px margin, with no spare
        // room left over.
        QCOMPARE(decoration->geometry(),
                 editor.geometry().adjusted(-64, -64, 64, 64).united(
                     Probe::actions(editor)->geometry().adjusted(-64, -64, 64, 64)));
    }

    void resetReturnsTo100AndReportsOnce() {
        auto pin = shownPin(QSizeF(400, 300));
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        // Makes the pin 800 x 600 at (300, 200), centred on (700, 500). Half of 400 x 300 taken
        // from that centre gives the (500, 350) expected after the reset.
        Probe::scaleViewport(editor, 2.0, QPointF(0, 0), QPointF(300, 200));
        Operations seen;
        seen.install(editor);
        Probe::resetDisplayScale(editor);
        QCOMPARE(editor.geometry(), QRect(500, 350, 400, 300)); // about the old centre
        QCOMPARE(seen.records, QStringList{"zoom/toolbar"});
        QCOMPARE(seen.begins, 1);
        QCOMPARE(seen.ends, 1);
        // Already at 100 %, so this call must add no second record.
        Probe::resetDisplayScale(editor);
        QCOMPARE(seen.records.size(), 1);
    }

    void fitOntoScreens_data() {
        QTest::addColumn<QRect>("pin");
        QTest::addColumn<bool>("full");
        QTest::addColumn<QPoint>("expected");
        // At least 32 px stay on the screen: 1920 - 32 = 1888 on the right, 32 - 400 = -368 on the
        // left, 1080 - 32 = 1048 at the bottom. The top edge is stricter and goes back to 0, so
        // the pin's upper part is never out of reach.
        QTest::newRow("off the right") << QRect(2500, 100, 400, 300) << false << QPoint(1888, 100);
        QTest::newRow("off the left") << QRect(-1000, 100, 400, 300) << false << QPoint(-368, 100);
        QTest::newRow("above the top") << QRect(100, -200, 400, 300) << false << QPoint(100, 0);
        QTest::newRow("below the bottom") << QRect(100, 1500, 400, 300) << false
                                          << QPoint(100, 1048);
        QTest::newRow("on the second screen") << QRect(3100, 900, 400, 300) << false
                                              << QPoint(3100, 900);
        // Smaller than the 32 px strip, so the whole pin has to be visible: 1920 - 20 = 1900.
        QTest::newRow("small pin whole") << QRect(2000, 100, 20, 20) << false << QPoint(1900, 100);
        // With the full switch the whole width counts: 1920 - 200 = 1720.
        QTest::newRow("text frame whole") << QRect(1800, 100, 200, 50) << true << QPoint(1720, 100);
        QTest::newRow("nowhere: first screen") << QRect(9000, 9000, 400, 300) << false
                                               << QPoint(1888, 1048);
    }
    void fitOntoScreens() {
        QFETCH(QRect, pin);
        QFETCH(bool, full);
        QFETCH(QPoint, expected);
        const QList<QRect> screens{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
        const QList<QRect> one{screens.front()};
        // Just the row at x = 3100 gets both screens. The rows at 2500 would already lie on the
        // second one and stay put, so they are given the first alone.
        const bool second = pin.left() >= 3000 && pin.left() < 9000;
        QCOMPARE(ui::fitToScreens(pin, full, second ? screens : one).topLeft(), expected);
    }

    void pinComesBackAfterItsScreenWentAway() {
        auto pin = shownPin(QSizeF(400, 300), QPoint(2500, 100));
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        editor.move(2500, 100);
        int changes = 0;
        editor.onChanged = [&](ui::Editor*) { ++changes; };
        // The null rectangle in front has to be passed over, so the pin lands on the second entry:
        // 1920 - 32 = 1888, with its height on the screen unchanged.
        editor.constrainToScreens(QList<QRect>{QRect(), QRect(0, 0, 1920, 1040)});
        QTRY_COMPARE(editor.pos(), QPoint(1888, 100));
        QVERIFY(changes >= 1);
        // No usable screen: the pin stays.
        editor.constrainToScreens(QList<QRect>{QRect(0, 0, 0, 10)});
        QCOMPARE(editor.pos(), QPoint(1888, 100));
    }
};

int main(int argc, char** argv) {
    QTemporaryDir directory;
    // Must run before QApplication, whose constructor loads the platform plugin with its screens.
    // The second screen starts at x = 1920, which gives the pin placed at 2500 a place to stand; a
    // scale of 1.0 keeps logical and device pixels equal.
    if (!useOffscreenScreens(directory, {{screenArea, 1.0}, {QRect(1920, 0, 1280, 1024), 1.0}}))
        return 1;
    QApplication application(argc, argv);
    PinZoomTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pin_zoom.moc"
