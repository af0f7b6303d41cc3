/*
 * Runs a separate writer process against a product-stats store on disk, kills it without warning
 * and checks what a later reader finds there. Both tests start the writer through one helper that
 * waits for a handshake line, and end it through another that returns once the process is gone, so
 * the store is read with no writer still at work. The first repeats this over 20 rounds and
 * compares the store with the commits the writer printed. The second kills a writer while a local
 * server holds back its reply, then checks that a new process posts the same bytes and empties the
 * queue.
 */
#include "application/product_stats_rules.h"
#include "tst_product_stats_fixture.h"
#include "testkit/update_server.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QUuid>
#include <QtTest>

#include <chrono>
#include <thread>

using namespace sorvani::application;
using namespace sorvani::testing;

namespace {

// Starts the writer and waits for its "ready" line.
bool startWriter(QProcess& writer, const QStringList& arguments, const QString& temporary) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Qt takes its temporary path from TMPDIR on Unix, so whatever a killed writer leaves there
    // goes away with the test's own folder.
    environment.insert("TMPDIR", temporary);
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    writer.setProcessEnvironment(environment);
    writer.start(QStringLiteral(SORVANI_STATS_CRASH_WRITER), arguments);
    if (!writer.waitForStarted(10000))
        return false;
    const QDeadlineTimer deadline(10000);
    // Loops because a single wait can return with only part of a line. An early exit of the writer
    // ends the loop before the 10 seconds are up.
    while (!writer.canReadLine() && writer.state() == QProcess::Running && !deadline.hasExpired())
        writer.waitForReadyRead(100);
    // Consumes the handshake, so the next complete line a caller sees is later output. A timeout
    // or any other text gives false.
    return writer.readLine() == "ready\n";
}

// The store's folder, and a folder of its own for the killed writers' temporary files.
struct WriterFolder {
    // Must stay the first member: the two paths below are initialised from it, in declaration
    // order.
    QTemporaryDir directory;
    QString path = directory.filePath("data/product-stats-v1.json");
    QString temporary = directory.filePath("tmp");

    bool valid() const { return directory.isValid() && QDir().mkpath(temporary); }
};

// Waits after the signal so that the remaining output can be collected and the file no longer
// changes when the caller reads it.
void kill(QProcess& writer) {
    writer.kill(); // SIGKILL
    writer.waitForFinished(10000);
}

} // namespace

class ProductStatsCrashTest : public QObject {
    Q_OBJECT
private slots:
    void killedWriterLeavesAWholeStoreWithEveryCommittedRecord();
    void killedDuringItsPostSendsTheSameEventIdNextRun();
};

void ProductStatsCrashTest::killedWriterLeavesAWholeStoreWithEveryCommittedRecord() {
    const WriterFolder folder;
    QVERIFY(folder.valid());
    const QString& path = folder.path;
    const QString& temporary = folder.temporary;

    // Logged so that a failing run's sequence of delays can be used again.
    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);
    // A store of 1500 records makes every write long enough for kills to land inside it.
    const auto preload = [&path] {
        QJsonArray queue;
        for (int index = 0; index < 1500; ++index) {
            const QJsonObject record{{"event_type", "install_existing"},
                                     {"period_unit", "day"},
                                     {"period_start", QDate::currentDate().toString(Qt::ISODate)},
                                     {"event_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                     {"count", 1}};
            queue.append(QJsonObject{{"record", record}, {"sealed", true}});
        }
        // The store's parent folder is made here, since valid() creates only the temporary one.
        return QDir().mkpath(QFileInfo(path).absolutePath()) &&
               writeBytes(path, serializeStatsStore({{"format", 1}, {"queue", queue}}));
    };
    QVERIFY(preload());
    // Kept across rounds, so each round also checks the records committed before earlier kills.
    QSet<QString> committed;
    int totalCommitted = 0;
    for (int round = 0; round < 20; ++round) {
        QProcess writer;
        QVERIFY2(startWriter(writer, {path, "record", QString::number(round)}, temporary),
                 qPrintable(QString::fromLocal8Bit(writer.readAllStandardError())));
        // Killed after its first commit, somewhere in the writes that follow.
        const QDeadlineTimer deadline(20000);
        while (!writer.canReadLine() && writer.state() == QProcess::Running && !deadline.hasExpired())
            writer.waitForReadyRead(100);
        // Between 0 and 39,999 microseconds, so the kill lands at a different point of the writing
        // each round.
        std::this_thread::sleep_for(std::chrono::microseconds(random.bounded(40000)));
        QVERIFY2(writer.state() == QProcess::Running,
                 qPrintable(QString::fromLocal8Bit(writer.readAllStandardError())));
        kill(writer);
        for (const QByteArray& line : writer.readAllStandardOutput().split('\n')) {
            if (line.startsWith("committed ")) {
                // Skips the 10 characters of "committed ", leaving the record's code.
                committed.insert(QString::fromUtf8(line.mid(10)));
                ++totalCommitted;
            }
        }

        const StatsStoreRead store = readStatsStore(readBytes(path));
        QVERIFY2(store.usable, qPrintable(QStringLiteral("round %1 left an unusable store").arg(round)));
        QSet<QString> stored;
        for (const QJsonValue& queued : store.state.value("queue").toArray())
            stored.insert(queued.toObject().value("record").toObject().value("error_code").toString());
        // Checked in one direction only: a kill can fall between saving a record and printing its
        // line, so extra stored codes are accepted.
        for (const QString& code : std::as_const(committed))
            QVERIFY2(stored.contains(code), qPrintable("round " + QString::number(round) +
                                                       " lost committed record " + code));
        // Stay below the queue bound, where eviction would rightly drop old records.
        if (stored.size() > 3000) {
            QVERIFY(preload());
            committed.clear();
        }
    }
    qInfo("20 kills after %d committed records", totalCommitted);
    // The writer must have been writing when it was killed, or the test showed nothing.
    QVERIFY(totalCommitted >= 20);
}

void ProductStatsCrashTest::killedDuringItsPostSendsTheSameEventIdNextRun() {
    const WriterFolder folder;
    QVERIFY(folder.valid());
    const QString& path = folder.path;
    const QString& temporary = folder.temporary;
    {
        // The inner scope destroys the fixture before a writer process opens the same path.
        StatsFixture fixture;
        fixture.path = path;
        fixture.now = QDateTime::currentDateTimeUtc();
        fixture.open().fault("startup", "shortcut_conflict");
        QVERIFY(fixture.settled());
    }

    UpdateServer server(UpdateServer::Mode::PlainHttp);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    const QString endpoint = server.url("/stats/v1/events").toString();
    ScriptedReply held;
    held.body = "{}";
    held.stallAfter = 0;
    server.setReply("/stats/v1/events", held);
    QProcess first;
    QVERIFY2(startWriter(first, {path, "send", endpoint}, temporary),
             qPrintable(QString::fromLocal8Bit(first.readAllStandardError())));
    // Killing before the request is counted could leave nothing posted to compare with.
    QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(), 1, 20000);
    kill(first);
    const QByteArray posted = server.requests().first().body;
    const QString eventId = QJsonDocument::fromJson(posted).object().value("event_id").toString();
    QVERIFY(!eventId.isEmpty());

    ScriptedReply accepted;
    // The reply names the event ID taken from the first post, so it must be set before the second
    // writer starts.
    accepted.body = R"({"status":"accepted","event_id":")" + eventId.toUtf8() + "\"}";
    server.setReply("/stats/v1/events", accepted);
    QProcess second;
    QVERIFY2(startWriter(second, {path, "send", endpoint}, temporary),
             qPrintable(QString::fromLocal8Bit(second.readAllStandardError())));
    QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(), 2, 20000);
    // Comparing whole bodies covers the event ID and every other field sent.
    QCOMPARE(server.requests().at(1).body, posted);
    // Polls because the server can count the request before the writer has handled the reply and
    // saved the shorter queue.
    QTRY_VERIFY_WITH_TIMEOUT(
        readStatsStore(readBytes(path)).state.value("queue").toArray().isEmpty(), 20000);
    kill(second);
}

QTEST_GUILESS_MAIN(ProductStatsCrashTest)
#include "tst_product_stats_crash.moc"
