#pragma once

// How each statistics call changes the store object. These work on a store in memory only, so
// the object commits their result once and the tests and the fuzz target drive them directly.

#include "application/product_stats.h"
#include "application/product_stats_rules.h"

#include <QDate>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace sorvani::application {

// Queues one record or folds it into an equal unsealed one. Returns whether the record is now
// in the queue; false when a full queue had nothing to evict, and then the store is unchanged.
bool add(QJsonObject& store, const QJsonObject& dimensions, QDate periodStart,
         const QString& eventType, const QString& periodUnit, const QJsonObject& fields,
         const QJsonObject& explicitDimensions, bool aggregate);

// Active periods, first use and return windows after a successful core operation.
void coreUse(QJsonObject& store, const QJsonObject& dimensions, QDate today);

void recordStarted(QJsonObject& store, const QJsonObject& dimensions, QDate today,
                   const StatsStartupEvidence& evidence, long long startupMs);
void recordOperation(QJsonObject& store, const QJsonObject& dimensions, QDate today,
                     const QString& operation, const QString& trigger, const QString& outcome,
                     long long durationMs, const QString& reason);
void recordFault(QJsonObject& store, const QJsonObject& dimensions, QDate today,
                 const QString& operation, const QString& errorCode);
void recordUpdateStage(QJsonObject& store, const QJsonObject& dimensions, QDate today,
                       const QString& stage, const QString& result, const QString& targetVersion,
                       const QString& reason);

// One pump's choice: drops expired heads and return records that may not go yet, then seals the
// head. Returns the head record to post, none when the queue ran empty; `changed` tells whether
// the store needs writing.
std::optional<QJsonObject> chooseHead(QJsonObject& store, QDate today, bool* changed);

// Takes the posted record off the head after it was sent or dropped. Returns false, leaving the
// store alone, when the head is not that record any more.
bool removeAnswered(QJsonObject& store, const QJsonObject& posted, StatsAnswer answer);

} // namespace sorvani::application
