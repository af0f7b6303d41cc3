// The swap-chain pin display on a real X server under a compositing manager: both hosts show
// the frame pair on a root grab, and the pointer reaches the pin window through its opaque
// pixels only.

#include "platform/pin_native.h"
#include "platform/windows_pin_display.h"
#include "platform/windows_platform.h"
#include "platform/x11/x11.h"
#include "platform/x11/x11_windows.h"
#include "support/window_waits.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QWheelEvent>
#include <QWidget>
#include <QtTest>

#include <cmath>

using namespace sorvani::platform;

namespace {

// A solid-colour window that records the input it receives. Presses are kept in the widget's own
// logical coordinates and wheels in global ones, so each list needs its own conversion before it
// is compared with server pixels. The default magenta matches no colour the test expects, so a
// content window showing its own painting instead of the supplied frame fails the pixel checks.
class InputWindow : public QWidget {
public:
    explicit InputWindow(Qt::WindowFlags flags, QColor color = Qt::magenta)
        : color_(color) {
        setWindowFlags(flags);
    }
    QList<QPoint> presses;
    QList<QPoint> wheels;

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color_); }
    void mousePressEvent(QMouseEvent* event) override {
        presses << event->position().toPoint();
    }
    void wheelEvent(QWheelEvent* event) override { wheels << event->globalPosition().toPoint(); }

private:
    QColor color_;
};

// Sends input through the X server, which picks the window under the pointer; QTest's simulated
// events go straight to a widget and skip that choice. The call blocks until the tool exits and
// drops its exit code, so a failed tool shows up only later, as a press that never arrives.
void xdotool(const QStringList& arguments) {
    QProcess::execute(QStringLiteral("xdotool"), arguments);
}

QRect serverRect(QWidget& widget) {
    QRect rect;
    // winId() creates the native window if the widget has none yet. The rectangle is used as root
    // pixels, for the grab and for the pointer, without scaling.
    pinNative()->physicalClient(PinWindow(widget.winId()), &rect);
    return rect;
}

} // namespace

class PinSwapX11Test : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // When this check fails, Qt Test runs none of the test functions. The colours expected
        // below rely on translucent pixels being blended with what lies under them.
        QVERIFY2(compositingActive(), "xcompmgr should be running");
        qputenv("SORVANI_PIN_DISPLAY", "d3d11");
    }
    void cleanupTestCase() { qunsetenv("SORVANI_PIN_DISPLAY"); }

    void framePairShowsAndInputFollowsTheAlpha() {
        InputWindow below(Qt::FramelessWindowHint, Qt::white);
        below.setGeometry(100, 100, 500, 400);
        below.show();
        QVERIFY(QTest::qWaitForWindowExposed(&below, kExposeTimeoutMs));
        InputWindow content(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        InputWindow decoration(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowTransparentForInput);
        // Passing the flags keeps the decoration a top-level window; setParent() with a parent
        // alone would clear its window type and embed it in the content.
        decoration.setParent(&content, decoration.windowFlags());
        content.setGeometry(250, 200, 160, 100);
        // The decoration reaches 64 logical pixels past the content on every side: 250 - 186 and
        // 200 - 136 are 64, and 160 + 2 * 64 is 288.
        decoration.setGeometry(186, 136, 288, 228);
        content.show();
        decoration.show();
        QVERIFY(QTest::qWaitForWindowExposed(&content, kExposeTimeoutMs));
        QVERIFY(QTest::qWaitForWindowExposed(&decoration, kExposeTimeoutMs));

        WindowsPinDisplay display;
        QStringList failures;
        const QRgb opaque = qRgb(20, 120, 220);
        const QRgb shadow = qRgba(0, 0, 0, 0x40);
        QVERIFY(display.attach(
            &content, &decoration,
            [&](QSize contentSize, QSize decorationSize, QImage& contentImage,
                QImage& decorationImage) {
                // The content's left half is opaque, its right half transparent.
                contentImage = QImage(contentSize, QImage::Format_ARGB32_Premultiplied);
                // A new QImage has undefined pixels, so the half that is not painted must be
                // cleared explicitly.
                contentImage.fill(0);
                QPainter(&contentImage)
                    .fillRect(QRect(0, 0, contentSize.width() / 2, contentSize.height()), opaque);
                // A shadow around a clear middle where the content lies, as the frame is.
                decorationImage = QImage(decorationSize, QImage::Format_ARGB32_Premultiplied);
                decorationImage.fill(shadow);
                const int margin = int(std::lround(64 * content.devicePixelRatioF()));
                QPainter painter(&decorationImage);
                // Under the default source-over mode, painting a transparent colour changes
                // nothing; Source replaces the shadow pixels with clear ones.
                painter.setCompositionMode(QPainter::CompositionMode_Source);
                painter.fillRect(QRect(QPoint(margin, margin), contentSize), Qt::transparent);
                return true;
            },
            {}, [&](const QString& text) { failures << text; }, {}));
        display.request(false);
        // Until the property is set it reads as 0, so this waits for a first committed frame
        // before the root is grabbed.
        QTRY_VERIFY(content.property("sorvaniPinDisplayCommittedFrames").toULongLong() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(display.captureFrameReady(), 5000);
        QCOMPARE(failures, QStringList());

        const QRect pin = serverRect(content);
        const QRect frame = serverRect(decoration);
        QString error;
        const QImage shown = x11::captureRoot(x11::connection(), x11::rootWindow(), frame, &error);
        QVERIFY2(!shown.isNull(), qPrintable(error));
        // The centre of the opaque half, relative to the grab. With a scale of 1 that is (64 + 40,
        // 64 + 50) = (104, 114), and the matching transparent point is 80 pixels further right.
        const QPoint left = pin.topLeft() - frame.topLeft() + QPoint(pin.width() / 4, pin.height() / 2);
        const QPoint right = left + QPoint(pin.width() / 2, 0);
        const QPoint margin(4, 4);
        // Opaque content; where it is transparent the white window below; the shadow in the
        // margin.
        const QRgb shadowOnWhite = qRgb(0xbf, 0xbf, 0xbf);
        // One step per channel is allowed for rounding in the blend; alpha is not compared.
        const auto near = [](QRgb a, QRgb b) {
            return std::abs(qRed(a) - qRed(b)) <= 1 && std::abs(qGreen(a) - qGreen(b)) <= 1 &&
                   std::abs(qBlue(a) - qBlue(b)) <= 1;
        };
        QVERIFY2(near(shown.pixel(left), opaque), qPrintable(QString::number(shown.pixel(left), 16)));
        // Black at alpha 64 over white leaves 255 - 64 = 191, which is 0xbf.
        QVERIFY2(near(shown.pixel(margin), shadowOnWhite),
                 qPrintable(QString::number(shown.pixel(margin), 16)));
        QVERIFY2(near(shown.pixel(right), qRgb(255, 255, 255)),
                 qPrintable(QString::number(shown.pixel(right), 16)));

        // An opaque pixel: the pin window, in its own coordinates.
        const QPoint leftGlobal = pin.topLeft() + QPoint(pin.width() / 4, pin.height() / 2);
        xdotool({"mousemove", QString::number(leftGlobal.x()), QString::number(leftGlobal.y()),
                 "click", "1"});
        QTRY_COMPARE(content.presses.size(), 1);
        const double ratio = content.devicePixelRatioF();
        QVERIFY((content.presses.front() * ratio - QPointF(pin.width() / 4, pin.height() / 2))
                    .manhattanLength() <= 2);
        // A wheel keeps its global position.
        xdotool({"click", "4"});
        // The pointer still rests on the opaque pixel. Button 4 is a wheel step in X, so it adds
        // no entry to the presses.
        QTRY_COMPARE(content.wheels.size(), 1);
        QVERIFY((content.wheels.front() * ratio - QPointF(leftGlobal)).manhattanLength() <= 2);
        // A transparent pixel: the window below.
        const QPoint rightGlobal = leftGlobal + QPoint(pin.width() / 2, 0);
        xdotool({"mousemove", QString::number(rightGlobal.x()), QString::number(rightGlobal.y()),
                 "click", "1"});
        QTRY_COMPARE(below.presses.size(), 1);
        // Checked only after the window below has its press, so the click is known to have been
        // delivered and the count of 1 is still the earlier one.
        QCOMPARE(content.presses.size(), 1);
        display.reset();
    }
};

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Redirects the standard paths to test locations before any test runs, which QTEST_MAIN would
    // leave no place for.
    QStandardPaths::setTestModeEnabled(true);
    PinSwapX11Test test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pin_swap_x11.moc"
