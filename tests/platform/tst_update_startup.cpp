/*
 * Runs monitorUpdateStartup with a fake program whose behaviour is picked by an environment
 * variable, then checks the returned code, the report the program left and whether its process
 * still runs. The program is started as a child of this process and inherits the variables, so
 * they must be set before the call. The report is removed before each test, which ties its lines
 * to the current one. The last test works on the named startup event directly.
 */
#include "platform/named_objects.h"
#include "platform/windows_update_startup.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace sorvani::platform;

namespace {

const QString program = QStringLiteral(SORVANI_FAKE_INSTALLER);

// A missing report gives an empty list, which refusals takes as proof that nothing was started.
QStringList reportLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// "pid 1234" gives 1234. Without such a line the result is 0, which alive counts as not running.
pid_t reportedPid(const QStringList& lines) {
    for (const QString& line : lines) {
        if (line.startsWith("pid "))
            return pid_t(line.mid(4).toInt());
    }
    return 0;
}

bool alive(pid_t pid) {
    // A zombie child is no longer running.
    siginfo_t info{};
    // With WNOHANG, waitid succeeds and leaves si_pid at 0 while the child runs. An exited child
    // fills in its pid, and one already reaped makes the call fail. WNOWAIT leaves the child to be
    // reaped by a later waitpid. This works for children of this process only.
    return pid > 0 && ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

} // namespace

class UpdateStartupTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(runtime_.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
        qputenv("SORVANI_FAKE_INSTALLER_LOG", QFile::encodeName(log()));
    }

    void init() { QFile::remove(log()); }

    void monitor_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("keepsRunning");
        QTest::newRow("sets the event and runs") << QByteArray("signal-run") << 0 << true;
        // Setting the event is not enough: a program that then exits gives 4, just like one that
        // never set it.
        QTest::newRow("sets the event and exits") << QByteArray("signal-exit") << 4 << false;
        QTest::newRow("exits before the event") << QByteArray("exit") << 4 << false;
    }
    void monitor() {
        QFETCH(QByteArray, script);
        QFETCH(int, code);
        QFETCH(bool, keepsRunning);
        qputenv("SORVANI_FAKE_INSTALLER", script);
        // The test's own pid serves as the installer, since that process is sure to be running.
        const unsigned long installer = unsigned(QCoreApplication::applicationPid());
        QCOMPARE(monitorUpdateStartup(program, installer), code);
        const QStringList lines = reportLines(log());
        QVERIFY(lines.first().startsWith("arg --pending-update="));
        QCOMPARE(lines.at(1), "arg " + QString::number(installer));
        const pid_t started = reportedPid(lines);
        QCOMPARE(alive(started), keepsRunning);
        // The waitpid below would block for as long as the program runs, so it is killed first.
        if (keepsRunning)
            ::kill(started, SIGKILL);
        ::waitpid(started, nullptr, 0);
    }

    void silentVersionIsKilledAfter15Seconds() {
        qputenv("SORVANI_FAKE_INSTALLER", "silent-run");
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(monitorUpdateStartup(program, unsigned(QCoreApplication::applicationPid())), 4);
        // The lower bound shows that the full 15 seconds were granted; the upper one leaves 4
        // seconds for a slow machine.
        QVERIFY2(clock.elapsed() >= 15000 && clock.elapsed() < 19000,
                 qPrintable(QString::number(clock.elapsed())));
        const pid_t started = reportedPid(reportLines(log()));
        QVERIFY(started > 0);
        QVERIFY(!alive(started));
    }

    void refusals() {
        qputenv("SORVANI_FAKE_INSTALLER", "signal-run");
        // An installer that is gone: nothing is started.
        const pid_t gone = ::fork();
        // _exit skips the exit handlers and buffers that the child copied from the test process.
        if (gone == 0)
            ::_exit(0);
        ::waitpid(gone, nullptr, 0);
        // The child has been reaped, so its pid no longer names a process. An installer that is
        // not running gives 2, a program that cannot be started gives 3.
        QCOMPARE(monitorUpdateStartup(program, unsigned(gone)), 2);
        QCOMPARE(monitorUpdateStartup(program, 0), 2);
        QVERIFY(reportLines(log()).isEmpty());
        QTemporaryDir folder;
        QCOMPARE(monitorUpdateStartup(folder.filePath("missing"),
                                      unsigned(QCoreApplication::applicationPid())),
                 3);
    }

    void startupEventIdentifiers() {
        const QString identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const auto created = createNamedEvent("Local\\SorvaniStartup-" + identifier, true);
        QVERIFY(created);
        // A second handle to the same event, found by its identifier: what is signalled through
        // one must show on the other.
        const auto opened = openUpdateStartupEvent(identifier);
        QVERIFY(opened);
        QVERIFY(!namedEventSet(created));
        QVERIFY(signalUpdateStartup(opened));
        QVERIFY(namedEventSet(created));
        QVERIFY(!signalUpdateStartup(nullptr));
        // Only the exact form of 36 lower-case characters without braces is accepted. The last
        // check uses a well-formed identifier for which no event exists.
        QVERIFY(!openUpdateStartupEvent(identifier.toUpper()));
        QVERIFY(!openUpdateStartupEvent("{" + identifier + "}"));
        QVERIFY(!openUpdateStartupEvent(identifier.left(35)));
        QVERIFY(!openUpdateStartupEvent(QUuid::createUuid().toString(QUuid::WithoutBraces)));
    }

private:
    QString log() const { return runtime_.filePath("report"); }
    QTemporaryDir runtime_;
};

QTEST_GUILESS_MAIN(UpdateStartupTest)
#include "tst_update_startup.moc"
