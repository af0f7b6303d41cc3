// Start-up of the program: from its start to its server listening, a second start's round trip
// and the idle memory of a running instance. The baseline is the program's own console mode
// (--runtime-info), which loads the same libraries but builds no application window system.

#include "bench_support.h"

#include "testkit/program_fixture.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

using sorvani::bench::median;
using sorvani::testing::ProgramFixture;

namespace {

// A resident-memory line of a running process ("VmRSS", "RssAnon"), in KiB.
long residentKiB(qint64 processId, const QByteArray& field = "VmRSS") {
    QFile status(QStringLiteral("/proc/%1/status").arg(processId));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Files under /proc report no size, so read them whole rather than up to their end.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

double elapsedMs(const QElapsedTimer& clock) {
    return double(clock.nsecsElapsed()) / 1e6;
}

// Ends an instance the hard way and clears what it leaves, so the next start is an ordinary one.
void stopInstance(ProgramFixture& fixture, QProcess* process, const QString& dataDirectory) {
    const QString socket = fixture.socketPath();
    process->kill();
    process->waitForFinished(5000);
    QFile::remove(dataDirectory + QStringLiteral("/instance.lock"));
    if (!socket.isEmpty())
        QFile::remove(socket);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const bool smoke = sorvani::bench::smokeRun(argc, argv);
    const int repetitions = smoke ? 2 : 10;
    ProgramFixture fixture(QStringLiteral(SORVANI_PROGRAM));

    // The console mode runs first, so the children's peak memory is its own.
    std::vector<double> consoleRuns;
    QByteArray info;
    for (int run = 0; run < repetitions; ++run) {
        const auto result = fixture.run({QStringLiteral("--runtime-info")});
        consoleRuns.push_back(double(result.elapsedMs));
        info = result.standardOutput;
    }
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const long consolePeakKiB = usage.ru_maxrss;
    const QString dataDirectory = QString::fromUtf8(info)
                                      .section(QStringLiteral("\"dataDirectory\":\""), 1)
                                      .section(QLatin1Char('"'), 0, 0);

    // A first start writes the login item and the settings; measure ordinary starts after it.
    QProcess* first = fixture.start({});
    if (!fixture.waitUntilListening()) {
        std::fprintf(stderr, "The first instance did not listen.\n");
        return 1;
    }
    QThread::msleep(300);
    stopInstance(fixture, first, dataDirectory);

    std::vector<double> listening;
    for (int run = 0; run < repetitions; ++run) {
        QElapsedTimer clock;
        clock.start();
        QProcess* instance = fixture.start({});
        if (!fixture.waitUntilListening()) {
            std::fprintf(stderr, "The instance did not listen.\n");
            return 1;
        }
        listening.push_back(elapsedMs(clock));
        stopInstance(fixture, instance, dataDirectory);
    }

    QProcess* instance = fixture.start({});
    fixture.waitUntilListening();
    std::vector<double> roundTrips;
    for (int run = 0; run < repetitions; ++run) {
        const auto result = fixture.run({QStringLiteral("--login-startup")});
        if (result.exitCode != 0) {
            std::fprintf(stderr, "A second start ended with %d.\n", result.exitCode);
            return 1;
        }
        roundTrips.push_back(double(result.elapsedMs));
    }
    QThread::msleep(smoke ? 1000 : 5000);
    const long idleKiB = residentKiB(instance->processId());
    // The rest is pages of shared libraries, which other Qt programs of the session share.
    const long anonymousKiB = residentKiB(instance->processId(), "RssAnon");
    stopInstance(fixture, instance, dataDirectory);

    const double consoleMedian = median(consoleRuns);
    std::printf("median of %d runs\n", repetitions);
    sorvani::bench::printFigure("console mode --runtime-info, start to exit", consoleMedian);
    sorvani::bench::printRatio("start to server listening", median(listening), consoleMedian);
    sorvani::bench::printRatio("second start, start to exit 0", median(roundTrips), consoleMedian);
    std::printf("%-56s %12.1f MB  baseline %8.1f MB (console peak)  goal <= 31 MB\n",
                smoke ? "idle resident memory after 1 s" : "idle resident memory after 5 s",
                idleKiB / 1024.0, consolePeakKiB / 1024.0);
    std::printf("%-56s %12.1f MB\n", "  of it private (anonymous) memory", anonymousKiB / 1024.0);
    return 0;
}
