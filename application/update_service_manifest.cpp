/*
 * Turns the raw bytes of an update manifest into an offer, or into nothing, and orders an offered
 * version against the running one. validateManifest() tests field after field and stops at the
 * first violation without telling which it was. The version and digest rules are functions of
 * their own, while the decision about the download address is left to the caller's safeSource. No
 * state is kept between calls apart from the compiled patterns.
 */
#include "application/update_service.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>

namespace sorvani::application {

namespace {

// A whole number inside [minimum, maximum], or -1 for anything else (missing, text, fraction).
qint64 boundedInteger(const QJsonValue& value, qint64 minimum, qint64 maximum) {
    // A number written as text is refused here, not converted.
    if (!value.isDouble())
        return -1;
    const qint64 number = value.toInteger(-1);
    // toInteger answers the default for a fraction or a value beyond 64 bits; a stored -1 is
    // out of every range below anyway.
    return number >= minimum && number <= maximum ? number : -1;
}

// A missing or non-text field reads as an empty string and would equal an empty expectation, which
// is why validateManifest() tests the environment name for emptiness first.
bool exactText(const QJsonObject& object, const char* key, const QString& expected) {
    return object.value(QLatin1String(key)).toString() == expected;
}

bool isoCalendarDate(const QString& text, QDate* date) {
    static const QRegularExpression shape(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
    if (!shape.match(text).hasMatch())
        return false;
    // The shape alone lets 2025-02-30 through; parsing rejects it because that day does not exist.
    const QDate parsed = QDate::fromString(text, Qt::ISODate);
    if (!parsed.isValid() || parsed.toString(Qt::ISODate) != text)
        return false;
    *date = parsed;
    return true;
}

} // namespace

// Takes either letter case. validateManifest() lowers the digest afterwards, as verifyPackage()
// compares it with lower-case text.
bool hashValue(const QByteArray& bytes) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return pattern.match(QString::fromLatin1(bytes)).hasMatch();
}

// Release takes 1.4.0, Test takes 1.4.0-test.2, and any other environment takes 1.4.0-dev.2. The
// suffix is not part of the result, so 1.4.0-test.2 and 1.4.0-test.3 give equal numbers and only
// their builds tell them apart. result may be null and is written only on success.
bool versionValue(const QString& text, RuntimeIdentity::Environment environment,
                  QVersionNumber* result) {
    // Each number is 0 or starts with a nonzero digit, so 1.04.0 is refused and a version has one
    // spelling only.
    static const QString numbers =
        QStringLiteral("^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)");
    static const QRegularExpression release(numbers + QStringLiteral("$"));
    static const QRegularExpression test(numbers + QStringLiteral("-test\\.[1-9][0-9]*$"));
    static const QRegularExpression development(numbers + QStringLiteral("-dev\\.[1-9][0-9]*$"));
    const QRegularExpression& pattern = environment == RuntimeIdentity::Release ? release
                                        : environment == RuntimeIdentity::Test  ? test
                                                                                : development;
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return false;
    qsizetype suffixIndex = 0;
    const QVersionNumber number = QVersionNumber::fromString(text, &suffixIndex);
    if (number.segmentCount() != 3)
        return false;
    // A segment too large for an int would be read as some other number; the parsed prefix must
    // be exactly the three numbers of the text.
    if (number.toString() != match.captured(1) + QLatin1Char('.') + match.captured(2) +
                                 QLatin1Char('.') + match.captured(3))
        return false;
    if (result)
        *result = number;
    return true;
}

std::optional<ManifestOffer> validateManifest(const QByteArray& bytes,
                                              const ManifestContext& context) {
    // Tested before parsing, so oversized input never reaches the JSON parser.
    if (bytes.size() > manifestSizeLimit)
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QString environment = context.identity.environmentName();

    // A missing or non-numeric schemaVersion reads as 0 and is refused like an unknown schema.
    if (object.value(QLatin1String("schemaVersion")).toInt(0) != 1 ||
        !exactText(object, "product", QStringLiteral("Sorvani")) ||
        environment.isEmpty() || !exactText(object, "environment", environment) ||
        !exactText(object, "platform", QStringLiteral("windows")) ||
        !exactText(object, "channel", QStringLiteral("stable")) ||
        !exactText(object, "installationId", QStringLiteral("Sorvani.Windows.") + environment) ||
        !exactText(object, "architecture", QStringLiteral("x64")))
        return std::nullopt;

    ManifestOffer offer;
    // The upper bound is the largest 32-bit int, so the cast below loses nothing.
    const qint64 build = boundedInteger(object.value(QLatin1String("build")), 1, 2147483647);
    if (build < 0)
        return std::nullopt;
    offer.build = int(build);
    offer.size = boundedInteger(object.value(QLatin1String("size")), 1, installerSizeLimit);
    if (offer.size < 0)
        return std::nullopt;
    const QByteArray sha256 = object.value(QLatin1String("sha256")).toString().toLatin1();
    if (!hashValue(sha256))
        return std::nullopt;
    offer.sha256 = sha256.toLower();

    offer.version = object.value(QLatin1String("version")).toString();
    // The running version must pass the same rule, since without its number the offer could not be
    // ordered against it.
    if (offer.version.size() > versionLengthLimit ||
        !versionValue(offer.version, context.identity.environment, &offer.versionNumber) ||
        !versionValue(context.identity.version(), context.identity.environment,
                      &offer.currentVersionNumber))
        return std::nullopt;
    if (!isoCalendarDate(object.value(QLatin1String("releaseDate")).toString(),
                         &offer.releaseDate))
        return std::nullopt;
    // The field must be present as text, but an empty text is accepted.
    const QJsonValue notes = object.value(QLatin1String("notes"));
    if (!notes.isString() || notes.toString().size() > notesLengthLimit)
        return std::nullopt;
    offer.notes = notes.toString();

    const QJsonValue url = object.value(QLatin1String("url"));
    if (!url.isString())
        return std::nullopt;
    const QString urlText = url.toString().trimmed();
    if (urlText.isEmpty())
        return std::nullopt;
    const QUrl reference(urlText, QUrl::StrictMode);
    if (!reference.isValid())
        return std::nullopt;
    // A relative reference such as a bare file name is resolved beside the feed; an absolute one
    // replaces the feed's address.
    offer.url = context.feed.resolved(reference);
    // A reference that leads back to the feed would fetch the manifest as the installer. Without a
    // safeSource function each address is refused, as calling an empty std::function would throw.
    if (offer.url == context.feed || !context.safeSource || !context.safeSource(offer.url))
        return std::nullopt;
    offer.installationId = QStringLiteral("Sorvani.Windows.") + environment;
    return offer;
}

// Against a running 1.4.0 with build 10, an offered 1.3.0 with build 12 or 1.5.0 with build 10 is
// Inconsistent, 1.3.0 with build 9 is NotNewer, and 1.4.0 with build 11 is Newer.
UpdateOrdering orderUpdate(const QVersionNumber& offered, int offeredBuild,
                           const QVersionNumber& current, int currentBuild) {
    const int comparison = QVersionNumber::compare(offered, current);
    if ((comparison < 0 && offeredBuild > currentBuild) ||
        (comparison > 0 && offeredBuild <= currentBuild))
        return UpdateOrdering::Inconsistent;
    // The contradictions are gone by now, so the build alone decides.
    return offeredBuild <= currentBuild ? UpdateOrdering::NotNewer : UpdateOrdering::Newer;
}

} // namespace sorvani::application
