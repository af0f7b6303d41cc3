#include "application/settings_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <thread>

using namespace sorvani::application;

namespace {

const QMap<QString, QVariant> firstValues{{QStringLiteral("captureKey"), QStringLiteral("F1")},
                                          {QStringLiteral("format"), QStringLiteral("png")}};
const QMap<QString, QVariant> secondValues{{QStringLiteral("captureKey"), QStringLiteral("F2")},
                                           {QStringLiteral("format"), QStringLiteral("jpg")}};

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

// Makes the lock look as old as an abandoned one, in place of waiting out the stale time.
void ageLockFile(const QString& lockPath) {
    QFile lock(lockPath);
    QVERIFY(lock.open(QIODevice::ReadWrite));
    QVERIFY(lock.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600),
                             QFileDevice::FileModificationTime));
}

} // namespace

class SettingsCrashTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void killedWriterLeavesWholeFileAndNoWedgedLock();
    void ownerlessLockHoldsOnlyUntilStale();
};

void SettingsCrashTest::killedWriterLeavesWholeFileAndNoWedgedLock() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("data/settings.ini"));
    // The killed writer's own temporary copies stay inside this test's folder.
    const QString childTemp = dir.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(childTemp));

    // The only two whole files the writer can leave: the first and the second values.
    SettingsWriteReceipt receipt;
    QString error;
    QVERIFY2(commitSettingsValues(path, secondValues, &receipt, &error), qPrintable(error));
    const QByteArray secondBytes = readFile(path);
    QVERIFY2(commitSettingsValues(path, firstValues, &receipt, &error), qPrintable(error));
    const QByteArray firstBytes = readFile(path);
    QVERIFY(firstBytes != secondBytes);

    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);

    const int rounds = 40;
    int deadOwnerLocks = 0;
    int ownerlessLocks = 0;
    for (int round = 0; round < rounds; ++round) {
        QProcess writer;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), childTemp);
        writer.setProcessEnvironment(environment);
        writer.setProcessChannelMode(QProcess::SeparateChannels);
        writer.start(QStringLiteral(SORVANI_SETTINGS_CRASH_WRITER), {path});
        QVERIFY2(writer.waitForStarted(10000), qPrintable(writer.errorString()));
        const QDeadlineTimer readyDeadline(10000);
        while (!writer.canReadLine() && writer.state() == QProcess::Running &&
               !readyDeadline.hasExpired())
            writer.waitForReadyRead(100);
        QVERIFY2(writer.state() == QProcess::Running,
                 qPrintable(QString::fromLocal8Bit(writer.readAllStandardError())));
        QCOMPARE(writer.readLine(), QByteArray("ready\n"));

        std::this_thread::sleep_for(std::chrono::microseconds(random.bounded(6000)));
        QVERIFY2(writer.state() == QProcess::Running,
                 qPrintable(QString::fromLocal8Bit(writer.readAllStandardError())));
        writer.kill(); // SIGKILL
        QVERIFY(writer.waitForFinished(10000));

        const QByteArray bytes = readFile(path);
        QVERIFY2(bytes == firstBytes || bytes == secondBytes,
                 qPrintable(
                     QStringLiteral("round %1 left: %2").arg(round).arg(QString::fromUtf8(bytes))));
        QVERIFY(checkSettingsSchema(path).ok);

        // The next writer gets in at once: a dead holder's lock is stale. Only a holder killed
        // between creating the lock file and writing its owner into it leaves a lock without
        // an owner; that one holds until it is older than QLockFile's stale time.
        const QString lockPath = path + QStringLiteral(".save.lock");
        qint64 pid = 0;
        QString host;
        QString application;
        const bool lockLeft = QFileInfo::exists(lockPath);
        const bool ownerKnown =
            lockLeft && QLockFile(lockPath).getLockInfo(&pid, &host, &application);
        if (ownerKnown)
            ++deadOwnerLocks;
        if (lockLeft && !ownerKnown) {
            ++ownerlessLocks;
            QVERIFY(!commitSettingsValues(path, firstValues, &receipt, &error));
            QCOMPARE(error, QStringLiteral("Another settings save is in progress."));
            ageLockFile(lockPath);
        }
        QVERIFY2(commitSettingsValues(path, firstValues, &receipt, &error),
                 qPrintable(QStringLiteral("round %1: %2").arg(round).arg(error)));
        QCOMPARE(readFile(path), firstBytes);
    }
    qInfo("of %d kills, %d left the lock of a dead owner and %d an ownerless lock", rounds,
          deadOwnerLocks, ownerlessLocks);
    // The kills must have hit writers inside their locked part, or the test showed nothing.
    QVERIFY(deadOwnerLocks > 0);
}

void SettingsCrashTest::ownerlessLockHoldsOnlyUntilStale() {
    // What a writer killed right after creating its lock file leaves behind.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("settings.ini"));
    QFile lock(path + QStringLiteral(".save.lock"));
    QVERIFY(lock.open(QIODevice::WriteOnly));
    lock.close();

    SettingsWriteReceipt receipt;
    QString error;
    QVERIFY(!commitSettingsValues(path, firstValues, &receipt, &error));
    QCOMPARE(error, QStringLiteral("Another settings save is in progress."));
    QVERIFY(!QFileInfo::exists(path));

    ageLockFile(lock.fileName());
    QVERIFY2(commitSettingsValues(path, firstValues, &receipt, &error), qPrintable(error));
    QVERIFY(!QFileInfo::exists(lock.fileName()));
}

QTEST_GUILESS_MAIN(SettingsCrashTest)
#include "tst_settings_crash.moc"
