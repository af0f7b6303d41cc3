#include "platform/startup_settings.h"

#include <QDir>

namespace sorvani::platform {

QUrl startupSettingsUrl() {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the login item ignores it.
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configHome.isEmpty() || !QDir::isAbsolutePath(configHome))
        configHome = QDir::homePath() + QStringLiteral("/.config");
    const QString folder = QDir::cleanPath(configHome + QStringLiteral("/autostart"));
    QDir().mkpath(folder);
    return QUrl::fromLocalFile(folder);
}

} // namespace sorvani::platform
