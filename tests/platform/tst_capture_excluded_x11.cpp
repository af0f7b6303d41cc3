// A capture leaves out our windows marked as excluded and keeps every other window.

#include "application/utility_windows.h"
#include "platform/windows_platform.h"
#include "support/window_waits.h"
#include "support/x11_test_client.h"

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QtTest>

using namespace sorvani;

namespace {

// This has to stay the same colour as the hexadecimal value given to the foreign desktop window
// below, since the comparisons rely on the two matching exactly.
const QColor desktopColour(QStringLiteral("#20A040"));
const QColor pinColour(QStringLiteral("#C03020"));

// A frameless window of one colour.
class Plain : public QWidget {
    Q_OBJECT
public:
    explicit Plain(QColor colour) : colour(colour) {
        setWindowFlag(Qt::FramelessWindowHint);
        // Qt skips clearing the background for this window, so paintEvent must cover the whole
        // rectangle itself.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour); }

private:
    QColor colour;
};

// The screen as it shows now, our excluded windows included.
QColor shownAt(QPoint point) {
    // A failed grab comes back as an invalid colour, which equals neither test colour, so a polled
    // equality check simply tries again.
    const QImage pixel = platform::captureBackdrop(QRect(point, QSize(1, 1)));
    return pixel.isNull() ? QColor() : pixel.pixelColor(0, 0);
}

QColor capturedAt(const platform::CapturedScreen& captured, QPoint point) {
    // Points are in logical desktop coordinates, the image in device pixels counted from the
    // captured area's corner. With a corner at (100, 0) and a ratio of 1.5, the point (140, 40) is
    // read at pixel (60, 60).
    const QPoint device = ((point - captured.geometry.topLeft()) * captured.devicePixelRatio);
    return captured.image.pixelColor(device);
}

} // namespace

class CaptureExcludedTest : public QObject {
    Q_OBJECT
private slots:
    void captureShowsWhatTheToastCovers();
};

void CaptureExcludedTest::captureShowsWhatTheToastCovers() {
    QScreen* screen = QGuiApplication::primaryScreen();
    // What lies under the toast belongs to another program, which the server paints for.
    const QRect area = screen->geometry();
    test::ForeignWindow desktop({QStringLiteral("--geometry"),
                                 QStringLiteral("%1,%2,%3,%4")
                                     .arg(area.x())
                                     .arg(area.y())
                                     .arg(area.width())
                                     .arg(area.height()),
                                 QStringLiteral("--color"), QStringLiteral("20A040"),
                                 QStringLiteral("--override-redirect")});
    QVERIFY(desktop);

    application::ToastWindow toast(QStringLiteral("已复制"), false, 0, {}, {}, {}, QString(),
                                   nullptr);
    toast.placeIn(screen->availableGeometry());
    toast.show();
    platform::excludeFromCapture(&toast);
    QVERIFY(QTest::qWaitForWindowExposed(&toast, kExposeTimeoutMs));
    // The panel's rectangle is relative to the toast, so it is moved by the toast's position
    // before its centre can be compared with screen points.
    const QPoint underToast =
        toast.panelGeometry().translated(toast.pos()).toAlignedRect().center();

    // A window without the mark, as a pin is, stays in the capture.
    Plain pin(pinColour);
    // Bypassing the window manager keeps the pin at the position set here, without a frame or a
    // placement policy moving it.
    pin.setWindowFlag(Qt::X11BypassWindowManagerHint);
    pin.setGeometry(QRect(screen->geometry().topLeft() + QPoint(40, 40), QSize(60, 60)));
    pin.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pin, kExposeTimeoutMs));
    const QPoint onPin = pin.geometry().center();

    // Exposure does not prove that the pixels have reached the screen, so all three colours are
    // polled before the capture. Otherwise a capture without the toast could pass merely because
    // the toast had not been painted yet.
    QTRY_VERIFY_WITH_TIMEOUT(shownAt(onPin) == pinColour, kExposeTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(shownAt(area.topLeft() + QPoint(5, area.height() - 5)) ==
                                 desktopColour,
                             kExposeTimeoutMs);
    // The validity check matters: an invalid colour from a failed grab also differs from the
    // desktop colour and would end the wait too early.
    QTRY_VERIFY_WITH_TIMEOUT(shownAt(underToast).isValid() && shownAt(underToast) != desktopColour,
                             kExposeTimeoutMs);

    const platform::CapturedScreen captured = platform::captureScreen(screen, QRect());
    QVERIFY2(captured.error.isEmpty(), qPrintable(captured.error));
    QCOMPARE(capturedAt(captured, underToast), desktopColour);
    QCOMPARE(capturedAt(captured, onPin), pinColour);

    // The toast comes back as it was.
    QVERIFY(toast.isVisible());
    // Visibility is just Qt's own record of the window, so the pixels are polled as well to see
    // the toast on the screen again.
    QTRY_VERIFY_WITH_TIMEOUT(shownAt(underToast) != desktopColour, kExposeTimeoutMs);
}

QTEST_MAIN(CaptureExcludedTest)
#include "tst_capture_excluded_x11.moc"
