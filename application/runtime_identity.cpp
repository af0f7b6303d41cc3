/*
 * Turns the values compiled into the build into the names, version texts and directories the
 * program uses, and decides whether a settings file may be read and written.
 * compiledRuntimeIdentity() fills a RuntimeIdentity, whose accessors then compute their answers on
 * demand from its fields, with nothing cached. The directory accessors first ask
 * acceptedTestRoot() for an override from the environment and otherwise use the platform's
 * standard locations. checkSettingsSchema() stands apart from the identity: it reads the file,
 * parses a temporary copy, then reads the file again before giving its verdict.
 */
#include "application/runtime_identity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <limits>
#include <optional>

#ifndef SORVANI_IDENTITY_ENVIRONMENT
#error "SORVANI_IDENTITY_ENVIRONMENT must come from the build"
#endif

namespace sorvani::application {

namespace {

constexpr char compiledEnvironmentText[] = SORVANI_IDENTITY_ENVIRONMENT;
constexpr int compiledBuildNumber = SORVANI_IDENTITY_BUILD_NUMBER;
constexpr char compiledReleaseDateText[] = SORVANI_IDENTITY_RELEASE_DATE;
constexpr bool compiledMicrosoftStore = SORVANI_IDENTITY_MICROSOFT_STORE != 0;

// Files storing 1 are used as they are, 0 or no number asks for an upgrade, and 2 or more is
// refused.
constexpr int currentSchemaVersion = 1;

// Only an absolute path qualifies: a relative root would move the data with the working
// directory. A NUL would cut the path short at the system boundary.
bool fullyQualifiedRoot(const QString& path) {
    return path.startsWith(QLatin1Char('/')) && !path.contains(QChar(u'\0'));
}

// The root is honoured exactly when the identity allows the override; only the named
// environments have a folder of their own inside it.
std::optional<QString> acceptedTestRoot(const RuntimeIdentity& identity) {
    if (!identity.testDataRootOverrideAllowed())
        return std::nullopt;
    // Read anew on each call, so a change to the variable shows in the next path asked for. Unset
    // and empty look the same here and both leave the standard locations in use.
    const QString value =
        QDir::fromNativeSeparators(qEnvironmentVariable("SORVANI_TEST_DATA_ROOT"));
    if (value.isEmpty() || !fullyQualifiedRoot(value))
        return std::nullopt;
    // Cleaning resolves dots and doubled separators, so "/tmp/a/../b/" becomes "/tmp/b". The
    // result is tested again because it, not the raw text, is what gets returned.
    const QString cleaned = QDir::cleanPath(value);
    if (!fullyQualifiedRoot(cleaned))
        return std::nullopt;
    return cleaned;
}

// Builds every refusal. The version is -1 unless a newer one was actually read, and
// upgradeRequired stays false so that a refused file is never taken for one to upgrade.
SettingsSchemaCheck failedCheck(int version, const char* text) {
    SettingsSchemaCheck check;
    check.ok = false;
    check.upgradeRequired = false;
    check.schemaVersion = version;
    check.error = QString::fromLatin1(text);
    return check;
}

// The stored value as a nonnegative int, or nothing when it is of a type or form we do not read.
std::optional<int> schemaVersionNumber(const QVariant& value) {
    qint64 number = -1;
    // INI values normally come back as strings, so the string case is the usual one. An unquoted
    // "1,2" comes back as a string list and falls to the default.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
        bool converted = false;
        number = value.toLongLong(&converted);
        if (!converted)
            return std::nullopt;
        // An unsigned 64-bit value beyond the signed range must not wrap into a small number.
        if (value.typeId() == QMetaType::ULongLong &&
            value.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        break;
    }
    case QMetaType::QString: {
        // Anchoring makes the whole text match: "1.0" and "1 2" are refused, while "+1" passes.
        // The pattern object is static, so it is built once.
        static const QRegularExpression integerPattern(
            QRegularExpression::anchoredPattern(QStringLiteral("[+-]?[0-9]+")));
        const QString text = value.toString().trimmed();
        if (!integerPattern.match(text).hasMatch())
            return std::nullopt;
        bool converted = false;
        // Base 10 is explicit, so "010" is ten and not octal eight. Digits beyond the 64-bit range
        // clear the flag.
        number = text.toLongLong(&converted, 10);
        if (!converted)
            return std::nullopt;
        break;
    }
    default:
        return std::nullopt;
    }
    // A negative such as "-3" passes the pattern and is stopped here, as is 2147483648, which
    // would not survive the cast to int.
    if (number < 0 || number > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(number);
}

} // namespace

// Also used as a folder name under the test root and inside the Store instance prefix, so a
// changed text moves data as well as labels.
QString RuntimeIdentity::environmentName() const {
    switch (environment) {
    case Development:
        return QStringLiteral("development");
    case Test:
        return QStringLiteral("test");
    case Release:
        return QStringLiteral("release");
    }
    return QString();
}

QString RuntimeIdentity::distributionName() const {
    return distribution == MicrosoftStore ? QStringLiteral("microsoft-store")
                                          : QStringLiteral("direct");
}

QString RuntimeIdentity::organizationName() const {
    return QStringLiteral("Sorvani");
}

// Doubles as the last folder of the data and output paths, which is what keeps the three
// environments apart on disk.
QString RuntimeIdentity::applicationName() const {
    switch (environment) {
    case Development:
        return QStringLiteral("Sorvani Dev");
    case Test:
        return QStringLiteral("Sorvani Test");
    case Release:
        return QStringLiteral("Sorvani");
    }
    return QString();
}

// The same number is spelled out in each branch of version(), so the two functions have to change
// together.
QString RuntimeIdentity::formalVersion() const {
    return QStringLiteral("1.2.0");
}

QString RuntimeIdentity::executableName() const {
    switch (environment) {
    case Development:
        return QStringLiteral("SorvaniDev.exe");
    case Test:
        return QStringLiteral("SorvaniTest.exe");
    case Release:
        return QStringLiteral("Sorvani.exe");
    }
    return QString();
}

// With build number 42 a test build reads "1.2.0-test.42"; a release leaves the build number out.
QString RuntimeIdentity::version() const {
    switch (environment) {
    case Development:
        return QStringLiteral("1.2.0-dev.%1").arg(buildNumber);
    case Test:
        return QStringLiteral("1.2.0-test.%1").arg(buildNumber);
    case Release:
        return QStringLiteral("1.2.0");
    }
    return QString();
}

// The month and day are written without leading zeros. A release whose date failed to parse gets
// the same placeholder as the other environments.
QString RuntimeIdentity::releaseDateText() const {
    if (environment == Release && releaseDate.isValid())
        return releaseDate.toString(QStringLiteral(u"yyyy年M月d日"));
    return QStringLiteral(u"待发布");
}

// The Store test comes first, so a Store test build gets "Sorvani.Store.test." and a direct one
// "Sorvani.Test.", and the two never share a prefix. The closing dot leaves room for a suffix.
QString RuntimeIdentity::instanceServerPrefix() const {
    if (distribution == MicrosoftStore)
        return QStringLiteral("Sorvani.Store.%1.").arg(environmentName());
    switch (environment) {
    case Development:
        return QStringLiteral("Sorvani.Dev.");
    case Test:
        return QStringLiteral("Sorvani.Test.");
    case Release:
        return QStringLiteral("Sorvani.Release.");
    }
    return QString();
}

bool RuntimeIdentity::testDataRootOverrideAllowed() const {
    switch (environment) {
    case Test:
        return true;
    // Test mode is a process-wide switch set at run time, so a development build's answer can
    // change between calls.
    case Development:
        return QStandardPaths::isTestModeEnabled();
    case Release:
        return false;
    }
    return false;
}

// With the root "/tmp/run" a test build answers "/tmp/run/test/data", whatever its distribution.
// Otherwise GenericDataLocation is used, which adds no organization or application folder of its
// own, so both are appended here, as in "Sorvani/Sorvani Test Store".
QString RuntimeIdentity::dataDirectory() const {
    if (const auto root = acceptedTestRoot(*this))
        return QDir(*root).filePath(environmentName() + QStringLiteral("/data"));
    QString name = applicationName();
    if (distribution == MicrosoftStore)
        name += QStringLiteral(" Store");
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(organizationName() + QLatin1Char('/') + name);
}

QString RuntimeIdentity::defaultOutputDirectory() const {
    if (const auto root = acceptedTestRoot(*this))
        return QDir(*root).filePath(environmentName() + QStringLiteral("/output"));
    // No Store suffix here: Store and direct builds of one environment name the same Pictures
    // folder.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation))
        .filePath(applicationName());
}

QString RuntimeIdentity::settingsFilePath() const {
    return QDir(dataDirectory()).filePath(QStringLiteral("settings.ini"));
}

// Starts as a development build, and any text other than "test" or "release" leaves it so. The
// date is parsed only for a release, which keeps it null elsewhere.
RuntimeIdentity compiledRuntimeIdentity() {
    RuntimeIdentity identity;
    identity.environment = RuntimeIdentity::Development;
    identity.buildNumber = compiledBuildNumber;
    identity.releaseDate = QDate();
    identity.distribution =
        compiledMicrosoftStore ? RuntimeIdentity::MicrosoftStore : RuntimeIdentity::Direct;
    const QString environmentText = QString::fromLatin1(compiledEnvironmentText);
    if (environmentText == QLatin1String("test")) {
        identity.environment = RuntimeIdentity::Test;
    } else if (environmentText == QLatin1String("release")) {
        identity.environment = RuntimeIdentity::Release;
        identity.releaseDate =
            QDate::fromString(QString::fromLatin1(compiledReleaseDateText), Qt::ISODate);
    }
    return identity;
}

bool microsoftStoreDistribution() {
    return compiledMicrosoftStore;
}

SettingsSchemaCheck checkSettingsSchema(const QString& path) {
    if (path.isEmpty())
        return failedCheck(-1, "Settings path is empty.");

    const QFileInfo info(path);
    // A link whose target is gone also counts as missing here. The save takes its own snapshot
    // later and refuses links there.
    if (!info.exists()) {
        SettingsSchemaCheck check;
        check.ok = true;
        check.upgradeRequired = true;
        check.schemaVersion = 0;
        return check;
    }

    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly))
        return failedCheck(-1, "Settings cannot be read; the existing file is unchanged.");
    const QByteArray bytes = file.readAll();
    // readAll() returns whatever it got before a failure, so only the error state tells a short
    // read from a full one.
    if (file.error() != QFileDevice::NoError)
        return failedCheck(-1, "Settings could not be read completely.");
    file.close();

    // QSettings parses the file lazily and may touch it; a private copy keeps the user's file
    // out of its reach.
    QTemporaryFile copy(
        QDir(QDir::tempPath()).filePath(QStringLiteral("sorvani-settings-schema-XXXXXX.ini")));
    // The flush matters because QSettings opens the copy by name and would not see bytes still
    // buffered in this object. The copy is deleted when it goes out of scope.
    if (!copy.open() || copy.write(bytes) != bytes.size() || !copy.flush())
        return failedCheck(-1, "A private settings snapshot could not be prepared.");
    const QString copyPath = copy.fileName();
    copy.close();

    SettingsSchemaCheck check;
    {
        QSettings settings(copyPath, QSettings::IniFormat);
        settings.setFallbacksEnabled(false);
        // Called for its effect, not its result: it forces the parse, so that status() below can
        // report a malformed file.
        settings.allKeys();
        if (settings.status() != QSettings::NoError)
            return failedCheck(-1, "Settings are malformed; the existing file is unchanged.");

        if (!settings.contains(QStringLiteral("schemaVersion"))) {
            check.ok = true;
            check.upgradeRequired = true;
            check.schemaVersion = 0;
        } else {
            const std::optional<int> version =
                schemaVersionNumber(settings.value(QStringLiteral("schemaVersion")));
            if (!version)
                return failedCheck(
                    -1, "Settings schemaVersion is not a supported nonnegative integer.");
            // The number found is passed on in place of -1, so the caller can tell a newer file
            // from an unreadable one.
            if (*version > currentSchemaVersion)
                return failedCheck(
                    *version, "Settings were written by a newer version; writing is disabled.");
            check.ok = true;
            check.upgradeRequired = *version == 0;
            check.schemaVersion = *version;
        }
    }

    // The verdict holds only for the bytes we parsed.
    QFile again(path);
    if (!again.open(QIODevice::ReadOnly))
        return failedCheck(-1, "Settings changed while their schema was being checked.");
    const QByteArray bytesAgain = again.readAll();
    // Compares content, not timestamps: a rewrite with identical bytes passes, and a file that has
    // vanished fails at the open above.
    if (again.error() != QFileDevice::NoError || bytesAgain != bytes)
        return failedCheck(-1, "Settings changed while their schema was being checked.");
    return check;
}

} // namespace sorvani::application
