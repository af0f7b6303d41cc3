#include "platform/windows_platform.h"

#include <QGuiApplication>
#include <QScreen>
#include <QtTest>

using namespace sorvani::platform;

// A 16-bit server: the root's pixels are not what an RGB32 image holds, and capture says so
// rather than handing out garbled colours.
class ScreenCaptureDepthTest : public QObject {
    Q_OBJECT
private slots:
    void sixteenBitRootIsRefused() {
        QScreen* screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        QCOMPARE(screen->depth(), 16);
        const CapturedScreen captured = captureScreen(screen, QRect());
        QVERIFY(captured.image.isNull());
        QCOMPARE(captured.error,
                 QStringLiteral("The root window's pixel format is not supported."));
        QCOMPARE(captured.geometry, screen->geometry());
        QVERIFY(captureBackdrop(QRect(0, 0, 20, 20)).isNull());
    }
};

QTEST_MAIN(ScreenCaptureDepthTest)
#include "tst_screen_capture_depth.moc"
