// The tray command menu on a real X server with a window manager: the popup takes the keyboard,
// real keys and pointer moves reach its rows, and a click elsewhere closes it.

#include "ui/popup_menu.h"

#include "platform/windows_platform.h"
#include "support/window_waits.h"

#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using sorvani::ui::PopupMenu;

namespace {

// Blocks until the tool exits. A tool that cannot start or crashes gives a negative code and so
// false. True means only that the input was sent: the menu handles it later in the event loop,
// which is why the tests poll for its effect.
bool xdotool(const QStringList& arguments) {
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

bool pressKey(const QString& key) {
    return xdotool({QStringLiteral("key"), key});
}

bool movePointer(const QPoint& global) {
    return xdotool(
        {QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y())});
}

QListWidget* listOf(PopupMenu& menu) {
    return menu.findChild<QListWidget*>(QStringLiteral("tray-command-list"));
}

// The menu is declared first because the initialisers below call add(), which needs it built.
// Their order is also the row order: heading, capture, disabled, settings.
struct Menu {
    PopupMenu menu;
    QAction* heading = add(QStringLiteral("Sorvani"));
    QAction* capture = add(QStringLiteral("截图\tF1"));
    QAction* disabled = add(QStringLiteral("继续上次截图"));
    QAction* settings = add(QStringLiteral("设置"));

    Menu() {
        heading->setProperty("menuHeading", true);
        disabled->setEnabled(false);
    }
    // The action is a child of the menu, which deletes it, so the pointers kept in this struct
    // must not be deleted.
    QAction* add(const QString& text) {
        auto* action = new QAction(text, &menu);
        menu.addAction(action);
        return action;
    }
    // Row geometry is relative to the menu and the pointer needs screen coordinates, so call this
    // only once the menu is open in its place.
    QPoint rowCentre(QAction* action) {
        return menu.mapToGlobal(menu.actionGeometry(action).center());
    }
    // True means the window is exposed, not that it has the keyboard. Tests that send keys first
    // wait for the list to take the focus.
    bool open() {
        // Keep the pointer away from the rows so hover does not pick one.
        movePointer(QPoint(900, 900));
        menu.popupPanel(QPoint(200, 150));
        return QTest::qWaitForWindowExposed(&menu, kExposeTimeoutMs);
    }
};

} // namespace

class PopupMenuX11Test : public QObject {
    Q_OBJECT
private slots:
    void popupTakesTheKeyboard() {
        Menu tray;
        QVERIFY(tray.open());
        QTRY_COMPARE(QApplication::activePopupWidget(), &tray.menu);
        QTRY_COMPARE(QApplication::focusWidget(), listOf(tray.menu));
        // Nothing is picked on opening, so the first Down starts from no row, skips the heading
        // and lands on capture.
        QVERIFY(!tray.menu.activeAction());
        QVERIFY(tray.menu.property("sorvaniCaptureExcluded").toBool());

        QSignalSpy triggered(tray.settings, &QAction::triggered);
        QVERIFY(pressKey(QStringLiteral("Down")));
        QTRY_COMPARE(tray.menu.activeAction(), tray.capture);
        QVERIFY(listOf(tray.menu)->property("keyboardNavigation").toBool());
        // The disabled row is passed over.
        QVERIFY(pressKey(QStringLiteral("Down")));
        QTRY_COMPARE(tray.menu.activeAction(), tray.settings);
        QVERIFY(pressKey(QStringLiteral("Return")));
        // Visibility is then checked without a wait, so the menu must already be closed when the
        // trigger has been seen.
        QTRY_COMPARE(triggered.count(), 1);
        QVERIFY(!tray.menu.isVisible());
    }

    void escapeCloses() {
        Menu tray;
        QVERIFY(tray.open());
        QTRY_COMPARE(QApplication::focusWidget(), listOf(tray.menu));
        QSignalSpy hidden(&tray.menu, &PopupMenu::aboutToHide);
        QVERIFY(pressKey(QStringLiteral("Escape")));
        QTRY_COMPARE(hidden.count(), 1);
        QVERIFY(!tray.menu.isVisible());
    }

    void pointerHoverPicksOnlyEnabledRows() {
        Menu tray;
        QVERIFY(tray.open());
        QTRY_COMPARE(QApplication::focusWidget(), listOf(tray.menu));
        // Puts the list into keyboard mode first; otherwise the check that a pointer move ends
        // that mode would prove nothing.
        QVERIFY(pressKey(QStringLiteral("Down")));
        QTRY_VERIFY(listOf(tray.menu)->property("keyboardNavigation").toBool());

        QVERIFY(movePointer(tray.rowCentre(tray.settings)));
        QTRY_COMPARE(tray.menu.activeAction(), tray.settings);
        QVERIFY(!listOf(tray.menu)->property("keyboardNavigation").toBool());
        QVERIFY(movePointer(tray.rowCentre(tray.disabled)));
        // The expected result is that nothing changes, so there is no condition to poll for and a
        // fixed wait gives a wrong pick time to show. The settings row stays active from the hover
        // before.
        QTest::qWait(100);
        QCOMPARE(tray.menu.activeAction(), tray.settings);

        QSignalSpy triggered(tray.disabled, &QAction::triggered);
        // The pointer still rests on the disabled row. The click must neither trigger it nor close
        // the menu, since the rest of the test goes on with the same open popup.
        QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
        QTest::qWait(100);
        QCOMPARE(triggered.count(), 0);
        QVERIFY(tray.menu.isVisible());

        QSignalSpy captured(tray.capture, &QAction::triggered);
        QVERIFY(movePointer(tray.rowCentre(tray.capture)));
        QTRY_COMPARE(tray.menu.activeAction(), tray.capture);
        QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
        QTRY_COMPARE(captured.count(), 1);
        QVERIFY(!tray.menu.isVisible());
    }

    void withoutCompositorTheMenuIsOpaque() {
        // The harness runs no compositing manager: the real path asks nothing of the bridge.
        QVERIFY(!sorvani::platform::compositingActive());
        Menu tray;
        QVERIFY(tray.open());
        QCOMPARE(tray.menu.property("backdropMode").toString(), QStringLiteral("opaque"));
        QCOMPARE(tray.menu.property("backdropController").toString(), QStringLiteral("none"));
        // An empty error separates a backdrop that was never tried from one that failed, although
        // both leave the menu opaque.
        QCOMPARE(tray.menu.property("backdropError").toString(), QString());
    }

    void clickElsewhereCloses() {
        Menu tray;
        QVERIFY(tray.open());
        QTRY_COMPARE(QApplication::activePopupWidget(), &tray.menu);
        QSignalSpy hidden(&tray.menu, &PopupMenu::aboutToHide);
        QSignalSpy triggered(tray.capture, &QAction::triggered);
        // This is where open() already parked the pointer, well outside the small popup at 200,
        // 150.
        QVERIFY(movePointer(QPoint(900, 900)));
        QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
        QTRY_COMPARE(hidden.count(), 1);
        QVERIFY(!tray.menu.isVisible());
        QCOMPARE(triggered.count(), 0);
    }
};

QTEST_MAIN(PopupMenuX11Test)
#include "tst_popup_menu_x11.moc"
