// The pinned image's context menu: its entries, what each does, the toolbar in its place while
// editing, and closing the pin from the menu.

#include "editor_fixture.h"
#include "testkit/offscreen_screens.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

using namespace sorvani;
using namespace sorvani::testing;
using Probe = sorvani::ui::EditorProbe;

namespace {

// Opens the 400x300 pin well inside the 1920x1080 screen, so a menu at the click has room and is
// not pushed aside by a screen edge. Null when the pin cannot be shown.
std::unique_ptr<EditorHandle> shownPin() {
    auto pin = std::make_unique<EditorHandle>(makeSession(QSize(400, 300), 1.0, Rect{0, 0, 400, 300}),
                                              false, QSize(400, 300));
    pin->editor->move(300, 200);
    if (!pin->show())
        return nullptr;
    return pin;
}

// Right-clicks the pin; `withMenu` runs on the open menu (null when none opened), which is
// closed afterwards unless `withMenu` triggered an entry.
void rightClick(ui::Editor* editor, const std::function<void(QMenu*)>& withMenu) {
    bool ran = false;
    // Queued before the click is sent: a menu running its own event loop would hold sendEvent
    // until it closes, so nothing after that call could reach it.
    QTimer::singleShot(0, [&] {
        ran = true;
        // Null when no popup is open, which is how the tests for a missing menu see it.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        withMenu(menu);
        if (menu && menu->isVisible())
            menu->close();
    });
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(50, 50), editor->mapToGlobal(QPoint(50, 50)));
    QCoreApplication::sendEvent(editor, &click);
    // Without a menu no nested loop has run the timer yet, so events are processed here. The
    // callback refers to locals of this function and must run before it returns.
    if (!ran)
        QTRY_VERIFY(ran);
}

// Finds the entry by its exact text. A failed check here leaves only this helper, not the test
// function, though the test is still marked as failed; on a missing entry the menu stays open and
// rightClick closes it.
void trigger(QMenu* menu, const QString& text) {
    QVERIFY(menu);
    for (QAction* action : menu->actions()) {
        if (action->text() == text) {
            action->trigger();
            // Triggering an action from code does not hide the menu, so it is closed explicitly.
            menu->close();
            return;
        }
    }
    QFAIL(qPrintable(QStringLiteral("no entry %1").arg(text)));
}

} // namespace

class PinMenuTest : public QObject {
    Q_OBJECT

private slots:
    void menuOffersThePinsOperations() {
        auto pin = shownPin();
        QVERIFY(pin);
        // Filled while the menu is open and compared afterwards, when the menu itself need not
        // exist any more.
        QStringList texts;
        QString name;
        QPoint at;
        rightClick(pin->get(), [&](QMenu* menu) {
            QVERIFY(menu);
            name = menu->objectName();
            at = menu->pos();
            for (QAction* action : menu->actions())
                texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
        });
        QCOMPARE(name, QStringLiteral("pin-context-menu"));
        QCOMPARE(texts, (QStringList{"编辑", "复制", "保存…", "恢复100%", "隐藏贴图", "-", "关闭"}));
        // The visible panel's corner lies at the pointer.
        QCOMPARE(at, pin->editor->mapToGlobal(QPoint(50, 50)) - QPoint(36, 36));
    }

    void entriesReachTheirHooks_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("seen");
        // The number is the integer value of the ui::Action passed to onAction.
        QTest::newRow("copy") << "复制" << "action 3";
        QTest::newRow("save") << "保存…" << "action 2";
        QTest::newRow("hide") << "隐藏贴图" << "hide/menu/success";
    }
    void entriesReachTheirHooks() {
        QFETCH(QString, entry);
        QFETCH(QString, seen);
        auto pin = shownPin();
        QVERIFY(pin);
        // Both hooks write to one list, so comparing it with a single string also rules out a
        // second call or a call to the other hook.
        QStringList heard;
        pin->editor->onAction = [&](ui::Editor*, ui::Action action) {
            heard << QStringLiteral("action %1").arg(int(action));
        };
        pin->editor->onOperation = [&](const QString& operation, const QString& trigger,
                                       const QString& outcome) {
            // Here trigger is the hook's second argument and hides the helper of that name; hiding
            // from the menu gives "hide/menu/success".
            heard << operation + '/' + trigger + '/' + outcome;
        };
        rightClick(pin->get(), [&](QMenu* menu) { trigger(menu, entry); });
        QCOMPARE(heard, QStringList{seen});
        // Copy and save must leave the pin on screen; hiding is the one row that takes it away.
        QCOMPARE(pin->editor->isVisible(), entry != "隐藏贴图");
    }

    void editEntryStartsWithTheSelectTool() {
        auto pin = shownPin();
        QVERIFY(pin);
        ui::Editor* editor = pin->get();
        editor->setEditing(true);
        // Makes Rectangle the last tool chosen, so that ending with Tool::None says something
        // about the entry and not just about a new pin.
        editor->setTool(Tool::Rectangle);
        editor->setEditing(false);
        rightClick(editor, [&](QMenu* menu) { trigger(menu, QStringLiteral("编辑")); });
        QVERIFY(editor->editing);
        QCOMPARE(editor->tool, Tool::None);
    }

    void resetEntryReturnsTo100() {
        auto pin = shownPin();
        QVERIFY(pin);
        // Zooms away from the opening size first, otherwise the size check would hold even if the
        // entry did nothing.
        Probe::scaleViewport(*pin->get(), 2.0, QPointF(0, 0), QPointF(300, 200));
        rightClick(pin->get(), [&](QMenu* menu) { trigger(menu, QStringLiteral("恢复100%")); });
        QCOMPARE(pin->editor->size(), QSize(400, 300));
    }

    void editingSummonsTheToolbarInstead() {
        auto pin = shownPin();
        QVERIFY(pin);
        pin->editor->setEditing(true);
        QList<int> actions;
        pin->editor->onAction = [&](ui::Editor*, ui::Action action) { actions << int(action); };
        // Starts as true so that the test passes only if the callback ran and found no menu.
        bool opened = true;
        rightClick(pin->get(), [&](QMenu* menu) { opened = menu != nullptr; });
        QVERIFY(!opened);
        QCOMPARE(actions, QList<int>{int(ui::Action::SummonToolbar)});
    }

    void noMenuWhileBusyFrozenOrDragging_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("busy") << "busy";
        QTest::newRow("frozen") << "frozen";
        QTest::newRow("dragging") << "dragging";
    }
    void noMenuWhileBusyFrozenOrDragging() {
        QFETCH(QString, state);
        auto pin = shownPin();
        QVERIFY(pin);
        if (state == "busy")
            pin->editor->setBusy(true);
        else if (state == "frozen")
            pin->editor->setCaptureFreeze(true);
        else
            Probe::setGesture(*pin->get(), ui::GestureKind::PinMove, -1);
        bool opened = true;
        rightClick(pin->get(), [&](QMenu* menu) { opened = menu != nullptr; });
        QVERIFY(!opened);
        // Ends the simulated drag before the pin is destroyed; it runs for the other two rows as
        // well.
        Probe::setGesture(*pin->get(), ui::GestureKind::None, -1);
    }

    // The owner may refuse; an accepted close deletes the pin, which must not pull the running
    // menu out from under itself.
    void closeEntryGoesThroughTheCloseVeto() {
        auto pin = shownPin();
        QVERIFY(pin);
        // A QPointer turns null when its object is destroyed, which lets the test watch for the
        // deletion without holding a dangling pointer.
        QPointer<ui::Editor> editor = pin->get();
        bool allow = false;
        int asked = 0;
        editor->canClose = [&](ui::Editor*) {
            ++asked;
            return allow;
        };
        rightClick(editor, [&](QMenu* menu) { trigger(menu, QStringLiteral("关闭")); });
        QCOMPARE(asked, 1);
        // A refused close leaves the pin both alive and visible.
        QVERIFY(editor && editor->isVisible());
        allow = true;
        rightClick(editor, [&](QMenu* menu) { trigger(menu, QStringLiteral("关闭")); });
        // One more question for the second attempt: each close from the menu asks the owner
        // exactly once.
        QCOMPARE(asked, 2);
        // Waits with events running, since the deletion may come only after the menu has finished.
        QTRY_VERIFY(editor.isNull());
    }
};

int main(int argc, char** argv) {
    QTemporaryDir directory;
    // The screen setup has to precede QApplication, and the temporary directory has to outlive it,
    // hence this order.
    if (!useOffscreenScreens(directory, {{QRect(0, 0, 1920, 1080), 1.0}}))
        return 1;
    QApplication application(argc, argv);
    PinMenuTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pin_menu.moc"
