/*
 * Checks what the X11 services answer when Qt runs on its offscreen platform: null handles, empty
 * results or false, with unavailableText as the reason where an error string is passed. The
 * readers are given the null result of x11::connection(), so they have to cope with it before
 * sending a request. The last tests compare the builders of error texts with exact strings and
 * need no display.
 */
#include "platform/windows_platform.h"
#include "platform/windows_platform_hotkeys.h"
#include "platform/x11/x11.h"

#include <QRegion>
#include <QWidget>

#include <QtTest>

#include <cerrno>
#include <cstring>

using namespace sorvani::platform;

// Off X11 every service of the module must refuse plainly instead of touching a display.
class X11UnavailableTest : public QObject {
    Q_OBJECT
private slots:
    void offscreenAnswersNotAvailable() {
        QVERIFY(!x11::available());
        QVERIFY(x11::connection() == nullptr);
        QCOMPARE(x11::rootWindow(), xcb_window_t(XCB_WINDOW_NONE));
        // The platform's name is part of the text, so this test passes only when run with the
        // offscreen plugin.
        QCOMPARE(x11::unavailableText(),
                 QStringLiteral("X11 services are not available on the \"offscreen\" platform."));

        QString error;
        QVERIFY(!x11::requireAvailable(&error));
        QCOMPARE(error, x11::unavailableText());
        QVERIFY(!x11::requireAvailable()); // a null error pointer is allowed

        // Emptied first, so that the next comparison proves openPrivateConnection wrote the text
        // itself.
        error.clear();
        QVERIFY(!x11::openPrivateConnection(&error));
        QCOMPARE(error, x11::unavailableText());
    }

    void readersRefuseWithoutConnection() {
        QString error;
        QVERIFY(!x11::readProperty(x11::connection(), 1, XCB_ATOM_WM_NAME,
                                   XCB_GET_PROPERTY_TYPE_ANY, 1024, &error));
        QCOMPARE(error, x11::unavailableText());
        QCOMPARE(x11::atom("_NET_ACTIVE_WINDOW"), xcb_atom_t(XCB_ATOM_NONE));
        QVERIFY(!x11::clientListStacking(x11::connection(), 1));
        QCOMPARE(x11::activeWindow(x11::connection(), 1), xcb_window_t(XCB_WINDOW_NONE));
        QVERIFY(x11::windowStates(x11::connection(), 1).empty());
        QVERIFY(!x11::frameExtents(x11::connection(), 1));
    }

    void windowServicesRefuseOffX11() {
        QVERIFY(!compositingActive());
        QWidget window;
        window.show();
        QString error;
        // The widget is shown before the call, so the refusal comes from the missing X11 platform
        // and not from a window that was never created.
        QVERIFY(!setInputRegion(&window, QRegion(0, 0, 4, 4), &error));
        QCOMPARE(error, x11::unavailableText());
    }

    void systemHotkeysRefuseOffX11() {
        GlobalHotkeys hotkeys(std::unique_ptr<HotkeyRegistrar>{}); // empty: the system registrar
        QString error;
        QVERIFY(!hotkeys.registerShortcuts(Qt::Key_F1, 0, &error));
        // The registrar's reason arrives behind the label of action 1, the only chord asked for
        // here.
        QCOMPARE(error, QStringLiteral("截图：") + x11::unavailableText());
        QVERIFY(hotkeys.actionRegistrationFailed(1));
        QVERIFY(!hotkeys.isActionRegistered(1));
    }

    void errorTexts_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("expected");
        QTest::newRow("access") << 10 << "Register global shortcut: BadAccess (10)";
        QTest::newRow("value") << 2 << "Register global shortcut: BadValue (2)";
        QTest::newRow("window") << 3 << "Register global shortcut: BadWindow (3)";
        QTest::newRow("match") << 8 << "Register global shortcut: BadMatch (8)";
        QTest::newRow("implementation") << 17 << "Register global shortcut: BadImplementation (17)";
        // Core protocol errors are shown by name. Extension errors start at 128 and have no fixed
        // name, so 150 falls back to the plain "X error" form, as does 0, which is no error code.
        QTest::newRow("extension") << 150 << "Register global shortcut: X error (150)";
        QTest::newRow("none") << 0 << "Register global shortcut: X error (0)";
    }
    void errorTexts() {
        QFETCH(int, code);
        QFETCH(QString, expected);
        QCOMPARE(x11::errorText(QStringLiteral("Register global shortcut"), std::uint8_t(code)),
                 expected);
    }

    void errnoTextNamesTheSystemMessage() {
        // The system's wording depends on the locale, so the expected text is built from strerror
        // instead of being written out.
        QCOMPARE(x11::errnoText(QStringLiteral("Open lock"), ENOENT),
                 QStringLiteral("Open lock: %1 (%2)")
                     .arg(QString::fromLocal8Bit(std::strerror(ENOENT)))
                     .arg(ENOENT));
        // XCB_CONN_ERROR has the value 1, which is the number in the brackets.
        QCOMPARE(x11::connectionErrorText(QStringLiteral("Open X11 connection"), XCB_CONN_ERROR),
                 QStringLiteral("Open X11 connection: cannot reach the X server (1)"));
    }
};

QTEST_MAIN(X11UnavailableTest)
#include "tst_x11_unavailable.moc"
