/*
 * Turns usage events into records in the store's "queue" array and decides which record leaves it
 * next. The recording functions build the fields of an event and hand them to add, which folds
 * them into an equal entry or appends a new one; a successful core operation also runs through
 * coreUse. On the way out, chooseHead seals the first entry and removeAnswered takes it off once
 * its answer is known. All state lives in the store passed in, where day and window markers beside
 * the queue advance only after add has returned true.
 */
#include "application/product_stats_records.h"

#include <QJsonArray>
#include <QUuid>
#include <QVersionNumber>

namespace sorvani::application {

namespace {

const QString queueKey = QStringLiteral("queue");
const QString recordKey = QStringLiteral("record");
const QString sealedKey = QStringLiteral("sealed");
const QString countKey = QStringLiteral("count");
const QString eventIdKey = QStringLiteral("event_id");
const QString eventTypeKey = QStringLiteral("event_type");
const QString firstUseLostKey = QStringLiteral("first_use_lost");
const QString firstUseAcceptedKey = QStringLiteral("first_use_accepted");
const QString dayUnit = QStringLiteral("day");

// The walks over the queue look keys up as Latin-1 views: no key text is built per entry.
constexpr QLatin1String sealedView("sealed");
constexpr QLatin1String recordView("record");
constexpr QLatin1String countView("count");
constexpr QLatin1String eventIdView("event_id");

// A missing key reads as false, so entries appended by add count as unsealed until chooseHead
// marks them.
bool sealed(const QJsonObject& entry) {
    return entry.value(sealedView).toBool();
}

// The four types named here are the ones queued with aggregation. The other types leave a marker
// in the store when queued, so an evicted one would not be queued again. A sealed entry stays
// because it may already have been posted.
bool evictable(const QJsonObject& entry) {
    if (sealed(entry))
        return false;
    const QString type = entry.value(recordView).toObject().value(eventTypeKey).toString();
    return type == QLatin1String("operation") || type == QLatin1String("duration") ||
           type == QLatin1String("error") || type == QLatin1String("update_stage");
}

// Equal once "count" and "event_id" are set aside, compared in place: the walk runs over up to
// 4096 entries for every aggregated record.
bool sameApartFromCountAndId(const QJsonObject& queued, const QJsonObject& record) {
    // An entry written by add has two fields more than the record being compared, so extra is
    // normally 2.
    const qsizetype extra = queued.size() - record.size();
    if (extra < 0 || extra > 2)
        return false;
    const qsizetype setAside = (queued.contains(countView) ? 1 : 0) + (queued.contains(eventIdView) ? 1 : 0);
    // With the size difference fully explained by the two set-aside keys, finding every field of
    // the new record in the queued one proves equality; no walk in the other direction is needed.
    if (extra != setAside)
        return false;
    for (auto field = record.constBegin(); field != record.constEnd(); ++field) {
        const QString key = field.key();
        if (key == countKey || key == eventIdKey)
            return false;
        const auto match = queued.constFind(key);
        if (match == queued.constEnd() || QJsonValue(match.value()) != QJsonValue(field.value()))
            return false;
    }
    return true;
}

// The year-month-day form sorts as text in date order, which the string comparisons against stored
// markers rely on.
QString isoDate(QDate date) {
    return date.toString(Qt::ISODate);
}

// Qt numbers Monday 1 and Sunday 7, so a Monday moves by 0 days and a Sunday by -6.
QDate mondayOf(QDate date) {
    return date.addDays(1 - date.dayOfWeek());
}

} // namespace

bool add(QJsonObject& store, const QJsonObject& dimensions, QDate periodStart,
         const QString& eventType, const QString& periodUnit, const QJsonObject& fields,
         const QJsonObject& explicitDimensions, bool aggregate) {
    // Explicit dimensions replace the build's dimensions as a whole, they are not merged; an empty
    // object falls back to the build's own.
    QJsonObject record = explicitDimensions.isEmpty() ? dimensions : explicitDimensions;
    for (auto field = fields.constBegin(); field != fields.constEnd(); ++field)
        record.insert(field.key(), field.value());
    // Inserted after the dimensions and fields, so these four keys win over equal names in either.
    record.insert(QStringLiteral("schema_version"), 1);
    record.insert(eventTypeKey, eventType);
    record.insert(QStringLiteral("period_unit"), periodUnit);
    record.insert(QStringLiteral("period_start"), isoDate(periodStart));

    QJsonArray queue = store.value(queueKey).toArray();
    if (aggregate) {
        // Newest first: when an entry has reached the count limit and a second one was started,
        // the walk meets the one with room before the full one.
        for (qsizetype index = queue.size() - 1; index >= 0; --index) {
            QJsonObject entry = queue.at(index).toObject();
            QJsonObject queued = entry.value(recordView).toObject();
            if (!sameApartFromCountAndId(queued, record) || sealed(entry))
                continue;
            // A count that is not a count at all is never folded into.
            const qint64 count = queued.value(countView).toInteger(0);
            // An entry at 99999 still grows to 100000; the next equal record finds it full and is
            // appended as a new entry with count 1.
            if (count < 1 || count >= statsCountLimit)
                continue;
            queued.insert(countKey, count + 1);
            // The JSON values are copies, so the change has to be put back level by level: record
            // into entry, entry into queue, queue into store.
            entry.insert(recordKey, queued);
            queue.replace(index, entry);
            store.insert(queueKey, queue);
            return true;
        }
    }

    // A full queue gives up its oldest evictable entry, and at most one per call.
    if (queue.size() >= statsQueueLimit) {
        for (qsizetype index = 0; index < queue.size(); ++index) {
            if (evictable(queue.at(index).toObject())) {
                queue.removeAt(index);
                break;
            }
        }
        // Still full means nothing could be evicted, or a loaded queue was longer than the limit.
        // Only the local copy was touched, so the store keeps its old queue.
        if (queue.size() >= statsQueueLimit)
            return false;
    }

    // The id is made only for a new entry; folding keeps the id of the entry it folds into.
    record.insert(eventIdKey, QUuid::createUuid().toString(QUuid::WithoutBraces));
    record.insert(countKey, 1);
    queue.append(QJsonObject{{recordKey, record}});
    store.insert(queueKey, queue);
    return true;
}

void coreUse(QJsonObject& store, const QJsonObject& dimensions, QDate today) {
    QJsonObject active = store.value(QStringLiteral("active")).toObject();
    // For a Wednesday the 15th the three starts are the 15th, the 13th and the 1st.
    const std::pair<QString, QDate> periods[] = {
        {QStringLiteral("day"), today},
        {QStringLiteral("week"), mondayOf(today)},
        {QStringLiteral("month"), QDate(today.year(), today.month(), 1)},
    };
    for (const auto& [unit, start] : periods) {
        const QString startText = isoDate(start);
        // A missing marker reads as empty text, which sorts before every date, so the first use
        // passes. A marker later than the start, as after the clock was set back, queues nothing.
        // The marker moves only when add succeeded, so a full queue leaves the period open for the
        // next use.
        if (active.value(unit).toString() < startText &&
            add(store, dimensions, start, QStringLiteral("active"), unit, {}, {}, false))
            active.insert(unit, startText);
    }
    store.insert(QStringLiteral("active"), active);

    const QDate first = dateField(store, QStringLiteral("first_use_day"));
    if (!first.isValid()) {
        // The first use is only taken as seen once its record is queued.
        if (add(store, dimensions, today, QStringLiteral("first_use"), dayUnit, {}, {}, false)) {
            store.insert(QStringLiteral("first_use_day"), isoDate(today));
            store.insert(QStringLiteral("first_use_dimensions"), dimensions);
        }
        // The day of first use never counts as a return; the windows are looked at from later
        // calls on.
        return;
    }

    const qint64 days = first.daysTo(today);
    // Below 1 covers the first day itself and a clock set back before it; 30 is the longest
    // window. After a lost first use chooseHead would drop the return records anyway.
    if (days < 1 || days > 30 || store.value(firstUseLostKey).toBool())
        return;
    QJsonObject windows = store.value(QStringLiteral("return_windows")).toObject();
    const QJsonObject firstDimensions = store.value(QStringLiteral("first_use_dimensions")).toObject();
    const QString week = isoDate(mondayOf(first));
    const std::pair<QString, int> returnWindows[] = {
        {QStringLiteral("d1"), 1}, {QStringLiteral("d7"), 7}, {QStringLiteral("d30"), 30}};
    for (const auto& [name, limit] : returnWindows) {
        // The windows are cumulative: a first return on day 5 misses d1 and fills d7 and d30,
        // while one on day 1 fills all three. A filled window is not queued again.
        if (days > limit || windows.contains(name))
            continue;
        const QJsonObject fields{{QStringLiteral("first_use_week"), week},
                                 {QStringLiteral("return_window"), name}};
        // The record's period is today, but its dimensions and week are those of the first use, so
        // it describes the same group of installations even after an upgrade.
        if (add(store, dimensions, today, QStringLiteral("return"), dayUnit, fields,
                firstDimensions, false))
            windows.insert(name, true);
    }
    store.insert(QStringLiteral("return_windows"), windows);
}

void recordStarted(QJsonObject& store, const QJsonObject& dimensions, QDate today,
                   const StatsStartupEvidence& evidence, long long startupMs) {
    QJsonArray queue = store.value(queueKey).toArray();
    // Walking backwards keeps the remaining indices valid while entries are removed. Unlike
    // chooseHead, this clears expired records anywhere in the queue.
    for (qsizetype index = queue.size() - 1; index >= 0; --index) {
        const QJsonObject record = queue.at(index).toObject().value(recordKey).toObject();
        if (!expired(record, today))
            continue;
        if (record.value(eventTypeKey).toString() == QLatin1String("first_use"))
            store.insert(firstUseLostKey, true);
        queue.removeAt(index);
    }
    store.insert(queueKey, queue);

    QString last = store.value(QStringLiteral("last_version")).toString();
    // No stored version means this store has not seen a start yet. The installer's previous
    // version then stands in for it, so an upgrade can be noticed on this very start.
    if (last.isEmpty()) {
        last = evidence.previousVersion;
        const bool fresh = evidence.freshInstall && evidence.previousVersion.isEmpty();
        add(store, dimensions, today,
            fresh ? QStringLiteral("install_new") : QStringLiteral("install_existing"), dayUnit,
            {}, {}, false);
    }

    const QString appVersion = dimensions.value(QStringLiteral("app_version")).toString();
    QJsonObject updateDays = store.value(QStringLiteral("update_days")).toObject();
    const QString todayText = isoDate(today);
    // Versions compare by number, so 1.10.0 is above 1.9.0, which a text comparison would reverse.
    // The day marker keeps this to one upgrade record a day.
    if (canonicalVersion(last) &&
        QVersionNumber::fromString(appVersion) > QVersionNumber::fromString(last) &&
        !updateDays.contains(todayText)) {
        if (add(store, dimensions, today, QStringLiteral("upgrade"), dayUnit,
                {{QStringLiteral("previous_version"), last}}, {}, false))
            updateDays.insert(todayText, true);
    }
    // Markers from seven days ago up to today stay; older ones and keys that are no date go, which
    // keeps the object small. erase returns the next position, so only the other branch steps on.
    const QDate oldest = today.addDays(-7);
    for (auto key = updateDays.begin(); key != updateDays.end();) {
        const QDate date = QDate::fromString(key.key(), Qt::ISODate);
        if (!date.isValid() || date < oldest)
            key = updateDays.erase(key);
        else
            ++key;
    }
    store.insert(QStringLiteral("update_days"), updateDays);
    // Stored after a downgrade too, so going up again from the older version can count as an
    // upgrade.
    store.insert(QStringLiteral("last_version"), appVersion);

    // A negative time means there is no measurement, and no duration record is made.
    if (startupMs >= 0)
        add(store, dimensions, today, QStringLiteral("duration"), dayUnit,
            {{QStringLiteral("operation"), QStringLiteral("startup")},
             {QStringLiteral("duration_bucket"), durationBucket(startupMs)}},
            {}, true);
}

void recordOperation(QJsonObject& store, const QJsonObject& dimensions, QDate today,
                     const QString& operation, const QString& trigger, const QString& outcome,
                     long long durationMs, const QString& reason) {
    const bool success = outcome == QLatin1String("success");
    QJsonObject fields{{QStringLiteral("operation"), operation},
                       {QStringLiteral("entry"), trigger},
                       {QStringLiteral("result"), outcome}};
    // A reason given with any other outcome is left out, so it cannot split otherwise equal
    // records into separate entries.
    if (!reason.isEmpty() && outcome == QLatin1String("failure"))
        fields.insert(QStringLiteral("error_code"), reason);
    add(store, dimensions, today, QStringLiteral("operation"), dayUnit, fields, {}, true);

    // Buckets let different times fold: successes of 120 ms and 430 ms on one day are both
    // "lt500ms" and can share one entry with count 2.
    if (durationMs >= 0 && success)
        add(store, dimensions, today, QStringLiteral("duration"), dayUnit,
            {{QStringLiteral("operation"), operation},
             {QStringLiteral("duration_bucket"), durationBucket(durationMs)}},
            {}, true);

    if (!success)
        return;
    QJsonObject coverage = store.value(QStringLiteral("operation_coverage")).toObject();
    const QString todayText = isoDate(today);
    // One coverage record per operation and day, however often the operation succeeds.
    if (coverage.value(operation).toString() < todayText &&
        add(store, dimensions, today, QStringLiteral("operation_coverage"), dayUnit,
            {{QStringLiteral("operation"), operation}}, {}, false)) {
        coverage.insert(operation, todayText);
        store.insert(QStringLiteral("operation_coverage"), coverage);
    }
    // Only these four operations count as use of the program for active periods, first use and
    // returns.
    if (operation == QLatin1String("capture") || operation == QLatin1String("copy") ||
        operation == QLatin1String("save") || operation == QLatin1String("pin"))
        coreUse(store, dimensions, today);
}

void recordFault(QJsonObject& store, const QJsonObject& dimensions, QDate today,
                 const QString& operation, const QString& errorCode) {
    // Faults with the same operation and code on one day fold into a count.
    add(store, dimensions, today, QStringLiteral("error"), dayUnit,
        {{QStringLiteral("operation"), operation}, {QStringLiteral("error_code"), errorCode}}, {},
        true);
}

void recordUpdateStage(QJsonObject& store, const QJsonObject& dimensions, QDate today,
                       const QString& stage, const QString& result, const QString& targetVersion,
                       const QString& reason) {
    QJsonObject fields{{QStringLiteral("update_stage"), stage}, {QStringLiteral("result"), result}};
    // A target version in any other form is left out, and the stage is still recorded without it.
    if (canonicalVersion(targetVersion))
        fields.insert(QStringLiteral("target_version"), targetVersion);
    if (!reason.isEmpty() && result == QLatin1String("failure"))
        fields.insert(QStringLiteral("error_code"), reason);
    add(store, dimensions, today, QStringLiteral("update_stage"), dayUnit, fields, {}, true);
}

std::optional<QJsonObject> chooseHead(QJsonObject& store, QDate today, bool* changed) {
    *changed = false;
    QJsonArray queue = store.value(queueKey).toArray();
    // The first_use record is queued before any return record and cannot be evicted. When a return
    // record reaches the head without the accepted flag, its first use was therefore lost and
    // waiting would not help.
    while (!queue.isEmpty()) {
        const QJsonObject record = queue.first().toObject().value(recordKey).toObject();
        const QString type = record.value(eventTypeKey).toString();
        if (expired(record, today)) {
            if (type == QLatin1String("first_use") && !store.value(firstUseLostKey).toBool())
                store.insert(firstUseLostKey, true);
        } else if (type != QLatin1String("return") || store.value(firstUseAcceptedKey).toBool()) {
            break;
        }
        // Return records only go out after the first use was accepted.
        queue.removeFirst();
        *changed = true;
    }
    if (queue.isEmpty()) {
        if (*changed)
            store.insert(queueKey, queue);
        return std::nullopt;
    }
    QJsonObject head = queue.first().toObject();
    // From here on add no longer folds into this entry, so each retry posts the same count under
    // the same event id. A head sealed earlier is returned as it is and needs no new write.
    if (!sealed(head)) {
        head.insert(sealedKey, true);
        queue.replace(0, head);
        *changed = true;
    }
    if (*changed)
        store.insert(queueKey, queue);
    return head.value(recordKey).toObject();
}

bool removeAnswered(QJsonObject& store, const QJsonObject& posted, StatsAnswer answer) {
    if (answer == StatsAnswer::Retry)
        return false;
    QJsonArray queue = store.value(queueKey).toArray();
    // The whole record is compared, not just its id, so an answer that arrives after the head
    // changed removes nothing.
    if (queue.isEmpty() || queue.first().toObject().value(recordKey).toObject() != posted)
        return false;
    queue.removeFirst();
    store.insert(queueKey, queue);
    // Acceptance lets chooseHead release return records; a dropped first use makes coreUse stop
    // queueing them.
    if (posted.value(eventTypeKey).toString() == QLatin1String("first_use"))
        store.insert(answer == StatsAnswer::Sent ? firstUseAcceptedKey : firstUseLostKey, true);
    return true;
}

} // namespace sorvani::application
