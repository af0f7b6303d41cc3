#pragma once

// Configurations the updater tests start from.

#include "application/update_service.h"
#include "testkit/fake_update_build.h"

namespace sorvani::testing {

inline const QString productionFeedText =
    QStringLiteral("https://updates.sorvani.test/updates/windows/stable/x64.json");

inline application::RuntimeIdentity updateIdentity(
    application::RuntimeIdentity::Environment environment =
        application::RuntimeIdentity::Release,
    int build = fakeBuildNumber) {
    application::RuntimeIdentity identity;
    identity.environment = environment;
    identity.buildNumber = build;
    identity.distribution = application::RuntimeIdentity::Direct;
    if (environment == application::RuntimeIdentity::Release)
        identity.releaseDate = QDate(2026, 11, 30);
    return identity;
}

// What productionUpdateConfiguration gives a release build of the fake download host.
inline application::UpdateConfiguration productionConfiguration() {
    application::UpdateConfiguration configuration;
    configuration.identity = updateIdentity();
    configuration.feed = QUrl(productionFeedText);
    configuration.trust = application::UpdateTrustModes::OfficialIntegrity;
    return configuration;
}

inline application::UpdateConfiguration storeConfiguration() {
    application::UpdateConfiguration configuration = productionConfiguration();
    configuration.identity.distribution = application::RuntimeIdentity::MicrosoftStore;
    configuration.trust = application::UpdateTrustModes::None;
    configuration.microsoftStore = true;
    return configuration;
}

} // namespace sorvani::testing

#include "application/installed_names.h"

#include <QDir>
#include <QFile>
#include <QSettings>

namespace sorvani::testing {

// An installation as the installer leaves it: root/versions/<id>/<program> with the three
// records and the launcher. Returns the program's path.
inline QString makeInstallation(const QString& root, const application::RuntimeIdentity& identity,
                                const QString& versionId = QStringLiteral("67-0123456789ab")) {
    const QString environment = identity.environmentName();
    const QString executable = application::installedExecutableName(identity);
    const QString versionDirectory = root + QStringLiteral("/versions/") + versionId;
    QDir().mkpath(versionDirectory);
    QFile program(versionDirectory + QLatin1Char('/') + executable);
    if (program.open(QIODevice::WriteOnly))
        program.write("program");
    program.close();
    QFile launcher(root + QLatin1Char('/') + application::installedLauncherName());
    if (launcher.open(QIODevice::WriteOnly))
        launcher.write("launcher");
    launcher.close();
    QSettings installation(root + QStringLiteral("/installation.ini"), QSettings::IniFormat);
    installation.setValue("Installation/AppId", "Sorvani.Windows." + environment);
    installation.setValue("Installation/Schema", 1);
    installation.setValue("Installation/Environment", environment);
    installation.setValue("Installation/Launcher", application::installedLauncherName());
    QSettings active(root + QStringLiteral("/active.ini"), QSettings::IniFormat);
    active.setValue("Installation/Environment", environment);
    active.setValue("Installation/Version", versionId);
    active.setValue("Installation/Executable", executable);
    QSettings version(versionDirectory + QStringLiteral("/version.ini"), QSettings::IniFormat);
    version.setValue("Version/Schema", 1);
    version.setValue("Version/Environment", environment);
    version.setValue("Version/Id", versionId);
    version.setValue("Version/Executable", executable);
    version.setValue("Version/BuildNumber", identity.buildNumber);
    return versionDirectory + QLatin1Char('/') + executable;
}

} // namespace sorvani::testing

#include <QTemporaryDir>

namespace sorvani::testing {

// Qt's test mode puts data and cache under $HOME/.qttest, shared by every test program: the
// updater's tests and benchmarks each take a home of their own, so runs in parallel never see
// each other's staging folders, kept installers or installations.
class PrivateHome {
public:
    PrivateHome() : previous_(qgetenv("HOME")) {
        qputenv("HOME", QFile::encodeName(home_.path()));
    }
    ~PrivateHome() { qputenv("HOME", previous_); }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

private:
    QTemporaryDir home_;
    QByteArray previous_;
};

} // namespace sorvani::testing
