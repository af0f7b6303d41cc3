// Feeds arbitrary bytes to the manifest rules and checks that every offer they accept keeps them.

#include "application/update_service.h"
#include "testkit/fake_update_build.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace sorvani::application;

namespace {

// Serves both as the feed given to the validator and as the host that accepted installer links are
// compared with.
const QUrl feed(QStringLiteral("https://updates.sorvani.test/updates/windows/stable/x64.json"));

UpdateConfiguration configuration() {
    UpdateConfiguration result;
    result.identity.environment = RuntimeIdentity::Release;
    result.identity.buildNumber = sorvani::testing::fakeBuildNumber;
    result.feed = feed;
    result.trust = UpdateTrustModes::OfficialIntegrity;
    return result;
}

[[noreturn]] void broken(const char* rule) {
    std::fprintf(stderr, "accepted offer breaks: %s\n", rule);
    std::abort();
}

void require(bool holds, const char* rule) {
    if (!holds)
        broken(rule);
}

// Parses the bytes a second time and compares each field with the offer, so a value the validator
// altered or made up shows as a mismatch.
void checkOffer(const QByteArray& bytes, const ManifestOffer& offer,
                RuntimeIdentity::Environment environment) {
    static const QRegularExpression lowerHex(QStringLiteral("^[0-9a-f]{64}$"));
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    require(bytes.size() <= manifestSizeLimit, "manifest size");
    require(object.value("schemaVersion").toInt() == 1, "schemaVersion");
    // JSON numbers are read as doubles, so the comparison is too: 3.5 in the manifest cannot pass
    // as build 3. A missing field reads as 0 and fails against a build of at least 1.
    require(offer.build >= 1 && double(offer.build) == object.value("build").toDouble(), "build");
    require(offer.size >= 1 && offer.size <= installerSizeLimit &&
                double(offer.size) == object.value("size").toDouble(),
            "size");
    // The manifest may spell the digest in capitals, but the offer must carry it in lower case.
    require(lowerHex.match(QString::fromLatin1(offer.sha256)).hasMatch() &&
                offer.sha256 == object.value("sha256").toString().toLower().toLatin1(),
            "sha256");
    QVersionNumber number;
    // The order matters: versionValue fills number before it is compared. Three segments means a
    // form such as 1.3.0.
    require(offer.version == object.value("version").toString() &&
                offer.version.size() <= versionLengthLimit &&
                versionValue(offer.version, environment, &number) &&
                number == offer.versionNumber && number.segmentCount() == 3,
            "version");
    // The date must write back to the very text it came from, so a loose spelling that was merely
    // understood fails.
    require(offer.releaseDate.isValid() &&
                offer.releaseDate.toString(Qt::ISODate) == object.value("releaseDate").toString(),
            "releaseDate");
    require(object.value("notes").isString() && offer.notes == object.value("notes").toString() &&
                offer.notes.size() <= notesLengthLimit,
            "notes");
    // The prefix checked below is 16 characters long, so Sorvani.Windows.release leaves release.
    const QString environmentName = offer.installationId.mid(16);
    require(offer.installationId.startsWith(QStringLiteral("Sorvani.Windows.")) &&
                object.value("environment").toString() == environmentName,
            "installationId");
    // Decoded first, so that %2e%2e and %5C are seen below as dots and a backslash.
    const QString path = offer.url.path(QUrl::FullyDecoded);
    // port(443) returns 443 when the link names no port, so both an absent port and an explicit
    // 443 pass.
    require(offer.url != feed && offer.url.scheme() == QLatin1String("https") &&
                offer.url.host().compare(feed.host(), Qt::CaseInsensitive) == 0 &&
                offer.url.port(443) == 443 && !offer.url.hasQuery() && !offer.url.hasFragment() &&
                offer.url.userInfo().isEmpty(),
            "url origin");
    // The path is compared segment by segment: a..b.exe is a legal name, while a segment that is
    // just two dots is not.
    require(path.startsWith(QStringLiteral("/releases/windows/")) &&
                path.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive) &&
                !path.contains(QLatin1Char('\\')) &&
                !path.split(QLatin1Char('/')).contains(QStringLiteral("..")),
            "url path");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const sorvani::testing::ScopedUpdateBuild build(sorvani::testing::releaseUpdateBuild());
    static const UpdateConfiguration production = configuration();
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // The same bytes are tried under both environments, since the version and environment rules
    // depend on it.
    for (const auto environment : {RuntimeIdentity::Release, RuntimeIdentity::Test}) {
        ManifestContext context;
        context.identity = production.identity;
        context.identity.environment = environment;
        context.feed = feed;
        // The source rule keeps the release configuration even while the context is Test. The
        // lambda needs no capture because production is static.
        context.safeSource = [](const QUrl& url) { return safeUpdateSource(production, url); };
        if (const std::optional<ManifestOffer> offer = validateManifest(bytes, context))
            checkOffer(bytes, *offer, environment);
    }
    return 0;
}
