// The editor window on the offscreen platform: what the constructor sets, the coordinate
// conversions, the capture selection gestures with real button-held drags, handle geometry,
// cursors, closing, and edit requests the owner refuses.

#define QTEST_QPA_MOUSE_HANDLING

#include "editor_fixture.h"

#include "platform/windows_pin_display.h"

#include <QCloseEvent>
#include <QtTest>

using namespace sorvani;
using namespace sorvani::testing;
using sorvani::ui::EditorProbe;
using sorvani::ui::GestureKind;

// Registers Rect with the meta-type system so that addColumn<Rect>() can store it in a data table
// and QFETCH can read it back.
Q_DECLARE_METATYPE(sorvani::Rect)
Q_DECLARE_METATYPE(sorvani::Point)

namespace {

// A zero-size rectangle stands for "nothing selected" in both directions: sessions start with it,
// and the drag tests compare the resulting selection against it.
constexpr Rect kNoSelection{0, 0, 0, 0};

// The tolerance is absolute, which is enough because the compared coordinates stay within a few
// hundred. It absorbs the rounding left by dividing by a ratio such as 1.5.
bool near(double a, double b) { return std::abs(a - b) < 1e-9; }

// Sends one move straight to the end point, so the gesture gets a press, a single jump and a
// release at the same place. Callers show the editor first, because mouse events delivered at
// platform level need its native window.
void drag(QWidget* widget, QPoint from, QPoint to) {
    QTest::mousePress(widget, Qt::LeftButton, {}, from);
    QTest::mouseMove(widget, to);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, to);
}

} // namespace

// Every slot builds its own session and editor, so no editor state passes from one test to the
// next. Slots with a _data twin run once per row of its table.
class EditorWindowTest : public QObject {
    Q_OBJECT

private slots:
    // The two rows pick the constructor's two modes: a capture, which starts in editing, and a
    // pin, which does not.
    void constructorSetsTheWindowUp_data() {
        QTest::addColumn<bool>("capture");
        QTest::newRow("capture") << true;
        QTest::newRow("pin") << false;
    }
    // Checks what both modes share and what separates them. A pin carries the marker property, has
    // a translucent background and may shrink to 1 by 1, while a capture stays opaque and keeps a
    // minimum of 48 by 32.
    void constructorSetsTheWindowUp() {
        QFETCH(bool, capture);
        EditorHandle editor(makeSession({200, 100}, 1.0, {0, 0, 200, 100}), capture, {200, 100});
        QCOMPARE(editor->property("sorvaniPinContentWindow").toBool(), !capture);
        const Qt::WindowFlags flags = editor->windowFlags();
        QVERIFY(flags.testFlag(Qt::Window));
        QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
        QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
        // The close tests depend on this attribute: after an accepted close they wait for the
        // editor object to disappear.
        QVERIFY(editor->testAttribute(Qt::WA_DeleteOnClose));
        // Without mouse tracking, moves with no button held would not reach the widget, so the
        // hover cursor and the offered window could not follow the pointer.
        QVERIFY(editor->hasMouseTracking());
        QCOMPARE(editor->focusPolicy(), Qt::StrongFocus);
        QCOMPARE(editor->testAttribute(Qt::WA_TranslucentBackground), !capture);
        QCOMPARE(editor->minimumSize(), capture ? QSize(48, 32) : QSize(1, 1));
        QCOMPARE(editor->cursor().shape(), capture ? Qt::CrossCursor : Qt::ArrowCursor);
        QCOMPARE(editor->editing, capture);
        QCOMPARE(editor->tool, Tool::None);
        QVERIFY(editor->style == defaultStyle(Tool::None));
        QVERIFY(!editor->busy && !editor->closing && !editor->isGesturing());
    }

    // The session names a screen and its geometry, and the window has to end up covering exactly
    // that area. The 320 by 240 image and the invalid QSize must not influence the result.
    void captureCoversItsScreen() {
        auto session = makeSession({320, 240}, 1.0, kNoSelection);
        QScreen* screen = QGuiApplication::primaryScreen();
        session->screenName = screen->name();
        session->screenGeometry = screen->geometry();
        EditorHandle editor(session, true, QSize());
        // The full-screen state is checked before the test calls show(), so it has to be in place
        // by then.
        QVERIFY(editor->windowState().testFlag(Qt::WindowFullScreen));
        QVERIFY(editor.show());
        QCOMPARE(editor->geometry(), screen->geometry());
        QCOMPARE(QApplication::focusWidget(), editor.get());
    }

    // Widget and document points of a capture and a pin at pixel ratios 1 and 1.5.
    void conversions_data() {
        QTest::addColumn<bool>("capture");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QSize>("sourceSize");
        QTest::addColumn<Rect>("selection");
        QTest::addColumn<QSize>("widgetSize");
        QTest::addColumn<QPointF>("widget");
        QTest::addColumn<Point>("document");
        QTest::newRow("capture 1") << true << 1.0 << QSize(400, 200) << kNoSelection
                                   << QSize(400, 200) << QPointF(100, 50) << Point{100, 50};
        QTest::newRow("capture 1.5") << true << 1.5 << QSize(600, 300) << kNoSelection
                                     << QSize(400, 200) << QPointF(100, 50) << Point{100, 50};
        // The document is 600 / 1.5 = 400 wide and the widget 200, so one widget pixel covers two
        // document units and (100, 50) becomes (200, 100).
        QTest::newRow("capture 1.5 on a smaller widget")
            << true << 1.5 << QSize(600, 300) << kNoSelection << QSize(200, 100)
            << QPointF(100, 50) << Point{200, 100};
        // A pin shows just its selection. Here 100 by 50 units fill 200 by 100 pixels, so each
        // pixel is half a unit: x = 50 + 100 / 2 = 100 and y = 20 + 50 / 2 = 45.
        QTest::newRow("pin 1") << false << 1.0 << QSize(400, 200) << Rect{50, 20, 100, 50}
                               << QSize(200, 100) << QPointF(100, 50) << Point{100, 45};
        // The scale is 100 / 150, so x = 50 + 75 * 100 / 150 = 100. A widget y of 0 gives the
        // selection's top edge, 20.
        QTest::newRow("pin 1.5") << false << 1.5 << QSize(600, 300) << Rect{50, 20, 100, 50}
                                 << QSize(150, 75) << QPointF(75, 0) << Point{100, 20};
    }
    // Runs each row through documentPoint and back through widgetPoint, which must be inverses for
    // points inside the shown area. Clamping and rectangle conversion are then checked with the
    // same editor.
    void conversions() {
        QFETCH(bool, capture);
        QFETCH(double, ratio);
        QFETCH(QSize, sourceSize);
        QFETCH(Rect, selection);
        QFETCH(QSize, widgetSize);
        QFETCH(QPointF, widget);
        QFETCH(Point, document);
        EditorHandle editor(makeSession(sourceSize, ratio, selection), capture, widgetSize);
        const Point d = EditorProbe::documentPoint(*editor.get(), widget);
        // The computed point is printed on failure, since the row name alone does not tell which
        // coordinate is off.
        QVERIFY2(near(d.x, document.x) && near(d.y, document.y),
                 qPrintable(QStringLiteral("%1, %2").arg(d.x).arg(d.y)));
        const QPointF back = EditorProbe::widgetPoint(*editor.get(), document);
        QVERIFY(near(back.x(), widget.x()) && near(back.y(), widget.y()));
        // Outside points clamp into the image (capture) or the selection (pin).
        const Point clamped = EditorProbe::documentPoint(*editor.get(), QPointF(-50, 1e6));
        // The limits are in document units, so the source size is divided by the ratio: 600 by 300
        // pixels at 1.5 give 400 by 200. The far edge counts as inside: in the pin rows, y = 1e6
        // clamps to 20 + 50 = 70.
        const Rect bounds = capture ? Rect{0, 0, sourceSize.width() / ratio,
                                           sourceSize.height() / ratio}
                                    : selection;
        QVERIFY(near(clamped.x, bounds.x) && near(clamped.y, bounds.y + bounds.height));
        // A rectangle given corner first or last maps to the same normalized widget rectangle.
        const QRectF r = EditorProbe::widgetRect(*editor.get(), {document.x, document.y, -10, -4});
        // Negative sizes make the given point the bottom-right corner. In the first row (100, 50,
        // -10, -4) spans (90, 46) to (100, 50), so this corner must become the left and top of the
        // result.
        const QPointF corner = EditorProbe::widgetPoint(*editor.get(),
                                                        {document.x - 10, document.y - 4});
        QVERIFY(near(r.left(), corner.x()) && near(r.top(), corner.y()));
        QVERIFY(near(r.right(), widget.x()) && near(r.bottom(), widget.y()));
    }

    // Converting to widget points divides by the size of the shown area, which is zero here. The
    // test demands a finite result, neither infinity nor NaN, and leaves the actual value open.
    void widgetPointOfAnEmptySelectionStaysFinite() {
        EditorHandle editor(makeSession({100, 100}, 1.0, {10, 10, 0, 0}), false, {50, 50});
        const QPointF p = EditorProbe::widgetPoint(*editor.get(), {20, 30});
        QVERIFY(std::isfinite(p.x()) && std::isfinite(p.y()));
        // The same danger in a capture, where the zero divisor comes from a 0 by 0 image instead
        // of the selection.
        EditorHandle empty(makeSession({0, 0}, 1.0, kNoSelection), true, {50, 50});
        const QPointF q = EditorProbe::widgetPoint(*empty.get(), {20, 30});
        QVERIFY(std::isfinite(q.x()) && std::isfinite(q.y()));
    }
};

// In these tests the image and the widget have the same size at ratio 1, so widget pixels equal
// document units and the expected rectangles can be read straight off the mouse positions.
class CaptureSelectionTest : public QObject {
    Q_OBJECT

private slots:
    // A press offers the window under it; the region is drawn only from 4 px on.
    void dragThreshold_data() {
        QTest::addColumn<QPoint>("travel");
        QTest::addColumn<Rect>("selection");
        // Travel of 3 is under the limit, so the release takes the whole offered window rather
        // than a region.
        QTest::newRow("3 px keeps the window") << QPoint(3, 0) << Rect{40, 30, 100, 60};
        QTest::newRow("2.8 px keeps the window") << QPoint(2, 2) << Rect{40, 30, 100, 60};
        // A flat region is no selection: it is discarded and the window is not taken either.
        QTest::newRow("4 px draws a region") << QPoint(4, 0) << kNoSelection;
        // The limit applies to the straight-line distance: (3, 3) is about 4.24 and passes, while
        // (2, 2) is about 2.83 and does not. The resulting 3 by 3 region is kept although it is
        // smaller than 4 px on each side.
        QTest::newRow("4.2 px draws a region") << QPoint(3, 3) << Rect{60, 50, 3, 3};
        // Dragging left from (60, 50) ends at (20, 80). The region is normalized, so its origin is
        // (20, 50) and its size 40 by 30.
        QTest::newRow("a drawn region") << QPoint(-40, 30) << Rect{20, 50, 40, 30};
    }
    // Hovers, presses and releases over one candidate window at (40, 30, 100, 60). The travel
    // decides whether the window, a drawn region or nothing becomes the selection.
    void dragThreshold() {
        QFETCH(QPoint, travel);
        QFETCH(Rect, selection);
        EditorHandle editor(makeSession({300, 200}, 1.0, kNoSelection, {{40, 30, 100, 60}}), true,
                            {300, 200});
        EditRecorder recorder;
        recorder.install(editor.get());
        QVERIFY(editor.show());
        // The hover comes first because it is what makes the window under the pointer the
        // preselection, which a short press then takes.
        QTest::mouseMove(editor.get(), {60, 50});
        QVERIFY(EditorProbe::preselection(*editor.get()) == (Rect{40, 30, 100, 60}));
        QTest::mousePress(editor.get(), Qt::LeftButton, {}, {60, 50});
        // The gesture is already a region at the press, before any travel. The threshold changes
        // what the region yields, not which gesture runs.
        QCOMPARE(EditorProbe::gesture(*editor.get()), GestureKind::Region);
        QTest::mouseMove(editor.get(), QPoint(60, 50) + travel);
        QTest::mouseRelease(editor.get(), Qt::LeftButton, {}, QPoint(60, 50) + travel);
        // A discarded region sends no edit request at all. Every other outcome sends one
        // initialising request, since the session had no selection before.
        QCOMPARE(recorder.kinds, selection == kNoSelection
                                     ? std::vector<int>{}
                                     : std::vector<int>{kEditInitializeSelection});
        QVERIFY(editor->session->document->current.selection == selection);
    }

    // Separates the two ways a selection reaches the document: the first one fills an empty
    // document, while a later one replaces something the user can go back to.
    void firstSelectionIsInitialisedThenLaterOnesCommit() {
        EditorHandle editor(makeSession({300, 200}, 1.0, kNoSelection), true, {300, 200});
        EditRecorder recorder;
        recorder.install(editor.get());
        int begun = 0;
        editor->onBeginGeometry = [&](ui::Editor*, bool) { ++begun; };
        QVERIFY(editor.show());
        drag(editor.get(), {20, 20}, {120, 90});
        // Nothing existed to return to, so the request is an initialisation: no geometry change is
        // announced through onBeginGeometry and no undo step is stored.
        QCOMPARE(recorder.kinds, std::vector<int>{kEditInitializeSelection});
        QCOMPARE(begun, 0);
        QVERIFY(editor->session->document->current.selection == (Rect{20, 20, 100, 70}));
        QVERIFY(editor->session->document->undoSteps.empty());
        // A new region outside the selection is an undoable commit.
        drag(editor.get(), {200, 150}, {250, 190});
        QCOMPARE(recorder.kinds, (std::vector<int>{kEditInitializeSelection, kEditCommit}));
        QCOMPARE(begun, 1);
        QVERIFY(editor->session->document->current.selection == (Rect{200, 150, 50, 40}));
        QCOMPARE(editor->session->document->undoSteps.size(), std::size_t(1));
    }

    // A press outside the existing selection starts a new region, but releasing at the same point
    // gives it no size. The old selection has to survive without any edit request.
    void zeroSizeRegionKeepsThePreviousSelection() {
        EditorHandle editor(makeSession({300, 200}, 1.0, {20, 20, 100, 70}), true, {300, 200});
        EditRecorder recorder;
        recorder.install(editor.get());
        std::vector<bool> ended;
        editor->onEndGeometry = [&](ui::Editor*, bool restore) { ended.push_back(restore); };
        QVERIFY(editor.show());
        QTest::mousePress(editor.get(), Qt::LeftButton, {}, {200, 150});
        QCOMPARE(EditorProbe::gesture(*editor.get()), GestureKind::Region);
        QTest::mouseRelease(editor.get(), Qt::LeftButton, {}, {200, 150});
        QVERIFY(recorder.kinds.empty());
        QVERIFY(editor->session->document->current.selection == (Rect{20, 20, 100, 70}));
        // The geometry change is closed exactly once, with restore false. A refused edit reports
        // true instead, as refusedEditLeavesEverythingAsItWas() shows.
        QCOMPARE(ended, std::vector<bool>{false});
        // The gesture's working copy must be gone, or the editor would go on holding content that
        // differs from the document.
        QVERIFY(!EditorProbe::liveContent(*editor.get()));
    }

    // A 100 by 50 selection in a 300 by 200 image can have its origin anywhere from (0, 0) to
    // (200, 150). A move past that range stops at the limit and keeps the size.
    void moveIsClampedToTheImage_data() {
        QTest::addColumn<Rect>("start");
        QTest::addColumn<QPoint>("by");
        QTest::addColumn<Rect>("moved");
        QTest::newRow("inside") << Rect{50, 50, 100, 50} << QPoint(20, 10) << Rect{70, 60, 100, 50};
        QTest::newRow("past the top-left") << Rect{50, 50, 100, 50} << QPoint(-90, -90)
                                           << Rect{0, 0, 100, 50};
        // Unclamped, the origin would be 50 + 190 = 240 on both axes. The limits are 300 - 100 =
        // 200 and 200 - 50 = 150.
        QTest::newRow("past the bottom-right") << Rect{50, 50, 100, 50} << QPoint(190, 190)
                                               << Rect{200, 150, 100, 50};
    }
    void moveIsClampedToTheImage() {
        QFETCH(Rect, start);
        QFETCH(QPoint, by);
        QFETCH(Rect, moved);
        EditorHandle editor(makeSession({300, 200}, 1.0, start), true, {300, 200});
        EditRecorder recorder;
        recorder.install(editor.get());
        std::vector<bool> begun;
        editor->onBeginGeometry = [&](ui::Editor*, bool resizing) { begun.push_back(resizing); };
        QVERIFY(editor.show());
        // The grab point lies 30 px from the left edge and 20 px from the top, well outside the
        // reach of handles and edges, so the drag moves the selection instead of resizing it.
        const QPoint from(static_cast<int>(start.x + 30), static_cast<int>(start.y + 20));
        QTest::mousePress(editor.get(), Qt::LeftButton, {}, from);
        // Moving and resizing share this gesture kind. What tells them apart is the flag passed to
        // onBeginGeometry, which is false for a move.
        QCOMPARE(EditorProbe::gesture(*editor.get()), GestureKind::SelectionHandle);
        // Pointer positions clamp to the widget; move in steps so the clamp is the selection's.
        QTest::mouseMove(editor.get(), from + by / 2);
        // In the last row the pointer ends at (270, 260), below the widget. Held at y = 200 it has
        // still moved 130, which puts the origin at 180, past the limit of 150.
        QTest::mouseMove(editor.get(), from + by);
        // Checked while the button is still down: the live selection is shifted back into the
        // image and not cropped at its edge.
        QVERIFY(EditorProbe::liveContent(*editor.get())->selection.width == start.width);
        QTest::mouseRelease(editor.get(), Qt::LeftButton, {}, from + by);
        QCOMPARE(begun, std::vector<bool>{false});
        QVERIFY2(editor->session->document->current.selection == moved,
                 qPrintable(QStringLiteral("%1, %2")
                                .arg(editor->session->document->current.selection.x)
                                .arg(editor->session->document->current.selection.y)));
    }

    // The selection is exactly as wide as the image, so the range for x shrinks to 300 - 300 = 0.
    // The drag by (50, 20) can therefore change only y, from 20 to 40.
    void selectionWiderThanTheImageKeepsItsLeftEdge() {
        EditorHandle editor(makeSession({300, 200}, 1.0, {0, 20, 300, 50}), true, {300, 200});
        EditRecorder recorder;
        recorder.install(editor.get());
        QVERIFY(editor.show());
        drag(editor.get(), {150, 40}, {200, 60});
        QVERIFY(editor->session->document->current.selection == (Rect{0, 40, 300, 50}));
    }

    // Dragging the top-left handle keeps the opposite corner (150, 100) fixed. Once the pointer
    // passes it and reaches (200, 150), the fixed corner becomes the new top-left and the
    // selection measures 50 by 50.
    void handleResizeFlipsAcrossTheOppositeCorner() {
        EditorHandle editor(makeSession({300, 200}, 1.0, {50, 50, 100, 50}), true, {300, 200});
        EditRecorder recorder;
        recorder.install(editor.get());
        QVERIFY(editor.show());
        QTest::mouseMove(editor.get(), {50, 50});
        QTest::mousePress(editor.get(), Qt::LeftButton, {}, {50, 50});
        QCOMPARE(EditorProbe::gesture(*editor.get()), GestureKind::SelectionHandle);
        QTest::mouseMove(editor.get(), {100, 75});
        QTest::mouseMove(editor.get(), {200, 150});
        QTest::mouseRelease(editor.get(), Qt::LeftButton, {}, {200, 150});
        // The whole drag, including the flip, ends in a single commit.
        QCOMPARE(recorder.kinds, std::vector<int>{kEditCommit});
        QVERIFY(editor->session->document->current.selection == (Rect{150, 100, 50, 50}));
    }

    // Handle hit areas (7 px around a handle, less than 6 px along an edge) and the rectangle
    // each handle resizes to.
    void handles_data() {
        QTest::addColumn<QPointF>("at");
        QTest::addColumn<int>("handle");
        QTest::addColumn<Point>("to");
        QTest::addColumn<Rect>("resized");
        // Selection (100, 100, 80, 40): right 180, bottom 140.
        QTest::newRow("0 top-left") << QPointF(100, 107) << 0 << Point{90, 95}
                                    << Rect{90, 95, 90, 45};
        // Exactly 7 px above the handle at (140, 100) still hits. An edge handle moves along one
        // axis, so the 0 in x is ignored: the bottom stays at 140 and the height becomes 140 - 90
        // = 50.
        QTest::newRow("1 top") << QPointF(140, 93) << 1 << Point{0, 90} << Rect{100, 90, 80, 50};
        QTest::newRow("2 top-right") << QPointF(185, 96) << 2 << Point{200, 120}
                                     << Rect{100, 120, 100, 20};
        QTest::newRow("3 right") << QPointF(187, 120) << 3 << Point{120, 0}
                                 << Rect{100, 100, 20, 40};
        // The pointer goes beyond the fixed corner (100, 100), so the rectangle flips and runs
        // from (60, 60) to (100, 100).
        QTest::newRow("4 bottom-right") << QPointF(180, 140) << 4 << Point{60, 60}
                                        << Rect{60, 60, 40, 40};
        QTest::newRow("5 bottom") << QPointF(140, 146) << 5 << Point{0, 150}
                                  << Rect{100, 100, 80, 50};
        // The fixed corner is (180, 100). The pointer lands beyond it in x and level with it in y,
        // which gives a rectangle of zero height; resizedRect returns it as it is.
        QTest::newRow("6 bottom-left") << QPointF(93, 140) << 6 << Point{200, 100}
                                       << Rect{180, 100, 20, 0};
        QTest::newRow("7 left") << QPointF(94.5, 120) << 7 << Point{50, 0}
                                << Rect{50, 100, 130, 40};
        // The point is 15 px from the corner and 25 px from the middle handle, too far for either.
        // It is 5.5 px from the top edge, which acts as handle 1 along its length.
        QTest::newRow("edge 1 along the top") << QPointF(115, 105.5) << 1 << Point{0, 130}
                                              << Rect{100, 130, 80, 10};
        // The edge limit is exclusive, so exactly 6 px misses. Handle -1 means no handle, and
        // resizing with it returns the rectangle unchanged.
        QTest::newRow("6 px off an edge misses") << QPointF(120, 94) << -1 << Point{0, 0}
                                                 << Rect{100, 100, 80, 40};
        QTest::newRow("inside") << QPointF(140, 120) << -1 << Point{0, 0}
                                << Rect{100, 100, 80, 40};
    }
    // The selection is passed in explicitly and the session has none, so hit testing and resizing
    // are checked on their own, without a gesture. Whole-number inputs allow an exact comparison.
    void handles() {
        QFETCH(QPointF, at);
        QFETCH(int, handle);
        QFETCH(Point, to);
        QFETCH(Rect, resized);
        EditorHandle editor(makeSession({300, 200}, 1.0, kNoSelection), true, {300, 200});
        const Rect selection{100, 100, 80, 40};
        QCOMPARE(EditorProbe::handleAt(*editor.get(), selection, at), handle);
        const Rect r = EditorProbe::resizedRect(*editor.get(), selection, handle, to);
        QVERIFY2(r == resized, qPrintable(QStringLiteral("%1 %2 %3 %4")
                                              .arg(r.x).arg(r.y).arg(r.width).arg(r.height)));
    }

    // Tools and cursor shapes travel as ints and are cast in cursors(). Handles and edges win over
    // the tool's own cursor, so tool 1 shows a resize cursor on the border and the cross only
    // inside.
    void cursors_data() {
        QTest::addColumn<bool>("withSelection");
        QTest::addColumn<int>("tool");
        QTest::addColumn<QPointF>("at");
        QTest::addColumn<int>("shape");
        // With no selection the cross shows even for tool 0, because a press there would start
        // drawing a region.
        QTest::newRow("no selection") << false << 0 << QPointF(150, 100) << int(Qt::CrossCursor);
        QTest::newRow("corner 0") << true << 1 << QPointF(100, 100) << int(Qt::SizeFDiagCursor);
        // At x = 130 the pointer is 10 px from the middle handle, so it is the edge itself that
        // produces the vertical resize cursor.
        QTest::newRow("edge 1") << true << 1 << QPointF(130, 100) << int(Qt::SizeVerCursor);
        QTest::newRow("corner 2") << true << 0 << QPointF(180, 100) << int(Qt::SizeBDiagCursor);
        QTest::newRow("edge 3") << true << 0 << QPointF(180, 115) << int(Qt::SizeHorCursor);
        QTest::newRow("outside") << true << 1 << QPointF(20, 20) << int(Qt::ArrowCursor);
        QTest::newRow("select inside") << true << 0 << QPointF(140, 120) << int(Qt::ArrowCursor);
        QTest::newRow("rectangle inside") << true << 1 << QPointF(140, 120) << int(Qt::CrossCursor);
        QTest::newRow("text inside") << true << 7 << QPointF(140, 120) << int(Qt::IBeamCursor);
        // Qt reports BitmapCursor for a cursor made from a pixmap, so this row shows that the pen
        // has a custom image but not what it looks like.
        QTest::newRow("pen inside") << true << 6 << QPointF(140, 120) << int(Qt::BitmapCursor);
        QTest::newRow("mosaic outside") << true << 8 << QPointF(20, 20) << int(Qt::ArrowCursor);
        QTest::newRow("mosaic inside") << true << 8 << QPointF(140, 120) << int(Qt::CrossCursor);
    }
    void cursors() {
        QFETCH(bool, withSelection);
        QFETCH(int, tool);
        QFETCH(QPointF, at);
        QFETCH(int, shape);
        EditorHandle editor(makeSession({300, 200}, 1.0,
                                        withSelection ? Rect{100, 100, 80, 40} : kNoSelection),
                            true, {300, 200});
        // The tool is set before the pointer update, which then picks the cursor from the tool and
        // the position together.
        editor->setTool(static_cast<Tool>(tool));
        EditorProbe::updatePointer(*editor.get(), at);
        QCOMPARE(int(editor->cursor().shape()), shape);
    }

    // Moves the pointer over two marks and checks both the cursor and the mark reported as
    // hovered. The selection ends at (290, 190), far enough away that its own handles do not
    // interfere with any of these points.
    void hoveredMarksShowTheirCursors() {
        auto session = makeSession({300, 200}, 1.0, {10, 10, 280, 180});
        Annotation box;
        box.id = 7001;
        box.type = Tool::Rectangle;
        box.points = {{50, 50}, {150, 120}};
        Annotation line;
        line.id = 7004;
        line.type = Tool::Line;
        line.points = {{200, 40}, {280, 160}};
        session->document->current.annotations = {box, line};
        EditorHandle editor(session, true, {300, 200});
        // (150, 85) is the middle of the box's right edge, (50 + 120) / 2 = 85, so the horizontal
        // resize cursor is expected.
        EditorProbe::updatePointer(*editor.get(), {150, 85});
        QCOMPARE(editor->cursor().shape(), Qt::SizeHorCursor);
        QCOMPARE(EditorProbe::hoverId(*editor.get()), std::optional<std::uint64_t>(7001));
        // About 2.2 px from the line's end at (280, 160). The end of a line shows the open hand,
        // the same cursor as its middle at (240, 100).
        EditorProbe::updatePointer(*editor.get(), {281, 158});
        QCOMPARE(editor->cursor().shape(), Qt::OpenHandCursor);
        QCOMPARE(EditorProbe::hoverId(*editor.get()), std::optional<std::uint64_t>(7004));
        EditorProbe::updatePointer(*editor.get(), {240, 100});
        QCOMPARE(editor->cursor().shape(), Qt::OpenHandCursor);
        QCOMPARE(EditorProbe::hoverId(*editor.get()), std::optional<std::uint64_t>(7004));
        editor->setTool(Tool::Mosaic);
        // The same point that gave a resize cursor before. With the mosaic tool, marks are not
        // hovered, so the tool's cross shows and no id is reported.
        EditorProbe::updatePointer(*editor.get(), {150, 85});
        QCOMPARE(editor->cursor().shape(), Qt::CrossCursor);
        QVERIFY(!EditorProbe::hoverId(*editor.get()));
    }

    void exitButtonAsksToExitAndStartsNoGesture() {
        EditorHandle editor(makeSession({600, 300}, 1.0, kNoSelection), true, {600, 300});
        std::vector<ui::Action> actions;
        editor->onAction = [&](ui::Editor*, ui::Action action) { actions.push_back(action); };
        QVERIFY(editor.show());
        // The button's rectangle can still be empty just after show(), so the test waits for it
        // before using its centre as the click position.
        QTRY_VERIFY(!EditorProbe::exitButton(*editor.get()).isEmpty());
        QTest::mouseClick(editor.get(), Qt::LeftButton, {},
                          EditorProbe::exitButton(*editor.get()).center());
        QCOMPARE(actions, std::vector<ui::Action>{ui::Action::Exit});
        QCOMPARE(EditorProbe::gesture(*editor.get()), GestureKind::None);
    }
};

// Covers the points where the editor depends on its owner: permission to close, the answer to an
// edit request and the memory budget.
class EditorCloseAndEditTest : public QObject {
    Q_OBJECT

private slots:
    // The expected counts encode the order of the checks. A busy or frozen editor refuses by
    // itself and the owner is not asked, even in rows where it would agree; otherwise it is asked
    // exactly once.
    void closeTable_data() {
        QTest::addColumn<bool>("capture");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("frozen");
        QTest::addColumn<bool>("ownerAgrees");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<int>("asked");
        QTest::newRow("capture") << true << false << false << true << true << 1;
        QTest::newRow("capture vetoed") << true << false << false << false << false << 1;
        QTest::newRow("capture busy") << true << true << false << true << false << 0;
        QTest::newRow("capture frozen") << true << false << true << true << false << 0;
        QTest::newRow("pin") << false << false << false << true << true << 1;
        QTest::newRow("pin vetoed") << false << false << false << false << false << 1;
        QTest::newRow("pin busy") << false << true << false << true << false << 0;
    }
    // Applies the row's state, closes the window and compares how often the owner was asked and
    // told. onClosed must fire once for an accepted close and not at all for a refused one.
    void closeTable() {
        QFETCH(bool, capture);
        QFETCH(bool, busy);
        QFETCH(bool, frozen);
        QFETCH(bool, ownerAgrees);
        QFETCH(bool, closed);
        QFETCH(int, asked);
        EditorHandle editor(makeSession({200, 100}, 1.0, {0, 0, 200, 100}), capture, {200, 100});
        int askedCount = 0;
        int closedCount = 0;
        editor->canClose = [&](ui::Editor*) {
            ++askedCount;
            return ownerAgrees;
        };
        editor->onClosed = [&](ui::Editor*) { ++closedCount; };
        QVERIFY(editor.show());
        if (busy)
            editor->setBusy(true);
        EditorProbe::setFrozen(*editor.get(), frozen);
        editor->close();
        QCOMPARE(askedCount, asked);
        QCOMPARE(closedCount, closed ? 1 : 0);
        if (closed) {
            // Closing hides the window at once but deletes the object later, from the event loop.
            // The pointer is therefore still set here and becomes null while QTRY_VERIFY processes
            // events.
            QVERIFY(editor.editor);
            QVERIFY(!editor->isVisible());
            QTRY_VERIFY(!editor.editor); // deleted on close
        } else {
            QVERIFY(editor->isVisible());
        }
        // The property is recorded on the path that asks the owner, which busy and frozen captures
        // do not reach. After an accepted close the object is gone, so the null test has to come
        // first and the vetoed row is the one that reads the property.
        if (capture && !busy && !frozen)
            QVERIFY(editor.editor.isNull() ||
                    editor->property("sorvaniOwnedForegroundAtClose").isValid());
    }

    // The owner's callback reads the property and refuses if it is true. This proves that the
    // value is written before the owner is asked, and the refusal keeps the editor alive for the
    // checks that follow.
    void captureOwnsTheForegroundAtClose() {
        EditorHandle editor(makeSession({200, 100}, 1.0, {0, 0, 200, 100}), true, {200, 100});
        editor->canClose = [](ui::Editor* closing) {
            return !closing->property("sorvaniOwnedForegroundAtClose").toBool();
        };
        QVERIFY(editor.show());
        // Activation can arrive after show() returns. Closing earlier could record that the window
        // did not own the foreground.
        QTRY_VERIFY(editor->isActiveWindow());
        editor->close();
        QVERIFY(editor->isVisible()); // it owned the foreground, so the test's owner refused
        QVERIFY(editor->property("sorvaniOwnedForegroundAtClose").toBool());
    }

    // A style preview that cannot be committed keeps the capture open without the owner
    // having been asked, so the owner never retains a capture that stays.
    void failedPreviewCommitIsNotAskedAboutClosing() {
        auto session = makeSession({200, 100}, 1.0, {0, 0, 200, 100});
        Annotation mark;
        mark.id = 7002;
        mark.type = Tool::Rectangle;
        mark.points = {{20, 20}, {80, 60}};
        mark.style = defaultStyle(Tool::Rectangle);
        session->document->current.annotations.push_back(mark);
        EditorHandle editor(session, true, {200, 100});
        EditRecorder recorder;
        recorder.install(editor.get());
        QVERIFY(editor.show());
        // (50, 20) is on the top edge of the rectangle from (20, 20) to (80, 60), so the click
        // selects the mark and later style changes apply to it.
        QTest::mouseClick(editor.get(), Qt::LeftButton, {}, {50, 20});
        QCOMPARE(EditorProbe::selectedId(*editor.get()), std::optional<std::uint64_t>(7002));
        Style wider = editor->style;
        wider.width += 2;
        // Passing true leaves the new width as a preview that is not yet committed, which is the
        // state the close has to deal with.
        QVERIFY(editor->setStyle(wider, true));
        QVERIFY(EditorProbe::stylePreview(*editor.get()));
        // From here on each edit is refused. Closing first tries to commit the preview, fails, and
        // stops before it reaches canClose.
        recorder.answer = EditResult::Refused;
        int asked = 0;
        editor->canClose = [&](ui::Editor*) { return ++asked, true; };
        editor->close();
        QCOMPARE(asked, 0);
        QVERIFY(editor->isVisible());
    }

    // An accepted drag by (40, 20) would have moved the selection to (90, 70). The refusal must
    // undo every trace of it: selection, revision, gesture and live content.
    void refusedEditLeavesEverythingAsItWas() {
        EditorHandle editor(makeSession({300, 200}, 1.0, {50, 50, 100, 50}), true, {300, 200});
        EditRecorder recorder;
        recorder.answer = EditResult::Refused;
        recorder.install(editor.get());
        QStringList messages;
        editor->onMessage = [&](const QString& text) { messages << text; };
        std::vector<bool> ended;
        editor->onEndGeometry = [&](ui::Editor*, bool restore) { ended.push_back(restore); };
        QVERIFY(editor.show());
        const std::uint64_t revision = editor->session->document->revision;
        drag(editor.get(), {100, 70}, {140, 90});
        // The recorder logs the request even though it answers with a refusal, so the editor asked
        // once and did not retry.
        QCOMPARE(recorder.kinds, std::vector<int>{kEditCommit});
        QVERIFY(editor->session->document->current.selection == (Rect{50, 50, 100, 50}));
        QCOMPARE(editor->session->document->revision, revision);
        QCOMPARE(EditorProbe::gesture(*editor.get()), GestureKind::None);
        QVERIFY(!EditorProbe::liveContent(*editor.get()));
        // True tells the owner to restore the geometry it had before the gesture began.
        QCOMPARE(ended, std::vector<bool>{true});
        QCOMPARE(messages, QStringList{QStringLiteral("编辑所需资源不足，请先关闭部分置顶图片后重试。")});
    }

    // Without an owner's edit path the editor applies requests itself under its budget hook.
    void ownEditPathAsksTheBudget_data() {
        QTest::addColumn<bool>("budgetHook");
        QTest::addColumn<long long>("budget");
        QTest::addColumn<int>("result");
        QTest::newRow("no budget hook") << false << 0LL << int(EditResult::Applied);
        // The request declares 1 << 20 bytes, far more than a budget of 10 and far less than the 1
        // << 40 of the next row.
        QTest::newRow("growth refused") << true << 10LL << int(EditResult::Refused);
        QTest::newRow("growth admitted") << true << (1LL << 40) << int(EditResult::Applied);
    }
    // No recorder is installed, so the editor applies the request itself and the hook, if there is
    // one, decides. A refusal shows one message and leaves the document without the mark.
    void ownEditPathAsksTheBudget() {
        QFETCH(bool, budgetHook);
        QFETCH(long long, budget);
        QFETCH(int, result);
        EditorHandle editor(makeSession({300, 200}, 1.0, {50, 50, 100, 50}), true, {300, 200});
        std::vector<long long> asked;
        if (budgetHook)
            editor->reserveAvailable = [&](long long bytes) {
                asked.push_back(bytes);
                return bytes <= budget;
            };
        int messages = 0;
        editor->onMessage = [&](const QString&) { ++messages; };
        Annotation mark;
        mark.id = 7003;
        mark.type = Tool::Pen;
        mark.points.assign(500, Point{60, 60});
        EditRequest request;
        request.bytes = 1 << 20;
        // Builds the next content from a copy of the current one, so the document itself stays
        // untouched unless the edit is applied.
        request.build = [&] {
            Content content = editor->session->document->current;
            content.annotations.push_back(mark);
            return content;
        };
        QCOMPARE(int(EditorProbe::edit(*editor.get(), request)), result);
        QCOMPARE(messages, result == int(EditResult::Refused) ? 1 : 0);
        QCOMPARE(editor->session->document->current.annotations.size(),
                 std::size_t(result == int(EditResult::Applied) ? 1 : 0));
        // The undo below needs an applied edit to take back and a hook to observe, so the other
        // rows stop here.
        if (!budgetHook || result != int(EditResult::Applied))
            return;
        // An undo shrinks the document and still asks whether the budget is not exceeded.
        asked.clear();
        EditRequest undo;
        undo.kind = kEditUndo;
        QCOMPARE(EditorProbe::edit(*editor.get(), undo), EditResult::Applied);
        // The test looks for a request of 0 bytes among those recorded instead of comparing the
        // whole list, so further amounts may be asked as well.
        QVERIFY(std::find(asked.begin(), asked.end(), 0LL) != asked.end());
    }
};

#include "support/run_test_classes.h"

// The QApplication has to exist before any test creates a widget or reads the primary screen. It
// is shared by the three test classes, which run in one process.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    return sorvani::testing::runTestClasses<EditorWindowTest, CaptureSelectionTest,
                                            EditorCloseAndEditTest>(argc, argv);
}

#include "tst_editor.moc"
