// The built acrylic bridge library on a bare X server: its interface, the windows and threads it
// refuses, and its backdrop window as another client sees it, with a stand-in compositing
// manager where one is needed.

#include "tst_acrylic_bridge_support.h"

#include "support/window_waits.h"
#include "ui/popup_menu.h"

#include <QAction>
#include <QApplication>
#include <QProcess>
#include <QRegion>
#include <QWidget>
#include <QWindow>
#include <QtTest>

#include <algorithm>
#include <thread>

using namespace sorvani::test;

namespace {

// Runs the call on a fresh thread and hands its result back. The calling thread is blocked in
// join() meanwhile, so the call must not wait for the GUI event loop. The result is
// default-initialised first, which rules out calls that return void.
template <typename Call>
auto onAnotherThread(Call call) {
    decltype(call()) result{};
    std::thread thread([&] { result = call(); });
    thread.join();
    return result;
}

// A handle that is not null, to see the bridge clear it.
void* const stale = reinterpret_cast<void*>(std::uintptr_t(0x1));

} // namespace

class AcrylicBridgeTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // A failure here makes Qt Test skip the test functions, so they can rely on a loaded
        // bridge and an open connection.
        QVERIFY2(bridge.loaded(), qPrintable(bridge.library.errorString()));
        QVERIFY(client);
    }

    void interfaceVersionIsThree() { QCOMPARE(bridge.abi(), 3); }

    void exportsAreTheFiveFunctions() {
        QProcess nm;
        // The -D option lists the dynamic symbols, the ones a program can resolve, and
        // --defined-only drops what the library imports.
        nm.start(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"),
                                        QStringLiteral(SORVANI_ACRYLIC_BRIDGE)});
        // Also false when nm could not be started, so a missing tool fails the test here.
        QVERIFY(nm.waitForFinished(10000));
        QStringList exported;
        for (const QByteArray& line : nm.readAllStandardOutput().split('\n')) {
            // A line reads "address type name", which gives three fields; the empty piece after
            // the last newline gives one and is skipped.
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() == 3)
                exported << QString::fromLatin1(fields[2]);
        }
        // Sorted so that the comparison does not depend on the order nm prints.
        exported.sort();
        QCOMPARE(exported, QStringList({QStringLiteral("SorvaniAcrylicAbi"),
                                        QStringLiteral("SorvaniAcrylicCreate"),
                                        QStringLiteral("SorvaniAcrylicDestroy"),
                                        QStringLiteral("SorvaniAcrylicSetEnabled"),
                                        QStringLiteral("SorvaniAcrylicUpdate")}));
    }

    void createNeedsAnOutPointer() {
        // With a compositor running and a proper menu window, the null out pointer is the one
        // thing wrong with the call.
        StandInCompositor compositor;
        QWidget menu;
        buildMenu(menu, QRect(40, 40, 200, 200));
        QCOMPARE(bridge.create(quint64(menu.winId()), nullptr), E_POINTER);
    }

    void createRefusesWindowsThatAreNotOurs_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("none") << QStringLiteral("none");
        QTest::newRow("destroyed") << QStringLiteral("destroyed");
        QTest::newRow("another client's") << QStringLiteral("foreign");
        QTest::newRow("beyond 32 bits") << QStringLiteral("wide");
    }
    void createRefusesWindowsThatAreNotOurs() {
        QFETCH(QString, kind);
        StandInCompositor compositor;
        quint64 window = 0;
        QWindow gone;
        if (kind == QLatin1String("destroyed")) {
            // The id belongs to this process and was valid; destroying the window leaves a number
            // that no longer names one.
            gone.create();
            window = quint64(gone.winId());
            gone.destroy();
        } else if (kind == QLatin1String("foreign")) {
            // A live window, but one that belongs to another X connection.
            window = compositor.foreignWindow();
        } else if (kind == QLatin1String("wide")) {
            QWidget menu;
            buildMenu(menu, QRect(40, 40, 200, 200));
            window = quint64(menu.winId()) | (quint64(1) << 32);
        }
        // Starts non-null, so the check below proves that a refused create writes null instead of
        // leaving the caller's old value.
        void* handle = stale;
        QCOMPARE(bridge.create(window, &handle), E_INVALIDARG);
        QCOMPARE(handle, nullptr);
        settle();
        QCOMPARE(client.backdropWindow(), xcb_window_t(XCB_WINDOW_NONE));
    }

    void createOffTheGuiThreadIsRefused() {
        StandInCompositor compositor;
        QWidget menu;
        buildMenu(menu, QRect(40, 40, 200, 200));
        // Read on the GUI thread, because widgets must not be used from another one; the thread
        // below gets a plain number.
        const quint64 window = quint64(menu.winId());
        void* handle = stale;
        // The window itself would do, so the refusal is about the calling thread.
        QCOMPARE(onAnotherThread([&] { return bridge.create(window, &handle); }), E_INVALIDARG);
        QCOMPARE(handle, nullptr);
        settle();
        QCOMPARE(client.backdropWindow(), xcb_window_t(XCB_WINDOW_NONE));
    }

    void callsWithoutBridge() {
        // Destroying null succeeds on either thread, so the thread check does not come before the
        // null check. Enable and update do need a handle.
        QCOMPARE(bridge.destroy(nullptr), S_OK);
        QCOMPARE(onAnotherThread([&] { return bridge.destroy(nullptr); }), S_OK);
        QCOMPARE(bridge.setEnabled(nullptr, 1), E_POINTER);
        // One pixel with a stride of four is a valid image, which leaves the null handle as the
        // reason for the refusal.
        const quint32 pixel = 0;
        QCOMPARE(bridge.update(nullptr, &pixel, 1, 1, 4), E_POINTER);
    }

    void callsFromAnotherThreadChangeNothing() {
        StandInCompositor compositor;
        BridgedMenu bridged(bridge, QRect(40, 40, 200, 200));
        QCOMPARE(bridged.created, S_OK);
        QWidget& menu = bridged.menu;
        // A borrowed copy for the calls below; ownership stays with bridged until release().
        void* const handle = bridged.bridge.get();
        menu.show();
        const xcb_window_t backdrop = client.backdropWindow();
        // The window must be mapped first, or the check that it is still mapped after the refused
        // calls would prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(client.state(backdrop).mapped, kExposeTimeoutMs);

        const QImage content(200, 200, QImage::Format_ARGB32_Premultiplied);
        QCOMPARE(onAnotherThread([&] { return bridge.setEnabled(handle, 0); }),
                 RPC_E_WRONG_THREAD);
        QCOMPARE(onAnotherThread([&] { return bridge.send(handle, content); }),
                 RPC_E_WRONG_THREAD);
        QCOMPARE(onAnotherThread([&] { return bridge.destroy(handle); }), RPC_E_WRONG_THREAD);
        // Gives work that a refused call might have queued for the GUI thread a chance to run
        // before the window is checked.
        QCoreApplication::processEvents();
        QVERIFY(client.state(backdrop).mapped);

        // The bridge is still whole on its own thread.
        QCOMPARE(bridge.setEnabled(handle, 0), S_OK);
        QTRY_VERIFY(!client.state(backdrop).mapped);
        // release() gives up ownership as it passes the handle on, so the bridge is not destroyed
        // a second time at the end of the test.
        QCOMPARE(bridge.destroy(bridged.bridge.release()), S_OK);
        settle();
        QVERIFY(!client.state(backdrop).exists);
    }

    void updateChecksItsArguments_data() {
        QTest::addColumn<quint32>("width");
        QTest::addColumn<quint32>("height");
        QTest::addColumn<qint32>("stride");
        QTest::addColumn<bool>("withBits");
        QTest::addColumn<qint32>("expected");
        // A row of 30 pixels needs 30 * 4 = 120 bytes, the smallest stride accepted; 136 leaves 16
        // bytes of padding.
        QTest::newRow("stride of four per pixel") << 30u << 20u << 120 << true << S_OK;
        QTest::newRow("wider stride") << 30u << 20u << 136 << true << S_OK;
        // The stride is right for the size, 16385 * 4 = 65540, so the width alone breaks a rule.
        // The next row does the same for the height.
        QTest::newRow("width above 16384") << 16385u << 1u << 65540 << true << E_INVALIDARG;
        QTest::newRow("height above 16384") << 1u << 16385u << 4 << true << E_INVALIDARG;
        QTest::newRow("width 0") << 0u << 20u << 120 << true << E_INVALIDARG;
        QTest::newRow("height 0") << 30u << 0u << 120 << true << E_INVALIDARG;
        QTest::newRow("no pixels") << 30u << 20u << 120 << false << E_INVALIDARG;
        // One byte below the 120 that a row needs.
        QTest::newRow("stride one short") << 30u << 20u << 119 << true << E_INVALIDARG;
        QTest::newRow("negative stride") << 30u << 20u << -120 << true << E_INVALIDARG;
    }
    void updateChecksItsArguments() {
        QFETCH(quint32, width);
        QFETCH(quint32, height);
        QFETCH(qint32, stride);
        QFETCH(bool, withBits);
        QFETCH(qint32, expected);
        StandInCompositor compositor;
        BridgedMenu bridged(bridge, QRect(40, 40, 200, 200));
        QCOMPARE(bridged.created, S_OK);
        void* const handle = bridged.bridge.get();
        // Enough bytes for every accepted row, so a fault reads no further than this.
        const std::vector<quint8> bits(std::size_t(136) * 20, 0x80);
        // A rejected update must leave the bridge usable: the destroy after it is expected to
        // succeed in each data row.
        QCOMPARE(bridge.update(handle, withBits ? bits.data() : nullptr, width, height, stride),
                 expected);
        QCOMPARE(bridge.destroy(bridged.bridge.release()), S_OK);
    }

    void bareServerHasNoAcrylic() {
        QWidget menu;
        buildMenu(menu, QRect(40, 40, 200, 200));
        const quint64 window = quint64(menu.winId());
        settle();
        // Counted after the menu's own window has settled, so an extra child of the root
        // afterwards could only come from the failed create.
        const std::size_t windowsBefore = client.rootChildren().size();
        void* handle = stale;
        QCOMPARE(bridge.create(window, &handle), E_NOTIMPL);
        QCOMPARE(handle, nullptr);
        settle();
        QCOMPARE(client.rootChildren().size(), windowsBefore);
    }

    void windowWithoutAlphaCannotShowIt() {
        StandInCompositor compositor;
        QWidget opaque;
        // The last argument asks for a menu without an alpha channel, and the depth check below
        // confirms that the server gave it one.
        buildMenu(opaque, QRect(40, 40, 200, 200), false);
        opaque.show();
        QVERIFY(QTest::qWaitForWindowExposed(&opaque, kExposeTimeoutMs));
        QVERIFY(client.state(xcb_window_t(opaque.winId())).depth != 32);
        settle();
        const std::size_t windowsBefore = client.rootChildren().size();
        void* handle = stale;
        // A compositor runs here, so the failure differs from the E_NOTIMPL of a bare server.
        QCOMPARE(bridge.create(quint64(opaque.winId()), &handle), E_FAIL);
        QCOMPARE(handle, nullptr);
        settle();
        QCOMPARE(client.rootChildren().size(), windowsBefore);
    }

    void backdropFollowsTheMenu() {
        StandInCompositor compositor;
        QWidget menu;
        buildMenu(menu, QRect(60, 50, 220, 260));
        const auto menuWindow = xcb_window_t(menu.winId());
        void* handle = nullptr;
        QCOMPARE(bridge.create(menuWindow, &handle), S_OK);
        // Takes ownership at once, so a failed check further down still leaves the bridge with an
        // owner.
        auto owned = bridge.own(handle);
        settle();
        const xcb_window_t backdrop = client.backdropWindow();
        QVERIFY(backdrop != XCB_WINDOW_NONE);
        XClient::WindowState state = client.state(backdrop);
        QVERIFY(!state.mapped); // the menu is not shown yet
        QCOMPARE(state.depth, 32);
        QVERIFY(state.overrideRedirect);
        QCOMPARE(client.cardinals(backdrop, "SORVANI_CAPTURE_EXCLUDED"),
                 std::vector<std::uint32_t>{1});
        const auto input = sorvani::platform::x11::inputShape(client.get(), backdrop);
        // The first half tells a failed query from an empty shape. Empty means that the backdrop
        // takes no pointer input.
        QVERIFY(input && input->empty());
        // Without KWin's announcement the bridge composes its blur itself.
        QVERIFY(client.cardinals(backdrop, StandInCompositor::blurProperty).empty());

        menu.show();
        QTRY_VERIFY_WITH_TIMEOUT(client.state(backdrop).mapped, kExposeTimeoutMs);
        // The list runs from the bottom of the stack to the top, so the entry before the menu is
        // the window directly beneath it. The bounds are tested first because the menu may be
        // missing from the list or be its first entry.
        const auto directlyBelowMenu = [&] {
            const std::vector<xcb_window_t> order = client.rootChildren();
            const auto at = std::find(order.begin(), order.end(), menuWindow);
            return at != order.begin() && at != order.end() && *(at - 1) == backdrop;
        };
        QVERIFY(directlyBelowMenu());
        QCOMPARE(client.state(backdrop).geometry, client.state(menuWindow).geometry);

        // Against the asked geometry: comparing the two live windows passes at once while the
        // menu's own move still sits unflushed in Qt's connection.
        menu.move(300, 120);
        const QRect moved(300, 120, 220, 260);
        QTRY_COMPARE(client.state(menuWindow).geometry, moved);
        // Checked after the menu has arrived, so both windows are compared with the same asked
        // rectangle.
        QTRY_COMPARE(client.state(backdrop).geometry, moved);
        menu.raise();
        // Raising the menu alone would open a gap in the stack; the backdrop has to be restacked
        // under it.
        QTRY_VERIFY(directlyBelowMenu());

        // Switching is idempotent both ways, and the window follows it.
        QCOMPARE(bridge.setEnabled(handle, 0), S_OK);
        QCOMPARE(bridge.setEnabled(handle, 0), S_OK);
        QTRY_VERIFY(!client.state(backdrop).mapped);
        QCOMPARE(bridge.setEnabled(handle, 1), S_OK);
        QCOMPARE(bridge.setEnabled(handle, 1), S_OK);
        QTRY_VERIFY(client.state(backdrop).mapped);
        QVERIFY(directlyBelowMenu());

        // The bridge stays enabled while the menu is hidden: the window follows the menu's
        // visibility without another setEnabled call.
        menu.hide();
        QTRY_VERIFY(!client.state(backdrop).mapped);
        menu.show();
        QTRY_VERIFY(client.state(backdrop).mapped);
        QCOMPARE(bridge.destroy(owned.release()), S_OK);
        settle();
        // Destroying the bridge removes its window from the server, not just from the screen.
        QVERIFY(!client.state(backdrop).exists);
    }

    void announcedBlurGetsTheRoundedRegion() {
        StandInCompositor compositor(true);
        BridgedMenu bridged(bridge, QRect(100, 100, 240, 300));
        QCOMPARE(bridged.created, S_OK);
        QWidget& menu = bridged.menu;
        menu.show();
        const xcb_window_t backdrop = client.backdropWindow();
        QTRY_VERIFY_WITH_TIMEOUT(client.state(backdrop).mapped, kExposeTimeoutMs);

        const std::vector<std::uint32_t> values =
            client.cardinals(backdrop, StandInCompositor::blurProperty);
        QVERIFY(!values.empty());
        // The property is a flat list of x, y, width and height, so its length must be a multiple
        // of four.
        QCOMPARE(values.size() % 4, std::size_t(0));
        const QSize size = client.state(backdrop).geometry.size();
        const qreal radius = 8 * menu.devicePixelRatioF();
        QRegion region;
        for (std::size_t at = 0; at < values.size(); at += 4) {
            const QRect rect(int(values[at]), int(values[at + 1]), int(values[at + 2]),
                             int(values[at + 3]));
            // Rectangles are in device pixels relative to the backdrop and must not reach beyond
            // it.
            QVERIFY(QRect(QPoint(0, 0), size).contains(rect));
            region += rect;
        }
        // Every side is covered along its straight part, no corner pixel is.
        QVERIFY(region.contains(QRect(0, int(radius), size.width(), size.height() - 2 * int(radius))));
        // With a 240 by 300 window and radius 8, this is columns 8 to 231 over the full height;
        // the check above is rows 8 to 291 over the full width.
        QVERIFY(region.contains(QRect(int(radius), 0, size.width() - 2 * int(radius), size.height())));
        for (const QPoint corner : {QPoint(0, 0), QPoint(size.width() - 1, 0),
                                    QPoint(0, size.height() - 1),
                                    QPoint(size.width() - 1, size.height() - 1)})
            QVERIFY(!region.contains(corner));
        // What is left out is the four corners outside a circle of the radius.
        qint64 covered = 0;
        // A QRegion iterates over rectangles that do not overlap, so a pixel sent twice in the
        // property is counted once here.
        for (const QRect& rect : region)
            covered += qint64(rect.width()) * rect.height();
        const double cutAway = double(size.width()) * size.height() - double(covered);
        // Four corner squares of side r minus four quarter circles leave (4 - pi) * r * r. With
        // radius 8 that is about 55 pixels, and the tolerance below is then about 18, for the
        // stair-steps of whole pixels.
        const double expected = (4 - M_PI) * radius * radius;
        QVERIFY2(std::abs(cutAway - expected) < 0.25 * expected + 4,
                 qPrintable(QStringLiteral("%1 pixels cut away, %2 expected").arg(cutAway).arg(expected)));
        QCOMPARE(bridge.destroy(bridged.bridge.release()), S_OK);
    }

    // The menu believes a compositor runs; the bridge finds none and the menu stays opaque.
    void trayMenuStaysOpaqueWithoutCompositor() {
        sorvani::ui::PopupMenuBackdrop system;
        // Overrides the menu's own check, so it goes on to try the bridge on a server without a
        // compositor.
        system.compositingActive = [] { return true; };
        system.binding = sorvani::ui::platformAcrylicBinding(QStringLiteral(SORVANI_ACRYLIC_BRIDGE));
        sorvani::ui::PopupMenu menu(std::move(system));
        for (const char* text : {"截图", "设置", "退出"})
            menu.addAction(QString::fromUtf8(text));
        menu.popupPanel(QPoint(100, 100));
        QVERIFY(QTest::qWaitForWindowExposed(&menu, kExposeTimeoutMs));
        QCOMPARE(menu.property("backdropMode").toString(), QStringLiteral("opaque"));
        // The menu keeps the code of the failed create, the same E_NOTIMPL that
        // bareServerHasNoAcrylic gets from the bridge directly.
        QCOMPARE(menu.property("backdropError").toString(),
                 QStringLiteral("DesktopAcrylicController: 0x80004001"));
        settle();
        QCOMPARE(client.backdropWindow(), xcb_window_t(XCB_WINDOW_NONE));
        menu.hide();
    }

private:
    // Shared by all the tests. QTEST_MAIN builds the test object after the QApplication, so these
    // members are created with the application already running.
    BridgeLibrary bridge;
    XClient client;
};

QTEST_MAIN(AcrylicBridgeTest)
#include "tst_acrylic_bridge.moc"
