#pragma once

// The hub of the running program: owns every long-lived object and is the only object that
// knows the others.

#include "platform/windows_platform_hotkeys.h"

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>

#include <memory>

namespace sorvani::application {

class Controller : public QObject {
    Q_OBJECT
public:
    /// An empty registrar selects the system's hotkeys. Shows nothing and registers nothing.
    Controller(bool isolatedTestMode, std::unique_ptr<platform::HotkeyRegistrar> registrar);
    ~Controller() override;

    /// Brings the controller into service: hotkeys, tray icon, the login item on the first
    /// start, the automatic update schedule.
    void start(bool showMenu);
    /// For the start of a new version while its installer finishes: shortcuts handed over but
    /// kept off, tray icon shown, commands not yet carried out.
    void prepareUpdateStartup();
    /// The only way out of the event loop.
    void quit();

    void importFiles(const QStringList& paths);
    void retryUpdate();
    void capture(const QString& trigger);
    void showSettings();
    void showMenu();

    /// The program the login item starts.
    QString stableLauncher() const;
    void refreshGuards();
    void scheduleUpdateCheck();

private:
    void enableLoginItemOnFirstStart();

    QSystemTrayIcon trayIcon_;
    QSettings settings_;
    platform::GlobalHotkeys hotkeys_;
    bool isolatedTestMode_ = false;
    bool updateStartup_ = false;
    bool quitting_ = false;
};

} // namespace sorvani::application
