// The tray command menu with the platform's real acrylic binding over fake bridge libraries:
// what the bridge answers decides the backdrop the menu publishes.

#include "ui/popup_menu.h"

#include "fakes/fake_acrylic_bridge.h"

#include <QAction>
#include <QApplication>
#include <QLibrary>
#include <QTest>

using sorvani::testing::FakeAcrylicBridgeState;
using sorvani::testing::FakeAcrylicStateFn;
using sorvani::ui::PopupMenu;

namespace {

// Resolving the symbol loads the library, and the QLibrary destructor does not unload it, so the
// returned pointer stays usable after this function ends. A library that cannot load or lacks the
// symbol gives null, which the caller has to check.
FakeAcrylicBridgeState* bridgeState(const char* path) {
    QLibrary library(QString::fromUtf8(path));
    const auto state = reinterpret_cast<FakeAcrylicStateFn>(library.resolve("FakeAcrylicState"));
    return state ? state() : nullptr;
}

// Answers every desktop question in favour of blending, so that only the library behind the
// binding can turn the menu opaque.
sorvani::ui::PopupMenuBackdrop blendingDesktop(const char* library) {
    sorvani::ui::PopupMenuBackdrop system;
    system.compositingActive = [] { return true; };
    system.transparencyEnabled = [] { return true; };
    system.highContrastEnabled = [] { return false; };
    system.binding = sorvani::ui::platformAcrylicBinding(QString::fromUtf8(library));
    return system;
}

void addRows(PopupMenu& menu) {
    for (const char* text : {"截图", "设置", "退出"})
        menu.addAction(QString::fromUtf8(text));
}

} // namespace

class PopupMenuBridgeTest : public QObject {
    Q_OBJECT
private slots:
    void acrylicThroughTheBridge() {
        FakeAcrylicBridgeState* state = bridgeState(SORVANI_FAKE_ACRYLIC_V3);
        QVERIFY(state);
        {
            PopupMenu menu(blendingDesktop(SORVANI_FAKE_ACRYLIC_V3));
            addRows(menu);
            menu.popupPanel(QPoint(100, 100));
            QCOMPARE(menu.property("backdropMode").toString(), QStringLiteral("system-acrylic"));
            QCOMPARE(state->lastWindow, quint64(menu.winId()));
            QCOMPARE(state->live, 1);
            // Content reaches the bridge from the event loop, not from popupPanel itself, so the
            // size checks below have to wait for the first update.
            QTRY_VERIFY(state->updates > 0);
            // The bridge is given device pixels: a menu 200 wide at a ratio of 1.5 must arrive as
            // 300.
            QCOMPARE(state->lastWidth, quint32(qRound(menu.width() * menu.devicePixelRatioF())));
            QCOMPARE(state->lastHeight, quint32(qRound(menu.height() * menu.devicePixelRatioF())));

            // The bridge refuses the content: the menu goes opaque and says why.
            state->updateResult = qint32(0x80070057u);
            // Only a new content update can meet the refusal, and update() merely schedules the
            // repaint, hence the polling on the next line.
            menu.update();
            QTRY_COMPARE(menu.property("backdropMode").toString(), QStringLiteral("opaque"));
            QCOMPARE(menu.property("backdropError").toString(),
                     QStringLiteral("Acrylic content surface: 0x80070057"));
            QVERIFY(!state->enabled);
            // The state belongs to the library and outlives this menu, so the refusal is taken
            // back before the menu goes away.
            state->updateResult = 0;
        }
        // The menu's end destroys its bridge object.
        QCOMPARE(state->live, 0);
    }

    // Here the library loads but creation fails, so the error names the controller step and its
    // code, and no controller is published.
    void systemWithoutAcrylicLeavesTheMenuOpaque() {
        PopupMenu menu(blendingDesktop(SORVANI_FAKE_ACRYLIC_CREATE_FAILS));
        addRows(menu);
        menu.popupPanel(QPoint(100, 100));
        QCOMPARE(menu.property("backdropMode").toString(), QStringLiteral("opaque"));
        QCOMPARE(menu.property("backdropController").toString(), QStringLiteral("none"));
        QCOMPARE(menu.property("backdropError").toString(),
                 QStringLiteral("DesktopAcrylicController: 0x80004001"));
        menu.hide();
    }

    void missingLibraryLeavesTheMenuOpaque() {
        PopupMenu menu(blendingDesktop("/nonexistent/libSorvaniAcrylic.so"));
        addRows(menu);
        menu.popupPanel(QPoint(100, 100));
        QCOMPARE(menu.property("backdropMode").toString(), QStringLiteral("opaque"));
        // The loader's message differs between systems, so the test asks only that some reason is
        // given.
        QVERIFY(!menu.property("backdropError").toString().isEmpty());
        menu.hide();
    }
};

QTEST_MAIN(PopupMenuBridgeTest)
#include "tst_popup_menu_bridge.moc"
