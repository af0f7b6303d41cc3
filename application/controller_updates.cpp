// The update road in the controller: when the automatic check runs, when the update window may
// appear, the statistics of every stage, and the installation through the installer handoff.

#include "application/controller.h"

#include "application/controller_areas.h"
#include "application/product_stats.h"
#include "application/settings_store.h"
#include "application/update_schedule.h"
#include "application/utility_windows.h"
#include "platform/windows_installer_handoff.h"
#include "platform/windows_platform.h"
#include "ui/editor.h"

#include <QApplication>
#include <QMap>
#include <QTimer>
#include <QVariant>

namespace sorvani::application {

namespace {

const QString lastCheckKey = QStringLiteral("lastUpdateCheckUtc");
// The service's answer to a preparation it dropped because the update was cancelled.
const QString preparationCancelledText = QStringLiteral("已取消更新。");
const QString busyInstallText = QStringLiteral("请先结束当前截图、输出或系统面板，再安装更新。");
const QString notStartedText = QStringLiteral("安装未能开始，当前版本仍可继续使用。");

} // namespace

void Controller::connectUpdates() {
    applicationPath_ = &QCoreApplication::applicationFilePath;
    // One shot, so each check must arm the next one, through scheduleUpdateCheck or a
    // postponement.
    updateTimer_->setSingleShot(true);
    connect(updateTimer_, &QTimer::timeout, this, &Controller::automaticUpdateCheck);
    updateService_.onStateChanged = [this](const UpdateState& state) {
        updateStateChanged(state);
    };
}

// Receives the states the service reports: records them, closes an automatic check that has come
// to an end, releases a finished store installation, and refreshes the window last, when the flags
// it reads are settled.
void Controller::updateStateChanged(const UpdateState& state) {
    recordUpdateStage(state);
    const int stage = state.stage;
    if (automaticCheck_ && (stage == UpdateStages::Idle || stage == UpdateStages::UpToDate ||
                            stage == UpdateStages::Ready || stage == UpdateStages::Failed)) {
        automaticCheck_ = false;
        // A check that found an update ready keeps the stored time, so the next start looks
        // again a day after the last check that finished.
        if (stage != UpdateStages::Ready) {
            // The stored time is when the check began, not when it ended.
            const QMap<QString, QVariant> values{
                {lastCheckKey, automaticCheckTime_.toUTC().toString(Qt::ISODateWithMs)}};
            SettingsWriteReceipt receipt;
            // settings_ is reread only after a successful write. When the write fails,
            // automaticCheckTime_ still reaches the delay calculation.
            if (commitSettingsValues(settings_.fileName(), values, &receipt))
                settings_.sync();
        }
        scheduleUpdateCheck();
    }
    // A store installation has no callback here, so a stage other than Installing is what ends it.
    // A direct one ends in finishUpdatePreparation.
    if (installing_ && state.store && stage != UpdateStages::Installing) {
        installing_ = false;
        refreshGuards();
    }
    syncUpdateIndicators();
    // While a direct installation starts, the window shows the controller's own stages.
    if (updateWindow_ && !(installing_ && !state.store)) {
        updateWindow_->setBackgroundDownload(automaticCheck_);
        updateWindow_->present(state);
    }
}

void Controller::recordUpdateStage(const UpdateState& state) {
    // The last stage advances even without statistics, so that once they exist the events are
    // worked out from the right predecessor.
    const int previous = lastUpdateStage_;
    lastUpdateStage_ = state.stage;
    if (!stats_)
        return;
    for (const UpdateStageEvent& event : updateStageEvents(previous, state))
        stats_->updateStage(event.stage, event.result, state.version, event.errorCode);
}

void Controller::scheduleUpdateCheck() {
    // Stopping first means an early return leaves no timer running, which is how switching the
    // preference off takes effect.
    updateTimer_->stop();
    if (isolatedTestMode_ || !updateService_.updatesEnabled() ||
        !automaticUpdatePreference(settings_, compiledRuntimeIdentity()))
        return;
    const QDateTime stored = settings_.value(lastCheckKey).toDateTime();
    // QTimer counts in int milliseconds: a day is 86,400,000 and fits, while about 24.8 days is
    // the limit.
    updateTimer_->start(int(automaticCheckDelay(stored, automaticCheckTime_,
                                                QDateTime::currentDateTimeUtc())));
}

void Controller::automaticUpdateCheck() {
    if (isolatedTestMode_ || !updateService_.updatesEnabled())
        return;
    // A ready update or running work must not be replaced by a new check, so the timer is set
    // again and the question comes back later.
    if (updateService_.state.stage == UpdateStages::Ready || installing_ || handoff_ ||
        updateService_.busy) {
        updateTimer_->start(postponedUpdateCheckMs);
        return;
    }
    // Both members are set before the call, so a state reported during it already counts as the
    // automatic check's.
    automaticCheckTime_ = QDateTime::currentDateTimeUtc();
    automaticCheck_ = true;
    updateService_.check(true);
}

// Looks without committing anything, unlike entryAvailable, so it may be asked repeatedly from a
// timer.
bool Controller::editorsBusy() const {
    for (const QPointer<ui::Editor>& editor : editors_) {
        if (editor && (editor->isComposing() || editor->isGesturing()))
            return true;
    }
    return false;
}

bool Controller::automaticUpdateBlocked() const {
    return outputRunning_ || promptOpen_ || captureEditor_ || pinsFrozen_ ||
           modalWidgetActive() ||
           (platform::isOwnForeground() && inputWidget(QApplication::focusWidget())) ||
           editorsBusy();
}

// Zero means show for whatever request is current. Another value must still match: a showing
// postponed at generation 4 is dropped once the user closes the window or checks again and the
// count becomes 5.
void Controller::showUpdateResult(quint64 generation) {
    const quint64 current = updateGeneration_;
    if (generation != 0 && generation != current)
        return;
    if (outputRunning_ || promptOpen_ || captureEditor_ || pinsFrozen_ || modalWidgetActive() ||
        editorsBusy()) {
        QTimer::singleShot(postponedUpdateWindowMs, this,
                           [this, current] { showUpdateResult(current); });
        return;
    }
    if (!updateWindow_) {
        auto* window = new UpdateWindow(nullptr);
        updateWindow_ = window;
        // Checking by hand drops postponed showings and takes the result away from the automatic
        // path, so updateStateChanged stores no check time for it.
        window->onCheck = [this] {
            ++updateGeneration_;
            automaticCheck_ = false;
            updateService_.check(false);
        };
        window->onRetry = [this] {
            ++updateGeneration_;
            automaticCheck_ = false;
            updateService_.retry();
        };
        window->onDownload = [this] {
            // With the store there is no separate download here; the button starts the
            // installation.
            if (updateService_.storeEnabled())
                installUpdate();
            else
                updateService_.download();
        };
        window->onInstall = [this] { installUpdate(); };
        window->onClosed = [this, window] {
            ++updateGeneration_;
            // A download the user asked for ends with its window; an automatic one goes on.
            // A preparation answers the cancel through its callback, which ends the attempt.
            if (!automaticCheck_ && !updateService_.storeEnabled() && updateService_.busy)
                updateService_.cancel();
            // The comparison keeps a late close of an old window from clearing a newer one.
            if (updateWindow_ == window)
                updateWindow_ = nullptr;
        };
    }
    updateWindow_->setBackgroundDownload(automaticCheck_);
    // During an installation the service's own state would overwrite the stage installUpdate
    // presented.
    if (!installing_)
        updateWindow_->present(updateService_.state);
    updateWindow_->setAttribute(Qt::WA_ShowWithoutActivating, false);
    updateWindow_->show();
    updateWindow_->raise();
    updateWindow_->activateWindow();
}

void Controller::showUpdates() {
    if (promptOpen_ || modalWidgetActive() || captureEditor_ || pinsFrozen_)
        return;
    if (updateWindow_) {
        updateWindow_->setAttribute(Qt::WA_ShowWithoutActivating, false);
        updateWindow_->show();
        updateWindow_->raise();
        updateWindow_->activateWindow();
        return;
    }
    ++updateGeneration_;
    const int stage = updateService_.state.stage;
    // A check starts only when nothing is running and no result is waiting, so opening the window
    // does not throw away a ready update.
    if (!updateService_.busy && stage != UpdateStages::Ready &&
        stage != UpdateStages::StoreInstalled &&
        (!isolatedTestMode_ || !updateService_.storeEnabled()))
        updateService_.check(false);
    showUpdateResult(0);
    // A check by hand starts a new day.
    if (updateService_.updatesEnabled())
        scheduleUpdateCheck();
}

void Controller::retryUpdate() {
    if (!updateService_.updatesEnabled() || automaticUpdateBlocked() || installing_)
        return;
    showUpdateResult(0);
    if (!updateService_.busy && updateService_.state.stage != UpdateStages::Ready)
        updateService_.check(true);
}

QString Controller::stableLauncher() const {
    return stableLauncherFor(applicationPath_(), compiledRuntimeIdentity());
}

// Tested before entryAvailable, which has a more general message for the same states.
bool Controller::installBlocked() const {
    return outputRunning_ || promptOpen_ || modalWidgetActive() || captureEditor_ || pinsFrozen_;
}

// Starts the store's installation or the preparation of a direct one. installing_ is set before
// either begins and has to be cleared again when the attempt fails, since it blocks another one.
void Controller::installUpdate() {
    if (installing_ || handoff_)
        return;
    if (installBlocked()) {
        feedback(busyInstallText, true, true);
        return;
    }
    if (!entryAvailable())
        return;
    if (updateService_.storeEnabled()) {
        if (isolatedTestMode_ || !updateWindow_)
            return;
        installing_ = true;
        refreshGuards();
        if (!updateService_.installStoreUpdate(updateWindow_->winId())) {
            installing_ = false;
            refreshGuards();
        }
        return;
    }
    installing_ = true;
    syncUpdateIndicators();
    if (updateWindow_) {
        // A changed copy is presented; the service's own state is not touched.
        UpdateState preparing = updateService_.state;
        preparing.stage = UpdateStages::PreparingInstallation;
        updateWindow_->present(preparing);
    }
    refreshGuards();
    updateService_.prepareInstaller(applicationPath_(), [this](const QString& error) {
        if (error.isEmpty())
            confirmUpdateInstall();
        else
            finishUpdatePreparation(error);
    });
}

// Preparation takes time in which a capture or dialog may have begun, so the conditions are tested
// again. Refusals go through finishUpdatePreparation, or installing_ would stay set.
void Controller::confirmUpdateInstall() {
    if (installBlocked()) {
        finishUpdatePreparation(busyInstallText);
        return;
    }
    if (!entryAvailable()) {
        finishUpdatePreparation(QStringLiteral("请先完成当前操作，再重试更新。"));
        return;
    }
    QString program;
    QStringList arguments;
    QString error;
    if (!updateService_.installerCommand(applicationPath_(), &program, &arguments, &error)) {
        finishUpdatePreparation(error);
        return;
    }
    // The installer opens its progress window where the update window stands.
    if (updateWindow_) {
        // A window at left 320 and top 180 adds /UPDATEUIX=320 and /UPDATEUIY=180.
        const QRect frame = updateWindow_->frameGeometry();
        arguments << QStringLiteral("/UPDATEUIX=") + QString::number(frame.left())
                  << QStringLiteral("/UPDATEUIY=") + QString::number(frame.top());
    }
    std::unique_ptr<platform::InstallerHandoff> handoff =
        platform::InstallerHandoff::create(&error);
    if (!handoff || !handoff->start(program, arguments, &error)) {
        finishUpdatePreparation(error);
        return;
    }
    handoff_ = std::move(handoff);
    auto* poll = new QTimer(this);
    poll->setInterval(100);
    // Serves as an identity for comparison and is not dereferenced in pollHandoff.
    const platform::InstallerHandoff* polled = handoff_.get();
    connect(poll, &QTimer::timeout, this, [this, poll, polled] { pollHandoff(poll, polled); });
    poll->start();
}

void Controller::pollHandoff(QTimer* poll, const platform::InstallerHandoff* polled) {
    // Each poll watches the handoff it was made for; a later attempt has its own.
    if (!handoff_ || handoff_.get() != polled) {
        poll->stop();
        poll->deleteLater();
        return;
    }
    // Tested before ready: an installer that has already ended cannot take over, whatever it
    // signalled.
    if (handoff_->installerFinished()) {
        poll->stop();
        poll->deleteLater();
        finishUpdatePreparation(notStartedText);
        return;
    }
    if (!handoff_->ready())
        return;
    poll->stop();
    poll->deleteLater();
    // The flag is up only around quit. If quitting_ is still false afterwards, the program stays
    // and the attempt ends like a failed one.
    handoffReady_ = true;
    quit();
    handoffReady_ = false;
    if (!quitting_)
        finishUpdatePreparation(notStartedText);
}

// Common end of an attempt that did not lead to quitting. Clearing handoff_ also makes its poll
// timer remove itself at the next tick.
void Controller::finishUpdatePreparation(const QString& error) {
    // An uncommitted handoff tells the installer to cancel.
    handoff_.reset();
    installing_ = false;
    syncUpdateIndicators();
    refreshGuards();
    bool shown = false;
    if (updateWindow_) {
        UpdateState kept = updateService_.state;
        // The service still holds a ready update, so the copy shows that the present version was
        // kept, together with the reason.
        if (kept.stage == UpdateStages::Ready) {
            kept.stage = UpdateStages::PreviousVersionKept;
            kept.message = error;
            shown = true;
        } else {
            // A failed preparation is the service's own stage 7 with this very message.
            shown = kept.message == error;
        }
        updateWindow_->present(kept);
    }
    // The cancel answer only confirms what the user did; any other reason must reach the user
    // also when no window can show it.
    if (!shown && !error.isEmpty() && error != preparationCancelledText)
        feedback(error, true, true);
}

} // namespace sorvani::application
