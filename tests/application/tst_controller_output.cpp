// Copy, save and the colour copy through the controller, with fake clipboard writers.

#include "application/controller.h"

#include "application/utility_windows.h"
#include "fakes/fake_hotkey_registrar.h"
#include "support/controller_probe.h"
#include "support/private_data_root.h"
#include "support/run_test_classes.h"
#include "ui/editor.h"
#include "ui/error_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QImageReader>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

namespace sorvani::ui {

// A style preview the editor cannot commit (a stroke far beyond what it accepts), and a slider
// input the toolbar holds open.
struct EditorProbe {
    // The two settings work together: stylePreview gives the editor a preview to settle when an
    // output starts, and the width of 1e9 makes that settling fail. Either one alone would not
    // produce the refusal.
    static void holdUncommittablePreview(Editor& editor) {
        editor.tool = Tool::Rectangle;
        editor.style.width = 1e9;
        editor.stylePreview = true;
    }
};

struct ToolbarProbe {
    // A flush in progress lets the output pass its own flush with the slider still held.
    static void holdSliderInput(Toolbar& toolbar) {
        toolbar.styleInputActive = true;
        toolbar.flushing = true;
    }
    // Clears flushing alone and leaves styleInputActive set, so the checks that follow run on a
    // toolbar whose slider input is still marked as open.
    static void release(Toolbar& toolbar) { toolbar.flushing = false; }
};

} // namespace sorvani::ui

using namespace sorvani;
using namespace sorvani::application;
using sorvani::testing::FakeHotkeyRegistrar;
using sorvani::testing::FakeHotkeySystem;

namespace {

// Compared character for character with the toast, so a change of this wording in the controller
// has to be repeated here.
const QString finishInputText = QStringLiteral("请先完成当前输入或拖动。");

// Builds a session over an image of one colour, so a pixel of any crop has a known value wherever
// the selection lies. An all-zero selection stands for a region not chosen yet.
std::shared_ptr<ui::Session> session(QSize size, Rect selection) {
    // Counts up across the whole process, so two sessions inside one test, as in
    // secondOutputWaitsForTheFirst(), get different ids.
    static std::uint64_t nextId = 1;
    auto made = std::make_shared<ui::Session>();
    made->id = nextId++;
    made->source = QImage(size, QImage::Format_RGB32);
    made->source.fill(QColor(QStringLiteral("#3366CC")));
    made->document = std::make_shared<Document>(selection, Origin::ScreenCapture);
    return made;
}

// A controller with fake writers that count their calls, and one editor of its own.
struct OutputFixture {
    // Declared first because the probe is built from it. Members are destroyed in reverse order
    // after the destructor body has deleted the editor, so the controller outlives both.
    Controller controller{true, std::make_unique<FakeHotkeyRegistrar>(
                                    std::make_shared<FakeHotkeySystem>())};
    ControllerProbe probe{controller};
    QTemporaryDir folder;
    // Becomes null when a test or the controller deletes the editor first. The destructor then
    // deletes a null pointer, which does nothing, and verifyUnlocked() skips the busy check.
    QPointer<ui::Editor> editor;
    int imageWrites = 0;
    int textWrites = 0;
    QImage written;
    QString text;

    OutputFixture(bool capture, Rect selection) {
        // Both writers hold this, so the fixture must stay where it was built and not be copied or
        // moved. They return true to report a successful write, which sends the controller down
        // its success path.
        controller.clipboardImageWriter_ = [this](const QImage& image, QWidget*) {
            ++imageWrites;
            written = image;
            return true;
        };
        controller.clipboardTextWriter_ = [this](const QString& value) {
            ++textWrites;
            text = value;
            return true;
        };
        // The image is 64 x 48 and the editor is given the same size, so the two have matching
        // dimensions.
        auto shown = session(QSize(64, 48), selection);
        // Saved files land in the temporary folder, which is removed together with the fixture.
        shown->saveFolder = folder.path();
        editor = new ui::Editor(shown, capture, nullptr);
        editor->resize(64, 48);
        // The fixture makes the editor itself, so it also has to enter it in the controller's list
        // and mark it active. A capture editor is recorded as the current capture as well.
        probe.editors().push_back(editor);
        if (capture)
            probe.captureEditor() = editor;
        probe.activeEditor() = editor;
    }
    ~OutputFixture() { delete editor.data(); }

    // Checks what has to hold once an output has ended in whatever way: no owner, no bytes still
    // counted, a usable toolbar and no waiting requests. QVERIFY returns from this helper alone,
    // so a failure marks the test as failed but the caller carries on.
    void verifyUnlocked() {
        QVERIFY(!probe.outputRunning());
        QCOMPARE(probe.outputEditor(), nullptr);
        QCOMPARE(probe.outputBytes(), qint64(0));
        if (editor)
            QVERIFY(!editor->busy);
        QVERIFY(probe.toolbar().isEnabled());
        QVERIFY(probe.requests().empty());
    }
};

// Answers the next save dialog once it runs modally.
void answerSaveDialog(std::function<void(QFileDialog*)> answer) {
    // Has to be set up before output() is called, because the dialog appears during that work. The
    // timer looks every 5 ms for a modal file dialog and does nothing while there is none.
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // Stopped before the answer is given, since answering may process events and a further
        // tick would answer the same dialog again. Deletion is deferred because this code runs
        // inside the timer's own signal.
        timer->stop();
        timer->deleteLater();
        answer(dialog);
    });
    timer->start();
}

void chooseFilter(QFileDialog* dialog, int index) {
    // This is the object name inside Qt's own widget dialog. A native dialog has no such child,
    // and the check below would fail.
    auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    QVERIFY(types);
    // Setting the index from code does not emit the activated signals, which Qt keeps for a user's
    // choice. The dialog applies a filter on those signals, so they are emitted by hand.
    types->setCurrentIndex(index);
    emit types->activated(index);
    emit types->textActivated(types->itemText(index));
}

} // namespace

// Covers the start of an output: a refused one must leave nothing locked, and a running one must
// keep a second from starting.
class OutputLockTest : public QObject {
    Q_OBJECT
private slots:
    void refusedInputAbandonsTheOutput_data();
    void refusedInputAbandonsTheOutput();
    void secondOutputWaitsForTheFirst();
};

// The first flag picks the colour copy over the image copy, the second picks which side holds
// unfinished input. An empty toast text means that the controller shows none.
void OutputLockTest::refusedInputAbandonsTheOutput_data() {
    QTest::addColumn<bool>("colour");
    QTest::addColumn<bool>("toolbarRefuses");
    QTest::addColumn<QString>("toast");
    // A copy settles the editor's input (text, then the style preview) before it locks: the
    // editor reports that refusal itself and the copy stops without a toast of its own.
    QTest::newRow("copy, editor refuses") << false << false << QString();
    QTest::newRow("copy, toolbar refuses") << false << true << finishInputText;
    QTest::newRow("colour copy, editor refuses") << true << false << finishInputText;
    QTest::newRow("colour copy, toolbar refuses") << true << true << finishInputText;
}

void OutputLockTest::refusedInputAbandonsTheOutput() {
    QFETCH(bool, colour);
    QFETCH(bool, toolbarRefuses);
    QFETCH(QString, toast);
    // The colour copy works only before a region is chosen.
    OutputFixture fixture(colour, colour ? Rect{0, 0, 0, 0} : Rect{4, 4, 20, 10});
    // Each row blocks one side and leaves the other ready, so the refusal can be traced to the
    // toolbar or to the editor.
    if (toolbarRefuses)
        ui::ToolbarProbe::holdSliderInput(fixture.probe.toolbar());
    else
        ui::EditorProbe::holdUncommittablePreview(*fixture.editor);
    if (colour)
        fixture.controller.copyColor(fixture.editor, QStringLiteral("#3366CC"));
    else
        fixture.controller.output(fixture.editor, false, QStringLiteral("keyboard"));
    // Read straight after the call with no wait in between, so the refusal has to be reported
    // within the call itself.
    QCOMPARE(fixture.probe.toastText(), toast);
    ui::ToolbarProbe::release(fixture.probe.toolbar());
    fixture.verifyUnlocked();
    QVERIFY(fixture.probe.queuedTexts().isEmpty());
    // Neither counter can go down, so a sum of zero rules out both an image write and a text
    // write.
    QCOMPARE(fixture.imageWrites + fixture.textWrites, 0);
    // Processes events for 20 ms, so that a worker started in spite of the refusal could still
    // report back and be caught by the next check.
    QTest::qWait(20);
    QCOMPARE(fixture.imageWrites, 0);
    // A refused colour copy must not close the capture, and a refused copy must not close its
    // editor.
    QVERIFY(fixture.editor);
}

void OutputLockTest::secondOutputWaitsForTheFirst() {
    OutputFixture fixture(false, Rect{4, 4, 20, 10});
    // Lives on the stack without a parent, so it is destroyed at the end of the test, before the
    // fixture and its controller.
    ui::Editor second(session(QSize(32, 32), Rect{0, 0, 8, 8}), false, nullptr);
    fixture.probe.editors().push_back(&second);
    fixture.controller.output(fixture.editor, false, QStringLiteral("keyboard"));
    // Asked for before the event loop runs again. Even if the worker of the first copy is done by
    // now, its result has not been handled, so the lock is still held.
    fixture.controller.action(&second, ui::Action::Copy, QStringLiteral("keyboard"));
    QCOMPARE(fixture.probe.toastText(), QStringLiteral("请先完成或取消当前输出。"));
    QVERIFY(!second.busy);
    QTRY_VERIFY(!fixture.probe.outputRunning());
    QCOMPARE(fixture.imageWrites, 1);
    // The size tells which copy got through: the first editor selects 20 x 10, the second 8 x 8.
    QCOMPARE(fixture.written.size(), QSize(20, 10));
}

// Calls unlock() directly, without an output before it, to test what it does besides releasing the
// lock.
class UnlockTest : public QObject {
    Q_OBJECT
private slots:
    void errorDialogReturnsOnlyWithoutACapture_data();
    void errorDialogReturnsOnlyWithoutACapture();
    void invalidCaptureQueuesOneRecovery();
};

void UnlockTest::errorDialogReturnsOnlyWithoutACapture_data() {
    QTest::addColumn<bool>("capture");
    QTest::newRow("capture open") << true;
    QTest::newRow("no capture") << false;
}

void UnlockTest::errorDialogReturnsOnlyWithoutACapture() {
    QFETCH(bool, capture);
    OutputFixture fixture(capture, Rect{4, 4, 20, 10});
    fixture.controller.feedback(QStringLiteral("失败"), true, true);
    QVERIFY(fixture.probe.errorDialog());
    // Hidden but not destroyed, so unlock() has a dialog it could bring back.
    fixture.probe.errorDialog()->hide();
    fixture.controller.unlock();
    // With a capture open the expected visibility is false, since the dialog must not come up over
    // it. Without one, unlock() shows the dialog again.
    QCOMPARE(fixture.probe.errorDialog()->isVisible(), !capture);
}

void UnlockTest::invalidCaptureQueuesOneRecovery() {
    OutputFixture fixture(true, Rect{4, 4, 20, 10});
    fixture.probe.captureInvalid() = true;
    fixture.controller.unlock();
    // The second call comes before any event is processed and therefore meets the recovery that
    // the first one queued.
    fixture.controller.unlock();
    QVERIFY(fixture.probe.invalidCaptureEndPending());
    QVERIFY(fixture.probe.pinScreenRecoveryQueued());
    // Waiting runs the event loop, which lets the queued recovery execute. It has to clear both
    // flags, or a later invalid capture would find them still set.
    QTRY_VERIFY(!fixture.probe.pinScreenRecoveryQueued());
    QVERIFY(!fixture.probe.invalidCaptureEndPending());
}

// Most of these tests rest on one gap: the worker can be finished while the GUI thread has not yet
// processed its result. waitForDone() reaches that point without running events, and QTRY_VERIFY
// then lets the result in.
class OutputCompletionTest : public QObject {
    Q_OBJECT
private slots:
    void copyWritesTheSelection();
    void cancelBeforeTheCommitWritesNothing();
    void cancelAfterTheCommitIsASave();
    void committedFileIsReportedAsSaved_data();
    void committedFileIsReportedAsSaved();
    void changedContentIsNotCopied();
    void saveSuffixDecidesTheFormat_data();
    void saveSuffixDecidesTheFormat();
};

void OutputCompletionTest::copyWritesTheSelection() {
    OutputFixture fixture(false, Rect{4, 4, 20, 10});
    fixture.controller.output(fixture.editor, false, QStringLiteral("keyboard"));
    // Checked before events run, so output() must take the lock and mark the editor busy before it
    // returns.
    QVERIFY(fixture.probe.outputRunning());
    QVERIFY(fixture.editor->busy);
    QTRY_VERIFY(!fixture.probe.outputRunning());
    QCOMPARE(fixture.imageWrites, 1);
    QCOMPARE(fixture.written.size(), QSize(20, 10));
    // Pixel (3, 3) of the crop is pixel (7, 7) of the source, since the selection starts at (4,
    // 4).
    QCOMPARE(fixture.written.pixelColor(3, 3), QColor(QStringLiteral("#3366CC")));
    QCOMPARE(fixture.probe.toastText(), QStringLiteral("已复制"));
    // A successful copy counts as output of the current content, so the document has nothing left
    // to put out.
    QVERIFY(!fixture.editor->session->document->pendingOutput());
    fixture.verifyUnlocked();
}

void OutputCompletionTest::cancelBeforeTheCommitWritesNothing() {
    OutputFixture fixture(false, Rect{4, 4, 20, 10});
    // The toast's cancel arrives while the encoded file waits for its commit.
    fixture.probe.writeHook() = [&fixture] { fixture.probe.pressCancel(); };
    const QString path = fixture.folder.filePath(QStringLiteral("cancelled.png"));
    answerSaveDialog([path](QFileDialog* dialog) {
        dialog->selectFile(path);
        // QFileDialog declares accept() as protected while QDialog has it public. The call is
        // virtual, so the file dialog's own version still runs.
        static_cast<QDialog*>(dialog)->accept();
    });
    fixture.controller.output(fixture.editor, true, QStringLiteral("keyboard"));
    QTRY_VERIFY(!fixture.probe.outputRunning());
    QVERIFY(!QFile::exists(path));
    QVERIFY(fixture.probe.queuedTexts().isEmpty());
    // A cancel is the user's own decision and needs no message, and the content stays pending
    // because nothing was written.
    QVERIFY(fixture.probe.toastText().isEmpty());
    QVERIFY(fixture.editor->session->document->pendingOutput());
    fixture.verifyUnlocked();
}

void OutputCompletionTest::cancelAfterTheCommitIsASave() {
    OutputFixture fixture(false, Rect{4, 4, 20, 10});
    const QString path = fixture.folder.filePath(QStringLiteral("kept.png"));
    answerSaveDialog([path](QFileDialog* dialog) {
        dialog->selectFile(path);
        static_cast<QDialog*>(dialog)->accept();
    });
    fixture.controller.output(fixture.editor, true, QStringLiteral("keyboard"));
    // Blocks until the file is committed, without processing events. The cancel below falls
    // between the commit and its handling, where it is too late to undo the save.
    fixture.probe.pool().waitForDone();
    fixture.probe.pressCancel();
    QTRY_VERIFY(!fixture.probe.outputRunning());
    QVERIFY(QFile::exists(path));
    QCOMPARE(fixture.probe.toastText(), QStringLiteral("已保存"));
    QVERIFY(fixture.probe.queuedTexts().isEmpty());
    fixture.verifyUnlocked();
}

void OutputCompletionTest::committedFileIsReportedAsSaved_data() {
    QTest::addColumn<bool>("closeEditor");
    QTest::newRow("content changed meanwhile") << false;
    QTest::newRow("editor gone meanwhile") << true;
}

void OutputCompletionTest::committedFileIsReportedAsSaved() {
    QFETCH(bool, closeEditor);
    OutputFixture fixture(false, Rect{4, 4, 20, 10});
    const QString path = fixture.folder.filePath(QStringLiteral("committed.png"));
    answerSaveDialog([path](QFileDialog* dialog) {
        dialog->selectFile(path);
        static_cast<QDialog*>(dialog)->accept();
    });
    // Keeps the session and its document alive for the checks at the end, as one row deletes the
    // editor that also holds them.
    const std::shared_ptr<ui::Session> shown = fixture.editor->session;
    fixture.controller.output(fixture.editor, true, QStringLiteral("keyboard"));
    // The worker has committed the file; the GUI thread has not heard of it yet.
    fixture.probe.pool().waitForDone();
    QVERIFY(QFile::exists(path));
    if (closeEditor) {
        // Leaves the fixture's pointer null, so the completion has to report the save without an
        // editor to unlock.
        delete fixture.editor.data();
    } else {
        // A changed selection is enough for a new content: the saved one covered (4, 4, 20, 10),
        // this one (0, 0, 30, 30).
        Content later = shown->document->current;
        later.selection = Rect{0, 0, 30, 30};
        QVERIFY(shown->document->commit(later));
    }
    QTRY_VERIFY(!fixture.probe.outputRunning());
    QVERIFY(fixture.probe.queuedTexts().isEmpty());
    QCOMPARE(fixture.probe.toastText(), QStringLiteral("已保存"));
    QVERIFY(QFile::exists(path));
    // A later content was never saved, so it is still pending; the saved one is recorded.
    QCOMPARE(shown->document->pendingOutput(), !closeEditor);
    fixture.verifyUnlocked();
}

void OutputCompletionTest::changedContentIsNotCopied() {
    OutputFixture fixture(false, Rect{4, 4, 20, 10});
    fixture.controller.output(fixture.editor, false, QStringLiteral("keyboard"));
    // The image is ready here but the clipboard is still untouched. Unlike a committed file, a
    // copy can be dropped at this point, and it must be when the content has moved on.
    fixture.probe.pool().waitForDone();
    Content later = fixture.editor->session->document->current;
    later.selection = Rect{0, 0, 30, 30};
    QVERIFY(fixture.editor->session->document->commit(later));
    QTRY_VERIFY(!fixture.probe.outputRunning());
    QCOMPARE(fixture.imageWrites, 0);
    QCOMPARE(fixture.probe.queuedTexts(), QStringList{QStringLiteral("内容已变化，请重新输出。")});
    QVERIFY(!fixture.probe.outputRunning());
    QVERIFY(!fixture.editor->busy);
}

// The typed name and the chosen filter go in. The file name, the format of its data and the format
// remembered for next time are expected to come out.
void OutputCompletionTest::saveSuffixDecidesTheFormat_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("filter");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QString>("remembered");
    QTest::newRow("no suffix, PNG filter") << "a" << 0 << "a.png" << QByteArray("png") << "png";
    QTest::newRow("no suffix, JPEG filter") << "a" << 1 << "a.jpg" << QByteArray("jpeg") << "jpg";
    // The typed suffix decides the file while the filter decides what is remembered: a.JPEG under
    // the PNG filter holds JPEG data and keeps its capitals, yet png is remembered.
    QTest::newRow("JPEG suffix, PNG filter")
        << "a.JPEG" << 0 << "a.JPEG" << QByteArray("jpeg") << "png";
    // The empty file name means that nothing may be written. The remembered format is checked for
    // this row too.
    QTest::newRow("other suffix") << "a.bmp" << 0 << "" << QByteArray() << "png";
}

void OutputCompletionTest::saveSuffixDecidesTheFormat() {
    QFETCH(QString, typed);
    QFETCH(int, filter);
    QFETCH(QString, file);
    QFETCH(QByteArray, format);
    QFETCH(QString, remembered);
    OutputFixture fixture(false, Rect{4, 4, 20, 10});
    const QString folder = fixture.folder.path();
    answerSaveDialog([typed, filter, folder](QFileDialog* dialog) {
        // Index 0 is left untouched, so those rows also test the choice the dialog opens with.
        if (filter != 0)
            chooseFilter(dialog, filter);
        // Comes after the filter, because Qt's save dialog can replace the suffix of a name
        // already entered when the filter changes.
        dialog->selectFile(QDir(folder).filePath(typed));
        static_cast<QDialog*>(dialog)->accept();
    });
    fixture.controller.output(fixture.editor, true, QStringLiteral("toolbar"));
    QTRY_VERIFY(!fixture.probe.outputRunning());
    const std::shared_ptr<ui::Session> shown = fixture.editor->session;
    QCOMPARE(shown->saveFormat, remembered);
    // Lists the whole folder, so a leftover or a second file fails the test as well as a wrong
    // name.
    const QStringList written = QDir(folder).entryList(QDir::Files);
    if (file.isEmpty()) {
        QVERIFY(written.isEmpty());
        QCOMPARE(fixture.probe.queuedTexts(),
                 QStringList{QStringLiteral("请使用 PNG 或 JPEG 文件扩展名。")});
        return;
    }
    QCOMPARE(written, QStringList{file});
    // The reader checks the file's data and not just its name, so PNG data written under a.jpg
    // would be reported as png here.
    QCOMPARE(QImageReader(QDir(folder).filePath(file)).format(), format);
    QCOMPARE(QImageReader(QDir(folder).filePath(file)).size(), QSize(20, 10));
    QCOMPARE(shown->saveName, file);
}

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // A local of main, so it stays in place until the run on the next line has returned.
    sorvani::testing::PrivateDataRoot dataRoot;
    return sorvani::testing::runTestClasses<OutputLockTest, UnlockTest, OutputCompletionTest>(argc, argv);
}

#include "tst_controller_output.moc"
