/*
 * Runs a Microsoft Store check or installation through a native library and turns its answers into
 * update states. nativeStoreUpdate wraps one native operation in a poller, and runStoreUpdate
 * takes a poller from storeUpdater_ and calls it from a timer until a final outcome arrives. The
 * window id picks the kind of run: 0 checks, another value installs. busy and storeRunning_ stay
 * set until the run finishes, while generation_ tells the run whether its result is still wanted.
 */
#include "application/update_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QTimer>

#include <cstdint>

namespace sorvani::application {

namespace {

constexpr int storePollIntervalMs = 150;
const QString storeFailedText = QStringLiteral(u"未能完成 Microsoft Store 更新，请稍后重试。");

using StoreStart = void* (*)(std::uint64_t, std::int32_t);
using StorePoll = std::int32_t (*)(void*, std::int32_t*);
using StoreRelease = void (*)(void*);

} // namespace

UpdateService::StorePoller UpdateService::nativeStoreUpdate(unsigned long long windowId, int build) {
    // Stays loaded for the life of the process: a poller may outlive any one owner.
    QLibrary library(QDir(QCoreApplication::applicationDirPath())
                         .filePath(QStringLiteral("libSorvaniStore.so")));
    // Must come before the first resolve(), which loads the library; hints set on a loaded library
    // come too late.
    library.setLoadHints(QLibrary::PreventUnloadHint);
    const auto start = reinterpret_cast<StoreStart>(library.resolve("SorvaniStoreUpdateStart"));
    const auto poll = reinterpret_cast<StorePoll>(library.resolve("SorvaniStoreUpdatePoll"));
    const auto release =
        reinterpret_cast<StoreRelease>(library.resolve("SorvaniStoreUpdateRelease"));
    // An empty poller stands for failure, so a missing library or symbol needs no separate error
    // path: runStoreUpdate reports it on the first tick.
    if (!start || !poll || !release)
        return StorePoller();
    // The release runs exactly once per start, also for a null handle.
    std::shared_ptr<void> operation(start(windowId, std::int32_t(build)),
                                    [release](void* handle) { release(handle); });
    if (!operation.get())
        return StorePoller();
    // The closure shares ownership of the operation, so the native handle is released when the
    // last copy of the poller goes.
    return [operation, poll](int& progress) -> std::optional<platform::StoreUpdateOutcome> {
        std::int32_t percent = progress;
        const std::int32_t code = poll(operation.get(), &percent);
        progress = percent;
        // -1 means still running and becomes an empty optional; progress has already been handed
        // back by then.
        if (code == -1)
            return std::nullopt;
        // 0 to 4 are cast straight to the enum, so its values must stay in step with the native
        // codes. Another code, such as 7 or -2, counts as a failure.
        if (code >= 0 && code <= 4)
            return platform::StoreUpdateOutcome(code);
        return platform::StoreUpdateFailed;
    };
}

bool UpdateService::installStoreUpdate(unsigned long long windowId) {
    // A window id of 0 is refused because runStoreUpdate would take it for a mere check. True
    // means that the run has started, not that it succeeded.
    if (windowId == 0 || !storeEnabled() || storeRunning_ || busy ||
        state.stage != UpdateStages::Available)
        return false;
    runStoreUpdate(windowId);
    return true;
}

void UpdateService::runStoreUpdate(unsigned long long windowId) {
    auto* timer = new QTimer(this);
    // A later change of generation_ makes this run stale: it still polls to its end and clears the
    // flags, but no longer touches the state.
    const quint64 generation = ++generation_;
    state = UpdateState();
    busy = true;
    storeRunning_ = true;
    state.store = true;
    if (windowId != 0) {
        state.stage = UpdateStages::Installing;
        state.message = QStringLiteral(u"正在通过 Microsoft Store 安装更新…");
    } else {
        state.stage = UpdateStages::Checking;
        state.message.clear();
    }
    if (onStateChanged)
        onStateChanged(state);
    StorePoller poller = storeUpdater_(windowId, configuration_.identity.buildNumber);
    connect(timer, &QTimer::timeout, this,
            [this, generation, windowId, timer, poller = std::move(poller)]() mutable {
                const bool installation = windowId != 0;
                const auto finish = [this, timer] {
                    timer->stop();
                    // Deleting the timer drops this tick with the poller, and so the operation.
                    timer->deleteLater();
                    busy = false;
                    storeRunning_ = false;
                };
                if (!poller) {
                    finish();
                    if (generation_ == generation) {
                        state.progress = -1;
                        fail(installation ? UpdateFailureStages::Download
                                          : UpdateFailureStages::Check,
                             storeFailedText);
                    }
                    return;
                }
                int progress = -1;
                const std::optional<platform::StoreUpdateOutcome> outcome = poller(progress);
                if (!outcome) {
                    progress = std::min(progress, 100);
                    if (progress < 0)
                        progress = -1;
                    // Progress only moves forward: after 40, a reading of 35 is dropped, and 130
                    // has already been cut to 100. Checks publish none.
                    if (generation_ == generation && installation && progress > state.progress) {
                        state.progress = progress;
                        if (onStateChanged)
                            onStateChanged(state);
                    }
                    return;
                }
                finish();
                if (generation_ != generation)
                    return;
                state.progress = -1;
                switch (*outcome) {
                case platform::StoreNoUpdate:
                    change(UpdateStages::UpToDate, QString());
                    break;
                case platform::StoreUpdateAvailable:
                    change(UpdateStages::Available, QStringLiteral(u"Microsoft Store 提供了新版本。"));
                    break;
                case platform::StoreUpdateInstalled:
                    change(UpdateStages::StoreInstalled,
                           QStringLiteral(u"请重新打开 Sorvani 以使用新版。"));
                    break;
                case platform::StoreUpdateCancelled:
                    // A cancelled installation leaves the update on offer, so it can be started
                    // again; a cancelled check has found nothing to offer and counts as failed.
                    if (installation)
                        change(UpdateStages::Available, QStringLiteral(u"已取消更新。"));
                    else
                        fail(UpdateFailureStages::Check,
                             QStringLiteral(u"Microsoft Store 已取消检查更新，请重试。"));
                    break;
                case platform::StoreUpdateFailed:
                    fail(installation ? UpdateFailureStages::Download : UpdateFailureStages::Check,
                         storeFailedText);
                    break;
                default:
                    break;
                }
            });
    timer->start(storePollIntervalMs);
}

} // namespace sorvani::application
