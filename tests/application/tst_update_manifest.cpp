/*
 * Feeds validateManifest with JSON manifests derived from one valid base and checks whether an
 * offer comes back, then checks versionValue and orderUpdate directly. A case takes the base for
 * its environment, has members replaced or removed in manifestBytes, and is judged against the
 * context that contextFor builds for that same environment. In the rules table a row differs from
 * an accepted document in at most one member, so a wrong verdict points at the rule for that
 * member. The tests share no changing state and can run in any order.
 */
#include "application/update_service.h"
#include "testkit/update_fixtures.h"
#include "testkit/fake_update_build.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace sorvani::application;
using namespace sorvani::testing;

namespace {

// Exactly 64 lower-case hex digits. The digest rows depend on that: left(63) is one digit short,
// an appended digit makes 65, and toUpper() changes nothing but the case.
const QString sha = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// The environment's name goes into both "environment" and "installationId", so the two agree in
// the base. A row that replaces just one of them tests the mismatch.
QJsonObject baseManifest(RuntimeIdentity::Environment environment) {
    const QString name = updateIdentity(environment).environmentName();
    QJsonObject object;
    object["schemaVersion"] = 1;
    object["product"] = "Sorvani";
    object["environment"] = name;
    object["platform"] = "windows";
    object["channel"] = "stable";
    object["installationId"] = "Sorvani.Windows." + name;
    object["architecture"] = "x64";
    object["build"] = 68;
    object["size"] = 1024;
    object["sha256"] = sha;
    // The suffix has to fit the environment, because a release manifest with "-test.7" and a test
    // manifest without a suffix are both expected to be refused.
    object["version"] = environment == RuntimeIdentity::Release  ? "1.3.0"
                        : environment == RuntimeIdentity::Test   ? "1.3.0-test.7"
                                                                 : "1.3.0-dev.7";
    object["releaseDate"] = "2026-12-01";
    object["notes"] = "Fixes";
    object["url"] = "/releases/windows/Sorvani-1.3.0.exe";
    return object;
}

// The manifest with the changes applied; a key listed in removed is left out.
QByteArray manifestBytes(RuntimeIdentity::Environment environment, const QByteArray& changes,
                         const QStringList& removed) {
    QJsonObject object = baseManifest(environment);
    // The changes are bare members without braces, for example "build":0, and the braces are added
    // here. An empty array becomes "{}" and leaves the base as it is. Text that does not parse
    // also gives an empty object, so a typo in a row would silently test the unchanged base.
    const QJsonObject changed = QJsonDocument::fromJson("{" + changes + "}").object();
    // An existing key gets the new value in place and an unknown key is added, which is how the
    // "extra" and "padding" members get in.
    for (auto it = changed.begin(); it != changed.end(); ++it)
        object[it.key()] = it.value();
    // Removal comes last, so a key that is both changed and removed ends up absent.
    for (const QString& key : removed)
        object.remove(key);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The environment must be the one the manifest was built for, or the identity members no longer
// match. The feed and the source check stay those of production even for a test manifest, so its
// address is judged against the same host.
ManifestContext contextFor(RuntimeIdentity::Environment environment) {
    ManifestContext context;
    context.identity = updateIdentity(environment);
    context.feed = QUrl(productionFeedText);
    // The lambda captures nothing, so it stays valid after this function has returned the context.
    context.safeSource = [](const QUrl& url) {
        return safeUpdateSource(productionConfiguration(), url);
    };
    return context;
}

} // namespace

// Lets QtTest keep an UpdateOrdering in a table column and fetch it again. The macro has to stand
// at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(UpdateOrdering)

class UpdateManifestTest : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this before rules() because of the _data suffix. Values are streamed by
    // position, so every row must follow the order of the addColumn calls. The environment travels
    // as an int and is cast back in rules().
    void rules_data() {
        QTest::addColumn<int>("environment");
        QTest::addColumn<QByteArray>("changes"); // JSON members that replace the base's
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<bool>("accepted");
        const int release = RuntimeIdentity::Release;
        const int test = RuntimeIdentity::Test;
        const QStringList none;
        QTest::newRow("base") << release << QByteArray() << none << true;
        QTest::newRow("test base") << test << QByteArray() << none << true;
        QTest::newRow("extra key ignored") << release << QByteArray("\"extra\":[1]") << none << true;
        QTest::newRow("schema 2") << release << QByteArray("\"schemaVersion\":2") << none << false;
        // A number in quotes is not converted: the right value with the wrong JSON type is refused
        // here, as it is for the build below.
        QTest::newRow("schema as text") << release << QByteArray("\"schemaVersion\":\"1\"") << none << false;
        QTest::newRow("schema missing") << release << QByteArray() << QStringList{"schemaVersion"} << false;
        QTest::newRow("product case") << release << QByteArray("\"product\":\"sorvani\"") << none << false;
        QTest::newRow("product a number") << release << QByteArray("\"product\":1") << none << false;
        QTest::newRow("environment other") << release << QByteArray("\"environment\":\"test\"") << none << false;
        QTest::newRow("platform") << release << QByteArray("\"platform\":\"linux\"") << none << false;
        QTest::newRow("channel") << release << QByteArray("\"channel\":\"beta\"") << none << false;
        QTest::newRow("installation id") << release << QByteArray("\"installationId\":\"Sorvani.Windows.test\"") << none << false;
        QTest::newRow("architecture") << release << QByteArray("\"architecture\":\"arm64\"") << none << false;
        // JSON numbers arrive as doubles, so a fraction has to be refused and not cut down to 67.
        QTest::newRow("build 67.5") << release << QByteArray("\"build\":67.5") << none << false;
        QTest::newRow("build 0") << release << QByteArray("\"build\":0") << none << false;
        QTest::newRow("build 1") << release << QByteArray("\"build\":1") << none << true;
        // The largest signed 32-bit value. The rows test both ends of the range 1 to 2147483647
        // and the first value outside each.
        QTest::newRow("build 2147483647") << release << QByteArray("\"build\":2147483647") << none << true;
        QTest::newRow("build 2147483648") << release << QByteArray("\"build\":2147483648") << none << false;
        QTest::newRow("build as text") << release << QByteArray("\"build\":\"68\"") << none << false;
        QTest::newRow("build missing") << release << QByteArray() << QStringList{"build"} << false;
        QTest::newRow("size 0") << release << QByteArray("\"size\":0") << none << false;
        QTest::newRow("size 1") << release << QByteArray("\"size\":1") << none << true;
        // 256 * 1024 * 1024 bytes, the largest size still accepted; one byte more is refused.
        QTest::newRow("size 268435456") << release << QByteArray("\"size\":268435456") << none << true;
        QTest::newRow("size 268435457") << release << QByteArray("\"size\":268435457") << none << false;
        QTest::newRow("size negative") << release << QByteArray("\"size\":-1") << none << false;
        // Fits a double but no integer type, so the range has to be checked before any conversion:
        // in C++ an out-of-range conversion from double to integer is undefined.
        QTest::newRow("size huge") << release << QByteArray("\"size\":1e300") << none << false;
        QTest::newRow("sha 63 digits") << release << "\"sha256\":\"" + sha.left(63).toLatin1() + "\"" << none << false;
        QTest::newRow("sha 65 digits") << release << "\"sha256\":\"" + sha.toLatin1() + "0\"" << none << false;
        QTest::newRow("sha upper case") << release << "\"sha256\":\"" + sha.toUpper().toLatin1() + "\"" << none << true;
        // Has the right length of 64 but one character outside the hex digits, so a length check
        // alone would let it through.
        QTest::newRow("sha not hex") << release << "\"sha256\":\"" + sha.left(63).toLatin1() + "g\"" << none << false;
        QTest::newRow("version 65 characters") << release << "\"version\":\"1.3." + QByteArray(60, '1') + "\"" << none << false;
        QTest::newRow("version two parts") << release << QByteArray("\"version\":\"1.3\"") << none << false;
        QTest::newRow("version leading zero") << release << QByteArray("\"version\":\"1.03.0\"") << none << false;
        // 4294967297 is 2^32 + 1 and would wrap to 1 in 32 bits. It must be refused, not read as
        // version 1.0.0.
        QTest::newRow("version beyond int") << release << QByteArray("\"version\":\"4294967297.0.0\"") << none << false;
        QTest::newRow("test suffix in release") << release << QByteArray("\"version\":\"1.3.0-test.7\"") << none << false;
        QTest::newRow("release version in test") << test << QByteArray("\"version\":\"1.3.0\"") << none << false;
        // The counter in the suffix starts at 1.
        QTest::newRow("test suffix 0") << test << QByteArray("\"version\":\"1.3.0-test.0\"") << none << false;
        QTest::newRow("dev suffix in test") << test << QByteArray("\"version\":\"1.3.0-dev.7\"") << none << false;
        QTest::newRow("date without zeros") << release << QByteArray("\"releaseDate\":\"2026-3-5\"") << none << false;
        QTest::newRow("date with zeros") << release << QByteArray("\"releaseDate\":\"2026-03-05\"") << none << true;
        // Has the right shape but names no day of the calendar, so matching the pattern of digits
        // is not enough.
        QTest::newRow("date 2026-02-30") << release << QByteArray("\"releaseDate\":\"2026-02-30\"") << none << false;
        QTest::newRow("date with time") << release << QByteArray("\"releaseDate\":\"2026-03-05T00:00\"") << none << false;
        QTest::newRow("date missing") << release << QByteArray() << QStringList{"releaseDate"} << false;
        QTest::newRow("notes missing") << release << QByteArray() << QStringList{"notes"} << false;
        // Notes may be empty but not absent, as the row before shows. The length limit of 16000 is
        // inclusive.
        QTest::newRow("notes empty") << release << QByteArray("\"notes\":\"\"") << none << true;
        QTest::newRow("notes 16000") << release << "\"notes\":\"" + QByteArray(16000, 'n') + "\"" << none << true;
        QTest::newRow("notes 16001") << release << "\"notes\":\"" + QByteArray(16001, 'n') + "\"" << none << false;
        QTest::newRow("notes a number") << release << QByteArray("\"notes\":5") << none << false;
        // Relative addresses are resolved against the feed. The three steps up lead to the root of
        // the host, as the expected address in acceptedOfferHoldsTheManifestValues shows.
        QTest::newRow("url relative") << release << QByteArray("\"url\":\"../../../releases/windows/a.exe\"") << none << true;
        QTest::newRow("url absolute") << release << QByteArray("\"url\":\"https://updates.sorvani.test/releases/windows/a.exe\"") << none << true;
        // Blanks around the address are tolerated; an address of nothing but blanks is not.
        QTest::newRow("url padded") << release << QByteArray("\"url\":\"  /releases/windows/a.exe \"") << none << true;
        QTest::newRow("url blank") << release << QByteArray("\"url\":\"   \"") << none << false;
        QTest::newRow("url equal to the feed") << release << "\"url\":\"" + productionFeedText.toLatin1() + "\"" << none << false;
        // The text differs from the feed's address, but the resolved address is the same, so the
        // manifest cannot offer itself as the installer in either spelling.
        QTest::newRow("url resolving to the feed") << release << QByteArray("\"url\":\"x64.json\"") << none << false;
        // This row and the next two differ from the accepted absolute address in one part each:
        // host, scheme, then folder.
        QTest::newRow("url off host") << release << QByteArray("\"url\":\"https://cdn.sorvani.test/releases/windows/a.exe\"") << none << false;
        QTest::newRow("url http") << release << QByteArray("\"url\":\"http://updates.sorvani.test/releases/windows/a.exe\"") << none << false;
        QTest::newRow("url outside releases") << release << QByteArray("\"url\":\"/downloads/a.exe\"") << none << false;
        // QUrl's tolerant mode would turn the raw space into %20 and accept the address, so this
        // row holds only with strict parsing.
        QTest::newRow("url strict parse error") << release << QByteArray("\"url\":\"/releases/windows/a b.exe\"") << none << false;
        QTest::newRow("url a number") << release << QByteArray("\"url\":5") << none << false;
    }
    void rules() {
        QFETCH(int, environment);
        QFETCH(QByteArray, changes);
        QFETCH(QStringList, removed);
        QFETCH(bool, accepted);
        const auto env = RuntimeIdentity::Environment(environment);
        const std::optional<ManifestOffer> offer =
            validateManifest(manifestBytes(env, changes, removed), contextFor(env));
        // Checks just whether there is an offer, not why one was refused. The values inside an
        // offer are compared in acceptedOfferHoldsTheManifestValues.
        QCOMPARE(offer.has_value(), accepted);
    }

    void documentShape_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("array") << QByteArray("[]");
        QTest::newRow("broken") << QByteArray("{\"schemaVersion\":1");
        // The padding alone fills 65536 bytes, so the whole document is larger. An unknown key is
        // harmless in a small manifest, which leaves the size as the reason for the refusal.
        QTest::newRow("over 65536 bytes")
            << manifestBytes(RuntimeIdentity::Release, "\"padding\":\"" + QByteArray(65536, 'p') + "\"", {});
    }
    void documentShape() {
        QFETCH(QByteArray, bytes);
        QVERIFY(!validateManifest(bytes, contextFor(RuntimeIdentity::Release)));
    }

    // The digest goes in as upper case and must come out as lower case, and the relative address
    // must come out absolute. The test environment shows that the version text keeps its suffix
    // while the number drops it.
    void acceptedOfferHoldsTheManifestValues() {
        const QByteArray bytes =
            manifestBytes(RuntimeIdentity::Test,
                          "\"sha256\":\"" + sha.toUpper().toLatin1() +
                              "\",\"url\":\"../../../releases/windows/Sorvani-1.3.0.exe\"",
                          {});
        const std::optional<ManifestOffer> offer =
            validateManifest(bytes, contextFor(RuntimeIdentity::Test));
        QVERIFY(offer);
        QCOMPARE(offer->version, QStringLiteral("1.3.0-test.7"));
        QCOMPARE(offer->versionNumber, QVersionNumber(1, 3, 0));
        // No manifest member holds 1.2.0; this is the running version, taken from the identity in
        // the context.
        QCOMPARE(offer->currentVersionNumber, QVersionNumber(1, 2, 0));
        QCOMPARE(offer->sha256, sha.toLatin1());
        QCOMPARE(offer->size, 1024);
        QCOMPARE(offer->build, 68);
        QCOMPARE(offer->releaseDate, QDate(2026, 12, 1));
        QCOMPARE(offer->notes, QStringLiteral("Fixes"));
        QCOMPARE(offer->installationId, QStringLiteral("Sorvani.Windows.test"));
        QCOMPARE(offer->url,
                 QUrl("https://updates.sorvani.test/releases/windows/Sorvani-1.3.0.exe"));
    }

    // Both counters, 1 and 999, give the same 1.3.0, so two test versions cannot be told apart by
    // number. Between them the build decides, as in the "equal, higher build" row of
    // ordering_data.
    void testVersionsCompareWithoutTheirSuffix() {
        QVersionNumber number;
        QVERIFY(versionValue("1.3.0-test.1", RuntimeIdentity::Test, &number));
        QCOMPARE(number, QVersionNumber(1, 3, 0));
        QVERIFY(versionValue("1.3.0-test.999", RuntimeIdentity::Test, &number));
        QCOMPARE(number, QVersionNumber(1, 3, 0));
        QVERIFY(versionValue("0.0.0-dev.3", RuntimeIdentity::Development, &number));
        QVERIFY(!versionValue("1.2.0-dev.0", RuntimeIdentity::Development, &number));
    }

    // The installed side is fixed at 1.2.0 with build 67. An offer is newer when its build is
    // higher and its version is not lower. Version and build that point in different directions
    // are inconsistent: 1.3.0 with build 67, or 1.1.9 with build 68. The remaining pairs are
    // simply not newer.
    void ordering_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("build");
        QTest::addColumn<UpdateOrdering>("ordering");
        QTest::newRow("higher, higher build") << "1.3.0" << 68 << UpdateOrdering::Newer;
        QTest::newRow("higher, same build") << "1.3.0" << 67 << UpdateOrdering::Inconsistent;
        QTest::newRow("higher, lower build") << "1.2.1" << 10 << UpdateOrdering::Inconsistent;
        QTest::newRow("equal, higher build") << "1.2.0" << 68 << UpdateOrdering::Newer;
        QTest::newRow("equal, same build") << "1.2.0" << 67 << UpdateOrdering::NotNewer;
        QTest::newRow("equal, lower build") << "1.2.0" << 66 << UpdateOrdering::NotNewer;
        QTest::newRow("lower, higher build") << "1.1.9" << 68 << UpdateOrdering::Inconsistent;
        QTest::newRow("lower, same build") << "1.1.9" << 67 << UpdateOrdering::NotNewer;
        QTest::newRow("lower, lower build") << "0.9.0" << 1 << UpdateOrdering::NotNewer;
    }
    void ordering() {
        QFETCH(QString, version);
        QFETCH(int, build);
        QFETCH(UpdateOrdering, ordering);
        QCOMPARE(orderUpdate(QVersionNumber::fromString(version), build, QVersionNumber(1, 2, 0),
                             67),
                 ordering);
    }
};

// The tests need no window, so a core application is enough. The .moc include must follow the
// class, because its Q_OBJECT stands in a source file and not in a header.
QTEST_GUILESS_MAIN(UpdateManifestTest)
#include "tst_update_manifest.moc"
