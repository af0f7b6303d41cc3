/*
 * Checks how usage records are built, folded, evicted, expired and stored, and which records a
 * given sequence of calls leaves behind. Most tests set the clock, endpoint or store file of a
 * StatsFixture, open a ProductStats on it, call its recording methods and wait for settled()
 * before comparing pending() with the file. Others call add() and expired() directly on hand-built
 * JSON, where queue limits and dates are easier to reach. The first class covers the store and its
 * limits, the second the meaning of events. The fixture's clock is moved by hand, so day, week and
 * month changes need no waiting.
 */
#include "application/product_stats.h"
#include "application/product_stats_records.h"
#include "application/product_stats_rules.h"
#include "application/runtime_identity.h"
#include "support/run_test_classes.h"
#include "tst_product_stats_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

using namespace sorvani::application;
using namespace sorvani::testing;

using StatsSteps = std::function<void(StatsFixture&)>;
// Lets QTest::addColumn and QFETCH carry a std::function, so that a data row can hold the calls to
// make as well as the values to expect.
Q_DECLARE_METATYPE(StatsSteps)

namespace {

// The same fields go into hand-built entries and into the add() calls, because a record folds into
// a queued one only when the two agree in them.
const QJsonObject dimensions = statsDimensions().fields();
// The week of this Monday runs into January, so one start date reaches a new day, a new month and
// a new year before a new week begins.
const QDate monday(2026, 12, 28);

// Builds a queue entry as the store holds it, with no event-specific fields such as operation or
// error_code. The fresh event_id makes two entries with equal arguments differ as JSON, which lets
// the eviction test look for one particular entry by value.
QJsonObject entry(const QString& type, bool sealed = false, qint64 count = 1) {
    QJsonObject record = dimensions;
    record.insert("schema_version", 1);
    record.insert("event_type", type);
    record.insert("period_unit", "day");
    record.insert("period_start", monday.toString(Qt::ISODate));
    record.insert("event_id", QUuid::createUuid().toString(QUuid::WithoutBraces));
    record.insert("count", count);
    QJsonObject queued{{"record", record}};
    // The key is present on sealed entries alone; an unsealed one goes without it rather than
    // holding false.
    if (sealed)
        queued.insert("sealed", true);
    return queued;
}

QJsonObject storeOf(const QJsonArray& queue) {
    return QJsonObject{{"format", 1}, {"queue", queue}};
}

// Calls the four recording methods once and then flushes, so a store that should stay untouched is
// tried by each kind of event and by an explicit write.
void recordEverything(ProductStats& stats) {
    stats.started({true, QString()}, 10);
    stats.operation("capture", "shortcut", "success", 10, QString());
    stats.fault("startup", "shortcut_conflict");
    stats.updateStage("check", "success", "1.3.0", QString());
    stats.flush();
}

// Lowers the process's file size limit for the life of the scope; writes past it fail with
// EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // The old limit is kept whole, because the destructor has to put it back for the tests
        // that follow.
        getrlimit(RLIMIT_FSIZE, &saved);
        // SIGXFSZ ends the process by default. With it ignored the write call returns an error
        // that the code under test can handle.
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved;
        // Only the soft limit is lowered. An unprivileged process may not raise its hard limit
        // again, so lowering that one would make the restore in the destructor fail.
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        // The limit goes back before the signal handler, so there is no moment when a write past
        // the lowered limit could end the process.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    rlimit saved{};
    void (*previousHandler)(int) = nullptr;
};

} // namespace

// Covers the store: which files are accepted, when a day turns, how the queue folds, evicts and
// expires, and what a failed write leaves behind. Qt Test runs a slot once for each row of the
// slot with the same name and the ending _data.
class ProductStatsStoreTest : public QObject {
    Q_OBJECT
private slots:
    void unusableStoreIsNeverTouched_data();
    void unusableStoreIsNeverTouched();
    void storeOfExactlyTheLimitIsUsable();
    void missingStoreIsCreatedCompactAndSorted();
    void endpoints_data();
    void endpoints();
    void daysTurnAtUtcPlus8_data();
    void daysTurnAtUtcPlus8();
    void aggregationKeepsTheFirstEventId();
    void fullCountIsPassedOver();
    void sealedEntryIsNeverJoined();
    void fullQueueEvictsTheOldestUnsealedEvictable();
    void fullQueueWithoutEvictableDropsTheRecord();
    void expiry_data();
    void expiry();
    void failedWriteLeavesFileAndStateAsTheyWere();
    void storeWhoseFolderCannotBeMadeRecordsNothing();
    void burstOfCallsEndsWithTheNewestStoreOnDisk();
    void dimensionsAndEvidenceOfThisBuild();
};

void ProductStatsStoreTest::unusableStoreIsNeverTouched_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("folder");
    // An existing file of zero bytes counts as unusable, unlike a missing file, which is created.
    QTest::newRow("empty file") << QByteArray() << false;
    // The object inside has the right format, but the root of the store has to be an object
    // itself.
    QTest::newRow("array") << QByteArray("[{\"format\":1}]") << false;
    QTest::newRow("format 2") << QByteArray("{\"format\":2,\"queue\":[]}") << false;
    QTest::newRow("format as text") << QByteArray("{\"format\":\"1\",\"queue\":[]}") << false;
    // The format has to equal 1 exactly: a conversion that cuts 1.5 down to 1 would wrongly accept
    // this store.
    QTest::newRow("format 1.5") << QByteArray("{\"format\":1.5}") << false;
    QByteArray oversized("{\"format\":1,\"pad\":\"");
    // The 2 leaves room for the closing quote and brace, so the total comes to 8388609 bytes, one
    // more than 8 MiB. The JSON itself is valid and of format 1, which leaves size as the reason
    // to refuse it.
    oversized += QByteArray(8388609 - oversized.size() - 2, 'x');
    oversized += "\"}";
    QTest::newRow("8388609 bytes") << oversized << false;
    QTest::newRow("folder at the path") << QByteArray() << true;
}

void ProductStatsStoreTest::unusableStoreIsNeverTouched() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, folder);
    StatsFixture fixture;
    // An endpoint that would be accepted with a usable store, where the armed interval is 1000.
    // The -1 expected below therefore comes from the store and not from the address.
    fixture.endpoint = QUrl("http://127.0.0.1:9/stats/v1/events");
    QVERIFY(QDir().mkpath(QFileInfo(fixture.path).absolutePath()));
    if (folder)
        QVERIFY(QDir().mkpath(fixture.path));
    else
        QVERIFY(writeBytes(fixture.path, bytes));

    ProductStats& stats = fixture.open();
    recordEverything(stats);
    QVERIFY(!stats.writesPending());
    QCOMPARE(stats.armedInterval(), -1);
    QVERIFY(stats.pending().isEmpty());
    // Runs the event loop for a moment, so that a write or timer put off until later would show up
    // in the checks that follow.
    QTest::qWait(20);
    // The object goes before the file is read, so that a write made on destruction would be caught
    // too.
    fixture.stats.reset();
    if (folder) {
        QVERIFY(QFileInfo(fixture.path).isDir());
        QVERIFY(QDir(fixture.path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    } else {
        QVERIFY(readBytes(fixture.path) == bytes);
    }
    // One entry, the store itself: no temporary file, backup or renamed copy may appear beside it,
    // hidden ones included.
    QCOMPARE(QDir(QFileInfo(fixture.path).absolutePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 1);
}

// The counterpart of the 8389609-byte row's refusal at the upper bound: a store of 8388608 bytes
// is still read, extended and written back.
void ProductStatsStoreTest::storeOfExactlyTheLimitIsUsable() {
    StatsFixture fixture;
    QByteArray bytes("{\"format\":1,\"pad\":\"");
    bytes += QByteArray(8388608 - bytes.size() - 2, 'x');
    bytes += "\"}";
    QVERIFY(QDir().mkpath(QFileInfo(fixture.path).absolutePath()));
    QVERIFY(writeBytes(fixture.path, bytes));
    ProductStats& stats = fixture.open();
    stats.fault("startup", "shortcut_conflict");
    QVERIFY(fixture.settled());
    QCOMPARE(summaries(stats.pending()),
             QStringList{"error error_code=shortcut_conflict operation=startup"});
    // The fixed text around the padding takes 19 bytes before it and 2 after, so the padding is 21
    // bytes shorter than the file. Its survival shows that a key the program does not use is
    // carried through a rewrite.
    QCOMPARE(fixture.file().value("pad").toString().size(), bytes.size() - 21);
}

void ProductStatsStoreTest::missingStoreIsCreatedCompactAndSorted() {
    StatsFixture fixture;
    // The folder is missing as well as the file, so the first write has to create both.
    QVERIFY(!QFileInfo::exists(QFileInfo(fixture.path).absolutePath()));
    ProductStats& stats = fixture.open();
    stats.started({}, 5);
    QVERIFY(fixture.settled());
    const QByteArray bytes = readBytes(fixture.path);
    const QJsonObject store = fixture.file();
    QCOMPARE(store.value("format").toVariant(), QVariant(1));
    // Parsing the file and writing it again compactly gives the same bytes, which rules out stray
    // spaces, line ends and unsorted keys, since QJsonObject keeps its keys in order.
    QCOMPARE(bytes, QJsonDocument(store).toJson(QJsonDocument::Compact));
    QVERIFY(bytes.startsWith("{\"format\":1,\"last_version\":\"1.2.0\",\"queue\":[{\"record\":{\"app_version\""));
    // The empty evidence counts as an existing installation, and 5 ms falls in the bucket below
    // 100 ms.
    QCOMPARE(summaries(stats.pending()),
             (QStringList{"install_existing", "duration duration_bucket=lt100ms operation=startup"}));
    const QJsonObject record = stats.pending().first().toObject();
    QVERIFY(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                .match(record.value("event_id").toString())
                .hasMatch());
    // The kernel number is stored as a JSON number, not as text.
    QCOMPARE(record.value("os_major").type(), QJsonValue::Double);
    QCOMPARE(record.value("schema_version").toInteger(), 1);
}

void ProductStatsStoreTest::endpoints_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("sends");
    QTest::newRow("http 127.0.0.1, any port") << "http://127.0.0.1:61234/stats/v1/events" << true;
    QTest::newRow("http 127.0.0.1, no port") << "http://127.0.0.1/stats/v1/events" << true;
    QTest::newRow("https") << "https://stats.example.org/stats/v1/events" << true;
    QTest::newRow("http localhost") << "http://localhost:61234/stats/v1/events" << false;
    QTest::newRow("http elsewhere") << "http://stats.example.org/stats/v1/events" << false;
    QTest::newRow("query") << "https://stats.example.org/stats/v1/events?x=1" << false;
    // A lone question mark is an empty query, which QUrl tells apart from having none, so checking
    // the query text for emptiness would let this address through.
    QTest::newRow("empty query") << "https://stats.example.org/stats/v1/events?" << false;
    QTest::newRow("fragment") << "https://stats.example.org/stats/v1/events#f" << false;
    QTest::newRow("userinfo") << "https://user@stats.example.org/stats/v1/events" << false;
    QTest::newRow("userinfo on 127.0.0.1") << "http://u:p@127.0.0.1:61234/stats/v1/events" << false;
    QTest::newRow("other scheme") << "ftp://127.0.0.1/stats/v1/events" << false;
    QTest::newRow("none") << "" << false;
}

void ProductStatsStoreTest::endpoints() {
    QFETCH(QString, url);
    QFETCH(bool, sends);
    StatsFixture fixture;
    fixture.endpoint = QUrl(url);
    ProductStats& stats = fixture.open();
    // The interval is armed on opening, before anything is recorded, so this looks at the address
    // rule alone.
    QCOMPARE(stats.armedInterval(), sends ? 1000 : -1);
    stats.fault("startup", "shortcut_conflict");
    QVERIFY(fixture.settled());
    // Records are kept either way.
    QCOMPARE(fixture.file().value("queue").toArray().size(), 1);
}

void ProductStatsStoreTest::daysTurnAtUtcPlus8_data() {
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("day");
    // UTC+8 makes this 23:59:59 on the 28th; one second later, in the next row, it is midnight of
    // the 29th.
    QTest::newRow("15:59:59 UTC") << QDateTime(monday, QTime(15, 59, 59), Qt::UTC) << "2026-12-28";
    QTest::newRow("16:00 UTC") << QDateTime(monday, QTime(16, 0), Qt::UTC) << "2026-12-29";
    QTest::newRow("17:00 UTC") << QDateTime(monday, QTime(17, 0), Qt::UTC) << "2026-12-29";
    // New York is at UTC-5 in December, so 11:00 there is 16:00 UTC and already the 29th in UTC+8.
    // The day has to come from the instant, not from the date that the local time shows.
    QTest::newRow("16:00 UTC as local time in UTC-5")
        << QDateTime(monday, QTime(11, 0), QTimeZone("America/New_York")) << "2026-12-29";
}

void ProductStatsStoreTest::daysTurnAtUtcPlus8() {
    QFETCH(QDateTime, now);
    QFETCH(QString, day);
    StatsFixture fixture;
    // The clock is set before the store is opened, so that opening and recording see the same
    // time.
    fixture.now = now;
    fixture.open().fault("startup", "shortcut_conflict");
    QCOMPARE(fixture.stats->pending().first().toObject().value("period_start").toString(), day);
}

// Works on add() without a file. Two equal errors on one day become one record with count 2 under
// the first event_id; the same error a day later starts a record of its own.
void ProductStatsStoreTest::aggregationKeepsTheFirstEventId() {
    QJsonObject store;
    const QJsonObject fields{{"operation", "save"}, {"error_code", "file_write"}};
    QVERIFY(add(store, dimensions, monday, "error", "day", fields, {}, true));
    const QJsonObject first = store.value("queue").toArray().first().toObject().value("record").toObject();
    QVERIFY(add(store, dimensions, monday, "error", "day", fields, {}, true));
    QVERIFY(add(store, dimensions, monday.addDays(1), "error", "day", fields, {}, true));
    const QJsonArray queue = store.value("queue").toArray();
    QCOMPARE(queue.size(), 2);
    const QJsonObject folded = queue.first().toObject().value("record").toObject();
    QCOMPARE(folded.value("event_id"), first.value("event_id"));
    QCOMPARE(folded.value("count").toInteger(), 2);
    QVERIFY(queue.at(1).toObject().value("record").toObject().value("event_id") != first.value("event_id"));
    // Records that are not aggregated never fold.
    QVERIFY(add(store, dimensions, monday, "active", "day", {}, {}, false));
    // The last argument, false, turns folding off: two equal active records stay apart and bring
    // the queue from 2 entries to 4.
    QVERIFY(add(store, dimensions, monday, "active", "day", {}, {}, false));
    QCOMPARE(store.value("queue").toArray().size(), 4);
}

// A record holds at most 100000 events. With one entry at the limit and one a single event below
// it, the test shows both the last event that fits and the first that needs a new entry.
void ProductStatsStoreTest::fullCountIsPassedOver() {
    QJsonObject full = entry("error", false, 100000);
    QJsonObject almost = entry("error", false, 99999);
    QJsonObject record = almost.value("record").toObject();
    record.insert("operation", "other");
    // value() gives a copy of the nested object, so the changed record has to be put back into its
    // entry.
    almost.insert("record", record);
    QJsonObject store = storeOf({full, almost});

    // The newest equal entry with room absorbs; a full one is passed over.
    QVERIFY(add(store, dimensions, monday, "error", "day", {{"operation", "other"}}, {}, true));
    // Without an operation field this equals the full entry and not the other one, so there is
    // nothing to join and a third entry starts at count 1.
    QVERIFY(add(store, dimensions, monday, "error", "day", {}, {}, true));
    const QJsonArray queue = store.value("queue").toArray();
    QCOMPARE(queue.size(), 3);
    QCOMPARE(queue.at(0), QJsonValue(full));
    QCOMPARE(queue.at(1).toObject().value("record").toObject().value("count").toInteger(), 100000);
    QCOMPARE(queue.at(2).toObject().value("record").toObject().value("count").toInteger(), 1);
}

// A sealed entry keeps its content exactly, even when an equal record arrives with room left in
// its count; the new event gets an unsealed entry of its own.
void ProductStatsStoreTest::sealedEntryIsNeverJoined() {
    const QJsonObject sealed = entry("error", true);
    QJsonObject store = storeOf({sealed});
    QVERIFY(add(store, dimensions, monday, "error", "day", {}, {}, true));
    const QJsonArray queue = store.value("queue").toArray();
    QCOMPARE(queue.size(), 2);
    QCOMPARE(queue.at(0), QJsonValue(sealed));
    QVERIFY(!queue.at(1).toObject().contains("sealed"));
}

// Shows which entry makes way. The active entries are not evictable and the error at 3 is sealed,
// so the search passes both and takes the update_stage at 7, the oldest unsealed evictable one.
// The duration at 9 is evictable too, but younger.
void ProductStatsStoreTest::fullQueueEvictsTheOldestUnsealedEvictable() {
    QJsonArray queue;
    for (int index = 0; index < statsQueueLimit; ++index)
        queue.append(entry("active"));
    queue.replace(3, entry("error", true));
    const QJsonObject oldestUnsealed = entry("update_stage");
    queue.replace(7, oldestUnsealed);
    queue.replace(9, entry("duration"));
    QJsonObject store = storeOf(queue);
    QVERIFY(add(store, dimensions, monday, "first_use", "day", {}, {}, false));
    const QJsonArray after = store.value("queue").toArray();
    QCOMPARE(after.size(), statsQueueLimit);
    QVERIFY(!after.contains(oldestUnsealed));
    QCOMPARE(after.at(3), queue.at(3));
    // With entry 7 gone the later ones move up by one, so the duration once at 9 is now at 8 and
    // the new record is last.
    QCOMPARE(after.at(8), queue.at(9));
    QCOMPARE(after.last().toObject().value("record").toObject().value("event_type").toString(),
             QStringLiteral("first_use"));
}

// Operations can be evicted but are sealed here, and the unsealed first_use entries are of a type
// that is kept. With no place to free, add() returns false and leaves the store as it was.
void ProductStatsStoreTest::fullQueueWithoutEvictableDropsTheRecord() {
    QJsonArray queue;
    for (int index = 0; index < statsQueueLimit; ++index)
        queue.append(index % 2 ? entry("operation", true) : entry("first_use"));
    QJsonObject store = storeOf(queue);
    const QJsonObject before = store;
    QVERIFY(!add(store, dimensions, monday, "operation", "day", {{"operation", "copy"}}, {}, true));
    QCOMPARE(store, before);
}

void ProductStatsStoreTest::expiry_data() {
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QDate>("start");
    QTest::addColumn<int>("daysLater");
    QTest::addColumn<bool>("isExpired");
    // A record is kept for 7 days after the last day of its period and is expired from the eighth.
    // For a day that is D+8.
    QTest::newRow("day, D+7") << "day" << monday << 7 << false;
    QTest::newRow("day, D+8") << "day" << monday << 8 << true;
    // The week ends on Sunday, Monday+6, so its seventh day after the end is Monday+13.
    QTest::newRow("week, Monday+13") << "week" << monday << 13 << false;
    QTest::newRow("week, Monday+14") << "week" << monday << 14 << true;
    // December ends on the 31st: expired from 8 January.
    QTest::newRow("month, end+7") << "month" << QDate(2026, 12, 1) << 30 + 7 << false;
    QTest::newRow("month, end+8") << "month" << QDate(2026, 12, 1) << 30 + 8 << true;
    // February 2028 has 29 days: the 1st plus 28 is the 29th, and 8 days later the record is
    // expired. Counting 28 days for the month would already expire it at end+7, which the next row
    // rules out.
    QTest::newRow("leap February, end+8") << "month" << QDate(2028, 2, 1) << 28 + 8 << true;
    QTest::newRow("leap February, end+7") << "month" << QDate(2028, 2, 1) << 28 + 7 << false;
    QTest::newRow("unknown unit as a day") << "year" << monday << 8 << true;
    QTest::newRow("unreadable start never") << "day" << QDate() << 10000 << false;
}

void ProductStatsStoreTest::expiry() {
    QFETCH(QString, unit);
    QFETCH(QDate, start);
    QFETCH(int, daysLater);
    QFETCH(bool, isExpired);
    const QJsonObject record{{"period_unit", unit},
                             {"period_start", start.isValid() ? start.toString(Qt::ISODate) : "soon"}};
    // An invalid start is written as the text "soon", and the days are then counted from monday.
    // Even 10000 days later a record whose start cannot be read is not treated as expired.
    QCOMPARE(expired(record, (start.isValid() ? start : monday).addDays(daysLater)), isExpired);
}

// A write that fails must take back the events it carried, in memory as well as on disk, and must
// not hinder the next write.
void ProductStatsStoreTest::failedWriteLeavesFileAndStateAsTheyWere() {
    StatsFixture fixture;
    ProductStats& stats = fixture.open();
    stats.fault("before", "one");
    QVERIFY(fixture.settled());
    const QByteArray before = readBytes(fixture.path);
    const QJsonArray pendingBefore = stats.pending();
    {
        // A store one byte too long for the disk: only the flush can tell.
        const FileSizeLimit limit(before.size() + 100);
        stats.operation("capture", "shortcut", "success", 10, QString());
        QVERIFY(fixture.settled());
    }
    QCOMPARE(readBytes(fixture.path), before);
    // The capture's records are gone from memory too, so pending() agrees with the file again.
    QCOMPARE(stats.pending(), pendingBefore);
    // A half-written temporary file would be counted here, even a hidden one.
    QCOMPARE(QDir(QFileInfo(fixture.path).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 1);

    stats.fault("after", "two");
    QVERIFY(fixture.settled());
    QCOMPARE(summaries(fixture.fileRecords()),
             (QStringList{"error error_code=one operation=before",
                          "error error_code=two operation=after"}));
    // A successful capture would have set the day of first use. Its absence shows that the
    // bookkeeping was taken back together with the queue, so a later capture can still count as
    // the first.
    QVERIFY(!fixture.file().contains("first_use_day"));
}

void ProductStatsStoreTest::storeWhoseFolderCannotBeMadeRecordsNothing() {
    StatsFixture fixture;
    // A plain file takes the name that a folder on the way to the store needs, so creating the
    // path fails.
    QVERIFY(writeBytes(fixture.directory.filePath("data"), "a file where the folder goes"));
    ProductStats& stats = fixture.open();
    stats.fault("startup", "shortcut_conflict");
    QVERIFY(fixture.settled());
    QVERIFY(stats.pending().isEmpty());
    QCOMPARE(readBytes(fixture.directory.filePath("data")), QByteArray("a file where the folder goes"));
}

void ProductStatsStoreTest::burstOfCallsEndsWithTheNewestStoreOnDisk() {
    StatsFixture fixture;
    ProductStats& stats = fixture.open();
    // 300 calls over 50 error codes give 50 records of count 6. A write that finished out of
    // order, or a lost update, would leave fewer records or lower counts in the file.
    for (int index = 0; index < 300; ++index)
        stats.fault("burst", QString::number(index % 50));
    QVERIFY(fixture.settled());
    QCOMPARE(fixture.file().value("queue").toArray().size(), 50);
    QCOMPARE(QJsonArray(stats.pending()).size(), 50);
    for (const QJsonValue& record : stats.pending())
        QCOMPARE(record.toObject().value("count").toInteger(), 6);
    // What was handed to the writer before the object went is on disk.
    stats.fault("last", "one");
    // There is no settled() before this, so destruction itself has to wait for the write.
    fixture.stats.reset();
    QCOMPARE(fixture.file().value("queue").toArray().size(), 51);
}

void ProductStatsStoreTest::dimensionsAndEvidenceOfThisBuild() {
    RuntimeIdentity identity;
    const StatsDimensions direct = productStatsDimensions(identity);
    QCOMPARE(direct.platform, QStringLiteral("linux"));
    // The major number is the part of the kernel version before its first dot, for example 6 for
    // 6.8.0.
    QCOMPARE(direct.osMajor, QSysInfo::kernelVersion().section('.', 0, 0).toInt());
    QVERIFY(direct.osMajor > 0);
    QCOMPARE(direct.appVersion, identity.formalVersion());
    QCOMPARE(direct.packageType, QStringLiteral("website"));
    QCOMPARE(direct.fields().keys(),
             (QStringList{"app_version", "os_major", "package_type", "platform"}));
    // The package type follows the distribution in the identity, not the platform, so the store
    // value appears here although the test runs on Linux.
    identity.distribution = RuntimeIdentity::MicrosoftStore;
    QCOMPARE(productStatsDimensions(identity).packageType, QStringLiteral("microsoft_store"));
    QCOMPARE(compiledProductStatsDirectPackage(), QStringLiteral("website"));
    QVERIFY(productStatsStorePath(identity).endsWith("/product-stats-v1.json"));
    // Without a statistics host the build makes no statistics object.
    const QString host = QStringLiteral(SORVANI_EXPECTED_STATS_HOST);
    // The expected host comes from the build settings; when it is empty the compiled endpoint has
    // to be an empty address, not one with the host left out.
    QCOMPARE(compiledProductStatsEndpoint(),
             host.isEmpty() ? QUrl() : QUrl("https://" + host + "/stats/v1/events"));

    QTemporaryDir directory;
    const QString ini = directory.filePath("active.ini");
    {
        QSettings record(ini, QSettings::IniFormat);
        record.setValue("ProductStats/app_version", "1.2.0");
        record.setValue("ProductStats/fresh", "1");
        record.setValue("ProductStats/previous_version", "1.1.0");
    }
    // The recorded values count only for the version they were recorded with. Running 1.2.0 finds
    // fresh and 1.1.0; running 1.3.0 on the same file finds neither. A true third argument rules
    // out a fresh installation whatever the file says.
    StatsStartupEvidence evidence = productStatsStartupEvidence(ini, "1.2.0", false);
    QVERIFY(evidence.freshInstall);
    QCOMPARE(evidence.previousVersion, QStringLiteral("1.1.0"));
    QVERIFY(!productStatsStartupEvidence(ini, "1.2.0", true).freshInstall);
    evidence = productStatsStartupEvidence(ini, "1.3.0", false);
    QVERIFY(!evidence.freshInstall);
    QVERIFY(evidence.previousVersion.isEmpty());
    QVERIFY(productStatsStartupEvidence(directory.filePath("none.ini"), "1.2.0", false)
                .previousVersion.isEmpty());
}

// Covers what the calls mean: which records an event causes, how often they may appear, and which
// bookkeeping in the store decides that.
class ProductStatsEventsTest : public QObject {
    Q_OBJECT
private slots:
    void events_data();
    void events();
    void returnCarriesTheFirstUseDimensions();
    void fullQueueMovesNoBookkeeping();
    void versionRules_data();
    void versionRules();
};

// Rows hold a sequence of calls and the summaries it should leave, in queue order. A summary is
// the event type, its unit unless that is a day, the fields in alphabetical order, and xN for a
// count above 1. Where a row is about one event type, the shown column hides the records that
// other rules add.
void ProductStatsEventsTest::events_data() {
    QTest::addColumn<StatsSteps>("steps");
    QTest::addColumn<QStringList>("shown"); // event types compared; empty for all
    QTest::addColumn<QStringList>("expected");

    const auto capture = [](StatsFixture& fixture) {
        // A negative time means that none was measured, so no duration record follows; 0 is a real
        // time and gives one. The helper uses the current object, so the fixture has to be opened
        // first.
        fixture.stats->operation("capture", "shortcut", "success", -1, QString());
    };
    const auto captureOnDay = [capture](int day) {
        return StatsSteps([capture, day](StatsFixture& fixture) {
            fixture.open();
            capture(fixture);
            fixture.advanceDays(day);
            capture(fixture);
        });
    };
    // Starts from a store that knows nothing but the last version, so what gets recorded depends
    // on comparing that with the running one.
    const auto startWithLastVersion = [](const QString& last, const QString& running) {
        return StatsSteps([last, running](StatsFixture& fixture) {
            QVERIFY(fixture.writeStore({{"format", 1}, {"last_version", last}}));
            fixture.open(statsDimensions(running)).started({}, -1);
        });
    };
    const auto editFor = [](qint64 ms) {
        return StatsSteps([ms](StatsFixture& fixture) {
            fixture.open().operation("edit", "toolbar", "success", ms, QString());
        });
    };
    const auto stage = [](const QString& result, const QString& version, const QString& reason) {
        return StatsSteps([=](StatsFixture& fixture) {
            fixture.open().updateStage("download", result, version, reason);
        });
    };
    const QStringList all;
    const QStringList returns{"return"};
    const QStringList durations{"duration"};

    QTest::newRow("install_new")
        << StatsSteps([](StatsFixture& fixture) { fixture.open().started({true, QString()}, 100); })
        << all << QStringList{"install_new", "duration duration_bucket=lt500ms operation=startup"};
    QTest::newRow("install_existing after 1.1.0")
        << StatsSteps([](StatsFixture& fixture) { fixture.open().started({false, "1.1.0"}, 0); })
        << all
        << QStringList{"install_existing", "upgrade previous_version=1.1.0",
                       "duration duration_bucket=lt100ms operation=startup"};
    QTest::newRow("fresh with a previous version is existing")
        << StatsSteps([](StatsFixture& fixture) { fixture.open().started({true, "1.1.0"}, -1); })
        << all << QStringList{"install_existing", "upgrade previous_version=1.1.0"};
    // The version is already in the store at the second start, so the evidence of a fresh
    // installation is not counted again, even on another day.
    QTest::newRow("a later start of the same version")
        << StatsSteps([](StatsFixture& fixture) {
               fixture.open().started({true, QString()}, -1);
               fixture.advanceDays(1);
               fixture.open().started({true, QString()}, -1);
           })
        << all << QStringList{"install_new"};
    // The second upgrade falls on the same day and leaves no record, but the last version still
    // moves to 1.3.0. That is why the next day's upgrade names 1.3.0 as the previous version and
    // not 1.2.0.
    QTest::newRow("one upgrade a day")
        << StatsSteps([](StatsFixture& fixture) {
               QVERIFY(fixture.writeStore({{"format", 1}, {"last_version", "1.1.0"}}));
               fixture.open(statsDimensions("1.2.0")).started({}, -1);
               fixture.now = fixture.now.addSecs(6 * 3600);
               fixture.open(statsDimensions("1.3.0")).started({}, -1);
               fixture.advanceDays(1);
               fixture.open(statsDimensions("1.4.0")).started({}, -1);
           })
        << QStringList{"upgrade"}
        << QStringList{"upgrade previous_version=1.1.0", "upgrade previous_version=1.3.0"};
    // A last version that is not in canonical form gives no upgrade, and since a version was
    // stored there is no install record either. The downgrade below is passed over in the same
    // way.
    QTest::newRow("last version 1.2") << startWithLastVersion("1.2", "1.3.0") << all << QStringList{};
    QTest::newRow("last version 01.2.0") << startWithLastVersion("01.2.0", "1.3.0") << all << QStringList{};
    QTest::newRow("downgrade") << startWithLastVersion("1.3.0", "1.2.0") << all << QStringList{};
    // A bucket's upper bound is not part of it: 99 ms is below 100, while 100 ms already belongs
    // to the next bucket.
    QTest::newRow("99 ms") << editFor(99) << durations << QStringList{"duration duration_bucket=lt100ms operation=edit"};
    QTest::newRow("100 ms") << editFor(100) << durations << QStringList{"duration duration_bucket=lt500ms operation=edit"};
    QTest::newRow("9999 ms") << editFor(9999) << durations << QStringList{"duration duration_bucket=lt10s operation=edit"};
    QTest::newRow("10000 ms") << editFor(10000) << durations << QStringList{"duration duration_bucket=gte10s operation=edit"};
    // The 50 ms leave no duration and no coverage, since both follow from success alone. The
    // reason is kept for a failure; the cancel below drops it.
    QTest::newRow("failure with a reason")
        << StatsSteps([](StatsFixture& fixture) {
               fixture.open().operation("save", "menu", "failure", 50, "file_write");
           })
        << all << QStringList{"operation entry=menu error_code=file_write operation=save result=failure"};
    QTest::newRow("cancel with a reason")
        << StatsSteps([](StatsFixture& fixture) {
               fixture.open().operation("save", "menu", "cancel", 50, "file_write");
           })
        << all << QStringList{"operation entry=menu operation=save result=cancel"};
    // Coverage is counted by operation and day, not by entry point: the failure gives none, the
    // first success gives one, and the keyboard save adds nothing. On the next day the first
    // success counts again.
    QTest::newRow("coverage once a day")
        << StatsSteps([](StatsFixture& fixture) {
               ProductStats& stats = fixture.open();
               stats.operation("save", "menu", "failure", -1, "file_write");
               stats.operation("save", "menu", "success", -1, QString());
               stats.operation("save", "keyboard", "success", -1, QString());
               fixture.advanceDays(1);
               stats.operation("save", "menu", "failure", -1, QString());
               stats.operation("save", "menu", "success", -1, QString());
           })
        << QStringList{"operation_coverage"}
        << QStringList{"operation_coverage operation=save", "operation_coverage operation=save"};
    QTest::newRow("edit is no core use")
        << editFor(5) << all
        << QStringList{"operation entry=toolbar operation=edit result=success",
                       "duration duration_bucket=lt100ms operation=edit",
                       "operation_coverage operation=edit"};
    // The operations fold to 2, and so do the times of 20 and 30 ms, which share a bucket.
    // Coverage, the three active records and the first use are marked as seen by the first
    // capture, so the second adds none.
    QTest::newRow("first capture, twice")
        << StatsSteps([capture](StatsFixture& fixture) {
               fixture.open();
               fixture.stats->operation("capture", "shortcut", "success", 20, QString());
               fixture.stats->operation("capture", "shortcut", "success", 30, QString());
           })
        << all
        << QStringList{"operation entry=shortcut operation=capture result=success x2",
                       "duration duration_bucket=lt100ms operation=capture x2",
                       "operation_coverage operation=capture",
                       "active", "active/week", "active/month", "first_use"};
    QTest::newRow("return on the first-use day") << captureOnDay(0) << returns << QStringList{};
    // The windows reach back to the first use and overlap: day 1 falls in all three, days 2 to 7
    // in d7 and d30, and later days up to 30 in d30 alone. The week named is that of the first
    // use, not of the return.
    QTest::newRow("return on day 1")
        << captureOnDay(1) << returns
        << QStringList{"return first_use_week=2026-12-28 return_window=d1",
                       "return first_use_week=2026-12-28 return_window=d7",
                       "return first_use_week=2026-12-28 return_window=d30"};
    QTest::newRow("return on day 5")
        << captureOnDay(5) << returns
        << QStringList{"return first_use_week=2026-12-28 return_window=d7",
                       "return first_use_week=2026-12-28 return_window=d30"};
    QTest::newRow("return on day 8")
        << captureOnDay(8) << returns
        << QStringList{"return first_use_week=2026-12-28 return_window=d30"};
    QTest::newRow("return on day 31") << captureOnDay(31) << returns << QStringList{};
    // The first return in a window uses it up. Captures on days 0 to 9 touch the windows many
    // times but leave one record for each.
    QTest::newRow("each window once")
        << StatsSteps([capture](StatsFixture& fixture) {
               fixture.open();
               for (int day = 0; day < 10; ++day) {
                   capture(fixture);
                   fixture.advanceDays(1);
               }
           })
        << returns
        << QStringList{"return first_use_week=2026-12-28 return_window=d1",
                       "return first_use_week=2026-12-28 return_window=d7",
                       "return first_use_week=2026-12-28 return_window=d30"};
    // The first-use record covers a day, so on day 9 it has expired. After the reopening and start
    // it is gone from the queue, and the capture that follows brings neither a return nor a second
    // first use.
    QTest::newRow("an expired first use stops the returns")
        << StatsSteps([capture](StatsFixture& fixture) {
               fixture.open();
               capture(fixture);
               fixture.advanceDays(9);
               fixture.open().started({}, -1);
               capture(fixture);
           })
        << QStringList{"return", "first_use"} << QStringList{};
    // The day before is a Sunday in an earlier week, yet it adds no active record: a period older
    // than the one last counted is not counted again.
    QTest::newRow("a clock moved back")
        << StatsSteps([capture](StatsFixture& fixture) {
               fixture.open();
               capture(fixture);
               fixture.advanceDays(-1);
               capture(fixture);
           })
        << QStringList{"active"} << QStringList{"active", "active/week", "active/month"};
    QTest::newRow("new week and month")
        << StatsSteps([capture](StatsFixture& fixture) {
               fixture.open();
               capture(fixture);
               fixture.advanceDays(4); // 1 January, still the week of 28 December
               capture(fixture);
               fixture.advanceDays(3); // Monday 4 January
               capture(fixture);
           })
        << QStringList{"active"}
        << QStringList{"active", "active/week", "active/month", "active", "active/month", "active", "active/week"};
    // The reason "x" is dropped because the stage succeeded. A target version that is not
    // canonical loses its field in the rows below, but the record itself stays.
    QTest::newRow("target 1.3.0") << stage("success", "1.3.0", "x") << all
                                  << QStringList{"update_stage result=success target_version=1.3.0 update_stage=download"};
    QTest::newRow("target 1.3") << stage("success", "1.3", QString()) << all
                                << QStringList{"update_stage result=success update_stage=download"};
    QTest::newRow("target v1.3.0") << stage("cancel", "v1.3.0", QString()) << all
                                   << QStringList{"update_stage result=cancel update_stage=download"};
    QTest::newRow("stage failure with a reason")
        << stage("failure", "1.3.0", "update_download") << all
        << QStringList{"update_stage error_code=update_download result=failure target_version=1.3.0 update_stage=download"};
    QTest::newRow("fault twice")
        << StatsSteps([](StatsFixture& fixture) {
               fixture.open().fault("startup", "shortcut_conflict");
               fixture.stats->fault("startup", "shortcut_conflict");
           })
        << all << QStringList{"error error_code=shortcut_conflict operation=startup x2"};
}

void ProductStatsEventsTest::events() {
    QFETCH(StatsSteps, steps);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, expected);
    StatsFixture fixture;
    steps(fixture);
    // A QVERIFY that fails inside the steps leaves only the lambda, so the failure has to be
    // looked for here before going on with a half-prepared fixture.
    if (QTest::currentTestFailed())
        return;
    QVERIFY(fixture.settled());
    QStringList recorded;
    for (const QJsonValue& record : fixture.stats->pending()) {
        if (shown.isEmpty() || shown.contains(record.toObject().value("event_type").toString()))
            recorded.append(summary(record.toObject()));
    }
    // Compares the order as well, so the sequence in which one call queues its records is part of
    // what is fixed here.
    QCOMPARE(recorded, expected);
    // What the object holds is what the file holds.
    QCOMPARE(fixture.fileRecords(), fixture.stats->pending());
}

// A return belongs to the build of the first use. The pin under 1.2.0 is the first use; the copy
// five days later under 1.3.0 gives returns that still say 1.2.0, while the other records of that
// day carry the running version.
void ProductStatsEventsTest::returnCarriesTheFirstUseDimensions() {
    StatsFixture fixture;
    fixture.open(statsDimensions("1.2.0")).operation("pin", "file", "success", -1, QString());
    fixture.advanceDays(5);
    ProductStats& upgraded = fixture.open(statsDimensions("1.3.0"));
    upgraded.started({}, -1);
    upgraded.operation("copy", "menu", "success", -1, QString());
    QVERIFY(fixture.settled());
    const QString today = QStringLiteral("2027-01-02");
    QStringList returns;
    for (const QJsonValue& value : upgraded.pending()) {
        const QJsonObject record = value.toObject();
        // Skips the records of the first day, and also the week and month records, whose periods
        // began before today.
        if (record.value("period_start").toString() != today)
            continue;
        const bool isReturn = record.value("event_type").toString() == "return";
        if (isReturn)
            returns.append(summary(record));
        QCOMPARE(record.value("app_version").toString(),
                 isReturn ? QStringLiteral("1.2.0") : QStringLiteral("1.3.0"));
    }
    QCOMPARE(returns, (QStringList{"return first_use_week=2026-12-28 return_window=d7",
                                   "return first_use_week=2026-12-28 return_window=d30"}));
    QCOMPARE(fixture.file().value("first_use_dimensions").toObject(), statsDimensions("1.2.0").fields());
    // No use fell on day 1, so d1 has no mark; day 5 used up the other two windows.
    QCOMPARE(fixture.file().value("return_windows").toObject(),
             (QJsonObject{{"d7", true}, {"d30", true}}));
}

void ProductStatsEventsTest::fullQueueMovesNoBookkeeping() {
    StatsFixture fixture;
    QJsonArray queue;
    // Half the entries are sealed and the rest are of a type that is not evicted, so no incoming
    // record can find a place.
    for (int index = 0; index < statsQueueLimit; ++index)
        queue.append(entry("install_existing", index % 2 == 0));
    QVERIFY(fixture.writeStore(storeOf(queue)));
    ProductStats& stats = fixture.open();
    stats.operation("capture", "menu", "success", 10, QString());
    QVERIFY(fixture.settled());
    const QJsonObject full = fixture.file();
    QCOMPARE(full.value("queue").toArray(), queue);
    // Nothing was queued, so nothing counts as seen: the first use is still to come.
    QVERIFY(!full.contains("first_use_day"));
    QCOMPARE(full.value("active").toObject(), QJsonObject());
    QCOMPARE(full.value("operation_coverage").toObject(), QJsonObject());

    queue.removeLast();
    // The old object goes before the file is replaced, so that it cannot write its own state over
    // the new store.
    fixture.stats.reset();
    QVERIFY(fixture.writeStore(storeOf(queue)));
    fixture.open().operation("capture", "menu", "success", 10, QString());
    QVERIFY(fixture.settled());
    // The operation and its duration were each evicted by the next record; the coverage record
    // took the last place, so only the coverage key moved.
    QCOMPARE(summary(fixture.stats->pending().last().toObject()),
             QStringLiteral("operation_coverage operation=capture"));
    QCOMPARE(fixture.file().value("operation_coverage").toObject(),
             (QJsonObject{{"capture", "2026-12-28"}}));
    // The active and first-use records come after the coverage record and find nothing left to
    // evict. Their marks stay unset, so a later capture can still record them.
    QCOMPARE(fixture.file().value("active").toObject(), QJsonObject());
    QVERIFY(!fixture.file().contains("first_use_day"));
}

// A canonical version is exactly three numbers joined by dots, with no prefix, suffix or leading
// zeros; a lone 0, as in 1.2.0, is allowed.
void ProductStatsEventsTest::versionRules_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("canonical");
    QTest::newRow("1.2.0") << "1.2.0" << true;
    QTest::newRow("10.20.300") << "10.20.300" << true;
    QTest::newRow("1.2") << "1.2" << false;
    QTest::newRow("01.2.0") << "01.2.0" << false;
    QTest::newRow("1.2.0.4") << "1.2.0.4" << false;
    QTest::newRow("1.2.0-beta") << "1.2.0-beta" << false;
    QTest::newRow("v1.2.0") << "v1.2.0" << false;
    QTest::newRow("empty") << "" << false;
}

void ProductStatsEventsTest::versionRules() {
    QFETCH(QString, text);
    QFETCH(bool, canonical);
    QCOMPARE(canonicalVersion(text), canonical);
}

// Written by hand because QTEST_MAIN runs a single class. The application object has to exist
// first, as the waits in the tests need its event loop.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return runTestClasses<ProductStatsStoreTest, ProductStatsEventsTest>(argc, argv);
}

#include "tst_product_stats.moc"
