/*
 * Checks how installedRootForApplication decides whether a program path belongs to an installation
 * and which root it returns. Each test builds a folder tree under a temporary directory, usually
 * with makeInstallation, spoils one thing at most before a call, and compares both the returned
 * path and the error text. A valid tree gives the canonical root and leaves the error string
 * alone; a refusal gives an empty path and one of three messages. Which message appears depends on
 * what fails: the folder layout, the program's file name, or the records and launcher.
 */
#include "application/update_service.h"
#include "testkit/update_fixtures.h"
#include "testkit/signed_installer.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace sorvani::application;
using namespace sorvani::testing;

namespace {

// These texts are compared character for character, so a change of wording in the code under test
// has to be repeated here.
const QString mismatch = QStringLiteral(u"安装记录与当前运行版本不一致，未启动安装程序。");
const QString portable = QStringLiteral(u"便携版需通过安装包手动升级。");
const QString identityMismatch = QStringLiteral(u"当前应用身份与安装记录不一致。");

// Edits one key of an INI file and leaves the others as they are. The local QSettings writes its
// changes when it is destroyed at the end of the function, so the file is up to date before the
// code under test reads it. Only a null QVariant removes the key; QVariant(0) isn't null and is
// stored as 0.
void setValue(const QString& file, const QString& key, const QVariant& value) {
    QSettings settings(file, QSettings::IniFormat);
    if (value.isNull())
        settings.remove(key);
    else
        settings.setValue(key, value);
}

} // namespace

class InstalledRootTest : public QObject {
    Q_OBJECT

private slots:
    // Every row but the two complete ones changes a single key of an otherwise valid installation,
    // so a refusal can only come from that key. An empty file name means nothing is changed.
    void records_data() {
        QTest::addColumn<int>("environment");
        QTest::addColumn<QString>("file"); // relative to the root; "version" for version.ini
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value"); // null removes the key
        QTest::addColumn<bool>("accepted");
        const int release = RuntimeIdentity::Release;
        const int test = RuntimeIdentity::Test;
        const int development = RuntimeIdentity::Development;
        QTest::newRow("complete") << release << "" << "" << QVariant() << true;
        QTest::newRow("complete, test") << test << "" << "" << QVariant() << true;
        // A dotted suffix on the app id is accepted for development, while the next row refuses
        // the same form for release.
        QTest::newRow("app id with a suffix, development")
            << development << "installation.ini" << "Installation/AppId"
            << QVariant("Sorvani.Windows.development.beta") << true;
        QTest::newRow("app id with a suffix, release")
            << release << "installation.ini" << "Installation/AppId"
            << QVariant("Sorvani.Windows.release.beta") << false;
        QTest::newRow("app id suffix without the dot, test")
            << test << "installation.ini" << "Installation/AppId"
            << QVariant("Sorvani.Windows.testing") << false;
        QTest::newRow("schema 2") << release << "installation.ini" << "Installation/Schema"
                                  << QVariant(2) << false;
        // INI files keep no value types, so text "1" and number 1 read back alike and the record
        // stays valid.
        QTest::newRow("schema as text 1") << release << "installation.ini"
                                          << "Installation/Schema" << QVariant("1") << true;
        QTest::newRow("installation environment") << release << "installation.ini"
                                                  << "Installation/Environment"
                                                  << QVariant("test") << false;
        QTest::newRow("launcher name") << release << "installation.ini" << "Installation/Launcher"
                                       << QVariant("SorvaniLauncher.exe") << false;
        // The null value deletes the key: a missing entry is refused just like a wrong one.
        QTest::newRow("active environment") << release << "active.ini" << "Installation/Environment"
                                            << QVariant() << false;
        QTest::newRow("another active version") << release << "active.ini" << "Installation/Version"
                                                << QVariant("66-0123456789ab") << false;
        QTest::newRow("active executable") << release << "active.ini" << "Installation/Executable"
                                           << QVariant("Sorvani.exe") << false;
        QTest::newRow("version schema") << release << "version" << "Version/Schema" << QVariant(0)
                                        << false;
        QTest::newRow("version environment") << release << "version" << "Version/Environment"
                                             << QVariant("Release") << false;
        // Differs from the version folder 67-0123456789ab in its last character only, so comparing
        // a prefix or the build number alone wouldn't catch it.
        QTest::newRow("version id") << release << "version" << "Version/Id"
                                    << QVariant("67-0123456789ac") << false;
        QTest::newRow("version executable") << release << "version" << "Version/Executable"
                                            << QVariant("SorvaniTest") << false;
        // The id still begins with 67, so a build number of 68 contradicts it although each value
        // is well formed by itself.
        QTest::newRow("other build number") << release << "version" << "Version/BuildNumber"
                                            << QVariant(68) << false;
    }
    void records() {
        QFETCH(int, environment);
        QFETCH(QString, file);
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(bool, accepted);
        QTemporaryDir root;
        const RuntimeIdentity identity = updateIdentity(RuntimeIdentity::Environment(environment));
        const QString program = makeInstallation(root.path(), identity);
        if (!file.isEmpty()) {
            // version.ini lies beside the program in its version folder, not in the root, so its
            // path is derived from the program path.
            const QString path = file == QLatin1String("version")
                                     ? QFileInfo(program).absolutePath() + "/version.ini"
                                     : root.filePath(file);
            setValue(path, key, value);
        }
        // The marker shows whether the error string was touched: success must leave "kept" in
        // place, and a refusal must overwrite it.
        QString error = QStringLiteral("kept");
        const QString found = installedRootForApplication(program, identity, &error);
        // The temporary path may itself run through a symbolic link, so the expected root is made
        // canonical before comparing.
        QCOMPARE(found, accepted ? QFileInfo(root.path()).canonicalFilePath() : QString());
        QCOMPARE(error, accepted ? QStringLiteral("kept") : mismatch);
    }

    // Goes through the refusals that come from the place or name of the program. The cases share
    // one installation, so the one that damages it, removing the launcher, comes after those that
    // need it whole.
    void layout() {
        QTemporaryDir root;
        const RuntimeIdentity identity = updateIdentity();
        const QString program = makeInstallation(root.path(), identity);
        QString error;

        // A portable copy: no "versions" above it.
        QTemporaryDir loose;
        const QString copy = loose.filePath("Sorvani");
        QVERIFY(writeBytes(copy, "program"));
        QVERIFY(installedRootForApplication(copy, identity, &error).isEmpty());
        QCOMPARE(error, portable);

        // "Versions" in other letter case.
        QVERIFY(QDir(root.path()).mkpath("Versions/67-0123456789ab"));
        // The file exists and has the right name, so only the spelling of the parent folder can
        // cause the refusal.
        const QString other = root.filePath("Versions/67-0123456789ab/Sorvani");
        QVERIFY(writeBytes(other, "program"));
        QVERIFY(installedRootForApplication(other, identity, &error).isEmpty());
        QCOMPARE(error, portable);

        // Another file name, or a folder of that name.
        QVERIFY(installedRootForApplication(program + "x", identity, &error).isEmpty());
        QCOMPARE(error, identityMismatch);
        // The same intact tree, asked about under the Test identity, gives the identity message
        // and not the record mismatch: the program name is judged before the records.
        QVERIFY(installedRootForApplication(program, updateIdentity(RuntimeIdentity::Test), &error)
                    .isEmpty());
        QCOMPARE(error, identityMismatch);

        // All records right, the launcher missing.
        QVERIFY(QFile::remove(root.filePath("SorvaniLauncher")));
        QVERIFY(installedRootForApplication(program, identity, &error).isEmpty());
        QCOMPARE(error, mismatch);

        // Records missing altogether: the mismatch, nothing else.
        QTemporaryDir bare;
        // Folder layout and file name are both right here, so the check gets as far as the records
        // and finds none.
        QVERIFY(QDir(bare.path()).mkpath("versions/67-0123456789ab"));
        const QString alone = bare.filePath("versions/67-0123456789ab/Sorvani");
        QVERIFY(writeBytes(alone, "program"));
        QVERIFY(installedRootForApplication(alone, identity, &error).isEmpty());
        QCOMPARE(error, mismatch);
    }

    void rootThroughALinkIsCanonical() {
        QTemporaryDir folder;
        const QString real = folder.filePath("real");
        QVERIFY(QDir().mkpath(real));
        const RuntimeIdentity identity = updateIdentity();
        // The returned path is ignored because the program has to be addressed through the link,
        // below.
        makeInstallation(real, identity);
        QVERIFY(QFile::link(real, folder.filePath("link")));
        const QString program = folder.filePath("link/versions/67-0123456789ab/Sorvani");
        // The error argument is left out, which callers may do. The result must name "real", not
        // "link", so that one installation has one root however it was reached.
        QCOMPARE(installedRootForApplication(program, identity),
                 QFileInfo(real).canonicalFilePath());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(InstalledRootTest)
#include "tst_installed_root.moc"
