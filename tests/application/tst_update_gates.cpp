/*
 * Checks the yes-or-no decisions that come before any update work: whether the production, store
 * or test road is open, and whether a given URL may serve as a source. No request is made; a test
 * puts a compiled build in force, fills an UpdateConfiguration and asks a service built from it.
 * The answers depend on both sides together, so the tables start from an accepted combination and
 * then spoil one value per row. The last test covers strictChild, the path comparison for files
 * inside a folder, directly on real folders.
 */
#include "application/update_service.h"
#include "testkit/update_fixtures.h"
#include "testkit/fake_update_build.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace sorvani::application;
using namespace sorvani::testing;

namespace {

// Lets the data tables name a build by text. Names not handled here, "release" among them, end up
// with the plain release build, and two of the names change a single field of it.
sorvani::platform::UpdateBuild buildNamed(const QString& name) {
    if (name == QLatin1String("development"))
        return developmentUpdateBuild();
    if (name == QLatin1String("test"))
        return testUpdateBuild();
    if (name == QLatin1String("store"))
        return storeUpdateBuild();
    sorvani::platform::UpdateBuild build = releaseUpdateBuild();
    if (name == QLatin1String("release-68"))
        build.buildNumber = 68;
    if (name == QLatin1String("no-host"))
        build.downloadHost.clear();
    return build;
}

// Four groups of 16 characters in mixed letter case, so the pinned rows also show that capitals
// count as hex digits.
const QByteArray digits64 =
    QByteArrayLiteral("0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF");

// Creates an empty file, or empties an existing one. A failed check marks the test as failed but
// returns only from this helper, not from its caller.
void touch(const QString& path) {
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
}

} // namespace

class UpdateGatesTest : public QObject {
    Q_OBJECT

private slots:
    void freshServiceIsIdle() {
        ScopedUpdateBuild build(releaseUpdateBuild());
        UpdateService service(productionConfiguration());
        QCOMPARE(service.state, UpdateState());
        // Comparing with a default state alone would pass whatever the defaults are, so the
        // important ones are also spelled out. Progress starts at -1, not at 0.
        QCOMPARE(service.state.stage, UpdateStages::Idle);
        QCOMPARE(service.state.progress, -1);
        QVERIFY(!service.state.releaseDate.isValid());
        QVERIFY(!service.busy);
    }

    void stateEqualityComparesEveryField() {
        UpdateState changed;
        QCOMPARE(changed, UpdateState());
        changed.reserved = 1;
        QVERIFY(changed != UpdateState());
        // Starting afresh makes sure that the next difference comes from store alone and not from
        // the field changed before. Whole states are compared elsewhere to show that a refused
        // call changed nothing, which only works if such differences count.
        changed = UpdateState();
        changed.store = true;
        QVERIFY(changed != UpdateState());
    }

    void productionConfigurationFollowsTheBuild_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("trustName");
        QTest::addColumn<QString>("feed");
        QTest::addColumn<int>("trust");
        QTest::newRow("official") << "updates.sorvani.test" << "official-integrity"
                                  << productionFeedText << 1;
        QTest::newRow("pinned") << "updates.sorvani.test" << "pinned-publisher"
                                << productionFeedText << 2;
        // The trust name is matched with its letter case: the same word with capitals gives 0, no
        // trust, and not an error.
        QTest::newRow("unknown name") << "updates.sorvani.test" << "Official-Integrity"
                                      << productionFeedText << 0;
        // The host is put into the address as it is, so an empty one leaves three slashes. Trust
        // is still read from its own name and stays 1.
        QTest::newRow("no host") << "" << "official-integrity"
                                 << "https:///updates/windows/stable/x64.json" << 1;
    }
    void productionConfigurationFollowsTheBuild() {
        QFETCH(QString, host);
        QFETCH(QString, trustName);
        QFETCH(QString, feed);
        QFETCH(int, trust);
        sorvani::platform::UpdateBuild build = releaseUpdateBuild();
        build.downloadHost = host;
        build.trustModeName = trustName;
        // Must be alive when productionUpdateConfiguration runs, because the host and the trust
        // mode come from the build in force.
        ScopedUpdateBuild scoped(build);
        const UpdateConfiguration configuration = productionUpdateConfiguration();
        QCOMPARE(configuration.feed.toString(), feed);
        QCOMPARE(configuration.trust, trust);
        // Holds for the pinned row as well: the configuration says trust 2 but names no publisher,
        // a combination that the gates table refuses in its row "pinned, none".
        QVERIFY(configuration.publisher.isEmpty());
        QVERIFY(configuration.testSourceDirectory.isEmpty());
        QVERIFY(!configuration.microsoftStore);
        // Without a host there is no update road, whatever else holds.
        if (host.isEmpty()) {
            UpdateConfiguration withIdentity = configuration;
            // Filled in so that the refusal cannot be put down to a missing identity.
            withIdentity.identity = updateIdentity();
            QVERIFY(!productionUpdatesEnabled(withIdentity));
        }
    }

    // The environment is 0 for development, 1 for test and 2 for release; the distribution is 0
    // for direct and 1 for store. The build column picks what is compiled in, while the other
    // inputs are what the configuration claims. The two last columns are the expected answers, and
    // no row expects both to be true.
    void gates_data() {
        QTest::addColumn<QString>("build");
        QTest::addColumn<QString>("feed");
        QTest::addColumn<int>("trust");
        QTest::addColumn<QByteArray>("publisher");
        QTest::addColumn<int>("environment");
        QTest::addColumn<int>("buildNumber");
        QTest::addColumn<int>("distribution");
        QTest::addColumn<bool>("microsoftStore");
        QTest::addColumn<QString>("testSourceDirectory");
        QTest::addColumn<bool>("production");
        QTest::addColumn<bool>("store");

        const QString feed = productionFeedText;
        // The accepted pattern for direct updates: release build and environment, official trust,
        // build 67 on both sides, no store and no test source. The production rows below depart
        // from it.
        QTest::newRow("production") << "release" << feed << 1 << QByteArray() << 2 << 67 << 0
                                    << false << "" << true << false;
        // Host names do not depend on letter case, and QUrl lowers them when it parses the
        // address.
        QTest::newRow("host in capitals")
            << "release" << "https://UPDATES.sorvani.test/updates/windows/stable/x64.json" << 1
            << QByteArray() << 2 << 67 << 0 << false << "" << true << false;
        // 443 is the default port of https, so naming it changes nothing; 8443 further down does.
        QTest::newRow("explicit port 443")
            << "release" << "https://updates.sorvani.test:443/updates/windows/stable/x64.json"
            << 1 << QByteArray() << 2 << 67 << 0 << false << "" << true << false;
        QTest::newRow("changed path")
            << "release" << "https://updates.sorvani.test/updates/windows/beta/x64.json" << 1
            << QByteArray() << 2 << 67 << 0 << false << "" << false << false;
        // %2E is just another spelling of the dot, so the decoded path is the same as the expected
        // one.
        QTest::newRow("encoded path")
            << "release" << "https://updates.sorvani.test/updates/windows/stable/x64%2Ejson"
            << 1 << QByteArray() << 2 << 67 << 0 << false << "" << true << false;
        QTest::newRow("query") << "release" << feed + "?x=1" << 1 << QByteArray() << 2 << 67
                               << 0 << false << "" << false << false;
        // A bare question mark already counts as a query, although there is nothing behind it.
        QTest::newRow("empty query") << "release" << feed + "?" << 1 << QByteArray() << 2 << 67
                                     << 0 << false << "" << false << false;
        QTest::newRow("fragment") << "release" << feed + "#a" << 1 << QByteArray() << 2 << 67
                                  << 0 << false << "" << false << false;
        QTest::newRow("port 8443")
            << "release" << "https://updates.sorvani.test:8443/updates/windows/stable/x64.json"
            << 1 << QByteArray() << 2 << 67 << 0 << false << "" << false << false;
        QTest::newRow("http")
            << "release" << "http://updates.sorvani.test/updates/windows/stable/x64.json" << 1
            << QByteArray() << 2 << 67 << 0 << false << "" << false << false;
        // The host is right, but a user name in front of it is enough for a refusal.
        QTest::newRow("user info")
            << "release" << "https://a@updates.sorvani.test/updates/windows/stable/x64.json"
            << 1 << QByteArray() << 2 << 67 << 0 << false << "" << false << false;
        QTest::newRow("other host")
            << "release" << "https://updates.sorvani.example/updates/windows/stable/x64.json"
            << 1 << QByteArray() << 2 << 67 << 0 << false << "" << false << false;
        // The feed text is the correct one; what is missing is a host in the build to hold it
        // against.
        QTest::newRow("no download host") << "no-host" << feed << 1 << QByteArray() << 2 << 67
                                          << 0 << false << "" << false << false;
        // Only 1 and 2 open the production road. Both no trust and the number 3, beyond the known
        // modes, close it.
        QTest::newRow("trust 0") << "release" << feed << 0 << QByteArray() << 2 << 67 << 0
                                 << false << "" << false << false;
        QTest::newRow("trust 3") << "release" << feed << 3 << QByteArray() << 2 << 67 << 0
                                 << false << "" << false << false;
        // Trust 2 needs a publisher of exactly 64 hex digits. The next three rows miss that by
        // length, by one character and by having none.
        QTest::newRow("pinned, 64 digits") << "release" << feed << 2 << digits64 << 2 << 67
                                           << 0 << false << "" << true << false;
        QTest::newRow("pinned, 63 digits") << "release" << feed << 2 << digits64.left(63) << 2
                                           << 67 << 0 << false << "" << false << false;
        // Replacing one character keeps the length at 64, so only the test for hex digits can
        // refuse it.
        QTest::newRow("pinned, not hex") << "release" << feed << 2
                                         << QByteArray(digits64).replace(0, 1, "g") << 2 << 67
                                         << 0 << false << "" << false << false;
        QTest::newRow("pinned, none") << "release" << feed << 2 << QByteArray() << 2 << 67 << 0
                                      << false << "" << false << false;
        // A test source closes the production road even when everything else fits, so the two
        // cannot be open together.
        QTest::newRow("test source set") << "release" << feed << 1 << QByteArray() << 2 << 67
                                         << 0 << false << "/tmp" << false << false;
        // The configured environment and the compiled build must both be release. This row spoils
        // the first, the next one the second.
        QTest::newRow("configured test") << "release" << feed << 1 << QByteArray() << 1 << 67
                                         << 0 << false << "" << false << false;
        QTest::newRow("compiled development") << "development" << feed << 1 << QByteArray() << 2
                                              << 67 << 0 << false << "" << false << false;
        // The configured build number has to equal the compiled one. Here 67 meets 68, and a newer
        // compiled build is no excuse.
        QTest::newRow("other build number") << "release-68" << feed << 1 << QByteArray() << 2
                                            << 67 << 0 << false << "" << false << false;
        QTest::newRow("store identity") << "release" << feed << 1 << QByteArray() << 2 << 67
                                        << 1 << false << "" << false << false;
        // The accepted pattern for the store: store build, store identity, the store flag and
        // trust 0. It opens the store road only.
        QTest::newRow("store") << "store" << feed << 0 << QByteArray() << 2 << 67 << 1 << true
                               << "" << false << true;
        // The store road wants no trust mode of its own, the reverse of production, which needs
        // one.
        QTest::newRow("store, trust 1") << "store" << feed << 1 << QByteArray() << 2 << 67 << 1
                                        << true << "" << false << false;
        // Identity, flag and compiled build must all say store. This row and the next two each
        // leave one of them out.
        QTest::newRow("store, direct identity") << "store" << feed << 0 << QByteArray() << 2
                                                << 67 << 0 << true << "" << false << false;
        QTest::newRow("store, not configured") << "store" << feed << 0 << QByteArray() << 2 << 67
                                               << 1 << false << "" << false << false;
        QTest::newRow("store flag, direct build") << "release" << feed << 0 << QByteArray() << 2
                                                  << 67 << 1 << true << "" << false << false;
        QTest::newRow("store, test environment") << "store" << feed << 0 << QByteArray() << 1
                                                 << 67 << 1 << true << "" << false << false;
        // The build number must agree here as well: 66 is configured against the compiled 67.
        QTest::newRow("store, other build") << "store" << feed << 0 << QByteArray() << 2 << 66
                                            << 1 << true << "" << false << false;
        QTest::newRow("store, test source") << "store" << feed << 0 << QByteArray() << 2 << 67
                                            << 1 << true << "/tmp" << false << false;
    }
    void gates() {
        QFETCH(QString, build);
        QFETCH(QString, feed);
        QFETCH(int, trust);
        QFETCH(QByteArray, publisher);
        QFETCH(int, environment);
        QFETCH(int, buildNumber);
        QFETCH(int, distribution);
        QFETCH(bool, microsoftStore);
        QFETCH(QString, testSourceDirectory);
        QFETCH(bool, production);
        QFETCH(bool, store);
        // Comes before the identity and the service, so that whatever they read from the build is
        // the row's choice.
        ScopedUpdateBuild scoped(buildNamed(build));
        UpdateConfiguration configuration;
        configuration.identity = updateIdentity(RuntimeIdentity::Environment(environment),
                                                buildNumber);
        // Set separately, because updateIdentity is given only the environment and the build
        // number here.
        configuration.identity.distribution = RuntimeIdentity::Distribution(distribution);
        configuration.feed = QUrl(feed);
        configuration.trust = trust;
        configuration.publisher = publisher;
        configuration.microsoftStore = microsoftStore;
        configuration.testSourceDirectory = testSourceDirectory;
        const UpdateService service(configuration);
        QCOMPARE(service.productionEnabled(), production);
        // Follows production in each row. Even where the store road is open, updatesEnabled is
        // expected to be false.
        QCOMPARE(service.updatesEnabled(), production);
        QCOMPARE(service.storeEnabled(), store);
    }

    void productionSafeSource_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("safe");
        const QString base = QStringLiteral("https://updates.sorvani.test");
        // The feed is a source of its own, accepted although it is neither below the releases
        // folder nor an exe.
        QTest::newRow("the feed") << productionFeedText << true;
        QTest::newRow("installer") << base + "/releases/windows/Sorvani-1.3.0.exe" << true;
        // The extension may be in capitals, while the folder names may not, as the row "Releases"
        // shows.
        QTest::newRow("upper-case EXE") << base + "/releases/windows/Sorvani-1.3.0.EXE" << true;
        QTest::newRow("nested folder") << base + "/releases/windows/1.3.0/setup.exe" << true;
        QTest::newRow("host in capitals")
            << "https://UPDATES.SORVANI.TEST/releases/windows/a.exe" << true;
        // Would lead to /releases/a.exe, outside the windows folder. QUrl keeps such segments when
        // it parses, so the check gets to see them.
        QTest::newRow("dot-dot segment") << base + "/releases/windows/../a.exe" << false;
        // The same step upwards written in percent code; it must be judged after decoding.
        QTest::newRow("encoded dot-dot") << base + "/releases/windows/%2E%2E/a.exe" << false;
        // %5C is a backslash, which Windows takes for a folder separator.
        QTest::newRow("encoded backslash") << base + "/releases/windows/a%5Cb.exe" << false;
        // Begins with the text of the permitted folder but is another one, so the comparison has
        // to include the slash after "windows".
        QTest::newRow("windowsx") << base + "/releases/windowsx/a.exe" << false;
        QTest::newRow("Releases") << base + "/Releases/windows/a.exe" << false;
        QTest::newRow("not an exe") << base + "/releases/windows/a.msi" << false;
        QTest::newRow("other port") << base + ":8443/releases/windows/a.exe" << false;
        QTest::newRow("query") << base + "/releases/windows/a.exe?x" << false;
        QTest::newRow("fragment") << base + "/releases/windows/a.exe#x" << false;
        QTest::newRow("user info") << "https://u@updates.sorvani.test/releases/windows/a.exe"
                                   << false;
        QTest::newRow("http") << "http://updates.sorvani.test/releases/windows/a.exe" << false;
        QTest::newRow("other host") << "https://cdn.sorvani.test/releases/windows/a.exe"
                                    << false;
        // The path would fit, but the production road takes https only.
        QTest::newRow("local file") << "file:///releases/windows/a.exe" << false;
    }
    void productionSafeSource() {
        QFETCH(QString, url);
        QFETCH(bool, safe);
        ScopedUpdateBuild scoped(releaseUpdateBuild());
        const UpdateService service(productionConfiguration());
        QCOMPARE(service.safeSource(QUrl(url)), safe);
        UpdateConfiguration closed = productionConfiguration();
        // With the production road closed, the addresses that were accepted above are refused as
        // well: safeSource depends on the gate and not on the URL alone.
        closed.trust = UpdateTrustModes::None;
        QVERIFY(!UpdateService(closed).safeSource(QUrl(url)));
    }

    // The test road needs several things at once: a compiled build and an environment other than
    // release, Qt's test mode, an existing absolute folder and a local feed. The first two rows
    // have them all, and each later row lacks one.
    void testRoad_data() {
        QTest::addColumn<QString>("build");
        QTest::addColumn<int>("environment");
        QTest::addColumn<bool>("testMode");
        QTest::addColumn<QString>("directory"); // below the fixture folder; "/" keeps it absolute
        QTest::addColumn<QString>("feed");      // below the fixture folder
        QTest::addColumn<bool>("testSource");
        QTest::newRow("development") << "development" << 0 << true << "src" << "src/feed.json"
                                     << true;
        QTest::newRow("test") << "test" << 1 << true << "src" << "src/feed.json" << true;
        // Compiled release with a development environment; two rows on it is the other way round.
        // Either one alone closes the road.
        QTest::newRow("compiled release") << "release" << 0 << true << "src" << "src/feed.json"
                                          << false;
        QTest::newRow("configured release") << "development" << 2 << true << "src"
                                            << "src/feed.json" << false;
        QTest::newRow("test mode off") << "development" << 0 << false << "src" << "src/feed.json"
                                       << false;
        QTest::newRow("missing folder") << "development" << 0 << true << "none"
                                        << "src/feed.json" << false;
        // The marker is cut off in the test, leaving "src", which names no absolute place.
        QTest::newRow("relative folder") << "development" << 0 << true << "relative:src"
                                         << "src/feed.json" << false;
        QTest::newRow("web feed") << "development" << 0 << true << "src" << "web" << false;
    }
    void testRoad() {
        QFETCH(QString, build);
        QFETCH(int, environment);
        QFETCH(bool, testMode);
        QFETCH(QString, directory);
        QFETCH(QString, feed);
        QFETCH(bool, testSource);
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkpath("src"));
        // Exists in each row, so a refusal does not come from a missing feed file.
        touch(root.filePath("src/feed.json"));
        ScopedUpdateBuild scoped(buildNamed(build));
        QStandardPaths::setTestModeEnabled(testMode);
        UpdateConfiguration configuration;
        configuration.identity = updateIdentity(RuntimeIdentity::Environment(environment));
        // The marker has nine characters, so mid(9) turns "relative:src" into "src". Other values
        // are placed below the fixture folder, as in "none", which is never created.
        configuration.testSourceDirectory = directory.startsWith("relative:")
                                                ? directory.mid(9)
                                                : root.filePath(directory);
        configuration.feed = feed == QLatin1String("web")
                                 ? QUrl(productionFeedText)
                                 : QUrl::fromLocalFile(root.filePath(feed));
        configuration.trust = UpdateTrustModes::OfficialIntegrity;
        const bool answer = UpdateService(configuration).testSource();
        // Test mode applies to the whole process. It is switched off before the comparison,
        // because a failed QCOMPARE returns at once and would leave it on for later tests.
        QStandardPaths::setTestModeEnabled(false);
        QCOMPARE(answer, testSource);
    }

    void testRoadSafeSource_data() {
        QTest::addColumn<QString>("path"); // below the fixture folder; "https:" for a web URL
        QTest::addColumn<bool>("safe");
        QTest::newRow("file inside") << "src/releases/a.exe" << true;
        // Unlike on the production road, neither the extension nor a releases folder matters here;
        // lying inside the folder is enough.
        QTest::newRow("any name inside") << "src/feed.json" << true;
        // The folder is not inside itself, so it is no source.
        QTest::newRow("the folder itself") << "src" << false;
        // "src2" starts with "src", which a plain text prefix would let through.
        QTest::newRow("sibling src2") << "src2/a.exe" << false;
        // The link lies inside the folder but points to src2/a.exe, and the place it leads to is
        // what counts.
        QTest::newRow("symlink out") << "src/out.exe" << false;
        QTest::newRow("other letter case") << "SRC/a.exe" << false;
        // A path that does not exist has no canonical form, so it cannot be shown to lie inside.
        QTest::newRow("missing file") << "src/none.exe" << false;
        QTest::newRow("dot-dot out") << "src/../src2/a.exe" << false;
        // An address that the production road would accept is still refused here, since only local
        // files count.
        QTest::newRow("web URL") << "https:" << false;
    }
    void testRoadSafeSource() {
        QFETCH(QString, path);
        QFETCH(bool, safe);
        QTemporaryDir root;
        QDir folder(root.path());
        // "src" and "SRC" have to be two different folders, so this needs a file system that tells
        // letter case apart.
        QVERIFY(folder.mkpath("src/releases") && folder.mkpath("src2") && folder.mkpath("SRC"));
        touch(root.filePath("src/releases/a.exe"));
        touch(root.filePath("src/feed.json"));
        touch(root.filePath("src2/a.exe"));
        touch(root.filePath("SRC/a.exe"));
        // The first argument is the existing file, the second the link that is made.
        QVERIFY(QFile::link(root.filePath("src2/a.exe"), root.filePath("src/out.exe")));
        ScopedUpdateBuild scoped(developmentUpdateBuild());
        QStandardPaths::setTestModeEnabled(true);
        UpdateConfiguration configuration;
        configuration.identity = updateIdentity(RuntimeIdentity::Development);
        // The root is named in other letter case than the folder that holds "a.exe" below it.
        configuration.testSourceDirectory = root.filePath("src");
        configuration.feed = QUrl::fromLocalFile(root.filePath("src/feed.json"));
        const QUrl url = path == QLatin1String("https:")
                             ? QUrl("https://updates.sorvani.test/releases/windows/a.exe")
                             : QUrl::fromLocalFile(root.filePath(path));
        const bool answer = UpdateService(configuration).safeSource(url);
        QStandardPaths::setTestModeEnabled(false);
        QCOMPARE(answer, safe);
    }

    void strictChildComparesCanonicalPathsExactly() {
        QTemporaryDir root;
        QDir folder(root.path());
        // Two folders that differ only in letter case; the comparison must keep them apart.
        QVERIFY(folder.mkpath("Sorvani/inner") && folder.mkpath("sorvani"));
        touch(root.filePath("sorvani/x"));
        touch(root.filePath("Sorvani/inner/x"));
        QVERIFY(strictChild(root.filePath("Sorvani/inner/x"), root.filePath("Sorvani")));
        // A trailing slash on the parent makes no difference, and a folder can be a child just as
        // a file can.
        QVERIFY(strictChild(root.filePath("Sorvani/inner"), root.filePath("Sorvani/")));
        // Strict means that a path is not its own child.
        QVERIFY(!strictChild(root.filePath("Sorvani"), root.filePath("Sorvani")));
        QVERIFY(!strictChild(root.filePath("sorvani/x"), root.filePath("Sorvani")));
        // This and the next two calls give a path without a canonical form: a missing child, a
        // missing parent and an empty string. Each of them answers false.
        QVERIFY(!strictChild(root.filePath("Sorvani/none"), root.filePath("Sorvani")));
        QVERIFY(!strictChild(root.filePath("Sorvani/inner/x"), root.filePath("none")));
        QVERIFY(!strictChild(QString(), root.filePath("Sorvani")));
        // The root already ends in a slash. Adding another one before comparing would give "//",
        // which no canonical path starts with.
        QVERIFY(strictChild(root.filePath("Sorvani/inner/x"), QStringLiteral("/")));
    }
};

QTEST_GUILESS_MAIN(UpdateGatesTest)
#include "tst_update_gates.moc"
