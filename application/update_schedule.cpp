/*
 * Holds the decisions around an update that need no running service; the functions keep nothing
 * between calls and take the current time or the previous stage as arguments. Remembered check
 * times are filtered for plausibility before the wait is computed from the later one. Statistics
 * depend on both the old and the new stage, because one stage can be reached by several roads.
 */
#include "application/update_schedule.h"

#include "application/launcher.h"

#include <QDir>

#include <algorithm>

namespace sorvani::application {

namespace {

// A check stamped more than a day ahead would hold every later start off for a whole day.
QDateTime plausibleCheckTime(const QDateTime& time, const QDateTime& now) {
    // A time exactly one day ahead is still kept. Rejected times come back invalid, so the caller
    // needs just one isValid() test.
    if (!time.isValid() || now.msecsTo(time) > updateCheckIntervalMs)
        return QDateTime();
    return time;
}

} // namespace

qint64 automaticCheckDelay(const QDateTime& stored, const QDateTime& inMemory,
                           const QDateTime& now) {
    const QDateTime storedTime = plausibleCheckTime(stored, now);
    const QDateTime memoryTime = plausibleCheckTime(inMemory, now);
    QDateTime reference = storedTime;
    if (memoryTime.isValid() && (!reference.isValid() || memoryTime > reference))
        reference = memoryTime;
    if (!reference.isValid())
        return shortestUpdateDelayMs;
    const qint64 elapsed = reference.msecsTo(now);
    if (elapsed >= updateCheckIntervalMs)
        return shortestUpdateDelayMs;
    // A check 6 hours ago leaves 86400000 - 21600000 = 64800000 ms. One stamped 2 hours ahead
    // gives a negative elapsed and a sum of 26 hours, which the clamp cuts to one day.
    return std::clamp(updateCheckIntervalMs - elapsed, shortestUpdateDelayMs,
                      updateCheckIntervalMs);
}

std::vector<UpdateStageEvent> updateStageEvents(UpdateStage previous, const UpdateState& state) {
    using namespace UpdateStages;
    const UpdateStage current = state.stage;
    std::vector<UpdateStageEvent> events;
    if (current == previous)
        return events;
    const auto add = [&events](const char* stage, const char* result,
                               const char* errorCode = "") {
        events.push_back({QLatin1String(stage), QLatin1String(result), QLatin1String(errorCode)});
    };
    if (current == UpToDate || current == Available ||
        (previous == Checking && current == Downloading))
        add("check", "success");
    else if (previous == Checking && current == Ready)
        return events;
    // Going straight from Downloading to Ready passed both steps, so it records download and then
    // verify; stopping at Verifying records the download alone.
    if (previous == Downloading && (current == Verifying || current == Ready)) {
        add("download", "success");
        if (current == Ready)
            add("verify", "success");
    } else if (current == Ready) {
        // Ready reached from any other stage proves no new verification.
        if (previous != Verifying)
            return events;
        add("verify", "success");
    }
    if (current == Succeeded || current == StoreInstalled)
        add("install", "success");
    if (current == Failed || current == NewVersionDidNotOpen) {
        // The step at fault comes from state.failure, not from the previous stage. Preparation or
        // no recorded failure falls to the default and counts as an install failure.
        switch (state.failure) {
        case UpdateFailureStages::Check:
            add("check", "failure", "update_check");
            break;
        case UpdateFailureStages::Download:
            add("download", "failure", "update_download");
            break;
        case UpdateFailureStages::Verification:
            add("verify", "failure", "update_validation");
            break;
        default:
            add("install", "failure", "update_install");
            break;
        }
    }
    // Falling back in the middle of a step means it was cancelled: Verifying to Idle records
    // verify, cancel.
    if ((current == Idle || current == Available) &&
        (previous == Downloading || previous == Verifying))
        add(previous == Downloading ? "download" : "verify", "cancel");
    return events;
}

QString stableLauncherFor(const QString& applicationPath, const RuntimeIdentity& identity) {
    // Tested first, so installation records are not consulted for a Store copy.
    if (identity.distribution == RuntimeIdentity::MicrosoftStore)
        return applicationPath;
    const QString root = installedRootForApplication(applicationPath, identity);
    if (!root.isEmpty())
        return QDir(root).filePath(QLatin1String(launcherFileName));
    // A copy no installation records claim (a build tree, a distribution package) starts itself.
    return applicationPath;
}

} // namespace sorvani::application
