/*
 * Runs three rules through data tables and compares the results exactly: the wait before the next
 * automatic check, the events recorded when an update moves between stages, and the path chosen
 * for starting the program again. Time and stage arrive as plain arguments, so those rows need no
 * clock or installer; the launcher rows build a small tree in a temporary folder. Stage rows are
 * replayed from idle one report at a time, because an event depends on the previous stage as well
 * as the new one.
 */
#include "application/update_schedule.h"
#include "testkit/update_fixtures.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace sorvani::application;
using namespace sorvani::testing;

namespace {

using Events = std::vector<UpdateStageEvent>;

// The empty default error code is part of the comparison, so a success or cancel row also asserts
// that no error code was recorded.
UpdateStageEvent stageEvent(const char* stage, const char* result, const char* errorCode = "") {
    return {QLatin1String(stage), QLatin1String(result), QLatin1String(errorCode)};
}

UpdateState stateAt(int stage, int failure = UpdateFailureStages::None) {
    UpdateState state;
    state.stage = stage;
    state.failure = failure;
    state.version = QStringLiteral("1.3.0");
    return state;
}

// The events of a whole sequence of reports, starting from idle.
Events eventsOf(const QList<int>& stages, int failure = UpdateFailureStages::None) {
    Events all;
    int previous = UpdateStages::Idle;
    for (const int stage : stages) {
        // Each report is judged against the one before it, and the same failure value goes into
        // every state of the row. For {1, 7} with failure 1 the calls are idle to 1, then 1 to 7.
        const Events step = updateStageEvents(previous, stateAt(stage, failure));
        all.insert(all.end(), step.begin(), step.end());
        previous = stage;
    }
    return all;
}

QString describe(const Events& events) {
    QStringList lines;
    for (const UpdateStageEvent& item : events)
        lines << item.stage + QLatin1Char(' ') + item.result + QLatin1Char(' ') + item.errorCode;
    return lines.join(QStringLiteral("; "));
}

} // namespace

// Needed before Events can be a column type for addColumn and QFETCH. The macro specialises a Qt
// template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Events)

class UpdateScheduleTest : public QObject {
    Q_OBJECT

private slots:
    void automaticCheckDelay_data() {
        QTest::addColumn<qint64>("storedOffsetMs");   // from now; 0 means unset
        QTest::addColumn<qint64>("inMemoryOffsetMs"); // from now; 0 means unset
        QTest::addColumn<qint64>("expected");
        constexpr qint64 hour = 3600000;
        // With no earlier check the wait is one second, which is also the result whenever a full
        // day has already passed.
        QTest::newRow("never checked") << qint64(0) << qint64(0) << qint64(1000);
        QTest::newRow("23 hours ago") << -23 * hour << qint64(0) << hour;
        QTest::newRow("25 hours ago") << -25 * hour << qint64(0) << qint64(1000);
        QTest::newRow("exactly a day ago") << -24 * hour << qint64(0) << qint64(1000);
        // The remainder is exact to the millisecond: a check 1 ms ago leaves 86400000 - 1 =
        // 86399999 ms.
        QTest::newRow("a moment ago") << qint64(-1) << qint64(0) << 24 * hour - 1;
        // A check time in the future never lengthens the wait past one day: one hour ahead gives
        // 24 hours, not 25.
        QTest::newRow("one hour ahead") << hour << qint64(0) << 24 * hour;
        QTest::newRow("exactly a day ahead") << 24 * hour << qint64(0) << 24 * hour;
        // More than a day ahead is no longer believed and counts as unset, so the wait is 1000 ms.
        // The row above fixes the boundary: exactly 24 hours ahead is still accepted.
        QTest::newRow("three days ahead") << 72 * hour << qint64(0) << qint64(1000);
        // The later of the two times decides, whichever side it comes from: 2 hours ago beats 25
        // hours ago, leaving 24 - 2 = 22 hours.
        QTest::newRow("in memory later than stored") << -25 * hour << -2 * hour << 22 * hour;
        QTest::newRow("stored later than in memory") << -2 * hour << -25 * hour << 22 * hour;
        QTest::newRow("only in memory") << qint64(0) << -20 * hour << 4 * hour;
        // The unusable stored time has to be dropped before the later one is picked. Otherwise 72
        // hours ahead would win over 20 hours ago and hide the valid 4 hour remainder.
        QTest::newRow("wrong stored clock, in memory counts")
            << 72 * hour << -20 * hour << 4 * hour;
    }
    void automaticCheckDelay() {
        QFETCH(qint64, storedOffsetMs);
        QFETCH(qint64, inMemoryOffsetMs);
        QFETCH(qint64, expected);
        // A fixed UTC time keeps the rows independent of the machine's clock and of daylight
        // saving changes.
        const QDateTime now(QDate(2026, 12, 27), QTime(1, 30), Qt::UTC);
        // An offset of 0 becomes an invalid QDateTime, so these tables cannot express a check made
        // at exactly the current moment.
        const QDateTime stored = storedOffsetMs ? now.addMSecs(storedOffsetMs) : QDateTime();
        const QDateTime inMemory =
            inMemoryOffsetMs ? now.addMSecs(inMemoryOffsetMs) : QDateTime();
        // The leading :: is required: inside this slot the plain name finds the slot itself, which
        // hides the function under test.
        QCOMPARE(::automaticCheckDelay(stored, inMemory, now), expected);
    }

    void stageSequences_data() {
        QTest::addColumn<QList<int>>("stages");
        QTest::addColumn<int>("failure");
        QTest::addColumn<Events>("expected");
        QTest::newRow("check, download, verify")
            << QList<int>{1, 3, 4, 5, 6} << 0
            << Events{stageEvent("check", "success"), stageEvent("download", "success"),
                      stageEvent("verify", "success")};
        // Stage 3 is not needed for the check to count as successful; going from 1 straight to 4
        // records it too.
        QTest::newRow("automatic download skips the offer")
            << QList<int>{1, 4, 5, 6} << 0
            << Events{stageEvent("check", "success"), stageEvent("download", "success"),
                      stageEvent("verify", "success")};
        QTest::newRow("repeated reports count once")
            << QList<int>{1, 1, 3, 3, 4, 4, 4, 5, 5, 6, 6} << 0
            << Events{stageEvent("check", "success"), stageEvent("download", "success"),
                      stageEvent("verify", "success")};
        // The jump from idle to 4 adds nothing by itself; only the return to 0 records the cancel.
        QTest::newRow("download cancelled") << QList<int>{4, 0} << 0
                                            << Events{stageEvent("download", "cancel")};
        // Two events are expected, and their order matters because the vectors are compared
        // element by element.
        QTest::newRow("verification abandoned for the offer")
            << QList<int>{5, 3} << 0
            << Events{stageEvent("check", "success"), stageEvent("verify", "cancel")};
        // Reaching 6 straight from 1 must not claim a download or a verification that did not take
        // place in this sequence.
        QTest::newRow("kept update found ready") << QList<int>{1, 6} << 0 << Events{};
        QTest::newRow("up to date") << QList<int>{1, 2} << 0
                                    << Events{stageEvent("check", "success")};
        // Stage 7 is shared by all failures, and the failure number selects the event: 1 check, 2
        // download, 3 verify, 4 install.
        QTest::newRow("check failed") << QList<int>{1, 7} << 1
                                      << Events{stageEvent("check", "failure", "update_check")};
        // Coming directly from idle shows that the failed step is taken from the failure value,
        // not from the stage before it.
        QTest::newRow("download failed") << QList<int>{7} << 2
                                         << Events{stageEvent("download", "failure", "update_download")};
        QTest::newRow("verification failed")
            << QList<int>{7} << 3 << Events{stageEvent("verify", "failure", "update_validation")};
        QTest::newRow("preparation failed") << QList<int>{7} << 4
                                            << Events{stageEvent("install", "failure", "update_install")};
        // Stage 13 is an install failure in its own right, even though the failure value is 0.
        QTest::newRow("new version did not open")
            << QList<int>{13} << 0 << Events{stageEvent("install", "failure", "update_install")};
        QTest::newRow("installed") << QList<int>{9, 11} << 0
                                   << Events{stageEvent("install", "success")};
        QTest::newRow("Store installed") << QList<int>{9, 14} << 0
                                         << Events{stageEvent("install", "success")};
    }
    void stageSequences() {
        QFETCH(QList<int>, stages);
        QFETCH(int, failure);
        QFETCH(Events, expected);
        const Events events = eventsOf(stages, failure);
        QVERIFY2(events == expected, qPrintable(describe(events)));
    }

    // A repeated stage records nothing, whatever else of the state changed.
    void sameStageRecordsNothing() {
        // The failure is filled in here, yet no event may follow, because the stage equals the
        // previous one.
        UpdateState failed = stateAt(UpdateStages::Failed, UpdateFailureStages::Download);
        QVERIFY(updateStageEvents(UpdateStages::Failed, failed).empty());
        QVERIFY(updateStageEvents(UpdateStages::Ready, stateAt(UpdateStages::Ready)).empty());
    }

    void stableLauncher_data() {
        QTest::addColumn<QString>("place");
        QTest::addColumn<bool>("store");
        QTest::addColumn<QString>("expected");
        // Uses the same installed tree as the next row, so only the distribution makes the
        // difference: a Store build gets its own program path back.
        QTest::newRow("Store build") << "installed" << true << "program";
        QTest::newRow("installed tree") << "installed" << false << "launcher";
        QTest::newRow("build tree") << "loose" << false << "program";
    }
    void stableLauncher() {
        QFETCH(QString, place);
        QFETCH(bool, store);
        QFETCH(QString, expected);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        RuntimeIdentity identity = updateIdentity();
        QString program;
        if (place == QLatin1String("installed")) {
            program = makeInstallation(root.path(), identity);
        } else {
            // A lone empty file with no installation around it, so there is no launcher to find
            // and the program path must come back unchanged.
            program = root.filePath(QStringLiteral("build/Sorvani"));
            QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("build"))));
            QFile file(program);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        if (store)
            identity.distribution = RuntimeIdentity::MicrosoftStore;
        const QString launcher = stableLauncherFor(program, identity);
        // The launcher is expected under the canonical root, since a temporary folder may be
        // reached through a symbolic link and the plain path would then differ.
        if (expected == QLatin1String("program"))
            QCOMPARE(launcher, program);
        else
            QCOMPARE(launcher, QFileInfo(root.path()).canonicalFilePath() +
                                   QStringLiteral("/SorvaniLauncher"));
    }
};

QTEST_GUILESS_MAIN(UpdateScheduleTest)
#include "tst_update_orchestration_rules.moc"
