/*
 * Drives a ProductStats against a scripted HTTP server and checks which records are posted, which
 * leave the queue and how long the sender then waits. Each test scripts a reply, records events
 * and calls pumpOnce(), which flushes and waits for the outcome. The armed interval carries the
 * verdict: 250 after a removal, 1000 doubling up to 30000 after failures, and 30000 when there was
 * nothing to send.
 */
#include "application/product_stats.h"
#include "testkit/update_server.h"
#include "tst_product_stats_fixture.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace sorvani::application;
using namespace sorvani::testing;

namespace {

const QByteArray eventsPath = "/stats/v1/events";

QJsonObject json(const RecordedRequest& request) {
    return QJsonDocument::fromJson(request.body).object();
}

ScriptedReply reply(int status, const QByteArray& body,
                    QList<std::pair<QByteArray, QByteArray>> headers = {}) {
    ScriptedReply scripted;
    scripted.status = status;
    scripted.body = body;
    scripted.headers = std::move(headers);
    return scripted;
}

QByteArray acceptedBody(const QString& eventId) {
    return R"({"status":"accepted","event_id":")" + eventId.toUtf8() + "\"}";
}

// ProductStats makes the id itself, so a matching reply can be scripted only once the record is
// queued.
QString headId(const StatsFixture& fixture) {
    return fixture.stats->pending().first().toObject().value("event_id").toString();
}

// Runs one pump now and waits until the sender has settled on its next interval.
bool pumpOnce(StatsFixture& fixture) {
    // Flushing pumps at once instead of waiting for the armed interval, so even the 30000 ms steps
    // cost the tests no real delay.
    fixture.stats->flush();
    return QTest::qWaitFor(
        [&fixture] {
            // The interval is -1 while a POST is in flight, so a positive value means the answer
            // has been dealt with. Waiting for the writes as well lets a test compare the file
            // with memory.
            return fixture.stats->armedInterval() > 0 && !fixture.stats->writesPending();
        },
        30000);
}

} // namespace

// Qt Test calls init() before each test function and again before each data row, so no queue,
// delay or request count carries over.
class ProductStatsSenderTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void answers_data();
    void answers();
    void answerThatNeverEndsIsCutAtTheTimeCap();
    void requestCarriesTheHeadRecordAndNothingElse();
    void cookiesAndCredentialsAreNeverReused();
    void retryDelaysDoubleAndReturnAfterARemoval();
    void emptyQueueSendsNothing();
    void returnRecordsWaitForTheAcceptedFirstUse_data();
    void returnRecordsWaitForTheAcceptedFirstUse();

private:
    // Declared before the fixture, so the sender is destroyed before the server it talks to.
    std::unique_ptr<UpdateServer> server;
    std::unique_ptr<StatsFixture> fixture;
};

void ProductStatsSenderTest::init() {
    // The old sender goes first, before the assignment below replaces the server it may still be
    // connected to.
    fixture.reset();
    server = std::make_unique<UpdateServer>(UpdateServer::Mode::PlainHttp);
    QString error;
    QVERIFY2(server->start(&error), qPrintable(error));
    fixture = std::make_unique<StatsFixture>();
    // Must be set before open(), which passes the endpoint to the ProductStats constructor.
    fixture->endpoint = server->url(eventsPath);
}

void ProductStatsSenderTest::answers_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); // "$ID" stands for the posted event id
    QTest::addColumn<QByteArray>("location");
    // True when the answer is final for the record, whether it was taken or refused for good.
    // False means it stays queued for another attempt.
    QTest::addColumn<bool>("removed");

    const QByteArray accepted = R"({"status":"accepted","event_id":"$ID"})";
    QTest::newRow("200 accepted") << 200 << accepted << QByteArray() << true;
    QTest::newRow("200 duplicate") << 200 << QByteArray(R"({"event_id":"$ID","status":"duplicate"})")
                                   << QByteArray() << true;
    // The status word is not enough: the answer must also name the event that was posted.
    QTest::newRow("200 accepted, another event id")
        << 200 << QByteArray(R"({"status":"accepted","event_id":"00000000-0000-0000-0000-000000000000"})")
        << QByteArray() << false;
    QTest::newRow("200 accepted, no event id") << 200 << QByteArray(R"({"status":"accepted"})") << QByteArray() << false;
    QTest::newRow("200 queued") << 200 << QByteArray(R"({"status":"queued","event_id":"$ID"})") << QByteArray() << false;
    QTest::newRow("400 expired") << 400 << QByteArray(R"({"status":"expired"})") << QByteArray() << true;
    QTest::newRow("400 invalid_event") << 400 << QByteArray(R"({"status":"invalid_event"})") << QByteArray() << true;
    QTest::newRow("400 other") << 400 << QByteArray(R"({"status":"too_busy"})") << QByteArray() << false;
    QTest::newRow("409 conflict") << 409 << QByteArray(R"({"status":"conflict"})") << QByteArray() << true;
    // The word that removes a record with 400 does not remove it with 409, so code and word have
    // to match as a pair.
    QTest::newRow("409 other") << 409 << QByteArray(R"({"status":"expired"})") << QByteArray() << false;
    QTest::newRow("500") << 500 << accepted << QByteArray() << false;
    QTest::newRow("301 is not followed") << 301 << accepted << QByteArray("/moved") << false;

    // Only the first 1024 bytes are read; "$ID" grows by 33 bytes.
    QByteArray endsAt1024 = accepted;
    // The template has 38 bytes and the id turns 3 of them into 36. So 1024 - 38 - 33 = 953 spaces
    // go in after the brace, where JSON allows them, and the closing brace becomes byte 1024.
    endsAt1024.insert(1, QByteArray(1024 - accepted.size() - 33, ' '));
    QTest::newRow("object ending at byte 1024") << 200 << endsAt1024 << QByteArray() << true;
    QByteArray endsPast1024 = R"({"status":"accepted","event_id":"$ID","pad":")";
    // The start has 45 bytes, so 2000 - 45 - 33 - 2 = 1920 fill bytes are added. Byte 1024 falls
    // inside the pad string: status and id have arrived, but the object is cut and must not count.
    endsPast1024 += QByteArray(2000 - endsPast1024.size() - 33 - 2, 'x') + "\"}";
    QTest::newRow("2000 bytes, object ending past byte 1024") << 200 << endsPast1024 << QByteArray() << false;
    // Here the first 1024 bytes alone would parse as an accepted object followed by spaces, yet
    // the record has to stay because the body runs on past the limit.
    QTest::newRow("10 MiB body") << 200 << accepted + QByteArray(10 * 1024 * 1024, ' ') << QByteArray() << false;
}

void ProductStatsSenderTest::answers() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, location);
    QFETCH(bool, removed);
    fixture->open().fault("startup", "shortcut_conflict");
    const QJsonObject record = fixture->stats->pending().first().toObject();
    // Rows without "$ID" pass through unchanged.
    ScriptedReply scripted = reply(status, body.replace("$ID", headId(*fixture).toUtf8()));
    scripted.location = location;
    server->setReply(eventsPath, scripted);
    QVERIFY(pumpOnce(*fixture));
    QCOMPARE(server->requestCount(), 1);
    QCOMPARE(fixture->stats->armedInterval(), removed ? 250 : 1000);
    QCOMPARE(fixture->stats->pending(), removed ? QJsonArray() : QJsonArray{record});
    const QJsonArray queue = fixture->file().value("queue").toArray();
    QCOMPARE(queue.size(), removed ? 0 : 1);
    // A kept record stays sealed, so the next attempt posts the same content under the same event
    // id.
    if (!removed)
        QVERIFY(queue.first().toObject().value("sealed").toBool());
    // Nothing more arrives: a redirect is not followed.
    QTest::qWait(100);
    QCOMPARE(server->requestCount(), 1);
}

void ProductStatsSenderTest::answerThatNeverEndsIsCutAtTheTimeCap() {
    ProductStats& stats = fixture->open();
    // Set before the flush, so that the cap already applies to the first request.
    stats.answerTimeLimitMs = 400;
    stats.fault("startup", "shortcut_conflict");
    // A whole accepted object, then a body that never comes to its end.
    const QByteArray accepted = acceptedBody(headId(*fixture));
    ScriptedReply scripted = reply(200, accepted + QByteArray(100000, ' '));
    // The server stops right after the closing brace, so everything needed to accept the record
    // has arrived and only the end of the answer is missing.
    scripted.stallAfter = accepted.size();
    server->setReply(eventsPath, scripted);
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(pumpOnce(*fixture));
    // The cap is 400 ms; the wide margin up to 8000 allows for a slow machine and still tells the
    // cap from the longer idle time-out.
    QVERIFY2(elapsed.elapsed() < 8000, "the idle time-out ended it, not the time cap");
    // The unfinished answer counts as a failure: the first retry delay is armed and the record is
    // kept.
    QCOMPARE(stats.armedInterval(), 1000);
    QCOMPARE(stats.pending().size(), 1);
}

void ProductStatsSenderTest::requestCarriesTheHeadRecordAndNothingElse() {
    ScriptedReply held = reply(200, "{}");
    // No byte of the answer is sent, which keeps the POST in flight for the rest of the test.
    held.stallAfter = 0;
    server->setReply(eventsPath, held);
    ProductStats& stats = fixture->open();
    stats.started({true, QString()}, 5);
    const QJsonObject head = stats.pending().first().toObject();
    stats.flush();
    QTRY_COMPARE_WITH_TIMEOUT(server->requestCount(), 1, 10000);
    const RecordedRequest request = server->requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, eventsPath);
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(request.header("User-Agent"), QByteArray("Sorvani-Stats/1"));
    QCOMPARE(request.body, QJsonDocument(head).toJson(QJsonDocument::Compact));
    // The seal belongs to the queue entry around the record, not to the record, so it must not
    // reach the server.
    QVERIFY(!request.body.contains("sealed"));
    // The head was sealed in the file before it left.
    QVERIFY(fixture->file().value("queue").toArray().first().toObject().value("sealed").toBool());
    // While the POST is in flight, records still come in and a flush sends nothing more.
    stats.fault("startup", "shortcut_conflict");
    stats.flush();
    QVERIFY(fixture->settled());
    QTest::qWait(50);
    QCOMPARE(server->requestCount(), 1);
    // No timer runs beside an open request; the next interval is armed when that request ends.
    QCOMPARE(stats.armedInterval(), -1);
}

void ProductStatsSenderTest::cookiesAndCredentialsAreNeverReused() {
    ProductStats& stats = fixture->open();
    stats.fault("startup", "one");
    stats.fault("startup", "two");
    // The replies tempt the client in turn: this one asks for credentials, the next sets a cookie.
    // The 401 keeps "one" in the queue, so the second pump posts it again.
    server->setReply(eventsPath, reply(401, "{}", {{"WWW-Authenticate", "Basic realm=\"stats\""}}));
    QVERIFY(pumpOnce(*fixture));
    QCOMPARE(stats.armedInterval(), 1000);
    server->setReply(eventsPath, reply(200, acceptedBody(headId(*fixture)),
                                       {{"Set-Cookie", "session=abc; Path=/"}}));
    QVERIFY(pumpOnce(*fixture));
    QCOMPARE(stats.armedInterval(), 250);
    // The head is now "two", so headId() has to be read again for this reply.
    server->setReply(eventsPath, reply(200, acceptedBody(headId(*fixture))));
    QVERIFY(pumpOnce(*fixture));
    QCOMPARE(server->requestCount(), 3);
    QCOMPARE(stats.pending().size(), 0);
    for (const RecordedRequest& request : server->requests()) {
        QVERIFY(request.header("Cookie").isEmpty());
        QVERIFY(request.header("Authorization").isEmpty());
    }
}

void ProductStatsSenderTest::retryDelaysDoubleAndReturnAfterARemoval() {
    ProductStats& stats = fixture->open();
    stats.fault("startup", "one");
    server->setReply(eventsPath, reply(503, "{}"));
    QList<int> intervals;
    for (int attempt = 0; attempt < 7; ++attempt) {
        QVERIFY(pumpOnce(*fixture));
        intervals.append(stats.armedInterval());
    }
    // The delay doubles from 1000; the sixth would be 32000 and is held at 30000, where the
    // seventh stays.
    QCOMPARE(intervals, (QList<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    // Every attempt posted the one sealed record, unchanged.
    const QList<RecordedRequest> attempts = server->requests();
    for (const RecordedRequest& request : attempts)
        QCOMPARE(request.body, attempts.first().body);

    server->setReply(eventsPath, reply(200, acceptedBody(headId(*fixture))));
    QVERIFY(pumpOnce(*fixture));
    QCOMPARE(stats.armedInterval(), 250);
    server->setReply(eventsPath, reply(503, "{}"));
    stats.fault("startup", "two");
    QVERIFY(pumpOnce(*fixture));
    // The removal reset the delay, so this failure starts again at 1000 instead of 30000.
    QCOMPARE(stats.armedInterval(), 1000);
    // Seven failures, one acceptance and one more failure make 9.
    QCOMPARE(server->requestCount(), 9);
}

void ProductStatsSenderTest::emptyQueueSendsNothing() {
    fixture->open();
    // Opening arms a first pump after 1000 even with nothing queued; finding the queue empty then
    // stretches the wait to 30000.
    QCOMPARE(fixture->stats->armedInterval(), 1000);
    QVERIFY(pumpOnce(*fixture));
    QCOMPARE(fixture->stats->armedInterval(), 30000);
    QCOMPARE(server->requestCount(), 0);
}

void ProductStatsSenderTest::returnRecordsWaitForTheAcceptedFirstUse_data() {
    QTest::addColumn<bool>("firstUseAccepted");
    QTest::newRow("first use accepted") << true;
    QTest::newRow("first use in conflict") << false;
}

void ProductStatsSenderTest::returnRecordsWaitForTheAcceptedFirstUse() {
    QFETCH(bool, firstUseAccepted);
    const QUrl endpoint = fixture->endpoint;
    // Without an endpoint the records of both days pile up unsent, which gives the test a whole
    // queue to rearrange.
    fixture->endpoint = QUrl();
    ProductStats& offline = fixture->open();
    offline.operation("capture", "shortcut", "success", -1, QString());
    fixture->advanceDays(1);
    offline.operation("capture", "shortcut", "success", -1, QString());
    QVERIFY(fixture->settled());
    // One return record moved ahead of the first use: it is never sent.
    QJsonObject store = fixture->file();
    QJsonArray queue = store.value("queue").toArray();
    queue.prepend(queue.takeAt(queue.size() - 1));
    store.insert("queue", queue);
    // The object has to be gone before its file is rewritten, and the next open() reads the
    // changed queue.
    fixture->stats.reset();
    QVERIFY(fixture->writeStore(store));

    fixture->endpoint = endpoint;
    ProductStats& stats = fixture->open();
    // Each pump removes at least one record, or the loop would not end. Until the first use is
    // accepted, return records leave the queue without being posted.
    while (!stats.pending().isEmpty()) {
        // The record this pump will post: return records at the head wait for nothing.
        const bool accepted = fixture->file().value("first_use_accepted").toBool();
        QJsonObject next;
        for (const QJsonValue& value : stats.pending()) {
            if (value.toObject().value("event_type").toString() != "return" || accepted) {
                next = value.toObject();
                break;
            }
        }
        const bool conflict = !firstUseAccepted && next.value("event_type").toString() == "first_use";
        // Only the first use is ever refused; a conflict removes it like an acceptance but leaves
        // it unaccepted.
        server->setReply(eventsPath, conflict ? reply(409, R"({"status":"conflict"})")
                                              : reply(200, acceptedBody(next.value("event_id").toString())));
        QVERIFY(pumpOnce(*fixture));
        // With no accepted first use and only return records left, nothing is posted, so the
        // sender arms its idle interval.
        QCOMPARE(stats.armedInterval(), next.isEmpty() ? 30000 : 250);
    }
    QStringList posted;
    for (const RecordedRequest& request : server->requests())
        posted.append(summary(json(request)));
    // The second day, Tuesday 29 December, lies in the same week and month as the first, so it
    // adds a plain "active" but no second "active/week" or "active/month".
    QStringList expected{"operation entry=shortcut operation=capture result=success",
                         "operation_coverage operation=capture",
                         "active", "active/week", "active/month", "first_use",
                         "operation entry=shortcut operation=capture result=success",
                         "operation_coverage operation=capture", "active"};
    if (firstUseAccepted)
        expected << "return first_use_week=2026-12-28 return_window=d1"
                 << "return first_use_week=2026-12-28 return_window=d7";
    QCOMPARE(posted, expected);
    QCOMPARE(fixture->file().value("first_use_accepted").toBool(), firstUseAccepted);
    // A refused first use is remembered as lost, the opposite of accepted.
    QCOMPARE(fixture->file().value("first_use_lost").toBool(), !firstUseAccepted);
}

QTEST_GUILESS_MAIN(ProductStatsSenderTest)
#include "tst_product_stats_sender.moc"
