// Annotation gestures with real button-held drags: one edit per gesture for every tool, clicks,
// markers up to 999, pen growth and its limits, handle resizes, moves, refusals and the
// double click on a marker.

#define QTEST_QPA_MOUSE_HANDLING

#include "editor_fixture.h"

#include <QtTest>

using namespace sorvani;
using namespace sorvani::testing;
using sorvani::ui::EditorProbe;
using sorvani::ui::GestureKind;

namespace {

// Leaves a border of 20 px on every side of the 300 by 200 image, so the selection can be moved by
// at most 20 in each direction.
constexpr Rect kSelection{20, 20, 260, 160};

// Bundles an editor with a recorder for its edit requests and a list of its messages. The message
// callback keeps a pointer to the Scene, so a Scene must stay where it was constructed.
struct Scene {
    EditorHandle editor;
    EditRecorder recorder;
    QStringList messages;

    explicit Scene(std::vector<Annotation> marks = {}, int nextNumber = 1)
        : editor(sessionWith(std::move(marks), nextNumber), true, {300, 200}) {
        recorder.install(editor.get());
        editor->onMessage = [this](const QString& text) { messages << text; };
    }

    // Writes the marks and the next number straight into the document. No edit request is
    // involved, so the recorder starts out empty. It is static because it runs while the first
    // member is still being built.
    static std::shared_ptr<ui::Session> sessionWith(std::vector<Annotation> marks, int nextNumber) {
        auto session = makeSession({300, 200}, 1.0, kSelection);
        session->document->current.annotations = std::move(marks);
        session->document->current.nextNumber = nextNumber;
        return session;
    }

    // Returns a reference to the document's current content, so a test that needs the state from
    // before an edit has to copy it.
    const Content& content() const { return editor->session->document->current; }

    // Hovers first, then moves in equal steps with the button held. Multiplying before dividing
    // keeps the rounding error from adding up, and the last step lands exactly on the end point.
    void drag(QPoint from, QPoint to, int steps = 4) {
        QTest::mouseMove(editor.get(), from);
        QTest::mousePress(editor.get(), Qt::LeftButton, {}, from);
        for (int step = 1; step <= steps; ++step)
            QTest::mouseMove(editor.get(), from + (to - from) * step / steps);
        QTest::mouseRelease(editor.get(), Qt::LeftButton, {}, to);
    }
};

} // namespace

class EditorGesturesTest : public QObject {
    Q_OBJECT

private slots:
    // Tool 0 drags the selection and adds no mark; the others add one each. Tool 7, which has the
    // text cursor in the cursor test, is not in the list.
    void oneEditPerDrag_data() {
        QTest::addColumn<int>("tool");
        QTest::addColumn<int>("marks");
        for (int tool : {0, 1, 2, 3, 4, 5, 6, 8, 9})
            QTest::newRow(qPrintable(QStringLiteral("tool %1").arg(tool))) << tool
                                                                           << (tool == 0 ? 0 : 1);
    }
    void oneEditPerDrag() {
        QFETCH(int, tool);
        QFETCH(int, marks);
        Scene scene;
        QVERIFY(scene.editor.show());
        scene.editor->setTool(static_cast<Tool>(tool));
        // Twelve moves must still produce a single commit, sent for the gesture as a whole.
        scene.drag({60, 60}, {160, 130}, 12);
        QCOMPARE(scene.recorder.kinds, std::vector<int>{kEditCommit});
        QCOMPARE(int(scene.content().annotations.size()), marks);
        // The drag by (100, 70) asks for an origin of (120, 90), but the limits are 300 - 260 = 40
        // and 200 - 160 = 40.
        if (tool == 0) // the selection moves, clamped to the image
            QVERIFY(scene.content().selection == (Rect{40, 40, 260, 160}));
        QCOMPARE(EditorProbe::gesture(*scene.editor.get()), GestureKind::None);
        QVERIFY(!EditorProbe::liveContent(*scene.editor.get()));
    }

    // A rectangle without size is dropped, while a line needs extent along just one axis to be
    // kept.
    void clickWithoutDragAddsNoMark() {
        Scene scene;
        QVERIFY(scene.editor.show());
        scene.editor->setTool(Tool::Rectangle);
        QTest::mouseClick(scene.editor.get(), Qt::LeftButton, {}, {100, 100});
        QVERIFY(scene.content().annotations.empty());
        // A flat line is still a line.
        scene.editor->setTool(Tool::Line);
        scene.drag({60, 100}, {110, 100});
        QCOMPARE(scene.content().annotations.size(), std::size_t(1));
        QCOMPARE(scene.content().annotations.front().points.back().x, 110.0);
    }

    // Starts two numbers before the end. After 999 the next number becomes 0, which marks the
    // range as used up; a further click shows a message and sends no edit request.
    void markersCountUpTo999ThenRefuse() {
        Scene scene({}, 998);
        QVERIFY(scene.editor.show());
        scene.editor->setTool(Tool::NumberedMarker);
        QTest::mouseClick(scene.editor.get(), Qt::LeftButton, {}, {100, 100});
        QTest::mouseClick(scene.editor.get(), Qt::LeftButton, {}, {160, 100});
        QCOMPARE(scene.content().annotations.size(), std::size_t(2));
        QCOMPARE(scene.content().annotations[0].number, 998);
        QCOMPARE(scene.content().annotations[1].number, 999);
        QCOMPARE(scene.content().nextNumber, 0);
        QTest::mouseClick(scene.editor.get(), Qt::LeftButton, {}, {220, 100});
        QCOMPARE(scene.content().annotations.size(), std::size_t(2));
        QCOMPARE(scene.recorder.kinds.size(), std::size_t(2));
        QCOMPARE(scene.messages, QStringList{QStringLiteral("编号已用完，请调整下一编号。")});
    }

    // Storage for a stroke grows in blocks, and the budget is asked for the whole block before it
    // is used. The numbers below follow the growth from 64 to 128 samples.
    void penGrowsAheadAndIgnoresRepeats() {
        Scene scene;
        std::vector<long long> asked;
        scene.editor->reserveAvailable = [&](long long bytes) {
            asked.push_back(bytes);
            return true;
        };
        QVERIFY(scene.editor.show());
        scene.editor->setTool(Tool::Pen);
        QTest::mousePress(scene.editor.get(), Qt::LeftButton, {}, {50, 50});
        // Taken after the press, since the live content exists only while a gesture runs.
        const auto& live = EditorProbe::liveContent(*scene.editor.get());
        QTest::mouseMove(scene.editor.get(), {51, 50});
        QTest::mouseMove(scene.editor.get(), {51, 50}); // a repeat adds nothing
        QCOMPARE(live->annotations.back().points.size(), std::size_t(2));
        QCOMPARE(live->annotations.back().points.capacity(), std::size_t(64));
        // 64 samples at 305 bytes each, 19520 in total. The next block asks for 128 * 305 = 39040.
        const long long firstGrowth = 64 * (288 + 17);
        QVERIFY(std::find(asked.begin(), asked.end(), firstGrowth) != asked.end());
        // Adds 70 samples to the existing two. Passing 64 doubles the capacity to 128, and as x
        // changes with every step none of them counts as a repeat.
        for (int x = 52; x < 52 + 70; ++x)
            QTest::mouseMove(scene.editor.get(), {x, 50 + (x % 7)});
        QCOMPARE(live->annotations.back().points.capacity(), std::size_t(128));
        QVERIFY(std::find(asked.begin(), asked.end(), 128LL * 305) != asked.end());
        // The last move was to x = 121, y = 50 + 121 % 7 = 52, so the release happens where the
        // pointer already is.
        QTest::mouseRelease(scene.editor.get(), Qt::LeftButton, {}, {121, 52});
        QCOMPARE(scene.recorder.kinds, std::vector<int>{kEditCommit});
    }

    // A refused growth ends the stroke as a whole: no shortened version is committed, and the
    // moves and the release that follow have no effect beyond the one message.
    void penGrowthRefusedDropsTheStroke() {
        Scene scene;
        // Refuses exactly the first block and admits any other amount, so the failure comes from
        // the growth and not from the commit.
        scene.editor->reserveAvailable = [](long long bytes) { return bytes != 64 * 305; };
        QVERIFY(scene.editor.show());
        scene.editor->setTool(Tool::Pen);
        scene.drag({50, 50}, {120, 90});
        QVERIFY(scene.recorder.kinds.empty());
        QVERIFY(scene.content().annotations.empty());
        QCOMPARE(scene.messages,
                 QStringList{QStringLiteral(
                     "编辑所需资源不足，本笔未提交；请先关闭部分置顶图片后重试。")});
    }

    // Fills the live stroke directly up to one sample below the limit, then uses real mouse moves
    // for the last accepted sample and the first rejected one.
    void penStopsAtAMillionSamples() {
        Scene scene;
        QVERIFY(scene.editor.show());
        scene.editor->setTool(Tool::Pen);
        QTest::mousePress(scene.editor.get(), Qt::LeftButton, {}, {50, 50});
        Annotation& pen = EditorProbe::mutableLive(*scene.editor.get())->annotations.back();
        // Reserving both arrays up front keeps the filling loop from reallocating as it appends.
        pen.points.reserve(1000000);
        pen.penFlags.reserve(1000000);
        // The press already gave the first sample at (50, 50), and i starts at 1 so that the next
        // one differs from it. Neighbouring samples differ in x throughout, and all of them stay
        // inside the image.
        for (int i = 1; pen.points.size() < 999999; ++i)
            appendPenSample(pen, Point{50.0 + (i % 200), 50.0 + (i / 200) * 0.01});
        QTest::mouseMove(scene.editor.get(), {200, 150}); // the millionth sample
        QCOMPARE(pen.points.size(), std::size_t(1000000));
        QVERIFY(scene.messages.isEmpty());
        // One sample too many ends the gesture. The pen reference points into the live content, so
        // it is not read after this move.
        QTest::mouseMove(scene.editor.get(), {201, 150});
        QCOMPARE(EditorProbe::gesture(*scene.editor.get()), GestureKind::None);
        QCOMPARE(scene.messages,
                 QStringList{QStringLiteral(
                     "本笔已达到 100 万个采样点的上限，整笔未提交；请分成多笔绘制。")});
        QTest::mouseRelease(scene.editor.get(), Qt::LeftButton, {}, {201, 150});
        QVERIFY(scene.recorder.kinds.empty());
        QVERIFY(scene.content().annotations.empty());
    }

    // The marker starts 40 wide at (80, 80). The first row drags 200 by 100 away from that corner,
    // the second just 5 by 5, and the diameter stops at 96 and 16.
    void markerResizeKeepsItsDiameterInRange_data() {
        QTest::addColumn<QPoint>("to");
        QTest::addColumn<double>("diameter");
        QTest::newRow("grown past 96") << QPoint(280, 180) << 96.0;
        QTest::newRow("shrunk below 16") << QPoint(85, 85) << 16.0;
    }
    void markerResizeKeepsItsDiameterInRange() {
        QFETCH(QPoint, to);
        QFETCH(double, diameter);
        Annotation marker = markOf(31, Tool::NumberedMarker, {80, 80}, {120, 120});
        Scene scene({marker}, 2);
        QVERIFY(scene.editor.show());
        scene.drag({120, 120}, to); // the bottom-right handle, anchored at the top-left
        QCOMPARE(scene.recorder.kinds, std::vector<int>{kEditCommit});
        const Rect bounds = scene.content().annotations.front().bounds();
        QCOMPARE(bounds.width, diameter);
        QCOMPARE(bounds.height, diameter);
        QCOMPARE(bounds.x, 80.0);
        // A marker's diameter is also kept as the text size of its style, so the two have to
        // change together.
        QCOMPARE(scene.content().annotations.front().style.textSize, diameter);
    }

    // Grabs the line at its middle, away from both ends, so both points shift by (20, 30) and the
    // line keeps its length and direction. The mark ends up selected, and the editor switches to
    // the tool that matches it.
    void movingASelectedMark() {
        Scene scene({markOf(32, Tool::Line, {60, 60}, {160, 60})});
        QVERIFY(scene.editor.show());
        scene.drag({110, 60}, {130, 90});
        QCOMPARE(scene.recorder.kinds, std::vector<int>{kEditCommit});
        const Annotation& moved = scene.content().annotations.front();
        QCOMPARE(moved.points.front().x, 80.0);
        QCOMPARE(moved.points.front().y, 90.0);
        QCOMPARE(moved.points.back().x, 180.0);
        QCOMPARE(moved.points.back().y, 90.0);
        QCOMPARE(EditorProbe::selectedId(*scene.editor.get()), std::optional<std::uint64_t>(32));
        QCOMPARE(scene.editor->tool, Tool::Line);
    }

    // Tries both kinds of gesture against an owner that refuses: drawing a new ellipse and
    // changing an existing rectangle. Each sends one request and leaves neither a mark nor live
    // content behind.
    void refusedGestureLeavesTheDocument() {
        Scene scene({markOf(33, Tool::Rectangle, {40, 40}, {90, 90})});
        scene.recorder.answer = EditResult::Refused;
        QVERIFY(scene.editor.show());
        const Content before = scene.content();
        const std::uint64_t revision = scene.editor->session->document->revision;
        scene.editor->setTool(Tool::Ellipse);
        scene.drag({150, 60}, {250, 150});
        scene.editor->setTool(Tool::None);
        // (65, 40) is the middle of the rectangle's top edge, so this drag acts on the existing
        // mark and does not draw a new one.
        scene.drag({65, 40}, {165, 120});
        QCOMPARE(scene.recorder.kinds, (std::vector<int>{kEditCommit, kEditCommit}));
        QCOMPARE(scene.editor->session->document->revision, revision);
        QCOMPARE(scene.content().annotations.size(), std::size_t(1));
        QVERIFY(scene.content().annotations.front().points == before.annotations.front().points);
        QVERIFY(!EditorProbe::liveContent(*scene.editor.get()));
    }

    // The double click at the marker's centre selects it and asks for the number editor once,
    // although the gesture contains more than one press. The displayed number is the marker's own
    // 1, not the document's next number 2, and the text size equals its diameter of 32.
    void doubleClickOnAMarkerEditsItsNumber() {
        Scene scene({markOf(34, Tool::NumberedMarker, {80, 80}, {112, 112})}, 2);
        int asked = 0;
        scene.editor->onEditNumber = [&](ui::Editor*) { ++asked; };
        QVERIFY(scene.editor.show());
        QTest::mouseDClick(scene.editor.get(), Qt::LeftButton, {}, {96, 96});
        QCOMPARE(asked, 1);
        QVERIFY(scene.editor->numberSelected());
        QCOMPARE(scene.editor->displayNumber(), 1);
        QCOMPARE(scene.editor->style.textSize, 32.0);
    }
};

QTEST_MAIN(EditorGesturesTest)
#include "tst_editor_gestures.moc"
