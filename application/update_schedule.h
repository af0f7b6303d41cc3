#pragma once

// The arithmetic of the update orchestration: when the next automatic check is due, which
// statistics a change of the update stage stands for, and where the login item points.

#include "application/runtime_identity.h"
#include "application/update_service.h"

#include <QDateTime>
#include <QString>

#include <vector>

namespace sorvani::application {

inline constexpr qint64 updateCheckIntervalMs = 86400000;
inline constexpr qint64 shortestUpdateDelayMs = 1000;
inline constexpr int postponedUpdateCheckMs = 60000;
inline constexpr int postponedUpdateWindowMs = 1000;

/// Milliseconds until the next automatic check: a day after the later of the stored and the
/// in-memory check time, between one second and one day. A time more than a day ahead of now
/// (a clock that was once wrong) counts as no check.
qint64 automaticCheckDelay(const QDateTime& stored, const QDateTime& inMemory,
                           const QDateTime& now);

/// One statistics event of an update stage; the target version is the state's.
struct UpdateStageEvent {
    QString stage;
    QString result;
    QString errorCode;

    bool operator==(const UpdateStageEvent&) const = default;
};

/// What the move from stage `previous` to `state` records, in order.
std::vector<UpdateStageEvent> updateStageEvents(UpdateStage previous, const UpdateState& state);

/// The program the login item starts: a Store build's own executable; an installed copy's
/// launcher, so the item survives updates; otherwise the executable itself.
QString stableLauncherFor(const QString& applicationPath, const RuntimeIdentity& identity);

} // namespace sorvani::application
