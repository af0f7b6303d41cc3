/*
 * Starts the real built program with a pending update argument and watches it from outside, with
 * the test process playing the installer. The program reports that it is up through a named event
 * whose name carries the identifier passed on the command line. What happens next depends on the
 * installation's records: complete ones lead to a normal start, while a leftover marker makes it
 * wait and a version mismatch makes it exit with 2.
 */
#include "testkit/program_fixture.h"
#include "testkit/update_fixtures.h"
#include "platform/named_objects.h"
#include "testkit/signed_installer.h"

#include <QCoreApplication>
#include <QSettings>
#include <QUuid>
#include <QtTest>

using namespace sorvani;
using namespace sorvani::testing;

namespace {

// The built program copied into an installation, as the installer leaves a new version.
struct InstalledProgram {
    // Owns the whole tree and deletes it on destruction. The tests declare this object before the
    // ProgramFixture, so the folder outlives the fixture.
    QTemporaryDir folder;
    QString root;
    QString program;

    InstalledProgram() {
        root = QFileInfo(folder.path()).canonicalFilePath();
        program = makeInstallation(root, application::compiledRuntimeIdentity(), "67-0123456789ab");
        // QFile::copy does not overwrite an existing file, so the file at the program path has to
        // go before the real binary can take its place.
        QFile::remove(program);
        QFile::copy(QStringLiteral(SORVANI_PROGRAM), program);
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner);
    }
    // The name carries the same 67-0123456789ab that was given to makeInstallation, which ties the
    // marker to the installed version.
    QString marker() const { return root + "/active.next-67-0123456789ab.tmp"; }
};

} // namespace

class UpdatePendingTest : public QObject {
    Q_OBJECT

private slots:
    void completeRecordsStartNormally() {
        InstalledProgram installed;
        ProgramFixture fixture(installed.program);
        // Set in this process, and before the event is created, so that the test itself also works
        // with the fixture's runtime directory.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(fixture.runtimeDirectory()));
        const QString identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const auto event = platform::createNamedEvent("Local\\SorvaniStartup-" + identifier, true);
        QVERIFY(event);
        QProcess* process = fixture.start(
            {"--pending-update=" + identifier, QString::number(QCoreApplication::applicationPid())});
        QVERIFY(QTest::qWaitFor([&] { return platform::namedEventSet(event); }, 10000));
        QVERIFY(fixture.waitUntilListening());
        QCOMPARE(process->state(), QProcess::Running);
    }

    void incompleteRecordsWaitForTheInstaller() {
        InstalledProgram installed;
        // The temporary QSettings is destroyed at the end of the statement, which writes the file
        // before the program starts. It names 66 while the installed program is 67.
        QSettings(installed.root + "/active.ini", QSettings::IniFormat)
            .setValue("Installation/Version", "66-0123456789ab");
        QVERIFY(writeBytes(installed.marker(), ""));
        ProgramFixture fixture(installed.program);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(fixture.runtimeDirectory()));
        const QString identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const auto event = platform::createNamedEvent("Local\\SorvaniStartup-" + identifier, true);
        QProcess* process = fixture.start(
            {"--pending-update=" + identifier, QString::number(QCoreApplication::applicationPid())});
        // The event is set although the records are incomplete, so it means the program has
        // started, not that the update is finished.
        QVERIFY(QTest::qWaitFor([&] { return platform::namedEventSet(event); }, 10000));
        // The marker is there and the installer (this test) runs: it keeps waiting.
        QVERIFY(!process->waitForFinished(1000));
        // Removing the marker ends the wait, but active.ini still names 66, so the program gives
        // up with 2 instead of starting normally.
        QVERIFY(QFile::remove(installed.marker()));
        QVERIFY(process->waitForFinished(5000));
        QCOMPARE(process->exitCode(), 2);
    }

    void refusedIdentifierExits() {
        InstalledProgram installed;
        ProgramFixture fixture(installed.program);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(fixture.runtimeDirectory()));
        const QString identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const auto event = platform::createNamedEvent("Local\\SorvaniStartup-" + identifier, true);
        // The event exists under the lower case identifier that createUuid returns. The upper case
        // form must be refused, not converted, so the event stays unset.
        const ProgramRun run = fixture.run({"--pending-update=" + identifier.toUpper(),
                                            QString::number(QCoreApplication::applicationPid())});
        QCOMPARE(run.exitCode, 2);
        QVERIFY(!platform::namedEventSet(event));
    }
};

QTEST_GUILESS_MAIN(UpdatePendingTest)
#include "tst_update_pending.moc"
