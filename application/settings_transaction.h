#pragma once

// What the settings window edits and the controller applies.

#include "application/settings_store.h"

#include <QMap>
#include <QString>
#include <QVariant>

#include <functional>

namespace sorvani::platform {
class GlobalHotkeys;
class LoginStartup;
} // namespace sorvani::platform

namespace sorvani::application {

/// The values of one settings save, and what the window must show about login startup and the
/// update source.
struct SettingsDraft {
    int captureKey = 0x01000030; ///< Qt key combination, F1; 0 means none
    int pinKey = 0x08000051;     ///< Alt+Q
    QString format = QStringLiteral("png"); ///< "png" or "jpg"
    QString folder;
    QString toolbarAppearance = QStringLiteral("dark"); ///< "dark" or "light"
    bool launchAtLogin = false;
    bool autoUpdate = true;
    bool loginStartupAvailable = false; ///< the window may change the login item
    bool updatesEnabled = false;        ///< an update source exists
    /// The desktop controls the login item, or it cannot be read: the toggle is disabled.
    bool loginStartupManagedElsewhere = false;
    QString loginStartupNote; ///< empty: the window's own description

    friend bool operator==(const SettingsDraft& a, const SettingsDraft& b) {
        return a.captureKey == b.captureKey && a.pinKey == b.pinKey && a.format == b.format &&
               a.folder == b.folder && a.toolbarAppearance == b.toolbarAppearance &&
               a.launchAtLogin == b.launchAtLogin && a.autoUpdate == b.autoUpdate &&
               a.loginStartupAvailable == b.loginStartupAvailable &&
               a.updatesEnabled == b.updatesEnabled &&
               a.loginStartupManagedElsewhere == b.loginStartupManagedElsewhere &&
               a.loginStartupNote == b.loginStartupNote;
    }
};

/// One settings save: the values to write and which system states change with them.
struct SettingsTransaction {
    QString path;                  ///< the settings file
    QMap<QString, QVariant> values; ///< INI key to value; "launchAtLogin" only when it changes
    int previousCaptureKey = 0;    ///< as stored before the save
    int previousPinKey = 0;
    bool hotkeysChanged = false;
    bool loginStartupChanged = false;
};

/// The calls a commit makes, one function each, so every one can be watched or made to fail.
struct SettingsTransactionSteps {
    std::function<bool(bool enable, QString* error)> loginPrepare;
    std::function<bool(QString* error)> loginCommit;
    std::function<bool(QString* error)> loginRollback;
    std::function<bool()> loginHasPreparedChange;
    std::function<bool(int capture, int pin, QString* error)> hotkeysPrepare;
    std::function<bool(QString* error)> hotkeysCommit;
    std::function<bool(QString* error)> hotkeysRollback;
    std::function<bool(int capture, int pin, QString* error)> hotkeysRegister;
    std::function<bool(const QString& path, QString* error)> schemaCheck;
    std::function<bool(const QString& path, const QMap<QString, QVariant>& values,
                       SettingsWriteReceipt* receipt, QString* error)>
        valuesCommit;
    std::function<bool(const SettingsWriteReceipt& receipt, QString* error)> valuesRollback;
};

/// The steps on these hotkeys, this login item and the settings store. Both must outlive them.
SettingsTransactionSteps settingsTransactionSteps(platform::GlobalHotkeys& hotkeys,
                                                  platform::LoginStartup& startup);

/// Writes the values, the shortcuts and the login item, or none of them: a failure undoes the
/// steps taken, in reverse order, and `error` holds the user's message with every step's own
/// text in it.
bool commitSettingsTransaction(const SettingsTransaction& transaction,
                               const SettingsTransactionSteps& steps, QString* error = nullptr);
bool commitSettingsTransaction(const SettingsTransaction& transaction,
                               platform::GlobalHotkeys& hotkeys, platform::LoginStartup& startup,
                               QString* error = nullptr);

} // namespace sorvani::application
