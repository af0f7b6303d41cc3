/*
 * Runs a ProductStats over a JSON file in a temporary directory and reads or rewrites that file
 * behind its back. A test sets the endpoint, calls open(), records events through stats, and waits
 * for settled() before it trusts file() or fileRecords(). Time comes from now, so moving it
 * changes what later records see.
 */
#pragma once

// A statistics object over a private store with a clock the test moves.

#include "application/product_stats.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace sorvani::testing {

using application::ProductStats;
using application::StatsDimensions;

inline StatsDimensions statsDimensions(const QString& appVersion = QStringLiteral("1.2.0")) {
    return {QStringLiteral("linux"), 6, appVersion, QStringLiteral("website")};
}

inline QByteArray readBytes(const QString& path) {
    QFile file(path);
    // The marker is not valid JSON, so file() turns an unreadable store into an empty object,
    // while a direct comparison can still tell it from an empty file.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

inline bool writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// "event_type[/unit] field=value ... [xN]": the fields that tell records apart, without the
// dimensions, the period start and the event id.
inline QString summary(const QJsonObject& record) {
    static const QStringList common{"platform",     "os_major",   "app_version", "package_type",
                                    "schema_version", "event_type", "period_unit", "period_start",
                                    "event_id",     "count"};
    QString text = record.value("event_type").toString();
    const QString unit = record.value("period_unit").toString();
    // Day is the silent default: a weekly record reads "active/week", a daily one just "active".
    if (unit != QLatin1String("day"))
        text += QLatin1Char('/') + unit;
    // QJsonObject iterates in key order, so equal records give equal text however they were built.
    for (auto field = record.constBegin(); field != record.constEnd(); ++field) {
        if (!common.contains(field.key()))
            text += QStringLiteral(" %1=%2").arg(field.key(), field.value().toString());
    }
    const qint64 count = record.value("count").toInteger();
    if (count != 1)
        text += QStringLiteral(" x%1").arg(count);
    return text;
}

inline QStringList summaries(const QJsonArray& records) {
    QStringList texts;
    for (const QJsonValue& record : records)
        texts.append(summary(record.toObject()));
    return texts;
}

class StatsFixture {
public:
    // Relies on directory being declared before path. The data subdirectory does not exist yet;
    // writeStore() creates it when needed.
    StatsFixture() : path(directory.filePath(QStringLiteral("data/product-stats-v1.json"))) {}

    // 10:00 on Monday 28 December 2026 in the statistics' zone.
    QDateTime now = QDateTime(QDate(2026, 12, 28), QTime(2, 0), Qt::UTC);
    QTemporaryDir directory;
    QString path;
    QUrl endpoint;
    // Declared last, so it is destroyed first, while the clock and the directory it uses still
    // exist.
    std::unique_ptr<ProductStats> stats;

    ProductStats& open(const StatsDimensions& dimensions = statsDimensions()) {
        // Without this the old object would still be alive on the same file while the new one is
        // constructed.
        stats.reset();
        stats = std::make_unique<ProductStats>(path, dimensions, endpoint, [this] { return now; });
        return *stats;
    }

    void advanceDays(int days) { now = now.addDays(days); }

    // Every commit so far has reached the file.
    bool settled() const {
        return QTest::qWaitFor([this] { return !stats->writesPending(); }, 10000);
    }

    QJsonObject file() const { return QJsonDocument::fromJson(readBytes(path)).object(); }

    QJsonArray fileRecords() const {
        QJsonArray records;
        for (const QJsonValue& queued : file().value("queue").toArray())
            records.append(queued.toObject().value("record"));
        return records;
    }

    bool writeStore(const QJsonObject& store) const {
        return QDir().mkpath(QFileInfo(path).absolutePath()) &&
               writeBytes(path, QJsonDocument(store).toJson(QJsonDocument::Compact));
    }
};

} // namespace sorvani::testing
