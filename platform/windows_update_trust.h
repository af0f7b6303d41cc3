#pragma once

// Installer trust, identity and the lock on a kept installer. The trust mode travels as an int
// (0 none, 1 official integrity, 2 pinned publisher): this layer sees no application types.
// On Linux an installer is an ELF executable with a signed block at its end
// (platform/installer_signature.h); an installer without one is refused in every mode.

#include <QByteArray>
#include <QString>

#include <memory>

namespace sorvani::application {

bool verifyWindowsPackageTrust(const QString& path, int mode, const QByteArray& publisher,
                               QString* error = nullptr);
bool verifyWindowsPublisher(const QString& path, const QByteArray& publisher,
                            QString* error = nullptr);
bool verifyWindowsInstallerIdentity(const QString& path, const QString& version, int build,
                                    const QString& installationId, QString* error = nullptr);

// A read-only descriptor on the file (never through a symbolic link) and what it looked like
// when taken. Linux cannot keep writers out while it is held; installerLockIntact tells whether
// the path still names the same, unchanged file.
std::shared_ptr<void> lockWindowsInstallerFile(const QString& path, QString* error = nullptr);
// A path that reads the locked file through its descriptor, whatever its name names now.
QString lockedInstallerPath(const std::shared_ptr<void>& lock);
bool installerLockIntact(const std::shared_ptr<void>& lock, const QString& path);

} // namespace sorvani::application
