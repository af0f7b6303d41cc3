// The settings window on a 1024x600 X server with openbox: the height it is held to, the
// framed width after the first show, scrolling a tabbed-to row into view with the ring, the
// drop-down's menu without a black margin, and real keys into a recorder. Built once more for a
// bare X server, where no frame appears and the width stays as built.

#include "application/utility_windows.h"
#include "application/utility_windows_fields.h"
#include "application/utility_windows_private.h"
#include "support/window_waits.h"
#include "ui/options_menu.h"

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

#include <memory>

using namespace sorvani;
using application::SettingsDraft;
using application::SettingsWindow;
using application::detail::ActionFocusRing;
using application::detail::SettingsComboBox;
using application::detail::ShortcutRecorder;

namespace {

bool xdotool(const QStringList& arguments) {
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

bool near(const QColor& actual, const QColor& expected, int tolerance = 3) {
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}

} // namespace

class SettingsWindowX11Test : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<SettingsWindow> window;

private slots:
    void init() {
        SettingsDraft draft;
        draft.loginStartupAvailable = true;
        window = std::make_unique<SettingsWindow>(draft, nullptr, false);
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->present();
        QVERIFY(QTest::qWaitForWindowExposed(window.get(), kExposeTimeoutMs));
        QVERIFY(QTest::qWaitForWindowActive(window.get(), kExposeTimeoutMs));
        QTRY_VERIFY_WITH_TIMEOUT(window->frameGeometry() != window->geometry(), kExposeTimeoutMs);
    }

    void cleanup() { window.reset(); }

    void heldToTheScreenAndFramedWidth() {
        // The frame and the client together are 540 wide, as on a desktop that frames at once.
        QTRY_COMPARE_WITH_TIMEOUT(window->frameGeometry().width(), 540, kExposeTimeoutMs);
        QVERIFY(window->width() < 540);
        QVERIFY(window->width() >= 480);
        QCOMPARE(window->maximumHeight(), 600 - 72);
        QCOMPARE(window->height(), 528);
        auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("settings-scroll"));
        QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
        // The fit keeps the width: a later refit leaves it alone.
        window->setShortcutRegistrationFailures(true, false);
        QCOMPARE(window->frameGeometry().width(), 540);
    }

    void tabScrollsARowIntoViewWithTheRing() {
        auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("settings-scroll"));
        auto* login = window->findChild<QWidget*>(QStringLiteral("login-toggle"));
        auto* update = window->findChild<QWidget*>(QStringLiteral("update-toggle"));
        login->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), login);
        scroll->verticalScrollBar()->setValue(0);
        QCoreApplication::processEvents();
        const auto inView = [scroll](QWidget* widget) {
            const QRect rect(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
            return scroll->viewport()->rect().contains(rect);
        };
        QVERIFY(!inView(update));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("Tab")}));
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), update, kExposeTimeoutMs);
        QTRY_VERIFY(inView(update));
        auto* ring = window->findChild<ActionFocusRing*>(QStringLiteral("settings-focus-ring"));
        QTRY_VERIFY(ring->shape().has_value());
        const QRectF drawn = ring->shape()->ring;
        QCOMPARE(drawn.toRect(), QRect(update->mapTo(window.get(), QPoint(0, 0)), update->size()).adjusted(-4, -4, 4, 4));
        QCOMPARE(ring->shape()->radius, 16.0);
        const QImage pixels = window->grab().toImage();
        const QPoint leftEdge(int(drawn.left()), int(drawn.center().y()));
        QVERIFY2(near(pixels.pixelColor(leftEdge), QColor("#53651D"), 12),
                 qPrintable(pixels.pixelColor(leftEdge).name()));
    }

    void openMenuHasNoBlackMargin() {
        auto* box = window->findChild<SettingsComboBox*>(QStringLiteral("format-box"));
        auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("settings-scroll"));
        scroll->ensureWidgetVisible(box, 8, 60);
        QCoreApplication::processEvents();
        ui::OptionsMenu* menu = box->optionsMenu();
        QScreen* screen = window->screen();
        box->showPopup();
        QVERIFY(QTest::qWaitForWindowExposed(menu, kExposeTimeoutMs));
        QTest::qWait(200);
        const QRect area = menu->geometry();
        const QImage shown = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
        // The margin's corner shows the window below, the panel shows itself.
        const QColor corner = shown.pixelColor(4, 4);
        QVERIFY2(corner.lightness() > 100, qPrintable(corner.name()));
        QVERIFY(!menu->mask().isEmpty());
        const QColor panel = shown.pixelColor(area.width() / 2, ui::OptionsMenu::panelInset + 2);
        QVERIFY2(near(panel, QColor("#F7F7F7"), 10) || near(panel, QColor("#D8EB55"), 10),
                 qPrintable(panel.name()));
        QVERIFY(box->property("settingsPopupOpen").toBool());
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
        QTRY_VERIFY_WITH_TIMEOUT(!menu->isVisible(), kExposeTimeoutMs);
        QVERIFY(!box->property("settingsPopupOpen").toBool());
        QVERIFY(window->isVisible());
    }

    void realKeysIntoARecorder() {
        auto* recorder = window->findChild<ShortcutRecorder*>(QStringLiteral("capture-shortcut"));
        auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("settings-scroll"));
        scroll->ensureWidgetVisible(recorder);
        QCoreApplication::processEvents();
        // Relative to the window where the server has it: Qt learns of the manager's last
        // move of the frame later, and a click placed from a stale position misses the field.
        const QPoint centre = recorder->mapTo(window.get(), recorder->rect().center());
        QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"),
                         QString::number(window->winId()), QStringLiteral("--sync"),
                         QString::number(centre.x()), QString::number(centre.y()),
                         QStringLiteral("click"), QStringLiteral("1")}));
        QTRY_VERIFY_WITH_TIMEOUT(recorder->isRecording(), kExposeTimeoutMs);
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("KP_Enter")}));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
        QTest::qWait(300);
        QCOMPARE(recorder->keySequence(), QKeySequence(Qt::Key_F1));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("alt+b")}));
        QTRY_COMPARE_WITH_TIMEOUT(recorder->keySequence(), QKeySequence(Qt::ALT | Qt::Key_B), kExposeTimeoutMs);
        // Past the editor's second: still the one combination.
        QTest::qWait(1300);
        QCOMPARE(recorder->keySequence(), QKeySequence(Qt::ALT | Qt::Key_B));
        QCOMPARE(recorder->keySequence().count(), 1);
        QVERIFY(recorder->isRecording());
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
        QTRY_VERIFY(!recorder->isRecording());
        QVERIFY(window->isVisible());
        QCOMPARE(window->draft().captureKey, QKeyCombination(Qt::ALT | Qt::Key_B).toCombined());
    }
};

/// Without a window manager there is no frame, and the width fit never acts.
class SettingsWindowBareX11Test : public QObject {
    Q_OBJECT
private slots:
    void widthStaysWithoutAFrame() {
        SettingsWindow window(SettingsDraft{}, nullptr, false);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.present();
        QVERIFY(QTest::qWaitForWindowExposed(&window, kExposeTimeoutMs));
        QTest::qWait(500);
        QCOMPARE(window.frameGeometry(), window.geometry());
        QCOMPARE(window.width(), 540);
        QVERIFY(window.findChild<QObject*>(QStringLiteral("framed-width-fit")));
    }
};

int main(int argc, char** argv) {
    QApplication application(argc, argv);
#ifdef SORVANI_WITHOUT_WINDOW_MANAGER
    SettingsWindowBareX11Test test;
#else
    SettingsWindowX11Test test;
#endif
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings_window_x11.moc"
