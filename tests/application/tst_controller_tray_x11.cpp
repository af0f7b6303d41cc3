// The tray icon embedded in a real XEmbed tray (trayer), and a click on it opening the menu.

#include "application/controller.h"

#include "fakes/fake_hotkey_registrar.h"
#include "support/controller_probe.h"
#include "support/private_data_root.h"

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

using namespace sorvani::application;

namespace {

QPoint trayWindowCentre() {
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                  QStringLiteral("--class"), QStringLiteral("trayer"),
                  QStringLiteral("getwindowgeometry"), QStringLiteral("--shell")});
    search.waitForFinished(5000);
    QMap<QString, int> values;
    for (const QByteArray& line : search.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.split('=');
        if (parts.size() == 2)
            values.insert(QString::fromLatin1(parts[0]), parts[1].toInt());
    }
    if (!values.contains(QStringLiteral("WIDTH")))
        return QPoint();
    return QPoint(values.value(QStringLiteral("X")) + values.value(QStringLiteral("WIDTH")) / 2,
                  values.value(QStringLiteral("Y")) + values.value(QStringLiteral("HEIGHT")) / 2);
}

} // namespace

class TrayTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void iconIsEmbeddedAndAClickOpensTheMenu();
    void ownTextInputHoldsTheHotkeys();

private:
    QProcess tray;
};

void TrayTest::initTestCase() {
    tray.start(QStringLiteral("trayer"),
               {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--SetDockType"),
                QStringLiteral("false")});
    QVERIFY2(tray.waitForStarted(5000), "trayer is needed (scripts/install-deps.sh)");
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
}

void TrayTest::cleanupTestCase() {
    tray.terminate();
    if (!tray.waitForFinished(3000)) {
        tray.kill();
        tray.waitForFinished(3000);
    }
}

void TrayTest::iconIsEmbeddedAndAClickOpensTheMenu() {
    auto keys = std::make_shared<sorvani::testing::FakeHotkeySystem>();
    Controller controller(false, std::make_unique<sorvani::testing::FakeHotkeyRegistrar>(keys));
    ControllerProbe probe{controller};
    controller.start(false);
    QVERIFY(probe.trayIcon().isVisible());
    // Embedded: the tray gave the icon a place of its own on the screen.
    QTRY_VERIFY_WITH_TIMEOUT(probe.trayIcon().geometry().width() > 0, 10000);
    QVERIFY(!probe.menu().isVisible());
    // Qt reports the icon's place inside the tray's window; the tray, sized to its one icon,
    // tells where that is on the screen. It may still be settling its size after the icon
    // docked, so a click that finds nothing is made again at the tray's new centre.
    QDeadlineTimer deadline(10000);
    while (!probe.menu().isVisible() && !deadline.hasExpired()) {
        const QPoint centre = trayWindowCentre();
        QVERIFY(!centre.isNull());
        QProcess::execute(QStringLiteral("xdotool"),
                          {QStringLiteral("mousemove"), QString::number(centre.x()),
                           QString::number(centre.y()), QStringLiteral("click"),
                           QStringLiteral("1")});
        if (QTest::qWaitFor([&] { return probe.menu().isVisible(); }, 1000))
            break;
    }
    QVERIFY(probe.menu().isVisible());
    // The rows of the command menu, the quit row among them.
    QAction* quitRow = probe.menu().findChild<QAction*>(QStringLiteral("quit-action"));
    QVERIFY(quitRow);
    QVERIFY(probe.menu().actionGeometry(quitRow).isValid());
    probe.menu().hide();
}

void TrayTest::ownTextInputHoldsTheHotkeys() {
    auto keys = std::make_shared<sorvani::testing::FakeHotkeySystem>();
    Controller controller(false, std::make_unique<sorvani::testing::FakeHotkeyRegistrar>(keys));
    ControllerProbe probe{controller};
    controller.start(false);
    QVERIFY(probe.hotkeys().isEnabled());

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    auto* button = new QPushButton(QStringLiteral("确定"), &window);
    layout->addWidget(field);
    layout->addWidget(button);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // Typing into one of our own fields must not be taken by a global shortcut.
    field->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(!probe.hotkeys().isEnabled());
    QVERIFY(keys->registered.empty());
    button->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(probe.hotkeys().isEnabled());
    QCOMPARE(keys->registered.size(), size_t(2));
}

int main(int argc, char** argv) {
    sorvani::testing::PrivateDataRoot dataRoot;
    QApplication application(argc, argv);
    TrayTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_controller_tray_x11.moc"
