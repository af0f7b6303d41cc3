// The tray command menu on the offscreen platform with two screens: a 1024 x 768 one at the
// origin and a narrow 300 x 800 one to its right.

#include "ui/popup_menu.h"

#include "support/run_test_classes.h"
#include "testkit/fake_acrylic_binding.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QListWidget>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using sorvani::testing::FakeBindingState;
using sorvani::testing::FakeDesktop;
using sorvani::ui::PopupMenu;

namespace {

// Exercises the popup menu through its public calls, through key and mouse events sent to the list
// inside it, and through pixels read from grabbed images. Most tests start from TrayFixture, whose
// rows have known heights, so sizes can be worked out by hand. Three classes split the work into
// layout, input and backdrop; the backdrop tests share state objects with a fake desktop and
// binding and change them between openings. The main function must describe both screens to the
// offscreen platform before it creates the application.
const QRect wideScreen(0, 0, 1024, 768);
const QRect narrowScreen(1024, 0, 300, 800);

// Looks the list up by its object name. Keys and mouse events go to this inner widget, so a
// changed name would leave the input tests with a null pointer.
QListWidget* listOf(PopupMenu& menu) {
    return menu.findChild<QListWidget*>(QStringLiteral("tray-command-list"));
}

// Without a property the row is a plain command. The default value of true suits the heading and
// note marks, while a detail passes its text instead. The menu is the action's parent and deletes
// it along with itself.
QAction* addRow(PopupMenu& menu, const QString& text, const char* property = nullptr,
                const QVariant& value = true) {
    auto* action = new QAction(text, &menu);
    if (property)
        action->setProperty(property, value);
    menu.addAction(action);
    return action;
}

/// The menu the controller builds: a heading, eight commands, one with a description, a
/// separator and a note.
struct TrayFixture {
    // Must stay the first member: members are initialised in declaration order, and the heading's
    // initialiser already adds a row to this menu. That also makes the heading row 0 and the first
    // command row 1.
    PopupMenu menu;
    QAction* heading = addRow(menu, QStringLiteral("Sorvani"), "menuHeading");
    QList<QAction*> commands;
    QAction* detailed = nullptr;
    QAction* note = nullptr;

    explicit TrayFixture(sorvani::ui::PopupMenuBackdrop system = {})
        : menu(std::move(system)) {
        for (int i = 0; i < 8; ++i)
            commands << addRow(menu, QStringLiteral("命令 %1").arg(i));
        // Comes after the commands and before the separator and the note, which makes it the last
        // row that can be chosen. The End and Page Down checks rely on that.
        detailed =
            addRow(menu, QStringLiteral("检查更新"), "menuDetail", QStringLiteral("当前版本 1.0"));
        menu.addSeparator();
        note = addRow(menu, QStringLiteral("按 F1 截图"), "menuNote");
    }
};

QColor pixel(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

/// The leftmost and rightmost columns of `area` holding a pixel darker than the panel.
std::pair<int, int> inkColumns(const QImage& image, const QRect& area) {
    // Stays -1 when no column holds ink, which callers use to prove that an area is empty.
    int first = -1;
    int last = -1;
    for (int x = area.left(); x <= area.right(); ++x) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            // The threshold lies well below the panel's light grey. One dark pixel is enough for a
            // column, so the inner loop stops there and moves on to the next.
            if (qGray(image.pixel(x, y)) < 200) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
        }
    }
    return {first, last};
}

/// The darkest pixel inside `area`: the full-coverage colour of the text drawn there.
QColor darkest(const QImage& image, const QRect& area) {
    // An area with nothing darker than white comes back as white. Smoothed glyph edges are lighter
    // than the strokes, so they lose to a fully covered pixel.
    QColor result = Qt::white;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(image.pixel(x, y)) < qGray(result.rgb()))
                result = image.pixelColor(x, y);
    return result;
}

// Used after each test, when the menus local to it are already destroyed; it hides whatever
// top-level windows still exist.
void hideAll() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        widget->hide();
}

} // namespace

// ---- Sizes and placement ----------------------------------------------------------------------

class PopupMenuLayoutTest : public QObject {
    Q_OBJECT
private slots:
    // A menu that is not yet open takes its width limit from the screen under the cursor, so the
    // cursor is put back on the wide screen before each test.
    void init() { QCursor::setPos(wideScreen.center()); }

    void rowHeightsFollowTheirKind_data() {
        QTest::addColumn<QString>("property");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("height");
        QTest::newRow("plain") << QString() << QVariant() << 38;
        QTest::newRow("heading") << "menuHeading" << QVariant(true) << 40;
        QTest::newRow("note") << "menuNote" << QVariant(true) << 32;
        QTest::newRow("detail") << "menuDetail" << QVariant(QStringLiteral("说明")) << 60;
        // An empty description counts as none, so the row keeps the plain height instead of
        // reserving a second line.
        QTest::newRow("empty detail") << "menuDetail" << QVariant(QString()) << 38;
        QTest::newRow("separator") << "separator" << QVariant() << 9;
    }
    void rowHeightsFollowTheirKind() {
        QFETCH(QString, property);
        QFETCH(QVariant, value);
        QFETCH(int, height);
        PopupMenu menu;
        // "separator" is no property of an action but a marker for this test to call
        // addSeparator(). The temporary behind qPrintable lives until the whole expression ends,
        // long enough for addRow to read it.
        QAction* action = property == QLatin1String("separator")
                              ? menu.addSeparator()
                              : addRow(menu, QStringLiteral("行"),
                                       property.isEmpty() ? nullptr : qPrintable(property), value);
        QCOMPARE(menu.actionGeometry(action).height(), height);
        // The 16 are the 8 px margins above and below the single row.
        QCOMPARE(menu.height(), 16 + height);
    }

    void trayMenuIsAsTallAsItsRows() {
        TrayFixture tray;
        // 16 for the margins, 40 for the heading, 8 x 38 = 304 for the commands, 60 for the
        // described row, 9 for the separator and 32 for the note make 461.
        QCOMPARE(tray.menu.height(), 461);
        QCOMPARE(tray.menu.width(), 344);
        // The rows sit inside an 8 px margin, one under the other.
        QCOMPARE(tray.menu.actionGeometry(tray.heading).topLeft(), QPoint(8, 8));
        // The 8 px margin plus the heading's 40.
        QCOMPARE(tray.menu.actionGeometry(tray.commands.first()).top(), 48);
        // QRect::bottom() names the last pixel inside, hence the extra 1: the note ends at 452.
        QCOMPARE(tray.menu.actionGeometry(tray.note).bottom(), 461 - 8 - 1);
        QCOMPARE(tray.menu.actionGeometry(tray.heading).width(), 344 - 16);
    }

    void hiddenActionsHaveNoRow() {
        TrayFixture tray;
        // The menu follows visibility changes without being reopened: one 38 px row less gives
        // 423, and showing the action again restores 461.
        tray.commands[2]->setVisible(false);
        QCOMPARE(tray.menu.height(), 461 - 38);
        QVERIFY(!tray.menu.actionGeometry(tray.commands[2]).isValid());
        // A null action is a permitted question and gets an invalid rectangle, like an action
        // without a row.
        QVERIFY(!tray.menu.actionGeometry(nullptr).isValid());
        tray.commands[2]->setVisible(true);
        QCOMPARE(tray.menu.height(), 461);
    }

    void narrowScreenLimitsTheWidth() {
        // Has to come before the fixture, since the width is already checked before the menu
        // opens. 300 less 8 px on either side leaves 284.
        QCursor::setPos(narrowScreen.center());
        TrayFixture tray;
        QCOMPARE(tray.menu.width(), 284);
        // The point is x = 1124, and 1124 + 284 = 1408 is past the screen's last column, 1323. The
        // menu therefore moves left to 1032 and ends at 1315.
        tray.menu.popupPanel(narrowScreen.topLeft() + QPoint(100, 100));
        QCOMPARE(tray.menu.width(), 284);
        // Wider than the room right of the point: it moves left until it fits.
        QCOMPARE(tray.menu.geometry().left(), narrowScreen.left() + 8);
        QCOMPARE(tray.menu.geometry().right(), narrowScreen.right() - 8);
        tray.menu.hide();
    }

    void openingAtTheCornerStaysInside() {
        TrayFixture tray;
        tray.menu.popupPanel(wideScreen.bottomRight());
        // The screen's last pixel is (1023, 767), so the menu's is (1015, 759).
        QCOMPARE(tray.menu.geometry().bottomRight(), wideScreen.bottomRight() - QPoint(8, 8));
        // The panel fills the window completely, so its global and local rectangles are those of
        // the window itself.
        QCOMPARE(tray.menu.panelGlobalGeometry(), tray.menu.geometry());
        QCOMPARE(tray.menu.panelGeometry(), tray.menu.rect());
        tray.menu.hide();

        // Off every screen: the primary one takes it.
        tray.menu.popupPanel(QPoint(-500, -500));
        QCOMPARE(tray.menu.geometry().topLeft(),
                 QGuiApplication::primaryScreen()->availableGeometry().topLeft() + QPoint(8, 8));
        tray.menu.hide();
    }

    void tallMenuIsCutToTheScreen() {
        PopupMenu menu;
        for (int i = 0; i < 30; ++i)
            addRow(menu, QStringLiteral("行 %1").arg(i));
        // Thirty rows would need 16 + 30 x 38 = 1156 px; the screen's 768 less the two margins
        // leaves 752.
        QCOMPARE(menu.height(), 768 - 16);
        menu.popupPanel(QPoint(900, 700));
        QCOMPARE(menu.geometry().top(), 8);
        // 8 + 752 - 1 = 759. Opening low on the screen moves the menu up and does not shorten it
        // further.
        QCOMPARE(menu.geometry().bottom(), 759);
        menu.hide();
    }

    void shortcutTextIsRightAligned() {
        PopupMenu menu;
        QAction* capture = addRow(menu, QStringLiteral("截图\tCtrl+Shift+F1"));
        QAction* plain = addRow(menu, QStringLiteral("设置"));
        QListWidget* list = listOf(menu);
        // The tab separates label and shortcut. The list item keeps the label alone, and the
        // shortcut appears only when the row is painted.
        QCOMPARE(list->item(0)->text(), QStringLiteral("截图"));
        QCOMPARE(list->item(0)->data(Qt::UserRole).value<QAction*>(), capture);

        // The menu is rendered without being opened, so the rows must already be laid out at this
        // point.
        const QImage image = menu.grab().toImage();
        const QRect row = menu.actionGeometry(capture);
        // The inset leaves out the row's outermost pixels, so the panel's border or a neighbouring
        // row cannot count as ink.
        const auto [first, last] = inkColumns(image, row.adjusted(1, 4, -1, -4));
        // Label at the text edge (42 px into the row), shortcut ending 11 px before the row's
        // right end, with empty room between.
        QVERIFY2(first >= row.left() + 42 && first <= row.left() + 46,
                 qPrintable(QString::number(first)));
        // The 5 px of play allow for the empty space a font may leave beside its last glyph.
        QVERIFY2(last <= row.right() - 11 && last >= row.right() - 16,
                 qPrintable(QString::number(last)));
        // Covers 120 to 179 px into the row, between the two texts. The -1 expected below means
        // that not a single column there is dark.
        const QRect middle(row.left() + 120, row.top() + 4, 60, row.height() - 8);
        QCOMPARE(inkColumns(image, middle).first, -1);

        // The counter-check: a row without a tab has the same label edge and nothing beyond 120
        // px. Both rows share their left edge, so the first row's can be used for the limits.
        const auto [plainFirst, plainLast] =
            inkColumns(image, menu.actionGeometry(plain).adjusted(1, 4, -1, -4));
        QVERIFY(plainFirst >= row.left() + 42);
        QVERIFY(plainLast < row.left() + 120);
    }

    void separatorBelongsToTheMenu() {
        // A QPointer turns null when its object dies, so after the inner block it tells whether
        // the menu took its separator with it.
        QPointer<QAction> separator;
        {
            PopupMenu menu;
            separator = menu.addSeparator();
            QVERIFY(separator->isSeparator());
            QCOMPARE(separator->parent(), &menu);
            QVERIFY(menu.actions().contains(separator.data()));
        }
        QVERIFY(separator.isNull());
    }

    void aboutToShowComesBeforeTheRows() {
        PopupMenu menu;
        addRow(menu, QStringLiteral("截图"));
        QAction* late = nullptr;
        // Rows may still be added from this signal, so the menu has to emit it before it measures
        // and places itself. Otherwise the late row would have no geometry, or the height would
        // stay at 54 instead of 92.
        connect(&menu, &PopupMenu::aboutToShow, &menu,
                [&] { late = addRow(menu, QStringLiteral("继续上次截图")); });
        menu.popupPanel(QPoint(100, 100));
        QVERIFY(late);
        QVERIFY(menu.actionGeometry(late).isValid());
        QCOMPARE(menu.height(), 16 + 2 * 38);
        // Opening selects nothing, so a stray Return has no command to run.
        QVERIFY(!menu.activeAction());
        menu.hide();
    }
};

// ---- Keyboard, mouse and activation -----------------------------------------------------------

class PopupMenuInputTest : public QObject {
    Q_OBJECT
private slots:
    void init() { QCursor::setPos(wideScreen.center()); }
    void cleanup() { hideAll(); }

    void arrowKeysSkipRowsThatCannotBeChosen() {
        TrayFixture tray;
        // Makes a gap between two usable commands, so that both Down and Up have something to jump
        // over.
        tray.commands[1]->setEnabled(false);
        tray.menu.popupPanel(QPoint(100, 100));
        QListWidget* list = listOf(tray.menu);
        QVERIFY(!tray.menu.activeAction());

        // From no current row, Down passes the heading and lands on the first command.
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(tray.menu.activeAction(), tray.commands[0]);
        QCOMPARE(list->property("keyboardNavigation").toBool(), true);
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(tray.menu.activeAction(), tray.commands[2]);
        QTest::keyClick(list, Qt::Key_Up);
        QCOMPARE(tray.menu.activeAction(), tray.commands[0]);
        // The first command is already current: the selection stays there and neither wraps to the
        // end nor moves onto the heading.
        QTest::keyClick(list, Qt::Key_Up);
        QCOMPARE(tray.menu.activeAction(), tray.commands[0]);
        // The note and the separator come last but cannot be chosen, so End stops at the row
        // before them.
        QTest::keyClick(list, Qt::Key_End);
        QCOMPARE(tray.menu.activeAction(), tray.detailed);
        QTest::keyClick(list, Qt::Key_Home);
        QCOMPARE(tray.menu.activeAction(), tray.commands[0]);
        // The whole menu is one page: the page keys reach its ends past a closing note.
        QTest::keyClick(list, Qt::Key_PageDown);
        QCOMPARE(tray.menu.activeAction(), tray.detailed);
        QTest::keyClick(list, Qt::Key_PageUp);
        QCOMPARE(tray.menu.activeAction(), tray.commands[0]);
    }

    void returnTriggersTheCurrentRowAfterHiding() {
        TrayFixture tray;
        tray.menu.popupPanel(QPoint(100, 100));
        QSignalSpy triggered(tray.commands[3], &QAction::triggered);
        // Visibility has to be sampled inside the slot. Once the key press has returned, the menu
        // is hidden either way and the order could no longer be told. A command therefore starts
        // with the menu already gone.
        bool hiddenFirst = false;
        connect(tray.commands[3], &QAction::triggered, &tray.menu,
                [&] { hiddenFirst = !tray.menu.isVisible(); });
        QSignalSpy hidden(&tray.menu, &PopupMenu::aboutToHide);

        tray.menu.setActiveAction(tray.commands[3]);
        QTest::keyClick(listOf(tray.menu), Qt::Key_Return);
        QCOMPARE(triggered.count(), 1);
        // One hide for the key press, even though closing and triggering both follow from it.
        QCOMPARE(hidden.count(), 1);
        QVERIFY(hiddenFirst);
    }

    void enterWithoutCurrentRowDoesNothing() {
        TrayFixture tray;
        tray.menu.popupPanel(QPoint(100, 100));
        QSignalSpy hidden(&tray.menu, &PopupMenu::aboutToHide);
        // This is the keypad's key, which Qt reports separately from Key_Return. With no current
        // row it neither closes the menu nor runs anything.
        QTest::keyClick(listOf(tray.menu), Qt::Key_Enter);
        QVERIFY(tray.menu.isVisible());
        QCOMPARE(hidden.count(), 0);
    }

    void escapeHidesWithoutTriggering() {
        TrayFixture tray;
        tray.menu.popupPanel(QPoint(100, 100));
        // Gives Escape a row that it could run by mistake, so the count of zero below means
        // something.
        tray.menu.setActiveAction(tray.commands[0]);
        QSignalSpy triggered(tray.commands[0], &QAction::triggered);
        QSignalSpy hidden(&tray.menu, &PopupMenu::aboutToHide);
        QTest::keyClick(listOf(tray.menu), Qt::Key_Escape);
        QVERIFY(!tray.menu.isVisible());
        QCOMPARE(hidden.count(), 1);
        QCOMPARE(triggered.count(), 0);
    }

    void disabledRowIsNeverCurrent() {
        TrayFixture tray;
        QAction* disabled = tray.commands[4];
        disabled->setEnabled(false);
        tray.menu.popupPanel(QPoint(100, 100));

        tray.menu.setActiveAction(tray.commands[0]);
        // Asking for a row that cannot be current clears the previous choice instead of keeping
        // it. Mouse movement, tested below, behaves differently.
        tray.menu.setActiveAction(disabled);
        QVERIFY(!tray.menu.activeAction());
        tray.menu.setActiveAction(tray.heading);
        QVERIFY(!tray.menu.activeAction());
        tray.menu.setActiveAction(tray.note);
        QVERIFY(!tray.menu.activeAction());

        // Hovering it leaves the current row where it was.
        QListWidget* list = listOf(tray.menu);
        // actionGeometry() answers in menu coordinates, but the mouse event goes to the list's
        // viewport, so the point has to be mapped.
        const QPoint over =
            list->viewport()->mapFrom(&tray.menu, tray.menu.actionGeometry(disabled).center());
        tray.menu.setActiveAction(tray.commands[3]);
        QTest::mouseMove(list->viewport(), over);
        QCOMPARE(tray.menu.activeAction(), tray.commands[3]);
        const QPoint overEnabled = list->viewport()->mapFrom(
            &tray.menu, tray.menu.actionGeometry(tray.commands[5]).center());
        // The move to an enabled row does change the selection, which shows that the unchanged row
        // above was not just an event that got lost.
        QTest::mouseMove(list->viewport(), overEnabled);
        QCOMPARE(tray.menu.activeAction(), tray.commands[5]);
    }

    void disabledRowCannotBeActivated() {
        TrayFixture tray;
        QAction* disabled = tray.commands[4];
        disabled->setEnabled(false);
        tray.menu.popupPanel(QPoint(100, 100));
        QSignalSpy triggered(disabled, &QAction::triggered);
        QListWidget* list = listOf(tray.menu);

        const QPoint over =
            list->viewport()->mapFrom(&tray.menu, tray.menu.actionGeometry(disabled).center());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, over);
        // Emitting the list's signal directly bypasses the view's own checks, so the menu has to
        // refuse by itself. Row 0 is the heading, so row 5 is commands[4].
        emit list->itemActivated(list->item(5));
        QCOMPARE(triggered.count(), 0);
        QVERIFY(tray.menu.isVisible());
    }

    void actionDisabledWhileHidingDoesNotFire_data() {
        QTest::addColumn<int>("change");
        QTest::newRow("disabled") << 0;
        QTest::newRow("hidden") << 1;
        QTest::newRow("removed") << 2;
        QTest::newRow("deleted") << 3;
    }
    void actionDisabledWhileHidingDoesNotFire() {
        QFETCH(int, change);
        TrayFixture tray;
        // A QPointer, because the last case deletes the action while the menu is still about to
        // use it.
        QPointer<QAction> action = tray.commands[2];
        QSignalSpy triggered(action.data(), &QAction::triggered);
        // This runs between the key press and the moment the action would fire. The menu must
        // therefore look at the action again after hiding, and must not rely on a plain pointer
        // taken before.
        connect(&tray.menu, &PopupMenu::aboutToHide, &tray.menu, [&] {
            switch (change) {
            case 0:
                action->setEnabled(false);
                break;
            case 1:
                action->setVisible(false);
                break;
            case 2:
                tray.menu.removeAction(action);
                break;
            default:
                delete action.data();
                break;
            }
        });
        tray.menu.popupPanel(QPoint(100, 100));
        tray.menu.setActiveAction(action);
        QTest::keyClick(listOf(tray.menu), Qt::Key_Return);
        QVERIFY(!tray.menu.isVisible());
        // After deletion there is no action left to ask about; getting through the key press
        // without touching it is the check in that case.
        if (action)
            QCOMPARE(triggered.count(), 0);
    }

    void clickTriggersOnce() {
        TrayFixture tray;
        tray.menu.popupPanel(QPoint(100, 100));
        QSignalSpy triggered(tray.commands[1], &QAction::triggered);
        QListWidget* list = listOf(tray.menu);
        const QPoint over = list->viewport()->mapFrom(
            &tray.menu, tray.menu.actionGeometry(tray.commands[1]).center());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, over);
        // An item view can report one click as both clicked and activated. The menu must turn that
        // into a single trigger.
        QCOMPARE(triggered.count(), 1);
        QVERIFY(!tray.menu.isVisible());
    }

    void focusRingFollowsTheLastInput() {
        TrayFixture tray;
        tray.menu.popupPanel(QPoint(100, 100));
        QListWidget* list = listOf(tray.menu);
        // The ring runs along the row's left end; the hover fill alone is much lighter there.
        auto ringShown = [&] {
            // Grabs afresh at each call, so the answer reflects the input that came just before.
            // Three columns are sampled halfway down the row, clear of its corners.
            const QImage image = tray.menu.grab().toImage();
            const QRect row = tray.menu.actionGeometry(tray.commands[0]);
            int darkest = 255;
            for (int x = row.left(); x <= row.left() + 2; ++x)
                darkest = std::min(darkest, qGray(image.pixel(x, row.center().y())));
            return darkest < 200;
        };
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(tray.menu.activeAction(), tray.commands[0]);
        QVERIFY(list->property("keyboardNavigation").toBool());
        QVERIFY(ringShown());
        // Left leads to no other row, yet it is keyboard input and must not switch the ring off.
        QTest::keyClick(list, Qt::Key_Left);
        QVERIFY(list->property("keyboardNavigation").toBool());

        const QPoint over = list->viewport()->mapFrom(
            &tray.menu, tray.menu.actionGeometry(tray.commands[0]).center());
        // The mouse moves over the row that is already current. The selection does not change, so
        // the ring has to go because of the kind of input and not because of a new row.
        QTest::mouseMove(list->viewport(), over);
        QCOMPARE(tray.menu.activeAction(), tray.commands[0]);
        QVERIFY(!list->property("keyboardNavigation").toBool());
        QVERIFY(!ringShown());

        QTest::keyClick(list, Qt::Key_PageDown);
        QVERIFY(list->property("keyboardNavigation").toBool());
        // The flag was set by Page Down just before, so reopening has to clear it; otherwise a
        // menu opened by mouse would start in keyboard mode.
        tray.menu.hide();
        tray.menu.popupPanel(QPoint(100, 100));
        QVERIFY(!list->property("keyboardNavigation").toBool());
    }

    void disabledAndEnabledRowsUseTheirColours() {
        PopupMenu menu;
        // Both rows carry the same text, so colour is all that differs. The upright strokes of H
        // readily give fully covered pixels.
        QAction* enabled = addRow(menu, QStringLiteral("HHHH"));
        QAction* disabled = addRow(menu, QStringLiteral("HHHH"));
        disabled->setEnabled(false);
        const QImage image = menu.grab().toImage();
        auto label = [&](QAction* action) {
            // The label starts 42 px into the row, so an inset of 40 keeps it whole while leaving
            // out what lies at the row's ends.
            return menu.actionGeometry(action).adjusted(40, 4, -20, -4);
        };
        QCOMPARE(darkest(image, label(enabled)).name(), QStringLiteral("#202020"));
        QCOMPARE(darkest(image, label(disabled)).name(), QStringLiteral("#919191"));
    }
};

// ---- Backdrop ---------------------------------------------------------------------------------

class PopupMenuBackdropTest : public QObject {
    Q_OBJECT
private slots:
    void init() { QCursor::setPos(wideScreen.center()); }
    void cleanup() { hideAll(); }

    void opaqueWhenTheDesktopCannotBlend_data() {
        QTest::addColumn<bool>("compositing");
        QTest::addColumn<bool>("transparency");
        QTest::addColumn<bool>("highContrast");
        QTest::addColumn<bool>("forced");
        QTest::addColumn<bool>("attachFails");
        QTest::addColumn<QString>("error");
        // Each row changes one condition from a desktop that could blend. The first four rule
        // acrylic out beforehand and carry no error; only the last gets as far as the binding and
        // reports its refusal.
        QTest::newRow("no compositor") << false << true << false << false << false << QString();
        QTest::newRow("transparency off") << true << false << false << false << false << QString();
        QTest::newRow("high contrast") << true << true << true << false << false << QString();
        QTest::newRow("forced opaque") << true << true << false << true << false << QString();
        QTest::newRow("binding refuses") << true << true << false << false << true
                                         << QStringLiteral("DesktopAcrylicController: 0x80004001");
    }
    void opaqueWhenTheDesktopCannotBlend() {
        QFETCH(bool, compositing);
        QFETCH(bool, transparency);
        QFETCH(bool, highContrast);
        QFETCH(bool, forced);
        QFETCH(bool, attachFails);
        QFETCH(QString, error);
        auto desktop =
            std::make_shared<FakeDesktop>(FakeDesktop{compositing, transparency, highContrast});
        auto state = std::make_shared<FakeBindingState>();
        // The fake's state is shared with the menu, so the test can steer it here and read the
        // outcome later.
        state->attachSucceeds = !attachFails;
        TrayFixture tray(sorvani::testing::fakeBackdrop(desktop, state));
        // Both marks are set together because forcing alone is ignored, and before opening because
        // that is when the backdrop is chosen.
        tray.menu.setProperty("isolatedTestMode", forced);
        tray.menu.setProperty("forceOpaqueBackdrop", forced);

        tray.menu.popupPanel(QPoint(100, 100));
        QCOMPARE(tray.menu.property("backdropMode").toString(), QStringLiteral("opaque"));
        QCOMPARE(tray.menu.property("backdropController").toString(), QStringLiteral("none"));
        QCOMPARE(tray.menu.property("backdropKind").toString(), QStringLiteral("none"));
        QCOMPARE(tray.menu.property("backdropError").toString(), error);
        QCOMPARE(tray.menu.property("systemTransparencyEnabled").toBool(), transparency);
        // The fake notes an attempt even when it refuses. The list is therefore filled in the
        // refusing row and stays empty in the others, which must not try at all.
        QCOMPARE(state->attached.empty(), !attachFails);
        QVERIFY(!state->enabled);

        // The light panel with a rounded border: the edge is darker than the panel, the
        // corner outside the rounding is not.
        const QImage image = tray.menu.grab().toImage();
        // Halfway down, the sampled columns are clear of the rounded corners: column 0 is the
        // border and column 3 the panel inside it.
        const int middle = image.height() / 2;
        QCOMPARE(pixel(image, 3, middle).name(), QStringLiteral("#f9f9f9"));
        QCOMPARE(pixel(image, 0, middle).name(), QStringLiteral("#dedede"));
        QCOMPARE(pixel(image, image.width() - 1, middle).name(), QStringLiteral("#dedede"));
        // The corner shows the panel's colour at full opacity, so no transparent pixel is left for
        // a desktop that cannot blend.
        QCOMPARE(pixel(image, 0, 0).name(), QStringLiteral("#f9f9f9"));
        QCOMPARE(pixel(image, 0, 0).alpha(), 255);
        QTRY_VERIFY(state->contents.empty());
    }

    void forcingNeedsTheIsolatedTestMode() {
        auto state = std::make_shared<FakeBindingState>();
        TrayFixture tray(sorvani::testing::fakeBackdrop(std::make_shared<FakeDesktop>(), state));
        // Set without the isolated mode, so it must have no effect and the acrylic is chosen as
        // usual.
        tray.menu.setProperty("forceOpaqueBackdrop", true);
        tray.menu.popupPanel(QPoint(100, 100));
        QCOMPARE(tray.menu.property("backdropMode").toString(), QStringLiteral("system-acrylic"));
    }

    void acrylicShowsTheRenderedMenu() {
        auto state = std::make_shared<FakeBindingState>();
        TrayFixture tray(sorvani::testing::fakeBackdrop(std::make_shared<FakeDesktop>(), state));
        tray.menu.popupPanel(QPoint(100, 100));

        QCOMPARE(tray.menu.property("backdropMode").toString(), QStringLiteral("system-acrylic"));
        QCOMPARE(tray.menu.property("backdropController").toString(),
                 QStringLiteral("DesktopAcrylicController"));
        QCOMPARE(tray.menu.property("backdropKind").toString(), QStringLiteral("Base"));
        QCOMPARE(tray.menu.property("backdropError").toString(), QString());
        QCOMPARE(tray.menu.property("systemTransparencyEnabled").toBool(), true);
        QVERIFY(!state->attached.empty());
        // The binding has to receive the menu's own native window.
        QCOMPARE(state->attached.front(), quint64(tray.menu.winId()));

        // The content is sent after the opening returns, so the test lets the event loop run until
        // it arrives.
        QTRY_VERIFY(!state->contents.empty());
        const QImage content = state->contents.back();
        QCOMPARE(content.format(), QImage::Format_ARGB32_Premultiplied);
        // The image is measured in device pixels. The screens here have a ratio of 1, which is why
        // row coordinates can index it directly below.
        QCOMPARE(content.size(), tray.menu.size() * tray.menu.devicePixelRatioF());
        // The panel is see-through where no row draws; the rows' text is in the content.
        QCOMPARE(qAlpha(content.pixel(2, content.height() / 2)), 0);
        const QRect heading = tray.menu.actionGeometry(tray.heading);
        bool ink = false;
        // Starts where the labels begin and stops both loops at the first pixel that is more than
        // half opaque.
        for (int x = heading.left() + 42; x < heading.left() + 120 && !ink; ++x)
            for (int y = heading.top(); y <= heading.bottom() && !ink; ++y)
                ink = qAlpha(content.pixel(x, y)) > 128;
        QVERIFY(ink);

        // A repaint of the rows sends the content again, once per burst.
        const size_t sent = state->contents.size();
        tray.menu.setActiveAction(tray.commands[0]);
        // Two immediate repaints within one turn of the event loop must be gathered into one
        // update.
        listOf(tray.menu)->viewport()->repaint();
        listOf(tray.menu)->viewport()->repaint();
        QTRY_COMPARE(state->contents.size(), sent + 1);
        // The wait above ends as soon as the first update arrives. These extra 20 ms give a second
        // one time to show up before the count is compared again.
        QTest::qWait(20);
        QCOMPARE(state->contents.size(), sent + 1);
    }

    void contentFailureFallsBackToOpaque() {
        auto state = std::make_shared<FakeBindingState>();
        TrayFixture tray(sorvani::testing::fakeBackdrop(std::make_shared<FakeDesktop>(), state));
        tray.menu.popupPanel(QPoint(100, 100));
        QTRY_VERIFY(!state->contents.empty());
        QCOMPARE(tray.menu.property("backdropMode").toString(), QStringLiteral("system-acrylic"));

        // Changed only after one update has succeeded, so the failure strikes a backdrop that is
        // already in use.
        state->updateSucceeds = false;
        // Kept as a baseline, since opening may have suspended the binding before; the failure
        // must add exactly one.
        const int suspends = state->suspends;
        tray.menu.update();
        QTRY_COMPARE(tray.menu.property("backdropMode").toString(), QStringLiteral("opaque"));
        QCOMPARE(tray.menu.property("backdropController").toString(), QStringLiteral("none"));
        QCOMPARE(tray.menu.property("backdropKind").toString(), QStringLiteral("none"));
        QCOMPARE(tray.menu.property("backdropError").toString(),
                 QStringLiteral("Acrylic content surface: 0x80070057"));
        QCOMPARE(state->suspends, suspends + 1);
        QVERIFY(!state->enabled);
        const QImage image = tray.menu.grab().toImage();
        QCOMPARE(pixel(image, 3, image.height() / 2).name(), QStringLiteral("#f9f9f9"));

        // It stays opaque until the backdrop is decided again at the next opening.
        const size_t sent = state->contents.size();
        tray.menu.update();
        // Gives an update that was queued by mistake time to run; without the wait the count would
        // be compared too early to notice it.
        QTest::qWait(20);
        QCOMPARE(state->contents.size(), sent);
        tray.menu.hide();
        // Has to be restored before the menu opens again, because the mode is decided there and
        // the first content follows shortly after.
        state->updateSucceeds = true;
        tray.menu.popupPanel(QPoint(100, 100));
        QCOMPARE(tray.menu.property("backdropMode").toString(), QStringLiteral("system-acrylic"));
        QCOMPARE(tray.menu.property("backdropError").toString(), QString());
        QTRY_VERIFY(state->contents.size() > sent);
    }

    void desktopChangeBetweenOpeningsIsHonoured() {
        auto desktop = std::make_shared<FakeDesktop>();
        auto state = std::make_shared<FakeBindingState>();
        TrayFixture tray(sorvani::testing::fakeBackdrop(desktop, state));
        tray.menu.popupPanel(QPoint(100, 100));
        QCOMPARE(tray.menu.property("backdropMode").toString(), QStringLiteral("system-acrylic"));
        tray.menu.hide();

        // Changed while the menu is hidden and without any notice to it, so the desktop has to be
        // asked again at each opening. An answer kept from the first time would still say acrylic.
        desktop->compositing = false;
        tray.menu.popupPanel(QPoint(100, 100));
        QCOMPARE(tray.menu.property("backdropMode").toString(), QStringLiteral("opaque"));
        // The binding was in use during the first opening and must be switched off, not merely
        // left unused.
        QVERIFY(!state->enabled);
    }

    void themeChangeDecidesAgain() {
        auto desktop = std::make_shared<FakeDesktop>();
        auto state = std::make_shared<FakeBindingState>();
        TrayFixture tray(sorvani::testing::fakeBackdrop(desktop, state));
        tray.menu.popupPanel(QPoint(100, 100));
        QCOMPARE(tray.menu.property("backdropMode").toString(), QStringLiteral("system-acrylic"));
        // The menu is open this time, so the next opening cannot pick the change up; the event
        // sent below has to.
        desktop->highContrast = true;
        QEvent themeChange(QEvent::ThemeChange);
        QApplication::sendEvent(&tray.menu, &themeChange);
        QTRY_COMPARE(tray.menu.property("backdropMode").toString(), QStringLiteral("opaque"));
        QVERIFY(!state->enabled);
    }

    void destructionResetsTheBinding() {
        // Held outside the inner block, so it outlives the menu and can be read after the
        // destructor has run.
        auto state = std::make_shared<FakeBindingState>();
        {
            TrayFixture tray(
                sorvani::testing::fakeBackdrop(std::make_shared<FakeDesktop>(), state));
            tray.menu.popupPanel(QPoint(100, 100));
            QCOMPARE(state->resets, 0);
        }
        // Exactly one: hiding and destroying the menu must not each reset the binding.
        QCOMPARE(state->resets, 1);
        // A content update still queued for the gone menu never runs.
        QTest::qWait(20);
    }

    void defaultBackdropIsOpaqueHere() {
        // Off X11 the layer reports no compositor, so the real path ends opaque.
        TrayFixture tray;
        // No fake is passed in, so this opening goes through the backdrop that the menu uses by
        // default.
        tray.menu.popupPanel(QPoint(100, 100));
        QCOMPARE(tray.menu.property("backdropMode").toString(), QStringLiteral("opaque"));
        QCOMPARE(tray.menu.property("backdropController").toString(), QStringLiteral("none"));
    }
};

int main(int argc, char** argv) {
    // Declared before the application, hence destroyed after it: the screen description stays on
    // disk as long as the platform may need it.
    QTemporaryDir directory;
    const QString config = directory.filePath(QStringLiteral("screens.json"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    auto screen = [](const QString& name, const QRect& area) {
        // A logical DPI equal to its base and a ratio of 1 rule out scaling, so the pixel sizes in
        // the tests hold as written.
        return QStringLiteral("{\"name\":\"%1\",\"x\":%2,\"y\":%3,\"width\":%4,\"height\":%5,"
                              "\"logicalDpi\":96,\"logicalBaseDpi\":96,\"dpr\":1}")
            .arg(name)
            .arg(area.x())
            .arg(area.y())
            .arg(area.width())
            .arg(area.height());
    };
    // Both screens go into a single arg() call, which fills the two places in one pass and never
    // searches the inserted text for markers.
    file.write(QStringLiteral("{\"screens\":[%1,%2]}")
                   .arg(screen(QStringLiteral("wide"), wideScreen),
                        screen(QStringLiteral("narrow"), narrowScreen))
                   .toUtf8());
    // Closing writes out buffered data, so the platform reads a complete file.
    file.close();
    // The platform is chosen while QApplication is being constructed, so setting this any later
    // would have no effect.
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toLocal8Bit());

    QApplication application(argc, argv);
    // The placement tests take both screens for granted. Stopping here gives one clear message
    // instead of many wrong coordinates.
    if (QGuiApplication::screens().size() != 2)
        qFatal("The offscreen platform did not take the two screens.");
    return sorvani::testing::runTestClasses<PopupMenuLayoutTest, PopupMenuInputTest,
                                            PopupMenuBackdropTest>(argc, argv);
}

#include "tst_popup_menu.moc"
