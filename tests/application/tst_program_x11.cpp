// The entry's message boxes, which need a display to be shown and answered.

#include "application/main_instance.h"
#include "support/xdotool.h"
#include "testkit/program_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QtTest>

using sorvani::testing::ProgramFixture;
using sorvani::testing::ProgramRun;
using sorvani::testing::xdotool;

namespace {

const QString program = QStringLiteral(SORVANI_PROGRAM);

// Waits for a visible window of the process, answers it with Return and gives its title.
QString answerBox(QProcess* process, int timeoutMs = 10000) {
    // The deadline is checked only between attempts, so a round that is already waiting on a sent
    // key can run past it. The loop also ends once the process has stopped, because no box can
    // appear after that.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && process->state() == QProcess::Running) {
        // The search prints one window id per line. Only the first is kept, and empty output, when
        // nothing is visible yet, leads to another round.
        const QString window =
            xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                     QStringLiteral("--pid"), QString::number(process->processId())})
                .section(QLatin1Char('\n'), 0, 0);
        if (!window.isEmpty()) {
            // The title has to be read before Return is sent, because an answered box takes its
            // window with it.
            const QString title = xdotool({QStringLiteral("getwindowname"), window});
            xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
            xdotool({QStringLiteral("key"), QStringLiteral("Return")});
            // A process still running after two seconds is taken as not yet answered, and the loop
            // searches for its window again.
            if (process->waitForFinished(2000))
                return title;
        }
        QThread::msleep(50);
    }
    // A null title differs from the one the callers expect, so a missing box fails their
    // comparison.
    return QString();
}

// The file arguments whose command message, sent from `folder`, is exactly `bytes` long. No
// single argument may pass the system's 128 KiB limit on one argument.
QStringList filesForMessageOfSize(const QString& folder, qint64 bytes) {
    // Five arguments of 50000 letters carry the bulk of the message, so the last one can take the
    // remainder and still stay under the limit on one argument.
    QStringList arguments;
    for (char name = 'a'; name <= 'e'; ++name)
        arguments.append(QString(50000, QLatin1Char(name)));
    // The folder is part of the measured message, so the size is right only for a launch that runs
    // in that same folder.
    const qint64 base = sorvani::application::serializedCommand(
                            sorvani::application::commandMessage(arguments, folder, false))
                            .size();
    // Each added ASCII letter lengthens the message by one byte. If the base were 250100 bytes and
    // 262144 were wanted, 12044 letters would be added. A target below the base adds nothing.
    arguments.last() += QString(bytes - base, QLatin1Char('e'));
    return arguments;
}

} // namespace

class ProgramBoxesTest : public QObject {
    Q_OBJECT
private slots:
    void messageAtTheLimitIsForwardedOneByteMoreIsRefused();
    void instanceThatDoesNotAnswerIsReported();
    void serverThatCannotListenIsReported();
};

void ProgramBoxesTest::messageAtTheLimitIsForwardedOneByteMoreIsRefused() {
    ProgramFixture fixture(program);
    // The first instance must be listening before the others start, or one of them could become
    // the first instance itself.
    QProcess* first = fixture.start({});
    QVERIFY(fixture.waitUntilListening());
    const QString folder = first->workingDirectory();

    const QStringList atLimit =
        filesForMessageOfSize(folder, sorvani::application::maximumCommandBytes);
    const ProgramRun accepted = fixture.run(atLimit);
    QCOMPARE(accepted.exitCode, 0);

    // Started without waiting for its end, since the process stays open until its box is answered.
    QProcess* tooLong =
        fixture.start(filesForMessageOfSize(folder, sorvani::application::maximumCommandBytes + 1));
    QCOMPARE(answerBox(tooLong), QStringLiteral("Sorvani"));
    QCOMPARE(tooLong->exitCode(), 2);
    QVERIFY(tooLong->readAllStandardError().contains("exceeds the limit"));
    // The refused message must leave the first instance running.
    QCOMPARE(first->state(), QProcess::Running);
}

void ProgramBoxesTest::instanceThatDoesNotAnswerIsReported() {
    ProgramFixture fixture(program);
    // The program itself reports its data directory, so the lock below is taken on the very file
    // the next instance will try.
    const ProgramRun info = fixture.run({QStringLiteral("--runtime-info")});
    const QString dataDirectory =
        QJsonDocument::fromJson(info.standardOutput).object().value("dataDirectory").toString();
    QVERIFY(QDir().mkpath(dataDirectory));
    // A holder of the lock that never listens.
    QLockFile lock(dataDirectory + QStringLiteral("/instance.lock"));
    // The lock object lives until the end of the test, so the second instance finds a lock whose
    // owner is alive and cannot treat it as stale.
    QVERIFY(lock.tryLock(0));
    QElapsedTimer clock;
    clock.start();
    QProcess* second = fixture.start({});
    QCOMPARE(answerBox(second), QStringLiteral("Sorvani"));
    // A lower bound: the second instance has to keep trying for about two seconds before it
    // reports. The clock starts before the process does, so no part of that wait is missed.
    QVERIFY(clock.elapsed() >= 1900);
    QCOMPARE(second->exitCode(), 1);
    QVERIFY(second->readAllStandardError().contains("did not accept"));
}

void ProgramBoxesTest::serverThatCannotListenIsReported() {
    ProgramFixture fixture(program);
    // A socket path longer than a local address can carry.
    const QString runtime =
        fixture.runtimeDirectory() + QLatin1Char('/') + QString(120, QLatin1Char('r'));
    QVERIFY(QDir().mkpath(runtime));
    // A runtime directory is expected to be open to its owner alone, so with this mode the length
    // of the path is the only obstacle left.
    QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner));
    // Must come before the start, since a process takes its environment when it is launched.
    fixture.environment().insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    QProcess* first = fixture.start({});
    QCOMPARE(answerBox(first), QStringLiteral("Sorvani"));
    QCOMPARE(first->exitCode(), 1);
    QVERIFY(first->readAllStandardError().contains("Local instance server:"));
}

QTEST_GUILESS_MAIN(ProgramBoxesTest)

#include "tst_program_x11.moc"
