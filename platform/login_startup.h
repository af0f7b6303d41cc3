#pragma once

// The login item of the program, changed as a transaction: `prepare` applies the change at once
// and remembers what was there, `commit` checks that nobody changed the entry meanwhile, and
// `rollback` puts the old entry back, but only while the entry still is what `prepare` wrote.
// An entry somebody else owns is never overwritten.
//
// Here the login item is an XDG autostart entry: "<value name>.desktop" in
// $XDG_CONFIG_HOME/autostart plays the Run value, and a same-named entry with Hidden=true in
// $XDG_CONFIG_DIRS/autostart (the first one found decides) plays the system's approval value. The
// Store distribution goes through the outside library "libSorvaniStore.so" beside the program.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>

namespace sorvani::platform {

struct StartupStatus {
    int state = 0; // 0 off, 1 on, 2 managed by the system, 3 foreign entry kept, 4 error,
                   // 5 unavailable
    QString message;
    bool systemEnabled = false; // Store back end only
    bool systemDecided = false; // Store back end only
};

/// One entry as read or to be written. `type` is 1 for a regular file (its bytes in `data`), 6
/// for a symbolic link (its target in `data`), 0 for anything else or when absent.
struct RegistryValue {
    bool exists = false;
    quint32 type = 0;
    QByteArray data;

    friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

class LoginStartup {
public:
    /// The release adapter for the executable `launcherPath`. `environment` is the build's
    /// edition ("development", "test" or "release") as its owner knows it: the adapter is
    /// unavailable outside a release build, and on the Store back end when `microsoftStore`.
    LoginStartup(const QString& launcherPath, const QString& environment, bool microsoftStore);
    LoginStartup(LoginStartup&& other) noexcept;
    LoginStartup& operator=(LoginStartup&& other) noexcept;
    ~LoginStartup();

    /// The running executable under the name "SorvaniDev"; only an interactive development build
    /// (`environment` "development", outside tests) may use it.
    static LoginStartup forDevelopmentApplication(const QString& environment);
    /// An adapter on private folders named by `uuid` under $XDG_CONFIG_HOME.
    static LoginStartup forIsolatedTest(const QString& uuid, const QString& launcherPath);
    /// The Store back end over the library at `libraryPath` (tests point it at their fakes).
    static LoginStartup forStoreLibrary(const QString& libraryPath);

    StartupStatus inspect() const;
    bool prepare(bool enable, QString* error = nullptr);
    bool commit(QString* error = nullptr);
    bool rollback(QString* error = nullptr);
    bool hasPreparedChange() const;
    /// The command the entry starts; empty for a moved-from adapter.
    QString expectedCommand() const;

private:
    struct Impl;
    explicit LoginStartup(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl;
};

} // namespace sorvani::platform
