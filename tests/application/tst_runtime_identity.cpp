/*
 * Checks how a RuntimeIdentity turns its environment, distribution, build number and date into
 * names, a version, a server prefix and folders. The table-driven tests read plain numbers from
 * their data functions, build a value through makeIdentity and compare what its methods return,
 * while one test compares the compiled identity with macros set by the build. The folder results
 * also depend on process-wide state: the home and XDG variables, Qt's test mode and
 * SORVANI_TEST_DATA_ROOT. The home is redirected once before any case, and the other two are reset
 * before each row, so one row cannot affect the next.
 */
#include "application/runtime_identity.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using sorvani::application::RuntimeIdentity;

namespace {

// Takes integers rather than enumerators so that the tables can also hold values outside the
// enums, such as 3 or -1. In the tables environment 0 is development, 1 test and 2 release, and
// distribution 0 is direct and 1 the store. The default date is null, meaning no release date.
RuntimeIdentity makeIdentity(int environment, int distribution = 0, int buildNumber = 67,
                             QDate releaseDate = QDate()) {
    RuntimeIdentity identity;
    identity.environment = RuntimeIdentity::Environment(environment);
    identity.buildNumber = buildNumber;
    identity.releaseDate = releaseDate;
    identity.distribution = RuntimeIdentity::Distribution(distribution);
    return identity;
}

} // namespace

// Qt Test runs initTestCase once, then init before each row, and pairs a test with its table
// through the _data suffix. Column names and types must match the QFETCH lines, or the row aborts.
class RuntimeIdentityTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void namesByEnvironment_data();
    void namesByEnvironment();
    void distributionName_data();
    void distributionName();
    void instanceServerPrefix_data();
    void instanceServerPrefix();
    void releaseDateText_data();
    void releaseDateText();
    void compiledIdentityMatchesBuildConfiguration();

    void standardDirectoriesFollowXdg_data();
    void standardDirectoriesFollowXdg();
    void testDataRoot_data();
    void testDataRoot();

private:
    // A member, so the folder lasts for all the cases and is removed with the test object. HOME
    // points into it during the whole run.
    QTemporaryDir home_;
};

void RuntimeIdentityTest::initTestCase() {
    // Checked first because an invalid folder would leave HOME with an unusable path. A failure
    // here keeps Qt Test from running any case.
    QVERIFY(home_.isValid());
    // Standard locations resolve inside a private home, so no case can reach the real one.
    qputenv("HOME", QFile::encodeName(home_.path()));
    // An inherited value would take precedence over HOME, and the expected .local/share paths
    // would no longer hold.
    qunsetenv("XDG_DATA_HOME");
    // Qt looks in the configuration folder for the user's own choice of Pictures folder. With this
    // unset it looks inside the private home, finds none and falls back to Pictures there.
    qunsetenv("XDG_CONFIG_HOME");
}

// Undoes what the folder tests leave behind: testDataRoot sets the variable and does not clear it,
// and both folder tests switch the test mode.
void RuntimeIdentityTest::init() {
    qunsetenv("SORVANI_TEST_DATA_ROOT");
    QStandardPaths::setTestModeEnabled(true);
}

void RuntimeIdentityTest::namesByEnvironment_data() {
    QTest::addColumn<int>("environment");
    QTest::addColumn<int>("buildNumber");
    QTest::addColumn<QString>("environmentName");
    QTest::addColumn<QString>("applicationName");
    QTest::addColumn<QString>("executableName");
    QTest::addColumn<QString>("version");

    QTest::newRow("development") << 0 << 67 << "development"
                                 << "Sorvani Dev"
                                 << "SorvaniDev.exe"
                                 << "1.2.0-dev.67";
    QTest::newRow("development build 1234") << 0 << 1234 << "development"
                                            << "Sorvani Dev"
                                            << "SorvaniDev.exe"
                                            << "1.2.0-dev.1234";
    QTest::newRow("test") << 1 << 67 << "test"
                          << "Sorvani Test"
                          << "SorvaniTest.exe"
                          << "1.2.0-test.67";
    QTest::newRow("release") << 2 << 67 << "release"
                             << "Sorvani"
                             << "Sorvani.exe"
                             << "1.2.0";
    // Only the build number differs from the row above, and the version stays the same: release
    // versions carry no build suffix.
    QTest::newRow("release ignores build") << 2 << 5 << "release"
                                           << "Sorvani"
                                           << "Sorvani.exe"
                                           << "1.2.0";
    // Numbers outside the three environments give empty names and an empty version rather than
    // falling back to one of them.
    QTest::newRow("unknown 3") << 3 << 67 << ""
                               << ""
                               << ""
                               << "";
    QTest::newRow("unknown -1") << -1 << 67 << ""
                                << ""
                                << ""
                                << "";
}

void RuntimeIdentityTest::namesByEnvironment() {
    QFETCH(int, environment);
    QFETCH(int, buildNumber);
    QFETCH(QString, environmentName);
    QFETCH(QString, applicationName);
    QFETCH(QString, executableName);
    QFETCH(QString, version);

    // The distribution has no say in any of these names.
    for (const int distribution : {0, 1}) {
        const RuntimeIdentity identity = makeIdentity(environment, distribution, buildNumber);
        QCOMPARE(identity.environmentName(), environmentName);
        QCOMPARE(identity.applicationName(), applicationName);
        QCOMPARE(identity.executableName(), executableName);
        QCOMPARE(identity.version(), version);
        // These two are the same for every row, unknown environments included, so they need no
        // column.
        QCOMPARE(identity.organizationName(), QStringLiteral("Sorvani"));
        QCOMPARE(identity.formalVersion(), QStringLiteral("1.2.0"));
    }
}

void RuntimeIdentityTest::distributionName_data() {
    QTest::addColumn<int>("distribution");
    QTest::addColumn<QString>("name");
    QTest::newRow("direct") << 0 << "direct";
    QTest::newRow("store") << 1 << "microsoft-store";
    // Only 1 selects the store, and any other number tested falls back to direct.
    QTest::newRow("2 counts as direct") << 2 << "direct";
    QTest::newRow("-1 counts as direct") << -1 << "direct";
}

void RuntimeIdentityTest::distributionName() {
    QFETCH(int, distribution);
    QFETCH(QString, name);
    // The environment is held at release, since only the distribution varies here.
    QCOMPARE(makeIdentity(2, distribution).distributionName(), name);
}

void RuntimeIdentityTest::instanceServerPrefix_data() {
    QTest::addColumn<int>("environment");
    QTest::addColumn<int>("distribution");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("direct development") << 0 << 0 << "Sorvani.Dev.";
    QTest::newRow("direct test") << 1 << 0 << "Sorvani.Test.";
    QTest::newRow("direct release") << 2 << 0 << "Sorvani.Release.";
    // For direct builds an unknown environment empties the whole prefix, not just its middle part.
    QTest::newRow("direct unknown") << 3 << 0 << "";
    QTest::newRow("distribution 2 release") << 2 << 2 << "Sorvani.Release.";
    // The store prefix holds the lower-case environment name, where direct builds use the words
    // Dev, Test and Release.
    QTest::newRow("store development") << 0 << 1 << "Sorvani.Store.development.";
    QTest::newRow("store test") << 1 << 1 << "Sorvani.Store.test.";
    QTest::newRow("store release") << 2 << 1 << "Sorvani.Store.release.";
    // The environment name is empty here but both dots around it remain, hence the doubled dot.
    // Unlike the direct case, the prefix is not empty.
    QTest::newRow("store unknown") << 3 << 1 << "Sorvani.Store..";
}

void RuntimeIdentityTest::instanceServerPrefix() {
    QFETCH(int, environment);
    QFETCH(int, distribution);
    QFETCH(QString, prefix);
    QCOMPARE(makeIdentity(environment, distribution).instanceServerPrefix(), prefix);
}

void RuntimeIdentityTest::releaseDateText_data() {
    QTest::addColumn<int>("environment");
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("text");
    QTest::newRow("release") << 2 << QDate(2026, 11, 30) << QString::fromUtf8("2026年11月30日");
    // Month and day are written without a leading zero: 5 January gives 1 and 5, not 01 and 05.
    QTest::newRow("release, no padding")
        << 2 << QDate(2027, 1, 5) << QString::fromUtf8("2027年1月5日");
    // A release without a date gives the same pending text as the other environments.
    QTest::newRow("release without date") << 2 << QDate() << QString::fromUtf8("待发布");
    // A date is not enough on its own: outside release it is ignored and the pending text is
    // shown.
    QTest::newRow("test with date") << 1 << QDate(2026, 11, 30) << QString::fromUtf8("待发布");
    QTest::newRow("development") << 0 << QDate() << QString::fromUtf8("待发布");
}

void RuntimeIdentityTest::releaseDateText() {
    QFETCH(int, environment);
    QFETCH(QDate, date);
    QFETCH(QString, text);
    QCOMPARE(makeIdentity(environment, 0, 67, date).releaseDateText(), text);
}

void RuntimeIdentityTest::compiledIdentityMatchesBuildConfiguration() {
    // The expected values reach the test as macros, so the compiled identity is compared with the
    // build's settings and not with itself.
    const QString environmentText = QStringLiteral(SORVANI_EXPECTED_ENVIRONMENT);
    const RuntimeIdentity identity = sorvani::application::compiledRuntimeIdentity();
    QCOMPARE(identity.environmentName(), environmentText);
    QCOMPARE(identity.buildNumber, SORVANI_EXPECTED_BUILD_NUMBER);
    QCOMPARE(identity.distributionName(), QStringLiteral(SORVANI_EXPECTED_DISTRIBUTION));
    // The free function and the identity answer the same question separately, so they have to
    // agree.
    QCOMPARE(sorvani::application::microsoftStoreDistribution(),
             identity.distribution == RuntimeIdentity::MicrosoftStore);
    if (environmentText == QLatin1String("release")) {
        QCOMPARE(identity.releaseDate,
                 QDate::fromString(QStringLiteral(SORVANI_EXPECTED_RELEASE_DATE), Qt::ISODate));
        // Needed besides the comparison above: a malformed date macro would parse to an invalid
        // date, which could equal an equally invalid date in the identity.
        QVERIFY(identity.releaseDate.isValid());
    } else {
        // Other builds must carry no date at all.
        QVERIFY(identity.releaseDate.isNull());
    }
    // Each call builds the same value afresh.
    const RuntimeIdentity again = sorvani::application::compiledRuntimeIdentity();
    QCOMPARE(again.environment, identity.environment);
    QCOMPARE(again.releaseDate, identity.releaseDate);
}

void RuntimeIdentityTest::standardDirectoriesFollowXdg_data() {
    QTest::addColumn<int>("environment");
    QTest::addColumn<int>("distribution");
    QTest::addColumn<QString>("dataFolder");
    QTest::addColumn<QString>("pictureFolder");
    // The data folder has two levels, organisation then application, while the picture folder has
    // the application name alone.
    QTest::newRow("development") << 0 << 0 << "Sorvani/Sorvani Dev"
                                 << "Sorvani Dev";
    QTest::newRow("test") << 1 << 0 << "Sorvani/Sorvani Test"
                          << "Sorvani Test";
    QTest::newRow("release") << 2 << 0 << "Sorvani/Sorvani"
                             << "Sorvani";
    // Store builds get a data folder of their own through the Store suffix but share the picture
    // folder with the direct build of the same environment.
    QTest::newRow("store development") << 0 << 1 << "Sorvani/Sorvani Dev Store"
                                       << "Sorvani Dev";
    QTest::newRow("store test") << 1 << 1 << "Sorvani/Sorvani Test Store"
                                << "Sorvani Test";
    QTest::newRow("store release") << 2 << 1 << "Sorvani/Sorvani Store"
                                   << "Sorvani";
}

void RuntimeIdentityTest::standardDirectoriesFollowXdg() {
    QFETCH(int, environment);
    QFETCH(int, distribution);
    QFETCH(QString, dataFolder);
    QFETCH(QString, pictureFolder);
    const RuntimeIdentity identity = makeIdentity(environment, distribution);

    // Outside test mode: the XDG folders of the (private) home.
    QStandardPaths::setTestModeEnabled(false);
    const QString home = home_.path();
    // The paths are written out in full here, because outside test mode they follow from the home
    // folder alone.
    QCOMPARE(identity.dataDirectory(), home + "/.local/share/" + dataFolder);
    QCOMPARE(identity.defaultOutputDirectory(), home + "/Pictures/" + pictureFolder);
    // The settings file lies directly in the data directory, so it moves with it.
    QCOMPARE(identity.settingsFilePath(), home + "/.local/share/" + dataFolder + "/settings.ini");

    // Under test mode the same names sit in Qt's test locations.
    QStandardPaths::setTestModeEnabled(true);
    // The expected folder is asked of Qt, since where its test locations lie is Qt's own affair.
    // The question must follow the mode switch, or it would give the ordinary folder.
    QCOMPARE(identity.dataDirectory(),
             QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" +
                 dataFolder);
    QCOMPARE(identity.defaultOutputDirectory(),
             QStandardPaths::writableLocation(QStandardPaths::PicturesLocation) + "/" +
                 pictureFolder);

    // Asking creates nothing.
    QVERIFY(!QFileInfo::exists(home + "/.local/share/Sorvani"));
    // The calls above only compute paths, so whoever writes there has to create the folder first.
    // The check relies on no other case creating these folders in the shared home.
    QVERIFY(!QFileInfo::exists(home + "/Pictures"));
}

// Two separate results are listed. The allowed column depends on environment and test mode alone,
// whatever the path, while root tells whether the given path was then usable. A row can therefore
// be allowed and still fall back to the standard locations.
void RuntimeIdentityTest::testDataRoot_data() {
    QTest::addColumn<int>("environment");
    QTest::addColumn<int>("distribution");
    QTest::addColumn<bool>("testMode");
    QTest::addColumn<QString>("value"); // %1 is a private scratch folder
    QTest::addColumn<QString>("root");  // empty: the standard locations
    QTest::addColumn<bool>("allowed");

    // Release refuses the override with or without test mode, as this row and the next show.
    QTest::newRow("release ignores the root") << 2 << 0 << true << "%1/root"
                                              << "" << false;
    QTest::newRow("release, no test mode") << 2 << 0 << false << "%1/root"
                                           << "" << false;
    // With a scratch folder /tmp/x the value is /tmp/x/t/../root and the expected root is
    // /tmp/x/root. The folder t does not exist, so the step is resolved in the text of the path.
    QTest::newRow("test, parent step cleaned") << 1 << 0 << false << "%1/t/../root"
                                               << "%1/root" << true;
    QTest::newRow("test, trailing slash") << 1 << 0 << true << "%1/root/"
                                          << "%1/root" << true;
    // The scratch path already begins with a slash, so the value starts with two, as in
    // //tmp/x/share/x, and one of them must go.
    QTest::newRow("test, doubled leading slash") << 1 << 0 << false << "/%1/share/x"
                                                 << "%1/share/x" << true;
    // Under an override the store build gets no folder of its own, unlike in the standard
    // locations.
    QTest::newRow("test store: same folder") << 1 << 1 << false << "%1/root"
                                             << "%1/root" << true;
    // This and the next four rows give values that are not absolute paths on this platform. The
    // override is permitted, but such a value is passed over and the standard folders stay.
    QTest::newRow("test, relative") << 1 << 0 << false << "relative/root"
                                    << "" << true;
    QTest::newRow("test, dot relative") << 1 << 0 << false << "./root"
                                        << "" << true;
    // Expanding a tilde is the shell's work, so here it is just the first character of a relative
    // path.
    QTest::newRow("test, tilde is not expanded") << 1 << 0 << false << "~/root"
                                                 << "" << true;
    QTest::newRow("test, drive path") << 1 << 0 << false << "C:\\tmp\\root"
                                      << "" << true;
    QTest::newRow("test, empty") << 1 << 0 << false << ""
                                 << "" << true;
    // Development accepts the override only while test mode is on, as the next row confirms. The
    // test environment accepts it in either mode.
    QTest::newRow("development in test mode") << 0 << 0 << true << "%1/root"
                                              << "%1/root" << true;
    QTest::newRow("development outside test mode") << 0 << 0 << false << "%1/root"
                                                   << "" << false;
    // Unknown environments are refused even in test mode, where development would be allowed.
    QTest::newRow("unknown environment 3") << 3 << 0 << true << "%1/root"
                                           << "" << false;
    QTest::newRow("unknown environment -1") << -1 << 1 << true << "%1/root"
                                            << "" << false;
}

void RuntimeIdentityTest::testDataRoot() {
    QFETCH(int, environment);
    QFETCH(int, distribution);
    QFETCH(bool, testMode);
    QFETCH(QString, value);
    QFETCH(QString, root);
    QFETCH(bool, allowed);

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    // QFETCH gives local copies, so filling in the scratch path leaves the table itself unchanged.
    value.replace(QStringLiteral("%1"), scratch.path());
    root.replace(QStringLiteral("%1"), scratch.path());

    // Has to precede the two standard folders read below, since they depend on the mode.
    QStandardPaths::setTestModeEnabled(testMode);
    const RuntimeIdentity identity = makeIdentity(environment, distribution);
    // Read while init still has the variable unset, so these are the true fallback folders. Read
    // after it is set, they could already hold the override.
    const QString standardData = identity.dataDirectory();
    const QString standardOutput = identity.defaultOutputDirectory();

    // The identity was built before this point and must still notice the change, so the variable
    // has to be consulted when a folder is asked for, not when the value is made.
    qputenv("SORVANI_TEST_DATA_ROOT", value.toUtf8());
    QCOMPARE(identity.testDataRootOverrideAllowed(), allowed);
    if (root.isEmpty()) {
        // A refused or unusable value must give exactly the folders found without it.
        QCOMPARE(identity.dataDirectory(), standardData);
        QCOMPARE(identity.defaultOutputDirectory(), standardOutput);
    } else {
        // Guards the table itself: a row may expect a root only where the override is allowed.
        QVERIFY(allowed);
        const QString name = identity.environmentName();
        // The environment name separates builds that share one root: the test environment gets
        // root/test/data and root/test/output.
        QCOMPARE(identity.dataDirectory(), root + "/" + name + "/data");
        QCOMPARE(identity.defaultOutputDirectory(), root + "/" + name + "/output");
        QCOMPARE(identity.settingsFilePath(), root + "/" + name + "/data/settings.ini");
        // Nothing may be created under the override either, not even the root.
        QVERIFY(!QFileInfo::exists(root));
    }
    // Never a folder at the top of the file system.
    QVERIFY(!identity.dataDirectory().startsWith(QLatin1String("/data")));
    QVERIFY(!identity.defaultOutputDirectory().startsWith(QLatin1String("/output")));
}

// No case needs a window, so the core application is enough and the tests run without a display.
QTEST_GUILESS_MAIN(RuntimeIdentityTest)
#include "tst_runtime_identity.moc"
