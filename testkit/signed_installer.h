/*
 * Builds installer files for tests by appending a signature block to the bytes of a fake program.
 * A test takes the content, an identity and a key, joins them with signedInstaller, and writes the
 * result to disk. Missing input or a failed key ends the test program through qFatal, while a
 * failed write is returned to the caller.
 */
#pragma once

// Signed installer fixtures, made at test time from the fake installer program.

#include "installer_signing.h"

#include <QFile>

namespace sorvani::testing {

inline QByteArray fakeInstallerContent() {
    QFile file(QStringLiteral(SORVANI_FAKE_INSTALLER));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read the fake installer %s", SORVANI_FAKE_INSTALLER);
    return file.readAll();
}

inline tools::InstallerIdentity installerIdentity(const QString& version, int build,
                                                  const QString& installationId) {
    tools::InstallerIdentity identity;
    identity.productVersion = version;
    // Build 67 becomes "build.67".
    identity.fileVersion = QStringLiteral("build.%1").arg(build);
    identity.fileDescription = installationId + QStringLiteral(";x64");
    return identity;
}

inline tools::SigningKey newSigningKey() {
    tools::SigningKey key;
    if (!tools::generateSigningKey(&key))
        qFatal("cannot make a signing key");
    return key;
}

inline QByteArray signedInstaller(const QByteArray& content,
                                  const tools::InstallerIdentity& identity,
                                  const tools::SigningKey& key) {
    // The block is computed over the content alone and follows it, so the original bytes stay an
    // unchanged prefix.
    return content + tools::signedBlock(content, identity, key);
}

inline bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

} // namespace sorvani::testing
