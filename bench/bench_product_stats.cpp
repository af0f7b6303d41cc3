/*
 * Times one statistics commit against a plain QSaveFile write of the same bytes, then compares two
 * ways of recording a run of operations: committing inside each call, or handing them to
 * ProductStats. Both recording runs start from the same store and take their operations from
 * recordOne, so their Stall figures can be set side by side. They also share one file, which has
 * to be put back to the starting store between them.
 */
#include "bench_support.h"

#include "application/product_stats.h"
#include "application/product_stats_records.h"
#include "application/product_stats_rules.h"
#include "application/product_stats_writer.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>

// What a statistics commit costs, and what the GUI thread still waits for once commits run on
// the writer's thread: the longest single call while 1000 operations are recorded on a store
// that is nearly full, against the same records committed on the calling thread.

using namespace sorvani;
using namespace sorvani::application;

namespace {

const QJsonObject dimensions{{"platform", "linux"}, {"os_major", 6}, {"app_version", "1.2.0"},
                             {"package_type", "website"}};
const QDate today(2026, 12, 28);

// A store of `entries` distinct unsealed records, the worst case for the walk and the write.
QJsonObject storeOf(int entries) {
    QJsonObject store{{"format", 1}};
    // One record made by add itself gives the copies below the shape the rules produce.
    add(store, dimensions, today, "error", "day", {{"operation", "startup"}}, {}, true);
    const QJsonObject pattern = store.value("queue").toArray().first().toObject().value("record").toObject();
    QJsonArray queue;
    for (int index = 0; index < entries; ++index) {
        QJsonObject record = pattern;
        // A code and an id of its own keep each copy distinct, from code_0 up.
        record.insert("error_code", QString("code_%1").arg(index));
        record.insert("event_id", QUuid::createUuid().toString(QUuid::WithoutBraces));
        queue.append(QJsonObject{{"record", record}});
    }
    // Replaces the one-entry queue add left behind, so the store holds exactly `entries` records.
    store.insert("queue", queue);
    return store;
}

// The checks short-circuit: after a failed open or a short write, commit is not reached and the
// target file stays as it was. A failure is only printed, and its time still counts.
void plainSaveFile(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        std::fprintf(stderr, "plain save failed\n");

}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Stall {
    double longest = 0.0;
    double total = 0.0;
    std::vector<double> calls;

    void add(double milliseconds) {
        longest = std::max(longest, milliseconds);
        total += milliseconds;
        calls.push_back(milliseconds);
    }
    // Sorts in place, so the order of the calls is lost, and truncates the position: with 1000
    // calls, 0.99 gives 989.01 and so calls[989]. No calls gives 0, which also keeps size() - 1
    // from wrapping.
    double percentile(double fraction) {
        std::sort(calls.begin(), calls.end());
        return calls.empty() ? 0.0 : calls[std::size_t(fraction * double(calls.size() - 1))];
    }
};

// Everything comes from index alone, so both runs see the same sequence. Index 0 is a failed
// capture with duration -1; index 8 is a successful save of 48 ms.
void recordOne(int index, const std::function<void(const QString&, const QString&, const QString&, qint64, const QString&)>& operation) {
    static const char* const operations[] = {"capture", "copy", "save", "pin", "edit", "zoom"};
    const QString name = operations[index % 6];
    // 6 and 7 share no factor, so over 42 calls each of the six names fails once.
    const bool failed = index % 7 == 0;
    operation(name, "shortcut", failed ? "failure" : "success", failed ? -1 : 40 + index % 3000,
              failed ? "file_write" : "");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool smoke = bench::smokeRun(argc, argv);
    const int repetitions = smoke ? 1 : 20;
    const int operations = smoke ? 10 : 1000;
    // The smoke run only shows that every case runs: sanitized builds serialise slowly.
    const int fullStore = smoke ? 300 : statsQueueLimit;
    const int nearlyFullStore = smoke ? 250 : 4000;
    QTemporaryDir directory;
    const QString path = directory.filePath("product-stats-v1.json");
    const QString plainPath = directory.filePath("plain.json");

    for (const int entries : {10, fullStore}) {
        const QJsonObject store = storeOf(entries);
        // Serialised ahead of the timing: the plain side only writes ready bytes, and the size is
        // printed below.
        const QByteArray bytes = serializeStatsStore(store);
        // Taken in turns, so both meet the disk in the same moods.
        double commit = 0.0;
        double plain = 0.0;
        for (int run = 0; run < repetitions; ++run) {
            const double ours = bench::bestMilliseconds(1, [&] { writeStatsStore(path, store); });
            const double theirs = bench::bestMilliseconds(1, [&] { plainSaveFile(plainPath, bytes); });
            // The first run sets the value; a minimum taken against the initial 0.0 would stay 0.
            commit = run == 0 ? ours : std::min(commit, ours);
            plain = run == 0 ? theirs : std::min(plain, theirs);
        }
        const double serialise = bench::bestMilliseconds(repetitions, [&] { serializeStatsStore(store); });
        std::printf("store of %d entries: %lld bytes\n", entries, static_cast<long long>(bytes.size()));
        bench::printRatio("  commit (serialise, write, flush, sync, rename)", commit, plain);
        bench::printFigure("  of which serialising", serialise);
    }

    // 4000 distinct records leave room for the new ones, so nothing is evicted or dropped.
    const QJsonObject nearlyFull = storeOf(nearlyFullStore);

    Stall inline_;
    {
        // A copy that grows with each operation; nearlyFull stays untouched for the worker run.
        QJsonObject store = nearlyFull;
        for (int index = 0; index < operations; ++index) {
            const auto start = std::chrono::steady_clock::now();
            recordOne(index, [&](const QString& op, const QString& trigger, const QString& outcome,
                                 qint64 ms, const QString& reason) {
                // The day moves on every 400 operations: 0 to 399 fall on today, 400 to 799 on the
                // next day, the rest of 1000 on the third.
                recordOperation(store, dimensions, today.addDays(index / 400), op, trigger, outcome, ms, reason);
                writeStatsStore(path, store);
            });
            inline_.add(millisecondsSince(start));
        }
    }

    Stall worker;
    {
        // The run above left its own records in this file. It must hold the starting store again
        // before ProductStats is given the path.
        writeStatsStore(path, nearlyFull);
        // The clock lambda holds this by reference, so it is declared before stats and outlives
        // it.
        int day = 0;
        ProductStats stats(path, {"linux", 6, "1.2.0", "website"}, QUrl(),
                           [&day] { return QDateTime(today.addDays(day), QTime(2, 0), Qt::UTC); });
        for (int index = 0; index < operations; ++index) {
            day = index / 400;
            auto start = std::chrono::steady_clock::now();
            recordOne(index, [&](const QString& op, const QString& trigger, const QString& outcome,
                                 qint64 ms, const QString& reason) {
                stats.operation(op, trigger, outcome, ms, reason);
            });
            double elapsed = millisecondsSince(start);
            // The writer's answers are handled on this thread too.
            start = std::chrono::steady_clock::now();
            QCoreApplication::processEvents();
            // The call and the event handling are two separate waits, so the longer one counts:
            // 0.1 ms and 2 ms give 2 ms.
            elapsed = std::max(elapsed, millisecondsSince(start));
            worker.add(elapsed);
        }
        const auto start = std::chrono::steady_clock::now();
        // Sleeps until an event arrives instead of spinning. The loop ends before stats goes out
        // of scope, with no writes pending.
        while (stats.writesPending())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        std::printf("writer caught up %.1f ms after the last call\n", millisecondsSince(start));
    }

    std::printf("%d operations recorded on a store of %d entries:\n", operations, nearlyFullStore);
    bench::printRatio("  longest GUI-thread stall, commit on the writer", worker.longest, inline_.longest);
    bench::printRatio("  99th percentile of a call, commit on the writer", worker.percentile(0.99),
                      inline_.percentile(0.99));
    bench::printRatio("  median call, commit on the writer", worker.percentile(0.5), inline_.percentile(0.5));
    bench::printRatio("  GUI-thread time in all, commit on the writer", worker.total, inline_.total);
    return 0;
}
