// The editor's commands outside gestures on the offscreen platform: the busy and freeze states
// the owner sets, tools, style presets and previews, numbers, undo and editing mode.

#define QTEST_QPA_MOUSE_HANDLING

#include "editor_fixture.h"

#include <QtTest>

using namespace sorvani;
using namespace sorvani::testing;
using sorvani::ui::EditorProbe;
using sorvani::ui::GestureKind;

namespace {

// Lies inside the 300 x 200 image with a 20 px margin on every side: 20 + 260 = 280 and 20 + 160 =
// 180.
constexpr Rect kSelection{20, 20, 260, 160};

// One editor with everything it reports: edits go to the recorder, messages and change notices to
// the two counters below it. The callbacks hold `this`, so a Scene has to stay where it was
// constructed.
struct Scene {
    EditorHandle editor;
    // Collects in `kinds` the edits the editor sends; setting `answer` to Refused makes later
    // edits fail, which is how the tests reach the refusal paths.
    EditRecorder recorder;
    QStringList messages;
    int changes = 0;

    // Image and editor are both 300 x 200 at scale 1.0, so the widget points the tests click are
    // also the coordinates of the marks.
    explicit Scene(std::vector<Annotation> marks = {}, bool capture = true)
        : editor(sessionWith(std::move(marks)), capture, {300, 200}) {
        recorder.install(editor.get());
        editor->onMessage = [this](const QString& text) { messages << text; };
        editor->onChanged = [this](ui::Editor*) { ++changes; };
    }

    static std::shared_ptr<ui::Session> sessionWith(std::vector<Annotation> marks) {
        auto session = makeSession({300, 200}, 1.0, kSelection);
        // The marks are written straight into the content and not sent as edits, so a scene starts
        // with no recorded kinds and nothing to undo.
        session->document->current.annotations = std::move(marks);
        return session;
    }

    // Hands out the document's current content by reference, so a test sees the result of an edit
    // at once and can also plant a starting value, as the marker test does with nextNumber.
    Content& content() const { return editor->session->document->current; }
    ui::Editor& ref() const { return *editor.get(); }

    // A click with the select tool on a point of a mark selects it.
    void select(QPoint onMark) {
        editor->setTool(Tool::None);
        QTest::mouseMove(editor.get(), onMark);
        QTest::mouseClick(editor.get(), Qt::LeftButton, {}, onMark);
        // This also drops whatever was recorded earlier, so a test that counts edits has to select
        // first and act afterwards.
        recorder.kinds.clear(); // the click's own unchanged move
    }

    // Selects the line and previews it at `width`.
    bool previewWidth(double width) {
        // (110, 40) is the middle of line(), which runs from x = 60 to x = 160 at y = 40. If the
        // click did not select mark 7, the style below would not be that mark's, so the helper
        // gives up.
        select({110, 40});
        if (EditorProbe::selectedId(ref()) != std::optional<std::uint64_t>(7))
            return false;
        Style wide = editor->style;
        wide.width = width;
        // The second argument asks for a preview; with false, as in other tests, the style is
        // applied at once. The result is true only if the style was accepted and the editor really
        // holds a preview.
        return editor->setStyle(wide, true) && EditorProbe::stylePreview(ref());
    }

    // Starts a drag and leaves the button down, so the test can interrupt it. A press at (60, 60)
    // moves on to (90, 80), the point where the tests later release.
    void press(QPoint at) {
        QTest::mouseMove(editor.get(), at);
        QTest::mousePress(editor.get(), Qt::LeftButton, {}, at);
        QTest::mouseMove(editor.get(), at + QPoint(30, 20));
    }
};

// Builds a fresh mark on each call, so line().style also serves as the untouched style to compare
// with after a refused change.
Annotation line() { return markOf(7, Tool::Line, {60, 40}, {160, 40}); }

} // namespace

class EditorToolsTest : public QObject {
    Q_OBJECT

private slots:
    void busyCommitsAShownPreview() {
        Scene scene({line()});
        QVERIFY(scene.editor.show());
        QVERIFY(scene.previewWidth(9));
        // Going busy first finishes the shown preview: the 9 moves from the preview into the
        // document, and only then does the editor count as busy.
        QVERIFY(scene.editor->setBusy(true));
        QVERIFY(scene.editor->busy);
        QVERIFY(!EditorProbe::stylePreview(scene.ref()));
        QCOMPARE(scene.content().annotations.front().style.width, 9.0);
        QVERIFY(scene.editor->setBusy(false));
        QVERIFY(!scene.editor->busy);
    }

    // The controller must not run output on an editor that still takes input.
    void busyReportsAPreviewThatCannotBeCommitted() {
        Scene scene({line()});
        QVERIFY(scene.editor.show());
        QVERIFY(scene.previewWidth(9));
        // Set after the preview is up, so it is the commit inside setBusy that fails. The call
        // then returns false, the editor stays usable and the document keeps the line's own width.
        scene.recorder.answer = EditResult::Refused;
        QVERIFY(!scene.editor->setBusy(true));
        QVERIFY(!scene.editor->busy);
        QCOMPARE(scene.content().annotations.front().style.width, line().style.width);
    }

    void busyCancelsARunningGesture() {
        Scene scene;
        QVERIFY(scene.editor.show());
        scene.editor->setTool(Tool::Rectangle);
        scene.press({60, 60});
        QCOMPARE(EditorProbe::gesture(scene.ref()), GestureKind::NewMark);
        QVERIFY(scene.editor->setBusy(true));
        QCOMPARE(EditorProbe::gesture(scene.ref()), GestureKind::None);
        // The release still arrives after the gesture was cancelled. With no gesture left to
        // finish, it must neither add a rectangle nor send an edit.
        QTest::mouseRelease(scene.editor.get(), Qt::LeftButton, {}, {90, 80});
        QVERIFY(scene.content().annotations.empty());
        QVERIFY(scene.recorder.kinds.empty());
    }

    // A capture must be prepared on a frozen editor whatever the preview's commit answers.
    void freezeRevertsAPreviewItCannotCommit_data() {
        QTest::addColumn<bool>("refuse");
        QTest::newRow("committed") << false;
        QTest::newRow("refused") << true;
    }
    void freezeRevertsAPreviewItCannotCommit() {
        QFETCH(bool, refuse);
        Scene scene({line()});
        QVERIFY(scene.editor.show());
        QVERIFY(scene.previewWidth(9));
        if (refuse)
            scene.recorder.answer = EditResult::Refused;
        // Unlike setBusy, this succeeds in both rows: a refused commit discards the preview
        // instead of stopping the freeze.
        QVERIFY(scene.editor->setCaptureFreeze(true));
        QVERIFY(EditorProbe::frozen(scene.ref()));
        QVERIFY(!EditorProbe::stylePreview(scene.ref()));
        QVERIFY(!EditorProbe::liveContent(scene.ref()));
        // The committed row ends with 9 in the document, the refused row with the line's original
        // width. The editor's own style has to agree with the document in both, or the toolbar
        // would show a width no mark has.
        const double stored = refuse ? line().style.width : 9.0;
        QCOMPARE(scene.content().annotations.front().style.width, stored);
        QCOMPARE(scene.editor->style.width, stored);
        QVERIFY(scene.editor->setCaptureFreeze(false));
        QVERIFY(!EditorProbe::frozen(scene.ref()));
    }

    // A release after the freeze must not edit the document during the capture preparation.
    void freezeCancelsARunningGesture_data() {
        QTest::addColumn<bool>("capture");
        QTest::newRow("capture") << true;
        QTest::newRow("pin") << false;
    }
    void freezeCancelsARunningGesture() {
        QFETCH(bool, capture);
        Scene scene({}, capture);
        QVERIFY(scene.editor.show());
        // A pin does not start in editing mode, so it has to enter it before a tool and a drag can
        // have any effect; a capture is editing from the start.
        if (!capture)
            scene.editor->setEditing(true);
        scene.editor->setTool(Tool::Rectangle);
        scene.press({60, 60});
        QCOMPARE(EditorProbe::gesture(scene.ref()), GestureKind::NewMark);
        QVERIFY(scene.editor->setCaptureFreeze(true));
        QCOMPARE(EditorProbe::gesture(scene.ref()), GestureKind::None);
        QTest::mouseRelease(scene.editor.get(), Qt::LeftButton, {}, {90, 80});
        QVERIFY(scene.content().annotations.empty());
        QVERIFY(scene.recorder.kinds.empty());
        scene.editor->setCaptureFreeze(false);
    }

    void busyAndFrozenRefuseCommands_data() {
        QTest::addColumn<bool>("frozen");
        QTest::newRow("busy") << false;
        QTest::newRow("frozen") << true;
    }
    void busyAndFrozenRefuseCommands() {
        QFETCH(bool, frozen);
        Scene scene({line()});
        QVERIFY(scene.editor.show());
        // Both states go through the same list of commands, so either one alone must be enough to
        // refuse the tool, the style, the number, a key and a drag.
        QVERIFY(frozen ? scene.editor->setCaptureFreeze(true) : scene.editor->setBusy(true));
        scene.editor->setTool(Tool::Arrow);
        QCOMPARE(scene.editor->tool, Tool::None);
        QVERIFY(!scene.editor->setStyle(defaultStyle(Tool::Arrow), false));
        QVERIFY(!scene.editor->setNextNumber(5));
        // Keys take another path than the direct setTool call above, so the refusal is checked
        // there too.
        QTest::keyClick(scene.editor.get(), Qt::Key_E);
        QCOMPARE(scene.editor->tool, Tool::None);
        scene.press({60, 60});
        QCOMPARE(EditorProbe::gesture(scene.ref()), GestureKind::None);
        QTest::mouseRelease(scene.editor.get(), Qt::LeftButton, {}, {90, 80});
        QVERIFY(scene.recorder.kinds.empty());
    }

    // The toolbar follows onChanged; a refusal that stays silent leaves it on the wrong tool.
    void refusedToolChangeNotifies() {
        Scene scene;
        QVERIFY(scene.editor.show());
        scene.editor->setTool(Tool::Arrow);
        QVERIFY(scene.editor->setBusy(true));
        // Read after setBusy, so a notice sent by going busy is not mistaken for the one the
        // refused tool change owes.
        const int before = scene.changes;
        scene.editor->setTool(Tool::Pen);
        QCOMPARE(scene.editor->tool, Tool::Arrow);
        QVERIFY(scene.changes > before);
    }

    void toolChangeClearsTheSelection() {
        Scene scene({line()});
        QVERIFY(scene.editor.show());
        scene.select({110, 40});
        QCOMPARE(EditorProbe::selectedId(scene.ref()), std::optional<std::uint64_t>(7));
        scene.editor->setTool(Tool::Mosaic);
        QVERIFY(!EditorProbe::selectedId(scene.ref()));
        // The style now comes from the new tool's preset and no longer from the line that was
        // selected.
        QVERIFY(scene.editor->style == defaultStyle(Tool::Mosaic));
    }

    // The three shapes share one preset; every other tool keeps its own for the session.
    void presetsAreStoredAndRestored() {
        Scene scene;
        QVERIFY(scene.editor.show());
        scene.editor->setTool(Tool::Ellipse);
        Style wide = scene.editor->style;
        wide.width = 8;
        QVERIFY(scene.editor->setStyle(wide, false));
        // Differs from the highlighter's default only in opacity, so the comparison at the end
        // shows that the whole style is kept and not just the width.
        Style faint = defaultStyle(Tool::Highlighter);
        faint.opacity = 0.25;
        scene.editor->setTool(Tool::Highlighter);
        QVERIFY(scene.editor->setStyle(faint, false));
        scene.editor->setTool(Tool::Line);
        QCOMPARE(scene.editor->style.width, 8.0);
        scene.editor->setTool(Tool::Rectangle);
        QCOMPARE(scene.editor->style.width, 8.0);
        // The arrow was never restyled here, so finding its default proves that the 8 set on the
        // ellipse reached only the line and the rectangle.
        scene.editor->setTool(Tool::Arrow);
        QVERIFY(scene.editor->style == defaultStyle(Tool::Arrow));
        scene.editor->setTool(Tool::Highlighter);
        QVERIFY(scene.editor->style == faint);
        // A second editor of the same session starts from the stored presets.
        ui::Editor second(scene.editor->session, false, nullptr);
        // This editor is a pin and needs editing mode before it accepts a tool.
        second.setEditing(true);
        second.setTool(Tool::Ellipse);
        QCOMPARE(second.style.width, 8.0);
        // No mark was selected at any point, so the style changes only stored presets and no edit
        // was sent.
        QVERIFY(scene.recorder.kinds.empty());
    }

    // Restyling a mark changes only the width of its tool's preset.
    void restylingAMarkKeepsOnlyItsWidth() {
        Scene scene({line()});
        QVERIFY(scene.editor.show());
        scene.select({110, 40});
        Style changed = scene.editor->style;
        changed.width = 6;
        changed.color = {0, 0, 1, 1};
        QVERIFY(scene.editor->setStyle(changed, false));
        QCOMPARE(scene.recorder.kinds, std::vector<int>{kEditCommit});
        QVERIFY(scene.content().annotations.front().style == changed);
        // The rectangle shares its preset with the line. It therefore shows the 6 from the
        // restyled mark, while its colour is still the default and not the blue given to the line.
        scene.editor->setTool(Tool::Rectangle);
        QCOMPARE(scene.editor->style.width, 6.0);
        QVERIFY(scene.editor->style.color == defaultStyle(Tool::Rectangle).color);
    }

    void stylePreviewShowsWithoutEditing() {
        Scene scene({line()});
        QVERIFY(scene.editor.show());
        QVERIFY(scene.previewWidth(9));
        QVERIFY(scene.recorder.kinds.empty());
        QCOMPARE(scene.content().annotations.front().style.width, line().style.width);
        // The preview lives in a separate live content that carries the 9, while the document
        // still holds the old width. Finishing turns this into one commit and drops the live
        // content.
        QCOMPARE(EditorProbe::liveContent(scene.ref())->annotations.front().style.width, 9.0);
        QVERIFY(scene.editor->finishStylePreview());
        QCOMPARE(scene.recorder.kinds, std::vector<int>{kEditCommit});
        QCOMPARE(scene.content().annotations.front().style.width, 9.0);
        QVERIFY(!EditorProbe::liveContent(scene.ref()));
        QVERIFY(scene.editor->finishStylePreview()); // nothing shown: nothing sent
        QCOMPARE(scene.recorder.kinds.size(), std::size_t(1));
    }

    void refusedRestyleShowsTheStoredStyle() {
        Scene scene({line()});
        QVERIFY(scene.editor.show());
        QVERIFY(scene.previewWidth(9));
        scene.recorder.answer = EditResult::Refused;
        const int before = scene.changes;
        // A refused commit must leave nothing of the preview behind: the live content goes, the
        // editor's style returns to the stored one, and a change notice lets the owner redraw its
        // controls.
        QVERIFY(!scene.editor->finishStylePreview());
        QVERIFY(!EditorProbe::stylePreview(scene.ref()));
        QVERIFY(!EditorProbe::liveContent(scene.ref()));
        QVERIFY(scene.editor->style == line().style);
        QVERIFY(scene.changes > before);
        QCOMPARE(scene.content().annotations.front().style.width, line().style.width);
    }

    void refusedPreviewSendsItsMessage() {
        Scene scene({line()});
        QVERIFY(scene.editor.show());
        // Makes the resource check fail, so setStyle refuses to start the preview. previewWidth
        // would also return false for a missed selection, which is why the message is compared as
        // well.
        scene.editor->reserveAvailable = [](long long) { return false; };
        QVERIFY(!scene.previewWidth(9));
        QVERIFY(!EditorProbe::liveContent(scene.ref()));
        QVERIFY(scene.editor->style == line().style);
        QCOMPARE(scene.messages,
                 QStringList{QStringLiteral("编辑所需资源不足，请先关闭部分置顶图片后重试。")});
    }

    void widthOutOfRangeIsRefused() {
        Scene scene;
        QVERIFY(scene.editor.show());
        scene.editor->setTool(Tool::Pen);
        Style huge = scene.editor->style;
        // Refused before it can become the pen's preset: the message is sent and the style stays
        // at its default.
        huge.width = 70000;
        QVERIFY(!scene.editor->setStyle(huge, false));
        QCOMPARE(scene.messages, QStringList{QStringLiteral(
                                     "当前比例下的标注粗细超出支持范围，请放大图片或减小粗细后重试。")});
        QVERIFY(scene.editor->style == defaultStyle(Tool::Pen));
    }

    // The rows sit on both sides of each limit: 1 and 999 are the outermost accepted numbers, 0
    // and 1000 the first refused ones.
    void nextNumberBounds_data() {
        QTest::addColumn<int>("number");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("0") << 0 << false;
        QTest::newRow("1") << 1 << true;
        QTest::newRow("999") << 999 << true;
        QTest::newRow("1000") << 1000 << false;
    }
    void nextNumberBounds() {
        QFETCH(int, number);
        QFETCH(bool, accepted);
        Scene scene;
        QVERIFY(scene.editor.show());
        QCOMPARE(scene.editor->setNextNumber(number), accepted);
        // A new document starts at 1, so a refused number leaves 1 behind. Of the four rows only
        // 999 changes anything and sends an edit.
        QCOMPARE(scene.content().nextNumber, accepted ? number : 1);
        // Setting the number it already has sends nothing.
        QCOMPARE(scene.recorder.kinds.size(), std::size_t(accepted && number != 1 ? 1 : 0));
    }

    void markerNumber999UsesTheNumbersUp() {
        // (92, 92), the point selected below, is the middle of this 24 px square.
        Annotation marker = markOf(5, Tool::NumberedMarker, {80, 80}, {104, 104});
        Scene scene({marker});
        scene.content().nextNumber = 2;
        QVERIFY(scene.editor.show());
        scene.select({92, 92});
        QVERIFY(scene.editor->numberSelected());
        // With a marker selected this renumbers the marker, and the next number follows it. After
        // 999 there is none left, which the document stores as 0; the display still shows the
        // selected marker's 999.
        QVERIFY(scene.editor->setNextNumber(999));
        QCOMPARE(scene.content().annotations.front().number, 999);
        QCOMPARE(scene.content().nextNumber, 0);
        QCOMPARE(scene.editor->displayNumber(), 999);
    }

    void refusedNumberNotifies() {
        Scene scene;
        QVERIFY(scene.editor.show());
        scene.recorder.answer = EditResult::Refused;
        const int before = scene.changes;
        QVERIFY(!scene.editor->setNextNumber(7));
        QVERIFY(scene.changes > before);
        // The refused 7 is not kept anywhere, so the display falls back on the document's 1.
        QCOMPARE(scene.editor->displayNumber(), 1);
    }

    void undoWithoutHistoryKeepsTheSelection() {
        Scene scene({line()});
        QVERIFY(scene.editor.show());
        scene.select({110, 40});
        scene.editor->performUndo(false);
        // The undo request is sent even though there is nothing to take back, and the answer must
        // not disturb the selection or the tool.
        QCOMPARE(scene.recorder.kinds, std::vector<int>{kEditUndo});
        QCOMPARE(EditorProbe::selectedId(scene.ref()), std::optional<std::uint64_t>(7));
        QCOMPARE(scene.editor->tool, Tool::Line);
    }

    void undoAndRedoOneStep() {
        Scene scene;
        QVERIFY(scene.editor.show());
        QVERIFY(scene.editor->setNextNumber(4));
        // The argument chooses the direction: false undoes, true redoes. The number goes from 1 to
        // 4, back to 1 and to 4 again.
        scene.editor->performUndo(false);
        QCOMPARE(scene.content().nextNumber, 1);
        scene.editor->performUndo(true);
        QCOMPARE(scene.content().nextNumber, 4);
        QCOMPARE(scene.recorder.kinds, (std::vector<int>{kEditCommit, kEditUndo, kEditRedo}));
    }

    void pinEditingMode() {
        Scene scene({line()}, false);
        QVERIFY(scene.editor.show());
        bool allow = false;
        // The owner can veto editing through this hook. `allow` is captured by reference, so the
        // same hook refuses the first attempt and lets the second one pass.
        scene.editor->prepareForEditing = [&](ui::Editor*) { return allow; };
        scene.editor->setEditing(true);
        QVERIFY(!scene.editor->editing);
        allow = true;
        scene.editor->setEditing(true);
        QVERIFY(scene.editor->editing);
        scene.editor->setTool(Tool::Pen);
        scene.editor->setEditing(false);
        QVERIFY(!scene.editor->editing);
        // Leaving editing mode also puts the tool back to None, so the pen is not still active
        // when editing starts again.
        QCOMPARE(scene.editor->tool, Tool::None);
        scene.editor->setEditing(true);
        QVERIFY(scene.editor->finishEditingForSwitch());
        QVERIFY(!scene.editor->editing);
    }

    // The owner's "done" action reaches every editor; a capture must keep editing.
    void captureKeepsEditing() {
        Scene scene({line()});
        QVERIFY(scene.editor.show());
        scene.editor->setTool(Tool::Pen);
        scene.editor->setEditing(false);
        QVERIFY(scene.editor->editing);
        QCOMPARE(scene.editor->tool, Tool::Pen);
        // For a capture the answer is false and editing goes on, whereas a pin leaves editing mode
        // and answers true.
        QVERIFY(!scene.editor->finishEditingForSwitch());
        QVERIFY(scene.editor->editing);
    }

    // Hover events are ignored while frozen; the pointer may have arrived meanwhile.
    void thawReadsThePinHoverAgain() {
        Scene scene({}, false);
        scene.editor->move(200, 200);
        QVERIFY(scene.editor.show());
        QCursor::setPos(5, 5);
        // Fixes the starting state as not hovered, so the final check cannot pass on a value left
        // from showing the window.
        EditorProbe::setPinHovered(scene.ref(), false);
        QVERIFY(scene.editor->setCaptureFreeze(true));
        QCursor::setPos(scene.editor->geometry().center());
        // Delivers the pointer's arrival while the editor is still frozen and ignores it. Only the
        // thaw can then set the hover.
        QCoreApplication::processEvents();
        QVERIFY(scene.editor->setCaptureFreeze(false));
        QVERIFY(EditorProbe::pinHovered(scene.ref()));
    }
};

QTEST_MAIN(EditorToolsTest)
#include "tst_editor_tools.moc"
