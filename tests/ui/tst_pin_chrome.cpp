// The pinned image's chrome: where the action bar and the resize handles go, what is shown in
// which state, what the buttons do, Tab between pin and bar, and when the windows are restacked.

#include "editor_fixture.h"
#include "testkit/offscreen_screens.h"
#include "ui/editor_pin_chrome.h"
#include "ui/editor_pin_layout.h"

#include <QApplication>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace sorvani;
using namespace sorvani::testing;
using Probe = sorvani::ui::EditorProbe;

namespace {

// The single screen that main sets up. The pins' positions below are chosen to lie on it.
const QRect screenArea(0, 0, 1920, 1080);

// A shown pin of `size` at `at` over a selection of the same size (scale 1).
std::unique_ptr<EditorHandle> shownPin(QSize size = QSize(400, 300), QPoint at = QPoint(300, 200)) {
    auto pin = std::make_unique<EditorHandle>(
        makeSession(size, 1.0, Rect{0, 0, double(size.width()), double(size.height())}), false,
        size);
    // Moved before it is shown, so the chrome is placed around the final position from the start.
    // A failed show gives a null pointer, which tests must check before they use the pin.
    pin->editor->move(at);
    if (!pin->show())
        return nullptr;
    return pin;
}

// The counters are dynamic properties of the editor. A property that was never set reads as 0, and
// so does a misspelt name.
quint64 counter(const ui::Editor& editor, const char* name) {
    return editor.property(name).toULongLong();
}

} // namespace

// Works on plain rectangles and points passed to the layout functions. No pin is shown, so
// expected values can be worked out by hand from the inputs.
class PinChromeLayoutTest : public QObject {
    Q_OBJECT

private slots:
    void barPlacement_data() {
        QTest::addColumn<QRect>("pin");
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QPoint>("expected");
        // For the default row, the pin's right edge at 700 less 16 less the bar's 144 gives x =
        // 540, and y is the pin's top plus 8.
        const QRect screen(0, 0, 1920, 1040);
        // Bar 144 x 32 throughout: right edge 16 px inside the pin's right edge.
        QTest::newRow("default") << QRect(300, 200, 400, 300) << screen << QPoint(540, 208);
        // Here x = 470 - 16 - 144 = 310. The top-left handle reaches to x = 312 and down to y =
        // 212, so a bar at y = 208 would cover part of it. At the pin's top plus 16, y = 216, it
        // clears the handle.
        QTest::newRow("narrow pin drops 16") << QRect(300, 200, 170, 300) << screen
                                             << QPoint(310, 216);
        // Low pin: the bar at T + 16 would cover the bottom corners; it goes above the pin.
        QTest::newRow("low pin above") << QRect(300, 200, 170, 40) << screen << QPoint(310, 152);
        // Same near the screen's top: above is clamped back onto the corners, so below.
        QTest::newRow("near top below") << QRect(300, 10, 170, 40) << screen << QPoint(310, 66);
        // Clamped to the left, the bar meets the top-right corner and drops to T + 16.
        QTest::newRow("clamped to the left") << QRect(-300, 200, 400, 300) << screen
                                             << QPoint(6, 216);
        // The pin's top plus 8 would be 1038. The bar keeps 6 px from the area's edge, so it ends
        // up at 1040 - 32 - 6 = 1002.
        QTest::newRow("clamped to the bottom") << QRect(300, 1030, 400, 300) << screen
                                               << QPoint(540, 1002);
        // Without an area nothing is clamped, and the bar may lie at a negative x: 100 - 16 - 144
        // = -60.
        QTest::newRow("no area") << QRect(-300, 200, 400, 300) << QRect() << QPoint(-60, 208);
    }
    void barPlacement() {
        QFETCH(QRect, pin);
        QFETCH(QRect, area);
        QFETCH(QPoint, expected);
        // A default QRect is invalid and stands in the table for having no area.
        const std::optional<QRect> bounds = area.isValid() ? std::optional<QRect>(area)
                                                           : std::nullopt;
        const QRect bar = ui::placePinBar(pin, QSize(144, 32), bounds);
        QCOMPARE(bar.topLeft(), expected);
        QCOMPARE(bar.size(), QSize(144, 32));
    }

    void roomyDecoration_data() {
        QTest::addColumn<QRect>("current");
        QTest::addColumn<QRect>("needed");
        QTest::addColumn<QRect>("expected");
        // The decoration is kept for as long as it still contains what is needed, even if that has
        // become much smaller. The "same" row shows that an exact fit still counts as held.
        const QRect current(100, 100, 800, 400);
        QTest::newRow("held") << current << QRect(150, 120, 600, 300) << current;
        QTest::newRow("same") << current << current << current;
        // Outgrown: the needed rectangle with an eighth of its size on every side.
        QTest::newRow("outgrown") << current << QRect(90, 100, 800, 400)
                                  << QRect(-10, 50, 1000, 500);
        // An empty rectangle holds nothing, so the first need is always outgrown. An eighth of 16
        // × 8 is 2 and 1, added on both sides: 20 × 10 from (-2, -1).
        QTest::newRow("none yet") << QRect() << QRect(0, 0, 16, 8) << QRect(-2, -1, 20, 10);
    }
    void roomyDecoration() {
        QFETCH(QRect, current);
        QFETCH(QRect, needed);
        QFETCH(QRect, expected);
        QCOMPARE(ui::roomyDecoration(current, needed), expected);
    }

    void frameRepaintCoversOldAndNewFrames() {
        // The old image covers x 300 to 699 and y 200 to 499, the new one x 320 to 679 and y 215
        // to 484, so the new one lies wholly inside the old.
        const QRect was(300, 200, 400, 300);
        const QRect now(320, 215, 360, 270);
        const QRect bar(500, 380, 160, 32); // inside both images
        // The old pin and bar come first, then the new ones. The empty rectangle means that no bar
        // was there before.
        const QRegion repaint = ui::pinFrameRepaint(was, QRect(), now, bar);
        // Both shadow margins, and both hairlines.
        for (const QPoint p : {QPoint(237, 137), QPoint(763, 563), QPoint(300, 350),
                               QPoint(320, 350), QPoint(679, 300), QPoint(699, 300)})
            QVERIFY2(repaint.contains(p), qPrintable(QStringLiteral("%1,%2").arg(p.x()).arg(p.y())));
        // The bar's shadows inside the images, but not the inside both images cover.
        QVERIFY(repaint.contains(QPoint(450, 330)));
        // The new bar's 64 px shadow margin begins at (436, 316). (450, 330) is inside it and
        // (400, 260) is not. The next point, x = 235, is one pixel left of the old pin's shadow
        // margin, which starts at 300 - 64 = 236.
        QVERIFY(!repaint.contains(QPoint(400, 260)));
        QVERIFY(!repaint.contains(QPoint(235, 350)));
        // Grown back, the smaller image's hairline lies inside the larger one: cleared too.
        const QRegion grown = ui::pinFrameRepaint(now, QRect(), was, QRect());
        // (320, 350) and (500, 215) are on the left and top borders of the smaller image, while
        // (500, 300) is deep inside both.
        QVERIFY(grown.contains(QPoint(320, 350)));
        QVERIFY(grown.contains(QPoint(500, 215)));
        QVERIFY(!grown.contains(QPoint(500, 300)));
    }

    void barAreaFallsBackToTheNearestScreen() {
        // Each entry holds the screen's whole geometry and then its available area. The second has
        // no available area.
        const QList<ui::PinScreen> screens{{QRect(0, 0, 1000, 800), QRect(0, 0, 1000, 760)},
                                           {QRect(1000, 0, 800, 600), QRect()},
                                           {QRect(2000, 0, 800, 600), QRect(2000, 0, 800, 560)}};
        // The first screen is 800 px high, but the result is its available area of 760.
        QCOMPARE(ui::pinBarArea(QPoint(10, 10), screens), std::optional<QRect>(screens[0].available));
        // Under the centre lies a screen without an area: the nearest other one counts.
        QCOMPARE(ui::pinBarArea(QPoint(1700, 100), screens),
                 std::optional<QRect>(screens[2].available));
        // When no screen offers an area the result is empty, and placePinBar then leaves the bar
        // unclamped.
        QCOMPARE(ui::pinBarArea(QPoint(10, 10), {{QRect(0, 0, 10, 10), QRect()}}),
                 std::optional<QRect>());
    }

    // Handles are numbered clockwise from the top-left corner: even numbers are corners, odd
    // numbers are edges. Tests below rely on this order.
    void handleRectangles_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QRect>("expected");
        // Pin (100, 200) 300 x 150: corners 24 x 24 on the corners, edges 12 thick between.
        QTest::newRow("0 top-left") << 0 << QRect(88, 188, 24, 24);
        // The top edge runs between the two corner squares, from 100 + 12 to 400 - 12, which is
        // 276 px. It straddles the pin's border by 6 px on either side, so y is 194.
        QTest::newRow("1 top") << 1 << QRect(112, 194, 276, 12);
        QTest::newRow("2 top-right") << 2 << QRect(388, 188, 24, 24);
        QTest::newRow("3 right") << 3 << QRect(394, 212, 12, 126);
        QTest::newRow("4 bottom-right") << 4 << QRect(388, 338, 24, 24);
        QTest::newRow("5 bottom") << 5 << QRect(112, 344, 276, 12);
        QTest::newRow("6 bottom-left") << 6 << QRect(88, 338, 24, 24);
        QTest::newRow("7 left") << 7 << QRect(94, 212, 12, 126);
    }
    void handleRectangles() {
        QFETCH(int, index);
        QFETCH(QRect, expected);
        QCOMPARE(ui::pinHandleRect(QRect(100, 200, 300, 150), index), expected);
    }

    void tinyPinKeepsEdgeHandlesOnePixelLong() {
        // The corners take 12 px off both ends of an edge, and for a 20 px side that would leave
        // -4. The length is held at 1 so the rectangle stays valid.
        QCOMPARE(ui::pinHandleRect(QRect(0, 0, 20, 20), 1).width(), 1);
        QCOMPARE(ui::pinHandleRect(QRect(0, 0, 20, 20), 7).height(), 1);
    }

    // Points are relative to the pin's top-left corner, and the pin is 300 × 150. Negative values
    // lie outside the image, where the outer half of a handle is still hit.
    void handleHitTest_data() {
        QTest::addColumn<QPointF>("point");
        QTest::addColumn<int>("handle");
        QTest::newRow("corner inside") << QPointF(5, 5) << 0;
        // A corner reaches 12 px in both directions, and a point at exactly that distance still
        // counts.
        QTest::newRow("corner edge included") << QPointF(-12, 12) << 0;
        QTest::newRow("top-right") << QPointF(300, -3) << 2;
        QTest::newRow("bottom-right") << QPointF(290, 140) << 4;
        QTest::newRow("bottom-left") << QPointF(0, 150) << 6;
        // An edge reaches 6 px to either side. y = 6 is the last hit, and the final row's y = 7
        // misses.
        QTest::newRow("top edge") << QPointF(150, 6) << 1;
        QTest::newRow("bottom edge") << QPointF(150, 144) << 5;
        QTest::newRow("left edge") << QPointF(-6, 75) << 7;
        QTest::newRow("right edge") << QPointF(306, 75) << 3;
        QTest::newRow("inside") << QPointF(150, 75) << -1;
        QTest::newRow("just off the edge") << QPointF(150, 7) << -1;
    }
    void handleHitTest() {
        QFETCH(QPointF, point);
        QFETCH(int, handle);
        QCOMPARE(ui::pinHandleAtPoint(point, QSize(300, 150)), handle);
    }
};

// Runs real pins on the offscreen screen and reads their inner state through Probe. The tests
// build pins of their own, so hover, gesture and counters start afresh in each.
class PinChromeWindowsTest : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls init before every test function. Test mode sends QStandardPaths to separate
    // directories, which keeps the user's own files out of the tests.
    void init() { QStandardPaths::setTestModeEnabled(true); }

    void everySurfaceIsAControlWindow() {
        auto pin = shownPin();
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        // The ten windows that make up a pin's chrome: the decoration, the action bar and eight
        // handles.
        QList<QWidget*> surfaces{Probe::decoration(editor), Probe::actions(editor)};
        for (int i = 0; i < 8; ++i)
            surfaces << Probe::handle(editor, i);
        for (QWidget* surface : surfaces) {
            QVERIFY(surface);
            QVERIFY(surface->property("sorvaniControlWindow").toBool());
        }
        QCOMPARE(Probe::decoration(editor)->objectName(), QStringLiteral("sorvani-pin-decoration"));
        QCOMPARE(Probe::actions(editor)->objectName(), QStringLiteral("sorvani-pin-actions"));
        QCOMPARE(Probe::handle(editor, 5)->property("sorvaniResizeHandle").toInt(), 5);
        // Handle 2 is the top-right corner, which is dragged along the rising diagonal.
        // SizeBDiagCursor is the cursor for that direction.
        QCOMPARE(Probe::handle(editor, 2)->cursor().shape(), Qt::SizeBDiagCursor);
        // The frame and shadow belong in captures of the pin; the controls do not.
        QVERIFY(!Probe::decoration(editor)->property("sorvaniCaptureExcluded").toBool());
        QVERIFY(Probe::handle(editor, 0)->property("sorvaniCaptureExcluded").toBool());
    }

    void chromeFollowsThePinsState_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("bar");
        QTest::addColumn<bool>("handles");
        QTest::addColumn<unsigned>("corners");
        // The mask has one bit for each corner, so 15 means all four.
        QTest::newRow("hovered") << "hovered" << true << true << 15u;
        QTest::newRow("selected") << "selected" << true << true << 15u;
        QTest::newRow("editing") << "editing" << true << false << 0u;
        QTest::newRow("busy") << "busy" << true << false << 0u;
        QTest::newRow("frozen") << "frozen" << false << false << 0u;
        // Handle 4, bottom-right, is the third corner when counted from 0 as number 4 / 2 = 2, and
        // its bit is 1 << 2 = 4. During a resize the corner being dragged is thus the one left in
        // the mask.
        QTest::newRow("resizing corner 4") << "resizing" << true << true << 4u;
    }
    void chromeFollowsThePinsState() {
        QFETCH(QString, state);
        QFETCH(bool, bar);
        QFETCH(bool, handles);
        QFETCH(unsigned, corners);
        auto pin = shownPin();
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        if (state == "hovered")
            Probe::setPinHovered(editor, true);
        else if (state == "selected")
            Probe::setPinSelected(editor, true);
        else if (state == "editing")
            editor.setEditing(true);
        else if (state == "busy")
            editor.setBusy(true);
        else if (state == "frozen")
            editor.setCaptureFreeze(true);
        else if (state == "resizing")
            Probe::setGesture(editor, ui::GestureKind::PinResize, 4);
        // With false this is a full pass, run at once, so the checks below do not depend on one
        // that may still be queued.
        Probe::updateChrome(editor, false);
        QCOMPARE(Probe::actions(editor)->isVisible(), bar);
        for (int i = 0; i < 8; ++i)
            QCOMPARE(Probe::handle(editor, i)->isVisible(), handles);
        // A frozen pin keeps its frame on screen while a capture is prepared.
        QVERIFY(Probe::decoration(editor)->isVisible());
        QCOMPARE(Probe::pinCornerMask(editor), corners);
        // A busy pin keeps its bar on screen, but with all four buttons disabled.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(Probe::button(editor, i)->isEnabled(), state != "busy");
        // The corner would be handle 0 on an idle pin; while editing, the hit test reports none.
        if (state == "editing")
            QCOMPARE(Probe::pinHandleAt(editor, QPointF(0, 0)), -1);
        // A gesture set by hand has no release to end it, so it is cleared before the pin is
        // destroyed.
        Probe::setGesture(editor, ui::GestureKind::None, -1);
    }

    // Hover follows where the pointer came in, which the enter event says: asking the server
    // would wait on it whenever a window appearing under the pointer sends an enter.
    void hoverFollowsWhereThePointerEntered() {
        auto pin = shownPin();
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        // The real cursor is parked well away from the pin. Code that asked for its position would
        // find it outside and fail the first check.
        QCursor::setPos(editor.geometry().bottomRight() + QPoint(200, 200));
        const QPoint inside = editor.geometry().center();
        QEnterEvent in(editor.mapFromGlobal(QPointF(inside)), editor.mapFromGlobal(QPointF(inside)),
                       QPointF(inside));
        QCoreApplication::sendEvent(&editor, &in);
        QVERIFY(Probe::pinHovered(editor));
        // This too is an enter event, but its point is 40 px off the pin. The position decides the
        // hover state, not the event's type.
        const QPoint outside = editor.geometry().topLeft() - QPoint(40, 40);
        QEnterEvent out(editor.mapFromGlobal(QPointF(outside)),
                        editor.mapFromGlobal(QPointF(outside)), QPointF(outside));
        QCoreApplication::sendEvent(&editor, &out);
        QVERIFY(!Probe::pinHovered(editor));
    }

    void decorationSurroundsPinAndBar() {
        auto pin = shownPin();
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        Probe::setPinHovered(editor, true);
        const QRect pinRect = editor.geometry();
        const QRect bar = Probe::actions(editor)->geometry();
        // Shadow room of 64 px is kept around both the pin and the bar. While the bar lies inside
        // the pin, the union is just the pin's own rectangle grown by 64: (300, 200) 400 × 300
        // gives (236, 136) 528 × 428.
        QCOMPARE(Probe::decoration(editor)->geometry(),
                 pinRect.adjusted(-64, -64, 64, 64).united(bar.adjusted(-64, -64, 64, 64)));
        for (int i = 0; i < 8; ++i)
            QCOMPARE(Probe::handle(editor, i)->geometry(), ui::pinHandleRect(pinRect, i));
        // The bar follows a moved pin.
        editor.move(editor.pos() + QPoint(40, 30));
        // The move may reach the chrome in a later turn of the event loop, so the comparison is
        // retried.
        QTRY_COMPARE(Probe::actions(editor)->geometry(), bar.translated(40, 30));
    }

    void barLayoutFollowsTheScaleText() {
        auto pin = shownPin(QSize(400, 300));
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        Probe::setPinHovered(editor, true);
        QToolButton* label = Probe::button(editor, 0);
        QCOMPARE(label->text(), QStringLiteral("100%"));
        QCOMPARE(label->accessibleDescription(), QStringLiteral("当前比例 100%"));
        QCOMPARE(label->objectName(), QStringLiteral("sorvani-pin-scale"));
        QCOMPARE(label->accessibleName(), QStringLiteral("恢复 100%"));
        const int width = label->width();
        // The label's width depends on the font, so the positions below are given relative to it.
        // At the minimum of 42 the bar measures 42 + 102 = 144 by 32, the size used in the layout
        // tests.
        QVERIFY(width >= 42);
        QCOMPARE(Probe::actions(editor)->size(), QSize(width + 102, 32));
        QCOMPARE(Probe::button(editor, 1)->x(), width + 5);
        QCOMPARE(Probe::button(editor, 2)->x(), width + 35);
        QCOMPARE(Probe::button(editor, 3)->x(), width + 70);
        // (500, 350) is the pin's centre on the screen. The shorter or longer text can change the
        // label's width, so the last button's position has to be worked out again.
        Probe::scaleViewport(editor, 0.5, QPointF(0.5, 0.5), QPointF(500, 350));
        QCOMPARE(label->text(), QStringLiteral("50%"));
        QCOMPARE(Probe::button(editor, 3)->x(), label->width() + 70);
    }

    void buttonsAct() {
        auto pin = shownPin();
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        // Collects one line for each operation reported, in the form operation/trigger/outcome.
        QStringList operations;
        editor.onOperation = [&](const QString& operation, const QString& trigger,
                                 const QString& outcome) {
            operations << operation + '/' + trigger + '/' + outcome;
        };
        Probe::setPinHovered(editor, true);
        QToolButton* edit = Probe::button(editor, 1);
        // The same button starts and ends editing, and its name and tooltip change with the state.
        edit->click();
        QVERIFY(editor.editing);
        QVERIFY(edit->property("pinEditing").toBool());
        QCOMPARE(edit->accessibleName(), QStringLiteral("完成编辑"));
        QCOMPARE(edit->toolTip(), QStringLiteral("完成编辑"));
        edit->click();
        QVERIFY(!editor.editing);
        QCOMPARE(edit->accessibleName(), QStringLiteral("编辑"));

        // Busy: clicks are ignored.
        editor.setBusy(true);
        // Being busy disables the button, and click() on a disabled button does nothing. Enabling
        // it by hand lets the click through, so the test shows that the action itself is refused.
        Probe::button(editor, 2)->setEnabled(true);
        Probe::button(editor, 2)->click();
        QVERIFY(editor.isVisible());
        editor.setBusy(false);

        Probe::button(editor, 2)->click();
        QVERIFY(!editor.isVisible());
        // One entry in all: neither the two edit clicks nor the refused hide has been reported.
        QCOMPARE(operations, QStringList{"hide/toolbar/success"});

        // The hide button took the pin off the screen. It is shown again so that the close button
        // can be tried on a visible pin.
        QVERIFY(pin->show());
        bool closed = false;
        editor.onClosed = [&](ui::Editor*) { closed = true; };
        Probe::updateChrome(editor, false);
        Probe::button(editor, 3)->click();
        QVERIFY(closed);
    }

    void zoomLabelResetsTo100() {
        auto pin = shownPin(QSize(400, 300));
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        // The anchor is the pin's top-left corner, which lies at (300, 200).
        Probe::scaleViewport(editor, 2.0, QPointF(0, 0), QPointF(300, 200));
        QCOMPARE(editor.size(), QSize(800, 600));
        Probe::button(editor, 0)->click();
        QCOMPARE(editor.size(), QSize(400, 300));
    }

    // The cycle takes in the pin, edit and hide. The scale label and the close button are passed
    // over in both directions.
    void tabCyclesPinEditHide() {
        auto pin = shownPin();
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        editor.activateWindow();
        editor.setFocus();
        // Activation can arrive late, so the test waits for the focus; a key sent before that
        // would start the cycle from an undefined place.
        QTRY_VERIFY(editor.hasFocus());
        Probe::updateChrome(editor, false);
        QVERIFY(Probe::actions(editor)->isVisible());
        QTest::keyClick(&editor, Qt::Key_Tab);
        // The bar is a window of its own, so Tab moves the focus between windows. That may need
        // more than one turn of the event loop, hence the retry here and after each key below.
        QTRY_COMPARE(QApplication::focusWidget(), Probe::button(editor, 1));
        QTest::keyClick(Probe::button(editor, 1), Qt::Key_Tab);
        QTRY_COMPARE(QApplication::focusWidget(), Probe::button(editor, 2));
        QTest::keyClick(Probe::button(editor, 2), Qt::Key_Tab);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(&editor));
        // And backwards: pin, hide, edit, pin.
        QTest::keyClick(&editor, Qt::Key_Backtab, Qt::ShiftModifier);
        QTRY_COMPARE(QApplication::focusWidget(), Probe::button(editor, 2));
        QTest::keyClick(Probe::button(editor, 2), Qt::Key_Backtab, Qt::ShiftModifier);
        QTRY_COMPARE(QApplication::focusWidget(), Probe::button(editor, 1));
        QTest::keyClick(Probe::button(editor, 1), Qt::Key_Backtab, Qt::ShiftModifier);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(&editor));
    }

    // Interactive steps take the quick path: no reading or restoring of the window order.
    void onlyTheFullPathRestacks() {
        auto pin = shownPin();
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        // Runs what the show has left in the queue, so that no late pass adds to the counts below.
        QCoreApplication::processEvents();
        // Set once the show's passes are over. The exact counts expected below begin with the next
        // pass.
        editor.setProperty("sorvaniPinDisplayBackend", QStringLiteral("cached-test"));
        int restacked = 0;
        editor.onChromeRestacked = [&](ui::Editor*) { ++restacked; };
        Probe::updateChrome(editor, false);
        QCOMPARE(restacked, 1);
        const quint64 snapshots = counter(editor, "sorvaniPinDisplayEditorChromeSnapshotCalls");
        const quint64 orders = counter(editor, "sorvaniPinDisplayEditorChromeOrderCalls");
        QCOMPARE(snapshots, 1u);
        QCOMPARE(orders, 1u);

        // One wheel notch upwards, an angle of 120, at the pin's centre. The local point (200,
        // 150) and the global point (500, 350) match for a pin at (300, 200).
        QWheelEvent step(QPointF(200, 150), QPointF(500, 350), QPoint(), QPoint(0, 120),
                         Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        for (int i = 0; i < 3; ++i)
            QCoreApplication::sendEvent(&editor, &step);
        QVERIFY(Probe::wheelScaling(editor));
        QVERIFY(editor.width() > 400);
        // The full pass above and at least one pass for each of the three notches. This shows that
        // the chrome did follow, so unchanged order counts are not just a sign of nothing
        // happening.
        QVERIFY(counter(editor, "sorvaniPinDisplayEditorChromeCalls") >= 4);
        QCOMPARE(counter(editor, "sorvaniPinDisplayEditorChromeOrderCalls"), orders);
        QCOMPARE(counter(editor, "sorvaniPinDisplayEditorChromeSnapshotCalls"), snapshots);
        QCOMPARE(restacked, 1);
        // Ending the wheel zoom takes the full path: one more reading of the order and a second
        // restack.
        Probe::finishWheelScaling(editor);
        QCOMPARE(counter(editor, "sorvaniPinDisplayEditorChromeOrderCalls"), orders + 1);
        QCOMPARE(restacked, 2);
    }

    // A move by the program restacks nothing: the chrome follows the pin on the quick path.
    // One that also resized the pin takes the full path.
    void programMoveTakesTheQuickPath_data() {
        QTest::addColumn<QSize>("grow");
        QTest::addColumn<bool>("full");
        QTest::newRow("moved") << QSize(0, 0) << false;
        QTest::newRow("moved and resized") << QSize(40, 30) << true;
    }
    void programMoveTakesTheQuickPath() {
        QFETCH(QSize, grow);
        QFETCH(bool, full);
        auto pin = shownPin();
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        editor.setProperty("sorvaniPinDisplayBackend", QStringLiteral("cached-test"));
        Probe::setPinHovered(editor, true);
        // Hovering may queue a pass. It is run here, followed by a full one, so that an order call
        // counted later belongs to the geometry change.
        QCoreApplication::processEvents();
        Probe::updateChrome(editor, false);
        const quint64 orders = counter(editor, "sorvaniPinDisplayEditorChromeOrderCalls");
        // Kept relative to the pin, since a plain move must leave this offset as it is.
        const QPoint barOffset = Probe::actions(editor)->pos() - editor.pos();
        const QRect target(editor.pos() + QPoint(40, 30), editor.size() + grow);
        editor.setGeometry(target);
        QTRY_COMPARE(editor.geometry(), target);
        QCoreApplication::processEvents();
        // Compares whether the count has grown, not by how much: a resize may take more than one
        // full pass, but a plain move must take none.
        QCOMPARE(counter(editor, "sorvaniPinDisplayEditorChromeOrderCalls") > orders, full);
        const QRect bar = Probe::actions(editor)->geometry();
        // This holds for the plain move alone. The bar is placed from the pin's right edge, so
        // after a resize its distance from the top-left corner is different.
        if (!full)
            QCOMPARE(bar.topLeft(), target.topLeft() + barOffset);
        QVERIFY(Probe::actions(editor)->isVisible());
        QCOMPARE(Probe::decoration(editor)->geometry(),
                 target.adjusted(-64, -64, 64, 64).united(bar.adjusted(-64, -64, 64, 64)));
        for (int i = 0; i < 8; ++i)
            QCOMPARE(Probe::handle(editor, i)->geometry(), ui::pinHandleRect(target, i));
    }

    // While the pointer steers the pin the resize handles stay put (each window moved costs
    // round trips); the gesture's end puts them around the pin again.
    void handlesFollowAtTheGesturesEnd_data() {
        QTest::addColumn<bool>("wheel");
        QTest::newRow("wheel zoom") << true;
        QTest::newRow("drag") << false;
    }
    void handlesFollowAtTheGesturesEnd() {
        QFETCH(bool, wheel);
        auto pin = shownPin();
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        Probe::setPinHovered(editor, true);
        QCoreApplication::processEvents();
        Probe::updateChrome(editor, false);
        const QRect start = editor.geometry();
        // The places before the gesture, compared once while it runs. By the end the pin has
        // moved, and the handles are checked against its new geometry instead.
        std::vector<QRect> handles;
        for (int i = 0; i < 8; ++i)
            handles.push_back(Probe::handle(editor, i)->geometry());
        const QPointF inside(200, 150);
        // Taken before the pin moves. The drag shifts the window under the pointer, so its steps
        // are given in global coordinates and turned into local ones when each event is built.
        const QPointF pressed = editor.mapToGlobal(inside);
        // The left button at `global`, pressed, held while moving, or released.
        const auto mouse = [&](QEvent::Type type, QPointF global) {
            // Qt reports no button() for a move, only the held buttons(). For a release it is the
            // other way round: button() names the left button and buttons() is already empty.
            const bool held = type == QEvent::MouseMove;
            QMouseEvent event(type, editor.mapFromGlobal(global), global,
                              held ? Qt::NoButton : Qt::LeftButton,
                              type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                              Qt::NoModifier);
            QCoreApplication::sendEvent(&editor, &event);
        };
        if (wheel) {
            QWheelEvent step(inside, editor.mapToGlobal(inside), QPoint(), QPoint(0, 120),
                             Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            for (int i = 0; i < 2; ++i)
                QCoreApplication::sendEvent(&editor, &step);
            QVERIFY(Probe::wheelScaling(editor));
        } else {
            mouse(QEvent::MouseButtonPress, pressed);
            // The press's own pass, which may come from the queue.
            QCoreApplication::processEvents();
            // Both offsets count from the press and do not add up, so the pointer ends 40 px right
            // and 30 px down.
            for (const QPointF by : {QPointF(20, 10), QPointF(40, 30)})
                mouse(QEvent::MouseMove, pressed + by);
        }
        QCoreApplication::processEvents();
        // Without this the unchanged handles below would also pass if the gesture had done
        // nothing.
        QVERIFY(editor.geometry() != start);
        QVERIFY(Probe::actions(editor)->isVisible());
        for (int i = 0; i < 8; ++i)
            QCOMPARE(Probe::handle(editor, i)->geometry(), handles[std::size_t(i)]);
        if (wheel) {
            Probe::finishWheelScaling(editor);
        } else {
            // The pressed spot on the pin, mapped through the pin's present position. With the pin
            // having followed the pointer, the release adds no further movement.
            mouse(QEvent::MouseButtonRelease, editor.mapToGlobal(inside));
        }
        // The pass at the gesture's end may be queued, so it is run before the handles are read.
        QCoreApplication::processEvents();
        for (int i = 0; i < 8; ++i) {
            QVERIFY(Probe::handle(editor, i)->isVisible());
            QCOMPARE(Probe::handle(editor, i)->geometry(),
                     ui::pinHandleRect(editor.geometry(), i));
        }
    }

    // Activation, pointer entry and exposes that Qt hands over together share one full
    // pass, run after them; several pins' passes run one a turn.
    void windowEventsShareOnePassAPinATurn() {
        auto first = shownPin();
        auto second = shownPin(QSize(400, 300), QPoint(900, 200));
        QVERIFY(first && second);
        // Empties the queue of what the two shows have left, so that the passes counted below come
        // from the events sent here.
        QCoreApplication::processEvents();
        std::vector<ui::Editor*> pins{first->get(), second->get()};
        for (ui::Editor* pin : pins) {
            pin->setProperty("sorvaniPinDisplayBackend", QStringLiteral("cached-test"));
            Probe::setPinHovered(*pin, true);
        }
        const auto orders = [&](int index) {
            return counter(*pins[std::size_t(index)], "sorvaniPinDisplayEditorChromeOrderCalls");
        };
        const quint64 before[2] = {orders(0), orders(1)};
        // Four events in all, two for each pin, which must lead to one pass for each pin.
        for (ui::Editor* pin : pins) {
            for (QEvent::Type type : {QEvent::WindowActivate, QEvent::WindowDeactivate}) {
                QEvent event(type);
                QCoreApplication::sendEvent(pin, &event);
            }
        }
        // Nothing is restacked while the events are being delivered.
        QCOMPARE(orders(0), before[0]);
        QCOMPARE(orders(1), before[1]);
        // This call stands for one turn. The first pin's pass runs, and the second pin's has to
        // wait for the next call.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(orders(0), before[0] + 1);
        QCOMPARE(orders(1), before[1]);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(orders(1), before[1] + 1);
        // Runs whatever might still be queued. The counts must not rise again, or the events would
        // not have been merged.
        QCoreApplication::processEvents();
        QCOMPARE(orders(0), before[0] + 1);
        QCOMPARE(orders(1), before[1] + 1);
        QVERIFY(Probe::actions(*pins[0])->isVisible());
        QVERIFY(Probe::actions(*pins[1])->isVisible());
    }

    // A show maps the chrome with the pin, and an activation that brings the bar shows it
    // during the event; the stacking, round trips to the window manager, comes in the next
    // turn. The pin keeps the focus its show took, or gives it to its bar.
    void chromeMapsAtOnceAndStacksNextTurn() {
        // Set up without shownPin so that the checks come straight after show(), before the test
        // has let any posted event through.
        EditorHandle pin(makeSession(QSize(400, 300), 1.0, Rect{0, 0, 400, 300}), false,
                         QSize(400, 300));
        ui::Editor& editor = *pin.get();
        editor.move(300, 200);
        editor.show();
        QVERIFY(Probe::decoration(editor)->isVisible());
        for (int i = 0; i < 8; ++i)
            QVERIFY(Probe::handle(editor, i)->isVisible());
        const auto orders = [&] {
            return counter(editor, "sorvaniPinDisplayEditorChromeOrderCalls");
        };
        // Named after the show but before the first turn, so the single order call counted is the
        // stacking that the show put off.
        editor.setProperty("sorvaniPinDisplayBackend", QStringLiteral("cached-test"));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(orders(), quint64(1));
        // The bar is a window as well, and either of the two may be the active one.
        QTRY_VERIFY(QApplication::activeWindow() == &editor ||
                    QApplication::activeWindow() == Probe::actions(editor));

        // Hidden by hand, with the queue emptied afterwards, so that it can only reappear through
        // the activation below.
        Probe::actions(editor)->hide();
        QCoreApplication::sendPostedEvents();
        // A resize gesture wants the bar without a pass of its own.
        Probe::setGesture(editor, ui::GestureKind::PinResize, 4);
        const quint64 before = orders();
        // During the event the bar must become visible while the order count stays as it was; the
        // count rises by one in the next turn.
        QEvent activate(QEvent::WindowActivate);
        QCoreApplication::sendEvent(&editor, &activate);
        QVERIFY(Probe::actions(editor)->isVisible());
        QCOMPARE(orders(), before);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(orders(), before + 1);
        Probe::setGesture(editor, ui::GestureKind::None, -1);
    }

    void toolbarStacksAboveTheChrome() {
        auto pin = shownPin();
        QVERIFY(pin);
        ui::Editor& editor = *pin->get();
        Probe::setPinHovered(editor, true);
        // A plain tool window takes the toolbar's part, as the order depends on the pointer passed
        // in and on whether it is visible.
        QWidget toolbar(nullptr, Qt::Tool);
        toolbar.show();
        const std::vector<QWidget*> order = editor.chromeBottomToTop(&toolbar);
        // The decoration is at 0, the handles at 1 to 8, the bar at 9 and the toolbar at 10, which
        // makes 11.
        QCOMPARE(order.size(), std::size_t(11));
        QCOMPARE(order.front(), static_cast<QWidget*>(Probe::decoration(editor)));
        QCOMPARE(order[1], static_cast<QWidget*>(Probe::handle(editor, 0)));
        QCOMPARE(order[9], static_cast<QWidget*>(Probe::actions(editor)));
        QCOMPARE(order.back(), &toolbar);
        // A hidden toolbar is left out of the order, so the ten windows of the chrome remain.
        toolbar.hide();
        QCOMPARE(editor.chromeBottomToTop(&toolbar).size(), std::size_t(10));
    }

    // An order read before the window manager placed a new pin must not put it back below.
    void newPinsStayInFrontUntilTheOrderShowsThem() {
        // The widgets serve as identities and are never shown. The lists run from front to back.
        QWidget a, b, c, d;
        using Order = std::vector<QWidget*>;
        ui::markPinNewlyShown(&c);
        QCOMPARE(ui::newPinsInFront({&a, &c, &b}), (Order{&c, &a, &b}));
        // The same reading again gives the same answer: a pin stays marked as new until a reading
        // has it in front, not just for one call.
        QCOMPARE(ui::newPinsInFront({&a, &c, &b}), (Order{&c, &a, &b}));
        // The pin marked last goes first, so d comes before c, and the others keep the order they
        // were read in.
        ui::markPinNewlyShown(&d);
        QCOMPARE(ui::newPinsInFront({&a, &b, &c, &d}), (Order{&d, &c, &a, &b}));
        // Once read in front, the pins take the order as read like the others.
        QCOMPARE(ui::newPinsInFront({&d, &c, &a, &b}), (Order{&d, &c, &a, &b}));
        // The reading before had both pins in front and so ended their special place. This list is
        // now returned as it was read, even with c and d at the back.
        QCOMPARE(ui::newPinsInFront({&a, &b, &c, &d}), (Order{&a, &b, &c, &d}));
    }
};

// The screens have to be arranged before the QApplication is built, since that is when Qt loads
// its platform plugin. The temporary directory is declared first and so outlives the application.
int main(int argc, char** argv) {
    QTemporaryDir directory;
    if (!useOffscreenScreens(directory, {{screenArea, 1.0}}))
        return 1;
    QApplication application(argc, argv);
    // The results are joined with |= so that a failure in the first class is not overwritten by a
    // clean second run. The sum has no meaning as a count, but anything other than 0 is a failure.
    int status = 0;
    {
        PinChromeLayoutTest layout;
        status |= QTest::qExec(&layout, argc, argv);
    }
    {
        // Runs in a block of its own, after the layout tests' object has been destroyed.
        PinChromeWindowsTest windows;
        status |= QTest::qExec(&windows, argc, argv);
    }
    return status;
}

#include "tst_pin_chrome.moc"
