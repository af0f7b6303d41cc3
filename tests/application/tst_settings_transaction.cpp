/*
 * Drives a settings transaction that changes the login item, the global hotkeys and the settings
 * file together, and makes its steps fail one at a time or in groups. Each test builds its own
 * rig, whose wrapped steps note their names before running the real ones. The tests then compare
 * the order of calls, the message and the state left in all three places. Two further tests use
 * the overload that takes the real objects directly.
 */
#include "application/settings_transaction.h"

#include "fakes/fake_hotkey_registrar.h"
#include "platform/login_startup.h"
#include "platform/windows_platform_hotkeys.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

using namespace sorvani::application;
using sorvani::platform::GlobalHotkeys;
using sorvani::platform::LoginStartup;
using sorvani::testing::FakeHotkeyRegistrar;
using sorvani::testing::FakeHotkeySystem;

namespace {

// Key combinations in the integer form the hotkeys and the settings file share. A rig starts with
// F1 and AltQ, and a transaction that changes hotkeys asks for F2 and AltW.
const int F1 = 0x01000030;
const int F2 = 0x01000031;
const int AltQ = 0x08000051;
const int AltW = 0x08000057;

// A settings file holding F1, Alt+Q and PNG, both shortcuts registered, the login item off,
// and the real steps behind a recorder that can make any of them fail instead.
struct Rig {
    // Declared first because path, launcher and, through launcher, startup are initialised from it
    // in order of declaration. It is also destroyed last, after the members that use its folder.
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("settings.ini"));
    QString launcher = dir.filePath(QStringLiteral("bin/Sorvani"));
    // Shared with the fake registrar, so a test can count the registered chords from outside while
    // hotkeys owns the registrar.
    std::shared_ptr<FakeHotkeySystem> system = std::make_shared<FakeHotkeySystem>();
    GlobalHotkeys hotkeys{std::make_unique<FakeHotkeyRegistrar>(system)};
    LoginStartup startup;
    // Names of the steps in the order they were attempted, including those made to fail.
    QStringList calls;
    QStringList failing;

    // A fresh random id for each rig keeps the login items of different tests apart.
    Rig()
        : startup(LoginStartup::forIsolatedTest(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                                launcher)) {
        // The variable belongs to the whole process and stays set after the rig is gone, until the
        // next rig points it at its own folder.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
        QDir().mkpath(dir.filePath(QStringLiteral("bin")));
        QFile file(launcher);
        file.open(QIODevice::WriteOnly);
        file.write("#!/bin/sh\n");
        file.close();
        // The launcher is a small script with the owner's execute bit set, so it stands as a
        // runnable program at that path.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        SettingsWriteReceipt receipt;
        // The commit demands a receipt even though the setup is not rolled back. Since it passes
        // format png, a later jpg shows that the transaction's write is in place.
        commitSettingsValues(path,
                             {{QStringLiteral("captureKey"), F1},
                              {QStringLiteral("pinKey"), AltQ},
                              {QStringLiteral("format"), QStringLiteral("png")}},
                             &receipt);
        // Brings the registered chords in line with the file, so the old state is the same in both
        // places.
        hotkeys.registerShortcuts(F1, AltQ);
    }

    // The real steps, each first noted in `calls` and, when named in `failing`, failing with
    // the text "<step> failed" without being taken.
    SettingsTransactionSteps steps() {
        const SettingsTransactionSteps real = settingsTransactionSteps(hotkeys, startup);
        // Starts as a copy, so a step that is not wrapped below still works but leaves no trace in
        // calls.
        SettingsTransactionSteps watched = real;
        // Notes the name before deciding, so a failing step shows up in calls as well. The steps
        // returned hold a pointer to this rig through the gate and must not outlive it.
        const auto gate = [this](const char* name, QString* error) {
            calls << QLatin1String(name);
            if (!failing.contains(QLatin1String(name)))
                return true;
            if (error)
                *error = QLatin1String(name) + QStringLiteral(" failed");
            return false;
        };
        // The && stops at a refused gate, so the real step is not run and the gate's error text
        // stays. The lambdas copy both gate and real, because these locals end when steps()
        // returns.
        watched.loginPrepare = [=](bool enable, QString* e) {
            return gate("loginPrepare", e) && real.loginPrepare(enable, e);
        };
        watched.loginCommit = [=](QString* e) { return gate("loginCommit", e) && real.loginCommit(e); };
        watched.loginRollback = [=](QString* e) {
            return gate("loginRollback", e) && real.loginRollback(e);
        };
        watched.hotkeysPrepare = [=](int c, int p, QString* e) {
            return gate("hotkeysPrepare", e) && real.hotkeysPrepare(c, p, e);
        };
        watched.hotkeysCommit = [=](QString* e) {
            return gate("hotkeysCommit", e) && real.hotkeysCommit(e);
        };
        watched.hotkeysRollback = [=](QString* e) {
            return gate("hotkeysRollback", e) && real.hotkeysRollback(e);
        };
        watched.hotkeysRegister = [=](int c, int p, QString* e) {
            return gate("hotkeysRegister", e) && real.hotkeysRegister(c, p, e);
        };
        watched.schemaCheck = [=](const QString& path, QString* e) {
            return gate("schemaCheck", e) && real.schemaCheck(path, e);
        };
        watched.valuesCommit = [=](const QString& path, const QMap<QString, QVariant>& values,
                                   SettingsWriteReceipt* receipt, QString* e) {
            return gate("valuesCommit", e) && real.valuesCommit(path, values, receipt, e);
        };
        // Undo steps pass through the same gate, which lets a row make a rollback fail and see
        // what remains.
        watched.valuesRollback = [=](const SettingsWriteReceipt& receipt, QString* e) {
            return gate("valuesRollback", e) && real.valuesRollback(receipt, e);
        };
        return watched;
    }

    // Values hold both shortcuts and the format whatever the flags say; only the shortcut values
    // differ, F2 and AltW or the old pair. The file is therefore written in each case.
    SettingsTransaction transaction(bool hotkeysChanged, bool loginChanged) const {
        SettingsTransaction t;
        t.path = path;
        t.values = {{QStringLiteral("captureKey"), hotkeysChanged ? F2 : F1},
                    {QStringLiteral("pinKey"), hotkeysChanged ? AltW : AltQ},
                    {QStringLiteral("format"), QStringLiteral("jpg")},
                    {QStringLiteral("folder"), dir.path()},
                    {QStringLiteral("toolbarAppearance"), QStringLiteral("light")},
                    {QStringLiteral("autoUpdate"), false}};
        // The key is left out when the login item is not being changed, so the write does not
        // touch it.
        if (loginChanged)
            t.values.insert(QStringLiteral("launchAtLogin"), true);
        // The chords to return to if a later step fails once the new ones are in force.
        t.previousCaptureKey = F1;
        t.previousPinKey = AltQ;
        t.hotkeysChanged = hotkeysChanged;
        t.loginStartupChanged = loginChanged;
        return t;
    }

    QString storedFormat() const {
        return QSettings(path, QSettings::IniFormat).value(QStringLiteral("format")).toString();
    }
    QByteArray fileBytes() const {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

// Texts expected when an undo fails. LR1 opens with its own separator because it continues the
// message before it, while HR is a sentence by itself; rows needing both put HR first.
const QString LR1 = QStringLiteral("；登录项回退未完成：loginRollback failed；请在 Windows 设置中核对实际状态。");
const QString HR = QStringLiteral("快捷键回退失败：hotkeysRollback failed。仍可使用托盘菜单。");

} // namespace

class SettingsTransactionTest : public QObject {
    Q_OBJECT
private slots:
    void failuresUndoInReverse_data() {
        QTest::addColumn<bool>("hotkeysChanged");
        QTest::addColumn<bool>("loginChanged");
        QTest::addColumn<QStringList>("failing");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("format");   // the settings file's "format" afterwards
        QTest::addColumn<int>("captureKey");   // what the capture hotkey holds afterwards
        QTest::addColumn<int>("loginState");   // the login item afterwards (0 off, 1 on)

        // The steps that precede the two commits when both flags are set. Rows that get this far
        // append what follows.
        const QStringList upToValues{QStringLiteral("loginPrepare"), QStringLiteral("hotkeysPrepare"),
                                     QStringLiteral("schemaCheck"), QStringLiteral("valuesCommit")};
        // Splits a space-separated string into the list of names, so the expected order reads as
        // one line.
        const auto calls = [](const QString& joined) { return joined.split(QLatin1Char(' ')); };
        const QString png = QStringLiteral("png");
        const QString jpg = QStringLiteral("jpg");

        QTest::newRow("everything") << true << true << QStringList() << QString()
                                    << (upToValues + calls("hotkeysCommit loginCommit")) << jpg
                                    << F2 << 1;
        // The first step failed, so nothing was done and no rollback is expected, not even its
        // own.
        QTest::newRow("login prepare")
            << true << true << QStringList{"loginPrepare"} << "loginPrepare failed"
            << calls("loginPrepare") << png << F1 << 0;
        // Only the login step had succeeded, so it alone is undone; the failed hotkey step gets no
        // rollback.
        QTest::newRow("hotkey prepare")
            << true << true << QStringList{"hotkeysPrepare"} << "hotkeysPrepare failed"
            << calls("loginPrepare hotkeysPrepare loginRollback") << png << F1 << 0;
        QTest::newRow("schema re-check")
            << true << true << QStringList{"schemaCheck"}
            << "设置文件已变化，未写入当前草稿。schemaCheck failed"
            << calls("loginPrepare hotkeysPrepare schemaCheck hotkeysRollback loginRollback") << png
            << F1 << 0;
        QTest::newRow("values commit")
            << true << true << QStringList{"valuesCommit"}
            << "设置未能写入，原文件和当前草稿仍保留。valuesCommit failed"
            << (upToValues + calls("hotkeysRollback loginRollback")) << png << F1 << 0;
        // The file was already written, so it is restored first, then the prepared chords are
        // dropped, then the login item is put back.
        QTest::newRow("hotkey commit")
            << true << true << QStringList{"hotkeysCommit"}
            << "快捷键未能生效：hotkeysCommit failed；原设置已核对保留。"
            << (upToValues + calls("hotkeysCommit valuesRollback hotkeysRollback loginRollback"))
            << png << F1 << 0;
        // By now the new chords are in force, so the undo registers the previous pair again
        // through hotkeysRegister instead of calling hotkeysRollback.
        QTest::newRow("login commit")
            << true << true << QStringList{"loginCommit"}
            << "登录启动未能生效：loginCommit failed；原设置已保留。"
            << (upToValues +
                calls("hotkeysCommit loginCommit valuesRollback hotkeysRegister loginRollback"))
            << png << F1 << 0;

        // A failed undo adds its own text after the step's, never in its place.
        QTest::newRow("schema re-check, both undos fail")
            << true << true << QStringList{"schemaCheck", "hotkeysRollback", "loginRollback"}
            << "设置文件已变化，未写入当前草稿。schemaCheck failed" + HR + LR1
            << calls("loginPrepare hotkeysPrepare schemaCheck hotkeysRollback loginRollback") << png
            << F1 << 1;
        // The new chords were prepared but not committed, so the capture hotkey still reports F1
        // although their rollback failed.
        QTest::newRow("values commit, hotkey undo fails")
            << true << false << QStringList{"valuesCommit", "hotkeysRollback"}
            << "设置未能写入，原文件和当前草稿仍保留。valuesCommit failed" + HR
            << calls("hotkeysPrepare schemaCheck valuesCommit hotkeysRollback") << png << F1 << 0;
        // A file that cannot be restored does not stop the remaining undo: format stays jpg while
        // the hotkey goes back to F1.
        QTest::newRow("hotkey commit, file restore fails")
            << true << false << QStringList{"hotkeysCommit", "valuesRollback"}
            << "快捷键未能生效：hotkeysCommit failed；原设置回写未能核实。valuesRollback failed"
            << calls("hotkeysPrepare schemaCheck valuesCommit hotkeysCommit valuesRollback "
                     "hotkeysRollback")
            << jpg << F1 << 0;
        // With each undo blocked, what the forward steps did remains: jpg in the file, F2
        // registered and the login item on. It is on although loginCommit was blocked, so
        // loginPrepare had already switched it.
        QTest::newRow("login commit, every undo fails")
            << true << true
            << QStringList{"loginCommit", "valuesRollback", "hotkeysRegister", "loginRollback"}
            << "登录启动未能生效：loginCommit failed；设置回退未完成：valuesRollback failed"
               "；快捷键恢复失败：hotkeysRegister failed，请使用托盘菜单重新设置。" +
                   LR1
            << (upToValues +
                calls("hotkeysCommit loginCommit valuesRollback hotkeysRegister loginRollback"))
            << jpg << F2 << 1;
        // With the hotkey flag off no hotkey step appears, neither on the way forward nor in the
        // undo.
        QTest::newRow("login only, commit fails")
            << false << true << QStringList{"loginCommit"}
            << "登录启动未能生效：loginCommit failed；原设置已保留。"
            << calls("loginPrepare schemaCheck valuesCommit loginCommit valuesRollback "
                     "loginRollback")
            << png << F1 << 0;

        // Neither flag: the schema check and the write, nothing else.
        QTest::newRow("format only") << false << false << QStringList() << QString()
                                     << calls("schemaCheck valuesCommit") << jpg << F1 << 0;
        QTest::newRow("format only, write fails")
            << false << false << QStringList{"valuesCommit"}
            << "设置未能写入，原文件和当前草稿仍保留。valuesCommit failed"
            << calls("schemaCheck valuesCommit") << png << F1 << 0;
    }

    void failuresUndoInReverse() {
        QFETCH(bool, hotkeysChanged);
        QFETCH(bool, loginChanged);
        QFETCH(QStringList, failing);
        QFETCH(QString, message);
        QFETCH(QStringList, calls);
        QFETCH(QString, format);
        QFETCH(int, captureKey);
        QFETCH(int, loginState);

        Rig rig;
        // Confirms the login item starts off, so a later 1 can only come from the transaction.
        QCOMPARE(rig.startup.inspect().state, 0);
        rig.failing = failing;
        // Rows that succeed expect an empty message, so this text must have been cleared by then.
        QString error = QStringLiteral("stale");
        const bool ok = commitSettingsTransaction(rig.transaction(hotkeysChanged, loginChanged),
                                                  rig.steps(), &error);
        QCOMPARE(error, message);
        // Success and an empty message go together in the rows, which is why there is no separate
        // column for the result.
        QCOMPARE(ok, message.isEmpty());
        QCOMPARE(rig.calls, calls);
        QCOMPARE(rig.storedFormat(), format);
        // Slot 1 holds the capture hotkey and slot 2 the pin hotkey.
        QCOMPARE(rig.hotkeys.registeredShortcut(1), captureKey);
        QCOMPARE(rig.startup.inspect().state, loginState);
        // Only the chords in force stay with the system, unless an undo of them failed.
        if (!failing.contains(QStringLiteral("hotkeysRollback")))
            QCOMPARE(rig.system->registered.size(), std::size_t(2));
    }

    // The one-object overload works on the real hotkeys and login item.
    void realStepsApplyEverything() {
        Rig rig;
        QString error;
        QVERIFY2(commitSettingsTransaction(rig.transaction(true, true), rig.hotkeys, rig.startup,
                                           &error),
                 qPrintable(error));
        // Opened only after the transaction, so it shows what was actually stored and not an
        // earlier view of the file.
        QSettings stored(rig.path, QSettings::IniFormat);
        QCOMPARE(stored.value(QStringLiteral("captureKey")).toInt(), F2);
        QCOMPARE(stored.value(QStringLiteral("launchAtLogin")).toBool(), true);
        QCOMPARE(rig.hotkeys.registeredShortcut(2), AltW);
        QCOMPARE(rig.startup.inspect().state, 1);
    }

    // A newer program rewrote the file meanwhile: it stays as that program left it.
    void newerFileIsLeftAlone() {
        Rig rig;
        {
            // The block ends the object's life before the bytes are read, and QSettings writes
            // pending changes when it is destroyed. Version 9 is above the supported 1, so the
            // schema check must refuse it.
            QSettings newer(rig.path, QSettings::IniFormat);
            newer.setValue(QStringLiteral("schemaVersion"), 9);
        }
        const QByteArray before = rig.fileBytes();
        QString error;
        QVERIFY(!commitSettingsTransaction(rig.transaction(true, true), rig.hotkeys, rig.startup,
                                           &error));
        QVERIFY2(error.startsWith(QStringLiteral("设置文件已变化，未写入当前草稿。")),
                 qPrintable(error));
        // The fixed opening alone is not enough: the reason given by the check has to follow it.
        QVERIFY(error.size() > QStringLiteral("设置文件已变化，未写入当前草稿。").size());
        QCOMPARE(rig.fileBytes(), before);
        // The login and hotkey steps come before the schema check, so these two lines show that
        // both were undone.
        QCOMPARE(rig.hotkeys.registeredShortcut(1), F1);
        QCOMPARE(rig.startup.inspect().state, 0);
    }
};

// No display is needed, since the hotkeys run on the fake registrar.
QTEST_GUILESS_MAIN(SettingsTransactionTest)
#include "tst_settings_transaction.moc"
