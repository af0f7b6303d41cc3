#include "application/product_stats.h"
#include "tst_product_stats_fixture.h"
#include "tst_product_stats_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace sorvani::application;
using namespace sorvani::testing;

namespace {

// Runs one pump now and waits until the sender has settled on its next interval.
bool pumpOnce(StatsFixture& fixture) {
    fixture.stats->flush();
    return QTest::qWaitFor(
        [&fixture] {
            return fixture.stats->armedInterval() > 0 && !fixture.stats->writesPending();
        },
        30000);
}

// The body the service is asked to answer, with "$ID" standing for the posted event id.
QByteArray withPostedId(QByteArray body, const ReceivedRequest& request) {
    return body.replace("$ID", request.json().value("event_id").toString().toUtf8());
}

QStringList postedTypes(const StatsTestServer& server) {
    QStringList types;
    for (const ReceivedRequest& request : server.requests)
        types.append(summary(request.json()));
    return types;
}

} // namespace

class ProductStatsSenderTest : public QObject {
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void answerThatNeverEndsIsCutAtTheTimeCap();
    void requestCarriesTheHeadRecordAndNothingElse();
    void cookiesAndCredentialsAreNeverReused();
    void retryDelaysDoubleAndReturnAfterARemoval();
    void emptyQueueSendsNothing();
    void returnRecordsWaitForTheAcceptedFirstUse_data();
    void returnRecordsWaitForTheAcceptedFirstUse();
};

void ProductStatsSenderTest::answers_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("removed");

    const QByteArray accepted = R"({"status":"accepted","event_id":"$ID"})";
    QTest::newRow("200 accepted") << 200 << accepted << QByteArray() << true;
    QTest::newRow("200 duplicate") << 200 << QByteArray(R"({"event_id":"$ID","status":"duplicate"})")
                                   << QByteArray() << true;
    QTest::newRow("200 accepted, another event id")
        << 200 << QByteArray(R"({"status":"accepted","event_id":"00000000-0000-0000-0000-000000000000"})")
        << QByteArray() << false;
    QTest::newRow("200 accepted, no event id") << 200 << QByteArray(R"({"status":"accepted"})") << QByteArray() << false;
    QTest::newRow("200 queued") << 200 << QByteArray(R"({"status":"queued","event_id":"$ID"})") << QByteArray() << false;
    QTest::newRow("400 expired") << 400 << QByteArray(R"({"status":"expired"})") << QByteArray() << true;
    QTest::newRow("400 invalid_event") << 400 << QByteArray(R"({"status":"invalid_event"})") << QByteArray() << true;
    QTest::newRow("400 other") << 400 << QByteArray(R"({"status":"too_busy"})") << QByteArray() << false;
    QTest::newRow("409 conflict") << 409 << QByteArray(R"({"status":"conflict"})") << QByteArray() << true;
    QTest::newRow("409 other") << 409 << QByteArray(R"({"status":"expired"})") << QByteArray() << false;
    QTest::newRow("500") << 500 << accepted << QByteArray() << false;
    QTest::newRow("301 is not followed") << 301 << accepted << QByteArray("Location: /moved\r\n") << false;

    // Only the first 1024 bytes are read.
    QByteArray endsAt1024 = accepted;
    endsAt1024.insert(1, QByteArray(1024 - accepted.size() + 3 - 36, ' '));
    QTest::newRow("object ending at byte 1024") << 200 << endsAt1024 << QByteArray() << true;
    QByteArray endsPast1024 = R"({"status":"accepted","event_id":"$ID","pad":")";
    endsPast1024 += QByteArray(2000 - endsPast1024.size() + 3 - 36 - 2, 'x') + "\"}";
    QTest::newRow("2000 bytes, object ending past byte 1024") << 200 << endsPast1024 << QByteArray() << false;
    QTest::newRow("10 MiB body") << 200 << accepted + QByteArray(10 * 1024 * 1024, ' ') << QByteArray() << false;
}

void ProductStatsSenderTest::answers() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, headers);
    QFETCH(bool, removed);
    StatsTestServer server;
    server.answer = [&](const ReceivedRequest& request) {
        return httpReply(status, withPostedId(body, request), headers);
    };
    StatsFixture fixture;
    fixture.endpoint = server.url();
    fixture.open().fault("startup", "shortcut_conflict");
    const QJsonObject record = fixture.stats->pending().first().toObject();
    QVERIFY(pumpOnce(fixture));
    QCOMPARE(server.requests.size(), 1);
    QCOMPARE(fixture.stats->armedInterval(), removed ? 250 : 1000);
    QCOMPARE(fixture.stats->pending(), removed ? QJsonArray() : QJsonArray{record});
    const QJsonArray queue = fixture.file().value("queue").toArray();
    QCOMPARE(queue.size(), removed ? 0 : 1);
    if (!removed)
        QVERIFY(queue.first().toObject().value("sealed").toBool());
    // Nothing more arrives: a redirect is not followed.
    QTest::qWait(100);
    QCOMPARE(server.requests.size(), 1);
}

void ProductStatsSenderTest::answerThatNeverEndsIsCutAtTheTimeCap() {
    StatsTestServer server;
    server.answer = [](const ReceivedRequest&) { return QByteArray(); };
    StatsFixture fixture;
    fixture.endpoint = server.url();
    ProductStats& stats = fixture.open();
    stats.answerTimeLimitMs = 400;
    stats.fault("startup", "shortcut_conflict");
    stats.flush();
    QTRY_COMPARE_WITH_TIMEOUT(server.held.size(), 1, 10000);
    // A whole accepted answer at once, then one more byte every 50 ms: never idle, never done.
    QTcpSocket* socket = server.held.first();
    const QByteArray accepted = withPostedId(R"({"status":"accepted","event_id":"$ID"})", server.requests.first());
    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + accepted);
    QTimer trickle;
    QObject::connect(&trickle, &QTimer::timeout, socket, [socket] { socket->write(" "); });
    trickle.start(50);
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(QTest::qWaitFor([&stats] { return stats.armedInterval() > 0; }, 10000));
    QVERIFY2(elapsed.elapsed() < 8000, "the idle time-out ended it, not the time cap");
    QCOMPARE(stats.armedInterval(), 1000);
    QCOMPARE(stats.pending().size(), 1);
}

void ProductStatsSenderTest::requestCarriesTheHeadRecordAndNothingElse() {
    StatsTestServer server;
    server.answer = [](const ReceivedRequest&) { return QByteArray(); };
    StatsFixture fixture;
    fixture.endpoint = server.url();
    ProductStats& stats = fixture.open();
    stats.started({true, QString()}, 5);
    const QJsonObject head = stats.pending().first().toObject();
    stats.flush();
    QTRY_COMPARE_WITH_TIMEOUT(server.requests.size(), 1, 10000);
    const ReceivedRequest& request = server.requests.first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/stats/v1/events"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(request.headers.value("user-agent"), QByteArray("Sorvani-Stats/1"));
    QCOMPARE(request.body, QJsonDocument(head).toJson(QJsonDocument::Compact));
    QVERIFY(!request.body.contains("sealed"));
    // The head was sealed in the file before it left.
    QVERIFY(fixture.file().value("queue").toArray().first().toObject().value("sealed").toBool());
    // While the POST is in flight, records still come in and a flush sends nothing more.
    stats.fault("startup", "shortcut_conflict");
    stats.flush();
    QVERIFY(fixture.settled());
    QTest::qWait(50);
    QCOMPARE(server.requests.size(), 1);
    QCOMPARE(stats.armedInterval(), -1);
}

void ProductStatsSenderTest::cookiesAndCredentialsAreNeverReused() {
    StatsTestServer server;
    server.answer = [&server](const ReceivedRequest& request) {
        switch (server.requests.size()) {
        case 1:
            return httpReply(401, "{}", "WWW-Authenticate: Basic realm=\"stats\"\r\n");
        case 2:
            return httpReply(200, withPostedId(R"({"status":"accepted","event_id":"$ID"})", request),
                             "Set-Cookie: session=abc; Path=/\r\n");
        default:
            return acceptPosted(request);
        }
    };
    StatsFixture fixture;
    fixture.endpoint = server.url();
    ProductStats& stats = fixture.open();
    stats.fault("startup", "one");
    stats.fault("startup", "two");
    QVERIFY(pumpOnce(fixture));
    QCOMPARE(stats.armedInterval(), 1000);
    QVERIFY(pumpOnce(fixture));
    QVERIFY(pumpOnce(fixture));
    QCOMPARE(server.requests.size(), 3);
    QCOMPARE(stats.pending().size(), 0);
    for (const ReceivedRequest& request : std::as_const(server.requests)) {
        QVERIFY(!request.headers.contains("cookie"));
        QVERIFY(!request.headers.contains("authorization"));
    }
}

void ProductStatsSenderTest::retryDelaysDoubleAndReturnAfterARemoval() {
    StatsTestServer server;
    bool accept = false;
    server.answer = [&accept](const ReceivedRequest& request) {
        return accept ? acceptPosted(request) : httpReply(503, "{}");
    };
    StatsFixture fixture;
    fixture.endpoint = server.url();
    ProductStats& stats = fixture.open();
    stats.fault("startup", "one");
    QList<int> intervals;
    for (int attempt = 0; attempt < 7; ++attempt) {
        QVERIFY(pumpOnce(fixture));
        intervals.append(stats.armedInterval());
    }
    QCOMPARE(intervals, (QList<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
    // Every attempt posted the one sealed record, unchanged.
    for (const ReceivedRequest& request : std::as_const(server.requests))
        QCOMPARE(request.body, server.requests.first().body);

    accept = true;
    QVERIFY(pumpOnce(fixture));
    QCOMPARE(stats.armedInterval(), 250);
    accept = false;
    stats.fault("startup", "two");
    QVERIFY(pumpOnce(fixture));
    QCOMPARE(stats.armedInterval(), 1000);
    QCOMPARE(server.requests.size(), 9);
}

void ProductStatsSenderTest::emptyQueueSendsNothing() {
    StatsTestServer server;
    StatsFixture fixture;
    fixture.endpoint = server.url();
    fixture.open();
    QCOMPARE(fixture.stats->armedInterval(), 1000);
    QVERIFY(pumpOnce(fixture));
    QCOMPARE(fixture.stats->armedInterval(), 30000);
    QVERIFY(server.requests.isEmpty());
}

void ProductStatsSenderTest::returnRecordsWaitForTheAcceptedFirstUse_data() {
    QTest::addColumn<QByteArray>("firstUseAnswer");
    QTest::addColumn<bool>("returnsSent");
    QTest::newRow("first use accepted") << QByteArray(R"({"status":"accepted","event_id":"$ID"})") << true;
    QTest::newRow("first use in conflict") << QByteArray(R"({"status":"conflict"})") << false;
}

void ProductStatsSenderTest::returnRecordsWaitForTheAcceptedFirstUse() {
    QFETCH(QByteArray, firstUseAnswer);
    QFETCH(bool, returnsSent);
    StatsFixture fixture;
    // A return record that reached the head before the first use: never sent.
    ProductStats& offline = fixture.open();
    offline.operation("capture", "shortcut", "success", -1, QString());
    fixture.advanceDays(1);
    offline.operation("capture", "shortcut", "success", -1, QString());
    QVERIFY(fixture.settled());
    QJsonObject store = fixture.file();
    QJsonArray queue = store.value("queue").toArray();
    queue.prepend(queue.takeAt(queue.size() - 1));
    store.insert("queue", queue);
    fixture.stats.reset();
    QVERIFY(fixture.writeStore(store));

    StatsTestServer server;
    server.answer = [&firstUseAnswer](const ReceivedRequest& request) {
        if (request.json().value("event_type").toString() == "first_use")
            return httpReply(firstUseAnswer.contains("conflict") ? 409 : 200,
                             withPostedId(firstUseAnswer, request));
        return acceptPosted(request);
    };
    fixture.endpoint = server.url();
    ProductStats& stats = fixture.open();
    while (!stats.pending().isEmpty())
        QVERIFY(pumpOnce(fixture));
    QStringList expected{"operation entry=shortcut operation=capture result=success",
                         "operation_coverage operation=capture",
                         "active", "active/week", "active/month", "first_use",
                         "operation entry=shortcut operation=capture result=success",
                         "operation_coverage operation=capture", "active"};
    if (returnsSent)
        expected << "return first_use_week=2026-12-28 return_window=d1"
                 << "return first_use_week=2026-12-28 return_window=d7";
    QCOMPARE(postedTypes(server), expected);
    QCOMPARE(fixture.file().value("first_use_accepted").toBool(), returnsSent);
    QCOMPARE(fixture.file().value("first_use_lost").toBool(), !returnsSent);
}

QTEST_GUILESS_MAIN(ProductStatsSenderTest)
#include "tst_product_stats_sender.moc"
