#pragma once

// Signs installers: appends the signed block that the updater's trust check reads. Used by
// sorvani-sign-installer and by the tests, which sign their fixtures at run time.

#include "platform/installer_signature.h"

#include <QByteArray>
#include <QString>

namespace sorvani::tools {

struct SigningKey {
    QByteArray privateKey; // the 32-byte Ed25519 seed
    QByteArray publicKey;  // 32 bytes
};

bool generateSigningKey(SigningKey* key, QString* error = nullptr);
// A key file holds the seed as 64 hexadecimal digits on its first line.
bool readSigningKey(const QString& path, SigningKey* key, QString* error = nullptr);
bool writeSigningKey(const QString& path, const SigningKey& key, QString* error = nullptr);

struct InstallerIdentity {
    QString productName = QStringLiteral("Sorvani");
    QString productVersion; // the manifest's "version"
    QString fileVersion;    // "build." + the build number
    QString fileDescription; // the installation identity + ";x64"
};

// Writes content followed by the signed block to output. content is an ELF executable; its size
// and SHA-256 are measured here.
bool signInstaller(const QString& contentPath, const InstallerIdentity& identity,
                   const SigningKey& key, const QString& outputPath, QString* error = nullptr);
// The same, from bytes: the block for the given content.
QByteArray signedBlock(const QByteArray& content, const InstallerIdentity& identity,
                       const SigningKey& key);
// Signs arbitrary lines (for tests that need a block with other values than the content's).
QByteArray signLines(const QByteArray& lines, const SigningKey& key);

} // namespace sorvani::tools
