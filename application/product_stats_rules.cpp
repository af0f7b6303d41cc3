/*
 * Holds the checks and conversions that the rest of the statistics builds on, each working from
 * its arguments alone. Input that cannot be read leads to the cautious result: an unusable store,
 * another try for an answer, or a record that does not expire. The date functions share one day
 * rule, in which moments become dates at a fixed offset and periods are counted in whole days from
 * their start.
 */
#include "application/product_stats_rules.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QVersionNumber>

namespace sorvani::application {

StatsStoreRead readStatsStore(const QByteArray& bytes) {
    StatsStoreRead read;
    // Checked before parsing, so an oversized file costs no parse. Each early return hands back
    // the default result: not usable, with an empty state.
    if (bytes.size() > statsStoreByteLimit)
        return read;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return read;
    const QJsonObject object = document.object();
    // A "format" written as text or as a fraction reads as 0: another program's store.
    if (object.value(QStringLiteral("format")).toInteger(0) != 1)
        return read;
    read.usable = true;
    read.state = object;
    return read;
}

QByteArray serializeStatsStore(const QJsonObject& store) {
    return QJsonDocument(store).toJson(QJsonDocument::Compact);
}

StatsAnswer classifyStatsAnswer(int httpStatus, bool networkError, const QByteArray& firstBytes,
                                const QString& postedEventId) {
    // A body cut at the limit or not JSON gives an empty object; its status is then empty text,
    // which every case below turns into Retry.
    const QJsonObject answer =
        QJsonDocument::fromJson(firstBytes.left(statsAnswerReadLimit)).object();
    const QString status = answer.value(QStringLiteral("status")).toString();
    switch (httpStatus) {
    case 200: {
        // Only the 200 case looks at the error flag: Qt reports 400 and 409 themselves as network
        // errors, so testing it there would hide the service's verdict.
        if (networkError)
            return StatsAnswer::Retry;
        const QJsonValue eventId = answer.value(QStringLiteral("event_id"));
        const bool known =
            status == QLatin1String("accepted") || status == QLatin1String("duplicate");
        // The service must echo the posted id; a 200 from something else, such as a login page,
        // does not take the record off the queue.
        if (known && eventId.isString() && eventId.toString() == postedEventId)
            return StatsAnswer::Sent;
        return StatsAnswer::Retry;
    }
    case 400:
        if (status == QLatin1String("expired") || status == QLatin1String("invalid_event"))
            return StatsAnswer::Dropped;
        return StatsAnswer::Retry;
    case 409:
        return status == QLatin1String("conflict") ? StatsAnswer::Dropped : StatsAnswer::Retry;
    default:
        return StatsAnswer::Retry;
    }
}

bool statsSendingAllowed(const QUrl& endpoint) {
    if (!endpoint.isValid())
        return false;
    const QString scheme = endpoint.scheme();
    const QString host = endpoint.host(QUrl::FullyDecoded);
    // The plain http exception compares the literal address, so "localhost" is refused.
    const bool schemeAllowed = scheme == QLatin1String("https") ||
                               (scheme == QLatin1String("http") && host == QLatin1String("127.0.0.1"));
    return schemeAllowed && !host.isEmpty() && endpoint.userInfo().isEmpty() &&
           !endpoint.hasFragment() && !endpoint.hasQuery();
}

QDate statsDay(const QDateTime& moment) {
    // 28800 seconds are eight hours: 17:00 UTC is already 01:00 of the next day here.
    return moment.toOffsetFromUtc(28800).date();
}

QDate dateField(const QJsonObject& object, const QString& key) {
    return QDate::fromString(object.value(key).toString(), Qt::ISODate);
}

bool expired(const QJsonObject& record, QDate today) {
    const QDate start = dateField(record, QStringLiteral("period_start"));
    // A record without a readable start never expires by this rule.
    if (!start.isValid())
        return false;
    QDate end = start;
    const QString unit = record.value(QStringLiteral("period_unit")).toString();
    if (unit == QLatin1String("week"))
        end = start.addDays(6);
    else if (unit == QLatin1String("month"))
        end = start.addDays(start.daysInMonth() - 1);
    // A week starting on the 1st ends on the 7th, and the 14th is its last valid day, so it is
    // expired from the 15th. Any unit other than week or month counts as a single day.
    return end.isValid() && end.addDays(7) < today;
}

// Each upper bound belongs to the next bucket: 100 gives "lt500ms" and 10000 gives "gte10s".
QString durationBucket(qint64 durationMs) {
    if (durationMs < 100)
        return QStringLiteral("lt100ms");
    if (durationMs < 500)
        return QStringLiteral("lt500ms");
    if (durationMs < 2000)
        return QStringLiteral("lt2s");
    if (durationMs <= 9999)
        return QStringLiteral("lt10s");
    return QStringLiteral("gte10s");
}

bool canonicalVersion(const QString& text) {
    // A suffix or a leading zero makes the canonical text differ.
    const QVersionNumber version = QVersionNumber::fromString(text);
    // "1.2.0-beta" also parses to three segments; only the text comparison rejects it.
    return version.segmentCount() == 3 && version.toString() == text;
}

} // namespace sorvani::application
