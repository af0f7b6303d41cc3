// The toast on a real X server with a window manager: it never takes the foreground, and
// clicks through a plain toast and through an error toast's margin reach the window below.

#include "application/utility_windows.h"
#include "platform/windows_platform.h"
#include "support/window_waits.h"

#include <QApplication>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace sorvani;
using application::ToastWindow;

namespace {

/// A plain window that counts the presses it receives.
class PressCounter : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

// Moves the real pointer and clicks through the X server, so the server picks the window that gets
// the press; QTest::mouseClick would name the receiver itself. --sync waits for the move before
// the click. The result is false if xdotool can't be started or exits with an error.
bool clickAt(const QPoint& global) {
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QStringLiteral("--sync"),
                              QString::number(global.x()), QString::number(global.y()),
                              QStringLiteral("click"), QStringLiteral("1")}) == 0;
}

} // namespace

class ToastX11Test : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<PressCounter> below;

private slots:
    // Each test begins with this window exposed, active and reported as foreground by the server.
    // Without that wait, a later foreground check could fail for reasons unrelated to the toast.
    void init() {
        below = std::make_unique<PressCounter>();
        below->setWindowFlag(Qt::FramelessWindowHint);
        below->setGeometry(100, 100, 900, 700);
        below->show();
        QVERIFY(QTest::qWaitForWindowExposed(below.get(), kExposeTimeoutMs));
        below->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(below.get(), kExposeTimeoutMs));
        QTRY_COMPARE_WITH_TIMEOUT(platform::foregroundWindow(), quintptr(below->winId()),
                                  kExposeTimeoutMs);
    }

    // A new window for each test also starts the press count at 0.
    void cleanup() { below.reset(); }

    void toastLeavesTheForegroundAlone() {
        // The cancel callback makes this a toast that accepts the mouse, the harder case for
        // leaving the foreground alone.
        auto* toast = new ToastWindow(QStringLiteral("已复制"), false, 0, nullptr, nullptr,
                                      [] {}, {}, nullptr);
        QPointer<ToastWindow> guard(toast);
        toast->placeIn(below->geometry());
        toast->show();
        // Applied to the shown window, so the foreground check covers this call too.
        platform::excludeFromCapture(toast);
        QVERIFY(QTest::qWaitForWindowExposed(toast, kExposeTimeoutMs));
        // Leaves time for a late activation by the window manager, which an immediate comparison
        // would miss.
        QTest::qWait(300);
        QCOMPARE(platform::foregroundWindow(), quintptr(below->winId()));
        QVERIFY(below->isActiveWindow());
        toast->close();
        QTRY_VERIFY(!guard);
    }

    void clicksReachTheWindowBelow_data() {
        QTest::addColumn<bool>("error");
        QTest::addColumn<bool>("inMargin");
        QTest::addColumn<int>("presses");
        QTest::newRow("plain toast, on its panel") << false << false << 1;
        QTest::newRow("error toast, in its margin") << true << true << 1;
        QTest::newRow("error toast, on its panel") << true << false << 0;
    }

    void clicksReachTheWindowBelow() {
        QFETCH(bool, error);
        QFETCH(bool, inMargin);
        QFETCH(int, presses);
        ToastWindow toast(QStringLiteral("已复制到剪贴板"), error, 0, nullptr, nullptr, nullptr, {},
                          nullptr);
        // The toast lives on the stack, so closing must not delete it.
        toast.setAttribute(Qt::WA_DeleteOnClose, false);
        toast.placeIn(below->geometry());
        toast.show();
        QVERIFY(QTest::qWaitForWindowExposed(&toast, kExposeTimeoutMs));
        const QRect panel = toast.panelGeometry().toRect().translated(toast.pos());
        // The margin is 42 px wide, so 12 px from the window's corner is outside the panel. The
        // other target lies near the panel's top edge, in the middle.
        const QPoint target = inMargin ? toast.pos() + QPoint(12, 12)
                                       : QPoint(panel.center().x(), panel.top() + 6);
        // Otherwise a count of 0 would say nothing about the toast.
        QVERIFY(below->geometry().contains(target));
        QVERIFY(clickAt(target));
        // The click reached one of the two windows: wait for the server's answer to land.
        QTest::qWait(200);
        // An expected 0 matches at once, so only the fixed wait above gives a stray press the time
        // to show up.
        QTRY_COMPARE(below->presses, presses);
        QCOMPARE(platform::foregroundWindow(), quintptr(below->winId()));
    }
};

QTEST_MAIN(ToastX11Test)
#include "tst_toast_x11.moc"
