/*
 * Checks what the platform calls answer when there is no X11 connection: empty images and lists,
 * zero or false, with x11::unavailableText() wherever a reason is given. Filtering a list of
 * windows and reading the memory size still give real answers. The slots share no state, but the
 * run has to select a platform plugin other than X11, since nothing here does so.
 */
#include "platform/windows_platform.h"
#include "platform/x11/x11.h"
#include "support/window_waits.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <QtTest>

using namespace sorvani::platform;

// Off X11 every service answers plainly that it is not available; the order of windows is read
// as given, so the editor and controller run on the offscreen platform too.
class WindowsPlatformOffscreenTest : public QObject {
    Q_OBJECT
private slots:
    void captureSaysNotAvailable() {
        QScreen* screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        const CapturedScreen captured = captureScreen(screen, QRect());
        QVERIFY(captured.image.isNull());
        QCOMPARE(captured.error, sorvani::platform::x11::unavailableText());
        // The geometry is filled in even though the capture failed; an empty requested area stands
        // for the whole screen.
        QCOMPARE(captured.geometry, screen->geometry());
        QVERIFY(captureBackdrop(QRect(0, 0, 10, 10)).isNull());
        QVERIFY(windowCandidatesForScreen(screen).empty());
    }

    void stackingKeepsTheGivenOrder() {
        QWidget first;
        QWidget second;
        QWidget hidden;
        QWidget minimised;
        first.show();
        second.show();
        minimised.showMinimized();
        QVERIFY(QTest::qWaitForWindowExposed(&second, kExposeTimeoutMs));
        // Of the six entries, the hidden window, the minimised one and the null pointer are
        // dropped, and the repeated second window keeps only its first place.
        QCOMPARE(windowsFrontToBack({&second, &hidden, &first, &second, &minimised, nullptr}),
                 (std::vector<QWidget*>{&second, &first}));
        // Nothing can be put in order here, and nothing pretends it was.
        StackReport report;
        QVERIFY(!restackWindowsFrontToBack({&first, &second}, &report));
        QCOMPARE(report.error, sorvani::platform::x11::unavailableText());
        QVERIFY(report.moved.empty());
        QString error;
        QVERIFY(!stackControlsAboveOwner(&first, {&second}, &error));
        QCOMPARE(error, sorvani::platform::x11::unavailableText());
    }

    void systemQueriesAnswerNothing() {
        // Zero stands for no window here, and likewise for no clipboard sequence below.
        QCOMPARE(foregroundWindow(), quintptr(0));
        QVERIFY(!isOwnForeground());
        QCOMPARE(clipboardSequence(), quint64(0));
        QVERIFY(!highContrastEnabled());
        QVERIFY(physicalMemoryBytes() > 0);
    }

    void exclusionWarns() {
        QWidget window;
        // Registered before the call, because QTest fails the slot if this exact warning does not
        // arrive afterwards.
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Exclude control window from capture: %1")
                                            .arg(sorvani::platform::x11::unavailableText())));
        excludeFromCapture(&window);
        // The property is set even though the exclusion could not be done, so it records the
        // request and not its success.
        QVERIFY(window.property("sorvaniCaptureExcluded").toBool());
    }
};

QTEST_MAIN(WindowsPlatformOffscreenTest)
#include "tst_windows_platform_offscreen.moc"
