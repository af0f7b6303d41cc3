// The built acrylic bridge under a real compositing manager (xcompmgr) over a sharp checker: the
// backdrop window's own pixels, what the screen shows, and the tray menu on the bridge.

#include "tst_acrylic_bridge_support.h"

#include "support/window_waits.h"
#include "ui/popup_menu.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace sorvani::test;

namespace {

// Counted in device pixels, so the checker keeps its size when the screen is scaled.
constexpr int checkerCell = 8;
const QColor green(0x30, 0xA0, 0x40);

// The range of one channel over an area, and its mean.
struct Spread {
    // The limits start crossed, so the first value sets both. An empty area leaves 255, 0 and a
    // mean of 0.
    int low = 255;
    int high = 0;
    double mean = 0;
};

Spread spreadOf(const QImage& image, const QRect& area, int (*channel)(QRgb)) {
    Spread spread;
    double sum = 0;
    int count = 0;
    // QRect's bottom() and right() are the last row and column inside, hence <=. The area must lie
    // within the image, since pixel() needs valid positions.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const int value = channel(image.pixel(x, y));
            spread.low = std::min(spread.low, value);
            spread.high = std::max(spread.high, value);
            sum += value;
            ++count;
        }
    }
    spread.mean = count ? sum / count : 0;
    return spread;
}

// Turns logical into device pixels, rounding position and size separately: at ratio 1.5, a
// rectangle at 15 with width 16 becomes one at 23 with width 24.
QRect scaled(const QRect& logical, qreal ratio) {
    return QRect(qRound(logical.x() * ratio), qRound(logical.y() * ratio),
                 qRound(logical.width() * ratio), qRound(logical.height() * ratio));
}

} // namespace

class AcrylicBridgeCompositedTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY2(bridge.loaded(), qPrintable(bridge.library.errorString()));
        QVERIFY(client);
        // The desktop: a sharp black and white checker on the left half, green on the right.
        QScreen* screen = QGuiApplication::primaryScreen();
        ratio = screen->devicePixelRatio();
        const QRect logical = screen->geometry();
        // Painted at device size, so the checker's edges are not softened by scaling.
        QImage ground(scaled(logical, ratio).size(), QImage::Format_RGB32);
        ground.fill(green);
        for (int y = 0; y < ground.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(ground.scanLine(y));
            for (int x = 0; x < ground.width() / 2; ++x)
                line[x] = ((x / checkerCell + y / checkerCell) % 2) ? 0xFF000000 : 0xFFFFFFFF;
        }
        // Without this the label would take the image's pixels for logical ones and enlarge it on
        // a scaled screen.
        ground.setDevicePixelRatio(ratio);
        desktop = std::make_unique<QLabel>();
        desktop->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint |
                                Qt::X11BypassWindowManagerHint);
        desktop->setPixmap(QPixmap::fromImage(ground));
        desktop->setGeometry(logical);
        desktop->show();
        QVERIFY(QTest::qWaitForWindowExposed(desktop.get(), kExposeTimeoutMs));
        // Exposure does not prove that the compositor has painted yet, so two real pixels are
        // awaited: cell (0, 0) is white and its right neighbour black.
        QTRY_VERIFY_WITH_TIMEOUT(rootPixel(QPoint(0, 0)) == 0xFFFFFFFF &&
                                     rootPixel(QPoint(checkerCell, 0)) == 0xFF000000,
                                 kExposeTimeoutMs);
        // One place lies over the checker, the other over the green half, both 40 logical pixels
        // in. Either half must have room for the menu's width.
        leftPlace = QPoint(40, 40);
        rightPlace = QPoint(logical.width() / 2 + 40, 40);
    }

    void cleanupTestCase() { desktop.reset(); }

    void backdropIsTheScreenBehindBlurredAndTinted() {
        BridgedMenu bridged(bridge, QRect(leftPlace, menuSize));
        QCOMPARE(bridged.created, S_OK);
        QWidget& menu = bridged.menu;
        menu.show();
        const xcb_window_t backdrop = shownBackdrop();
        QVERIFY(backdrop != XCB_WINDOW_NONE);
        const QRect device = client.state(backdrop).geometry;
        // The server reports device pixels, so the asked logical rectangle has to be scaled before
        // the two can match.
        QCOMPARE(device, scaled(QRect(leftPlace, menuSize), ratio));
        const QImage own = client.pixels(backdrop, QRect(QPoint(0, 0), device.size()));
        QVERIFY(!own.isNull());

        // Inside: the checker blurred to a near even grey under the light tint, opaque; the
        // sharp checker would span some 55 levels under the tint.
        const QRect inside = scaled(QRect(16, 16, menuSize.width() - 32, menuSize.height() - 32), ratio);
        // The 16 pixel inset keeps the hairline and the rounded corners out of the measurement.
        const Spread red = spreadOf(own, inside, qRed);
        QVERIFY2(red.high - red.low < 16, qPrintable(QStringLiteral("%1..%2").arg(red.low).arg(red.high)));
        QVERIFY2(std::abs(red.mean - 225) < 8, qPrintable(QString::number(red.mean)));
        // The lowest alpha is 255, so the whole inner area is opaque.
        QCOMPARE(spreadOf(own, inside, qAlpha).low, 255);
        // The hairline: one logical pixel along each side, 28/255 black over the backdrop.
        const int middle = device.height() / 2;
        // For a mean of 225 this gives 225 * 227 / 255, about 200, clearly darker than the inside.
        const double underHairline = red.mean * (255 - 28) / 255;
        QVERIFY(std::abs(qRed(own.pixel(0, middle)) - underHairline) < 6);
        QVERIFY(std::abs(qRed(own.pixel(device.width() - 1, middle)) - underHairline) < 6);
        QVERIFY(std::abs(qRed(own.pixel(device.width() / 2, 0)) - underHairline) < 6);
        // The first column surely past the hairline: 2 at ratio 1, 3 at ratio 1.5. The backdrop's
        // plain colour must be back there.
        QVERIFY(std::abs(qRed(own.pixel(qCeil(ratio) + 1, middle)) - red.mean) < 6);
        // Outside the rounded corners nothing is shown.
        QCOMPARE(qAlpha(own.pixel(0, 0)), 0);
        QVERIFY(qAlpha(own.pixel(device.width() - 1, device.height() - 1)) == 0);
        // One logical pixel in from the corner is still almost entirely outside the curve, so a
        // little alpha from smoothing is allowed.
        QVERIFY(qAlpha(own.pixel(qRound(ratio), qRound(ratio))) < 64);

        // The screen behind was taken before the menu was mapped: its rows are not in it.
        const QRect row = scaled(menuRow(1, menuSize.width()), ratio);
        // The same rectangle 24 logical pixels lower, beside the row, so both areas have equal
        // size and can be compared by their means.
        const QRect gap = row.translated(0, qRound(24 * ratio));
        QVERIFY(std::abs(spreadOf(own, row, qRed).mean - spreadOf(own, gap, qRed).mean) < 4);
        // On the screen the rows lie on top of the backdrop.
        const QPoint rowOnScreen = device.topLeft() + row.center();
        const QPoint gapOnScreen = device.topLeft() + gap.center();
        // The rows are dark, so a low red value shows that the menu is drawn above the backdrop;
        // had they been captured, they would also have darkened the row's mean above.
        QTRY_VERIFY(qRed(rootPixel(rowOnScreen)) < 60);
        QVERIFY(std::abs(qRed(rootPixel(gapOnScreen)) - qRed(own.pixel(gap.center()))) < 8);
        QCOMPARE(bridge.destroy(bridged.bridge.release()), S_OK);
    }

    void contentIsShownOnTopAndKeptWhileDisabled() {
        BridgedMenu bridged(bridge, QRect(leftPlace, menuSize));
        QCOMPARE(bridged.created, S_OK);
        QWidget& menu = bridged.menu;
        void* const handle = bridged.bridge.get();
        menu.show();
        const xcb_window_t backdrop = shownBackdrop();
        QVERIFY(backdrop != XCB_WINDOW_NONE);
        const QSize device = client.state(backdrop).geometry.size();
        const QRect block(50, 64, 20, 20); // device pixels, between two rows

        // The image has the backdrop's device size and is transparent outside the block, so the
        // blurred ground stays visible around it.
        QCOMPARE(bridge.send(handle, contentWith(device, block, Qt::red)), S_OK);
        QTRY_COMPARE(client.pixels(backdrop, block).pixel(0, 0), 0xFFFF0000u);
        // One pixel wider on each side: the 20 pixel block fills 1 to 20 of this 22 pixel image,
        // so 0 and 21 lie just outside. A shift by a single pixel would be caught.
        const QImage around = client.pixels(backdrop, block.adjusted(-1, -1, 1, 1));
        QCOMPARE(around.pixel(block.width(), block.height()), 0xFFFF0000u);
        QVERIFY(around.pixel(0, 0) != 0xFFFF0000u);
        QVERIFY(around.pixel(block.width() + 1, block.height() + 1) != 0xFFFF0000u);

        QCOMPARE(bridge.setEnabled(handle, 1), S_OK);
        // Enabling twice is harmless and leaves the window mapped; disabling twice is tested the
        // same way below.
        QCOMPARE(bridge.setEnabled(handle, 1), S_OK);
        QVERIFY(client.state(backdrop).mapped);
        QCOMPARE(bridge.setEnabled(handle, 0), S_OK);
        QCOMPARE(bridge.setEnabled(handle, 0), S_OK);
        QTRY_VERIFY(!client.state(backdrop).mapped);

        // Content sent while disabled is what the next enable shows.
        QCOMPARE(bridge.send(handle, contentWith(device, block, Qt::blue)), S_OK);
        // Sending content must not map the window by itself; that is left to setEnabled.
        QVERIFY(!client.state(backdrop).mapped);
        QCOMPARE(bridge.setEnabled(handle, 1), S_OK);
        QTRY_VERIFY(client.state(backdrop).mapped);
        QTRY_COMPARE(client.pixels(backdrop, block).pixel(0, 0), 0xFF0000FFu);
        const QPoint onScreen = client.state(backdrop).geometry.topLeft() + block.center();
        // The block is opaque and the menu has no row there, so the screen shows the exact colour.
        QTRY_COMPARE(rootPixel(onScreen), 0xFF0000FFu);
        QCOMPARE(bridge.destroy(bridged.bridge.release()), S_OK);
    }

    void menuShownElsewhereGetsANewSnapshot() {
        BridgedMenu bridged(bridge, QRect(leftPlace, menuSize));
        QCOMPARE(bridged.created, S_OK);
        QWidget& menu = bridged.menu;
        menu.show();
        xcb_window_t backdrop = shownBackdrop();
        QVERIFY(backdrop != XCB_WINDOW_NONE);
        const QRect probe = scaled(QRect(16, 16, 16, 16), ratio);
        const QImage grey = client.pixels(backdrop, probe);
        // Black and white blur to a neutral grey, so green and red are nearly equal before the
        // move.
        QVERIFY(std::abs(qGreen(grey.pixel(0, 0)) - qRed(grey.pixel(0, 0))) < 6);

        menu.hide();
        // Waits for the unmapping first; otherwise the wait for a mapped window after show() could
        // pass on the old state.
        QTRY_VERIFY(!client.state(backdrop).mapped);
        menu.move(rightPlace);
        menu.show();
        QTRY_VERIFY(client.state(backdrop).mapped);
        QCOMPARE(client.state(backdrop).geometry.topLeft(), scaled(QRect(rightPlace, menuSize), ratio).topLeft());
        // Green under the tint now.
        QTRY_VERIFY(qGreen(client.pixels(backdrop, probe).pixel(0, 0)) -
                        qRed(client.pixels(backdrop, probe).pixel(0, 0)) > 15);
        QCOMPARE(bridge.destroy(bridged.bridge.release()), S_OK);
    }

    void trayMenuReachesSystemAcrylic() {
        sorvani::ui::PopupMenuBackdrop system;
        // Unlike the test on a bare server, the menu's own check for a compositor is left in place
        // here.
        system.binding = sorvani::ui::platformAcrylicBinding(QStringLiteral(SORVANI_ACRYLIC_BRIDGE));
        sorvani::ui::PopupMenu menu(std::move(system));
        for (const char* text : {"截图", "设置", "退出"})
            menu.addAction(QString::fromUtf8(text));
        menu.popupPanel(leftPlace);
        QVERIFY(QTest::qWaitForWindowExposed(&menu, kExposeTimeoutMs));
        QCOMPARE(menu.property("backdropMode").toString(), QStringLiteral("system-acrylic"));
        QCOMPARE(menu.property("backdropError").toString(), QString());
        const xcb_window_t backdrop = shownBackdrop();
        QVERIFY(backdrop != XCB_WINDOW_NONE);
        const std::vector<xcb_window_t> order = client.rootChildren();
        const auto at = std::find(order.begin(), order.end(), xcb_window_t(menu.winId()));
        // Guards the step back to the entry before the menu, which would be invalid at the start
        // or the end of the list.
        QVERIFY(at != order.begin() && at != order.end());
        QCOMPARE(*(at - 1), backdrop);
        menu.hide();
        // The menu hides its backdrop along with itself.
        QTRY_VERIFY(!client.state(backdrop).mapped);
    }

private:
    // The bridge's window once it is mapped and the compositor shows it.
    xcb_window_t shownBackdrop() {
        // Returns XCB_WINDOW_NONE when there is no backdrop, when it is not mapped in time or when
        // its tint does not reach the screen, so callers need a single check.
        settle();
        const xcb_window_t backdrop = client.backdropWindow();
        if (backdrop == XCB_WINDOW_NONE)
            return backdrop;
        if (!QTest::qWaitFor([&] { return client.state(backdrop).mapped; }, kExposeTimeoutMs))
            return XCB_WINDOW_NONE;
        // The tint shows on the screen where the backdrop's corner is not cut away.
        const QRect device = client.state(backdrop).geometry;
        // Halfway across and 4 logical pixels down: clear of the rounded corners and of the one
        // pixel hairline.
        const QPoint probe = device.topLeft() + QPoint(device.width() / 2, qRound(4 * ratio));
        const bool tinted = QTest::qWaitFor(
            [&] { return qRed(rootPixel(probe)) > 150 && qRed(rootPixel(probe)) < 250; },
            kExposeTimeoutMs);
        return tinted ? backdrop : xcb_window_t(XCB_WINDOW_NONE);
    }

    QRgb rootPixel(const QPoint& point) const {
        const QImage pixel = client.pixels(client.root(), QRect(point, QSize(1, 1)));
        // Real pixels get full alpha, so the 0 of a failed read cannot equal one of them, black
        // included.
        return pixel.isNull() ? 0 : pixel.pixel(0, 0) | 0xFF000000;
    }

    static QImage contentWith(const QSize& size, const QRect& block, const QColor& color) {
        QImage content(size, QImage::Format_ARGB32_Premultiplied);
        content.fill(Qt::transparent);
        // The painter is a temporary that ends with this statement, so painting is finished before
        // the image is returned.
        QPainter(&content).fillRect(block, color);
        return content;
    }

    BridgeLibrary bridge;
    XClient client;
    std::unique_ptr<QLabel> desktop;
    // Set together with the two places in initTestCase, since it is known only once the screen can
    // be asked.
    qreal ratio = 1;
    QPoint leftPlace;
    QPoint rightPlace;
    // In logical pixels; comparisons with the server's geometry go through scaled().
    const QSize menuSize{240, 300};
};

QTEST_MAIN(AcrylicBridgeCompositedTest)
#include "tst_acrylic_bridge_composited.moc"
