/*
 * Saves the settings file, the global shortcuts and the login item as one unit.
 * settingsTransactionSteps binds the steps to the live hotkeys, the login startup object and the
 * store functions. commitSettingsTransaction then runs them in a fixed order: prepare login,
 * prepare shortcuts, check the schema, write the values, commit the shortcuts, commit login. The
 * write receipt ties the value commit to its rollback, so a late failure can still restore the
 * file.
 */
#include "application/settings_transaction.h"

#include "application/error_text.h"
#include "application/runtime_identity.h"
#include "platform/login_startup.h"
#include "platform/windows_platform_hotkeys.h"

namespace sorvani::application {

SettingsTransactionSteps settingsTransactionSteps(platform::GlobalHotkeys& hotkeys,
                                                  platform::LoginStartup& startup) {
    SettingsTransactionSteps steps;
    steps.loginPrepare = [&startup](bool enable, QString* error) {
        return startup.prepare(enable, error);
    };
    steps.loginCommit = [&startup](QString* error) { return startup.commit(error); };
    steps.loginRollback = [&startup](QString* error) { return startup.rollback(error); };
    steps.loginHasPreparedChange = [&startup] { return startup.hasPreparedChange(); };
    steps.hotkeysPrepare = [&hotkeys](int capture, int pin, QString* error) {
        return hotkeys.prepareShortcuts(capture, pin, error);
    };
    steps.hotkeysCommit = [&hotkeys](QString* error) { return hotkeys.commitPrepared(error); };
    steps.hotkeysRollback = [&hotkeys](QString* error) { return hotkeys.rollbackPrepared(error); };
    steps.hotkeysRegister = [&hotkeys](int capture, int pin, QString* error) {
        return hotkeys.registerShortcuts(capture, pin, error);
    };
    // Turns the check's result struct into the bool-and-text form the other steps use; success
    // clears the text so that nothing stale is left in it.
    steps.schemaCheck = [](const QString& path, QString* error) {
        const SettingsSchemaCheck check = checkSettingsSchema(path);
        if (!check.ok)
            return fail(error, check.error);
        clearError(error);
        return true;
    };
    steps.valuesCommit = &commitSettingsValues;
    steps.valuesRollback = &rollbackSettingsValues;
    return steps;
}

bool commitSettingsTransaction(const SettingsTransaction& transaction,
                               const SettingsTransactionSteps& steps, QString* error) {
    clearError(error);
    // Each step reports into its own string, so an undo that fails cannot hide why the save
    // failed: the message carries both.
    QString message;
    // Asks for a prepared change at the moment of failure, so a preparation that left nothing
    // behind is not rolled back. It appends to message, which therefore must already hold the main
    // reason.
    const auto undoLogin = [&] {
        if (!transaction.loginStartupChanged || !steps.loginHasPreparedChange())
            return;
        QString r;
        if (!steps.loginRollback(&r))
            message += QStringLiteral("；登录项回退未完成：") + r +
                       QStringLiteral("；请在 Windows 设置中核对实际状态。");
    };
    // Returns its note instead of appending it, because the callers assign message afterwards and
    // would overwrite anything added here.
    const auto undoHotkeys = [&]() -> QString {
        QString h;
        if (steps.hotkeysRollback(&h))
            return QString();
        return QStringLiteral("快捷键回退失败：") + h + QStringLiteral("。仍可使用托盘菜单。");
    };
    // The login item is undone before the error is filled in, so a failed undo still reaches the
    // user's text.
    const auto failWith = [&] {
        undoLogin();
        return fail(error, message);
    };

    const QMap<QString, QVariant>& values = transaction.values;
    // A missing key reads as 0, which means no shortcut.
    const int captureKey = values.value(QStringLiteral("captureKey"), 0).toInt();
    const int pinKey = values.value(QStringLiteral("pinKey"), 0).toInt();

    QString m;
    if (transaction.loginStartupChanged &&
        !steps.loginPrepare(values.value(QStringLiteral("launchAtLogin"), false).toBool(), &m)) {
        message = m;
        return failWith();
    }
    // Both preparations come before the file is touched, so a refused shortcut costs no write.
    if (transaction.hotkeysChanged && !steps.hotkeysPrepare(captureKey, pinKey, &m)) {
        message = m;
        return failWith();
    }
    QString s;
    if (!steps.schemaCheck(transaction.path, &s)) {
        const QString hotkeyNote = transaction.hotkeysChanged ? undoHotkeys() : QString();
        message = QStringLiteral("设置文件已变化，未写入当前草稿。") + s + hotkeyNote;
        return failWith();
    }
    SettingsWriteReceipt receipt;
    if (!steps.valuesCommit(transaction.path, values, &receipt, &m)) {
        const QString hotkeyNote = transaction.hotkeysChanged ? undoHotkeys() : QString();
        message = QStringLiteral("设置未能写入，原文件和当前草稿仍保留。") + m + hotkeyNote;
        return failWith();
    }
    // The file is already written here. The undo runs backwards: values through the receipt, then
    // the shortcuts, then login inside failWith.
    if (transaction.hotkeysChanged && !steps.hotkeysCommit(&m)) {
        QString v;
        const bool restored = steps.valuesRollback(receipt, &v);
        const QString hotkeyNote = undoHotkeys();
        message = QStringLiteral("快捷键未能生效：") + m +
                  (restored ? QStringLiteral("；原设置已核对保留。")
                            : QStringLiteral("；原设置回写未能核实。") + v) +
                  hotkeyNote;
        return failWith();
    }
    // Login commits last. If it fails, the shortcuts have already been committed, so the previous
    // pair is registered anew from the transaction instead of being rolled back.
    if (transaction.loginStartupChanged && !steps.loginCommit(&m)) {
        QString v;
        const bool restored = steps.valuesRollback(receipt, &v);
        message = QStringLiteral("登录启动未能生效：") + m +
                  (restored ? QStringLiteral("；原设置已保留。")
                            : QStringLiteral("；设置回退未完成：") + v);
        if (transaction.hotkeysChanged) {
            QString h;
            if (!steps.hotkeysRegister(transaction.previousCaptureKey, transaction.previousPinKey,
                                       &h))
                message += QStringLiteral("；快捷键恢复失败：") + h +
                           QStringLiteral("，请使用托盘菜单重新设置。");
        }
        return failWith();
    }
    return true;
}

bool commitSettingsTransaction(const SettingsTransaction& transaction,
                               platform::GlobalHotkeys& hotkeys, platform::LoginStartup& startup,
                               QString* error) {
    return commitSettingsTransaction(transaction, settingsTransactionSteps(hotkeys, startup),
                                     error);
}

} // namespace sorvani::application
