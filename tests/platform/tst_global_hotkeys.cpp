/*
 * Checks how GlobalHotkeys registers, replaces, retries and releases a pair of shortcuts, where
 * action 1 takes the first argument and action 2 the second. A Rig puts it over a fake system that
 * the test steers: which chords are taken, which keys are down, what time it is. Key events enter
 * through the native event filter, and activations come out later through the event loop. A change
 * goes through prepareShortcuts() and then commitPrepared() or rollbackPrepared(), with the old
 * pair live until the commit. Timers are found by object name.
 */
#include "platform/windows_platform_hotkeys.h"

#include "fakes/fake_hotkey_registrar.h"

#include <QThread>
#include <QTimer>
#include <QtTest>

using namespace sorvani::platform;
using sorvani::testing::FakeHotkeyMessage;
using sorvani::testing::FakeHotkeyRegistrar;
using sorvani::testing::FakeHotkeySystem;

namespace {

const int F1 = Qt::Key_F1;
const int F2 = Qt::Key_F2;
// Modifier and key occupy separate bits, so one int carries both: 0x08000000 | 0x51 gives
// 0x08000051.
const int AltQ = int(Qt::AltModifier) | int(Qt::Key_Q);
const int AltW = int(Qt::AltModifier) | int(Qt::Key_W);
// The text expected for a chord in takenElsewhere. BadAccess is the X error for grabbing a key
// combination that another client already holds.
const QString taken = QStringLiteral("Register global shortcut: BadAccess (10)");

// One GlobalHotkeys over a fake system, recording what its hooks hear.
struct Rig {
    // Shared with the registrar, so a test can still change and inspect the system after the
    // registrar has moved into GlobalHotkeys.
    std::shared_ptr<FakeHotkeySystem> system = std::make_shared<FakeHotkeySystem>();
    std::unique_ptr<GlobalHotkeys> hotkeys;
    // Never cleared, so expectations list all activations since the Rig was built, oldest first.
    std::vector<int> activations;
    int stateChanges = 0;

    Rig() {
        hotkeys = std::make_unique<GlobalHotkeys>(std::make_unique<FakeHotkeyRegistrar>(system));
        // Both hooks capture the address of this Rig, so it has to stay where it was constructed.
        hotkeys->onActivated = [this](int action) { activations.push_back(action); };
        hotkeys->onStateChanged = [this] { ++stateChanges; };
    }

    // Delivers a key event for registration `id`; returns whether the filter consumed it.
    bool deliver(int id, int shortcut, quint32 time, bool activation = true) {
        FakeHotkeyMessage message{id, nativeChord(shortcut), time, activation};
        qintptr result = -1;
        return hotkeys->nativeEventFilter(sorvani::testing::fakeHotkeyEventType(), &message,
                                          &result);
    }
    // Stamps the event with the current fake time, cut to the 32 bits of an event clock. Tests
    // usually advance uptime after registering, so that the press is clearly later than the
    // registration.
    bool press(int shortcut) {
        return deliver(system->idOf(shortcut), shortcut, quint32(system->uptime));
    }
    // Activations run from the event loop, never inside the filter.
    std::vector<int> settle() {
        // Runs the queued activations and returns the whole history, not just the new entries.
        QCoreApplication::processEvents();
        return activations;
    }
    // Returns null if no child timer has that name, so the object names are part of what these
    // tests depend on.
    QTimer* timer(const char* name) const {
        return hotkeys->findChild<QTimer*>(QString::fromLatin1(name));
    }
    // Lets the retry timer fire now, with the fake clock moved to its due time.
    void runRetry() {
        // The interval has to be read before start(0), which overwrites it. The clock moves by the
        // full delay, so code that looks at the time sees the retry as due, though the test waits
        // just 5 ms.
        QTimer* retry = timer("hotkeyRetryTimer");
        QVERIFY(retry->isActive());
        system->uptime += quint64(retry->interval());
        retry->start(0);
        QTest::qWait(5);
    }
    // Drops the ids, so tests can compare chords alone; a chord held under two ids would show up
    // once.
    std::set<int> registeredShortcuts() const {
        std::set<int> shortcuts;
        for (const auto& [id, shortcut] : system->registered)
            shortcuts.insert(shortcut);
        return shortcuts;
    }
};

} // namespace

// Tests build their own Rig or system, so no registrations carry over. The ids do move on from
// object to object, which is why tests ask idOf() instead of expecting fixed numbers.
class GlobalHotkeysTest : public QObject {
    Q_OBJECT
private slots:
    void registersBothAndActivatesOutsideTheFilter() {
        Rig rig;
        // Starts non-empty to show that success clears the caller's error text.
        QString error = QStringLiteral("stale");
        QVERIFY(rig.hotkeys->registerShortcuts(F1, AltQ, &error));
        QVERIFY(error.isEmpty());
        QVERIFY(rig.hotkeys->isActionRegistered(1));
        QVERIFY(rig.hotkeys->isActionRegistered(2));
        QCOMPARE(rig.registeredShortcuts(), (std::set<int>{F1, AltQ}));

        rig.system->uptime += 50;
        QVERIFY(rig.press(AltQ));
        QVERIFY(rig.activations.empty()); // not yet: the hook may open windows and wait
        QCOMPARE(rig.settle(), (std::vector<int>{2}));
        QVERIFY(rig.press(F1));
        QCOMPARE(rig.settle(), (std::vector<int>{2, 1}));
    }

    // The filter has already consumed the press when the shortcuts are switched off, so the check
    // for being enabled has to happen again when the queued activation runs.
    void queuedActivationIsDroppedWhenDisabledMeanwhile() {
        Rig rig;
        QVERIFY(rig.hotkeys->registerShortcuts(F1, AltQ));
        rig.system->uptime += 10;
        QVERIFY(rig.press(F1));
        rig.hotkeys->setEnabled(false);
        QVERIFY(rig.settle().empty());
    }

    void zeroMeansNoShortcut() {
        Rig rig;
        QString error;
        QVERIFY(rig.hotkeys->registerShortcuts(F1, 0, &error));
        QVERIFY(error.isEmpty());
        // An action without a shortcut is neither registered nor failed; both queries return false
        // and nothing is left to retry.
        QVERIFY(!rig.hotkeys->isActionRegistered(2));
        QVERIFY(!rig.hotkeys->actionRegistrationFailed(2));
        QVERIFY(rig.hotkeys->lastError().isEmpty());

        // Setting and then clearing the pin shortcut releases it without complaint.
        QVERIFY(rig.hotkeys->registerShortcuts(F1, AltQ, &error));
        QVERIFY(rig.hotkeys->isActionRegistered(2));
        QVERIFY2(rig.hotkeys->registerShortcuts(F1, 0, &error), qPrintable(error));
        QCOMPARE(rig.registeredShortcuts(), (std::set<int>{F1}));
        QVERIFY(!rig.hotkeys->actionRegistrationFailed(2));
        QVERIFY(rig.hotkeys->isActionRegistered(1));
    }

    void prepareKeepsOldUntilCommit() {
        Rig rig;
        QVERIFY(rig.hotkeys->registerShortcuts(F1, AltQ));
        const int oldCapture = rig.system->idOf(F1);
        QVERIFY(rig.hotkeys->prepareShortcuts(F2, AltW));
        // All four chords are held at once. That proves the new ones are available before an old
        // one is given up.
        QCOMPARE(rig.registeredShortcuts(), (std::set<int>{F1, AltQ, F2, AltW}));
        const int freshCapture = rig.system->idOf(F2);
        QVERIFY(freshCapture != oldCapture);

        // The old shortcuts keep working; a prepared one is swallowed without effect.
        rig.system->uptime += 10;
        QVERIFY(rig.press(F1));
        QVERIFY(rig.press(F2));
        QCOMPARE(rig.settle(), (std::vector<int>{1}));

        QVERIFY(rig.hotkeys->commitPrepared());
        QCOMPARE(rig.registeredShortcuts(), (std::set<int>{F2, AltW}));
        // The id is unchanged, so the commit takes over the prepared registration instead of
        // releasing and acquiring it anew, which could lose the chord in between.
        QCOMPARE(rig.system->idOf(F2), freshCapture);
        rig.system->uptime += 10;
        QVERIFY(rig.press(AltW));
        QCOMPARE(rig.settle(), (std::vector<int>{1, 2}));
    }

    void rollbackReleasesOnlyTheFreshOnes() {
        Rig rig;
        QVERIFY(rig.hotkeys->registerShortcuts(F1, AltQ));
        QVERIFY(rig.hotkeys->prepareShortcuts(F1, AltW)); // F1 is reused, AltW is fresh
        // Still 1 from the first registration: a chord we already hold is not requested a second
        // time.
        QCOMPARE(rig.system->acquireCalls[F1], 1);
        // The rollback must tell reused from fresh: releasing all of the prepared pair would also
        // drop the live F1.
        QVERIFY(rig.hotkeys->rollbackPrepared());
        QCOMPARE(rig.registeredShortcuts(), (std::set<int>{F1, AltQ}));
        QVERIFY(rig.hotkeys->isActionRegistered(2));

        QString error = QStringLiteral("stale");
        QVERIFY(rig.hotkeys->rollbackPrepared(&error)); // nothing prepared: fine
        QVERIFY(error.isEmpty());
        // Without a preparation a rollback succeeds, as there is nothing to undo, but a commit
        // fails, since the caller expected a change to take effect.
        QVERIFY(!rig.hotkeys->commitPrepared(&error));
        QCOMPARE(error, QStringLiteral("No prepared shortcut transaction exists."));
    }

    void failedPrepareKeepsTheOldPair() {
        Rig rig;
        QVERIFY(rig.hotkeys->registerShortcuts(F1, AltQ));
        rig.system->takenElsewhere.insert(AltW);
        QString error;
        // F2 is free and AltW is not. A preparation is all or nothing, so F2 must not stay
        // registered for half a change.
        QVERIFY(!rig.hotkeys->prepareShortcuts(F2, AltW, &error));
        QCOMPARE(error, taken);
        QCOMPARE(rig.registeredShortcuts(), (std::set<int>{F1, AltQ})); // F2 given back

        // Equal or disallowed chords are refused as well, and the live pair stays untouched.
        QVERIFY(!rig.hotkeys->prepareShortcuts(F2, F2, &error));
        QCOMPARE(error, QStringLiteral("Screenshot and pin shortcuts must be different."));
        QVERIFY(!rig.hotkeys->prepareShortcuts(Qt::Key_Escape, F2, &error));
        QCOMPARE(error, QStringLiteral("Esc cancels recording and Tab leaves the shortcut field."));
        QCOMPARE(rig.registeredShortcuts(), (std::set<int>{F1, AltQ}));
        QVERIFY(rig.hotkeys->isActionRegistered(1) && rig.hotkeys->isActionRegistered(2));
    }

    void failedCommitPutsTheReleasedOnesBack() {
        Rig rig;
        QVERIFY(rig.hotkeys->registerShortcuts(F1, AltQ));
        const int oldCapture = rig.system->idOf(F1);
        QVERIFY(rig.hotkeys->prepareShortcuts(F2, AltW));
        // Failing releases are keyed by registration id, while taken chords are keyed by shortcut,
        // so this can be set up only once AltQ has its id.
        rig.system->failingReleases.insert(rig.system->idOf(AltQ));

        QString error;
        QVERIFY(!rig.hotkeys->commitPrepared(&error));
        QCOMPARE(error, QStringLiteral("Committing shortcut changes failed: "
                                       "Release global shortcut: BadValue (2)"));
        // F1 was released first and is back under its id; the new chords are gone.
        QCOMPARE(rig.registeredShortcuts(), (std::set<int>{F1, AltQ}));
        QCOMPARE(rig.system->idOf(F1), oldCapture);
        rig.system->uptime += 10;
        QVERIFY(rig.press(F1));
        QVERIFY(rig.press(AltQ));
        QCOMPARE(rig.settle(), (std::vector<int>{1, 2}));
    }

    // Three things go wrong in turn: F1 is released, AltQ refuses to be, and F1 cannot be taken
    // back. The error has to carry the failed restore too, and action 1 is left to the retry
    // timer.
    void failedRestoreIsRetriedLater() {
        Rig rig;
        QVERIFY(rig.hotkeys->registerShortcuts(F1, AltQ));
        QVERIFY(rig.hotkeys->prepareShortcuts(F2, AltW));
        rig.system->failingReleases.insert(rig.system->idOf(AltQ));
        // Does not disturb the registration we hold; it makes the next attempt to acquire F1 fail.
        rig.system->takenElsewhere.insert(F1); // taken the moment we let it go
        QString error;
        QVERIFY(!rig.hotkeys->commitPrepared(&error));
        QVERIFY(error.contains(QStringLiteral("Restoring the previous shortcut failed: ") + taken));
        QVERIFY(rig.hotkeys->actionRegistrationFailed(1));

        rig.system->takenElsewhere.clear();
        rig.runRetry();
        QTRY_VERIFY(rig.hotkeys->isActionRegistered(1));
        // The commit reported its failure to the caller, so the single notification is for the
        // later recovery.
        QTRY_COMPARE(rig.stateChanges, 1);
    }

    // Both chords are already held and just change actions. The acquire counts stay at 1 and the
    // id stays the same, yet F1 now triggers action 2.
    void swapNeedsNoNewRegistration() {
        Rig rig;
        QVERIFY(rig.hotkeys->registerShortcuts(F1, AltQ));
        const int idF1 = rig.system->idOf(F1);
        QVERIFY(rig.hotkeys->prepareShortcuts(AltQ, F1));
        QVERIFY(rig.hotkeys->commitPrepared());
        QCOMPARE(rig.system->acquireCalls[F1], 1);
        QCOMPARE(rig.system->acquireCalls[AltQ], 1);
        QCOMPARE(rig.system->idOf(F1), idF1);
        rig.system->uptime += 10;
        QVERIFY(rig.press(F1));
        QCOMPARE(rig.settle(), (std::vector<int>{2}));
    }

    // Unlike a preparation, a first registration keeps whatever works: action 1 gets F1, and the
    // duplicate counts against action 2 alone. The error text starts with the label of the action
    // it concerns.
    void firstRegistrationReportsEachAction() {
        Rig rig;
        QString error;
        QVERIFY(!rig.hotkeys->registerShortcuts(F1, F1, &error));
        QCOMPARE(error,
                 QStringLiteral("置顶图片：Screenshot and pin shortcuts must be different."));
        QVERIFY(rig.hotkeys->isActionRegistered(1));
        QVERIFY(rig.hotkeys->actionRegistrationFailed(2));
    }

    void takenChordIsRetriedThreeTimes() {
        Rig rig;
        rig.system->takenElsewhere.insert(AltQ);
        QString error;
        QVERIFY(!rig.hotkeys->registerShortcuts(F1, AltQ, &error));
        QCOMPARE(error, QStringLiteral("置顶图片：") + taken);
        QVERIFY(rig.hotkeys->actionRegistrationFailed(2));
        QCOMPARE(rig.timer("hotkeyRetryTimer")->interval(), 1000);
        // The registration itself was attempt 1, so the three retries bring the count to 2, 3 and
        // 4.
        for (int attempt = 2; attempt <= 4; ++attempt) {
            rig.runRetry();
            QCOMPARE(rig.system->acquireCalls[AltQ], attempt);
        }
        QVERIFY(!rig.timer("hotkeyRetryTimer")->isActive()); // given up
        QVERIFY(rig.hotkeys->actionRegistrationFailed(2));
        QCOMPARE(rig.stateChanges, 0); // nothing a timer saw has changed

        rig.system->takenElsewhere.clear();
        // An explicit request still works after the timer has given up, and it tries at once
        // instead of waiting for the event loop.
        rig.hotkeys->retryUnavailable();
        QVERIFY(rig.hotkeys->isActionRegistered(2));
        QVERIFY(rig.hotkeys->lastError().isEmpty());
    }

    // The first retry fails and the second succeeds. Just the success changes the state, so the
    // hook fires once; the extra 20 ms give a second call time to show up.
    void chordFreedDuringRetriesNotifiesOnce() {
        Rig rig;
        rig.system->takenElsewhere.insert(AltQ);
        QVERIFY(!rig.hotkeys->registerShortcuts(F1, AltQ));
        rig.runRetry();
        rig.system->takenElsewhere.clear();
        rig.runRetry();
        QVERIFY(rig.hotkeys->isActionRegistered(2));
        QTRY_COMPARE(rig.stateChanges, 1);
        QTest::qWait(20);
        QCOMPARE(rig.stateChanges, 1);
    }

    void heldKeyIsNotGrabbedUntilReleased() {
        Rig rig;
        rig.system->keysDown.insert(F1);
        // Succeeds although F1 is not yet acquired: a held key counts as postponed, not as failed.
        QVERIFY(rig.hotkeys->registerShortcuts(F1, AltQ));
        QCOMPARE(rig.system->acquireCalls[F1], 0);
        QVERIFY(rig.timer("hotkeyPollTimer")->isActive());
        rig.system->keysDown.clear();
        QTRY_VERIFY(rig.hotkeys->isActionRegistered(1)); // the 30 ms poll picks it up
        QTRY_COMPARE(rig.stateChanges, 1);
        // The poll must stop once no key is being waited for, otherwise it would go on waking the
        // program.
        QTRY_VERIFY(!rig.timer("hotkeyPollTimer")->isActive());
    }

    void registeredWhileHeldIgnoresUntilSeenUp() {
        Rig rig;
        QVERIFY(rig.hotkeys->registerShortcuts(F1, AltQ));
        rig.system->keysDown.insert(F2);
        // F2 is registered although it is down, unlike in the test above: the press below is
        // consumed. What waits for the release is its effect.
        QVERIFY(rig.hotkeys->prepareShortcuts(F2, AltQ));
        QVERIFY(rig.hotkeys->commitPrepared());
        rig.system->uptime += 10;
        QVERIFY(rig.press(F2)); // consumed, but the key was already down at registration
        QVERIFY(rig.settle().empty());
        rig.system->keysDown.clear();
        // The poll has to see the key up first; from then on a press counts as a new one.
        QTRY_VERIFY(!rig.timer("hotkeyPollTimer")->isActive());
        QVERIFY(rig.press(F2));
        QCOMPARE(rig.settle(), (std::vector<int>{1}));
    }

    // A key pressed during start-up, just as the grab is made, must not leave the shortcut
    // deaf once it is released.
    void keyPressedAsItIsGrabbedWorksOnceReleased() {
        Rig rig;
        // The key is up when registration begins and goes down while the chord is acquired, so a
        // check made beforehand cannot notice it.
        rig.system->pressedOnAcquire.insert(F1);
        QVERIFY(rig.hotkeys->registerShortcuts(F1, AltQ));
        QVERIFY(rig.hotkeys->isActionRegistered(1));
        // The registration stands, but the poll has to run until F1 is seen up, or its presses
        // would stay ignored.
        QVERIFY(rig.timer("hotkeyPollTimer")->isActive());
        rig.system->keysDown.clear();
        QTRY_VERIFY(!rig.timer("hotkeyPollTimer")->isActive());
        rig.system->uptime += 10;
        QVERIFY(rig.press(F1));
        QCOMPARE(rig.settle(), (std::vector<int>{1}));
    }

    void staleRepeatedAndForeignEventsAreIgnored() {
        Rig rig;
        rig.system->uptime = 100000;
        QVERIFY(rig.hotkeys->registerShortcuts(F1, AltQ));
        const int id = rig.system->idOf(F1);
        // The events at 100400 lie 400 after the registration and 100 before now, so their time is
        // valid and other reasons must explain why they are ignored.
        rig.system->uptime = 100500;

        // A true result means consumed, not acted upon. Events under our own ids are swallowed
        // even without effect, while those with a foreign id or a mismatched chord are passed on.
        QVERIFY(rig.deliver(id, F1, 99990));         // queued before the registration
        QVERIFY(rig.deliver(id, F1, 100400, false)); // release or automatic repeat
        QVERIFY(!rig.deliver(id, F2, 100400));       // another chord under our id
        QVERIFY(!rig.deliver(1, F1, 100400));        // not one of our ids
        QVERIFY(rig.deliver(id + 3, F1, 100400));    // ours, but not in force: swallowed
        QVERIFY(rig.settle().empty());

        QVERIFY(rig.deliver(id, F1, 100400));
        QCOMPARE(rig.settle(), (std::vector<int>{1}));
        // The 32-bit event clock wraps; the age is taken modulo 2^32.
        rig.system->uptime = (quint64(1) << 32) + 200;
        // The low 32 bits of uptime are 200, so an event at 100 is 100 old. Compared directly with
        // the registration at 100000 it would look stale and be dropped.
        QVERIFY(rig.deliver(id, F1, 100));
        QCOMPARE(rig.settle(), (std::vector<int>{1, 1}));
    }

    void disablingReleasesAndEnablingRegistersAgain() {
        Rig rig;
        QVERIFY(rig.hotkeys->registerShortcuts(F1, AltQ));
        rig.hotkeys->setEnabled(false);
        QVERIFY(rig.system->registered.empty());
        QVERIFY(!rig.hotkeys->isEnabled());
        QVERIFY(!rig.hotkeys->isActionRegistered(1));
        // Being switched off is not a failure, so neither query returns true for the action.
        QVERIFY(!rig.hotkeys->actionRegistrationFailed(1));

        // A change prepared while disabled only checks the chords; enabling registers them.
        QVERIFY(rig.hotkeys->prepareShortcuts(F2, AltW));
        // The check consists of really acquiring the chords, so they are held until the commit,
        // which lets them go again because the object is disabled.
        QCOMPARE(rig.registeredShortcuts(), (std::set<int>{F2, AltW}));
        QVERIFY(rig.hotkeys->commitPrepared());
        QVERIFY(rig.system->registered.empty());
        rig.hotkeys->setEnabled(true);
        QCOMPARE(rig.registeredShortcuts(), (std::set<int>{F2, AltW}));
        QVERIFY(rig.hotkeys->isEnabled());
    }

    void registeredShortcutIsTheLiveOne() {
        Rig rig;
        QCOMPARE(rig.hotkeys->registeredShortcut(1), 0);
        QVERIFY(rig.hotkeys->registerShortcuts(F1, AltQ));
        QCOMPARE(rig.hotkeys->registeredShortcut(1), F1);
        QCOMPARE(rig.hotkeys->registeredShortcut(2), AltQ);
        // Action numbers outside 1 and 2 give 0, the same value as an action without a live
        // shortcut.
        QCOMPARE(rig.hotkeys->registeredShortcut(0), 0);
        QCOMPARE(rig.hotkeys->registeredShortcut(3), 0);

        // A prepared change is not live until committed; a swap follows the actions.
        QVERIFY(rig.hotkeys->prepareShortcuts(AltQ, F1));
        QCOMPARE(rig.hotkeys->registeredShortcut(1), F1);
        QVERIFY(rig.hotkeys->commitPrepared());
        QCOMPARE(rig.hotkeys->registeredShortcut(1), AltQ);
        QCOMPARE(rig.hotkeys->registeredShortcut(2), F1);

        // A refused change keeps the live pair.
        rig.system->takenElsewhere.insert(AltW);
        // F2 alone would have been free, but with a live pair in place the change is refused as a
        // whole. The Rig further down has no live pair and keeps the F2 it could get.
        QVERIFY(!rig.hotkeys->registerShortcuts(F2, AltW));
        QCOMPARE(rig.hotkeys->registeredShortcut(1), AltQ);
        QCOMPARE(rig.hotkeys->registeredShortcut(2), F1);

        rig.hotkeys->setEnabled(false);
        QCOMPARE(rig.hotkeys->registeredShortcut(1), 0);
        rig.hotkeys->setEnabled(true);
        QCOMPARE(rig.hotkeys->registeredShortcut(1), AltQ);

        // A chord another program holds at the first registration leaves its action without one.
        Rig other;
        other.system->takenElsewhere.insert(AltW);
        QVERIFY(!other.hotkeys->registerShortcuts(F2, AltW));
        QCOMPARE(other.hotkeys->registeredShortcut(1), F2);
        QCOMPARE(other.hotkeys->registeredShortcut(2), 0);
    }

    // setEnabled() returns nothing, so lastError() is the place where the failed release shows.
    // AltQ stays registered in the system, and a later enable and disable must clear it away.
    void disableReportsAReleaseThatFails() {
        Rig rig;
        QVERIFY(rig.hotkeys->registerShortcuts(F1, AltQ));
        rig.system->failingReleases.insert(rig.system->idOf(AltQ));
        rig.hotkeys->setEnabled(false);
        QCOMPARE(rig.hotkeys->lastError(), QStringLiteral("Release global shortcut: BadValue (2)"));
        QCOMPARE(rig.registeredShortcuts(), (std::set<int>{AltQ}));
        rig.system->failingReleases.clear();
        rig.hotkeys->setEnabled(true);
        rig.hotkeys->setEnabled(false);
        QVERIFY(rig.system->registered.empty());
    }

    void secondObjectTakesTheNextIds() {
        Rig first;
        Rig second;
        QVERIFY(first.hotkeys->registerShortcuts(F1, 0));
        QVERIFY(second.hotkeys->registerShortcuts(F1, 0));
        // Each Rig has its own fake system, so the distance cannot come from there: the objects
        // share one numbering and take four ids apiece, enough for a live and a prepared pair.
        QCOMPARE(second.system->idOf(F1), first.system->idOf(F1) + 4);
    }

    // Both the live pair and a preparation that was never committed have to be released by the
    // destructor. The shared system outlives the inner scope, so it can be checked afterwards.
    void destructionReleasesEverything() {
        auto system = std::make_shared<FakeHotkeySystem>();
        {
            GlobalHotkeys hotkeys(std::make_unique<FakeHotkeyRegistrar>(system));
            QVERIFY(hotkeys.registerShortcuts(F1, AltQ));
            QVERIFY(hotkeys.prepareShortcuts(F2, AltW));
            QCOMPARE(system->registered.size(), std::size_t(4));
        }
        QVERIFY(system->registered.empty());
    }

    void otherThreadsAreRefused() {
        Rig rig;
        QString error;
        // Starts as true, so the later check proves that the refused call returned false.
        bool result = true;
        std::unique_ptr<QThread> worker(
            QThread::create([&] { result = rig.hotkeys->registerShortcuts(F1, AltQ, &error); }));
        worker->start();
        // The lambda writes to locals of this function, so they may be read only after the thread
        // has finished.
        QVERIFY(worker->wait(5000));
        QVERIFY(!result);
        QCOMPARE(error, QStringLiteral("Global shortcuts require their application thread."));
        QVERIFY(rig.system->registered.empty());

        QString constructed;
        std::unique_ptr<QThread> builder(QThread::create([&] {
            // The constructor has no return value to report with, so the refusal is read from
            // lastError(), on the same thread and before the object is destroyed.
            GlobalHotkeys offThread(
                std::make_unique<FakeHotkeyRegistrar>(std::make_shared<FakeHotkeySystem>()));
            constructed = offThread.lastError();
        }));
        builder->start();
        QVERIFY(builder->wait(5000));
        QCOMPARE(constructed,
                 QStringLiteral("Global shortcuts must be created on the application thread."));
    }
};

// Creates the application object, whose thread the registrations are bound to and whose event loop
// delivers the activations and timers.
QTEST_MAIN(GlobalHotkeysTest)
#include "tst_global_hotkeys.moc"
