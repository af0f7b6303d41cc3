// The controller's settings window and its save: the draft built from the settings file, the
// checks before anything is written, and a save that takes effect.

#include "application/controller.h"

#include "application/settings_transaction.h"
#include "application/utility_windows.h"
#include "fakes/fake_hotkey_registrar.h"
#include "support/controller_probe.h"
#include "support/private_data_root.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QtTest>

using namespace sorvani;
using namespace sorvani::application;
using sorvani::testing::FakeHotkeyRegistrar;
using sorvani::testing::FakeHotkeySystem;

namespace {

// Runs a started Controller over a real settings file and a fake hotkey system, and checks what a
// save leaves behind in the file, the registered shortcuts, the autostart folder and the menu.
// Fixture prepares the file before it creates the controller, and each test then changes a draft
// and saves it, or opens the window, through the probe. Refused saves must leave all of this as it
// was. The environment set in main decides which folders are used, so it has to be in place before
// the first Fixture.
constexpr int F1 = 0x01000030;
constexpr int F2 = 0x01000031;
// Shortcuts are stored as a single int, the Qt key code combined with its modifier bits: Alt is
// 0x08000000 and Q is 0x51.
constexpr int AltQ = 0x08000051;

// A missing or unreadable file gives an empty array, so it compares equal to an empty file.
QByteArray bytesOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Read from the environment on each call. The variable has to be set, because Fixture deletes this
// folder with all its contents.
QString autostartFolder() {
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart");
}

// A started controller (not in test isolation, so shortcuts and the login item are its own)
// over a fresh settings file and a fake hotkey system.
struct Fixture {
    // Shared with the registrar handed to the controller, so a test can ask the system directly
    // who holds a key.
    std::shared_ptr<FakeHotkeySystem> keys = std::make_shared<FakeHotkeySystem>();
    std::unique_ptr<Controller> controller;
    std::unique_ptr<ControllerProbe> probe;
    QString path = compiledRuntimeIdentity().settingsFilePath();

    Fixture() {
        // Leftovers of the previous test would change the result, so the file and the login items
        // go first. The controller is created only after the new file has been written.
        QFile::remove(path);
        QDir(autostartFolder()).removeRecursively();
        SettingsWriteReceipt receipt;
        // "launchAtLogin" present: no first-start login item.
        commitSettingsValues(path, {{QStringLiteral("launchAtLogin"), false}}, &receipt);
        controller = std::make_unique<Controller>(false, std::make_unique<FakeHotkeyRegistrar>(keys));
        // The probe refers to the controller and must not be used once the controller is gone.
        probe = std::make_unique<ControllerProbe>(ControllerProbe{*controller});
        controller->start(false);
    }
    ~Fixture() {
        // The window goes before the controller that opened it. If none was opened the pointer is
        // null and the delete does nothing.
        delete probe->settingsWindow().data();
        controller.reset();
    }

    SettingsDraft draft() const {
        SettingsDraft d;
        // An existing folder, so a draft passes the folder check unless a test changes it.
        d.folder = QDir::tempPath();
        d.loginStartupAvailable = true;
        return d;
    }
};

} // namespace

class SettingsSaveTest : public QObject {
    Q_OBJECT
private slots:
    // Each row breaks one condition and keeps the others valid, so the message shows which check
    // refused the save.
    void refusedSavesWriteNothing_data() {
        QTest::addColumn<int>("captureKey");
        QTest::addColumn<int>("pinKey");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("newerFile");
        QTest::addColumn<QString>("message");
        const QString temp = QDir::tempPath();
        QTest::newRow("same keys") << F2 << F2 << temp << false << "两个快捷键不能相同。";
        QTest::newRow("no folder") << F2 << AltQ << QString() << false << "请选择保存位置。";
        QTest::newRow("folder gone")
            << F2 << AltQ << temp + QStringLiteral("/sorvani-no-such-folder/x") << false
            << "保存位置已不可用，请重新选择文件夹。";
        QTest::newRow("newer file") << F2 << AltQ << temp << true
                                    << "当前设置版本较新、格式损坏或无法读取，未修改原文件。";
    }

    void refusedSavesWriteNothing() {
        QFETCH(int, captureKey);
        QFETCH(int, pinKey);
        QFETCH(QString, folder);
        QFETCH(bool, newerFile);
        QFETCH(QString, message);
        Fixture f;
        if (newerFile) {
            // The inner scope matters: QSettings writes its change at the latest when it is
            // destroyed, which must happen before the bytes are read for the comparison.
            QSettings newer(f.path, QSettings::IniFormat);
            newer.setValue(QStringLiteral("schemaVersion"), 9);
        }
        const QByteArray before = bytesOf(f.path);
        SettingsDraft draft = f.draft();
        draft.captureKey = captureKey;
        draft.pinKey = pinKey;
        draft.folder = folder;
        // Differs from the stored false, so a save that went too far would leave a login item
        // behind for the last check to find.
        draft.launchAtLogin = true;
        QString error;
        QVERIFY(!f.probe->save(draft, false, &error));
        // Only the start is compared, so the message may go on with details.
        QVERIFY2(error.startsWith(message), qPrintable(error));
        QCOMPARE(bytesOf(f.path), before);
        // The capture shortcut is still the one registered at the start, even though the draft
        // asked for F2.
        QCOMPARE(f.probe->hotkeys().registeredShortcut(1), F1);
        // A folder that was never created and one that is empty both mean that no login item was
        // written.
        QVERIFY(!QDir(autostartFolder()).exists() || QDir(autostartFolder()).isEmpty());
    }

    void saveTakesEffect() {
        Fixture f;
        SettingsDraft draft = f.draft();
        draft.captureKey = F2;
        draft.format = QStringLiteral("jpg");
        draft.toolbarAppearance = QStringLiteral("light");
        draft.launchAtLogin = true;
        QString error;
        QVERIFY2(f.probe->save(draft, false, &error), qPrintable(error));
        QCOMPARE(f.probe->hotkeys().registeredShortcut(1), F2);
        // Zero means that nobody holds F1 any more: the old shortcut is released and not merely
        // joined by the new one.
        QCOMPARE(f.keys->idOf(F1), 0);
        QSettings stored(f.path, QSettings::IniFormat);
        QCOMPARE(stored.value(QStringLiteral("captureKey")).toInt(), F2);
        QCOMPARE(stored.value(QStringLiteral("format")).toString(), QStringLiteral("jpg"));
        QCOMPARE(stored.value(QStringLiteral("toolbarAppearance")).toString(),
                 QStringLiteral("light"));
        QCOMPARE(stored.value(QStringLiteral("launchAtLogin")).toBool(), true);
        QCOMPARE(QDir(autostartFolder()).entryList(QDir::Files).size(), 1);
        // The menu names the new shortcut at once.
        QAction* captureRow = f.probe->menu().findChild<QAction*>(QStringLiteral("capture-action"));
        // Qt menus show the part after the tab as the shortcut, so the row's text changes with the
        // key.
        QCOMPARE(captureRow->text(), QStringLiteral("截图\tF2"));
    }

    // Back to where it started before saving: the login item is not touched, nor written.
    void loginToggledBackIsLeftAlone() {
        Fixture f;
        SettingsDraft draft = f.draft();
        // Equal to the value Fixture stored, so there is no change to carry out.
        draft.launchAtLogin = false;
        QString error;
        QVERIFY2(f.probe->save(draft, false, &error), qPrintable(error));
        QSettings stored(f.path, QSettings::IniFormat);
        QCOMPARE(stored.value(QStringLiteral("launchAtLogin")).toBool(), false);
        QVERIFY(!QDir(autostartFolder()).exists() || QDir(autostartFolder()).isEmpty());
    }

    void defaultFolderIsMadeAgain() {
        Fixture f;
        const QString folder = compiledRuntimeIdentity().defaultOutputDirectory();
        // The default folder may be missing when saving and is then created, whereas the "folder
        // gone" row shows another missing folder being refused.
        QDir(folder).removeRecursively();
        SettingsDraft draft = f.draft();
        draft.folder = folder;
        QString error;
        QVERIFY2(f.probe->save(draft, false, &error), qPrintable(error));
        QVERIFY(QFileInfo(folder).isDir());
    }

    void windowShowsTheStoredValues() {
        Fixture f;
        {
            SettingsWriteReceipt receipt;
            QVERIFY(commitSettingsValues(f.path,
                                         {{QStringLiteral("pinKey"), F2},
                                          {QStringLiteral("format"), QStringLiteral("jpg")},
                                          {QStringLiteral("toolbarAppearance"), QStringLiteral("Light")}},
                                         &receipt));
            // The values were written past the controller's own settings object, which has to read
            // the file again before the window is built from it.
            f.probe->settings().sync();
        }
        f.controller->showSettings();
        QPointer<SettingsWindow> window = f.probe->settingsWindow();
        QVERIFY(window);
        const SettingsDraft shown = window->draft();
        // Not among the values written above, so this is the default.
        QCOMPARE(shown.captureKey, F1);
        QCOMPARE(shown.pinKey, F2);
        QCOMPARE(shown.format, QStringLiteral("jpg"));
        QCOMPARE(shown.folder, compiledRuntimeIdentity().defaultOutputDirectory());
        QCOMPARE(shown.toolbarAppearance, QStringLiteral("dark")); // only exactly "light"
        QCOMPARE(shown.updatesEnabled, false);
        // The build tree's own executable is the launcher, so the toggle is offered.
        QCOMPARE(shown.loginStartupAvailable, true);
        QCOMPARE(shown.launchAtLogin, false);
        // A second call while the window is open keeps the same window and creates no other.
        f.controller->showSettings();
        QCOMPARE(f.probe->settingsWindow(), window);

        // A prompt of the controller is open: no second road into the settings.
        delete window.data();
        // The probe returns a reference, so this sets the controller's own flag without opening a
        // real prompt. It is cleared again before the fixture is torn down.
        f.probe->promptOpen() = true;
        f.controller->showSettings();
        QVERIFY(!f.probe->settingsWindow());
        f.probe->promptOpen() = false;
    }
};

// The tests delete folders with their contents, so home, pictures and configuration lookups are
// pointed into a private root before the application or any path is used. The root is declared
// first and is therefore removed last.
int main(int argc, char** argv) {
    sorvani::testing::PrivateDataRoot dataRoot;
    qputenv("HOME", QFile::encodeName(dataRoot.filePath(QStringLiteral("home"))));
    qputenv("XDG_CONFIG_DIRS", QFile::encodeName(dataRoot.filePath(QStringLiteral("config-dirs"))));
    qputenv("XDG_PICTURES_DIR", QFile::encodeName(dataRoot.filePath(QStringLiteral("pictures"))));
    QApplication application(argc, argv);
    SettingsSaveTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_settings_save.moc"
