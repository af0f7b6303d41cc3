#pragma once

// Where the desktop keeps its startup applications, for a button that shows them.

#include <QUrl>

namespace sorvani::platform {

/// The user's autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) as a file
/// URL, the place where login items are added, removed and overridden. The folder is created
/// when missing, so a file manager can open it.
QUrl startupSettingsUrl();

} // namespace sorvani::platform
