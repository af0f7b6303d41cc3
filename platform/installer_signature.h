#pragma once

// The signed block an installer carries at its end. An installer is an ELF64 x86-64 executable
// (the content) followed by:
//   lines       UTF-8 text, one "Key=value" per line, each ending in "\n", in this order:
//               ProductName, ProductVersion, FileVersion, FileDescription, ContentSize,
//               ContentSHA256 (64 lower-case hex digits), PublicKey (Ed25519, 64 hex digits)
//   signature   64 bytes: Ed25519 over the lines, by the private half of PublicKey
//   length      8 bytes: the size of the lines, little-endian
//   magic       8 bytes: "SORVSIG1"
// Nothing follows the magic.

#include <QByteArray>
#include <QString>

namespace sorvani::platform {

inline constexpr char installerSignatureMagic[] = "SORVSIG1";
inline constexpr qint64 installerSignatureSize = 64;
// Signature, length and magic.
inline constexpr qint64 installerSignatureTrailer = installerSignatureSize + 8 + 8;
inline constexpr qint64 installerSignedLinesLimit = 16384;

struct InstallerSignedValues {
    QString productName;
    QString productVersion;
    QString fileVersion;
    QString fileDescription;
    qint64 contentSize = -1;
    QByteArray contentSha256; // 64 lower-case hexadecimal digits
    QByteArray publicKey;     // 32 bytes
};

QByteArray composeInstallerSignedLines(const InstallerSignedValues& values);
// Exactly the form composeInstallerSignedLines writes, or false.
bool parseInstallerSignedLines(const QByteArray& lines, InstallerSignedValues* values);

} // namespace sorvani::platform
