// The editor's keyboard on the offscreen platform: tool letters, the Escape ladder, Return and
// the keypad's Enter, Delete, the standard undo, redo, copy and save sequences, and the colour
// under the pointer.

#define QTEST_QPA_MOUSE_HANDLING

#include "editor_fixture.h"

#include <QKeySequence>
#include <QtTest>

using namespace sorvani;
using namespace sorvani::testing;
using sorvani::ui::EditorProbe;
using sorvani::ui::Action;
using sorvani::ui::GestureKind;

namespace {

// The sides are x, y, width and height, so this covers 20 to 280 across and 20 to 180 down in the
// 300 x 200 source. The mark on y = 40 and the pointer's resting place at (150, 100) both lie
// inside it.
constexpr Rect kSelection{20, 20, 260, 160};
constexpr Rect kNoSelection{0, 0, 0, 0};

// Takes the first combination of the platform's binding, so the undo, redo, copy and save rows
// follow the platform instead of fixed letters.
QKeyCombination standard(QKeySequence::StandardKey key) { return QKeySequence(key)[0]; }

QKeyCombination plain(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    return QKeyCombination(modifiers, key);
}

} // namespace

// Each table row or test function builds its own session and editor, so no tool, undo step or
// selection carries over. The pointer's position does carry over between rows, which keyTable has
// to allow for.
class EditorKeysTest : public QObject {
    Q_OBJECT

private slots:
    // setup: "" nothing; "select" the line is selected; "numbered" the next number was set to 5
    // (one undo step); "undone" that step was undone; otherwise tools chosen in order by letter.
    void keyTable_data() {
        // True builds a capture, false a pin. The names and types added here must match the QFETCH
        // lines in keyTable, and the values of a row are streamed in this same order.
        QTest::addColumn<bool>("capture");
        QTest::addColumn<bool>("selection");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QKeyCombination>("key");
        QTest::addColumn<int>("tool"); // -1: not checked
        // What the callbacks reported for the key, in order: "action N" came through onAction and
        // "key N" through onKeyboardAction, so a row checks the route as well as the number.
        QTest::addColumn<QStringList>("actions");
        // Marks left in the document afterwards. Every row starts with one, which is why the
        // default is 1 and a successful deletion expects 0.
        QTest::addColumn<int>("marks");
        QTest::addColumn<int>("nextNumber");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<bool>("editing");

        // The defaults describe a key that changes nothing: no action, one mark, next number 1.
        // Editing is fixed to true here, so the one row that expects it to end is streamed by hand
        // below.
        const auto row = [](const char* name, bool capture, bool selection, QString setup,
                            QKeyCombination key, int tool, QStringList actions = {},
                            int marks = 1, int nextNumber = 1, QString colour = {}) {
            QTest::newRow(name) << capture << selection << setup << key << tool << actions
                                << marks << nextNumber << colour << true;
        };
        // Starts from the arrow, because a fresh editor already has no tool and the key would
        // otherwise prove nothing.
        row("Q selects", true, true, "E", plain(Qt::Key_Q), int(Tool::None));
        row("E arrow", true, true, "", plain(Qt::Key_E), int(Tool::Arrow));
        row("R highlighter", true, true, "", plain(Qt::Key_R), int(Tool::Highlighter));
        row("A pen", true, true, "", plain(Qt::Key_A), int(Tool::Pen));
        row("S text", true, true, "", plain(Qt::Key_S), int(Tool::Text));
        row("D mosaic", true, true, "", plain(Qt::Key_D), int(Tool::Mosaic));
        row("F marker", true, true, "", plain(Qt::Key_F), int(Tool::NumberedMarker));
        row("W first shape", true, true, "", plain(Qt::Key_W), int(Tool::Rectangle));
        // The setup's W chooses the rectangle, so the key under test is the second press and moves
        // on to the ellipse.
        row("W rectangle to ellipse", true, true, "W", plain(Qt::Key_W), int(Tool::Ellipse));
        row("W ellipse to line", true, true, "WW", plain(Qt::Key_W), int(Tool::Line));
        row("W line to rectangle", true, true, "WWW", plain(Qt::Key_W), int(Tool::Rectangle));
        // Three presses reach the line and E then leaves for the arrow. The next W must bring back
        // the line, neither restarting at the rectangle nor stepping past the line.
        row("W returns to the last shape", true, true, "WWWE", plain(Qt::Key_W), int(Tool::Line));
        row("letter with Shift ignored", true, true, "",
            plain(Qt::Key_E, Qt::ShiftModifier), int(Tool::None));
        row("letter with Alt ignored", true, true, "", plain(Qt::Key_F, Qt::AltModifier),
            int(Tool::None));
        row("letters need a selection", true, false, "", plain(Qt::Key_E), int(Tool::None));
        // The keypad flag does not count as a modifier here, unlike Shift and Alt in the rows
        // above.
        row("keypad letter counts", true, true, "", plain(Qt::Key_E, Qt::KeypadModifier),
            int(Tool::Arrow));

        row("Escape exits a capture", true, true, "", plain(Qt::Key_Escape), -1, {"action 5"});
        // A pin reports no action on Escape; it only leaves editing, hence the false at the end.
        QTest::newRow("Escape ends a pin's editing")
            << false << true << QString() << plain(Qt::Key_Escape) << int(Tool::None)
            << QStringList() << 1 << 1 << QString() << false;

        row("Return copies", true, true, "", plain(Qt::Key_Return), -1, {"key 3"});
        // The keypad's Enter arrives as a different key code from Return and carries the keypad
        // flag, so it needs rows of its own.
        row("keypad Enter copies", true, true, "", plain(Qt::Key_Enter, Qt::KeypadModifier), -1,
            {"key 3"});
        row("keypad Enter on a pin copies", false, true, "",
            plain(Qt::Key_Enter, Qt::KeypadModifier), -1, {"key 3"});
        row("Return without a selection", true, false, "", plain(Qt::Key_Return), -1);
        row("Ctrl+Return ignored", true, true, "", plain(Qt::Key_Return, Qt::ControlModifier), -1);
        row("copy sequence", true, true, "", standard(QKeySequence::Copy), -1, {"key 3"});
        // Unlike Return, the copy sequence is still reported when nothing is selected.
        row("copy sequence without a selection", true, false, "", standard(QKeySequence::Copy),
            -1, {"key 3"});
        row("save sequence", true, true, "", standard(QKeySequence::Save), -1, {"key 2"});

        row("Delete removes the selected mark", true, true, "select", plain(Qt::Key_Delete), -1,
            {}, 0);
        row("Backspace removes the selected mark", false, true, "select",
            plain(Qt::Key_Backspace), -1, {}, 0);
        row("Delete without a selected mark", true, true, "", plain(Qt::Key_Delete), -1, {}, 1);
        // The setup raised the next number from 1 to 5, and undo takes it back to 1. The mark
        // stays, since it was placed in the document directly and is no undo step.
        row("undo sequence", true, true, "numbered", standard(QKeySequence::Undo), -1, {}, 1, 1);
        row("redo sequence", true, true, "undone", standard(QKeySequence::Redo), -1, {}, 1, 5);
        row("undo on a pin", false, true, "numbered", standard(QKeySequence::Undo), -1, {}, 1,
            1);

        // The expected colour is that of the pixel at (150, 100), where keyTable rests the pointer
        // before the key. Changing that point means revisiting this value.
        row("C copies the colour", true, false, "", plain(Qt::Key_C), int(Tool::None), {}, 1, 1,
            "#966480");
        row("C with a selection", true, true, "", plain(Qt::Key_C), int(Tool::None));
        row("Shift+C ignored", true, false, "", plain(Qt::Key_C, Qt::ShiftModifier), -1);
    }
    // Applies the setup, rests the pointer, forgets what was reported so far, then sends the one
    // key and compares all the outcomes, so a row also fails on a side effect it did not list.
    void keyTable() {
        QFETCH(bool, capture);
        QFETCH(bool, selection);
        QFETCH(QString, setup);
        QFETCH(QKeyCombination, key);
        QFETCH(int, tool);
        QFETCH(QStringList, actions);
        QFETCH(int, marks);
        QFETCH(int, nextNumber);
        QFETCH(QString, colour);
        QFETCH(bool, editing);

        auto session = makeSession({300, 200}, 1.0, selection ? kSelection : kNoSelection);
        // A pin's selection is its whole image, whatever the row's selection column says.
        if (!capture)
            session->document->current.selection = {0, 0, 300, 200};
        session->document->current.annotations = {
            markOf(7, Tool::Line, {60, 40}, {160, 40})};
        EditorHandle editor(session, capture, {300, 200});
        EditRecorder recorder;
        recorder.install(editor.get());
        QStringList sent;
        QString copied;
        editor->onAction = [&](ui::Editor*, Action a) {
            sent << QStringLiteral("action %1").arg(int(a));
        };
        editor->onKeyboardAction = [&](ui::Editor*, Action a) {
            sent << QStringLiteral("key %1").arg(int(a));
        };
        editor->onCopyColor = [&](const QString& value) { copied = value; };
        QVERIFY(editor.show());
        // Only a pin needs this call; a capture's rows expect editing to be true without it.
        if (!capture)
            editor->setEditing(true);

        if (setup == QLatin1String("select")) {
            // (110, 40) is the midpoint of the line from (60, 40) to (160, 40), so the click lands
            // on mark 7.
            QTest::mouseMove(editor.get(), {110, 40});
            QTest::mouseClick(editor.get(), Qt::LeftButton, {}, {110, 40});
            QCOMPARE(EditorProbe::selectedId(*editor.get()), std::optional<std::uint64_t>(7));
        } else if (setup == QLatin1String("numbered") || setup == QLatin1String("undone")) {
            QVERIFY(editor->setNextNumber(5));
            // Leaves the number at 1 with the change to 5 waiting to be redone.
            if (setup == QLatin1String("undone"))
                editor->performUndo(false);
        } else {
            // Qt's codes for the letter keys equal the capitals' character codes, so setup strings
            // must be in upper case.
            for (QChar letter : setup)
                QTest::keyClick(editor.get(), Qt::Key(letter.unicode()));
        }
        // A move to where the last row left the pointer would be dropped as no move at all.
        QTest::mouseMove(editor.get(), {149, 99});
        QTest::mouseMove(editor.get(), {150, 100});
        QCOMPARE(EditorProbe::lastPointer(*editor.get()), QPointF(150, 100));
        // Drops anything the setup reported, leaving only what the key itself causes.
        sent.clear();

        QTest::keyClick(editor.get(), key.key(), key.keyboardModifiers());
        if (tool >= 0)
            QCOMPARE(int(editor->tool), tool);
        QCOMPARE(sent, actions);
        QCOMPARE(int(session->document->current.annotations.size()), marks);
        QCOMPARE(session->document->current.nextNumber, nextNumber);
        QCOMPARE(copied, colour);
        QCOMPARE(editor->editing, editing);
    }

    // The first Escape abandons the drag and keeps the capture open; only the second, with no
    // gesture left, exits.
    void escapeCancelsAGestureFirst() {
        EditorHandle editor(makeSession({300, 200}, 1.0, kSelection), true, {300, 200});
        EditRecorder recorder;
        recorder.install(editor.get());
        int exits = 0;
        editor->onAction = [&](ui::Editor*, Action a) { exits += a == Action::Exit; };
        QVERIFY(editor.show());
        editor->setTool(Tool::Rectangle);
        QTest::mouseMove(editor.get(), {60, 60});
        QTest::mousePress(editor.get(), Qt::LeftButton, {}, {60, 60});
        QTest::mouseMove(editor.get(), {120, 100});
        // Confirms that a drag is really under way; otherwise finding no gesture after Escape
        // would prove nothing.
        QCOMPARE(EditorProbe::gesture(*editor.get()), GestureKind::NewMark);
        QTest::keyClick(editor.get(), Qt::Key_Escape);
        QCOMPARE(EditorProbe::gesture(*editor.get()), GestureKind::None);
        QCOMPARE(exits, 0);
        // The button is still held after the cancel. Its release must not commit the rectangle, so
        // no edit may have been recorded.
        QTest::mouseRelease(editor.get(), Qt::LeftButton, {}, {120, 100});
        QVERIFY(recorder.kinds.empty());
        QTest::keyClick(editor.get(), Qt::Key_Escape);
        QCOMPARE(exits, 1);
    }

    void keysIgnoredWhileBusyOrRepeated() {
        EditorHandle editor(makeSession({300, 200}, 1.0, kSelection), true, {300, 200});
        QStringList sent;
        editor->onKeyboardAction = [&](ui::Editor*, Action a) { sent << QString::number(int(a)); };
        QVERIFY(editor.show());
        QTest::keyPress(editor.get(), Qt::Key_E, Qt::NoModifier);
        QTest::keyRelease(editor.get(), Qt::Key_E, Qt::NoModifier);
        // The last argument marks the press as an auto-repeat. Had it counted, the tool would have
        // become the highlighter instead of staying the arrow from the real E press.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_R, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(editor.get(), &repeat);
        QCOMPARE(editor->tool, Tool::Arrow);
        QVERIFY(editor->setBusy(true));
        QTest::keyClick(editor.get(), Qt::Key_Return);
        // Q would clear the tool if it were handled, so the arrow surviving shows that the busy
        // editor ignored it.
        QTest::keyClick(editor.get(), Qt::Key_Q);
        QVERIFY(sent.isEmpty());
        QCOMPARE(editor->tool, Tool::Arrow);
    }
    // The colour key and the loupe read the source pixel the pointer is on, exactly, at any
    // ratio and in rows where the mapping's arithmetic lands just short of a whole pixel.
    void pixelUnderPointerIsExact_data() {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<double>("ratio");
        // The pointer is in widget coordinates and the expected pixel in source coordinates; the
        // ratio is the factor between them.
        QTest::addColumn<QPointF>("pointer");
        QTest::addColumn<QPoint>("pixel");
        QTest::newRow("800x600 row 123")
            << QSize(800, 600) << 1.0 << QPointF(321, 123) << QPoint(321, 123);
        QTest::newRow("1920x1080 row 39")
            << QSize(1920, 1080) << 1.0 << QPointF(78, 39) << QPoint(78, 39);
        QTest::newRow("ratio 2") << QSize(800, 600) << 2.0 << QPointF(160.5, 61.5)
                                 << QPoint(321, 123);
        // 160.75 and 61.25 double to 321.5 and 122.5, which must drop to 321 and 122: the pixel
        // containing the point, not the nearest whole number.
        QTest::newRow("ratio 2, inside a pixel")
            << QSize(800, 600) << 2.0 << QPointF(160.75, 61.25) << QPoint(321, 122);
        // Rounding 799.5 up would give 800, one past the last column.
        QTest::newRow("corner") << QSize(800, 600) << 1.0 << QPointF(799.5, 599.5)
                                << QPoint(799, 599);
    }
    void pixelUnderPointerIsExact() {
        QFETCH(QSize, source);
        QFETCH(double, ratio);
        QFETCH(QPointF, pointer);
        QFETCH(QPoint, pixel);
        EditorHandle editor(makeSession(source, ratio, kNoSelection), true,
                            (QSizeF(source) / ratio).toSize());
        // Sets the position through the probe because QTest's mouse moves take whole coordinates
        // and these rows need fractions.
        EditorProbe::updatePointer(*editor.get(), pointer);
        QCOMPARE(EditorProbe::pixelUnderPointer(*editor.get()), pixel);
    }
};

// Supplies main with a QApplication. The moc include after it is needed because the Q_OBJECT class
// is defined in this source file, not in a header.
QTEST_MAIN(EditorKeysTest)
#include "tst_editor_keys.moc"
