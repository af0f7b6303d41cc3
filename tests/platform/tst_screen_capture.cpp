/*
 * Compares what the platform layer reports about screens, clipboard, focus and settings with facts
 * the tests set up themselves on a real X server. Windows with known pixels are put on the root,
 * by another client or over a private connection, and the captures are then checked pixel by
 * pixel, at logical and at device scale. The refusals are checked by their exact texts and by the
 * geometry and ratio that come with them. The remaining tests change server state through other
 * clients and expect the queries to follow. The screen and its ratio are found once at the start
 * and shared by the tests, while windows, monitors and environment variables are undone by guards
 * or destructors, because all tests run on the same server.
 */
#include "platform/native_monitor.h"
#include "platform/windows_platform.h"
#include "platform/x11/x11_windows.h"
#include "support/window_waits.h"
#include "support/x11_test_client.h"
#include "support/xsettings_manager.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QtTest>

#include <thread>

#include <unistd.h>

using namespace sorvani::platform;
using sorvani::test::ForeignWindow;
using sorvani::test::runTool;

namespace {

// The same colour as the 3366cc given to the foreign client, with full alpha so that it can be
// compared directly with captured pixels.
constexpr QRgb windowColour = 0xFF3366CC;
// Covers columns 301 to 600 and rows 150 to 349. The odd left edge falls between logical pixels at
// scale 1.5 (301 / 1.5 is about 200.7), so a capture that went through logical coordinates would
// miss it.
const QRect foreignGeometry(301, 150, 300, 200); // device pixels

// The solid window of another client: every device pixel inside it has its colour.
bool insideForeignWindow(int deviceX, int deviceY) {
    return foreignGeometry.contains(deviceX, deviceY);
}

} // namespace

// Captures run against a private Xvfb without a window manager, so windows of other clients sit
// exactly where they were created. The suite runs once at scale 1 and once with
// QT_SCALE_FACTOR=1.5.
class ScreenCaptureTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY(x11::available());
        screen_ = QGuiApplication::primaryScreen();
        QVERIFY(screen_);
        ratio_ = screen_->devicePixelRatio();
        // The tests below choose their expected device rectangles by this ratio, so another scale
        // has to stop the run here.
        QVERIFY2(qFuzzyCompare(ratio_, 1.0) || qFuzzyCompare(ratio_, 1.5),
                 "the suite knows the device rectangles for scales 1 and 1.5 only");
    }

    void foreignWindowIsCapturedPixelExact() {
        ForeignWindow foreign({QStringLiteral("--geometry"), QStringLiteral("301,150,300,200"),
                               QStringLiteral("--color"), QStringLiteral("3366cc")});
        QVERIFY(foreign);

        // An empty rectangle asks for the whole screen.
        const CapturedScreen whole = captureScreen(screen_, QRect());
        QVERIFY2(!whole.image.isNull(), qPrintable(whole.error));
        QVERIFY(whole.error.isEmpty());
        QCOMPARE(whole.geometry, screen_->geometry());
        QCOMPARE(whole.devicePixelRatio, ratio_);
        QCOMPARE(whole.image.devicePixelRatio(), ratio_);
        QCOMPARE(whole.image.format(), QImage::Format_RGB32);
        QCOMPARE(whole.image.size(), QSize(1920, 1080)); // physical pixels at either scale
        for (int y = 0; y < whole.image.height(); ++y) {
            // The raw rows are read because QImage::pixel() reports full alpha for RGB32 whatever
            // the fourth byte holds, which would make the alpha check below pass in every case.
            const auto* line = reinterpret_cast<const QRgb*>(whole.image.constScanLine(y));
            for (int x = 0; x < whole.image.width(); ++x) {
                if (qAlpha(line[x]) != 0xFF)
                    QFAIL(qPrintable(QStringLiteral("alpha at %1,%2").arg(x).arg(y)));
                // Fails in both directions: for a window pixel with another colour and for an
                // outside pixel with the window's colour. A shift by a single pixel is therefore
                // caught at the edges.
                if (insideForeignWindow(x, y) != (line[x] == windowColour))
                    QFAIL(qPrintable(
                        QStringLiteral("pixel at %1,%2 is %3").arg(x).arg(y).arg(line[x], 8, 16)));
            }
        }

        // A logical area maps to the device rectangle rounded half away from zero.
        const QRect area(100, 50, 300, 200);
        // At 1.5 the values are 100 * 1.5 = 150, 50 * 1.5 = 75, 300 * 1.5 = 450 and 200 * 1.5 =
        // 300. The foreign window then starts at column 301 - 150 = 151 of the partial image, and
        // at scale 1 at column 201.
        const QRect device =
            qFuzzyCompare(ratio_, 1.0) ? QRect(100, 50, 300, 200) : QRect(150, 75, 450, 300);
        const CapturedScreen part = captureScreen(screen_, area);
        QVERIFY2(!part.image.isNull(), qPrintable(part.error));
        QCOMPARE(part.geometry, area);
        QCOMPARE(part.image.size(), device.size());
        for (int y = 0; y < part.image.height(); ++y) {
            for (int x = 0; x < part.image.width(); ++x) {
                const bool coloured = part.image.pixel(x, y) == windowColour;
                if (insideForeignWindow(device.x() + x, device.y() + y) != coloured)
                    QFAIL(qPrintable(QStringLiteral("area pixel at %1,%2").arg(x).arg(y)));
            }
        }
    }

    void areaIsClippedToTheScreen() {
        const QRect screenGeometry = screen_->geometry();
        // QRect::right() and bottom() name the last pixel inside, so starting 9 and 4 before them
        // leaves 10 columns and 5 rows on the screen. At scale 1 that is 1910 to 1919 and 1075 to
        // 1079.
        const QRect overlapping(screenGeometry.right() - 9, screenGeometry.bottom() - 4, 50, 50);
        const CapturedScreen overlap = captureScreen(screen_, overlapping);
        QVERIFY2(!overlap.image.isNull(), qPrintable(overlap.error));
        QCOMPARE(overlap.geometry,
                 QRect(screenGeometry.right() - 9, screenGeometry.bottom() - 4, 10, 5));

        const CapturedScreen outside =
            captureScreen(screen_, QRect(screenGeometry.right() + 10, 0, 20, 20));
        QVERIFY(outside.image.isNull());
        QCOMPARE(outside.error,
                 QStringLiteral("The requested capture area is outside this screen."));
        // The ratio is reported even though the capture was refused.
        QCOMPARE(outside.devicePixelRatio, ratio_);
    }

    void errorLadderKeepsItsTexts() {
        const CapturedScreen none = captureScreen(nullptr, QRect());
        QVERIFY(none.image.isNull());
        QCOMPARE(none.geometry, QRect());
        QCOMPARE(none.devicePixelRatio, 1.0);
        QCOMPARE(none.error, QStringLiteral("No screen is available."));

        CapturedScreen elsewhere;
        // The screen's own thread is blocked in join() meanwhile, so the call has to refuse at
        // once; waiting for that thread would hang the test. The result is read only after the
        // join, which makes the shared variable free of races.
        std::thread worker([&] { elsewhere = captureScreen(screen_, QRect()); });
        worker.join();
        QVERIFY(elsewhere.image.isNull());
        QCOMPARE(elsewhere.geometry, QRect());
        QCOMPARE(elsewhere.error,
                 QStringLiteral("Screen capture requires the screen's application thread."));

        // The server refuses a rectangle that leaves the root window.
        QString error;
        const x11::PrivateConnection own = x11::openPrivateConnection(&error);
        QVERIFY2(own, qPrintable(error));
        // 1900 + 40 is 1940, 20 pixels past the 1920 wide root. The capture from 1880 below ends
        // exactly at 1920 and must succeed, which also shows that the connection still works after
        // the error.
        QVERIFY(x11::captureRoot(own.get(), own.root, QRect(1900, 0, 40, 10), &error).isNull());
        QCOMPARE(error, QStringLiteral("Capture monitor pixels: BadMatch (8)"));
        QVERIFY(!x11::captureRoot(own.get(), own.root, QRect(1880, 0, 40, 10), &error).isNull());
    }

    // The shared-memory read and the plain one see the same pixels, including a region that
    // starts off the window and has an odd width (rows packed without padding).
    void sharedMemoryAndPlainReadsAgree() {
        QString error;
        const x11::PrivateConnection own = x11::openPrivateConnection(&error);
        QVERIFY2(own, qPrintable(error));
        xcb_connection_t* c = own.get();
        // Without shared memory, the comparison further down would only set two plain reads
        // against each other.
        QVERIFY(x11::captureSharesMemory(c));

        const QRect noiseGeometry(40, 30, 257, 131);
        const xcb_window_t window = xcb_generate_id(c);
        // With no background the server paints nothing into the window when it is mapped, so its
        // pixels come from the uploads below.
        const std::uint32_t values[] = {1}; // override-redirect, no background
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, own.root,
                          std::int16_t(noiseGeometry.x()), std::int16_t(noiseGeometry.y()),
                          std::uint16_t(noiseGeometry.width()),
                          std::uint16_t(noiseGeometry.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
        // Runs before the connection declared above is closed, also when a check returns early.
        // xcb only queues requests, so the flush is what sends the destroy to the server.
        const auto destroy = qScopeGuard([&] {
            xcb_destroy_window(c, window);
            xcb_flush(c);
        });
        // The window has to be mapped before the upload, since drawing into an unmapped window is
        // lost.
        xcb_map_window(c, window);
        std::vector<std::uint32_t> noise(std::size_t(noiseGeometry.width()) *
                                         std::size_t(noiseGeometry.height()));
        // A fixed start value gives the same noise on every run. The multiplication wraps modulo
        // 2^32 as unsigned arithmetic does, and the shift by 8 keeps 24 bits, so the top byte of
        // each pixel is zero.
        std::uint32_t state = 0x9E3779B9u;
        for (std::uint32_t& pixel : noise) {
            state = state * 1664525u + 1013904223u;
            pixel = state >> 8;
        }
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, window, 0, nullptr);
        for (int y = 0; y < noiseGeometry.height(); y += 16) {
            // The 131 rows go out as eight strips of 16 and a last one of 3. A full strip is 257 *
            // 16 * 4 = 16448 bytes, and the data for row y starts at noise[y * 257] because the
            // rows are packed.
            const int rows = std::min(16, noiseGeometry.height() - y);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc,
                          std::uint16_t(noiseGeometry.width()), std::uint16_t(rows), 0,
                          std::int16_t(y), 0, 24, std::uint32_t(noiseGeometry.width() * rows * 4),
                          reinterpret_cast<const std::uint8_t*>(
                              noise.data() + std::size_t(y) * std::size_t(noiseGeometry.width())));
        }
        xcb_free_gc(c, gc);
        // Waits for an answer on this connection, which the server gives only after handling the
        // map and the uploads before it. The captures on the application's connection have no such
        // order of their own and could otherwise read the root too early.
        QVERIFY(!x11::captureRoot(c, own.root, QRect(0, 0, 1, 1), &error).isNull());

        // Covers columns 33 to 233 and rows 29 to 125, so 7 columns and 1 row lie outside the
        // noise window.
        const QRect area(33, 29, 201, 97);
        const QImage shared = x11::captureRoot(c, own.root, area, &error);
        QVERIFY2(!shared.isNull(), qPrintable(error));
        // The application's connection reuses its segment once no image holds it; a capture
        // taken while one does gets a segment of its own.
        QImage kept = x11::captureRoot(x11::connection(), x11::rootWindow(), area, &error);
        const QImage whileHeld = x11::captureRoot(x11::connection(), x11::rootWindow(), area);
        kept = QImage();
        const QImage reused = x11::captureRoot(x11::connection(), x11::rootWindow(), area);
        QCOMPARE(whileHeld, shared);
        QCOMPARE(reused, shared);
        // The same connection has to change its answer now, so the variable must be looked at on
        // each query and not once at startup.
        qputenv("SORVANI_CAPTURE_NO_SHM", "1");
        // Clears the variable when a check returns early; a second removal after the explicit one
        // below does nothing.
        const auto restore = qScopeGuard([] { qunsetenv("SORVANI_CAPTURE_NO_SHM"); });
        QVERIFY(!x11::captureSharesMemory(c));
        const QImage plain = x11::captureRoot(c, own.root, area, &error);
        QVERIFY2(!plain.isNull(), qPrintable(error));
        QCOMPARE(shared.format(), QImage::Format_RGB32);
        // Equality alone would miss an error common to both reads, so the loop below also checks
        // against the noise that was uploaded.
        QCOMPARE(shared, plain);
        for (int y = 0; y < area.height(); ++y) {
            for (int x = 0; x < area.width(); ++x) {
                const QPoint onRoot = area.topLeft() + QPoint(x, y);
                if (!noiseGeometry.contains(onRoot))
                    continue;
                const QPoint inside = onRoot - noiseGeometry.topLeft();
                // Area pixel (10, 5) is root pixel (43, 34) and window pixel (3, 4), which is
                // noise[4 * 257 + 3] = noise[1031]. The alpha is added because the noise has none.
                const QRgb expected =
                    0xFF000000u |
                    noise[std::size_t(inside.y()) * std::size_t(noiseGeometry.width()) +
                          std::size_t(inside.x())];
                if (shared.pixel(x, y) != expected)
                    QFAIL(qPrintable(QStringLiteral("pixel at %1,%2").arg(x).arg(y)));
            }
        }
        // A refused shared read falls back to the plain one and keeps its error text.
        qunsetenv("SORVANI_CAPTURE_NO_SHM");
        QVERIFY(x11::captureRoot(c, own.root, QRect(1900, 0, 40, 10), &error).isNull());
        QCOMPARE(error, QStringLiteral("Capture monitor pixels: BadMatch (8)"));
    }

    // At 125% a logical 1536 x 864 is 1920 x 1080 device pixels. A monitor of 1921 still matches,
    // while 1922 and a height of 1078 are two away and do not.
    void monitorSizeToleratesOnePixel_data() {
        QTest::addColumn<QRect>("logical");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QRect>("monitor");
        QTest::addColumn<bool>("matches");
        QTest::newRow("125% exact")
            << QRect(0, 0, 1536, 864) << 1.25 << QRect(0, 0, 1920, 1080) << true;
        QTest::newRow("125% one over")
            << QRect(0, 0, 1536, 864) << 1.25 << QRect(0, 0, 1921, 1080) << true;
        QTest::newRow("125% two over")
            << QRect(0, 0, 1536, 864) << 1.25 << QRect(0, 0, 1922, 1080) << false;
        QTest::newRow("height two under")
            << QRect(0, 0, 1536, 864) << 1.25 << QRect(0, 0, 1920, 1078) << false;
        // 641 * 1.5 is 961.5 and 361 * 1.5 is 541.5; the monitor carries both halves rounded up.
        QTest::newRow("150% rounds half up")
            << QRect(0, 0, 641, 361) << 1.5 << QRect(0, 0, 962, 542) << true;
    }
    // Qt Test runs this once for each row of the _data function with the same name. The fetched
    // names and types have to match its columns.
    void monitorSizeToleratesOnePixel() {
        QFETCH(QRect, logical);
        QFETCH(double, ratio);
        QFETCH(QRect, monitor);
        QFETCH(bool, matches);
        QCOMPARE(detail::monitorMatchesScreen(logical, ratio, monitor), matches);
    }

    // The monitor is 400 pixels wide and starts at 1800, so it ends at 2200 on a root of 1920. The
    // 100s are millimetres, and "none" ties it to no output.
    void monitorOutsideTheRootFailsInTheServer() {
        // A monitor the server lists but that reaches past the root cannot be read.
        QVERIFY(!runTool(QStringLiteral("xrandr"),
                         {QStringLiteral("--setmonitor"), QStringLiteral("Beyond"),
                          QStringLiteral("400/100x300/100+1800+0"), QStringLiteral("none")})
                     .isNull());
        // The server outlives this test, so the monitor would otherwise remain for the tests after
        // it.
        const auto removeMonitor = qScopeGuard([] {
            runTool(QStringLiteral("xrandr"),
                    {QStringLiteral("--delmonitor"), QStringLiteral("Beyond")});
        });
        QScreen* beyond = nullptr;
        // Qt learns of the monitor from server events, so the lookup is repeated while the event
        // loop runs. The assignment leaves the found screen in beyond for the capture.
        QTRY_VERIFY_WITH_TIMEOUT((beyond = screenNamed(QStringLiteral("Beyond"))) != nullptr, 5000);
        const CapturedScreen captured = captureScreen(beyond, QRect());
        QVERIFY(captured.image.isNull());
        QCOMPARE(captured.error, QStringLiteral("Capture monitor pixels: BadMatch (8)"));
        // The geometry is filled in although the server refused the read, unlike the refusal on a
        // wrong thread, which leaves it empty.
        QCOMPARE(captured.geometry, beyond->geometry());
    }

    // The area starts 20 logical pixels left of the screen, where there is nothing to read, and
    // that part has to repeat the screen's first column. The green window is only 3 device pixels
    // wide, so a fill taken from further inside would show another colour.
    void backdropStretchesTheFirstCoveredColumn() {
        ForeignWindow green({QStringLiteral("--geometry"), QStringLiteral("0,0,3,600"),
                             QStringLiteral("--color"), QStringLiteral("00ff00")});
        QVERIFY(green);
        const QRect area(-20, 100, 60, 40);
        const QImage backdrop = captureBackdrop(area);
        QVERIFY(!backdrop.isNull());
        QCOMPARE(backdrop.format(), QImage::Format_ARGB32_Premultiplied);
        QCOMPARE(backdrop.devicePixelRatio(), ratio_);
        QCOMPARE(backdrop.size(), QSize(int(std::ceil(60 * ratio_)), int(std::ceil(40 * ratio_))));
        // The part left of the screen is 20 pixels wide at scale 1 and 30 at 1.5. The loop
        // includes x == stripWidth, which is the first real screen column and must be green as
        // well.
        const int stripWidth = int(detail::roundHalfAway(20 * ratio_));
        for (int y = 0; y < backdrop.height(); ++y) {
            for (int x = 0; x <= stripWidth; ++x)
                QCOMPARE(backdrop.pixel(x, y), QRgb(0xFF00FF00));
        }
        QVERIFY(captureBackdrop(QRect(-5000, -5000, 100, 100)).isNull()); // touches no screen
        QVERIFY(captureBackdrop(QRect(0, 0, 9000, 9000)).isNull());       // above 2^26 pixels
        // An empty area gives no image here, whereas captureScreen() takes it as the whole screen.
        QVERIFY(captureBackdrop(QRect()).isNull());
    }

    void clipboardCounterRisesWhenAnotherClientTakesTheClipboard() {
        // Taken before xclip starts, so that its change of owner cannot already be counted.
        const quint64 before = clipboardSequence();
        QProcess xclip;
        xclip.start(
            QStringLiteral("xclip"),
            {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-quiet")});
        QVERIFY(xclip.waitForStarted(5000));
        xclip.write("from another client");
        QVERIFY(xclip.waitForBytesWritten(5000));
        xclip.closeWriteChannel(); // xclip takes the clipboard once its input ends
        // With -quiet xclip stays in the foreground, so killing this process really ends the
        // clipboard owner. Waiting for it keeps the QProcess from being destroyed while still
        // running.
        const auto stop = qScopeGuard([&] {
            xclip.kill();
            xclip.waitForFinished(3000);
        });
        // No event loop runs here: the counter reads the notifications itself.
        QElapsedTimer waited;
        waited.start();
        while (clipboardSequence() == before && waited.elapsed() < 5000)
            QThread::msleep(10);
        const quint64 afterForeign = clipboardSequence();
        // Also fails when the loop above gave up after five seconds with the counter unchanged.
        QVERIFY(afterForeign > before);

        QGuiApplication::clipboard()->setText(QStringLiteral("ours"));
        QTRY_VERIFY(clipboardSequence() > afterForeign);
    }

    void ownForegroundIsDecidedByTheConnection() {
        ForeignWindow foreign({QStringLiteral("--geometry"), QStringLiteral("700,500,80,60")});
        QVERIFY(foreign);
        QWidget ours;
        ours.setGeometry(50, 500, 80, 60);
        ours.show();
        QVERIFY(QTest::qWaitForWindowExposed(&ours, kExposeTimeoutMs));

        // windowfocus sets the input focus directly, so it works without a window manager. The
        // command prints nothing on success, so the check is for a null result and not for an
        // empty one.
        QVERIFY(!runTool(QStringLiteral("xdotool"),
                         {QStringLiteral("windowfocus"), QString::number(foreign.window())})
                     .isNull());
        // The focus change reaches the application on its own time, so this waits for the window
        // first; the ownership check after it then refers to a settled state.
        QTRY_COMPARE(foregroundWindow(), quintptr(foreign.window()));
        QVERIFY(!isOwnForeground());

        QVERIFY(!runTool(QStringLiteral("xdotool"),
                         {QStringLiteral("windowfocus"), QString::number(ours.winId())})
                     .isNull());
        QTRY_COMPARE(foregroundWindow(), quintptr(ours.winId()));
        QVERIFY(isOwnForeground());
    }

    void exclusionMarksTheWindowForOtherClients() {
        QWidget window;
        window.setGeometry(10, 10, 50, 50);
        QWidget child(&window);
        // The expected message must be registered before the call that logs it. Each registration
        // covers one message, and one that never arrives fails the test, so both refused calls
        // have their own.
        QTest::ignoreMessage(QtWarningMsg,
                             "Capture exclusion requires a separate top-level window.");
        excludeFromCapture(&child);
        QTest::ignoreMessage(QtWarningMsg,
                             "Capture exclusion requires a separate top-level window.");
        excludeFromCapture(nullptr);
        QVERIFY(!child.property("sorvaniCaptureExcluded").toBool());

        excludeFromCapture(&window);
        QVERIFY(window.property("sorvaniCaptureExcluded").toBool());
        // The window is never shown; winId() supplies its native window. Reading with xprop proves
        // that the mark is on the server, where the Qt property checked above would be invisible
        // to other clients.
        const QByteArray seen = runTool(QStringLiteral("xprop"),
                                        {QStringLiteral("-id"), QString::number(window.winId()),
                                         QString::fromLatin1(x11::captureExcludedProperty)});
        QCOMPARE(seen.trimmed(), QByteArray("SORVANI_CAPTURE_EXCLUDED(CARDINAL) = 1"));
    }

    void systemFacts() {
        QVERIFY(physicalMemoryBytes() > 0);
        // Exactly 8 GiB is accepted only where sysconf() gives no page count, so a fixed value
        // cannot pass for a measured one.
        QVERIFY(physicalMemoryBytes() != 8ull * 1024 * 1024 * 1024 || sysconf(_SC_PHYS_PAGES) <= 0);
        QVERIFY(!highContrastEnabled()); // no settings manager runs here
    }

    // The theme is published before the manager takes over, so the first query finds it complete.
    // No event loop runs between a change and the next check, so each query has to notice the
    // change by itself, including the manager's disappearance.
    void highContrastFollowsTheSettingsManager() {
        sorvani::testing::XSettingsManager manager;
        QVERIFY(manager);
        manager.publish("HighContrastInverse");
        manager.takeOver();
        QVERIFY(highContrastEnabled());
        manager.publish("Adwaita");
        QVERIFY(!highContrastEnabled());
        manager.destroy();
        QVERIFY(!highContrastEnabled());
    }

private:
    // Returns the first screen with exactly this name, or null while Qt does not list it. Qt owns
    // the screen, so the pointer must not be used after its monitor is removed.
    static QScreen* screenNamed(const QString& name) {
        for (QScreen* screen : QGuiApplication::screens()) {
            if (screen->name() == name)
                return screen;
        }
        return nullptr;
    }

    // Set in initTestCase(); when that fails no test runs, so the tests use it without a null
    // check.
    QScreen* screen_ = nullptr;
    double ratio_ = 1.0;
};

// In a build with Qt Widgets this main creates a QApplication, which the tests that show a QWidget
// need.
QTEST_MAIN(ScreenCaptureTest)
#include "tst_screen_capture.moc"
