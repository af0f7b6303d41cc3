/*
 * Decides whether an executable is the active version of an installation, and finds that
 * installation's root. It climbs from the executable through its version folder and the versions
 * folder to the root, then reads installation.ini, active.ini and version.ini. The root is
 * returned only when these records agree with the path and with the given identity; a mismatch
 * gives an empty string and a message.
 */
#include "application/installed_names.h"
#include "application/update_service.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace sorvani::application {

namespace {

// Accepts a null pointer, since callers may leave out the error argument.
bool refuse(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

// A missing key reads as an empty string and so fails against a non-empty expectation.
QString text(const QSettings& settings, const char* key) {
    return settings.value(QLatin1String(key)).toString();
}

// A missing or non-numeric value reads as 0, which the schema tests for 1 refuse.
int integer(const QSettings& settings, const char* key) {
    return settings.value(QLatin1String(key)).toInt();
}

} // namespace

QString installedRootForApplication(const QString& applicationPath, const RuntimeIdentity& identity,
                                    QString* error) {
    const QString executable = installedExecutableName(identity);
    const QFileInfo application(applicationPath);
    if (executable.isEmpty() || !application.isFile() || application.fileName() != executable) {
        refuse(error, QStringLiteral(u"当前应用身份与安装记录不一致。"));
        return QString();
    }
    // For D:/Apps/Sorvani/versions/1.4.0 as the executable's folder, the version id is 1.4.0 and
    // the root is D:/Apps/Sorvani.
    const QDir versionDirectory = application.absoluteDir();
    const QFileInfo versionsFolder(QFileInfo(versionDirectory.absolutePath()).absolutePath());
    if (!versionsFolder.isDir() || versionsFolder.fileName() != QLatin1String("versions")) {
        refuse(error, QStringLiteral(u"便携版需通过安装包手动升级。"));
        return QString();
    }
    const QString rootPath = versionsFolder.absolutePath();
    if (!QFileInfo(rootPath).isDir()) {
        refuse(error, QStringLiteral(u"找不到安装目录。"));
        return QString();
    }
    const QDir root(rootPath);
    const QString environment = identity.environmentName();
    const QString versionId = versionDirectory.dirName();
    QSettings installation(root.filePath(QStringLiteral("installation.ini")),
                           QSettings::IniFormat);
    QSettings active(root.filePath(QStringLiteral("active.ini")), QSettings::IniFormat);
    QSettings version(versionDirectory.filePath(QStringLiteral("version.ini")),
                      QSettings::IniFormat);
    const QString expectedAppId = QStringLiteral("Sorvani.Windows.") + environment;
    const QString appId = text(installation, "Installation/AppId");
    // Outside Release an id may carry a further part after a dot: with Test as the environment
    // name, Sorvani.Windows.Test.two passes and Sorvani.Windows.Testtwo does not.
    const bool appIdMatches =
        appId == expectedAppId || (identity.environment != RuntimeIdentity::Release &&
                                   appId.startsWith(expectedAppId + QLatin1Char('.')));
    // The version id comes from the folder name and must appear in both active.ini and
    // version.ini, so an installed but inactive version is refused. The final strictChild() test
    // works on resolved paths and refuses an executable that really lies outside the root.
    const bool recordsMatch =
        appIdMatches && integer(installation, "Installation/Schema") == 1 &&
        text(installation, "Installation/Environment") == environment &&
        text(active, "Installation/Environment") == environment &&
        text(active, "Installation/Version") == versionId &&
        text(active, "Installation/Executable") == executable &&
        text(installation, "Installation/Launcher") == installedLauncherName() &&
        integer(version, "Version/Schema") == 1 &&
        text(version, "Version/Environment") == environment &&
        text(version, "Version/Id") == versionId &&
        text(version, "Version/Executable") == executable &&
        integer(version, "Version/BuildNumber") == identity.buildNumber &&
        QFileInfo::exists(root.filePath(installedLauncherName())) &&
        strictChild(application.absoluteFilePath(), root.absolutePath());
    if (!recordsMatch) {
        refuse(error, QStringLiteral(u"安装记录与当前运行版本不一致，未启动安装程序。"));
        return QString();
    }
    return QFileInfo(root.absolutePath()).canonicalFilePath();
}

} // namespace sorvani::application
