// The wait after "更新并重启": from the click in the update window to the controller leaving its
// event loop, against the fake installer, split into the preparation (verify, copy, lock,
// verify the copy), the start of the installer through the handoff, and its readiness (the
// installer's start-up, the 100 ms poll and the commit). Beside it, in the same run: the
// service's preparation alone on the same download, and a bare handoff started and waited
// for ready without the controller.

#include "bench_support.h"

#include "application/controller.h"
#include "application/utility_windows.h"
#include "platform/windows_installer_handoff.h"
#include "testkit/fake_update_build.h"
#include "testkit/signed_installer.h"
#include "testkit/update_fixtures.h"
#include "testkit/update_server.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace sorvani::application {

// Reaches past the controller's public face for the two objects a round has to drive: the service,
// whose stage tells when to go on, and the window, whose button is clicked. window() may be null,
// so installRound() tests it after showUpdates().
struct ControllerProbe {
    static UpdateService& service(Controller& c) { return c.updateService_; }
    static UpdateWindow* window(Controller& c) { return c.updateWindow_; }
};

} // namespace sorvani::application

using namespace sorvani;
using namespace sorvani::application;

namespace {

const QByteArray feedPath = "/updates/windows/stable/x64.json";
const QByteArray installerPath = "/releases/windows/Sorvani-1.3.0.exe";

// Pumps the calling thread's event loop between tests of done(). The condition is tested before
// the clock, so one that already holds returns without handling an event. The timeout is looked at
// between passes only, so a slow event handler can stretch the wait beyond it.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Waits for the stage and for busy to clear, because the caller's next step, a click or
// prepareInstaller(), is a new request to the same service.
bool readyAt(UpdateService& service, int timeoutMs) {
    return waitFor([&] { return service.state.stage == UpdateStages::Ready && !service.busy; },
                   timeoutMs);
}

// Sorts its own copy, so the caller's order stays. Five rounds give index 2, one round index 0,
// and an even count the upper of the two middle values. The vector must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Times in milliseconds. The three parts are differences between successive readings of one clock,
// so they add up to total.
struct Round {
    double preparation = 0;
    double start = 0;
    double readiness = 0;
    double total = 0;
};

// One click-to-exit through a fresh controller; the download before it is not timed.
bool installRound(const QString& applicationPath, Round* round) {
    Controller controller(false, nullptr);
    // Points the controller at the temporary installation built in main().
    controller.applicationPath_ = [applicationPath] { return applicationPath; };
    UpdateService& service = ControllerProbe::service(controller);
    controller.showUpdates();
    UpdateWindow* window = ControllerProbe::window(controller);
    if (!window || !waitFor([&] { return service.state.stage == UpdateStages::Available; }, 20000))
        return false;
    // The same button serves two steps: at Available this click leads to the download, and at
    // Ready the later, timed click leads to the installation.
    window->findChild<QPushButton*>(QStringLiteral("primary"))->click();
    if (!readyAt(service, 120000))
        return false;

    QElapsedTimer clock;
    // Minus one means not reached yet; a round that ends with either mark still negative is
    // rejected below.
    qint64 prepared = -1;
    qint64 started = -1;
    // Keeps the handler already installed and calls it first from the new one, so the service's
    // reports still reach their receiver while the benchmark listens in.
    const auto hook = service.onStateChanged;
    service.onStateChanged = [&](const UpdateState& state) {
        hook(state);
        // The download's own Ready came before this hook was set, so the first one seen here ends
        // the preparation. The test on prepared keeps a later report from moving the mark.
        if (state.stage == UpdateStages::Ready && prepared < 0) {
            prepared = clock.nsecsElapsed();
            // Runs once the controller has started the installer after this report.
            QTimer::singleShot(0, &controller, [&] { started = clock.nsecsElapsed(); });
        }
    };
    // Ends a stuck round after two minutes with a non-zero code, which the check after exec()
    // turns into a failure instead of a hang.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(120000);
    QPushButton* primary = window->findChild<QPushButton*>(QStringLiteral("primary"));
    // The click is queued so that it happens inside exec(): a quit requested before the loop runs
    // would have no effect. The clock starts right before the click, leaving the loop's own
    // start-up out.
    QTimer::singleShot(0, primary, [&] {
        clock.start();
        primary->click();
    });
    const int code = QCoreApplication::exec();
    const qint64 finished = clock.nsecsElapsed();
    if (code != 0 || prepared < 0 || started < 0)
        return false;
    // Nanoseconds to milliseconds. Marks at 300, 320 and 450 ms give a preparation of 300, a start
    // of 20, a readiness of 130 and a total of 450.
    round->preparation = prepared / 1e6;
    round->start = (started - prepared) / 1e6;
    round->readiness = (finished - started) / 1e6;
    round->total = finished / 1e6;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Qt picks its platform plugin while QApplication is constructed, so this has to come first. A
    // platform chosen in the environment is kept.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen"
                                                                     : qgetenv("QT_QPA_PLATFORM"));
    QApplication application(argc, argv);
    // Otherwise closing the update window could end exec() with code 0 and pass for a completed
    // installation.
    QApplication::setQuitOnLastWindowClosed(false);
    testing::PrivateHome home;
    // Test mode moves the standard locations away from the user's real data. It must be on before
    // a service looks up a path, and the recursive removal at the end depends on it too.
    QStandardPaths::setTestModeEnabled(true);
    const bool smoke = bench::smokeRun(argc, argv);
    const qint64 size = smoke ? 8 * 1048576 : 64 * 1048576;
    const int rounds = smoke ? 1 : 5;
    QTemporaryDir folder;

    const RuntimeIdentity identity = compiledRuntimeIdentity();
    // One above the running build, so that the feed offers a newer one.
    const int build = identity.buildNumber + 1;
    const QString installationId = QStringLiteral("Sorvani.Windows.") + identity.environmentName();
    const tools::SigningKey key = testing::newSigningKey();
    QByteArray content = testing::fakeInstallerContent();
    // Zero bytes fill the content up to 512 short of the target before signing. The total need not
    // be exact, since the manifest takes its size from the signed result.
    content.append(QByteArray(size - content.size() - 512, '\0'));
    const QByteArray installer = testing::signedInstaller(
        content, testing::installerIdentity(QStringLiteral("1.3.0"), build, installationId), key);
    content.clear();
    // Taken over the signed bytes, as these are what the server delivers.
    const QByteArray digest = QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex();

    platform::UpdateBuild updateBuild = testing::releaseUpdateBuild();
    updateBuild.environment = identity.environment;
    updateBuild.buildNumber = identity.buildNumber;
    // Only the key generated for this run is accepted, which is the one that signed the installer.
    updateBuild.signingKeys = {key.publicKey.toHex()};
    testing::ScopedUpdateBuild scopedBuild(updateBuild);
    testing::UpdateServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "server: %s\n", qPrintable(error));
        return 1;
    }
    // Build, version and installation id repeat the values signed into the installer, and size and
    // digest describe its final bytes; changing one side means changing the other.
    const QJsonObject manifest{
        {"schemaVersion", 1}, {"product", "Sorvani"}, {"environment", identity.environmentName()},
        {"platform", "windows"}, {"channel", "stable"}, {"installationId", installationId},
        {"architecture", "x64"}, {"build", build}, {"size", installer.size()},
        {"sha256", QString::fromLatin1(digest)}, {"version", "1.3.0"},
        {"releaseDate", "2026-12-01"}, {"notes", ""}, {"url", QString::fromLatin1(installerPath)}};
    testing::ScriptedReply feed;
    feed.body = QJsonDocument(manifest).toJson();
    server.setReply(feedPath, feed);
    testing::ScriptedReply body;
    body.body = installer;
    server.setReply(installerPath, body);
    testing::ScopedServerNetwork network(server);
    const QString applicationPath =
        testing::makeInstallation(folder.filePath(QStringLiteral("install")), identity);
    // A started process inherits the environment, so both variables are set before the first round
    // launches the fake installer.
    qputenv("SORVANI_FAKE_INSTALLER", "ready-wait");
    qputenv("SORVANI_FAKE_INSTALLER_LOG", QFile::encodeName(folder.filePath("installer.log")));

    std::vector<double> preparation, start, readiness, total, servicePreparation, bareHandoff;
    // Each round runs the controller and then both baselines, so a drift in the machine's speed
    // touches all the compared figures.
    for (int index = 0; index < rounds; ++index) {
        Round round;
        if (!installRound(applicationPath, &round)) {
            std::fprintf(stderr, "round %d did not reach the exit\n", index + 1);
            return 1;
        }
        preparation.push_back(round.preparation);
        start.push_back(round.start);
        readiness.push_back(round.readiness);
        total.push_back(round.total);

        // Baseline: the service's preparation of the same download, without the controller.
        UpdateService service(productionUpdateConfiguration());
        service.check(true);
        if (!readyAt(service, 120000)) {
            std::fprintf(stderr, "baseline download: %s\n", qPrintable(service.state.message));
            return 1;
        }
        // An empty answer means success, so the waiting state needs a text of its own. After a
        // timeout it is still "pending", which the check below reports as a failure.
        QString answer = QStringLiteral("pending");
        QElapsedTimer clock;
        clock.start();
        service.prepareInstaller(applicationPath, [&](const QString& text) { answer = text; });
        waitFor([&] { return answer != QLatin1String("pending"); }, 120000);
        servicePreparation.push_back(clock.nsecsElapsed() / 1e6);
        if (!answer.isEmpty()) {
            std::fprintf(stderr, "baseline preparation: %s\n", qPrintable(answer));
            return 1;
        }

        // Baseline: the installer started through a bare handoff until it is ready.
        QString program;
        QStringList arguments;
        if (!service.installerCommand(applicationPath, &program, &arguments, &error)) {
            std::fprintf(stderr, "installer command: %s\n", qPrintable(error));
            return 1;
        }
        // Restarted after the command is built, so the figure covers creating the handoff,
        // starting the installer and waiting for it.
        clock.restart();
        std::unique_ptr<platform::InstallerHandoff> handoff =
            platform::InstallerHandoff::create(&error);
        if (!handoff || !handoff->start(program, arguments, &error)) {
            std::fprintf(stderr, "bare handoff: %s\n", qPrintable(error));
            return 1;
        }
        // Also stops when the installer has ended, which spares the full 20 seconds if it exits
        // early.
        waitFor([&] { return handoff->ready() || handoff->installerFinished(); }, 20000);
        bareHandoff.push_back(clock.nsecsElapsed() / 1e6);
        // Committed after the reading, so this baseline leaves out the commit that the
        // controller's readiness includes.
        handoff->commit(&error);
    }

    std::printf("click to exit against the fake installer, %.0f MiB signed installer, median of %d\n",
                size / 1048576.0, rounds);
    std::printf("%-58s %9.1f ms\n", "baseline: service preparation alone", median(servicePreparation));
    std::printf("%-58s %9.1f ms\n", "baseline: bare handoff, start to ready", median(bareHandoff));
    // The ratio divides one median by the other: 330 ms against 300 ms prints 1.10.
    std::printf("%-58s %9.1f ms  ratio %.2f\n", "preparation (click to prepared)",
                median(preparation), median(preparation) / median(servicePreparation));
    std::printf("%-58s %9.1f ms\n", "start (command, window place, handoff, spawn)", median(start));
    std::printf("%-58s %9.1f ms  ratio %.2f\n", "readiness (installer ready, poll, commit, exit)",
                median(readiness), median(readiness) / median(bareHandoff));
    std::printf("%-58s %9.1f ms\n", "click to exit", median(total));
    std::printf("(readiness includes up to one 100 ms poll interval)\n");
    QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).removeRecursively();
    return 0;
}
