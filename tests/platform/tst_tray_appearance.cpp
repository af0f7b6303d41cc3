/*
 * Tests when TrayAppearance reports a change and which colour it gives the tray icon. Palette
 * changes and theme events reach it at once, but onChanged is called later from the event loop, so
 * the tests use QTRY_COMPARE to await a call and qWait to show that none comes. The palette
 * belongs to the whole application, so cleanup restores the default one between tests.
 */
#include "platform/tray_appearance.h"
#include "platform/tray_appearance_seam.h"
#include "support/scoped_seams.h"
#include "support/tray_listener.h"

#include <QGuiApplication>
#include <QPalette>
#include <QtTest>

#include <xcb/xcb.h>

#include <memory>
#include <optional>

using sorvani::platform::DesktopTheme;
using sorvani::platform::TrayAppearance;
using sorvani::testing::Listener;
namespace seam = sorvani::platform::tray_appearance_seam;

namespace {

// Keeps the other roles of the current palette. The colour has to differ from the one before, or
// there is no change to report.
void changePalette(const QColor& button) {
    QPalette palette = QGuiApplication::palette();
    palette.setColor(QPalette::Button, button);
    QGuiApplication::setPalette(palette);
}

} // namespace

class TrayAppearanceTest : public QObject {
    Q_OBJECT
    std::optional<sorvani::testing::ScopedSeams> seams;

private slots:
    // The optional lets the seams live from init to cleanup, which gives each test a new set.
    void init() { seams.emplace(); }
    void cleanup() {
        seams.reset();
        QGuiApplication::setPalette(QPalette());
    }

    void burstOfChangesNotifiesOnce() {
        Listener listener;
        changePalette(Qt::red);
        changePalette(Qt::green);
        QEvent theme(QEvent::ThemeChange);
        QCoreApplication::sendEvent(qApp, &theme);
        QCOMPARE(listener.changes, 0); // never from inside the change itself
        QTRY_COMPARE(listener.changes, 1);
        // Goes on waiting after the first call, so that a second one for the same burst would be
        // counted.
        QTest::qWait(20);
        QCOMPARE(listener.changes, 1);

        // A change after the burst has been reported starts a new one.
        changePalette(Qt::blue);
        QTRY_COMPARE(listener.changes, 2);
    }

    void emptyHookStillEndsTheBurst() {
        TrayAppearance appearance;
        changePalette(Qt::red);
        // The burst ends here with no hook set. If it stayed pending for want of a listener, the
        // green change below would schedule nothing and the count would stay 0.
        QTest::qWait(10);
        int changes = 0;
        appearance.onChanged = [&] { ++changes; };
        changePalette(Qt::green);
        QTRY_COMPARE(changes, 1);
    }

    void otherEventsScheduleNothing_data() {
        QTest::addColumn<QByteArray>("eventType");
        QTest::addColumn<bool>("withMessage");
        QTest::newRow("another event type") << QByteArray("windows_generic_MSG") << true;
        QTest::newRow("no message") << QByteArray("xcb_generic_event_t") << false;
        QTest::newRow("an unwatched X event") << QByteArray("xcb_generic_event_t") << true;
    }
    void otherEventsScheduleNothing() {
        QFETCH(QByteArray, eventType);
        QFETCH(bool, withMessage);
        Listener listener;
        xcb_property_notify_event_t notify{};
        notify.response_type = XCB_PROPERTY_NOTIFY;
        // The type is one that the filter handles, but this window number is not one it watches.
        notify.window = 1234;
        // An arbitrary marker: the filter must return false and leave the result alone, so that
        // the event goes on to Qt unchanged.
        qintptr result = 77;
        QVERIFY(!listener.appearance.nativeEventFilter(eventType, withMessage ? &notify : nullptr,
                                                       &result));
        QCOMPARE(result, qintptr(77));
        QTest::qWait(10);
        QCOMPARE(listener.changes, 0);
    }

    void notificationDiesWithTheObject() {
        // Declared outside the block, so a late call after the object's end would still be
        // counted.
        int changes = 0;
        {
            TrayAppearance appearance;
            appearance.onChanged = [&] { ++changes; };
            changePalette(Qt::red);
        }
        QTest::qWait(10);
        QCOMPARE(changes, 0);
    }

    void iconColorFollowsTheTheme_data() {
        QTest::addColumn<bool>("highContrast");
        QTest::addColumn<int>("light"); // -1 when the desktop does not say
        QTest::addColumn<QColor>("expected");
        const QColor buttonText(10, 20, 30);
        // High contrast comes before the light theme: the icon takes the button text and not
        // #202721.
        QTest::newRow("high contrast on a light theme") << true << 1 << buttonText;
        QTest::newRow("theme unknown") << false << -1 << buttonText;
        QTest::newRow("light theme") << false << 1 << QColor(QStringLiteral("#202721"));
        QTest::newRow("dark theme") << false << 0 << QColor(Qt::white);
    }
    void iconColorFollowsTheTheme() {
        QFETCH(bool, highContrast);
        QFETCH(int, light);
        QFETCH(QColor, expected);
        seam::desktopThemeOverride = [&] {
            DesktopTheme theme;
            theme.buttonText = QColor(10, 20, 30, 100); // shown opaque
            theme.highContrast = highContrast;
            // lightTheme stays unset for -1, which stands for a desktop that does not say; 0
            // becomes false and 1 becomes true.
            if (light >= 0)
                theme.lightTheme = light == 1;
            return theme;
        };
        TrayAppearance appearance;
        QCOMPARE(appearance.iconColor(), expected);
    }

    // No theme override is set here, so the colour has to come from the application palette.
    void withoutDesktopSettingsTheButtonTextServes() {
        QPalette palette;
        palette.setColor(QPalette::ButtonText, QColor(1, 2, 3));
        QGuiApplication::setPalette(palette);
        TrayAppearance appearance;
        QCOMPARE(appearance.iconColor(), QColor(1, 2, 3));
    }
};

QTEST_MAIN(TrayAppearanceTest)
#include "tst_tray_appearance.moc"
