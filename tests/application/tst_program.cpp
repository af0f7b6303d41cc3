/*
 * Starts the built program as a separate process and judges it from outside, by exit code, output,
 * lock file, socket and settings. One class covers the modes that end by themselves, the other the
 * single running instance that later starts hand over to. The tests ask the program itself,
 * through --runtime-info, where its data lies, and each test function or data row works in its own
 * ProgramFixture.
 */
#include "testkit/program_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QtTest>

#include <csignal>

#include <sys/types.h>

using sorvani::testing::ProgramFixture;
using sorvani::testing::ProgramRun;

namespace {

// The build has to define SORVANI_PROGRAM as a string literal holding the path of the executable
// under test.
const QString program = QStringLiteral(SORVANI_PROGRAM);

// Runs the program to its end before any instance is started. Output that is not JSON gives an
// empty object, so the caller's lookups come back empty.
QJsonObject runtimeInfo(ProgramFixture& fixture) {
    const ProgramRun run = fixture.run({QStringLiteral("--runtime-info")});
    return QJsonDocument::fromJson(run.standardOutput).object();
}

// The first line of the lock file is the owner's process id. A missing or unreadable lock gives an
// empty string, which matches no process id.
QString lockHolder(const QString& dataDirectory) {
    QFile lock(dataDirectory + QStringLiteral("/instance.lock"));
    if (!lock.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(lock.readLine()).trimmed();
}

} // namespace

class ProgramModesTest : public QObject {
    Q_OBJECT
private slots:
    void argumentsDecideModeAndExitCode_data();
    void argumentsDecideModeAndExitCode();
    void runtimeInfoIsOneCompactObjectInKeyOrder();
};

void ProgramModesTest::argumentsDecideModeAndExitCode_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");
    // An empty value here means standard error is not checked, whereas an empty output means
    // standard output must be empty.
    QTest::addColumn<QByteArray>("errorLine");
    const QByteArray refusal = "Automated application review is unavailable in this build.\n";
    // Only the opening brace is compared, because the values depend on the build and the data
    // directory.
    const QByteArray info = "{";
    QTest::newRow("runtime info") << QStringList{"--runtime-info"} << 0 << info << QByteArray();
    // The order on the command line does not matter: --runtime-info wins though it comes second.
    QTest::newRow("runtime info beats automation")
        << QStringList{"--self-test", "--runtime-info"} << 0 << info << QByteArray();
    for (const char* option :
         {"--self-test", "--workflow-test", "--native-smoke", "--ui-review", "--system-review"})
        QTest::newRow(option) << QStringList{QLatin1String(option)} << 2 << QByteArray() << refusal;
    // Console options count anywhere; the GUI options' file arguments do not stop them.
    QTest::newRow("automation after a file")
        << QStringList{"a.png", "--ui-review"} << 2 << QByteArray() << refusal;
    // The start-up monitor refuses malformed forms and an installer that names no process.
    QTest::newRow("monitor with a process id that names no process")
        << QStringList{"--monitor-update-startup", "4294967295"} << 2 << QByteArray()
        << QByteArray();
    // The option is recognised in second place too; the start is refused instead of being taken
    // for a file to open.
    QTest::newRow("monitor, arguments swapped")
        << QStringList{"123", "--monitor-update-startup"} << 2 << QByteArray() << QByteArray();
    QTest::newRow("monitor alone")
        << QStringList{"--monitor-update-startup"} << 2 << QByteArray() << QByteArray();
    // The second argument is no process id, and the empty output shows that the description was
    // not printed either.
    QTest::newRow("monitor beats runtime info")
        << QStringList{"--monitor-update-startup", "--runtime-info"} << 2 << QByteArray()
        << QByteArray();
    QTest::newRow("progress window, waiting for the window")
        << QStringList{"--update-progress-window", "123", "1.2.0", "/opt/Sorvani", "10", "20"} << 2
        << QByteArray() << QByteArray();
    QTest::newRow("pending update without process id")
        << QStringList{"--pending-update=0f8fad5b-d9cb-469f-a165-70867728950e"} << 2 << QByteArray()
        << QByteArray();
    // The form is complete here, with an update id and a process id, so what fails is the start-up
    // event that nobody has created.
    QTest::newRow("pending update without its start-up event")
        << QStringList{"--pending-update=0f8fad5b-d9cb-469f-a165-70867728950e", "123"} << 2
        << QByteArray() << QByteArray();
    QTest::newRow("pending update with one argument too many")
        << QStringList{"--pending-update=0f8fad5b-d9cb-469f-a165-70867728950e", "123", "x"} << 2
        << QByteArray() << QByteArray();
}

void ProgramModesTest::argumentsDecideModeAndExitCode() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, errorLine);
    ProgramFixture fixture(program);
    const ProgramRun run = fixture.run(arguments);
    // Checked first, since an exit code means nothing for a process that did not end by itself.
    QVERIFY2(run.finished, "the mode must end by itself");
    QCOMPARE(run.exitCode, exitCode);
    if (output.isEmpty())
        QCOMPARE(run.standardOutput, QByteArray());
    else
        QVERIFY(run.standardOutput.startsWith(output));
    if (!errorLine.isEmpty())
        QVERIFY2(run.standardError.contains(errorLine), run.standardError.constData());
    // None of these modes becomes the running instance or writes anything.
    QVERIFY(fixture.socketPath().isEmpty());
    // An empty root shows that not even a lock or a settings file was left behind.
    QVERIFY(QDir(fixture.dataRoot()).isEmpty());
}

void ProgramModesTest::runtimeInfoIsOneCompactObjectInKeyOrder() {
    ProgramFixture fixture(program);
    const ProgramRun run = fixture.run({QStringLiteral("--runtime-info")});
    QCOMPARE(run.exitCode, 0);
    // One line break, and that at the very end, means the whole object is on a single line.
    QCOMPARE(run.standardOutput.count('\n'), 1);
    QVERIFY(run.standardOutput.endsWith("}\n"));
    // Indented JSON would put a space after each colon. The check covers the values too, so none
    // of them may contain a colon followed by a space.
    QVERIFY(!run.standardOutput.contains(": "));
    const QJsonObject description = QJsonDocument::fromJson(run.standardOutput).object();
    const QStringList keys{"applicationName",
                           "buildNumber",
                           "dataDirectory",
                           "defaultOutputDirectory",
                           "distribution",
                           "environment",
                           "executableName",
                           "instanceServerPrefix",
                           "loginStartupImplemented",
                           "productionIntegrationAllowed",
                           "releaseDate",
                           "settingsFilePath",
                           "testDataRootOverrideAllowed",
                           "updaterImplemented",
                           "version"};
    // QJsonObject sorts its keys, so this comparison proves which keys exist but says nothing
    // about their order in the output.
    QCOMPARE(description.keys(), keys);
    // The text itself lists them in that order.
    qsizetype previous = -1;
    for (const QString& key : keys) {
        // The quotes and the colon keep a value with the same text from being taken for the key. A
        // missing key gives -1, which fails the next check even for the first key.
        const qsizetype at = run.standardOutput.indexOf("\"" + key.toLatin1() + "\":");
        QVERIFY2(at > previous, qPrintable(key));
        previous = at;
    }
    QVERIFY(description.value("buildNumber").isDouble());
    for (const char* flag : {"loginStartupImplemented", "updaterImplemented"})
        QCOMPARE(description.value(QLatin1String(flag)), QJsonValue(true));
    // Checked in both directions: a release build must allow it and any other build must not.
    QCOMPARE(description.value("productionIntegrationAllowed").toBool(),
             description.value("environment").toString() == QLatin1String("release"));
    QVERIFY(description.value("testDataRootOverrideAllowed").isBool());
    const QString dataDirectory = description.value("dataDirectory").toString();
    // The slash keeps a sibling directory whose name merely begins like the data root from
    // passing.
    QVERIFY2(dataDirectory.startsWith(fixture.dataRoot() + QLatin1Char('/')),
             qPrintable(dataDirectory));
    QCOMPARE(description.value("settingsFilePath").toString(),
             dataDirectory + QStringLiteral("/settings.ini"));
}

// Each test first brings up an instance and waits until it listens. A start made earlier could
// become the running instance itself instead of forwarding to it.
class ProgramInstanceTest : public QObject {
    Q_OBJECT
private slots:
    void secondStartForwardsAndExits_data();
    void secondStartForwardsAndExits();
    void killedInstanceIsReplacedWithinASecond();
    void longRunningInstanceKeepsItsLock();
    void firstStartFromTheBuildTreeStartsItselfAtLogin();
};

// Each row is a start that reaches the running instance and ends with 0, in contrast to the modes
// that answer or refuse on their own.
void ProgramInstanceTest::secondStartForwardsAndExits_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no arguments") << QStringList{};
    QTest::newRow("login startup") << QStringList{"--login-startup"};
    QTest::newRow("pin files without files") << QStringList{"--pin-files"};
    QTest::newRow("capture and a file") << QStringList{"--capture", "shot.png"};
    // Only as the first argument is this the progress window mode.
    QTest::newRow("progress window option in second place")
        << QStringList{"--settings", "--update-progress-window"};
}

void ProgramInstanceTest::secondStartForwardsAndExits() {
    QFETCH(QStringList, arguments);
    ProgramFixture fixture(program);
    QProcess* first = fixture.start({});
    QVERIFY(fixture.waitUntilListening());
    const ProgramRun second = fixture.run(arguments);
    QVERIFY(second.finished);
    QCOMPARE(second.exitCode, 0);
    // The second start must neither replace the first nor stop it from accepting further starts.
    QCOMPARE(first->state(), QProcess::Running);
    QVERIFY(fixture.accepting());
}

void ProgramInstanceTest::killedInstanceIsReplacedWithinASecond() {
    ProgramFixture fixture(program);
    const QString dataDirectory = runtimeInfo(fixture).value("dataDirectory").toString();
    QElapsedTimer clock;
    clock.start();
    QProcess* first = fixture.start({});
    QVERIFY(fixture.waitUntilListening());
    // Measured as the yardstick for the takeover below, over the same steps: start the process and
    // wait until it listens.
    const qint64 firstStart = clock.elapsed();
    const QString socket = fixture.socketPath();
    ::kill(pid_t(first->processId()), SIGKILL);
    // SIGKILL leaves the program no chance to clean up. Waiting also reaps the child; until then
    // its process id would still exist and the lock could look owned.
    QVERIFY(first->waitForFinished(5000));
    // The lock file and the socket file stay behind.
    QVERIFY(QFile::exists(dataDirectory + QStringLiteral("/instance.lock")));
    QVERIFY(QFile::exists(socket));
    // The socket file is there but nobody answers, so its existence alone must not be read as a
    // running instance.
    QVERIFY(!fixture.accepting());

    clock.restart();
    QProcess* replacement = fixture.start({});
    QVERIFY(fixture.waitUntilListening(10000));
    // What the dead instance left costs the new one less than a second beyond an ordinary
    // start (measured beside it, so a loaded machine does not count).
    const qint64 takeover = clock.elapsed();
    // If the ordinary start took 400 ms, the takeover has to stay below 1400 ms.
    QVERIFY2(takeover < firstStart + 1000,
             qPrintable(QStringLiteral("%1 ms against %2 ms").arg(takeover).arg(firstStart)));
    QCOMPARE(fixture.socketPath(), socket);
    // The lock must name the new process; one that still named the dead process would mean it was
    // never taken over.
    QCOMPARE(lockHolder(dataDirectory), QString::number(replacement->processId()));
    // A further start shows that the replacement is a full instance: it takes the hand-over and
    // keeps running.
    const ProgramRun forwarded = fixture.run({});
    QCOMPARE(forwarded.exitCode, 0);
    QCOMPARE(replacement->state(), QProcess::Running);
}

void ProgramInstanceTest::longRunningInstanceKeepsItsLock() {
    ProgramFixture fixture(program);
    const QString dataDirectory = runtimeInfo(fixture).value("dataDirectory").toString();
    QProcess* first = fixture.start({});
    QVERIFY(fixture.waitUntilListening());
    // A lock as old as one held since yesterday still belongs to its living owner.
    QFile lock(dataDirectory + QStringLiteral("/instance.lock"));
    // Changing the time needs an open file, and ReadWrite leaves the content in place where
    // WriteOnly would empty the lock.
    QVERIFY(lock.open(QIODevice::ReadWrite));
    QVERIFY(lock.setFileTime(QDateTime::currentDateTimeUtc().addDays(-1),
                             QFileDevice::FileModificationTime));
    lock.close();
    const ProgramRun second = fixture.run({});
    QCOMPARE(second.exitCode, 0);
    // If age alone made a lock stale, the second start would have taken it and its own process id
    // would stand here.
    QCOMPARE(lockHolder(dataDirectory), QString::number(first->processId()));
    QCOMPARE(first->state(), QProcess::Running);
}

void ProgramInstanceTest::firstStartFromTheBuildTreeStartsItselfAtLogin() {
    ProgramFixture fixture(program);
    const QJsonObject identity = runtimeInfo(fixture);
    // Other builds leave the login item alone, so there would be nothing to wait for below.
    if (identity.value("environment").toString() != QLatin1String("release"))
        QSKIP("Only a release build changes its login item.");
    QProcess* first = fixture.start({});
    QVERIFY(fixture.waitUntilListening());
    const QString settingsPath = identity.value("settingsFilePath").toString();
    // Polled, because the setting may be written only after the program has begun to listen.
    QTRY_VERIFY(QSettings(settingsPath, QSettings::IniFormat).value("launchAtLogin").toBool());

    QFile entry(fixture.configHome() + QStringLiteral("/autostart/Sorvani.desktop"));
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    // The path must be absolute and quoted, as the session starts the entry from a directory of
    // its own and the path may contain spaces.
    const QByteArray exec =
        "Exec=\"" + QFileInfo(program).absoluteFilePath().toUtf8() + "\" --login-startup\n";
    QVERIFY2(text.contains(exec), text.constData());

    // The entry's command starts a second copy, which only hands its start to the first.
    const ProgramRun atLogin = fixture.run({QStringLiteral("--login-startup")});
    QCOMPARE(atLogin.exitCode, 0);

    // Once the setting exists nothing is written again, even with the entry gone.
    first->kill();
    // The first instance must be gone, or the next start would only forward to it and never reach
    // the start-up code under test.
    QVERIFY(first->waitForFinished(5000));
    entry.close();
    QVERIFY(entry.remove());
    fixture.start({});
    QVERIFY(fixture.waitUntilListening());
    // That something does not appear cannot be polled for, so the program gets a fixed time in
    // which it could have written the entry.
    QTest::qWait(300);
    QVERIFY(!entry.exists());
}

#include "support/run_test_classes.h"

// QProcess and the waiting macros need an application object, and both test classes share this
// one.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    return sorvani::testing::runTestClasses<ProgramModesTest, ProgramInstanceTest>(argc, argv);
}

#include "tst_program.moc"
