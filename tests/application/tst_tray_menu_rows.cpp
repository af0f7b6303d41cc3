// The tray menu's rows, the shortcuts they show, the update indicators and the snapshot the
// menu holds while open.

#include "application/controller.h"

#include "fakes/fake_hotkey_registrar.h"
#include "support/controller_probe.h"
#include "support/private_data_root.h"

#include <QAction>
#include <QApplication>
#include <QtTest>

using namespace sorvani;
using namespace sorvani::application;
using sorvani::testing::FakeHotkeyRegistrar;
using sorvani::testing::FakeHotkeySystem;

namespace {

// Qt keeps a key and its modifiers in one int: AltQ is Qt::AltModifier (0x08000000) plus Qt::Key_Q
// (0x51), while F1 and F2 are bare Qt::Key values.
constexpr int F1 = 0x01000030;
constexpr int F2 = 0x01000031;
constexpr int AltQ = 0x08000051;

// Members are built in the order they are declared, so keys must stay above controller and
// controller above probe. The key system is shared with the registrar that moves into the
// controller, which lets a test change what is taken after construction.
struct Fixture {
    std::shared_ptr<FakeHotkeySystem> keys = std::make_shared<FakeHotkeySystem>();
    Controller controller{true, std::make_unique<FakeHotkeyRegistrar>(keys)};
    ControllerProbe probe{controller};

    // Settings are emptied so that a captureKey stored by an earlier test cannot leak in. This
    // runs after the controller is built, so it does not affect what the constructor itself reads.
    Fixture() { probe.settings().clear(); }

    // The menu's action list is fetched anew on each call, and value() gives a null pointer for an
    // index outside it instead of asserting.
    QAction* row(int index) { return probe.menu().actions().value(index); }
};

// Sorting makes the result independent of the order in which the icon engine lists its sizes. Only
// widths are kept, so a size that is not square would go unnoticed here.
QList<int> sides(const QIcon& icon) {
    QList<int> result;
    for (const QSize& size : icon.availableSizes())
        result.append(size.width());
    std::sort(result.begin(), result.end());
    return result;
}

// Each channel may differ by up to 23, so a red value from 173 to 219 passes against 196 (0xC4).
// The alpha bound turns down pixels that are blended into transparency at the edge of the dot.
bool nearRed(QRgb pixel) {
    const QColor red(QStringLiteral("#C42B1C"));
    return qAbs(qRed(pixel) - red.red()) < 24 && qAbs(qGreen(pixel) - red.green()) < 24 &&
           qAbs(qBlue(pixel) - red.blue()) < 24 && qAlpha(pixel) > 230;
}

} // namespace

class TrayMenuRowsTest : public QObject {
    Q_OBJECT
private slots:
    // The positions checked here are the ones the other tests rely on through Fixture::row: 1 is
    // capture, 2 is pin and 8 is updates. A row added or moved means changing those indices too. A
    // separator has no text, so a dash stands for it in the list.
    void rowsInOrder() {
        Fixture f;
        const QList<QAction*> rows = f.probe.menu().actions();
        QStringList texts;
        for (QAction* row : rows)
            texts << (row->isSeparator() ? QStringLiteral("—") : row->text());
        QCOMPARE(texts, (QStringList{"Sorvani", "截图", "置顶图片", "打开图片并置顶…",
                                     "继续上次截图", "隐藏置顶图片", "—", "设置…", "检查更新…",
                                     "关于 Sorvani", "退出 Sorvani",
                                     "置顶图片和最近截图仅在本次运行保留"}));
        QAction* heading = rows[0];
        QCOMPARE(heading->property("menuHeading").toBool(), true);
        QVERIFY(!heading->isEnabled());
        QVERIFY(!heading->icon().isNull());
        QAction* note = rows[11];
        QCOMPARE(note->property("menuNote").toBool(), true);
        QVERIFY(!note->isEnabled());
        QVERIFY(note->icon().isNull());
        QCOMPARE(rows[1]->objectName(), QStringLiteral("capture-action"));
        QCOMPARE(rows[1]->property("menuDetail").toString(), QStringLiteral("选取当前屏幕中的区域"));
        QCOMPARE(rows[2]->objectName(), QStringLiteral("pin-action"));
        QCOMPARE(rows[2]->property("menuDetail").toString(),
                 QStringLiteral("先在桌面或文件夹选中图片，或复制图片"));
        QCOMPARE(rows[7]->objectName(), QStringLiteral("settings-action"));
        QCOMPARE(rows[10]->objectName(), QStringLiteral("quit-action"));
        QCOMPARE(rows[8]->property("updateBadge").toBool(), false);

        // Every command row carries the seven sizes of its glyph; updates and recovery share one.
        for (int index : {1, 2, 3, 4, 5, 7, 8, 9, 10})
            QCOMPARE(sides(rows[index]->icon()), (QList<int>{20, 25, 30, 35, 40, 60, 80}));
        // Icons are compared by their rendered pixels, since two separately built icons have
        // different cache keys even when they look alike. The inequality on the next line shows
        // that the match is not simply one glyph used for each row.
        QCOMPARE(rows[8]->icon().pixmap(40, 40).toImage(), rows[4]->icon().pixmap(40, 40).toImage());
        QVERIFY(rows[1]->icon().pixmap(40, 40).toImage() != rows[2]->icon().pixmap(40, 40).toImage());

        // The glyph fills 80 % of the row icon on its longer side.
        const QImage glyph = rows[7]->icon().pixmap(80, 80).toImage();
        // A null rectangle united with a pixel gives that pixel, so the box starts at the first
        // inked pixel and grows to the bounds of the whole glyph.
        QRect inked;
        for (int y = 0; y < glyph.height(); ++y) {
            for (int x = 0; x < glyph.width(); ++x) {
                if (qAlpha(glyph.pixel(x, y)) != 0)
                    inked |= QRect(x, y, 1, 1);
            }
        }
        // 80 % of 80 is 64, with two pixels of slack for antialiased edges. The longer side is
        // measured because a glyph need not be square.
        QVERIFY2(qAbs(qMax(inked.width(), inked.height()) - 64) <= 2,
                 qPrintable(QString::number(qMax(inked.width(), inked.height()))));
    }

    void shortcutTexts_data() {
        QTest::addColumn<int>("takenElsewhere"); // 0: none
        QTest::addColumn<int>("storedCapture");  // written after registering; 0: left alone
        QTest::addColumn<QString>("captureText");
        QTest::addColumn<QString>("pinText");
        // QAction treats the text after a tab as the shortcut column, so a row whose key could not
        // be registered must lose the tab as well as the key name.
        QTest::newRow("both registered") << 0 << 0 << "截图\tF1" << "置顶图片\tAlt+Q";
        QTest::newRow("pin taken") << AltQ << 0 << "截图\tF1" << "置顶图片";
        QTest::newRow("capture taken") << F1 << 0 << "截图" << "置顶图片\tAlt+Q";
        // The file says F2 now, but F1 is what the system delivers.
        QTest::newRow("edited by hand") << 0 << F2 << "截图\tF1" << "置顶图片\tAlt+Q";
    }

    // The order matters: a key must be taken before registerShortcuts asks for it, and the hand
    // edit must be stored after it. Otherwise the last data row would register F2 and prove
    // nothing about the difference between stored and registered keys.
    void shortcutTexts() {
        QFETCH(int, takenElsewhere);
        QFETCH(int, storedCapture);
        QFETCH(QString, captureText);
        QFETCH(QString, pinText);
        Fixture f;
        if (takenElsewhere)
            f.keys->takenElsewhere.insert(takenElsewhere);
        f.probe.settings().setValue(QStringLiteral("captureKey"), F1);
        f.probe.hotkeys().registerShortcuts(F1, AltQ);
        if (storedCapture)
            f.probe.settings().setValue(QStringLiteral("captureKey"), storedCapture);
        // Emitting the signal runs the refresh that belongs to opening the menu, without showing a
        // popup.
        emit f.probe.menu().aboutToShow();
        QCOMPARE(f.row(1)->text(), captureText);
        QCOMPARE(f.row(2)->text(), pinText);

        // Turned off (a capture is running, say): no row promises a shortcut.
        f.probe.hotkeys().setEnabled(false);
        f.probe.updateMenu();
        QCOMPARE(f.row(1)->text(), QStringLiteral("截图"));
        QCOMPARE(f.row(2)->text(), QStringLiteral("置顶图片"));
    }

    void badgeAtEverySize() {
        Fixture f;
        const QIcon plain = f.probe.trayIcon().icon();
        QCOMPARE(sides(plain), (QList<int>{16, 20, 24, 28, 32, 40, 48, 64}));
        QCOMPARE(f.probe.trayIcon().toolTip(), compiledRuntimeIdentity().applicationName());

        // Stage 6 is the value at which the row and the tooltip say that the update is ready.
        // Writing it through the probe skips the check and the download, so the indicators must be
        // synced by hand.
        f.probe.updateState().stage = 6;
        f.controller.syncUpdateIndicators();
        const QIcon badged = f.probe.trayIcon().icon();
        QCOMPARE(sides(badged), (QList<int>{16, 20, 24, 28, 32, 40, 48, 64}));
        // For side 32 the dot is sampled at x = floor(32 - 4.32 - 0.8) = 26 and y = floor(0.8 +
        // 4.32) = 5. For side 16 it is (13, 2).
        for (int side : sides(badged)) {
            // The dot's centre, top right, and a point of the icon far from it.
            const QPoint dot(qFloor(side - 0.135 * side - 0.8), qFloor(0.8 + 0.135 * side));
            const QImage with = badged.pixmap(side, side).toImage();
            const QImage without = plain.pixmap(side, side).toImage();
            QCOMPARE(with.size(), QSize(side, side));
            QVERIFY2(nearRed(with.pixel(dot)), qPrintable(QString::number(side)));
            QVERIFY2(!nearRed(without.pixel(dot)), qPrintable(QString::number(side)));
            // At side 32 this is (8, 24), in the lower left. Equal pixels there show that the
            // badge is painted over the plain icon and leaves the rest as it was.
            const QPoint away(side / 4, side * 3 / 4);
            QCOMPARE(with.pixel(away), without.pixel(away));
        }
        QAction* updates = f.row(8);
        QCOMPARE(updates->property("updateBadge").toBool(), true);
        QCOMPARE(updates->text(), QStringLiteral("更新已准备好…"));
        QCOMPARE(f.probe.trayIcon().toolTip(), QStringLiteral("Sorvani · 更新已准备好"));

        // An installation under way takes the badge away; its end brings it back.
        f.probe.installing() = true;
        // The stage is still 6, so it is the installing flag alone that hides the badge and
        // restores the ordinary text.
        f.controller.syncUpdateIndicators();
        QCOMPARE(updates->text(), QStringLiteral("检查更新…"));
        QCOMPARE(updates->property("updateBadge").toBool(), false);
        QVERIFY(!nearRed(f.probe.trayIcon().icon().pixmap(32, 32).toImage().pixel(26, 5)));
        f.probe.installing() = false;
        f.controller.syncUpdateIndicators();
        QCOMPARE(updates->property("updateBadge").toBool(), true);
    }

    // cacheKey changes when another icon is set, even one with the same pixels, so it reveals a
    // needless repaint. The spy is created after the first sync and therefore counts later changes
    // only.
    void unchangedStateTouchesNothing() {
        Fixture f;
        f.probe.updateState().stage = 6;
        f.controller.syncUpdateIndicators();
        const qint64 icon = f.probe.trayIcon().icon().cacheKey();
        QSignalSpy rowChanges(f.row(8), &QAction::changed);
        f.controller.syncUpdateIndicators();
        f.probe.updateState().stage = 6;
        f.controller.syncUpdateIndicators();
        QCOMPARE(f.probe.trayIcon().icon().cacheKey(), icon);
        QCOMPARE(rowChanges.count(), 0);
        // Without this last part the test would also pass if the indicators had stopped reacting
        // altogether.
        f.probe.updateState().stage = 0;
        f.controller.syncUpdateIndicators();
        QVERIFY(f.probe.trayIcon().icon().cacheKey() != icon);
        QVERIFY(rowChanges.count() > 0);
    }

    void snapshotHeldWhileOpen() {
        Fixture f;
        // A reference to the controller's own holder: the checks below see it change, and the
        // assignment further down replaces what the controller holds.
        auto& held = f.probe.heldSnapshot();
        QVERIFY(!held);
        emit f.probe.menu().aboutToShow();
        QVERIFY(held);
        const quint64 first = held->request;
        QVERIFY(first != 0);
        // A second opening keeps the snapshot the first one took.
        emit f.probe.menu().aboutToShow();
        QCOMPARE(held->request, first);

        // The menu hides, and before the next turn a new tray click takes a fresh snapshot:
        // the release meant for the old one leaves it alone.
        emit f.probe.menu().aboutToHide();
        QVERIFY(held);
        held = platform::snapshotSelection(0);
        const quint64 second = held->request;
        QVERIFY(second != first);
        // Runs the release queued by aboutToHide. It has to notice that the holder now has another
        // snapshot than the one it was queued for.
        QCoreApplication::processEvents();
        QVERIFY(held);
        QCOMPARE(held->request, second);

        emit f.probe.menu().aboutToHide();
        QVERIFY(held);
        // With no newer snapshot in the way the release does go through, but only once the event
        // loop runs, hence the retrying check.
        QTRY_VERIFY(!held);
    }
};

// Written out instead of using QTEST_MAIN so that the data root exists before the first controller
// and outlives the last one.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    sorvani::testing::PrivateDataRoot dataRoot;
    TrayMenuRowsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tray_menu_rows.moc"
