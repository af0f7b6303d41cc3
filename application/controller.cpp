#include "application/controller.h"

#include "application/runtime_identity.h"
#include "application/settings_store.h"
#include "platform/login_startup.h"

#include <QCoreApplication>
#include <QIcon>
#include <QMap>
#include <QThread>
#include <QVariant>

namespace sorvani::application {

namespace {

constexpr int defaultPinKey = 0x08000051;     // Alt+Q
constexpr int defaultCaptureKey = 0x01000030; // F1

void notAvailableYet(const char* operation) {
    qWarning("%s is not available in this build yet.", operation);
}

} // namespace

Controller::Controller(bool isolatedTestMode, std::unique_ptr<platform::HotkeyRegistrar> registrar)
    : settings_(compiledRuntimeIdentity().settingsFilePath(), QSettings::IniFormat)
    , hotkeys_(std::move(registrar))
    , isolatedTestMode_(isolatedTestMode) {
    settings_.setAtomicSyncRequired(true);
    trayIcon_.setIcon(QIcon(QStringLiteral(":/icons/app-icon-256.png")));
    trayIcon_.setToolTip(compiledRuntimeIdentity().applicationName());
    hotkeys_.onStateChanged = [this] { refreshGuards(); };
}

Controller::~Controller() {
    hotkeys_.onStateChanged = nullptr;
    hotkeys_.setEnabled(false);
}

void Controller::start(bool showMenu) {
    Q_UNUSED(showMenu);
    const bool hotkeysRegistered = updateStartup_;
    updateStartup_ = false;
    if (isolatedTestMode_)
        return;
    if (!hotkeysRegistered) {
        QString error;
        hotkeys_.registerShortcuts(
            settings_.value(QStringLiteral("captureKey"), defaultCaptureKey).toInt(),
            settings_.value(QStringLiteral("pinKey"), defaultPinKey).toInt(), &error);
    }
    refreshGuards();
    trayIcon_.show();
    enableLoginItemOnFirstStart();
    scheduleUpdateCheck();
}

void Controller::enableLoginItemOnFirstStart() {
    const QString launcher = stableLauncher();
    if (launcher.isEmpty() || settings_.contains(QStringLiteral("launchAtLogin")))
        return;
    platform::LoginStartup login(launcher, compiledRuntimeIdentity().environmentName(),
                                 microsoftStoreDistribution());
    // Anything but a plain "off" (on already, left to the desktop, a foreign entry, an error)
    // writes nothing, so the next start looks again.
    if (login.inspect().state != 0)
        return;
    QString error;
    if (login.prepare(true, &error)) {
        SettingsWriteReceipt receipt;
        const QMap<QString, QVariant> values{{QStringLiteral("launchAtLogin"), true}};
        if (!commitSettingsValues(settings_.fileName(), values, &receipt, &error)) {
            // Only a failed undo leaves a message: the rollback clears the text first.
            login.rollback(&error);
        } else {
            if (!login.commit(&error))
                rollbackSettingsValues(receipt);
            settings_.sync();
        }
    }
    if (!error.isEmpty())
        qWarning().noquote() << QStringLiteral("登录启动未能开启：") + error;
}

void Controller::prepareUpdateStartup() {
    updateStartup_ = true;
    hotkeys_.setEnabled(false);
    QString error;
    hotkeys_.registerShortcuts(
        settings_.value(QStringLiteral("captureKey"), defaultCaptureKey).toInt(),
        settings_.value(QStringLiteral("pinKey"), defaultPinKey).toInt(), &error);
    trayIcon_.show();
}

void Controller::quit() {
    quitting_ = true;
    hotkeys_.setEnabled(false);
    if (QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::exit(0);
}

void Controller::importFiles(const QStringList& paths) {
    Q_UNUSED(paths);
    notAvailableYet("Importing image files");
}

void Controller::retryUpdate() {
    notAvailableYet("Retrying an update");
}

void Controller::capture(const QString& trigger) {
    Q_UNUSED(trigger);
    notAvailableYet("Capturing");
}

void Controller::showSettings() {
    notAvailableYet("The settings window");
}

void Controller::showMenu() {
    notAvailableYet("The tray menu");
}

QString Controller::stableLauncher() const {
    if (microsoftStoreDistribution())
        return QCoreApplication::applicationFilePath();
    // A copy outside an installation (a build tree, a distribution package) starts itself at
    // login; the installation records that would name an installed launcher are not read yet,
    // so every copy counts as one outside an installation.
    return QCoreApplication::applicationFilePath();
}

void Controller::refreshGuards() {
    hotkeys_.setEnabled(!isolatedTestMode_ && !updateStartup_ && !quitting_);
}

void Controller::scheduleUpdateCheck() {
    // Without a configured release source there is nothing to check automatically.
}

} // namespace sorvani::application
