/*
 * Runs the Store side of UpdateService first against a scripted poller, then against a fake shared
 * library. A check or installation asks the factory for a poller; the service goes on asking that
 * poller until it yields an outcome, and publishes each change through onStateChanged. Tests
 * therefore set the script before starting an operation and let the event loop run until busy
 * clears. An installation is accepted only after a check has ended in Available. The library tests
 * share one state block inside the loaded library, so each resets it first.
 */
#include "application/update_service.h"
#include "testkit/update_fixtures.h"
#include "fakes/fake_store_update.h"
#include "testkit/fake_update_build.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLibrary>
#include <QtTest>

#include <memory>

using namespace sorvani;
using namespace sorvani::application;
using namespace sorvani::testing;

namespace {

// Shared by the empty poller, the failed outcome and a library that can't start: the user sees the
// same text for all three.
const QString storeFailed = QStringLiteral(u"未能完成 Microsoft Store 更新，请稍后重试。");

// A factory whose poller answers the given steps (progress, outcome or -1 for running) in turn.
struct ScriptedStore {
    // One answer of the poller. Progress is written even when the outcome is -1, so a step can
    // report progress while the operation is still running.
    struct Step {
        int progress;
        int outcome; // -1: still running
    };
    QList<Step> steps;
    // Grows by one for each poller requested, so an unchanged count proves that the service
    // started no new operation.
    int made = 0;
    unsigned long long window = 0;
    // The lambdas capture this and read steps at call time. The store must therefore outlive the
    // service, which is why tests declare it first, and a test may replace steps between two
    // operations.
    UpdateService::StoreUpdaterFactory factory() {
        return [this](unsigned long long windowId, int) -> UpdateService::StorePoller {
            ++made;
            window = windowId;
            // The position belongs to one poller, so each operation starts again at step 0. It is
            // shared because std::function may copy the lambda, and the copies must advance
            // together.
            auto next = std::make_shared<int>(0);
            return [this, next](int& progress) -> std::optional<platform::StoreUpdateOutcome> {
                // A script that has run out means still running, not finished: an operation
                // without a final outcome stays busy.
                if (*next >= steps.size())
                    return std::nullopt;
                const Step step = steps.at((*next)++);
                progress = step.progress;
                if (step.outcome < 0)
                    return std::nullopt;
                return platform::StoreUpdateOutcome(step.outcome);
            };
        };
    }
};

// qWaitFor processes events while it waits, which the service needs to make progress. It returns
// false on a timeout, so callers wrap it in QVERIFY.
bool settled(const UpdateService& service, int timeoutMs = 3000) {
    return QTest::qWaitFor([&] { return !service.busy; }, timeoutMs);
}

// Returns the state block that the fake library exports. QLibrary's destructor doesn't unload the
// library, so the pointer stays valid after the local object is gone.
FakeStoreUpdateState* libraryState() {
    QLibrary library(QDir(QCoreApplication::applicationDirPath()).filePath("libSorvaniStore.so"));
    return reinterpret_cast<FakeStoreUpdateStateFn>(library.resolve("FakeStoreUpdateState"))();
}

} // namespace

Q_DECLARE_METATYPE(platform::StoreUpdateOutcome)

class StoreUpdateTest : public QObject {
    Q_OBJECT

private slots:
    // The factory hands back an empty std::function. The service must not call it, but report a
    // failed check.
    void emptyPollerFailsAtTheFirstTick() {
        ScopedUpdateBuild build(storeUpdateBuild());
        UpdateService service(storeConfiguration(), nullptr,
                              [](unsigned long long, int) { return UpdateService::StorePoller(); });
        QVERIFY(service.storeEnabled());
        QList<UpdateState> states;
        service.onStateChanged = [&](const UpdateState& state) { states.append(state); };
        QElapsedTimer clock;
        clock.start();
        service.check(true);
        // Compared before any event runs: check() itself publishes Checking, exactly once, and
        // leaves the failure for later.
        QCOMPARE(states.size(), 1);
        QCOMPARE(states.first().stage, UpdateStages::Checking);
        QVERIFY(states.first().store);
        QVERIFY(states.first().message.isEmpty());
        QVERIFY(settled(service));
        // The lower bound shows that the failure came from a later tick and not from within
        // check().
        QVERIFY(clock.elapsed() >= 140);
        QCOMPARE(service.state.stage, UpdateStages::Failed);
        QCOMPARE(service.state.failure, UpdateFailureStages::Check);
        QCOMPARE(service.state.message, storeFailed);
        // retry in a Store build checks again.
        service.retry();
        QCOMPARE(service.state.stage, UpdateStages::Checking);
    }

    // Stages and failures are plain numbers here. Stage 2 is UpToDate, 3 Available, 7 Failed and
    // 14 StoreInstalled; failure 0 means none.
    void outcomes_data() {
        QTest::addColumn<bool>("installation");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("stage");
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("message");
        const QString offered = QStringLiteral(u"Microsoft Store 提供了新版本。");
        const QString reopen = QStringLiteral(u"请重新打开 Sorvani 以使用新版。");
        QTest::newRow("check: none") << false << 0 << 2 << 0 << QString();
        QTest::newRow("check: available") << false << 1 << 3 << 0 << offered;
        QTest::newRow("check: installed") << false << 2 << 14 << 0 << reopen;
        QTest::newRow("check: cancelled")
            << false << 3 << 7 << 1 << QStringLiteral(u"Microsoft Store 已取消检查更新，请重试。");
        QTest::newRow("check: failed") << false << 4 << 7 << 1 << storeFailed;
        QTest::newRow("check: outside the range") << false << 9 << 1 << 0 << QString();
        QTest::newRow("install: none") << true << 0 << 2 << 0 << QString();
        QTest::newRow("install: available") << true << 1 << 3 << 0 << offered;
        QTest::newRow("install: installed") << true << 2 << 14 << 0 << reopen;
        // Cancelling an installation isn't a failure: the state goes back to 3, from which
        // installing is accepted again. A cancelled check ends in 7 instead.
        QTest::newRow("install: cancelled") << true << 3 << 3 << 0 << QStringLiteral(u"已取消更新。");
        QTest::newRow("install: failed") << true << 4 << 7 << 2 << storeFailed;
    }
    void outcomes() {
        QFETCH(bool, installation);
        QFETCH(int, outcome);
        QFETCH(int, stage);
        QFETCH(int, failure);
        QFETCH(QString, message);
        ScopedUpdateBuild build(storeUpdateBuild());
        ScriptedStore store;
        UpdateService service(storeConfiguration(), nullptr, store.factory());
        if (installation) {
            // An installation needs an offered update, so a check with outcome 1 has to settle
            // first.
            store.steps = {{-1, 1}};
            service.check(false);
            QVERIFY(settled(service));
            QCOMPARE(service.state.stage, UpdateStages::Available);
            // Replacing the script is enough, since the installation gets a new poller that reads
            // from step 0.
            store.steps = {{-1, outcome}};
            QVERIFY(service.installStoreUpdate(42));
            QCOMPARE(store.window, 42ull);
            QCOMPARE(service.state.stage, UpdateStages::Installing);
            QCOMPARE(service.state.message, QStringLiteral(u"正在通过 Microsoft Store 安装更新…"));
        } else {
            store.steps = {{-1, outcome}};
            service.check(false);
            // A check has no parent window to pass on, so the factory receives 0; an installation
            // hands over the caller's id unchanged.
            QCOMPARE(store.window, 0ull);
        }
        QVERIFY(settled(service));
        QCOMPARE(service.state.stage, installation && outcome == 9 ? 9 : stage);
        QCOMPARE(service.state.failure, failure);
        if (outcome != 9)
            QCOMPARE(service.state.message, message);
        QCOMPARE(service.state.progress, -1);
        QVERIFY(service.state.store);
    }

    void progressOnlyRises() {
        ScopedUpdateBuild build(storeUpdateBuild());
        ScriptedStore store;
        UpdateService service(storeConfiguration(), nullptr, store.factory());
        store.steps = {{-1, 1}};
        service.check(false);
        QVERIFY(settled(service));
        // Traced: the start shows -1, then 30. 20 is lower and is dropped, 250 is capped to 100,
        // and -5 is dropped. The final outcome puts progress back to -1, so four states are
        // published for five steps.
        store.steps = {{30, -1}, {20, -1}, {250, -1}, {-5, -1}, {-1, 2}};
        QList<int> shown;
        // Set only after the check has settled, so the list holds nothing but the installation's
        // states.
        service.onStateChanged = [&](const UpdateState& state) { shown.append(state.progress); };
        QVERIFY(service.installStoreUpdate(7));
        QVERIFY(settled(service, 5000));
        QCOMPARE(shown, (QList<int>{-1, 30, 100, -1}));
        QCOMPARE(service.state.stage, UpdateStages::StoreInstalled);
    }

    // Goes through the refusals in turn: no update offered, window id 0, an operation already
    // running, and a build that doesn't update through the Store.
    void installRefusals() {
        ScopedUpdateBuild build(storeUpdateBuild());
        ScriptedStore store;
        UpdateService service(storeConfiguration(), nullptr, store.factory());
        store.steps = {{-1, 0}};
        service.check(false);
        QVERIFY(settled(service));
        QCOMPARE(service.state.stage, UpdateStages::UpToDate);
        QVERIFY(!service.installStoreUpdate(7)); // stage 2
        store.steps = {{-1, 1}};
        service.check(false);
        QVERIFY(settled(service));
        QVERIFY(!service.installStoreUpdate(0));
        // The only step says running and the script then ends, so this installation stays busy for
        // the rest of the test.
        store.steps = {{-1, -1}};
        QVERIFY(service.installStoreUpdate(7));
        QVERIFY(!service.installStoreUpdate(7)); // busy
        const int made = store.made;

        // cancel() leaves the Store operation running: check is ignored until it ends.
        service.cancel();
        service.check(false);
        QCOMPARE(store.made, made);

        ScopedUpdateBuild direct(releaseUpdateBuild());
        // Gets the same working factory, so the refusal must come from the build and its
        // configuration, not from a missing poller.
        UpdateService directService(productionConfiguration(), nullptr, store.factory());
        QVERIFY(!directService.installStoreUpdate(7));
    }

    // Calls the native poller without a service, to check how library codes become outcomes: -1 is
    // still running, and the unknown code 7 becomes StoreUpdateFailed.
    void libraryPollerMapsCodes() {
        FakeStoreUpdateState* fake = libraryState();
        QVERIFY(fake);
        *fake = FakeStoreUpdateState();
        fake->count = 2;
        fake->codes[0] = -1;
        fake->progress[0] = 40;
        fake->codes[1] = 7;
        {
            // The inner scope ends the poller's life. Reaching an outcome releases nothing yet;
            // the release comes with the poller's destruction.
            UpdateService::StorePoller poller = UpdateService::nativeStoreUpdate(9, 67);
            QVERIFY(poller);
            QCOMPARE(fake->lastWindow, 9ull);
            QCOMPARE(fake->lastBuild, 67);
            int progress = -1;
            QVERIFY(!poller(progress));
            QCOMPARE(progress, 40);
            QCOMPARE(poller(progress), std::optional(platform::StoreUpdateFailed));
            QCOMPARE(fake->releases, 0);
        }
        QCOMPARE(fake->releases, fake->starts);

        fake->startFails = true;
        // A failed start yields an empty poller, the case the service reports as a failure, and
        // must still balance starts with releases.
        QVERIFY(!UpdateService::nativeStoreUpdate(0, 67));
        QCOMPARE(fake->releases, fake->starts);
    }

    void libraryReleasedWhateverTheEnd() {
        FakeStoreUpdateState* fake = libraryState();
        *fake = FakeStoreUpdateState();
        ScopedUpdateBuild build(storeUpdateBuild());
        {
            fake->startFails = true;
            // Without a factory argument the service uses the library itself.
            UpdateService service(storeConfiguration());
            service.check(false);
            QVERIFY(settled(service));
            QCOMPARE(service.state.message, storeFailed);
        }
        fake->startFails = false;
        {
            UpdateService service(storeConfiguration());
            service.check(false); // runs until the service goes
            QTest::qWait(400);
            // Still busy, so the operation hasn't ended by itself and the second release below can
            // only come from destroying the service.
            QVERIFY(service.busy);
        }
        // The failed start counts as well, hence two starts, each with its release.
        QCOMPARE(fake->starts, 2);
        QCOMPARE(fake->releases, 2);
    }
};

QTEST_GUILESS_MAIN(StoreUpdateTest)
#include "tst_store_update.moc"
