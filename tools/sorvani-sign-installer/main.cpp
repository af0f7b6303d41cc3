// sorvani-sign-installer: signs an installer for the updater.
//   sorvani-sign-installer --generate-key KEYFILE
//   sorvani-sign-installer --key KEYFILE --version 1.3.0 --build 68
//                          --installation-id Sorvani.Windows.release INPUT OUTPUT
// Prints the public key (for SORVANI_UPDATE_SIGNING_KEYS) and its SHA-256 (for a pinned
// publisher).

#include "installer_signing.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Signs a Sorvani installer."));
    parser.addHelpOption();
    const QCommandLineOption generate(QStringLiteral("generate-key"),
                                      QStringLiteral("Write a new key to <file>."),
                                      QStringLiteral("file"));
    const QCommandLineOption keyOption(QStringLiteral("key"), QStringLiteral("Key file."),
                                       QStringLiteral("file"));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Version text of the manifest."),
                                     QStringLiteral("text"));
    const QCommandLineOption build(QStringLiteral("build"), QStringLiteral("Build number."),
                                   QStringLiteral("number"));
    const QCommandLineOption installationId(QStringLiteral("installation-id"),
                                            QStringLiteral("Installation identity."),
                                            QStringLiteral("text"));
    parser.addOptions({generate, keyOption, version, build, installationId});
    parser.addPositionalArgument(QStringLiteral("input"), QStringLiteral("The ELF program."));
    parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("The signed installer."));
    // Handles --help and unknown options itself by printing and ending the program, so the code
    // below sees only options declared above.
    parser.process(application);

    QString error;
    sorvani::tools::SigningKey key;
    // Key generation looks at no other option and no positional argument. The key is written
    // before anything is printed, so a public key appears on standard output only when its private
    // half has been stored.
    if (parser.isSet(generate)) {
        if (!sorvani::tools::generateSigningKey(&key, &error) ||
            !sorvani::tools::writeSigningKey(parser.value(generate), key, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    } else {
        bool buildOk = false;
        // A missing --build gives an empty text, which fails to convert. The one flag therefore
        // covers an absent number as well as a malformed one, and zero and negative numbers are
        // turned away below.
        const int buildNumber = parser.value(build).toInt(&buildOk);
        if (!parser.isSet(keyOption) || !parser.isSet(version) || !buildOk || buildNumber <= 0 ||
            !parser.isSet(installationId) || parser.positionalArguments().size() != 2) {
            // showHelp() ends the program with status 2 and does not return. The code after it
            // relies on that when it takes the key file and both positional arguments as given.
            parser.showHelp(2);
        }
        if (!sorvani::tools::readSigningKey(parser.value(keyOption), &key, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        sorvani::tools::InstallerIdentity identity;
        identity.productVersion = parser.value(version);
        // With --build 68 this becomes "build.68". These texts go into the signed lines, so
        // changing their form changes what is signed.
        identity.fileVersion = QStringLiteral("build.%1").arg(buildNumber);
        identity.fileDescription = parser.value(installationId) + QStringLiteral(";x64");
        if (!sorvani::tools::signInstaller(parser.positionalArguments().at(0), identity, key,
                                           parser.positionalArguments().at(1), &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    }
    // Both branches arrive here with the key filled in: a new one, or the one read from the file.
    // The publisher value is the SHA-256 of the 32 raw key bytes, not of the hexadecimal text
    // printed above it.
    std::printf("public key %s\npublisher  %s\n", key.publicKey.toHex().constData(),
                QCryptographicHash::hash(key.publicKey, QCryptographicHash::Sha256)
                    .toHex()
                    .constData());
    return 0;
}
