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

constexpr Rect kSelection{20, 20, 260, 160};

struct Scene {
    EditorHandle editor;
    EditRecorder recorder;
    QStringList messages;
    int changes = 0;

    explicit Scene(std::vector<Annotation> marks = {}, bool capture = true)
        : editor(sessionWith(std::move(marks)), capture, {300, 200}) {
        recorder.install(editor.get());
        editor->onMessage = [this](const QString& text) { messages << text; };
        editor->onChanged = [this](ui::Editor*) { ++changes; };
    }

    static std::shared_ptr<ui::Session> sessionWith(std::vector<Annotation> marks) {
        auto session = makeSession({300, 200}, 1.0, kSelection);
        session->document->current.annotations = std::move(marks);
        return session;
    }

    Content& content() const { return editor->session->document->current; }
    ui::Editor& ref() const { return *editor.get(); }

    // A click with the select tool on a point of a mark selects it.
    void select(QPoint onMark) {
        editor->setTool(Tool::None);
        QTest::mouseMove(editor.get(), onMark);
        QTest::mouseClick(editor.get(), Qt::LeftButton, {}, onMark);
    }

    // Selects the line and previews it at `width`.
    bool previewWidth(double width) {
        select({110, 40});
        if (EditorProbe::selectedId(ref()) != std::optional<std::uint64_t>(7))
            return false;
        Style wide = editor->style;
        wide.width = width;
        return editor->setStyle(wide, true) && EditorProbe::stylePreview(ref());
    }

    void press(QPoint at) {
        QTest::mouseMove(editor.get(), at);
        QTest::mousePress(editor.get(), Qt::LeftButton, {}, at);
        QTest::mouseMove(editor.get(), at + QPoint(30, 20));
    }
};

Annotation line() { return markOf(7, Tool::Line, {60, 40}, {160, 40}); }

} // namespace

class EditorToolsTest : public QObject {
    Q_OBJECT

private slots:
    void busyCommitsAShownPreview() {
        Scene scene({line()});
        QVERIFY(scene.editor.show());
        QVERIFY(scene.previewWidth(9));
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
        QVERIFY(scene.editor->setCaptureFreeze(true));
        QVERIFY(EditorProbe::frozen(scene.ref()));
        QVERIFY(!EditorProbe::stylePreview(scene.ref()));
        QVERIFY(!EditorProbe::liveContent(scene.ref()));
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
        QVERIFY(frozen ? scene.editor->setCaptureFreeze(true) : scene.editor->setBusy(true));
        scene.editor->setTool(Tool::Arrow);
        QCOMPARE(scene.editor->tool, Tool::None);
        QVERIFY(!scene.editor->setStyle(defaultStyle(Tool::Arrow), false));
        QVERIFY(!scene.editor->setNextNumber(5));
        QTest::keyClick(scene.editor.get(), Qt::Key_E);
        QCOMPARE(scene.editor->tool, Tool::None);
        scene.press({60, 60});
        QCOMPARE(EditorProbe::gesture(scene.ref()), GestureKind::None);
        QTest::mouseRelease(scene.editor.get(), Qt::LeftButton, {}, {90, 80});
        QVERIFY(scene.recorder.kinds.empty());
    }
};

QTEST_MAIN(EditorToolsTest)
#include "tst_editor_tools.moc"
