// The editor's background preview on a worker pool the test holds shut: stale results, the one
// extra render a burst costs, no-op requests, budget refusals, a close during a render, the
// render-failure message, and the bytes the editor reports.

#define QTEST_QPA_MOUSE_HANDLING

#include "editor_fixture.h"

#include <QSemaphore>
#include <QThreadPool>
#include <QtTest>

using namespace sorvani;
using namespace sorvani::testing;
using sorvani::ui::EditorProbe;
using sorvani::ui::GestureKind;

namespace {

const QString kRenderFailed =
    QStringLiteral("标注预览所需资源不足或超出支持范围；原图片和已提交标注已保留。");

// One worker that runs nothing while shut.
struct Gate {
    QThreadPool pool;
    QSemaphore opened;

    Gate() { pool.setMaxThreadCount(1); }
    ~Gate() {
        opened.release(1000);
        pool.waitForDone();
    }
    void shut() {
        pool.start([this] { opened.acquire(); });
    }
    void open() { opened.release(); }
};

struct Scene {
    Gate gate; // outlives the editor and its last task
    QPointer<ui::Editor> editor;
    EditRecorder recorder;
    QStringList messages;
    int finishes = 0;
    std::vector<std::optional<std::uint64_t>> adopted; // previewRevision after each finish

    explicit Scene(bool capture = false) {
        const Rect selection = capture ? Rect{20, 20, 260, 160} : Rect{0, 0, 300, 200};
        editor = new ui::Editor(makeSession({300, 200}, 1.0, selection), capture, &gate.pool);
        editor->resize(300, 200);
        recorder.install(editor);
        editor->onMessage = [this](const QString& text) { messages << text; };
        // Connected after the editor's own handler, so it sees what that handler left.
        QObject::connect(&EditorProbe::previewWatcher(*editor), &QFutureWatcher<QImage>::finished,
                         editor, [this] {
                             ++finishes;
                             adopted.push_back(EditorProbe::previewRevision(*editor));
                         });
    }
    ~Scene() { delete editor.data(); }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    std::uint64_t revision() const { return editor->session->document->revision; }
    bool previewShown() const {
        return EditorProbe::previewRevision(*editor) == std::optional(revision()) &&
               !EditorProbe::previewImage(*editor).isNull();
    }
    // Lets queued finishes and zero-delay calls run.
    static void settle() {
        for (int round = 0; round < 5; ++round)
            QTest::qWait(10);
    }
};

} // namespace

class EditorPreviewTest : public QObject {
    Q_OBJECT

private slots:
    void previewOfTheCurrentRevision() {
        Scene scene;
        scene.editor->show();
        scene.editor->requestPreview();
        QTRY_COMPARE(scene.finishes, 1);
        QVERIFY(scene.previewShown());
        const QImage& image = EditorProbe::previewImage(*scene.editor);
        QCOMPARE(image.size(), QSize(300, 200));
        QCOMPARE(image.pixel(150, 100), scene.editor->session->source.pixel(150, 100));
    }

    // A burst of commits during a render: the first result is dropped, one more render runs.
    void burstCostsOneExtraRender() {
        Scene scene;
        scene.editor->show();
        scene.gate.shut();
        QVERIFY(scene.editor->setNextNumber(2));
        QVERIFY(scene.editor->setNextNumber(3));
        QVERIFY(scene.editor->setNextNumber(4));
        scene.editor->requestPreview();
        scene.gate.open();
        QTRY_COMPARE(scene.finishes, 2);
        Scene::settle();
        QCOMPARE(scene.finishes, 2);
        const std::vector<std::optional<std::uint64_t>> expected{std::nullopt, scene.revision()};
        QCOMPARE(scene.adopted, expected);
        QVERIFY(scene.previewShown());
    }

    // A request while the running render already shows the current revision is no extra work.
    void requestDuringACurrentRenderAddsNone() {
        Scene scene;
        scene.editor->show();
        scene.gate.shut();
        QVERIFY(scene.editor->setNextNumber(2));
        scene.editor->requestPreview();
        scene.gate.open();
        QTRY_COMPARE(scene.finishes, 1);
        Scene::settle();
        QCOMPARE(scene.finishes, 1);
        QVERIFY(scene.previewShown());
    }

    // Each no-op gesture asks again; neither a render nor a refusal may cost the preview.
    void currentPreviewSurvivesRequests() {
        Scene scene;
        scene.editor->show();
        scene.editor->requestPreview();
        QTRY_COMPARE(scene.finishes, 1);
        const qint64 key = EditorProbe::previewImage(*scene.editor).cacheKey();
        int asked = 0;
        scene.editor->reserveAvailable = [&](long long) {
            ++asked;
            return false;
        };
        scene.editor->requestPreview();
        scene.editor->refresh();
        Scene::settle();
        QCOMPARE(scene.finishes, 1);
        QCOMPARE(asked, 0);
        QVERIFY(scene.previewShown());
        QCOMPARE(EditorProbe::previewImage(*scene.editor).cacheKey(), key);
    }

    void refusedEstimateDropsAStalePreview() {
        Scene scene;
        scene.editor->show();
        const unsigned long long bare = scene.editor->workingBytes();
        scene.editor->requestPreview();
        QTRY_COMPARE(scene.finishes, 1);
        long long asked = 0;
        scene.editor->reserveAvailable = [&](long long bytes) {
            asked = bytes;
            return false;
        };
        QVERIFY(scene.editor->setNextNumber(2));
        Scene::settle();
        QCOMPARE(scene.finishes, 1);
        QVERIFY(asked >= 2 * scene.editor->session->source.sizeInBytes());
        QVERIFY(EditorProbe::previewImage(*scene.editor).isNull());
        QVERIFY(!EditorProbe::previewRevision(*scene.editor));
        QVERIFY(scene.messages.isEmpty());
        // The future still holds the old image, which now counts as held beside no preview.
        const qsizetype held = 300 * 200 * 4;
        QVERIFY(scene.editor->workingBytes() >= bare + held);
        QVERIFY(scene.editor->workingBytes() < bare + 2 * held);
    }

    void workingBytesFollowTheRender() {
        Scene scene;
        scene.editor->show();
        const unsigned long long bare = scene.editor->workingBytes();
        const unsigned long long source =
            static_cast<unsigned long long>(scene.editor->session->source.sizeInBytes());
        scene.gate.shut();
        scene.editor->requestPreview();
        QVERIFY(scene.editor->workingBytes() >= bare + 2 * source);
        scene.gate.open();
        QTRY_COMPARE(scene.finishes, 1);
        const auto image =
            static_cast<unsigned long long>(EditorProbe::previewImage(*scene.editor).sizeInBytes());
        QCOMPARE(scene.editor->workingBytes(), bare + image);
    }

    // The owner agreed once; the finish must close without asking again or leave a hidden window.
    void closeDuringARenderWaitsForIt() {
        Scene scene;
        scene.editor->show();
        int asked = 0;
        int closed = 0;
        scene.editor->canClose = [&](ui::Editor*) { return asked++ == 0; };
        scene.editor->onClosed = [&](ui::Editor*) { ++closed; };
        scene.gate.shut();
        scene.editor->requestPreview();
        scene.editor->close();
        QVERIFY(scene.editor);
        QVERIFY(!scene.editor->isVisible());
        QVERIFY(scene.editor->closing);
        QCOMPARE(closed, 0);
        scene.gate.open();
        QTRY_VERIFY(scene.editor.isNull());
        QCOMPARE(asked, 1);
        QCOMPARE(closed, 1);
    }

    void failureMessageOncePerRevision() {
        Scene scene;
        scene.editor->show();
        EditorProbe::reportRenderFailure(*scene.editor);
        EditorProbe::reportRenderFailure(*scene.editor);
        QVERIFY(scene.messages.isEmpty()); // after the current event, not inside it
        Scene::settle();
        QCOMPARE(scene.messages, QStringList{kRenderFailed});
        EditorProbe::reportRenderFailure(*scene.editor);
        Scene::settle();
        QCOMPARE(scene.messages.size(), 1);

        // An adopted preview lets the same revision report again.
        scene.editor->requestPreview();
        QTRY_COMPARE(scene.finishes, 1);
        EditorProbe::reportRenderFailure(*scene.editor);
        Scene::settle();
        QCOMPARE(scene.messages.size(), 2);

        // So does another revision.
        scene.gate.shut();
        QVERIFY(scene.editor->setNextNumber(2));
        EditorProbe::reportRenderFailure(*scene.editor);
        Scene::settle();
        QCOMPARE(scene.messages.size(), 3);
        scene.gate.open();
    }

    void failingGestureIsCancelledOnce() {
        Scene scene;
        scene.editor->show();
        QVERIFY(QTest::qWaitForWindowExposed(scene.editor.data()));
        scene.editor->setEditing(true);
        scene.editor->setTool(Tool::Rectangle);
        QTest::mouseMove(scene.editor.data(), {40, 40});
        QTest::mousePress(scene.editor.data(), Qt::LeftButton, {}, {40, 40});
        QTest::mouseMove(scene.editor.data(), {120, 90});
        QCOMPARE(EditorProbe::gesture(*scene.editor), GestureKind::NewMark);
        EditorProbe::reportRenderFailure(*scene.editor);
        EditorProbe::reportRenderFailure(*scene.editor);
        QCOMPARE(EditorProbe::gesture(*scene.editor), GestureKind::NewMark);
        Scene::settle();
        QCOMPARE(EditorProbe::gesture(*scene.editor), GestureKind::None);
        QCOMPARE(scene.messages, QStringList{kRenderFailed});
        QTest::mouseRelease(scene.editor.data(), Qt::LeftButton, {}, {120, 90});
        QVERIFY(scene.recorder.kinds.empty());
    }
};

QTEST_MAIN(EditorPreviewTest)
#include "tst_editor_preview.moc"
