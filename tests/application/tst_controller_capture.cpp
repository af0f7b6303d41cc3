/*
 * Drives a real Controller through its editor sessions, pins and screen captures, with fake
 * hotkeys and a gradient standing in for the screen. ControllerFixture builds the controller and
 * replaces its screen reader and discard question; free helpers then open a capture, send edits
 * through EditorProbe and close the editor. A capture goes from the request through timed
 * preparation to an open editor, and closing it settles whether the session is kept for recovery.
 * Preparation and settlement run from the event loop, so the tests wait or process events before
 * they read state through ControllerProbe. Budget, freeze flag and prepared geometry are
 * overwritten through that probe to force the rarer paths.
 */
#include "application/controller.h"

#include "application/utility_windows.h"
#include "fakes/fake_hotkey_registrar.h"
#include "support/controller_probe.h"
#include "support/private_data_root.h"
#include "support/run_test_classes.h"
#include "ui/editor_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QtTest>

using namespace sorvani;
using namespace sorvani::application;
using sorvani::testing::FakeHotkeyRegistrar;
using sorvani::testing::FakeHotkeySystem;
using sorvani::testing::gradientSource;
using sorvani::ui::EditorProbe;

namespace {

constexpr qint64 GiB = 1073741824LL;

// Member order matters: the controller's initialiser uses keys, and the probe refers to the
// controller, so each has to be declared after what it needs. A fresh fixture per test keeps pins,
// budget and queued messages from leaking between tests.
struct ControllerFixture {
    std::shared_ptr<FakeHotkeySystem> keys = std::make_shared<FakeHotkeySystem>();
    Controller controller{true, std::make_unique<FakeHotkeyRegistrar>(keys)};
    ControllerProbe probe{controller};
    int screenReads = 0;

    ControllerFixture() {
        // Ample by default, so that a refusal for lack of bytes appears only in tests that lower
        // the budget themselves.
        probe.budget() = GiB;
        // The screen as a gradient at the primary screen's geometry and ratio.
        controller.screenCaptureReader_ = [this](QScreen* screen) {
            // Lets a test tell a capture that gave up before reading the screen (0) from one that
            // read it once (1).
            ++screenReads;
            platform::CapturedScreen result;
            result.geometry = screen->geometry();
            result.devicePixelRatio = screen->devicePixelRatio();
            // The image is in physical pixels while the geometry is in logical ones: an 800 x 600
            // screen at ratio 1.25 needs a 1000 x 750 image.
            result.image = gradientSource(screen->geometry().size() * screen->devicePixelRatio());
            return result;
        };
        // Answers "discard" at once, so no modal question can block a test that does not expect
        // one.
        controller.discardQuestion_ = [](QWidget*, const QString&) { return true; };
    }

    // Makes a pin from a new image session and shows it. Null is passed through when createEditor
    // refuses, which is how the limit test sees the refusal.
    ui::Editor* pin(QSize size = QSize(120, 80)) {
        ui::Editor* editor = controller.createEditor(
            controller.makeSession(gradientSource(size), 1.0, Origin::ImageFile), false);
        if (editor) {
            editor->setGeometry(QRect(QPoint(40, 40), size));
            editor->show();
        }
        return editor;
    }

    // Requests a capture and runs the event loop until its editor exists, because capture() only
    // starts the preparation. Gives null after 3 seconds without one, so callers check the result
    // first.
    ui::Editor* openCapture() {
        controller.capture(QStringLiteral("menu"));
        if (!QTest::qWaitFor([this] { return !probe.captureEditor().isNull(); }, 3000))
            return nullptr;
        return probe.captureEditor();
    }
};

// The points and the magenta colour belong together with showsMark, which samples a pixel on the
// top edge. Changing either side means changing the other.
Annotation rectangleMark(std::uint64_t id) {
    Annotation mark;
    mark.id = id;
    mark.type = Tool::Rectangle;
    mark.points = {{20, 20}, {80, 60}};
    mark.style = defaultStyle(Tool::Rectangle);
    mark.style.color = Color{1.0, 0.0, 1.0, 1.0};
    mark.style.width = 6;
    return mark;
}

// Wraps a complete Content as the new state, not as a difference, so callers start from the
// current content when they want to keep what is there. The build function holds its own copy and
// stays valid after the argument is gone.
EditRequest commitOf(Content content, int kind = kEditCommit) {
    EditRequest request;
    request.kind = kind;
    request.bytes = contentBytes(content);
    request.build = [content] { return content; };
    return request;
}

// The pixels the window system holds for the window, not a fresh rendering.
QImage shownPixels(QWidget* window) {
    return window->screen()->grabWindow(window->winId()).toImage();
}

bool showsMark(QWidget* window) {
    const QImage image = shownPixels(window);
    // The mark's top edge runs along y = 20 from x = 20 to 80 in document units.
    const QColor at = image.pixelColor(50, 20);
    // The mark is pure magenta, 255, 0, 255; the margins leave room for small colour shifts in the
    // window system.
    return at.red() > 200 && at.green() < 60 && at.blue() > 200;
}

// As if the captured screen had moved since the capture began.
void changeDisplay(ControllerFixture& fixture) {
    // Moves the geometry remembered for the capture instead of the real screen, which a test
    // cannot move. The two now differ by one pixel in x.
    fixture.probe.preparedGeometry().translate(1, 0);
    QScreen* screen = QGuiApplication::primaryScreen();
    // The signal carries the screen's true, unchanged geometry. It only prompts the controller to
    // compare, and the shifted copy above supplies the difference.
    emit screen->geometryChanged(screen->geometry());
}

// Closes the capture editor and lets its settlement run.
void closeCapture(ControllerFixture& fixture) {
    if (fixture.probe.captureEditor())
        fixture.probe.captureEditor()->close();
    // Without this pass through the event loop, the checks after it could run before the capture
    // is kept or released.
    QCoreApplication::processEvents();
}

// Sends the first selection the way a user's first drag would count, as an initialising edit. A
// failed QCOMPARE by default leaves only this helper, so the calling test carries on to its own
// checks although it is already marked failed.
void selectRegion(ui::Editor* capture, Rect selection) {
    Content content;
    content.selection = selection;
    QCOMPARE(EditorProbe::edit(*capture, commitOf(content, kEditInitializeSelection)),
             EditResult::Applied);
}

void addMark(ui::Editor* editor) {
    Content content = editor->session->document->current;
    // The id is one past the current count: 1 for an empty list, 2 when one mark exists. That
    // stays unique as long as marks are only appended.
    content.annotations.push_back(rectangleMark(content.annotations.size() + 1));
    QCOMPARE(EditorProbe::edit(*editor, commitOf(content)), EditResult::Applied);
}

// A pen stroke long enough that keeping the capture costs far more than a feedback request.
void addHeavyMark(ui::Editor* editor) {
    Content content = editor->session->document->current;
    Annotation pen;
    pen.id = content.annotations.size() + 1;
    pen.type = Tool::Pen;
    pen.style = defaultStyle(Tool::Pen);
    // Points sweep rows of 100 and start over after 50 rows, so 200000 points make 40 passes. For
    // i = 12345, x is 20 + 45 = 65 and y is 20 + 123 % 50 = 43. All of them stay within 20 to 119
    // by 20 to 69, inside the selections used with this helper.
    for (int i = 0; i < 200000; ++i)
        pen.points.push_back({20.0 + (i % 100), 20.0 + (i / 100) % 50});
    // One flag per point; the two lists have to stay the same length.
    pen.penFlags.assign(pen.points.size(), 0);
    content.annotations.push_back(pen);
    QCOMPARE(EditorProbe::edit(*editor, commitOf(content)), EditResult::Applied);
}

// Room for a feedback request and the editor's screen copies, none for keeping the capture.
constexpr qint64 shortRoom = 8 * 1048576;

// A capture with a selection and one mark, open.
ui::Editor* markedCapture(ControllerFixture& fixture, bool heavy = false) {
    ui::Editor* capture = fixture.openCapture();
    if (!capture)
        return nullptr;
    // The selection comes first because selectRegion sends a Content without annotations, and a
    // mark added earlier would be missing from it.
    selectRegion(capture, Rect{10, 10, 120, 90});
    heavy ? addHeavyMark(capture) : addMark(capture);
    return capture;
}

} // namespace

// Checks sessions, pins, the toolbar and shared editing, mostly by calling the controller
// directly. Qt Test runs the private slots as tests.
class SessionTest : public QObject {
    Q_OBJECT
private slots:
    void sessionsCountUpAndCoverTheirImage();
    void pinsStopAtTheLimit();
    void toolbarGoesOnlyToAnEditorThatMayOwnIt();
    void firstSelectionResolvesTheCaptureOnce();
    void editsRepaintEveryEditorOfTheSession();
    void togglePinsHidesAndShowsThemAll();
};

void SessionTest::sessionsCountUpAndCoverTheirImage() {
    ControllerFixture fixture;
    QImage image = gradientSource(QSize(300, 200));
    // The ratio set on the image must not survive into the session, which works in plain pixels
    // and gets the ratio as a separate argument.
    image.setDevicePixelRatio(2.0);
    const auto first = fixture.controller.makeSession(image, 2.0, Origin::ClipboardImage);
    const auto second = fixture.controller.makeSession(image, 1.0, Origin::ImageFile);
    QCOMPARE(second->id, first->id + 1);
    QCOMPARE(first->source.devicePixelRatio(), 1.0);
    // The selection is in document units: 300 x 200 pixels at ratio 2 give 150 x 100, while ratio
    // 1 below leaves the size as it is.
    QCOMPARE(first->document->current.selection, (Rect{0, 0, 150, 100}));
    QCOMPARE(second->document->current.selection, (Rect{0, 0, 300, 200}));
    QCOMPARE(first->document->origin, Origin::ClipboardImage);
    QVERIFY(first->document != second->document);
    QCOMPARE(first->screenName, QGuiApplication::primaryScreen()->name());
    QCOMPARE(first->presets, ui::Session::defaultPresets());
}

void SessionTest::pinsStopAtTheLimit() {
    ControllerFixture fixture;
    std::vector<ui::Editor*> pins;
    for (int i = 0; i < Controller::pinLimit; ++i)
        pins.push_back(fixture.pin());
    QVERIFY(std::all_of(pins.begin(), pins.end(), [](ui::Editor* e) { return e != nullptr; }));
    // The fixture sets none of these callbacks, so createEditor must have connected them.
    QVERIFY(pins.front()->applyEdit && pins.front()->canClose && pins.front()->onClosed);
    QString error;
    QVERIFY(!fixture.controller.pinAvailable(&error));
    // The text names ten, so a change of pinLimit has to change this message too.
    QCOMPARE(error, QStringLiteral("最多同时置顶 10 张图片。"));
    QVERIFY(!fixture.pin());
    // A capture is not a pin, and a closing pin no longer counts.
    ui::Editor* capture = fixture.controller.createEditor(
        fixture.controller.makeSession(gradientSource(QSize(64, 64)), 1.0, Origin::ScreenCapture),
        true);
    QVERIFY(capture);
    delete capture;
    // Marking the editor is enough to free its place, even though the object still exists.
    pins.back()->closing = true;
    QVERIFY(fixture.pin());
    // Destroyed editors leave the list.
    delete pins.front();
    // Ten pins plus the one admitted beside the closing pin make eleven; deleting the front one
    // leaves ten. The closing pin is still in the list, so list size and the count used for the
    // limit are different things.
    QTRY_COMPARE(fixture.probe.editors().size(), size_t(Controller::pinLimit));
}

void SessionTest::toolbarGoesOnlyToAnEditorThatMayOwnIt() {
    ControllerFixture fixture;
    ui::Editor* pin = fixture.pin();
    pin->setEditing(true);
    fixture.controller.changed(pin);
    QCOMPARE(fixture.probe.activeEditor().data(), pin);
    QVERIFY(fixture.probe.toolbar().isVisible());

    // While a capture is prepared a pin gives the toolbar up and never takes it.
    fixture.probe.pinsFrozen() = true;
    // Nothing about the pin has changed since it got the toolbar; the frozen flag alone makes this
    // call take it away.
    fixture.controller.changed(pin);
    QVERIFY(fixture.probe.activeEditor().isNull());
    QVERIFY(!fixture.probe.toolbar().isVisible());
    fixture.probe.pinsFrozen() = false;

    // An editor without a selection becomes active but keeps the toolbar hidden.
    ui::Editor* capture = fixture.controller.createEditor(
        fixture.controller.makeSession(gradientSource(QSize(64, 64)), 1.0, Origin::ScreenCapture),
        true);
    // A document made by hand provides the zero-sized selection this case needs.
    capture->session->document = std::make_shared<Document>(Rect{0, 0, 0, 0},
                                                             Origin::ScreenCapture);
    capture->show();
    capture->setEditing(true);
    // Cleared so that the comparison below proves that changed() set it.
    fixture.probe.activeEditor() = nullptr;
    fixture.controller.changed(capture);
    QCOMPARE(fixture.probe.activeEditor().data(), capture);
    QVERIFY(!fixture.probe.toolbar().isVisible());
    delete capture;
}

void SessionTest::firstSelectionResolvesTheCaptureOnce() {
    ControllerFixture fixture;
    ui::Editor* capture = fixture.openCapture();
    QVERIFY(capture);
    QCOMPARE(capture->property("sorvaniStatsCaptureEntry").toString(), QStringLiteral("menu"));
    // Checked on both sides of the selection, so the flag is known to come from that edit and not
    // from opening the editor.
    QVERIFY(!capture->property("sorvaniStatsCaptureResolved").toBool());
    selectRegion(capture, Rect{10, 10, 100, 50});
    QVERIFY(capture->property("sorvaniStatsCaptureResolved").toBool());
    QCOMPARE(capture->session->document->current.selection, (Rect{10, 10, 100, 50}));
    // An edit that is applied re-entrantly is refused, and the controller holds no bytes after.
    Content more = capture->session->document->current;
    more.annotations.push_back(rectangleMark(1));
    EditRequest nested;
    nested.kind = kEditCommit;
    nested.bytes = contentBytes(more);
    // Starts as Applied so that a build function that was never run would fail the comparison with
    // Refused below.
    EditResult inner = EditResult::Applied;
    // The controller calls build while it is applying the outer edit, which puts the second edit
    // in the middle of the first. The outer one must still succeed.
    nested.build = [&] {
        inner = EditorProbe::edit(*capture, commitOf(more));
        return more;
    };
    QCOMPARE(EditorProbe::edit(*capture, nested), EditResult::Applied);
    QCOMPARE(inner, EditResult::Refused);
    // Even a single byte would be refused if the nested attempt had left the controller believing
    // an edit was still under way.
    QVERIFY(fixture.controller.admitEdit(1));
    closeCapture(fixture);
}

void SessionTest::editsRepaintEveryEditorOfTheSession() {
    ControllerFixture fixture;
    ui::Editor* first = fixture.pin(QSize(100, 80));
    QVERIFY(first);
    ui::Editor* second = fixture.controller.createEditor(first->session, false);
    // Placed at x = 300, clear of the first window, which spans x = 40 to 139, so that neither
    // covers the other when its pixels are grabbed.
    second->setGeometry(QRect(QPoint(300, 40), first->size()));
    second->show();
    // Grabbing reads what is on the screen, so both windows have to be exposed first.
    QVERIFY(QTest::qWaitForWindowExposed(first));
    QVERIFY(QTest::qWaitForWindowExposed(second));
    QVERIFY(!showsMark(first) && !showsMark(second));

    // The editor that edits repaints itself; the other one must follow.
    addMark(first);
    first->update();
    QTRY_VERIFY(showsMark(first));
    QTRY_VERIFY(showsMark(second));

    // Undo from the second editor removes the mark made in the first, since both work on one
    // document with one undo history. The repaint now has to travel the other way.
    second->performUndo(false);
    QCOMPARE(second->session->document->undoSteps.size(), size_t(0));
    QTRY_VERIFY(!showsMark(second));
    QTRY_VERIFY(!showsMark(first));
}

void SessionTest::togglePinsHidesAndShowsThemAll() {
    ControllerFixture fixture;
    ui::Editor* shown = fixture.pin();
    ui::Editor* hidden = fixture.pin();
    // Leaves one pin visible and one hidden, the mixed state in which the toggle has to pick a
    // direction.
    hidden->hide();
    // One visible pin is enough for hiding them all.
    fixture.controller.togglePins();
    QVERIFY(!shown->isVisible() && !hidden->isVisible());
    // Showing brings back every pin, and the toolbar follows the first one in editing.
    hidden->setEditing(true);
    fixture.controller.togglePins();
    QVERIFY(shown->isVisible() && hidden->isVisible());
    QCOMPARE(fixture.probe.activeEditor().data(), hidden);
    // Not while a capture is open.
    QVERIFY(fixture.openCapture());
    fixture.controller.togglePins();
    QVERIFY(shown->isVisible() && hidden->isVisible());
    closeCapture(fixture);
}

// Follows a capture from the request through the polling and the screen read to the open editor,
// including the ways it ends early. The pins are frozen for that whole time and must be released
// on every path tested here.
class CaptureRoadTest : public QObject {
    Q_OBJECT
private slots:
    void captureOpensAnEditorWithoutSelection();
    void anUnreadyPinGivesUpAtTheDeadline();
    void displayChangeDuringPreparationEndsTheCapture();
    void displayChangeWhileEditingClosesTheEditor();
    void preparationFreezesAndReleaseThaws();
};

void CaptureRoadTest::captureOpensAnEditorWithoutSelection() {
    ControllerFixture fixture;
    // No visible pin: nothing to wait for, the first tick reads the screen.
    fixture.pin()->hide();
    ui::Editor* capture = fixture.openCapture();
    QVERIFY(capture);
    QCOMPARE(fixture.screenReads, 1);
    // The empty selection marks a capture on which nothing has been chosen yet; the edit in
    // selectRegion fills it.
    QCOMPARE(capture->session->document->current.selection, (Rect{0, 0, 0, 0}));
    QVERIFY(capture->session->document->undoSteps.empty());
    QCOMPARE(capture->geometry(), QGuiApplication::primaryScreen()->geometry());
    QVERIFY(fixture.probe.pinsFrozen());
    QVERIFY(fixture.probe.requests().empty());
    QCOMPARE(fixture.probe.activeEditor().data(), capture);

    // A second capture is refused and changes nothing.
    fixture.controller.capture(QStringLiteral("shortcut"));
    QVERIFY(fixture.probe.toast());
    // Longer than the 80 ms before a first tick, so a second preparation started by mistake would
    // have had time to read the screen.
    QTest::qWait(120);
    QCOMPARE(fixture.screenReads, 1);
    QCOMPARE(fixture.probe.captureEditor().data(), capture);

    closeCapture(fixture);
    QVERIFY(fixture.probe.captureEditor().isNull());
    QVERIFY(!fixture.probe.pinsFrozen());
    // A bare selection that was never output is not kept.
    QVERIFY(!fixture.probe.recovery());
}

void CaptureRoadTest::anUnreadyPinGivesUpAtTheDeadline() {
    ControllerFixture fixture;
    ui::Editor* pin = fixture.pin();
    QVERIFY(QTest::qWaitForWindowExposed(pin));
    QElapsedTimer clock;
    std::vector<qint64> ticks;
    // Reports the pin as not ready each time, so the poll can end only at its deadline, and notes
    // when each question was asked.
    fixture.controller.pinFrameReady_ = [&](ui::Editor*) {
        ticks.push_back(clock.elapsed());
        return false;
    };
    clock.start();
    fixture.controller.capture(QStringLiteral("menu"));
    // Relies on capture() freezing the pins before it returns. If it did not, this wait would end
    // at once with no ticks recorded.
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.probe.pinsFrozen(), 5000);
    QVERIFY(fixture.probe.captureEditor().isNull());
    // Giving up comes before the read, so a stale pin never gets into a captured image.
    QCOMPARE(fixture.screenReads, 0);
    QCOMPARE(fixture.probe.queuedTexts(),
             QStringList{QStringLiteral("置顶图片正在刷新，请稍后重新截图。")});
    QVERIFY(ticks.size() > 10);
    QVERIFY(ticks.front() >= 80);
    // The test's clock started first, so it never reads less than the poll's.
    QVERIFY(ticks.back() >= 1500);
    // After the first tick the poll runs every 8 ms, not every 80.
    std::vector<qint64> gaps;
    for (size_t i = 1; i < ticks.size(); ++i)
        gaps.push_back(ticks[i] - ticks[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    // The median ignores a few late ticks on a busy machine: sorted gaps of 8, 8, 9 and 50 give 9.
    // The bound of 40 lies well above 8 and well below 80.
    QVERIFY2(gaps[gaps.size() / 2] < 40, qPrintable(QString::number(gaps[gaps.size() / 2])));
    QVERIFY(pin->isVisible());
}

void CaptureRoadTest::displayChangeDuringPreparationEndsTheCapture() {
    ControllerFixture fixture;
    // The screen's ratio moved between the preparation and the read.
    fixture.controller.screenCaptureReader_ = [&fixture](QScreen* screen) {
        ++fixture.screenReads;
        platform::CapturedScreen result;
        result.geometry = screen->geometry();
        // The ratio is the only mismatch: the geometry agrees with the screen, so the refusal must
        // come from comparing ratios.
        result.devicePixelRatio = screen->devicePixelRatio() * 1.25;
        result.image = gradientSource(screen->geometry().size());
        return result;
    };
    fixture.controller.capture(QStringLiteral("menu"));
    QTRY_VERIFY(!fixture.probe.pinsFrozen());
    QVERIFY(fixture.probe.captureEditor().isNull());
    QCOMPARE(fixture.probe.queuedTexts(),
             QStringList{QStringLiteral("显示器配置已改变，当前截图已退出，请重新开始截图。")});
}

void CaptureRoadTest::displayChangeWhileEditingClosesTheEditor() {
    ControllerFixture fixture;
    ui::Editor* pin = fixture.pin();
    // A guarded pointer, because the display change below ends this editor.
    const QPointer<ui::Editor> capture = fixture.openCapture();
    QVERIFY(capture);
    selectRegion(capture, Rect{10, 10, 120, 90});
    changeDisplay(fixture);
    QTRY_VERIFY(fixture.probe.captureEditor().isNull());
    QVERIFY(!fixture.probe.pinsFrozen());
    QVERIFY(!EditorProbe::frozen(*pin));
    QCOMPARE(fixture.probe.queuedTexts(),
             QStringList{QStringLiteral("显示器配置已改变，当前截图已退出，请重新开始截图。")});
}

void CaptureRoadTest::preparationFreezesAndReleaseThaws() {
    ControllerFixture fixture;
    ui::Editor* shown = fixture.pin();
    ui::Editor* hidden = fixture.pin();
    hidden->hide();
    ui::Editor* capture = fixture.openCapture();
    QVERIFY(capture);
    // Hidden pins are frozen too, so one cannot be brought back into use while the capture is
    // open.
    QVERIFY(EditorProbe::frozen(*shown) && EditorProbe::frozen(*hidden));
    // A frozen pin refuses to close and to take input.
    QVERIFY(!shown->close());
    QVERIFY(!fixture.controller.prepareForActivation(shown));
    QVERIFY(fixture.controller.prepareForActivation(capture));
    closeCapture(fixture);
    QVERIFY(!EditorProbe::frozen(*shown) && !EditorProbe::frozen(*hidden));
    // Thawing restores input but must not show a pin that was hidden before the capture.
    QVERIFY(!hidden->isVisible());
    QVERIFY(fixture.controller.prepareForActivation(shown));
}

// Checks what remains of a capture after its editor closes: kept for recovery, dropped with a
// message, or still open because the user went back.
class ClosingTest : public QObject {
    Q_OBJECT
private slots:
    void keepOrDiscardOnClose_data();
    void keepOrDiscardOnClose();
    void continuingTheLastCaptureKeepsItsMarks();
    void recoveryRefusedAfterAScaleChange();
    void displayChangeWhileAskingAsksOnce();
};

// The first four columns set up the case and the last three state the outcome. The question is
// expected only for marks that were not output and do not fit the budget; in the other
// short-budget row, the output already made lets the capture close with a message.
void ClosingTest::keepOrDiscardOnClose_data() {
    QTest::addColumn<bool>("marked");
    QTest::addColumn<bool>("output");
    QTest::addColumn<bool>("shortBudget");
    QTest::addColumn<bool>("discard");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<bool>("kept");
    QTest::newRow("bare selection") << false << false << false << true << false << true << false;
    QTest::newRow("bare selection, copied") << false << true << false << true << false << true
                                            << true;
    QTest::newRow("marked") << true << false << false << true << false << true << true;
    QTest::newRow("marked, short budget, back to editing")
        << true << false << true << false << true << false << false;
    QTest::newRow("marked, short budget, discard")
        << true << false << true << true << true << true << false;
    QTest::newRow("marked, copied, short budget")
        << true << true << true << true << false << true << false;
}

void ClosingTest::keepOrDiscardOnClose() {
    QFETCH(bool, marked);
    QFETCH(bool, output);
    QFETCH(bool, shortBudget);
    QFETCH(bool, discard);
    QFETCH(bool, asked);
    QFETCH(bool, closed);
    QFETCH(bool, kept);
    ControllerFixture fixture;
    int questions = 0;
    fixture.controller.discardQuestion_ = [&](QWidget*, const QString& text) {
        ++questions;
        // QCOMPARE returns without a value when it fails, which does not compile in a function
        // returning bool. The inner lambda returns void and gives it a place to do so.
        [&] {
            QCOMPARE(text, QStringLiteral("资源不足。当前图片和标注仍在，可返回复制或保存。"
                                          "暂无可继续的截图。"));
        }();
        return discard;
    };
    ui::Editor* capture = fixture.openCapture();
    QVERIFY(capture);
    selectRegion(capture, Rect{10, 10, 120, 90});
    if (marked)
        addHeavyMark(capture);
    if (output)
        capture->session->document->recordOutput();
    // Has to follow the edits, because the budget is measured from what is in use now. Taken
    // earlier, the heavy mark itself would not fit.
    if (shortBudget)
        fixture.probe.budget() = fixture.controller.resourceBytes() + shortRoom;
    const QPointer<ui::Editor> guarded(capture);
    closeCapture(fixture);
    QCOMPARE(questions, asked ? 1 : 0);
    QCOMPARE(fixture.probe.captureEditor().isNull(), closed);
    QCOMPARE(fixture.probe.recovery() != nullptr, kept);
    if (!asked && shortBudget)
        QCOMPARE(fixture.probe.queuedTexts(),
                 QStringList{QStringLiteral("资源不足。本次截图未能保留用于继续编辑；"
                                            "暂无可继续的截图。")});
    if (!closed) {
        // Nothing is lost: the marks are still there.
        QCOMPARE(capture->session->document->current.annotations.size(), size_t(1));
        // With room again, the same capture closes and is kept, which shows that the refused close
        // left it fully usable.
        fixture.probe.budget() = GiB;
        closeCapture(fixture);
        QVERIFY(fixture.probe.recovery());
    }
}

void ClosingTest::continuingTheLastCaptureKeepsItsMarks() {
    ControllerFixture fixture;
    QVERIFY(markedCapture(fixture));
    closeCapture(fixture);
    // Holding this reference keeps the old session alive, so the pointer comparisons below cannot
    // be fooled by a new session at a reused address.
    const std::shared_ptr<ui::Session> kept = fixture.probe.recovery();
    QVERIFY(kept);

    fixture.controller.recover();
    // Read without waiting: recover() opens the editor within the call, as there is no screen to
    // prepare or read.
    ui::Editor* reopened = fixture.probe.captureEditor();
    QVERIFY(reopened);
    QVERIFY(fixture.probe.pinsFrozen());
    QCOMPARE(reopened->session->id, kept->id);
    // The reopened editor works on its own document, so edits made there cannot alter the kept
    // copy.
    QVERIFY(reopened->session->document != kept->document);
    QCOMPARE(reopened->session->document->current.selection, (Rect{10, 10, 120, 90}));
    QCOMPARE(reopened->session->document->current.annotations.size(), size_t(1));
    QVERIFY(fixture.probe.requests().empty());
    // Closing it unchanged keeps the same copy rather than a second one.
    closeCapture(fixture);
    QCOMPARE(fixture.probe.recovery(), kept);
    // A change is kept anew.
    fixture.controller.recover();
    addMark(fixture.probe.captureEditor());
    closeCapture(fixture);
    QVERIFY(fixture.probe.recovery() != kept);
    QCOMPARE(fixture.probe.recovery()->document->current.annotations.size(), size_t(2));
}

void ClosingTest::recoveryRefusedAfterAScaleChange() {
    ControllerFixture fixture;
    QVERIFY(markedCapture(fixture));
    closeCapture(fixture);
    QVERIFY(fixture.probe.recovery());
    // As if the screen had been at 150 % when the capture was taken.
    fixture.probe.recovery()->screenDevicePixelRatio = 1.5;
    fixture.controller.recover();
    QVERIFY(fixture.probe.captureEditor().isNull());
    QVERIFY(!fixture.probe.pinsFrozen());
    QCOMPARE(fixture.probe.queuedTexts(),
             QStringList{QStringLiteral("原截图的显示器或缩放条件已变化，原内容仍保留；"
                                        "请恢复原显示条件后继续。")});
    // The refusal must not use up the kept capture, so it can still be continued later.
    QVERIFY(fixture.probe.recovery());
}

void ClosingTest::displayChangeWhileAskingAsksOnce() {
    ControllerFixture fixture;
    QVERIFY(markedCapture(fixture, true));
    // The heavy mark and the small remaining room together force the question; with either one
    // missing, the capture would be kept without asking.
    fixture.probe.budget() = fixture.controller.resourceBytes() + shortRoom;
    int questions = 0;
    fixture.controller.discardQuestion_ = [&](QWidget*, const QString&) {
        ++questions;
        // The screen changes while the question's own event loop runs.
        changeDisplay(fixture);
        // Runs events while the question is still open, so the controller handles the display
        // change in the middle of the close. Only then does the answer to discard arrive.
        QTest::qWait(20);
        return true;
    };
    closeCapture(fixture);
    QCOMPARE(questions, 1);
    QVERIFY(fixture.probe.captureEditor().isNull());
    QVERIFY(!fixture.probe.pinsFrozen());
    // Comparing the whole list shows that the display message is the only one: the interrupted
    // close adds no resource message of its own.
    QCOMPARE(fixture.probe.queuedTexts(),
             QStringList{QStringLiteral("显示器配置已改变，当前截图已退出，请重新开始截图。")});
}

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // Built before any fixture creates a Controller, and alive until the last test class has
    // finished.
    sorvani::testing::PrivateDataRoot dataRoot;
    return sorvani::testing::runTestClasses<SessionTest, CaptureRoadTest, ClosingTest>(argc, argv);
}

#include "tst_controller_capture.moc"
