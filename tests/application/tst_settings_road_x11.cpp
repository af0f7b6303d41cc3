// The settings road of the built program under a window manager and a real tray: the tray icon
// opens the menu, its settings row opens the window, and a shortcut saved there is the one the
// desktop delivers from then on.

#include "support/xdotool.h"
#include "testkit/program_fixture.h"

#include <QDirIterator>
#include <QSettings>
#include <QtTest>

using sorvani::testing::ProgramFixture;
using sorvani::testing::xdotool;

namespace {

const QString program = QStringLiteral(SORVANI_PROGRAM);

QStringList visibleWindows(const QStringList& query) {
    const QString found = xdotool(QStringList{QStringLiteral("search"), QStringLiteral("--onlyvisible")} + query);
    return found.isEmpty() ? QStringList() : found.split(QLatin1Char('\n'));
}

// Where the window's client area is on the screen. xwininfo, because xdotool counts a
// reparenting window manager's frame offset into the position.
QRect geometry(const QString& window) {
    QProcess info;
    info.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window});
    info.waitForFinished(5000);
    QMap<QString, int> values;
    for (const QString& line : QString::fromLocal8Bit(info.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon > 0)
            values.insert(line.left(colon).trimmed(), line.mid(colon + 1).trimmed().toInt());
    }
    return QRect(values.value(QStringLiteral("Absolute upper-left X")),
                 values.value(QStringLiteral("Absolute upper-left Y")),
                 values.value(QStringLiteral("Width")), values.value(QStringLiteral("Height")));
}

void click(const QPoint& point) {
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(point.x()),
             QString::number(point.y()), QStringLiteral("click"), QStringLiteral("1")});
}

void keys(const QStringList& names) {
    for (const QString& name : names) {
        xdotool({QStringLiteral("key"), name});
        QTest::qWait(60);
    }
}

QString fileUnder(const QString& root, const QString& pattern) {
    QDirIterator files(root, {pattern}, QDir::Files, QDirIterator::Subdirectories);
    return files.hasNext() ? files.next() : QString();
}

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class SettingsRoadTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        tray.start(QStringLiteral("trayer"),
                   {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                    QStringLiteral("right"), QStringLiteral("--widthtype"),
                    QStringLiteral("request"), QStringLiteral("--height"), QStringLiteral("32"),
                    QStringLiteral("--SetDockType"), QStringLiteral("false")});
        QVERIFY2(tray.waitForStarted(5000), "trayer is needed (scripts/install-deps.sh)");
        QTRY_VERIFY_WITH_TIMEOUT(!visibleWindows({QStringLiteral("--class"), QStringLiteral("trayer")}).isEmpty(), 10000);
    }

    void cleanupTestCase() {
        tray.terminate();
        if (!tray.waitForFinished(3000)) {
            tray.kill();
            tray.waitForFinished(3000);
        }
    }

    void newShortcutTakesEffectAtOnce() {
        ProgramFixture fixture(program);
        QProcess* app = fixture.start({});
        QVERIFY(fixture.waitUntilListening());
        const QString pid = QString::number(app->processId());
        const QString trayWindow =
            visibleWindows({QStringLiteral("--class"), QStringLiteral("trayer")}).value(0);
        // Docked: the tray has grown around the icon.
        QTRY_VERIFY_WITH_TIMEOUT(geometry(trayWindow).width() > 8, 10000);
        const int before = visibleWindows({QStringLiteral("--pid"), pid}).size();

        // A click on the icon opens the menu; the tray may still be settling its size.
        QDeadlineTimer deadline(10000);
        bool opened = false;
        while (!opened && !deadline.hasExpired()) {
            click(geometry(trayWindow).center());
            opened = QTest::qWaitFor(
                [&] { return visibleWindows({QStringLiteral("--pid"), pid}).size() > before; },
                1000);
        }
        QVERIFY(opened);
        // From the end of the menu: quit, about, updates, settings.
        keys({QStringLiteral("End"), QStringLiteral("Up"), QStringLiteral("Up"),
              QStringLiteral("Up"), QStringLiteral("Return")});
        QStringList settings;
        QTRY_VERIFY_WITH_TIMEOUT(
            !(settings = visibleWindows({QStringLiteral("--name"), QStringLiteral("Sorvani 设置")}))
                 .isEmpty(),
            10000);
        const QString window = settings.first();
        xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
        QTRY_COMPARE_WITH_TIMEOUT(xdotool({QStringLiteral("getactivewindow")}), window, 5000);

        // Into the capture recorder, which records the next key: F2.
        keys({QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("F2")});
        // "保存设置", the footer's right button.
        const QRect frame = geometry(window);
        click(QPoint(frame.right() - 26 - 37, frame.bottom() - 15 - 14));
        QTRY_VERIFY_WITH_TIMEOUT(
            visibleWindows({QStringLiteral("--name"), QStringLiteral("Sorvani 设置")}).isEmpty(),
            10000);

        // On disk: the new shortcut, and the login item the window showed as on, starting this
        // very build's executable.
        const QString settingsFile = fileUnder(fixture.dataRoot(), QStringLiteral("settings.ini"));
        QVERIFY(!settingsFile.isEmpty());
        QSettings stored(settingsFile, QSettings::IniFormat);
        QCOMPARE(stored.value(QStringLiteral("captureKey")).toInt(), int(Qt::Key_F2));
        QCOMPARE(stored.value(QStringLiteral("pinKey")).toInt(), 0x08000051);
        QCOMPARE(stored.value(QStringLiteral("launchAtLogin")).toBool(), true);
        const QString entry = fileUnder(fixture.configHome() + QStringLiteral("/autostart"),
                                        QStringLiteral("*.desktop"));
        QVERIFY(!entry.isEmpty());
        const QByteArray entryText = contents(entry);
        QVERIFY2(entryText.contains(QFile::encodeName(QFileInfo(program).canonicalFilePath())),
                 entryText.constData());

        // The old chord is free again, the new one is the program's: it starts a capture.
        // A capture shows its editor over the screen: a window of the program that was not
        // there before (the tray icon's own window may come and go meanwhile).
        const QStringList shown = visibleWindows({QStringLiteral("--pid"), pid});
        const auto newWindows = [&] {
            QStringList added;
            for (const QString& window : visibleWindows({QStringLiteral("--pid"), pid})) {
                if (!shown.contains(window))
                    added.append(window);
            }
            return added;
        };
        keys({QStringLiteral("F1")});
        QTest::qWait(700);
        QCOMPARE(newWindows().size(), 0);
        keys({QStringLiteral("F2")});
        QTRY_COMPARE_WITH_TIMEOUT(newWindows().size(), 1, 5000);
        // Escape once the editor has the keyboard, as a user would.
        const QString editor = newWindows().value(0);
        QTRY_COMPARE_WITH_TIMEOUT(xdotool({QStringLiteral("getactivewindow")}), editor, 5000);
        keys({QStringLiteral("Escape")});
        QTRY_VERIFY_WITH_TIMEOUT(
            !visibleWindows({QStringLiteral("--pid"), pid}).contains(editor), 5000);
    }

private:
    QProcess tray;
};

QTEST_MAIN(SettingsRoadTest)
#include "tst_settings_road_x11.moc"
