#pragma once

// Pure decisions of the statistics: what a store file's bytes mean, what an answer of the
// statistics service means, and the date and text rules the records follow. Nothing here
// touches a file, a clock or the network.

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUrl>

namespace sorvani::application {

inline constexpr qint64 statsStoreByteLimit = 8388608;
inline constexpr int statsQueueLimit = 4096;
inline constexpr qint64 statsCountLimit = 100000;
// Only this much of an answer's body is read.
inline constexpr int statsAnswerReadLimit = 1024;

struct StatsStoreRead {
    bool usable = false;
    QJsonObject state;
};

// The bytes of an existing store file: usable only when they are at most 8 MiB of one JSON
// object whose "format" is the integer 1.
StatsStoreRead readStatsStore(const QByteArray& bytes);

// Compact JSON, keys in ascending order, UTF-8.
QByteArray serializeStatsStore(const QJsonObject& store);

enum class StatsAnswer { Sent, Dropped, Retry };

// One answer of the statistics service: the HTTP status (0 when none arrived), whether the
// reply ended with a network error, the first bytes of its body (only the first 1024 count)
// and the event id that was posted.
StatsAnswer classifyStatsAnswer(int httpStatus, bool networkError, const QByteArray& firstBytes,
                                const QString& postedEventId);

// Records may be sent to this endpoint: https anywhere, plain http only to 127.0.0.1, and never
// with user information, a query or a fragment.
bool statsSendingAllowed(const QUrl& endpoint);

// The calendar date of a moment in the statistics' fixed zone, UTC+08:00.
QDate statsDay(const QDateTime& moment);

// The key's value as an ISO date; invalid when absent or malformed.
QDate dateField(const QJsonObject& object, const QString& key);

// Whether a record's period ended more than seven days before today.
bool expired(const QJsonObject& record, QDate today);

QString durationBucket(qint64 durationMs);

// Exactly three numeric parts written without leading zeros or suffix ("1.2.0", not "1.2" or
// "01.2.0").
bool canonicalVersion(const QString& text);

} // namespace sorvani::application
