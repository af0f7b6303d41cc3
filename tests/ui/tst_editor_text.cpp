// In-place text entry: where the frame lands on several screens, input-method composition,
// the deferred commit on focus loss, the whitespace and re-edit rules, refused commits and
// changes, and the bytes of closed frames.

#define QTEST_QPA_MOUSE_HANDLING

#include "editor_fixture.h"
#include "testkit/offscreen_screens.h"

#include "document/renderer.h"
#include "ui/editor_handles.h"
#include "ui/surface.h"
#include "ui/text_input.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

using namespace sorvani;
using namespace sorvani::testing;
using sorvani::ui::EditorProbe;

namespace {

// The two screens sit side by side and differ in size, so clamping to the wrong one gives
// different numbers. QRect's right() and bottom() name the last pixel inside, not the edge beyond
// it: 799 and 599 here, 1799 and 699 on the second screen.
const QRect kFirstScreen(0, 0, 800, 600);
const QRect kSecondScreen(800, 0, 1000, 700);
constexpr Rect kSelection{20, 20, 260, 160};

// Capture editor on a 300 by 200 image, with each commit going to the recorder and each message to
// a list. A test sets recorder.answer to decide whether later commits are applied or refused.
struct Scene {
    EditorHandle editor;
    EditRecorder recorder;
    QStringList messages;

    explicit Scene(std::vector<Annotation> marks = {})
        : editor(sessionWith(std::move(marks)), true, {300, 200}) {
        recorder.install(editor.get());
        editor->onMessage = [this](const QString& text) { messages << text; };
    }

    static std::shared_ptr<ui::Session> sessionWith(std::vector<Annotation> marks) {
        auto session = makeSession({300, 200}, 1.0, kSelection);
        // Written straight into the document before the editor exists, so starting marks never
        // show up in the recorder as commits.
        session->document->current.annotations = std::move(marks);
        return session;
    }

    const Content& content() const { return editor->session->document->current; }
    ui::TextInput* input() const { return editor->textInput.data(); }
    // Looks the frame up by object name and gives null when there is none. Use it while a single
    // frame exists: a closed frame remains a child of the editor until its deferred deletion runs,
    // so the lookup could find that one instead.
    ui::Surface* frame() const {
        return editor->findChild<ui::Surface*>(QStringLiteral("sorvani-text-frame"));
    }

    // The move puts the editor wholly on the first screen, where a click at (100, 100) falls on
    // global (140, 140), far enough from the edges that the input is not pushed aside.
    bool show() {
        if (!editor.show())
            return false;
        editor->move(40, 40);
        return true;
    }

    // Opens a new text where the text tool clicks.
    bool openAt(QPoint at) {
        // Returns a bool rather than checking here, because QVERIFY leaves only the function it
        // stands in; the caller has to wrap this call to stop the test.
        editor->setTool(Tool::Text);
        QTest::mouseClick(editor.get(), Qt::LeftButton, {}, at);
        return input() != nullptr;
    }

    // Sends one input-method event synchronously, so its effect is visible on return. Preedit text
    // alone starts or continues a composition; an empty preedit with a commit string ends it and
    // inserts the string. The input must be open, since the event goes to it directly.
    void compose(const QString& preedit, const QString& commit = {}) {
        QInputMethodEvent event(preedit, {});
        if (!commit.isEmpty())
            event.setCommitString(commit);
        QApplication::sendEvent(input(), &event);
    }
};

// Builds a stored text mark whose two points are the top left and bottom right of the measured
// text. The box uses the default text size, so a caller that changes textSize afterwards keeps
// points that match the old size until a commit measures again.
Annotation textMark(std::uint64_t id, const QString& text, Point at) {
    Annotation mark;
    mark.id = id;
    mark.type = Tool::Text;
    mark.style = defaultStyle(Tool::Text);
    mark.text = text.toStdString();
    // The number and the scale of 1.5 are there to be recognised later: a re-edit has to carry
    // both over, while a newly typed mark gets scale 1.0.
    mark.number = 7;
    mark.scale = 1.5;
    const Rect box = rendering::measureText(text, QPointF(at.x, at.y), mark.style.textSize);
    mark.points = {{box.x, box.y}, {box.x + box.width, box.y + box.height}};
    return mark;
}

// A window that takes the focus away, as another application or a message would.
struct OtherWindow {
    QLineEdit field;
    // The field has no parent, so it is a window of its own. It must be shown before it can be
    // activated, and the focus reason is the one Qt gives for a window switch.
    void takeFocus() {
        field.show();
        field.activateWindow();
        field.setFocus(Qt::ActiveWindowFocusReason);
    }
};

} // namespace

class EditorTextTest : public QObject {
    Q_OBJECT

private slots:
    void frameIsClampedToTheEditorsScreen_data() {
        QTest::addColumn<int>("screen");
        QTest::addColumn<QPoint>("editorAt");
        QTest::addColumn<QPoint>("click");
        QTest::addColumn<QPoint>("inputAt");
        // The input is 260 by 124 and keeps 8 pixels from the left and top edges. At the far edges
        // 268 is 260 + 8 and 132 is 124 + 8, both taken from the last pixel.
        const QRect a = kSecondScreen;
        QTest::newRow("inside") << 1 << QPoint(900, 100) << QPoint(100, 100) << QPoint(1000, 200);
        // The click falls on global x 760 + 30 = 790, which is off the second screen, so the input
        // moves to 808. Its y of 200 needs no change.
        QTest::newRow("left") << 1 << QPoint(760, 100) << QPoint(30, 100)
                              << QPoint(a.left() + 8, 200);
        // Here y is -40 + 30 = -10 and becomes 8, while x stays at 1000: each axis is clamped by
        // itself.
        QTest::newRow("top") << 1 << QPoint(900, -40) << QPoint(100, 30) << QPoint(1000, 8);
        // The click at (1850, 750) lies beyond both edges, so the input goes to (1799 - 268, 699 -
        // 132) = (1531, 567).
        QTest::newRow("bottom right") << 1 << QPoint(1600, 600) << QPoint(250, 150)
                                      << QPoint(a.right() - 268, a.bottom() - 132);
        // The point lies on the second screen; the editor's own screen decides.
        QTest::newRow("own screen") << 0 << QPoint(600, 500) << QPoint(250, 150)
                                    << QPoint(kFirstScreen.right() - 268,
                                              kFirstScreen.bottom() - 132);
    }
    void frameIsClampedToTheEditorsScreen() {
        QFETCH(int, screen);
        QFETCH(QPoint, editorAt);
        QFETCH(QPoint, click);
        QFETCH(QPoint, inputAt);
        Scene scene;
        // Assigned before showing, since some rows place the editor partly or wholly over the
        // other screen. The comparison after the move makes sure the assignment held; otherwise
        // the row would test a different clamp.
        scene.editor->setScreen(QGuiApplication::screens().at(screen));
        QVERIFY(scene.editor.show());
        scene.editor->move(editorAt);
        QCOMPARE(scene.editor->screen(), QGuiApplication::screens().at(screen));
        QVERIFY(scene.openAt(click));
        QVERIFY(scene.frame()->isVisible());
        // The frame reaches 32 pixels past the input on each side, hence 260 + 64 and 124 + 64.
        // Only the input is clamped: in the "left" row the input starts at 808 but the frame at
        // 776, outside the screen.
        QCOMPARE(scene.frame()->geometry(), QRect(inputAt - QPoint(32, 32), QSize(324, 188)));
        QCOMPARE(scene.input()->mapToGlobal(QPoint(0, 0)), inputAt);
        QCOMPARE(scene.input()->size(), QSize(260, 124));
        QVERIFY(scene.frame()->property("sorvaniCaptureExcluded").toBool());
    }

    void compositionBlocksCommitAndCancel() {
        Scene scene;
        QVERIFY(scene.show());
        QVERIFY(scene.openAt({100, 100}));
        // Preedit text is not yet part of the input's document, so a commit now would lose or
        // split the word being composed.
        scene.compose(QStringLiteral("zhong"));
        QVERIFY(scene.editor->isComposing());
        QVERIFY(!scene.editor->commitText());
        QTest::keyClick(scene.input(), Qt::Key_Escape); // belongs to the input method
        QVERIFY(scene.input());
        QVERIFY(scene.recorder.kinds.empty());

        // One event both ends the composition and inserts the character, after which Escape
        // reaches the editor's own handling again.
        scene.compose({}, QStringLiteral("中"));
        QVERIFY(!scene.editor->isComposing());
        QCOMPARE(scene.input()->toPlainText(), QStringLiteral("中"));
        QTest::keyClick(scene.input(), Qt::Key_Escape); // now it cancels
        QVERIFY(!scene.editor->textInput);
        QVERIFY(scene.content().annotations.empty());
        // Cancelling hands the focus back to the editor, so a second Escape acts on the editor and
        // asks to exit. Without this the keyboard would be left with nowhere to go.
        QVERIFY(scene.editor->hasFocus());
        int exits = 0;
        scene.editor->onAction = [&](ui::Editor*, ui::Action action) {
            exits += action == ui::Action::Exit;
        };
        QTest::keyClick(scene.editor.get(), Qt::Key_Escape);
        QCOMPARE(exits, 1);
    }

    void focusLossCommitsOneTurnLater() {
        Scene scene;
        OtherWindow other;
        QVERIFY(scene.show());
        QVERIFY(scene.openAt({100, 100}));
        // The frame has to be active first; otherwise taking the focus away would be no focus loss
        // and nothing would be scheduled.
        QVERIFY(QTest::qWaitForWindowActive(scene.frame()));
        QTest::keyClicks(scene.input(), QStringLiteral("hello"));

        // Focus that comes back before the next turn keeps the input open.
        other.takeFocus();
        scene.frame()->activateWindow();
        scene.input()->setFocus();
        // Two passes give a deferred commit every chance to run, so the open input shows that it
        // looked at the focus again before acting.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QVERIFY(scene.input());
        QVERIFY(scene.recorder.kinds.empty());

        other.takeFocus();
        QVERIFY(scene.input()); // not inside the focus change itself
        QTRY_VERIFY(!scene.editor->textInput);
        // Comparing the whole list also rules out a second commit for the same focus loss.
        QCOMPARE(scene.recorder.kinds, std::vector<int>{kEditCommit});
        QCOMPARE(scene.content().annotations.size(), std::size_t(1));
        QCOMPARE(scene.content().annotations.front().text, std::string("hello"));
    }

    void commitRules_data() {
        QTest::addColumn<bool>("reEdit");
        QTest::addColumn<QString>("typed");
        // Counts start from the two marks the test puts in: 2 for nothing added, 1 for a deletion,
        // 3 for an addition and 2 again for a replacement. An empty "stored" means that no text
        // mark should result.
        QTest::addColumn<int>("marks");
        QTest::addColumn<QString>("stored");
        QTest::newRow("blank new text adds nothing") << false << "  \n\t " << 2 << QString();
        QTest::newRow("blank re-edit deletes the mark") << true << " \n " << 1 << QString();
        QTest::newRow("padding stays in a new mark") << false << " hi \n" << 3 << " hi \n";
        QTest::newRow("re-edit keeps its place") << true << "two\nlines" << 2 << "two\nlines";
    }
    void commitRules() {
        QFETCH(bool, reEdit);
        QFETCH(QString, typed);
        QFETCH(int, marks);
        QFETCH(QString, stored);
        Annotation edited = textMark(501, QStringLiteral("old"), {60, 60});
        // Differs from the size the box was measured with, so the stored points are out of date
        // and the later box check passes only if the commit measures again.
        edited.style.textSize = 40;
        Annotation above = markOf(502, Tool::Rectangle, {200, 120}, {260, 170});
        // A second mark after the text shows whether a re-edit keeps its position in the list or
        // moves to the end.
        Scene scene({edited, above});
        QVERIFY(scene.show());
        if (reEdit) {
            const QPoint inside = EditorProbe::widgetPoint(*scene.editor.get(), {70, 75}).toPoint();
            QTest::mouseDClick(scene.editor.get(), Qt::LeftButton, {}, inside);
            QVERIFY(scene.input());
            QCOMPARE(scene.input()->toPlainText(), QStringLiteral("old"));
            // Opening a re-edit loads the mark's style into the editor, which is why the blank
            // rows below check that the preset comes back.
            QCOMPARE(scene.editor->style.textSize, 40.0);
            // Selecting the old text makes the insertion replace it; a new input starts empty and
            // needs no selection.
            scene.input()->selectAll();
        } else {
            QVERIFY(scene.openAt({150, 60}));
        }
        // Inserted directly rather than typed, so the newlines and the tab arrive as plain
        // characters.
        scene.input()->insertPlainText(typed);
        QVERIFY(scene.editor->commitText());
        QVERIFY(!scene.editor->textInput);

        const auto& list = scene.content().annotations;
        QCOMPARE(int(list.size()), marks);
        // Blank text still counts as a successful commit and closes the input. Nothing stays
        // selected, and the 40 loaded by a re-edit gives way to the preset size.
        if (stored.isEmpty()) {
            QVERIFY(!EditorProbe::selectedId(*scene.editor.get()));
            QCOMPARE(scene.editor->style.textSize, scene.editor->session->presets[7].textSize);
            QCOMPARE(list.back().id, above.id);
            return;
        }
        const Annotation& mark = reEdit ? list.front() : list.back();
        QCOMPARE(mark.text, stored.toStdString());
        QCOMPARE(EditorProbe::selectedId(*scene.editor.get()), std::optional(mark.id));
        // Measured from the mark's own first point, so the check covers the extent and leaves the
        // position to the comparisons below.
        const Rect box = rendering::measureText(stored, QPointF(mark.points.front().x,
                                                                mark.points.front().y),
                                                mark.style.textSize);
        QCOMPARE(mark.points.size(), std::size_t(2));
        QCOMPARE(mark.points.back().x, box.x + box.width);
        QCOMPARE(mark.points.back().y, box.y + box.height);
        if (reEdit) {
            QCOMPARE(mark.id, edited.id);
            QCOMPARE(mark.number, edited.number);
            QCOMPARE(mark.scale, edited.scale);
            QCOMPARE(mark.style.textSize, 40.0);
            QVERIFY(mark.points.front() == edited.points.front());
            QCOMPARE(list.back().id, above.id);
        } else {
            QVERIFY(mark.id != edited.id && mark.id != above.id);
            QCOMPARE(mark.scale, 1.0);
        }
    }

    void styleFollowsTheEditorWhileOpen() {
        Scene scene({textMark(601, QStringLiteral("kept"), {60, 60})});
        scene.editor->resize(600, 400); // display scale 2
        QVERIFY(scene.show());
        // At scale 2 this click is image point (200, 150), well away from the existing mark, so it
        // opens a new text rather than a re-edit.
        QVERIFY(scene.openAt({400, 300}));
        Style changed = scene.editor->style;
        changed.textSize = 30;
        changed.color = {1, 0, 0, 1};
        changed.background = Color{0, 0, 1, 0.5};
        QVERIFY(scene.editor->setStyle(changed, false));
        // The on-screen font follows the display scale: 30 in the image times 2 is 60 pixels.
        QCOMPARE(scene.input()->font().pixelSize(), 60);
        QCOMPARE(scene.input()->palette().color(QPalette::Text), QColor(Qt::red));
        QVERIFY(scene.input()->styleSheet().contains(QStringLiteral("background:rgba(0,0,255,")));
        // While a new text is open, a style change is also kept as the preset. The re-edit below
        // must leave this value at 30 although its mark goes to 50.
        QCOMPARE(scene.editor->session->presets[7].textSize, 30.0);
        QTest::keyClick(scene.input(), Qt::Key_Escape);

        // A re-edit restyles its mark only.
        const QPoint onMark = EditorProbe::widgetPoint(*scene.editor.get(), {65, 70}).toPoint();
        QTest::mouseDClick(scene.editor.get(), Qt::LeftButton, {}, onMark);
        QVERIFY(scene.input());
        changed.textSize = 50;
        QVERIFY(scene.editor->setStyle(changed, false));
        QCOMPARE(scene.editor->session->presets[7].textSize, 30.0);
        QVERIFY(scene.editor->commitText());
        QCOMPARE(scene.content().annotations.front().style.textSize, 50.0);
    }

    void refusedCommitKeepsTheTextAndReportsOnce() {
        Scene scene;
        OtherWindow other;
        OtherWindow report;
        // The report opens a window of its own a turn later, as the error dialog does.
        scene.editor->onMessage = [&](const QString& text) {
            scene.messages << text;
            // The field is the timer's context object, so the call is dropped if the field is
            // destroyed first; the lambda refers to it by reference.
            QTimer::singleShot(0, &report.field, [&] { report.takeFocus(); });
        };
        QVERIFY(scene.show());
        QVERIFY(scene.openAt({100, 100}));
        QVERIFY(QTest::qWaitForWindowActive(scene.frame()));
        QTest::keyClicks(scene.input(), QStringLiteral("kept"));
        scene.recorder.answer = EditResult::Refused;

        // Starts the chain under test: the focus loss leads to a refused commit, the message opens
        // the report, and the report takes the focus again. If that last step retried the commit,
        // messages would follow one another without end.
        other.takeFocus();
        QTRY_COMPARE(scene.messages.size(), 1);
        QTRY_VERIFY(report.field.hasFocus());
        // Time for a wrongly repeated commit to run before the count is checked again.
        QTest::qWait(50);
        QCOMPARE(scene.messages.size(), 1);
        QCOMPARE(scene.messages.front(), ui::editResourcesShort());
        QVERIFY(scene.input());
        QVERIFY(!scene.frame()->isActiveWindow());

        // An explicit commit refocuses the input; the report taking the focus again stays quiet.
        QVERIFY(!scene.editor->commitText());
        QCOMPARE(scene.messages.size(), 2);
        QTRY_VERIFY(report.field.hasFocus());
        QTest::qWait(50);
        QCOMPARE(scene.messages.size(), 2);
        QCOMPARE(scene.input()->toPlainText(), QStringLiteral("kept"));

        // The same text commits once the answer changes, so the refusals neither altered nor
        // closed it.
        scene.recorder.answer = EditResult::Applied;
        QVERIFY(scene.editor->commitText());
        QCOMPARE(scene.content().annotations.size(), std::size_t(1));
        QCOMPARE(scene.content().annotations.front().text, std::string("kept"));
    }

    void refusedChangesNeverReachTheText() {
        Scene scene;
        std::vector<long long> asked;
        // 64 MiB, or 67,108,864 bytes. Tests lower and restore it through the reference the
        // callback holds.
        long long allowed = 64LL << 20;
        scene.editor->reserveAvailable = [&](long long bytes) {
            asked.push_back(bytes);
            return bytes <= allowed;
        };
        QVERIFY(scene.show());
        QVERIFY(scene.openAt({100, 100}));
        QTest::keyClicks(scene.input(), QStringLiteral("ab"));
        const unsigned long long before = scene.editor->workingBytes();

        const QString huge(10 * 1000 * 1000, QLatin1Char('x'));
        QGuiApplication::clipboard()->setText(huge);
        // Drops requests made while opening and typing, so the list holds just what the paste asks
        // for.
        asked.clear();
        QTest::keyClick(scene.input(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(scene.input()->toPlainText(), QStringLiteral("ab"));
        // The paste asks once, before inserting: 256 + 16 × 10,000,000 = 160,000,256 bytes, above
        // the limit.
        QCOMPARE(asked, std::vector<long long>{256 + 16LL * huge.size()});
        QCOMPARE(scene.messages, QStringList{ui::editResourcesShort()});
        QCOMPARE(scene.editor->workingBytes(), before);

        // A change that fits is admitted and counted.
        QGuiApplication::clipboard()->setText(QStringLiteral("cd"));
        QTest::keyClick(scene.input(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(scene.input()->toPlainText(), QStringLiteral("abcd"));
        // Two characters add 256 + 32 = 288 bytes. The refused paste before it added nothing, so
        // "before" is still the right base.
        QCOMPARE(scene.editor->workingBytes(), before + 256 + 16 * 2);

        // Typed and composed text is admitted too.
        allowed = 0;
        // A letter, a line break and an input-method commit take different routes into the text.
        // Each is refused and reported, bringing the single message from the paste to 4.
        QTest::keyClick(scene.input(), Qt::Key_E);
        QTest::keyClick(scene.input(), Qt::Key_Return);
        scene.compose({}, QStringLiteral("中"));
        QCOMPARE(scene.input()->toPlainText(), QStringLiteral("abcd"));
        QCOMPARE(scene.messages.size(), 4);

        allowed = 64LL << 20;
        QVERIFY(scene.editor->commitText());
        QCOMPARE(scene.content().annotations.back().text, std::string("abcd"));
    }

    void closingWithOpenText_data() {
        QTest::addColumn<bool>("capture");
        QTest::newRow("capture whose text is refused stays") << true;
        QTest::newRow("pin discards the text") << false;
    }
    void closingWithOpenText() {
        QFETCH(bool, capture);
        EditorHandle editor(makeSession({300, 200}, 1.0, kSelection), capture, {300, 200});
        EditRecorder recorder;
        recorder.answer = EditResult::Refused;
        recorder.install(editor.get());
        QVERIFY(editor.show());
        editor->setEditing(true);
        editor->setTool(Tool::Text);
        QTest::mouseClick(editor.get(), Qt::LeftButton, {}, {100, 100});
        QVERIFY(editor->textInput);
        QTest::keyClicks(editor->textInput.data(), QStringLiteral("draft"));
        editor->close();
        // A closed editor may be gone or merely hidden, so the pointer is tested before its
        // visibility. Only the capture row expects it to remain on screen.
        QCOMPARE(editor.get() != nullptr && editor->isVisible(), capture);
        // The recorder notes refused attempts too: the capture tries to commit once before giving
        // up on closing, the pin never tries.
        QCOMPARE(recorder.kinds.size(), std::size_t(capture ? 1 : 0));
        if (capture)
            QVERIFY(editor->textInput);
        QVERIFY(editor->session->document->current.annotations.empty());
    }

    void frameFollowsFreezeHideAndBusy() {
        Scene scene;
        QVERIFY(scene.show());
        QVERIFY(scene.openAt({100, 100}));
        // Kept across every step, so it must be the same frame that is hidden and shown again, not
        // a new one.
        ui::Surface* frame = scene.frame();
        scene.editor->setCaptureFreeze(true);
        QVERIFY(!frame->isVisible());
        scene.editor->setCaptureFreeze(false);
        QVERIFY(frame->isVisible());
        scene.editor->setBusy(true);
        QVERIFY(scene.input()->isReadOnly());
        scene.editor->setBusy(false);
        QVERIFY(!scene.input()->isReadOnly());
        scene.editor->hide();
        QVERIFY(!frame->isVisible());
        scene.editor->show();
        QVERIFY(frame->isVisible());
        QVERIFY(scene.input());
    }

    void closedFramesCountUntilDestroyed() {
        Scene scene;
        QVERIFY(scene.show());
        QTest::qWait(20);
        const unsigned long long base = scene.editor->workingBytes();
        constexpr int kCycles = 25;
        for (int cycle = 1; cycle <= kCycles; ++cycle) {
            QVERIFY(scene.openAt({100, 100}));
            // An empty document holds one character, its closing paragraph.
            QCOMPARE(scene.editor->workingBytes(), base + cycle * 4112ULL);
            QTest::keyClick(scene.input(), Qt::Key_Escape);
            // Escape closes the input but its frame still occupies memory until it is deleted, so
            // the total must not drop yet.
            QCOMPARE(scene.editor->workingBytes(), base + cycle * 4112ULL);
        }
        QCOMPARE(scene.editor->findChildren<ui::Surface*>().size(), kCycles);
        // Deferred deletions are delivered by explicit request here, which lets the test compare
        // the bytes just before and just after.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(scene.editor->findChildren<ui::Surface*>().isEmpty());
        QCOMPARE(scene.editor->workingBytes(), base);

        // An editor that goes while closed frames wait for deletion takes them along.
        QVERIFY(scene.openAt({100, 100}));
        QVERIFY(scene.editor->commitText());
        // Deleting the editor destroys its child frame while that frame's own deletion is still
        // queued. Delivering the queue afterwards must not touch it a second time.
        delete scene.editor.get();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

// Written out instead of using QTEST_MAIN because the screens must be set up before QApplication
// starts the platform plugin. The directory is declared first so that it outlives the application,
// and a failed setup ends the run before any test.
int main(int argc, char** argv) {
    QTemporaryDir directory;
    if (!useOffscreenScreens(directory, {{kFirstScreen, 1.0}, {kSecondScreen, 1.0}}))
        return 1;
    QApplication application(argc, argv);
    EditorTextTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_editor_text.moc"
