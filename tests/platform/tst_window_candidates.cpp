/*
 * Opens real windows under a window manager and checks which rectangles are offered for each of
 * two monitors, and that a capture takes the monitor under the cursor. Expected values are
 * measured separately: command-line tools report a window's position on the root, and logicalOn
 * turns that into the logical rectangle the result must equal. main defines the monitors before
 * the application exists, initTestCase finds them by name, and the tests then share both screens
 * and one ratio. Window manager and pointer act in their own time, so conditions are polled before
 * anything that depends on them is compared.
 */
#include "platform/native_monitor.h"
#include "platform/windows_platform.h"
#include "platform/x11/x11_windows.h"
#include "support/window_waits.h"
#include "support/x11_test_client.h"

#include <QApplication>
#include <QCursor>
#include <QRegularExpression>
#include <QScreen>
#include <QWidget>
#include <QtTest>

#include <algorithm>
#include <cstdlib>
#include <thread>

using namespace sorvani::platform;
using sorvani::test::ForeignWindow;
using sorvani::test::runTool;
using sorvani::test::windowIdsOf;

namespace {

// Where another client sees a window: its client area in root pixels plus the frame the
// manager drew around it.
QRect outerRect(quint32 window) {
    const QByteArray info =
        runTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)});
    // The sign is optional because a window may start left of or above the root. A label that is
    // not found gives an empty capture and so 0, which is why a caller can poll for a width above
    // 0.
    const auto number = [&](const char* label) {
        const QRegularExpression pattern(QStringLiteral("%1:\\s+(-?\\d+)").arg(label));
        return pattern.match(QString::fromLatin1(info)).captured(1).toInt();
    };
    QRect client(number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
                 number("Height"));
    const QByteArray extents =
        runTool(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window),
                                          QStringLiteral("_NET_FRAME_EXTENTS")});
    const QRegularExpression values(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)"));
    const QRegularExpressionMatch match = values.match(QString::fromLatin1(extents));
    // The property lists left, right, top, bottom while adjust takes left, top, right, bottom,
    // hence captures 1, 3, 2, 4. With extents 1, 1, 20, 5 a 200x100 client at (860, 300) becomes
    // 202x125 at (859, 280). Without the property the client area is returned as it is.
    if (match.hasMatch())
        client.adjust(-match.captured(1).toInt(), -match.captured(3).toInt(),
                      match.captured(2).toInt(), match.captured(4).toInt());
    return client;
}

// The logical rectangle a device rectangle gives on a monitor, rounded half away from zero.
QRect logicalOn(const QRect& device, const QRect& monitor, double ratio) {
    // The two must overlap: an empty intersection no longer lies at the monitor's origin, and the
    // subtraction below would give a meaningless rectangle.
    const QRect visible = device.intersected(monitor);
    const auto r = [ratio](int value) { return int(detail::roundHalfAway(value / ratio)); };
    // Both edges are rounded, not the width, and the far edge is taken one past the last pixel.
    // Columns 100 to 199 at ratio 1.5 give 67 to 132, 66 wide, where rounding the width alone
    // would give 67.
    return QRect(QPoint(r(visible.left() - monitor.left()), r(visible.top() - monitor.top())),
                 QPoint(r(visible.right() + 1 - monitor.left()) - 1,
                        r(visible.bottom() + 1 - monitor.top()) - 1));
}

QScreen* screenNamed(const char* name) {
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->name() == QLatin1String(name))
            return screen;
    }
    return nullptr;
}

// openbox lists a window only once it has managed it; while it frames the window the server
// holds it elsewhere for a moment, so geometry read before then is not where it settles.
bool managed(quint32 window) {
    const std::vector<quint32> listed = windowIdsOf(runTool(
        QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST")}));
    return std::find(listed.begin(), listed.end(), window) != listed.end();
}

// The index of the first equal rectangle, or -1, so one comparison checks both presence and place
// in the order.
qsizetype positionOf(const std::vector<QRect>& list, const QRect& rect) {
    const auto found = std::find(list.begin(), list.end(), rect);
    return found == list.end() ? -1 : qsizetype(found - list.begin());
}

// Device pixels on the root. These must agree with the monitors main sets and with the literal 960
// used in the tests.
const QRect leftMonitor(0, 0, 960, 1080);
const QRect rightMonitor(960, 0, 960, 1080);

} // namespace

// Two monitors side by side on one root (set up before Qt starts), openbox managing the windows.
class WindowCandidatesTest : public QObject {
    Q_OBJECT
private slots:
    // When this fails QtTest runs none of the tests, so they use both screens without checking for
    // null.
    void initTestCase() {
        QVERIFY(x11::available());
        left_ = screenNamed("Left");
        right_ = screenNamed("Right");
        QVERIFY2(left_ && right_, "the monitors Left and Right are missing");
        // The left screen's ratio serves for both monitors, so the expected rectangles hold only
        // while both scale alike.
        ratio_ = left_->devicePixelRatio();
    }

    void captureTakesTheMonitorUnderTheCursor() {
        ForeignWindow red({QStringLiteral("--geometry"), QStringLiteral("1200,400,120,90"),
                           QStringLiteral("--color"), QStringLiteral("ff0000")});
        QVERIFY(red);
        QTRY_VERIFY_WITH_TIMEOUT(managed(red.window()), kExposeTimeoutMs);
        QTRY_VERIFY(outerRect(red.window()).width() > 0);
        runTool(QStringLiteral("xdotool"),
                {QStringLiteral("mousemove"), QStringLiteral("1400"), QStringLiteral("500")});
        // Qt learns of the pointer's move from the server, so the screen is polled before the
        // capture relies on it.
        QTRY_COMPARE(QGuiApplication::screenAt(QCursor::pos()), right_);

        const CapturedScreen captured =
            captureScreen(QGuiApplication::screenAt(QCursor::pos()), QRect());
        QVERIFY2(!captured.image.isNull(), qPrintable(captured.error));
        QCOMPARE(captured.geometry, right_->geometry());
        // The image is counted in device pixels, unlike the geometry above, so its size is the one
        // set in main.
        QCOMPARE(captured.image.size(), QSize(960, 1080));
        // The client area of the red window, relative to the right monitor.
        const QByteArray info = runTool(QStringLiteral("xwininfo"),
                                        {QStringLiteral("-id"), QString::number(red.window())});
        const QRegularExpression corner(QStringLiteral("Absolute upper-left X:\\s+(\\d+)\\s+"
                                                       "Absolute upper-left Y:\\s+(\\d+)"));
        const QRegularExpressionMatch match = corner.match(QString::fromLatin1(info));
        QVERIFY(match.hasMatch());
        // Root coordinates become image coordinates by taking off the right monitor's left edge: a
        // client area at x 1201 starts at image column 241.
        const QPoint inside(match.captured(1).toInt() - 960, match.captured(2).toInt());
        for (const QPoint offset : {QPoint(0, 0), QPoint(119, 89), QPoint(60, 45)})
            QCOMPARE(captured.image.pixel(inside + offset), QRgb(0xFFFF0000));
        // The client area is 120 wide, so column 120 is the first outside it. Red there would mean
        // the points above prove nothing about where the window lies.
        QVERIFY(captured.image.pixel(inside + QPoint(120, 45)) != QRgb(0xFFFF0000));
    }

    void candidatesOfAScene() {
        // Columns 860 to 1059 are asked for, about 100 on each side of the border at 960, so both
        // monitors must list a part.
        ForeignWindow straddling({QStringLiteral("--geometry"), QStringLiteral("860,300,200,100"),
                                  QStringLiteral("--name"), QStringLiteral("straddling")});
        ForeignWindow plain({QStringLiteral("--geometry"), QStringLiteral("100,100,300,200")});
        ForeignWindow minimised({QStringLiteral("--geometry"), QStringLiteral("120,500,200,100"),
                                 QStringLiteral("--iconic")});
        ForeignWindow dock({QStringLiteral("--geometry"), QStringLiteral("0,1040,1920,40"),
                            QStringLiteral("--type"), QStringLiteral("dock")});
        ForeignWindow tooltip({QStringLiteral("--geometry"), QStringLiteral("400,400,80,20"),
                               QStringLiteral("--type"), QStringLiteral("tooltip")});
        ForeignWindow markedByOther({QStringLiteral("--geometry"),
                                     QStringLiteral("500,700,100,100"),
                                     QStringLiteral("--excluded")});
        QVERIFY(straddling && plain && minimised && dock && tooltip && markedByOther);
        // Only these two foreign windows are measured later, so only they must have settled in
        // their frames.
        for (const ForeignWindow* window : {&straddling, &plain})
            QTRY_VERIFY_WITH_TIMEOUT(managed(window->window()), kExposeTimeoutMs);

        QWidget pin;
        pin.setProperty("sorvaniPinContentWindow", true);
        pin.setGeometry(300, 300, 150, 100);
        QWidget excludedPin;
        excludedPin.setProperty("sorvaniPinContentWindow", true);
        excludedPin.setGeometry(100, 400, 150, 100);
        excludeFromCapture(&excludedPin);
        QWidget toolbar;
        toolbar.setProperty("sorvaniPinContentWindow", true);
        toolbar.setProperty("sorvaniControlWindow", true);
        toolbar.setGeometry(400, 50, 150, 40);
        for (QWidget* widget : {&pin, &excludedPin, &toolbar})
            widget->show();
        for (QWidget* widget : {&pin, &excludedPin, &toolbar})
            QVERIFY(QTest::qWaitForWindowExposed(widget, kExposeTimeoutMs));

        // Front to back: straddling, pin, plain.
        for (const quint32 id :
             {quint32(plain.window()), quint32(pin.winId()), quint32(straddling.window())})
            runTool(QStringLiteral("xdotool"),
                    {QStringLiteral("windowraise"), QString::number(id)});
        const QRect straddlingDevice = outerRect(straddling.window());
        const QRect pinDevice = outerRect(quint32(pin.winId()));
        const QRect plainDevice = outerRect(plain.window());
        // The manager may place a window elsewhere than asked; this makes sure it still crosses
        // the border, which both cut rectangles below need.
        QVERIFY(straddlingDevice.left() < 960 && straddlingDevice.right() >= 960);

        const QRect straddlingLeft = logicalOn(straddlingDevice, leftMonitor, ratio_);
        const QRect straddlingRight = logicalOn(straddlingDevice, rightMonitor, ratio_);
        const QRect pinLeft = logicalOn(pinDevice, leftMonitor, ratio_);
        const QRect plainLeft = logicalOn(plainDevice, leftMonitor, ratio_);
        std::vector<QRect> onLeft;
        // Raising takes effect later, so each try reads the list anew. A size of exactly three
        // also shows that minimised, dock, tooltip, markedByOther, excludedPin and toolbar are
        // left out, though all of them lie at least partly on this monitor.
        QTRY_VERIFY_WITH_TIMEOUT((onLeft = windowCandidatesForScreen(left_)).size() == 3 &&
                                     positionOf(onLeft, straddlingLeft) == 0 &&
                                     positionOf(onLeft, pinLeft) == 1 &&
                                     positionOf(onLeft, plainLeft) == 2,
                                 3000);
        // The part on the left ends at the monitor's edge: 959 at ratio 1, 479 at ratio 2.
        QCOMPARE(straddlingLeft.right(), int(detail::roundHalfAway(960 / ratio_)) - 1);

        const std::vector<QRect> onRight = windowCandidatesForScreen(right_);
        QCOMPARE(onRight, std::vector<QRect>{straddlingRight});
        // Candidates are relative to their own monitor, so the part cut at 960 starts at 0.
        QCOMPARE(straddlingRight.left(), 0);
        QVERIFY(straddlingDevice.height() > 100); // the frame is part of the bounds
    }

    void unreadableScreensGiveNothing() {
        QVERIFY(windowCandidatesForScreen(nullptr).empty());
        // Starts with an entry, so the list can only end up empty if the call on the worker thread
        // returned an empty one.
        std::vector<QRect> elsewhere{QRect(1, 1, 1, 1)};
        // The screen is the valid one used above, so the calling thread is what differs here. The
        // join comes before the list is read, which keeps the two threads from touching it at
        // once.
        std::thread worker([&] { elsewhere = windowCandidatesForScreen(left_); });
        worker.join();
        QVERIFY(elsewhere.empty());
    }

private:
    // Set once in initTestCase and owned by Qt, so nothing here deletes them.
    QScreen* left_ = nullptr;
    QScreen* right_ = nullptr;
    double ratio_ = 1.0;
};

// Each monitor is given as width/millimetres x height/millimetres + x + y. If either command fails
// the program ends with 1 before any test runs.
int main(int argc, char** argv) {
    // Qt reads the monitors when it connects, so they are set before the application starts.
    if (std::system("xrandr --setmonitor Left 960/254x1080/286+0+0 screen >/dev/null && "
                    "xrandr --setmonitor Right 960/254x1080/286+960+0 none >/dev/null") != 0)
        return 1;
    QApplication application(argc, argv);
    WindowCandidatesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window_candidates.moc"
