/*
 * Keeps usage records in a JSON store and posts them one at a time to the statistics endpoint.
 * Every change copies `state`, edits the copy and passes it to commit(), which numbers it and
 * submits it to the writer; written() later settles or rolls back that change. Sending is a
 * timer-driven cycle: pump() picks a record, post() sends it, finished() judges the answer and the
 * timer is armed again. `sending` stays true from the pick until the outcome is settled, so one
 * request runs at a time. A cleared `network` tells late callbacks that the object is going away.
 */
#include "application/product_stats.h"

#include "application/product_stats_records.h"
#include "application/product_stats_writer.h"
#include "application/runtime_identity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QSysInfo>
#include <QTimer>
#include <QVersionNumber>

#include <algorithm>

#ifndef SORVANI_STATS_HOST
#define SORVANI_STATS_HOST ""
#endif

namespace sorvani::application {

namespace {

// Also the value the retry delay returns to after a record has been answered and removed.
constexpr int firstPumpMs = 1000;
constexpr int idlePumpMs = 30000;
constexpr int afterRemovalMs = 250;
constexpr int longestRetryMs = 30000;
// Limits silence, not the whole transfer: the request is aborted when no bytes move for this long.
constexpr int transferIdleMs = 8000;
// An answer that keeps coming past this is no answer of the statistics service.
constexpr qint64 answerByteLimit = 65536;

// What has arrived of one answer: its first bytes and how much came in all.
struct AnswerBody {
    QByteArray head;
    qint64 received = 0;
    // Set when the answer was cut off, for its size or for taking too long.
    bool overrun = false;
};

// Keeps the first bytes and lets the rest go as it arrives, instead of letting the reply
// buffer a body nobody reads.
void drain(QNetworkReply* reply, AnswerBody& body) {
    while (reply->bytesAvailable() > 0) {
        const QByteArray chunk = reply->read(16384);
        // A read that yields nothing while bytes are still reported would otherwise loop forever.
        if (chunk.isEmpty())
            break;
        // Counts the discarded bytes too, because the size limit applies to the whole answer and
        // not to the part kept.
        body.received += chunk.size();
        if (body.head.size() < statsAnswerReadLimit)
            body.head += chunk.left(statsAnswerReadLimit - body.head.size());
    }
}

} // namespace

QJsonObject StatsDimensions::fields() const {
    return QJsonObject{{QStringLiteral("platform"), platform},
                       {QStringLiteral("os_major"), osMajor},
                       {QStringLiteral("app_version"), appVersion},
                       {QStringLiteral("package_type"), packageType}};
}

QUrl compiledProductStatsEndpoint() {
    const QString host = QStringLiteral(SORVANI_STATS_HOST);
    if (host.isEmpty())
        return {};
    return QUrl(QStringLiteral("https://%1/stats/v1/events").arg(host));
}

QString compiledProductStatsDirectPackage() {
    return QStringLiteral("website");
}

StatsDimensions productStatsDimensions(const RuntimeIdentity& identity) {
    StatsDimensions dimensions;
    dimensions.platform = QStringLiteral("linux");
    // A kernel version such as `6.8.0-45-generic` gives 6, as parsing stops at the suffix; a text
    // without a leading number gives 0.
    dimensions.osMajor = QVersionNumber::fromString(QSysInfo::kernelVersion()).majorVersion();
    dimensions.appVersion = identity.formalVersion();
    dimensions.packageType = identity.distribution == RuntimeIdentity::MicrosoftStore
                                 ? QStringLiteral("microsoft_store")
                                 : compiledProductStatsDirectPackage();
    return dimensions;
}

StatsStartupEvidence productStatsStartupEvidence(const QString& activeIniPath,
                                                 const QString& formalVersion,
                                                 bool settingsExisted) {
    StatsStartupEvidence evidence;
    if (!QFileInfo(activeIniPath).isFile())
        return evidence;
    const QSettings record(activeIniPath, QSettings::IniFormat);
    if (record.value(QStringLiteral("ProductStats/app_version")).toString() != formalVersion)
        return evidence;
    evidence.freshInstall =
        record.value(QStringLiteral("ProductStats/fresh")).toString() == QLatin1String("1") &&
        !settingsExisted;
    evidence.previousVersion = record.value(QStringLiteral("ProductStats/previous_version")).toString();
    return evidence;
}

QString productStatsStorePath(const RuntimeIdentity& identity) {
    return QDir(identity.dataDirectory()).filePath(QStringLiteral("product-stats-v1.json"));
}

ProductStats::ProductStats(QString path, StatsDimensions dimensions, QUrl endpoint,
                           std::function<QDateTime()> clock)
    : path(std::move(path)), dimensions(std::move(dimensions)), endpoint(std::move(endpoint)),
      clock(std::move(clock)) {
    // `this->path` is needed because the parameter of the same name has been moved from. The link
    // test catches a dangling link, which exists() reports as absent; opening it then fails and
    // marks the store unusable.
    if (QFileInfo::exists(this->path) || QFileInfo(this->path).isSymLink()) {
        QFile file(this->path);
        if (!file.open(QIODevice::ReadOnly) || file.size() > statsStoreByteLimit) {
            usable = false;
        } else {
            // The extra byte lets a file that grew after the size check be told from one exactly
            // at the limit.
            const QByteArray bytes = file.read(statsStoreByteLimit + 1);
            StatsStoreRead read = readStatsStore(bytes);
            usable = read.usable && file.error() == QFileDevice::NoError;
            if (usable)
                state = std::move(read.state);
        }
    }
    // Without a usable store there is no writer, network or timer, and record() and commit() turn
    // back early, so the unreadable file stays as it was found.
    if (!usable)
        return;
    // The last content known to be in the file, to which written() returns after a failed write.
    writtenState = state;
    writer = std::make_unique<StatsStoreWriter>(this->path);
    writer->onWritten = [this](quint64 written, bool ok, const QJsonObject& store) {
        this->written(written, ok, store);
    };

    // Records are still collected and stored when sending is not allowed; `network` and `timer`
    // then stay null, which the methods using them from outside have to check.
    if (!statsSendingAllowed(this->endpoint))
        return;
    network = new QNetworkAccessManager(this);
    timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &ProductStats::pump);
    timer->start(firstPumpMs);
}

ProductStats::~ProductStats() {
    // A reply that ends while the manager goes must find the sender gone, not half the object.
    QNetworkAccessManager* manager = network;
    network = nullptr;
    delete manager;
    // Released here rather than with the members, so that a last report from the writer finds
    // `state` and `waiting` still alive.
    writer.reset();
}

void ProductStats::started(const StatsStartupEvidence& evidence, long long startupMs) {
    record([&](QJsonObject& next, const QJsonObject& fields, QDate today) {
        recordStarted(next, fields, today, evidence, startupMs);
    });
}

void ProductStats::operation(const QString& operation, const QString& trigger,
                             const QString& outcome, long long durationMs,
                             const QString& reason) {
    record([&](QJsonObject& next, const QJsonObject& fields, QDate today) {
        recordOperation(next, fields, today, operation, trigger, outcome, durationMs, reason);
    });
}

void ProductStats::fault(const QString& operation, const QString& errorCode) {
    record([&](QJsonObject& next, const QJsonObject& fields, QDate today) {
        recordFault(next, fields, today, operation, errorCode);
    });
}

void ProductStats::updateStage(const QString& stage, const QString& result,
                               const QString& targetVersion, const QString& reason) {
    record([&](QJsonObject& next, const QJsonObject& fields, QDate today) {
        recordUpdateStage(next, fields, today, stage, result, targetVersion, reason);
    });
}

void ProductStats::record(
    const std::function<void(QJsonObject&, const QJsonObject&, QDate)>& change) {
    if (!usable)
        return;
    // Starts from the newest state, written or not, so changes made in quick succession build on
    // each other.
    QJsonObject next = state;
    change(next, dimensions.fields(), day());
    commit(std::move(next));
}

// Replaces whatever delay is armed, a retry delay included, and pumps on the next event-loop turn.
// While a request runs there is nothing to do, since its end arms the timer itself.
void ProductStats::flush() {
    if (network && !sending)
        timer->start(0);
}

// Queue entries wrap the record to be sent; the wrapper is left out here.
QJsonArray ProductStats::pending() const {
    QJsonArray records;
    const QJsonArray queue = state.value(QStringLiteral("queue")).toArray();
    for (const QJsonValue& entry : queue)
        records.append(entry.toObject().value(QStringLiteral("record")));
    return records;
}

int ProductStats::armedInterval() const {
    return timer && timer->isActive() ? timer->interval() : -1;
}

bool ProductStats::writesPending() const {
    return writer && writer->busy();
}

QDate ProductStats::day() const {
    return statsDay(clock());
}

// `state` changes at once, before the file does, and `done` learns later whether the write
// succeeded. On an unusable store `done` is called with false before this returns.
bool ProductStats::commit(QJsonObject next, std::function<void(bool)> done) {
    if (!usable) {
        if (done)
            done(false);
        return false;
    }
    next.insert(QStringLiteral("format"), 1);
    state = std::move(next);
    ++generation;
    // Registered before submitting, so a result cannot arrive ahead of its callback.
    if (done)
        waiting.emplace(generation, std::move(done));
    writer->submit(generation, state);
    return true;
}

void ProductStats::written(quint64 writtenGeneration, bool ok, const QJsonObject& store) {
    if (ok)
        writtenState = store;
    else if (writtenGeneration == generation)
        // The newest change did not reach the file: it is lost, and the next call starts from
        // what the file holds. An older failure is made good by the newer store still coming.
        state = writtenState;
    // A report settles every generation up to its own. If 5, 6 and 7 were submitted and just 7 is
    // reported, the callbacks of 5 and 6 run as well, with the same result, because 7 contains
    // their changes.
    while (!waiting.empty() && waiting.begin()->first <= writtenGeneration) {
        // Taken out of the map before the call, since a callback may commit again and add a new
        // entry.
        std::function<void(bool)> done = std::move(waiting.begin()->second);
        waiting.erase(waiting.begin());
        done(ok);
    }
}

// Picks the next record and sends it. chooseHead() may edit the copy even when it finds nothing to
// send, so such an edit is committed before the timer goes idle.
void ProductStats::pump() {
    if (!network || sending)
        return;
    QJsonObject next = state;
    bool changed = false;
    const std::optional<QJsonObject> head = chooseHead(next, day(), &changed);
    if (!head) {
        if (changed)
            commit(next);
        timer->start(idlePumpMs);
        return;
    }
    // Set before the commit, not in post(), so that neither a timer nor flush() starts a second
    // round during the write.
    sending = true;
    if (!changed) {
        post(*head);
        return;
    }
    // The seal must be in the file before the record leaves: a run killed during the POST then
    // sends the very same record again.
    commit(next, [this, record = *head](bool ok) {
        if (!network)
            return;
        // An unsaved seal means the record is not sent; written() has already put `state` back, so
        // the next round chooses afresh.
        if (!ok) {
            sending = false;
            timer->start(idlePumpMs);
            return;
        }
        post(record);
    });
}

void ProductStats::post(const QJsonObject& record) {
    QNetworkRequest request(endpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader(QByteArrayLiteral("User-Agent"), QByteArrayLiteral("Sorvani-Stats/1"));
    // A redirect is not followed but reaches finished() as a plain status. The cookie and
    // authentication settings below keep stored cookies and cached credentials out of the request.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setTransferTimeout(transferIdleMs);

    QNetworkReply* reply =
        network->post(request, QJsonDocument(record).toJson(QJsonDocument::Compact));
    // Shared by the handlers below, which may run in any order up to the end of the reply.
    auto body = std::make_shared<AnswerBody>();
    const auto stop = [reply, body] {
        if (body->overrun || reply->isFinished())
            return;
        // Must be set before abort(), which emits finished() at once; the handler there reads it
        // to skip draining.
        body->overrun = true;
        reply->abort();
    };
    connect(reply, &QNetworkReply::readyRead, reply, [reply, body, stop] {
        drain(reply, *body);
        if (body->received > answerByteLimit)
            stop();
    });
    // Bounds the answer as a whole. A server sending one byte every few seconds would never trip
    // the idle timeout.
    QTimer::singleShot(answerTimeLimitMs, reply, stop);
    connect(reply, &QNetworkReply::finished, this, [this, reply, body, record] {
        // The last bytes may come without a readyRead of their own. They can also push the count
        // past the limit, so the size is tested once more below.
        if (!body->overrun)
            drain(reply, *body);
        if (!network) {
            reply->deleteLater();
            return;
        }
        finished(reply, record, body->head, body->overrun || body->received > answerByteLimit);
    });
}

void ProductStats::finished(QNetworkReply* reply, const QJsonObject& posted,
                            const QByteArray& body, bool overrun) {
    // Without any HTTP answer the attribute is missing and the status is 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool networkError = reply->error() != QNetworkReply::NoError;
    reply->deleteLater();
    // A cut-off answer is not judged by its partial body; the record is simply tried again.
    const StatsAnswer answer =
        overrun ? StatsAnswer::Retry
                : classifyStatsAnswer(status, networkError, body,
                                      posted.value(QStringLiteral("event_id")).toString());

    // Taken from the current state and not from the copy pump() used, since records added while
    // the request ran would be lost otherwise.
    QJsonObject next = state;
    if (removeAnswered(next, posted, answer)) {
        commit(next, [this](bool ok) {
            if (!network)
                return;
            sending = false;
            // The failed write has brought the record back into the queue, so it is sent again
            // after the delay.
            if (!ok) {
                retryLater();
                return;
            }
            retryDelay = firstPumpMs;
            timer->start(afterRemovalMs);
        });
        return;
    }
    sending = false;
    retryLater();
}

// Arms the current delay and doubles it for the next time. After a reset the waits are 1000, 2000,
// 4000, 8000 and 16000 ms, then 30000 from there on, as 32000 is capped.
void ProductStats::retryLater() {
    timer->start(retryDelay);
    retryDelay = std::min(retryDelay * 2, longestRetryMs);
}

} // namespace sorvani::application
