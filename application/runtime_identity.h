#pragma once

#include <QDate>
#include <QString>

namespace sorvani::application {

// The compiled identity of a build. Every edition-dependent name, version text and directory is
// derived from these four values, so a development, a test and a release build never share data.
struct RuntimeIdentity {
    // Unscoped with a fixed int base: callers treat both as plain ints, and a value outside the
    // named ones is representable (the accessors answer it with empty texts).
    enum Environment : int { Development = 0, Test = 1, Release = 2 };
    enum Distribution : int { Direct = 0, MicrosoftStore = 1 };

    Environment environment = Development;
    int buildNumber = 0;
    QDate releaseDate; // null unless the environment is release
    Distribution distribution = Direct;

    QString environmentName() const;
    QString distributionName() const;
    QString organizationName() const;
    QString applicationName() const;
    QString formalVersion() const;
    QString executableName() const;
    QString version() const;
    QString releaseDateText() const;
    QString instanceServerPrefix() const;
    // Whether SORVANI_TEST_DATA_ROOT may redirect the data and output directories right now.
    bool testDataRootOverrideAllowed() const;
    // Neither directory accessor creates anything; they may name folders that do not exist yet.
    QString dataDirectory() const;
    QString defaultOutputDirectory() const;
    QString settingsFilePath() const;
};

RuntimeIdentity compiledRuntimeIdentity();
bool microsoftStoreDistribution();

struct SettingsSchemaCheck {
    bool ok = false;
    bool upgradeRequired = false;
    int schemaVersion = -1; // 0 when absent, -1 when unreadable or unsupported
    QString error;
};

// Decides whether this version may read and write the settings file; parses a private copy and
// never modifies the file.
SettingsSchemaCheck checkSettingsSchema(const QString& path);

} // namespace sorvani::application
