// Verifies and prepares a large signed installer through the update service (download from the
// loopback server first, untimed), beside two raw SHA-256 passes over the same file and a plain
// copy of it in the same run, with the GUI thread's longest stall while the worker runs.

#include "bench_support.h"

#include "testkit/update_fixtures.h"
#include "application/update_service.h"
#include "testkit/fake_update_build.h"
#include "testkit/signed_installer.h"
#include "testkit/update_server.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace sorvani;
using namespace sorvani::application;

namespace {

const QByteArray feedPath = "/updates/windows/stable/x64.json";
const QByteArray installerPath = "/releases/windows/Sorvani-1.3.0.exe";

double secondsOf(const std::function<void()>& work) {
    QElapsedTimer clock;
    clock.start();
    work();
    return clock.nsecsElapsed() / 1e9;
}

// Hands the open file to the hash, which reads it piece by piece instead of loading it whole, so
// the timing covers reading as well as hashing.
QByteArray fileDigest(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

// The longest gap of a 2 ms timer while the loop runs until done() holds.
qint64 runWatched(const std::function<bool()>& done) {
    // The timer lives on the calling thread, so work that blocks this thread delays its ticks:
    // ticks at 10, 12 and 40 ms give a longest gap of 28. There is no timeout, so done() must
    // become true at some point.
    QTimer tick;
    // A coarse timer may shift its ticks to save wake-ups, which would show up as false gaps.
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(2);
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    QEventLoop loop;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
        // Tested on ticks only, so even a condition that already holds costs one interval.
        if (done())
            loop.quit();
    });
    tick.start();
    loop.exec();
    return longest;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    testing::PrivateHome home;
    QStandardPaths::setTestModeEnabled(true);
    const qint64 size = bench::smokeRun(argc, argv) ? 8 * 1048576 : 256 * 1048576;
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    // QTemporaryDir does not create missing parents, so the cache directory has to exist before
    // the folder is made in it.
    QDir().mkpath(cache);
    QTemporaryDir folder(cache + QStringLiteral("/bench-XXXXXX"));

    const tools::SigningKey key = testing::newSigningKey();
    QByteArray content = testing::fakeInstallerContent();
    // For the full run this pads to 268435456 - 512 = 268434944 bytes before signing.
    content.append(QByteArray(size - content.size() - 512, '\0'));
    const QByteArray installer = testing::signedInstaller(
        content, testing::installerIdentity("1.3.0", 68, "Sorvani.Windows.release"), key);
    content.clear();
    const QString sample = folder.filePath(QStringLiteral("sample.exe"));
    testing::writeBytes(sample, installer);
    // Hashes the signed bytes, the same ones that go to the sample file and to the server.
    const QByteArray digest = QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex();

    platform::UpdateBuild build = testing::releaseUpdateBuild();
    build.signingKeys = {key.publicKey.toHex()};
    testing::ScopedUpdateBuild scopedBuild(build);
    testing::UpdateServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "server: %s\n", qPrintable(error));
        return 1;
    }
    // Version, build 68 and installation id match the identity signed into the installer above,
    // and must be changed together with it.
    QJsonObject manifest{{"schemaVersion", 1}, {"product", "Sorvani"}, {"environment", "release"},
                         {"platform", "windows"}, {"channel", "stable"},
                         {"installationId", "Sorvani.Windows.release"}, {"architecture", "x64"},
                         {"build", 68}, {"size", installer.size()},
                         {"sha256", QString::fromLatin1(digest)}, {"version", "1.3.0"},
                         {"releaseDate", "2026-12-01"}, {"notes", ""},
                         {"url", QString::fromLatin1(installerPath)}};
    testing::ScriptedReply feed;
    feed.body = QJsonDocument(manifest).toJson();
    server.setReply(feedPath, feed);
    testing::ScriptedReply body;
    body.body = installer;
    server.setReply(installerPath, body);
    testing::ScopedServerNetwork network(server);
    const QString applicationPath =
        testing::makeInstallation(folder.filePath(QStringLiteral("install")), testing::updateIdentity());

    // Baselines.
    const double rawHash = secondsOf([&] {
        fileDigest(sample);
        fileDigest(sample);
    });
    const double rawCopy = secondsOf([&] {
        QFile::copy(sample, folder.filePath(QStringLiteral("copy.exe")));
    });

    UpdateService service(testing::productionConfiguration());
    QElapsedTimer stageClock;
    double verifySeconds = 0;
    // Starts the clock at the first Verifying report and reads it at the first Ready. The test for
    // zero keeps a Ready reported by the later preparation from overwriting the result.
    service.onStateChanged = [&](const UpdateState& state) {
        if (state.stage == UpdateStages::Verifying && !stageClock.isValid())
            stageClock.start();
        if (state.stage == UpdateStages::Ready && stageClock.isValid() && verifySeconds == 0)
            verifySeconds = stageClock.nsecsElapsed() / 1e9;
    };
    // Called after the handler is in place, so that the Verifying report cannot be missed. The
    // loop below also leaves on Failed, so a failed check or download gets as far as the error
    // message.
    service.check(true);
    // The download is not timed; the verification that follows it is.
    while (service.state.stage != UpdateStages::Verifying && service.state.stage != UpdateStages::Failed)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // Waits for the worker to finish whatever the outcome; the stage tested next separates success
    // from failure.
    const qint64 verifyStall = runWatched([&] { return !service.busy; });
    if (service.state.stage != UpdateStages::Ready) {
        std::fprintf(stderr, "verification: %s\n", qPrintable(service.state.message));
        return 1;
    }
    // Stands for no answer yet, since an empty text is the answer on success.
    QString answer = QStringLiteral("pending");
    QElapsedTimer prepareClock;
    prepareClock.start();
    service.prepareInstaller(applicationPath, [&](const QString& text) { answer = text; });
    const qint64 prepareStall = runWatched([&] { return answer != QLatin1String("pending"); });
    // Read after the watch loop, which notices the answer on its next tick, so the figure can
    // include a tick of about 2 ms.
    const double prepareSeconds = prepareClock.nsecsElapsed() / 1e9;
    if (!answer.isEmpty()) {
        std::fprintf(stderr, "preparation: %s\n", qPrintable(answer));
        return 1;
    }

    const double mib = size / 1048576.0;
    std::printf("signed installer of %.0f MiB\n", mib);
    std::printf("%-52s %8.3f s\n", "baseline: two raw SHA-256 passes", rawHash);
    std::printf("%-52s %8.3f s\n", "baseline: a plain copy", rawCopy);
    std::printf("%-52s %8.3f s  ratio %.2f  longest stall %lld ms\n",
                "verification (size, digest, trust, identity)", verifySeconds,
                verifySeconds / rawHash, qlonglong(verifyStall));
    // With 0.4 s for the two passes and 0.2 s for the copy, the divisor is 2 * 0.4 + 0.2 = 1.0 s.
    std::printf("%-52s %8.3f s  ratio %.2f  longest stall %lld ms\n",
                "preparation (verify, copy, lock, verify the copy)", prepareSeconds,
                prepareSeconds / (2 * rawHash + rawCopy), qlonglong(prepareStall));
    std::printf("(verification against two raw passes; preparation against four and a copy)\n");
    // Deletes the test-mode data directory only, thanks to the switch made at the start.
    QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).removeRecursively();
    return 0;
}
