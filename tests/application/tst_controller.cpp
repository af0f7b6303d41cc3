/*
 * Exercises a Controller's memory accounting, its error, toast and request handling, and the way
 * its guards switch the global hotkeys. Each test builds its own ControllerFixture, sets internal
 * state through the probe, calls the controller and reads the outcome back through the probe or
 * the fake key system. Byte checks mostly compare two resourceBytes() readings, so they hold
 * whatever a new controller already counts. Windows and deferred refreshes need the event loop,
 * which is why many checks wait and others deliberately look before it runs. main sets up one
 * application and one private data root, then runs the three test classes.
 */
#include "application/controller.h"

#include "application/utility_windows.h"
#include "fakes/fake_hotkey_registrar.h"
#include "support/controller_probe.h"
#include "support/private_data_root.h"
#include "support/run_test_classes.h"
#include "ui/editor_fixture.h"
#include "ui/error_dialog.h"

#include <QApplication>
#include <QDialog>
#include <QScreen>
#include <QWindow>
#include <QtTest>

using namespace sorvani;
using namespace sorvani::application;
using sorvani::testing::FakeHotkeyRegistrar;
using sorvani::testing::FakeHotkeySystem;
using sorvani::testing::makeSession;

namespace {

// The fixture's budget and the unit of the memory table; 64 bits wide, because 8 * GiB does not
// fit in an int.
constexpr qint64 GiB = 1073741824LL;
// Both shortcuts are Qt key codes with the modifiers in the same int: altQ is Alt, 0x08000000,
// plus the code of Q, 0x51.
constexpr int f1 = 0x01000030;
constexpr int altQ = 0x08000051;

// Whether a window was exposed, and what `exposed` found at its first expose.
class ExposeWatch : public QObject {
public:
    // Runs once per assignment: the filter empties it before calling, so later exposes find
    // nothing to run.
    std::function<void()> exposed;
    int seen = 0;
    // Returns false so that the window still gets the event and paints as usual.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Expose && exposed)
            std::exchange(exposed, {})();
        return false;
    }
};

// A controller on private folders with a fake hotkey registrar.
struct ControllerFixture {
    // Shared with the registrar that the controller owns, so a test can read and change the key
    // state from outside. It has to be declared before the controller, whose construction uses it.
    std::shared_ptr<FakeHotkeySystem> keys = std::make_shared<FakeHotkeySystem>();
    Controller controller;
    ControllerProbe probe{controller};

    // Tests of the hotkey guards pass false, since refreshGuards leaves the hotkeys of an isolated
    // controller as they are.
    explicit ControllerFixture(bool isolated = true)
        : controller(isolated, std::make_unique<FakeHotkeyRegistrar>(keys)) {
        // Replaces the budget with a fixed one, so the results do not depend on the memory of the
        // machine running the test.
        probe.budget() = GiB;
    }
};

// Makes an editor whose image has the given size at scale 1.0 and enters it in the controller's
// list, so that its bytes are counted. The tests delete the editor themselves.
ui::Editor* addEditor(ControllerFixture& fixture, QSize size, bool capture = false) {
    auto* editor =
        new ui::Editor(makeSession(size, 1.0, {0, 0, double(size.width()), double(size.height())}),
                       capture, nullptr);
    fixture.probe.editors().push_back(editor);
    return editor;
}

} // namespace

class BudgetTest : public QObject {
    Q_OBJECT
private slots:
    void budgetFollowsPhysicalMemory_data();
    void budgetFollowsPhysicalMemory();
    void imagesAdmittedUpToThePixelCap_data();
    void imagesAdmittedUpToThePixelCap();
    void admissionStopsAtTheBudget();
    void reserveRefusesImpossibleCounts();
    void negativeCounterRefusesEverything();
    void sharedImageCountsOnceDocumentsApart();
    void editAdmissionHoldsItsBytes();
};

// The budget is an eighth of the memory, capped at 1 GiB: 4 GiB gives 512 MiB, and 16 GiB would
// give 2 GiB but stays at 1.
void BudgetTest::budgetFollowsPhysicalMemory_data() {
    QTest::addColumn<quint64>("memory");
    QTest::addColumn<qint64>("budget");
    QTest::newRow("4 GiB") << quint64(4 * GiB) << qint64(512 * 1048576LL);
    // 8 bytes less memory is the smallest step that shows in the result: (8 GiB - 8) / 8 is 1 GiB
    // - 1.
    QTest::newRow("just below 8 GiB") << quint64(8 * GiB - 8) << qint64(GiB - 1);
    QTest::newRow("8 GiB") << quint64(8 * GiB) << GiB;
    QTest::newRow("16 GiB") << quint64(16 * GiB) << GiB;
    // A failed query answers 8 GiB.
    QTest::newRow("failed query") << quint64(8 * GiB) << GiB;
}

void BudgetTest::budgetFollowsPhysicalMemory() {
    QFETCH(quint64, memory);
    QFETCH(qint64, budget);
    QCOMPARE(Controller::budgetFor(memory), budget);
}

// The cap is on the product and includes its end: 8000 x 8000 is exactly 64,000,000 and passes,
// 8001 x 8000 is 64,008,000 and does not. A long, thin image is judged the same way.
void BudgetTest::imagesAdmittedUpToThePixelCap_data() {
    QTest::addColumn<qint64>("width");
    QTest::addColumn<qint64>("height");
    QTest::addColumn<bool>("admitted");
    QTest::newRow("8000 x 8000") << qint64(8000) << qint64(8000) << true;
    QTest::newRow("8001 x 8000") << qint64(8001) << qint64(8000) << false;
    QTest::newRow("64,000,000 x 1") << qint64(64000000) << qint64(1) << true;
    QTest::newRow("64,000,001 x 1") << qint64(64000001) << qint64(1) << false;
    QTest::newRow("zero width") << qint64(0) << qint64(10) << false;
    QTest::newRow("negative height") << qint64(10) << qint64(-1) << false;
    // 2^62 pixels still fit in a qint64, but at 16 bytes each they would be 2^66 bytes. The size
    // has to be refused before such a product is formed.
    QTest::newRow("overflowing product") << qint64(1) << (qint64(1) << 62) << false;
}

void BudgetTest::imagesAdmittedUpToThePixelCap() {
    QFETCH(qint64, width);
    QFETCH(qint64, height);
    QFETCH(bool, admitted);
    ControllerFixture fixture;
    // A marker that must survive an admission: the error text is written on refusal alone.
    QString error = QStringLiteral("untouched");
    QCOMPARE(fixture.controller.admit(width, height, &error), admitted);
    QCOMPARE(error, admitted ? QStringLiteral("untouched")
                             : QStringLiteral("图片超过 6400 万像素或尺寸无效。"));
}

void BudgetTest::admissionStopsAtTheBudget() {
    ControllerFixture fixture;
    // 64,000,000 pixels at 16 bytes leave 49,741,824 bytes of the 1 GiB budget.
    fixture.probe.outputBytes() = 49741824 - fixture.controller.resourceBytes();
    QCOMPARE(fixture.controller.resourceBytes(), qint64(49741824));
    // Filling the budget to the last byte is allowed: 49,741,824 + 1,024,000,000 is exactly 1 GiB.
    QVERIFY(fixture.controller.admit(8000, 8000));
    // One more byte in use turns the same image away, this time with the budget message and not
    // the one about its size.
    ++fixture.probe.outputBytes();
    QString error;
    QVERIFY(!fixture.controller.admit(8000, 8000, &error));
    QCOMPARE(error, QStringLiteral("图片资源预算不足，请先关闭部分置顶图片。"));
}

// Zero bytes can be reserved, a negative count cannot, and a count above the whole budget is
// refused whatever is in use. The last two checks sit on either side of the exact remainder.
void BudgetTest::reserveRefusesImpossibleCounts() {
    ControllerFixture fixture;
    QVERIFY(fixture.controller.reserveAvailable(0));
    QVERIFY(!fixture.controller.reserveAvailable(-1));
    QVERIFY(!fixture.controller.reserveAvailable(GiB + 1));
    const qint64 free = GiB - fixture.controller.resourceBytes();
    QVERIFY(fixture.controller.reserveAvailable(free));
    QVERIFY(!fixture.controller.reserveAvailable(free + 1));
}

// A negative counter means the bookkeeping can no longer be relied on. The total then becomes the
// largest qint64 instead of a sum that looks small, and even requests for zero bytes are refused.
void BudgetTest::negativeCounterRefusesEverything() {
    ControllerFixture fixture;
    fixture.probe.readBytes() = -1;
    QCOMPARE(fixture.controller.resourceBytes(), std::numeric_limits<qint64>::max());
    QVERIFY(!fixture.controller.admit(1, 1));
    QVERIFY(!fixture.controller.reserveAvailable(0));
    QVERIFY(!fixture.controller.admitEdit(0));
}

void BudgetTest::sharedImageCountsOnceDocumentsApart() {
    ControllerFixture fixture;
    // The starting total is measured and not assumed to be zero.
    const qint64 empty = fixture.controller.resourceBytes();
    ui::Editor* editor = addEditor(fixture, QSize(400, 300));
    const qint64 withEditor = fixture.controller.resourceBytes();
    const qint64 image = editor->session->source.sizeInBytes();
    const qint64 document = 3 * qint64(editor->session->document->estimatedBytes());
    // The image once, twice more as headroom, the document three times, the working bytes.
    QCOMPARE(withEditor - empty, 3 * image + document + qint64(editor->workingBytes()));
    // A retained capture with the same image and its own document.
    auto retained = std::make_shared<ui::Session>(*editor->session);
    // Copying the session copies just the pointer to the document. The retained capture needs a
    // Document of its own, or there would be no second one to count.
    retained->document = std::make_shared<Document>(*editor->session->document);
    fixture.probe.recovery() = retained;
    QCOMPARE(fixture.controller.resourceBytes() - withEditor, document);
    delete editor;
    // With the editor its working bytes and its document go, but the image keeps its full
    // threefold share because the retained capture still holds it.
    QCOMPARE(fixture.controller.resourceBytes() - empty, 3 * image + document);
}

// admitEdit takes an unsigned count, so quint64(-1) stands for the largest one and must not slip
// through as a negative number. An admitted count stays in resourceBytes() until it is accounted
// for.
void BudgetTest::editAdmissionHoldsItsBytes() {
    ControllerFixture fixture;
    const qint64 held = fixture.controller.resourceBytes();
    QVERIFY(!fixture.controller.admitEdit(quint64(GiB) + 1));
    QVERIFY(!fixture.controller.admitEdit(quint64(-1)));
    QVERIFY(fixture.controller.admitEdit(1000));
    QCOMPARE(fixture.controller.resourceBytes(), held + 1000);
    // The edit's own reservation does not count against the document's new share.
    QVERIFY(fixture.controller.accountEdit(0, quint64(GiB - held) / 3));
    // A document counts three times, so its share is limited to a third of what is free, rounded
    // down. With 10 bytes free, 3 would fit as 9 and 4 would not, as 12.
    QVERIFY(!fixture.controller.accountEdit(0, quint64(GiB - held) / 3 + 1));
}

class FeedbackTest : public QObject {
    Q_OBJECT
private slots:
    void requestsAndRecordsStayBelowTheLimit();
    void smallBudgetRefusesEveryRequest();
    void errorsShowOldestFirst();
    void deadOwnersRecordsAreDropped();
    void staleDialogIsIgnored();
    void retryKeepsItsRequest();
    void retryRefusedAtEntryLeavesNoRequest();
    void retryWhileOutputRunsOnlyTells();
    void errorForAClosedRequestIsDroppedWithAWarning();
    void toastReplacesToastAndCloses();
    void quitRefusesWhileBusy();
    void aboutWindowIsSingleAndWaitsForPrompts();
};

// Queued errors and open requests share one limit: 20 errors leave room for 12 requests, and the
// next one gets 0, which is never the id of an open request.
void FeedbackTest::requestsAndRecordsStayBelowTheLimit() {
    ControllerFixture fixture;
    for (int index = 0; index < 20; ++index)
        fixture.controller.feedback(QStringLiteral("错误 %1").arg(index), true, true);
    std::vector<quint64> open;
    for (int index = 0; index < 12; ++index) {
        open.push_back(fixture.controller.beginFeedbackRequest());
        QVERIFY(open.back() != 0);
    }
    QCOMPARE(fixture.probe.errors().size() + fixture.probe.requests().size(), size_t(32));
    QCOMPARE(fixture.controller.beginFeedbackRequest(), quint64(0));
    QVERIFY(fixture.probe.toast());
    // Every open request and queued record holds its 16 KiB.
    QVERIFY(fixture.controller.resourceBytes() >= 32 * Controller::requestBytes);
    // Closing one error frees a slot; ids are never reused.
    fixture.probe.errorDialog()->activateClose();
    const quint64 next = fixture.controller.beginFeedbackRequest();
    QVERIFY(next > open.back());
}

void FeedbackTest::smallBudgetRefusesEveryRequest() {
    ControllerFixture fixture;
    // One byte less than a single request holds, so neither a request nor an error record can be
    // taken on.
    fixture.probe.budget() = Controller::requestBytes - 1;
    QCOMPARE(fixture.controller.beginFeedbackRequest(), quint64(0));
    fixture.controller.feedback(QStringLiteral("无法显示"), true, true);
    QVERIFY(fixture.probe.errors().empty());
    QVERIFY(!fixture.probe.errorDialog());
}

// The record on display stays at the front of the queue until its dialog is closed, so
// queuedTexts() includes it. Closing removes the front record and puts up a new dialog for the
// next.
void FeedbackTest::errorsShowOldestFirst() {
    ControllerFixture fixture;
    for (const char* text : {"一", "二", "三"})
        fixture.controller.feedback(QString::fromUtf8(text), true, true);
    QCOMPARE(fixture.probe.queuedTexts(),
             QStringList({QStringLiteral("一"), QStringLiteral("二"), QStringLiteral("三")}));
    // A QPointer, because the test has to notice when the replaced dialog is really deleted and
    // not merely hidden.
    QPointer<ui::ErrorDialog> first = fixture.probe.errorDialog();
    QVERIFY(first && first->isVisible());
    QVERIFY(first->activateClose());
    QCOMPARE(fixture.probe.queuedTexts(),
             QStringList({QStringLiteral("二"), QStringLiteral("三")}));
    QVERIFY(fixture.probe.errorDialog() && fixture.probe.errorDialog() != first);
    // Deleting the replaced dialog waits on the server: it is kept until its successor is up.
    QVERIFY(!first->isVisible());
    ExposeWatch watch;
    // The filter goes in before the event loop runs again, so the successor's first expose cannot
    // be missed.
    fixture.probe.errorDialog()->windowHandle()->installEventFilter(&watch);
    // Records whether the old dialog still existed when the new one was first exposed: 1 for yes,
    // 2 for already deleted, and 0 remains if no expose came.
    watch.exposed = [&] { watch.seen = first ? 1 : 2; };
    QTRY_VERIFY(!first);
    QCOMPARE(watch.seen, 1);
    QVERIFY(fixture.probe.errorDialog()->activateClose());
    QVERIFY(fixture.probe.errorDialog()->activateClose());
    QVERIFY(fixture.probe.errors().empty());
    QVERIFY(fixture.probe.requests().empty());
    QTRY_VERIFY(!fixture.probe.errorDialog());
}

// The order of the three errors matters: the owned one waits behind the first, so its editor can
// be deleted before it is shown. Closing the first must then skip to the third.
void FeedbackTest::deadOwnersRecordsAreDropped() {
    ControllerFixture fixture;
    fixture.controller.feedback(QStringLiteral("无主"), true, true);
    ui::Editor* editor = addEditor(fixture, QSize(100, 80));
    fixture.controller.feedback(QStringLiteral("属于图片"), true, true, editor);
    fixture.controller.feedback(QStringLiteral("又一个无主"), true, true);
    delete editor;
    QVERIFY(fixture.probe.errorDialog()->activateClose());
    // The owner went before its record's turn: the record is never shown.
    QCOMPARE(fixture.probe.queuedTexts(), QStringList{QStringLiteral("又一个无主")});
    // Records without an owner are never removed by an owner's removal.
    ui::Editor* other = addEditor(fixture, QSize(100, 80));
    // This editor owns no record. An error without an owner must not be taken for one of its own.
    fixture.controller.dismissOwnerFeedback(other);
    QCOMPARE(fixture.probe.errors().size(), size_t(1));
    delete other;
}

// A dialog may report its closing after its record has left the queue. closeError goes by the
// request id, so a late report must not remove the record that has moved to the front.
void FeedbackTest::staleDialogIsIgnored() {
    ControllerFixture fixture;
    ui::Editor* editor = addEditor(fixture, QSize(100, 80));
    fixture.controller.feedback(QStringLiteral("图片的错误"), true, true, editor);
    // Read now, because dismissing the editor's feedback removes the record that holds the id.
    const quint64 shownRequest = fixture.probe.errors().front().request;
    fixture.controller.feedback(QStringLiteral("其他错误"), true, true);
    // The editor's output succeeded: its error leaves and the next one is shown.
    fixture.controller.dismissOwnerFeedback(editor);
    QCOMPARE(fixture.probe.queuedTexts(), QStringList{QStringLiteral("其他错误")});
    fixture.probe.closeError(shownRequest);
    QCOMPARE(fixture.probe.queuedTexts(), QStringList{QStringLiteral("其他错误")});
    delete editor;
}

// A retry runs under the request of the error it came from: beginFeedbackRequest called inside the
// action returns the same id instead of opening another. The action finishes that request itself,
// which leaves neither record nor request behind.
void FeedbackTest::retryKeepsItsRequest() {
    ControllerFixture fixture;
    const quint64 request = fixture.controller.beginFeedbackRequest();
    quint64 retriedUnder = 0;
    bool openDuringRetry = false;
    // Taken with the request already open. The error reported under it takes over the bytes the
    // request holds, so the total must not change.
    const qint64 before = fixture.controller.resourceBytes();
    fixture.controller.feedback(
        QStringLiteral("保存失败"), true, true, nullptr,
        [&] {
            retriedUnder = fixture.controller.beginFeedbackRequest();
            openDuringRetry = fixture.probe.requests().count(retriedUnder) == 1;
            fixture.controller.finishFeedbackRequest(retriedUnder);
        },
        QRect(), QString(), request);
    QCOMPARE(fixture.controller.resourceBytes(), before);
    QVERIFY(fixture.probe.errorDialog()->activateRetry());
    QCOMPARE(retriedUnder, request);
    QVERIFY(openDuringRetry);
    QVERIFY(fixture.probe.errors().empty());
    QVERIFY(fixture.probe.requests().empty());
}

// The retry's action never asks for a request, as when an operation is turned away at its start.
// The one kept for it must then be closed by the controller, or it would take up a place for good.
void FeedbackTest::retryRefusedAtEntryLeavesNoRequest() {
    ControllerFixture fixture;
    int runs = 0;
    fixture.controller.feedback(QStringLiteral("复制失败"), true, true, nullptr, [&] { ++runs; });
    QVERIFY(fixture.probe.errorDialog()->activateRetry());
    QCOMPARE(runs, 1);
    QVERIFY(fixture.probe.requests().empty());
    QVERIFY(fixture.probe.errors().empty());
    // The next operation opens a fresh request.
    QVERIFY(fixture.controller.beginFeedbackRequest() != 0);
}

// activateRetry reports true in both halves although the action runs in neither. While output
// runs, a toast is shown and the error stays for a later try; once the owner is closing, the error
// is dropped.
void FeedbackTest::retryWhileOutputRunsOnlyTells() {
    ControllerFixture fixture;
    int runs = 0;
    ui::Editor* editor = addEditor(fixture, QSize(100, 80));
    fixture.controller.feedback(QStringLiteral("保存失败"), true, true, editor, [&] { ++runs; });
    fixture.probe.outputRunning() = true;
    QVERIFY(fixture.probe.errorDialog()->activateRetry());
    QCOMPARE(runs, 0);
    QVERIFY(fixture.probe.toast());
    QCOMPARE(fixture.probe.errors().size(), size_t(1));
    fixture.probe.outputRunning() = false;
    // A closing owner makes the retry meaningless: the error goes, the action does not run.
    editor->closing = true;
    QVERIFY(fixture.probe.errorDialog()->activateRetry());
    QCOMPARE(runs, 0);
    QVERIFY(fixture.probe.errors().empty());
    delete editor;
}

void FeedbackTest::errorForAClosedRequestIsDroppedWithAWarning() {
    ControllerFixture fixture;
    const quint64 request = fixture.controller.beginFeedbackRequest();
    fixture.controller.finishFeedbackRequest(request);
    // Has to be set before the call that warns. It also makes the warning compulsory: QTest fails
    // the test if no such message arrives.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("Dropped an error for request")));
    fixture.controller.feedback(QStringLiteral("迟到"), true, true, nullptr, {}, QRect(), QString(),
                                request);
    QVERIFY(fixture.probe.errors().empty());
    QVERIFY(!fixture.probe.errorDialog());
}

void FeedbackTest::toastReplacesToastAndCloses() {
    ControllerFixture fixture;
    // With false as the second argument the text becomes a toast and not an error record.
    fixture.controller.feedback(QStringLiteral("第一"), false, true);
    QPointer<ToastWindow> first = fixture.probe.toast();
    QVERIFY(first && first->isVisible());
    fixture.controller.feedback(QStringLiteral("第二"), false, false);
    // The old toast may be deleted at once or just hidden; either way two are not visible
    // together.
    QVERIFY(first.isNull() || !first->isVisible());
    QPointer<ToastWindow> second = fixture.probe.toast();
    QVERIFY(second && second != first);
    // The second toast must still exist after one second and be gone within three more, so neither
    // a toast that flashes by nor one that stays would pass.
    QTest::qWait(1000);
    QVERIFY(second);
    QTRY_VERIFY_WITH_TIMEOUT(second.isNull() || !second->isVisible(), 3000);
}

// Goes through the states that keep quit from leaving and clears each before the next. Errors
// raised on the way stay queued, which is why the later checks look at the last record and not at
// the whole queue.
void FeedbackTest::quitRefusesWhileBusy() {
    ControllerFixture fixture;
    // An installation under way: silently ignored.
    fixture.probe.installing() = true;
    fixture.controller.quit();
    QVERIFY(!fixture.probe.quitting());
    QVERIFY(fixture.probe.errors().empty());
    fixture.probe.installing() = false;

    fixture.probe.outputRunning() = true;
    fixture.controller.quit();
    QVERIFY(!fixture.probe.quitting());
    QCOMPARE(fixture.probe.queuedTexts(),
             QStringList{QStringLiteral("请先等待输出完成，或取消当前输出。")});
    fixture.probe.outputRunning() = false;

    // A ready installer during a capture.
    fixture.probe.handoffReady() = true;
    // handoffReady stays set for two calls: with pins frozen the user is told to end the capture
    // first, and without that hindrance the missing handoff is what calls the installation off.
    fixture.probe.pinsFrozen() = true;
    fixture.controller.quit();
    QVERIFY(!fixture.probe.quitting());
    QCOMPARE(fixture.probe.errors().back().text,
             QStringLiteral("请先结束当前截图或系统面板，再安装更新。"));
    fixture.probe.pinsFrozen() = false;
    // Without a handoff to commit the installation is called off.
    fixture.controller.quit();
    QVERIFY(!fixture.probe.quitting());
    QCOMPARE(fixture.probe.errors().back().text,
             QStringLiteral("安装交接已取消，当前版本仍可继续使用。"));
    fixture.probe.handoffReady() = false;

    // Before the event loop runs, quit only decides to leave.
    fixture.controller.quit();
    QVERIFY(fixture.probe.quitting());
    // The hotkeys are off as soon as quit has decided, so no shortcut can start a capture while
    // the program is leaving.
    QVERIFY(!fixture.probe.hotkeys().isEnabled());
}

// While a prompt is open showAbout opens nothing. Afterwards a second call must give back the
// window already on screen, and closing that window must let a new one be made.
void FeedbackTest::aboutWindowIsSingleAndWaitsForPrompts() {
    ControllerFixture fixture;
    fixture.probe.promptOpen() = true;
    fixture.controller.showAbout();
    QVERIFY(!fixture.probe.aboutWindow());
    fixture.probe.promptOpen() = false;
    fixture.controller.showAbout();
    QPointer<AboutWindow> first = fixture.probe.aboutWindow();
    QVERIFY(first && first->isVisible());
    fixture.controller.showAbout();
    QCOMPARE(fixture.probe.aboutWindow(), first);
    // It deletes itself when closed; the next opening makes a new one.
    first->close();
    QTRY_VERIFY(first.isNull());
    fixture.controller.showAbout();
    QVERIFY(fixture.probe.aboutWindow());
}

class GuardTest : public QObject {
    Q_OBJECT
private slots:
    void hotkeysFollowTheGuards_data();
    void hotkeysFollowTheGuards();
    void isolatedAndUpdateStartupLeaveHotkeysAlone();
    void unchangedGuardsSkipTheHotkeys();
    void failedRegistrationIsStillRetried();
    void focusEventsRefreshOnTheNextTurn();
    void threeScreenSignalsGiveOnePass();
};

// Each row names one condition that must switch the hotkeys off by itself; the test's set() turns
// the name into the state.
void GuardTest::hotkeysFollowTheGuards_data() {
    QTest::addColumn<QString>("guard");
    QTest::newRow("output running") << QStringLiteral("output");
    QTest::newRow("controller prompt") << QStringLiteral("prompt");
    QTest::newRow("modal widget") << QStringLiteral("modal");
    QTest::newRow("capture editor") << QStringLiteral("capture");
    QTest::newRow("pins frozen") << QStringLiteral("frozen");
    QTest::newRow("installing") << QStringLiteral("installing");
}

void GuardTest::hotkeysFollowTheGuards() {
    QFETCH(QString, guard);
    ControllerFixture fixture(false);
    // Both shortcuts are registered first, so the later counts of 2 and 0 show whether keys are
    // really held or released and not just a flag.
    QVERIFY(fixture.probe.hotkeys().registerShortcuts(f1, altQ));
    fixture.controller.refreshGuards();
    QVERIFY(fixture.probe.hotkeys().isEnabled());
    QCOMPARE(fixture.keys->registered.size(), size_t(2));

    // Declared outside the lambda, since the dialog or editor has to live from set(true) to
    // set(false). Being declared after the fixture, they are also destroyed before its controller.
    std::unique_ptr<QDialog> modal;
    std::unique_ptr<ui::Editor> capture;
    const auto set = [&](bool on) {
        if (guard == QLatin1String("output"))
            fixture.probe.outputRunning() = on;
        else if (guard == QLatin1String("prompt"))
            fixture.probe.promptOpen() = on;
        else if (guard == QLatin1String("frozen"))
            fixture.probe.pinsFrozen() = on;
        else if (guard == QLatin1String("installing"))
            fixture.probe.installing() = on;
        else if (guard == QLatin1String("modal")) {
            if (on) {
                modal = std::make_unique<QDialog>();
                modal->setModal(true);
                modal->show();
                QTRY_VERIFY(QApplication::activeModalWidget());
            } else {
                modal.reset();
            }
        } else if (guard == QLatin1String("capture")) {
            if (on) {
                capture = std::make_unique<ui::Editor>(makeSession({50, 50}, 1.0, {0, 0, 0, 0}),
                                                       true, nullptr);
                fixture.probe.captureEditor() = capture.get();
            } else {
                // Just the editor is destroyed; captureEditor is not reset by hand. The hotkeys
                // must come back all the same, so a deleted capture editor must not count as a
                // guard.
                capture.reset();
            }
        }
    };
    set(true);
    fixture.controller.refreshGuards();
    QVERIFY(!fixture.probe.hotkeys().isEnabled());
    QVERIFY(fixture.keys->registered.empty());
    set(false);
    fixture.controller.refreshGuards();
    QVERIFY(fixture.probe.hotkeys().isEnabled());
    QCOMPARE(fixture.keys->registered.size(), size_t(2));
}

void GuardTest::isolatedAndUpdateStartupLeaveHotkeysAlone() {
    ControllerFixture isolated(true);
    QVERIFY(isolated.probe.hotkeys().registerShortcuts(f1, altQ));
    // Switched off by hand with no guard active, which is where a controller that is not isolated
    // would switch them on again.
    isolated.probe.hotkeys().setEnabled(false);
    isolated.controller.refreshGuards();
    QVERIFY(!isolated.probe.hotkeys().isEnabled());

    // Not isolated, so here it is prepareUpdateStartup alone that keeps the hotkeys off; a refresh
    // without any guard must not undo it.
    ControllerFixture pending(false);
    pending.controller.prepareUpdateStartup();
    QVERIFY(!pending.probe.hotkeys().isEnabled());
    pending.controller.refreshGuards();
    QVERIFY(!pending.probe.hotkeys().isEnabled());
    QVERIFY(pending.keys->registered.empty());
}

// Repeated refreshes with the same guards must not ask the system for the keys again. The fake
// counts each attempt, so the count has to stay where the first refresh left it.
void GuardTest::unchangedGuardsSkipTheHotkeys() {
    ControllerFixture fixture(false);
    QVERIFY(fixture.probe.hotkeys().registerShortcuts(f1, altQ));
    fixture.controller.refreshGuards();
    const auto calls = fixture.keys->acquireCalls;
    for (int index = 0; index < 20; ++index)
        fixture.controller.refreshGuards();
    QCOMPARE(fixture.keys->acquireCalls, calls);
    QVERIFY(fixture.probe.hotkeys().isEnabled());
}

// The exception to skipping unchanged guards: as long as a shortcut has failed to register, a
// refresh must still try it. Action 1 is the one given f1.
void GuardTest::failedRegistrationIsStillRetried() {
    ControllerFixture fixture(false);
    fixture.keys->takenElsewhere.insert(f1);
    fixture.probe.hotkeys().registerShortcuts(f1, altQ);
    fixture.controller.refreshGuards();
    QVERIFY(fixture.probe.hotkeys().actionRegistrationFailed(1));
    // The other program lets the key go; the next refresh, with nothing else changed, still
    // asks for it.
    fixture.keys->takenElsewhere.clear();
    // Moves the fake's own uptime forward, so the test need not really wait.
    fixture.keys->uptime += 60000;
    fixture.controller.refreshGuards();
    QVERIFY(fixture.probe.hotkeys().isActionRegistered(1));
    QVERIFY(!fixture.probe.hotkeys().actionRegistrationFailed(1));
}

void GuardTest::focusEventsRefreshOnTheNextTurn() {
    ControllerFixture fixture(false);
    QVERIFY(fixture.probe.hotkeys().registerShortcuts(f1, altQ));
    fixture.controller.refreshGuards();
    fixture.probe.promptOpen() = true;
    // A plain widget unknown to the controller: focus changes are noticed anywhere in the
    // application.
    QWidget window;
    QFocusEvent focus(QEvent::FocusIn);
    QApplication::sendEvent(&window, &focus);
    // sendEvent delivers before it returns, so hotkeys that are still on here show that the
    // refresh was put off and not run inside the event.
    QVERIFY(fixture.probe.hotkeys().isEnabled());
    QTRY_VERIFY(!fixture.probe.hotkeys().isEnabled());
}

void GuardTest::threeScreenSignalsGiveOnePass() {
    ControllerFixture fixture;
    QScreen* screen = QGuiApplication::primaryScreen();
    QVERIFY(screen);
    fixture.controller.watchScreen(screen);
    // Lets anything queued by watchScreen run first, so the starting count does not miss a pass
    // that is still to come.
    QTest::qWait(0);
    const int before = fixture.probe.pinScreenPasses();
    // A single change to a screen can raise several of these signals at once. The first one queues
    // a pass and the others must join it.
    emit screen->geometryChanged(screen->geometry());
    emit screen->availableGeometryChanged(screen->availableGeometry());
    emit screen->logicalDotsPerInchChanged(screen->logicalDotsPerInch());
    QVERIFY(fixture.probe.pinScreenRecoveryQueued());
    QTRY_VERIFY(!fixture.probe.pinScreenRecoveryQueued());
    // Leaves time for a second pass, which would otherwise come after the comparison and go
    // unseen.
    QTest::qWait(20);
    QCOMPARE(fixture.probe.pinScreenPasses(), before + 1);
}

// Written out because three classes share one process. The application object comes first, and the
// private data root exists before any test creates a controller.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    sorvani::testing::PrivateDataRoot dataRoot;
    return sorvani::testing::runTestClasses<BudgetTest, FeedbackTest, GuardTest>(argc, argv);
}

#include "tst_controller.moc"
