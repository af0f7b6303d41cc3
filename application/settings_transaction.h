#pragma once

// What the settings window edits and the controller applies.

#include <QString>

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

} // namespace sorvani::application
