/*
 * Keeps up to two system-wide key registrations, one per action, and turns their native events
 * into queued calls of the owner's hooks. Changes run in two phases: prepare obtains new
 * registrations beside the live ones, then commit drops the replaced ones or rollback drops the
 * new ones. A central resume step, run after state changes and from two timers, registers what is
 * wanted but missing, retries failures and watches for key release. It stands still while the
 * object is disabled or a change is prepared, so a prepared change must be committed or rolled
 * back. State changes are refused off the thread that installed the event filter.
 */
#include "platform/windows_platform_hotkeys.h"

#include "platform/error_text.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <vector>

namespace sorvani::platform {
namespace {

// Shared by all instances, each of which takes a block of four ids. The range 0x4000 to 0xBFFF
// holds 32768 ids, so 8192 blocks; an instance whose block starts beyond it finds no id to
// register with.
std::atomic<int> nextId{0x4000};
constexpr int highestId = 0xBFFF;
// Counts timed retries only. The first attempt is free, so a chord that stays unavailable is tried
// four times, about a second apart, before the timer gives up.
constexpr int retryBudget = 3;
constexpr qint64 retryDelayMs = 1000;

const char* const actionLabels[2] = {"截图：", "置顶图片："};

} // namespace

struct GlobalHotkeys::Impl {
    // An id of 0 marks an empty slot; real ids start at 0x4000, so the two cannot collide.
    // registeredAt and held serve the event filter, which drops presses older than the
    // registration and presses made before the key was seen up.
    struct Registration {
        int id = 0;
        int shortcut = 0;
        quint64 registeredAt = 0;
        bool held = false;
    };
    // registrations is the full outcome per action and may include entries reused from current.
    // acquired lists only those newly made for this change, so undoing it by releasing acquired
    // leaves the live shortcuts alone.
    struct PreparedChange {
        std::array<int, 2> shortcuts{0, 0};
        std::array<Registration, 2> registrations;
        std::vector<Registration> acquired;
    };

    GlobalHotkeys* q = nullptr;
    QThread* creatorThread = QThread::currentThread();
    int firstId = 0;
    // Decides how registerShortcuts works: the first call accepts partial success, while later
    // ones go through prepare and commit. A successful commit sets it too.
    bool configured = false;
    bool enabled = true;
    bool filterInstalled = false;
    // The wanted shortcuts, which can differ from what current holds, for example while a chord is
    // unavailable. resume works to close that gap.
    std::array<int, 2> shortcuts{0, 0};
    std::array<QString, 2> rejections;
    std::array<QString, 2> registrationErrors;
    std::array<int, 2> retriesLeft{retryBudget, retryBudget};
    // Due times on the elapsed() scale; 0 means the next attempt may run at once and costs no
    // retry.
    std::array<qint64, 2> nextRetryAt{0, 0};
    quint64 clockStart = 0;
    std::array<Registration, 2> current;
    std::optional<PreparedChange> prepared;
    // Registrations whose release failed. They still occupy their ids, so they are kept here to
    // stop an id being used twice and to let a later cleanup or the destructor try again.
    std::vector<Registration> abandoned;
    std::unique_ptr<HotkeyRegistrar> registrar;
    QTimer* pollTimer = nullptr;
    QTimer* retryTimer = nullptr;
    bool notificationPending = false;
    QString operationError;
    QString composedError;

    // Retry times run on the registrar's clock, so a test clock drives them as well.
    qint64 elapsed() const { return qint64(registrar->uptimeMilliseconds() - clockStart); }

    // filterInstalled stays false for an object created off the application thread, so such an
    // object refuses state changes even on its own thread.
    bool onCreatorThread() const {
        return filterInstalled && QThread::currentThread() == creatorThread;
    }

    bool threadCheck(QString* error) {
        if (onCreatorThread())
            return true;
        return fail(QStringLiteral("Global shortcuts require their application thread."), error);
    }

    // Rebuilds the text lastError returns, one line per failing action and the operation error
    // last. A rejection hides a registration error of the same action. Call it after changing any
    // of these sources, or the old text stays visible.
    void refreshError() {
        QStringList parts;
        for (int action = 0; action < 2; ++action) {
            const QString& reason =
                !rejections[action].isEmpty() ? rejections[action] : registrationErrors[action];
            if (!reason.isEmpty())
                parts << QString::fromUtf8(actionLabels[action]) + reason;
        }
        if (!operationError.isEmpty())
            parts << operationError;
        composedError = parts.join(QLatin1Char('\n'));
    }

    // Returns false so that callers can return its result directly. The caller's error receives
    // the whole composed text, including standing errors of either action, not just this message.
    bool fail(const QString& message, QString* error) {
        operationError = message;
        refreshError();
        if (error)
            *error = composedError;
        return false;
    }

    bool idInUse(int id, const std::vector<Registration>& avoid) const {
        const auto same = [id](const Registration& registration) { return registration.id == id; };
        return std::any_of(current.begin(), current.end(), same) ||
               std::any_of(avoid.begin(), avoid.end(), same) ||
               std::any_of(abandoned.begin(), abandoned.end(), same);
    }

    // Call only after the registration succeeded: reading the key state afterwards also catches a
    // key pressed just before the grab, which then counts as held until a poll sees it up.
    Registration stamped(int id, int shortcut) const {
        return Registration{id, shortcut, registrar->uptimeMilliseconds(),
                            registrar->keyIsDown(shortcut)};
    }

    // Makes one attempt, with the first free id of this instance's block. A refusal is not
    // repeated under another id, since a different id would not free the chord. A failure returns
    // id 0 and leaves error non-empty, which resume relies on to tell a failed action from one not
    // yet tried.
    Registration acquire(int shortcut, const std::vector<Registration>& avoid, QString& error) {
        error.clear();
        const int last = std::min(firstId + 3, highestId);
        for (int id = firstId; id <= last; ++id) {
            if (idInUse(id, avoid))
                continue;
            if (registrar->acquire(id, shortcut, &error))
                return stamped(id, shortcut);
            if (error.isEmpty())
                error = QStringLiteral("Global shortcut registration failed.");
            return {};
        }
        error = QStringLiteral("No global shortcut identifiers are available.");
        return {};
    }

    // Never stops at a failure: what cannot be released moves to abandoned and the rest is still
    // tried. Callers can therefore drop their own list afterwards without losing track of an id.
    QStringList releaseNew(const std::vector<Registration>& registrations) {
        QStringList failures;
        for (const Registration& registration : registrations) {
            QString error;
            if (!registrar->release(registration.id, &error)) {
                abandoned.push_back(registration);
                failures << QStringLiteral("Releasing a prepared shortcut failed: ") + error;
            }
        }
        return failures;
    }

    QStringList clearAbandoned() {
        QStringList errors;
        std::vector<Registration> kept;
        for (const Registration& registration : abandoned) {
            QString error;
            if (!registrar->release(registration.id, &error)) {
                kept.push_back(registration);
                errors << QStringLiteral("Shortcut cleanup is still incomplete: ") + error;
            }
        }
        abandoned = std::move(kept);
        return errors;
    }

    void resetRetries() {
        nextRetryAt = {0, 0};
        retriesLeft = {retryBudget, retryBudget};
    }

    // Brings registrations in line with the wanted shortcuts and sets both timers for what is left
    // to do. Clear prepared before calling it, because otherwise it only stops the timers; that
    // pause keeps retries from taking ids or chords while a change is pending.
    void resume() {
        if (!enabled || prepared) {
            pollTimer->stop();
            retryTimer->stop();
            return;
        }
        const qint64 now = elapsed();
        std::optional<qint64> earliest;
        const auto consider = [&earliest](qint64 at) {
            earliest = earliest ? std::min(*earliest, at) : at;
        };
        bool anyHeld = false;
        for (int action = 0; action < 2; ++action) {
            Registration& registration = current[action];
            if (registration.id != 0) {
                // Once seen up, held stays false until the registration is stamped again, so
                // polling ends as soon as no key is being waited for.
                if (registration.held) {
                    registration.held = registrar->keyIsDown(registration.shortcut);
                    anyHeld = anyHeld || registration.held;
                }
                continue;
            }
            if (shortcuts[action] == 0 || !rejections[action].isEmpty())
                continue;
            // Grabbing a chord while its key is down would fire or stick; wait for the release.
            if (registrar->keyIsDown(shortcuts[action])) {
                // Waiting for the key uses up no retry. The poll timer calls back here, and the
                // attempt happens on the first pass that finds the key up.
                anyHeld = true;
                continue;
            }
            bool attempt = false;
            if (registrationErrors[action].isEmpty() || nextRetryAt[action] == 0) {
                attempt = true;
            } else if (retriesLeft[action] == 0) {
                // Given up until a re-enable, a commit or an explicit retry.
            } else if (nextRetryAt[action] > now) {
                // A tick that comes early only re-arms the timer: with a retry due at 5000 and now
                // at 4999, it waits 1 ms more and the budget is untouched.
                consider(nextRetryAt[action]);
            } else {
                --retriesLeft[action];
                attempt = true;
            }
            if (!attempt)
                continue;
            QString error;
            registration = acquire(shortcuts[action], {}, error);
            if (registration.id != 0) {
                registrationErrors[action].clear();
                nextRetryAt[action] = 0;
                // Pressed between the check above and the grab: poll until it is seen up, or
                // the registration ignores the key for good.
                anyHeld = anyHeld || registration.held;
            } else {
                registrationErrors[action] = error;
                // Reads the clock again instead of using now, so the full delay counts from the
                // end of the attempt.
                nextRetryAt[action] = elapsed() + retryDelayMs;
                if (retriesLeft[action] > 0)
                    consider(nextRetryAt[action]);
            }
        }
        refreshError();
        if (anyHeld) {
            if (!pollTimer->isActive())
                pollTimer->start();
        } else {
            pollTimer->stop();
        }
        // The due time may have passed while the other action was handled; the lower bound of 1 ms
        // keeps the interval positive.
        if (earliest)
            retryTimer->start(int(std::max<qint64>(1, *earliest - elapsed())));
        else
            retryTimer->stop();
    }

    // Only timer-driven changes are announced; the public methods call resume directly and send no
    // notification. The state is compared before and after, so a poll that changes nothing stays
    // silent, and notificationPending merges several changes into one queued call.
    void timerTick() {
        const QString before = composedError;
        const bool registeredBefore[2] = {enabled && current[0].id != 0,
                                          enabled && current[1].id != 0};
        resume();
        const bool changed = composedError != before ||
                             registeredBefore[0] != (enabled && current[0].id != 0) ||
                             registeredBefore[1] != (enabled && current[1].id != 0);
        if (!changed || notificationPending)
            return;
        notificationPending = true;
        QMetaObject::invokeMethod(
            q,
            [this] {
                // Cleared before the hook runs, so a change that happens while the hook waits in
                // its own event loop can queue another notification.
                notificationPending = false;
                if (auto hook = q->onStateChanged)
                    hook();
            },
            Qt::QueuedConnection);
    }

    // The hook may open windows and wait for them, which must not happen inside the native
    // event filter; so it runs from the event loop, and only if the hotkey still stands.
    void queueActivation(int action, int id) {
        QMetaObject::invokeMethod(
            q,
            [this, action, id] {
                if (!enabled || current[action - 1].id != id)
                    return;
                if (auto hook = q->onActivated)
                    hook(action);
            },
            Qt::QueuedConnection);
    }
};

GlobalHotkeys::GlobalHotkeys(std::unique_ptr<HotkeyRegistrar> registrar, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Impl>()) {
    d->q = this;
    // Four ids cover the worst case of a prepared change: two live registrations plus two new
    // ones.
    d->firstId = nextId.fetch_add(4);
    d->registrar = registrar ? std::move(registrar) : createSystemHotkeyRegistrar();
    d->clockStart = d->registrar->uptimeMilliseconds();
    d->pollTimer = new QTimer(this);
    d->pollTimer->setObjectName(QStringLiteral("hotkeyPollTimer"));
    d->pollTimer->setInterval(30);
    d->retryTimer = new QTimer(this);
    d->retryTimer->setObjectName(QStringLiteral("hotkeyRetryTimer"));
    d->retryTimer->setSingleShot(true);
    d->retryTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(d->pollTimer, &QTimer::timeout, this, [this] { d->timerTick(); });
    QObject::connect(d->retryTimer, &QTimer::timeout, this, [this] { d->timerTick(); });
    QCoreApplication* application = QCoreApplication::instance();
    if (application && QThread::currentThread() == application->thread()) {
        application->installNativeEventFilter(this);
        d->filterInstalled = true;
    } else {
        d->composedError =
            QStringLiteral("Global shortcuts must be created on the application thread.");
    }
}

GlobalHotkeys::GlobalHotkeys(QObject* parent)
    : GlobalHotkeys(nullptr, parent) {}

// Releases live, prepared and abandoned registrations. A prepared change may share entries with
// current, so only its acquired list is collected, and repeated ids are skipped. A failed release
// can only be logged here, as no later attempt will follow.
GlobalHotkeys::~GlobalHotkeys() {
    d->pollTimer->stop();
    d->retryTimer->stop();
    if (QThread::currentThread() != d->creatorThread)
        qWarning("Global shortcuts were destroyed outside their application thread.");
    std::vector<int> ids;
    const auto collect = [&ids](const Impl::Registration& registration) {
        if (registration.id != 0 && std::find(ids.begin(), ids.end(), registration.id) == ids.end())
            ids.push_back(registration.id);
    };
    for (const Impl::Registration& registration : d->current)
        collect(registration);
    if (d->prepared) {
        for (const Impl::Registration& registration : d->prepared->acquired)
            collect(registration);
    }
    for (const Impl::Registration& registration : d->abandoned)
        collect(registration);
    for (int id : ids) {
        QString error;
        if (!d->registrar->release(id, &error))
            qWarning("%s", qPrintable(error));
    }
    if (d->filterInstalled && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

// On the first call the actions are independent: a rejected or unavailable shortcut does not stop
// the other one. Once configured, a change applies as a whole or fails. A true result from the
// first call means no error, not that both are registered: a chord whose key is down is still
// being waited for.
bool GlobalHotkeys::registerShortcuts(int capture, int pin, QString* error) {
    if (!d->threadCheck(error))
        return false;
    if (d->configured) {
        if (!prepareShortcuts(capture, pin, error))
            return false;
        return commitPrepared(error);
    }
    d->configured = true;
    const int requested[2] = {capture, pin};
    for (int action = 0; action < 2; ++action) {
        // 0 is "no shortcut": nothing to register and nothing to report.
        QString rejection;
        d->shortcuts[action] =
            requested[action] == 0 ? 0 : normalizedShortcut(requested[action], &rejection);
        d->rejections[action] = rejection;
    }
    // The pin action gives way: its rejection keeps resume from trying it, while the capture
    // shortcut is registered as usual.
    if (d->shortcuts[0] != 0 && d->shortcuts[1] != 0 &&
        nativeChord(d->shortcuts[0]) == nativeChord(d->shortcuts[1]))
        d->rejections[1] = QStringLiteral("Screenshot and pin shortcuts must be different.");
    if (d->enabled) {
        d->resume();
    } else {
        // Disabled: check that the chords could be had, and keep none of them.
        for (int action = 0; action < 2; ++action) {
            if (d->shortcuts[action] == 0 || !d->rejections[action].isEmpty())
                continue;
            QString acquireError;
            const Impl::Registration probe = d->acquire(d->shortcuts[action], {}, acquireError);
            // Each probe is released before the next one starts. An unavailable chord, or a failed
            // release, is recorded as the action's error.
            d->registrationErrors[action] =
                probe.id != 0 ? d->releaseNew({probe}).join(QLatin1Char('\n')) : acquireError;
        }
        d->refreshError();
    }
    if (error)
        *error = d->composedError;
    return d->composedError.isEmpty();
}

// Any failure leaves the live registrations as they were. An earlier prepared change is rolled
// back first, and leftovers must be released before new ids are taken, since they could use up the
// block of four.
bool GlobalHotkeys::prepareShortcuts(int capture, int pin, QString* error) {
    if (!d->threadCheck(error))
        return false;
    if (!rollbackPrepared(error))
        return false;
    const QStringList cleanup = d->clearAbandoned();
    if (!cleanup.isEmpty())
        return d->fail(cleanup.join(QLatin1Char('\n')), error);

    const int requested[2] = {capture, pin};
    std::array<int, 2> shortcuts{0, 0};
    for (int action = 0; action < 2; ++action) {
        if (requested[action] == 0)
            continue; // cleared: the action gets no registration
        QString rejection;
        shortcuts[action] = normalizedShortcut(requested[action], &rejection);
        if (shortcuts[action] == 0)
            return d->fail(rejection, error);
    }
    if (shortcuts[0] != 0 && shortcuts[1] != 0 &&
        nativeChord(shortcuts[0]) == nativeChord(shortcuts[1]))
        return d->fail(QStringLiteral("Screenshot and pin shortcuts must be different."), error);

    Impl::PreparedChange change;
    change.shortcuts = shortcuts;
    for (int action = 0; action < 2; ++action) {
        if (shortcuts[action] == 0)
            continue;
        const NativeChord chord = nativeChord(shortcuts[action]);
        // A chord already registered (for either action) is kept, so swapping the two
        // shortcuts needs no new registration.
        const auto reusable =
            std::find_if(d->current.begin(), d->current.end(), [&](const Impl::Registration& r) {
                return r.id != 0 && r.shortcut != 0 && nativeChord(r.shortcut) == chord;
            });
        // For a swap, with id 0x4000 on capture and 0x4001 on pin, registrations becomes 0x4001
        // and 0x4000 while acquired stays empty, so an enabled commit releases nothing.
        if (reusable != d->current.end()) {
            change.registrations[action] = *reusable;
            continue;
        }
        QString acquireError;
        const Impl::Registration registration =
            d->acquire(shortcuts[action], change.acquired, acquireError);
        // The first action may already have obtained its new chord; it is given back so that a
        // failed prepare holds nothing extra.
        if (registration.id == 0) {
            const QStringList failures = d->releaseNew(change.acquired);
            if (!failures.isEmpty())
                acquireError += QLatin1Char('\n') + failures.join(QLatin1Char('\n'));
            return d->fail(acquireError, error);
        }
        change.acquired.push_back(registration);
        change.registrations[action] = registration;
    }
    d->prepared = std::move(change);
    d->pollTimer->stop();
    d->retryTimer->stop();
    // Only the operation error and the shown text are cleared. The per-action errors stay stored,
    // and a rollback composes them again.
    d->operationError.clear();
    d->composedError.clear();
    clearError(error);
    return true;
}

// Needs a prepared change and ends it whether it succeeds or fails. If a release fails, the
// registrations already released are acquired again under their old ids, and the wanted shortcuts
// stay the old ones.
bool GlobalHotkeys::commitPrepared(QString* error) {
    if (!d->threadCheck(error))
        return false;
    if (!d->prepared)
        return d->fail(QStringLiteral("No prepared shortcut transaction exists."), error);
    Impl::PreparedChange& change = *d->prepared;
    const std::array<Impl::Registration, 2> kept = d->current;
    const auto prepares = [&change](int id) {
        return std::any_of(change.registrations.begin(), change.registrations.end(),
                           [id](const Impl::Registration& r) { return r.id == id; });
    };
    QStringList errors;
    bool released[2] = {false, false};
    // The new registrations already hold, so releasing the replaced ones last means a failure
    // can still leave the old shortcuts working.
    for (int action = 0; action < 2; ++action) {
        const int id = d->current[action].id;
        // While enabled, ids carried into the new set are skipped. While disabled nothing may stay
        // registered, so even those are released.
        if (id == 0 || (d->enabled && prepares(id)))
            continue;
        QString releaseError;
        if (!d->registrar->release(id, &releaseError)) {
            errors << QStringLiteral("Committing shortcut changes failed: ") + releaseError;
            break;
        }
        d->current[action] = {};
        released[action] = true;
    }
    if (!errors.isEmpty()) {
        for (int action = 0; action < 2; ++action) {
            if (!released[action])
                continue;
            QString acquireError;
            if (d->registrar->acquire(kept[action].id, kept[action].shortcut, &acquireError)) {
                d->current[action] = d->stamped(kept[action].id, kept[action].shortcut);
            } else {
                if (acquireError.isEmpty())
                    acquireError = QStringLiteral("Global shortcut registration failed.");
                d->registrationErrors[action] =
                    QStringLiteral("Restoring the previous shortcut failed: ") + acquireError;
                d->retriesLeft[action] = retryBudget;
                // A non-zero due time together with the stored error makes the resume below wait a
                // second instead of trying again immediately. The wanted shortcuts are still the
                // old ones, so the retry aims at the previous chord.
                d->nextRetryAt[action] = d->elapsed() + retryDelayMs;
                errors << d->registrationErrors[action];
            }
        }
        errors << d->releaseNew(change.acquired);
        // Must come before resume, which does nothing but stop the timers while a change is
        // prepared. It also ends the life of what change refers to.
        d->prepared.reset();
        d->resume();
        return d->fail(errors.join(QLatin1Char('\n')), error);
    }
    if (d->enabled) {
        d->shortcuts = change.shortcuts;
        d->current = change.registrations;
        // Restamping makes a key event queued before the commit count as stale.
        for (Impl::Registration& registration : d->current) {
            // Stamping also reads the key state, so a shortcut whose key is still down at commit
            // does not fire until the key has been released.
            if (registration.id != 0)
                registration = d->stamped(registration.id, registration.shortcut);
        }
    } else {
        // Preparing has shown that the chords can be had; while disabled only the wanted values
        // are kept, and enabling registers them later. If giving them back fails, the old wanted
        // shortcuts remain.
        const QStringList failures = d->releaseNew(change.acquired);
        if (!failures.isEmpty()) {
            d->prepared.reset();
            d->resume();
            return d->fail(failures.join(QLatin1Char('\n')), error);
        }
        d->shortcuts = change.shortcuts;
        d->current = {};
    }
    d->prepared.reset();
    d->configured = true;
    d->rejections = {};
    d->registrationErrors = {};
    d->resetRetries();
    d->operationError.clear();
    d->composedError.clear();
    d->resume();
    clearError(error);
    return true;
}

bool GlobalHotkeys::rollbackPrepared(QString* error) {
    if (!d->threadCheck(error))
        return false;
    if (!d->prepared) {
        clearError(error);
        return true;
    }
    const QStringList failures = d->releaseNew(d->prepared->acquired);
    // Dropped even if a release failed, because releaseNew has already moved the leftovers to
    // abandoned.
    d->prepared.reset();
    if (!failures.isEmpty()) {
        d->resume();
        return d->fail(failures.join(QLatin1Char('\n')), error);
    }
    d->operationError.clear();
    d->refreshError();
    d->resume();
    clearError(error);
    return true;
}

void GlobalHotkeys::setEnabled(bool enabled) {
    if (!d->threadCheck(nullptr))
        return;
    if (enabled) {
        if (!d->enabled) {
            // Set before the rollback below, whose resume would otherwise leave the shortcuts
            // unregistered.
            d->enabled = true;
            d->resetRetries();
            for (Impl::Registration& registration : d->current) {
                // An entry can still be here if its release failed while disabling. It is put back
                // into use with a new stamp, so events from the disabled time count as stale.
                if (registration.id != 0)
                    registration = d->stamped(registration.id, registration.shortcut);
            }
            if (d->prepared)
                rollbackPrepared(nullptr);
        }
        d->resume();
        return;
    }
    const bool wasEnabled = d->enabled;
    // Cleared before the rollback, so that the resume inside it cannot register anything again.
    d->enabled = false;
    QString rollbackError;
    if (wasEnabled && d->prepared)
        rollbackPrepared(&rollbackError);
    d->pollTimer->stop();
    d->retryTimer->stop();
    QStringList errors = d->clearAbandoned();
    for (Impl::Registration& registration : d->current) {
        if (registration.id == 0)
            continue;
        QString releaseError;
        // A slot is emptied only on success; a failed one keeps its id, so the next disable, a
        // commit or the destructor can release it.
        if (d->registrar->release(registration.id, &releaseError))
            registration = {};
        else
            errors << releaseError;
    }
    if (!errors.isEmpty()) {
        if (!rollbackError.isEmpty())
            errors << rollbackError;
        d->operationError = errors.join(QLatin1Char('\n'));
    }
    d->refreshError();
}

void GlobalHotkeys::retryUnavailable() {
    if (!d->onCreatorThread() || !d->enabled || d->prepared)
        return;
    d->resetRetries();
    d->resume();
}

// Tells more than the switch: with no registration at all it is false even after setEnabled(true).
bool GlobalHotkeys::isEnabled() const {
    return d->enabled && (d->current[0].id != 0 || d->current[1].id != 0);
}

bool GlobalHotkeys::isActionRegistered(int action) const {
    return d->enabled && (action == 1 || action == 2) && d->current[action - 1].id != 0;
}

// False does not mean registered: an action without a shortcut, or one waiting for its key to be
// released, is neither registered nor failed.
bool GlobalHotkeys::actionRegistrationFailed(int action) const {
    if (!d->enabled || (action != 1 && action != 2) || d->current[action - 1].id != 0)
        return false;
    return !d->rejections[action - 1].isEmpty() || !d->registrationErrors[action - 1].isEmpty();
}

int GlobalHotkeys::registeredShortcut(int action) const {
    return isActionRegistered(action) ? d->current[action - 1].shortcut : 0;
}

QString GlobalHotkeys::lastError() const {
    return d->composedError;
}

// Returning true consumes the event. Releases, repeats, stale presses and presses while held are
// consumed without effect; an event whose chord does not match the registration is passed on.
bool GlobalHotkeys::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) {
    HotkeyEvent event;
    if (!d->registrar->decodeEvent(eventType, message, &event))
        return false;
    int action = 0;
    if (d->current[0].id != 0 && event.id == d->current[0].id)
        action = 1;
    else if (d->current[1].id != 0 && event.id == d->current[1].id)
        action = 2;
    if (action == 0) // a prepared or abandoned registration of ours fires without effect
        return event.id >= d->firstId && event.id <= d->firstId + 3;
    const Impl::Registration& registration = d->current[action - 1];
    if (nativeChord(registration.shortcut) != event.chord)
        return false;
    if (result)
        *result = 0;
    if (!event.activation || !d->enabled || registration.held)
        return true;
    const quint64 now = d->registrar->uptimeMilliseconds();
    // Event times have only 32 bits, so the age is taken modulo 2^32 and then applied to the
    // 64-bit clock. With now at 0x100000010 and an event time of 0xFFFFFFF0, the age is 0x20, or
    // 32 ms, despite the wrap. An age larger than now is rejected before the subtraction could
    // underflow.
    const quint32 age = quint32(now) - event.time;
    if (now < age || now - age < registration.registeredAt)
        return true; // queued before the registration was made
    d->queueActivation(action, registration.id);
    return true;
}

} // namespace sorvani::platform
