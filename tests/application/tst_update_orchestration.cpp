// The controller's update road over the real update service: the fake build with a test key
// listed as official, the loopback server, an installation in a temporary tree, the fake
// installer and a private home.

#include "application/controller.h"

#include "application/utility_windows.h"
#include "fakes/fake_hotkey_registrar.h"
#include "support/controller_probe.h"
#include "testkit/fake_update_build.h"
#include "testkit/signed_installer.h"
#include "testkit/update_fixtures.h"
#include "testkit/update_server.h"
#include "ui/editor.h"
#include "ui/editor_fixture.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace sorvani;
using namespace sorvani::application;
using namespace sorvani::testing;

namespace {

const QByteArray feedPath = "/updates/windows/stable/x64.json";
// Used twice: as the address in the manifest and as the path the server answers. The two have to
// stay equal for the download to find the installer.
const QByteArray installerPath = "/releases/windows/Sorvani-1.3.0.exe";
const QString notStarted = QStringLiteral("安装未能开始，当前版本仍可继续使用。");
constexpr int f1 = 0x01000030;
constexpr int altQ = 0x08000051;

// Counted from the compiled build number, so the offer stays one build ahead when that number is
// raised.
int offeredBuild() {
    return compiledRuntimeIdentity().buildNumber + 1;
}

// The size and digest are computed from the very bytes the server will send, so the manifest and
// the download agree for whatever installer is passed in.
QByteArray manifestFor(const QByteArray& installer, const QString& version) {
    const RuntimeIdentity identity = compiledRuntimeIdentity();
    QJsonObject object;
    object["schemaVersion"] = 1;
    object["product"] = "Sorvani";
    object["environment"] = identity.environmentName();
    object["platform"] = "windows";
    object["channel"] = "stable";
    object["installationId"] = "Sorvani.Windows." + identity.environmentName();
    object["architecture"] = "x64";
    // When the running version is offered, its own build goes with it, which makes the offer "not
    // newer". With the next build it would count as an update, since an equal version with a
    // higher build is newer.
    object["build"] = version == identity.version() ? identity.buildNumber : offeredBuild();
    object["size"] = installer.size();
    object["sha256"] = QString::fromLatin1(
        QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex());
    object["version"] = version;
    object["releaseDate"] = "2026-12-01";
    object["notes"] = "";
    object["url"] = QString::fromLatin1(installerPath);
    return QJsonDocument(object).toJson();
}

ScriptedReply ok(const QByteArray& body) {
    ScriptedReply reply;
    reply.body = body;
    return reply;
}

// A missing label gives an empty string, so a comparison fails with a readable message and does
// not crash.
QString titleOf(const QWidget* window) {
    const auto* title = window->findChild<QLabel*>(QStringLiteral("update-status-title"));
    return title ? title->text() : QString();
}

QString messageOf(const QWidget* window) {
    const auto* message = window->findChild<QLabel*>(QStringLiteral("update-message"));
    return message ? message->text() : QString();
}

// Gives null when the window has no such button. Callers use the result unchecked, so pass a live
// update window.
QPushButton* primaryOf(const QWidget* window) {
    return window->findChild<QPushButton*>(QStringLiteral("primary"));
}

// A file that cannot be opened reads as an empty log. The tests can therefore poll before the
// installer, a separate process, has created it.
QStringList readLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The log mixes argument lines with state words such as "started" and "committed". The prefix is
// four characters long, so "arg /UPDATEUI=1" becomes "/UPDATEUI=1". The order is kept, and an
// index in the result is the position on the command line.
QStringList argumentsIn(const QStringList& log) {
    QStringList arguments;
    for (const QString& line : log) {
        if (line.startsWith(QLatin1String("arg ")))
            arguments.append(line.mid(4));
    }
    return arguments;
}

// A controller of the direct edition on the private folders, its service over the fake build,
// the program path pointing into the temporary installation.
struct RoadFixture {
    // Declared before the controller because members are initialised in this order and the
    // controller's registrar receives this pointer.
    std::shared_ptr<FakeHotkeySystem> keys = std::make_shared<FakeHotkeySystem>();
    Controller controller;
    ControllerProbe probe{controller};
    QList<int> windowStages; // the stage titles the window showed after each service report

    explicit RoadFixture(const QString& applicationPath)
        : controller(false, std::make_unique<FakeHotkeyRegistrar>(keys)) {
        // Replaces the controller's lookup of its own program path, which would otherwise not lead
        // into the temporary installation.
        controller.applicationPath_ = [applicationPath] { return applicationPath; };
        QString error;
        // Gives the controller registered hotkeys, whose enabled state several tests read during
        // and after an installation.
        probe.hotkeys().registerShortcuts(f1, altQ, &error);
        probe.refreshGuards();
    }
    // The editors that tests add have no parent, so they are deleted here, while the controller
    // still exists. An editor that is already gone has turned its QPointer null, and deleting null
    // does nothing.
    ~RoadFixture() {
        for (QPointer<ui::Editor>& editor : probe.editors())
            delete editor.data();
        probe.editors().clear();
    }

    // Reaches stage 6 through the window: "检查更新…", then "下载更新".
    bool readyThroughWindow() {
        controller.showUpdates();
        if (!probe.window())
            return false;
        // The stage alone is not enough: the service must also have stopped being busy before the
        // button is clicked. The wait returns as soon as both hold; the 15 seconds are just the
        // upper limit.
        if (!QTest::qWaitFor([&] { return probe.service().state.stage == UpdateStages::Available &&
                                          !probe.service().busy; },
                             15000))
            return false;
        primaryOf(probe.window())->click();
        return QTest::qWaitFor([&] { return probe.service().state.stage == UpdateStages::Ready &&
                                            !probe.service().busy; },
                               30000);
    }

    // Calls the service directly, so no update window appears and no click is needed between
    // finding the update and downloading it.
    bool readyWithoutWindow() {
        probe.service().check(true);
        return QTest::qWaitFor([&] { return probe.service().state.stage == UpdateStages::Ready &&
                                            !probe.service().busy; },
                               30000);
    }
};

} // namespace

class UpdateOrchestrationTest : public QObject {
    Q_OBJECT

    PrivateHome home_;
    UpdateServer server_;
    // This and the build override are pointers so that initTestCase can create them once the
    // server runs and the key exists, and cleanupTestCase can end them at a chosen moment.
    std::unique_ptr<ScopedServerNetwork> network_;
    std::unique_ptr<ScopedUpdateBuild> build_;
    tools::SigningKey key_;
    QByteArray installer_;
    QTemporaryDir installation_;
    QString application_;
    QString log_;

    QString settingsPath() const { return compiledRuntimeIdentity().settingsFilePath(); }

private slots:
    // The order matters. The server has to run before the network is pointed at it, and the key
    // must exist before it signs the installer and is listed in the build.
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QString error;
        QVERIFY2(server_.start(&error), qPrintable(error));
        network_ = std::make_unique<ScopedServerNetwork>(server_);
        key_ = newSigningKey();
        const RuntimeIdentity identity = compiledRuntimeIdentity();
        // Version, build and installation id are the same as in the manifest from manifestFor, so
        // the signed identity and the offer describe one installer.
        installer_ = signedInstaller(
            fakeInstallerContent(),
            installerIdentity("1.3.0", offeredBuild(),
                              "Sorvani.Windows." + identity.environmentName()),
            key_);
        platform::UpdateBuild build = releaseUpdateBuild();
        // Takes over the environment and build number of the compiled identity, so that the fake
        // build agrees with what the tests read from compiledRuntimeIdentity().
        build.environment = identity.environment;
        build.buildNumber = identity.buildNumber;
        // The list is replaced, not extended: it holds just the public half of the key that signed
        // the installer.
        build.signingKeys = {key_.publicKey.toHex()};
        build_ = std::make_unique<ScopedUpdateBuild>(build);
        QVERIFY(installation_.isValid());
        application_ = makeInstallation(installation_.path(), identity);
        log_ = installation_.filePath(QStringLiteral("installer.log"));
    }

    void cleanupTestCase() {
        // The scoped overrides end in reverse order of their creation, while the server they
        // depend on is still alive.
        build_.reset();
        network_.reset();
    }

    // QtTest runs this before each test and each data row. It restores the standard replies, which
    // timerCheckStoresItsTime changes, and removes stored settings that would alter the schedule
    // of the next test.
    void init() {
        server_.setReply(feedPath, ok(manifestFor(installer_, QStringLiteral("1.3.0"))));
        server_.setReply(installerPath, ok(installer_));
        QFile::remove(settingsPath());
        QFile::remove(log_);
        // The fake installer is a separate process and gets its log path and mode through the
        // environment. The mode is cleared so that a test which sets none does not inherit one
        // from the test before.
        qputenv("SORVANI_FAKE_INSTALLER_LOG", QFile::encodeName(log_));
        qunsetenv("SORVANI_FAKE_INSTALLER");
        // Kept installers are read-only in a read-only folder.
        const QString updates =
            QDir(compiledRuntimeIdentity().dataDirectory()).filePath(QStringLiteral("Updates"));
        // The folder comes first: without write and search permission on it, the files inside
        // could be neither changed nor removed.
        QFile::setPermissions(updates, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner);
        for (const QString& name : QDir(updates).entryList(QDir::Files))
            QFile::setPermissions(updates + QLatin1Char('/') + name,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QDir(updates).removeRecursively();
    }

    // The stored time, read back from the settings file, decides the first delay.
    void scheduleReadsTheStoredCheck_data() {
        QTest::addColumn<QString>("stored");
        // A range and not one value, because the row's time is taken when the table is built and
        // some time passes before the timer is started.
        QTest::addColumn<qint64>("least");
        QTest::addColumn<qint64>("most");
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QTest::newRow("never") << QString() << qint64(1000) << qint64(1000);
        // A day minus 23 hours leaves one hour, 3600000 ms. The lower bound allows 100 seconds for
        // a slow run.
        QTest::newRow("23 hours ago") << now.addSecs(-23 * 3600).toString(Qt::ISODateWithMs)
                                      << qint64(3500000) << qint64(3600000);
        QTest::newRow("no date-time") << QStringLiteral("yesterday") << qint64(1000)
                                      << qint64(1000);
        // Adding a day to this time would put off the check for four days. A time in the future is
        // treated like no time at all, with a first delay of one second.
        QTest::newRow("three days ahead") << now.addDays(3).toString(Qt::ISODateWithMs)
                                          << qint64(1000) << qint64(1000);
    }
    void scheduleReadsTheStoredCheck() {
        QFETCH(QString, stored);
        QFETCH(qint64, least);
        QFETCH(qint64, most);
        // The "never" row writes nothing, so the key is really absent. In the other rows the
        // QSettings object ends with this block, which writes the value to disk before the
        // controller is created.
        if (!stored.isEmpty()) {
            QDir().mkpath(QFileInfo(settingsPath()).path());
            QSettings file(settingsPath(), QSettings::IniFormat);
            file.setValue(QStringLiteral("lastUpdateCheckUtc"), stored);
        }
        RoadFixture road(application_);
        road.controller.scheduleUpdateCheck();
        QTimer* timer = road.probe.updateTimer();
        QVERIFY(timer->isActive());
        QVERIFY(timer->isSingleShot());
        QVERIFY2(timer->interval() >= least && timer->interval() <= most,
                 qPrintable(QString::number(timer->interval())));
    }

    void scheduleRespectsThePreference() {
        {
            QDir().mkpath(QFileInfo(settingsPath()).path());
            // Lives in its own block so that the preference is on disk before the controller reads
            // its settings.
            QSettings file(settingsPath(), QSettings::IniFormat);
            file.setValue(QStringLiteral("autoUpdate"), false);
        }
        RoadFixture road(application_);
        road.controller.scheduleUpdateCheck();
        QVERIFY(!road.probe.updateTimer()->isActive());
    }

    // An update that is ready is not looked for again: the timer waits a minute at a time.
    void timerAtReadyRearmsWithoutChecking() {
        RoadFixture road(application_);
        QVERIFY(road.readyWithoutWindow());
        // Counted after the download, so any later request would have to come from the timer.
        const int requests = server_.requestCount();
        QTimer* timer = road.probe.updateTimer();
        // Fires at once and sets the interval to 0, so the 60000 awaited next can only come from
        // the timer's handler.
        timer->start(0);
        QVERIFY(QTest::qWaitFor([&] { return timer->interval() == 60000; }, 5000));
        QVERIFY(timer->isActive());
        QVERIFY(!road.probe.automaticCheck());
        // The update was fetched through the service and not by the timer, so no time of an
        // automatic check may have been noted.
        QVERIFY(!road.probe.automaticCheckTime().isValid());
        // Lets the event loop run for a moment, so that a request sent by mistake would reach the
        // server and be counted.
        QTest::qWait(50);
        QCOMPARE(server_.requestCount(), requests);
    }

    void timerCheckStoresItsTime_data() {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<int>("stage");
        QTest::addColumn<bool>("stored");
        QTest::newRow("up to date") << compiledRuntimeIdentity().version()
                                    << int(UpdateStages::UpToDate) << true;
        // A check that ends with a ready download does not store its time; one that finds nothing
        // new does.
        QTest::newRow("downloaded, ready") << QStringLiteral("1.3.0")
                                           << int(UpdateStages::Ready) << false;
    }
    void timerCheckStoresItsTime() {
        QFETCH(QString, offered);
        QFETCH(int, stage);
        QFETCH(bool, stored);
        // Replaces the feed reply from init(). With the running version on offer nothing is
        // downloaded.
        server_.setReply(feedPath, ok(manifestFor(installer_, offered)));
        RoadFixture road(application_);
        QTimer* timer = road.probe.updateTimer();
        const QDateTime before = QDateTime::currentDateTimeUtc();
        timer->start(0);
        QVERIFY(QTest::qWaitFor([&] { return road.probe.service().state.stage == stage &&
                                             !road.probe.service().busy; },
                                30000));
        QVERIFY(!road.probe.automaticCheck());
        const QDateTime started = road.probe.automaticCheckTime();
        QVERIFY(started >= before);
        QSettings file(settingsPath(), QSettings::IniFormat);
        QCOMPARE(file.contains(QStringLiteral("lastUpdateCheckUtc")), stored);
        if (stored)
            QCOMPARE(file.value(QStringLiteral("lastUpdateCheckUtc")).toDateTime(), started);
        // Either way the next check waits a day from this one.
        QVERIFY(timer->isActive());
        // 86400000 ms are 24 hours. The minute of slack covers the time between the start of the
        // check and this line.
        QVERIFY2(timer->interval() > 86400000 - 60000,
                 qPrintable(QString::number(timer->interval())));
    }

    // A window asked for while the user drags a pin comes about a second after the drag; a
    // newer request in between makes the postponed one give up.
    void windowPostponedWhileAPinIsDragged_data() {
        QTest::addColumn<bool>("bumped");
        QTest::newRow("shown after the drag") << false;
        QTest::newRow("newer request meanwhile") << true;
    }
    void windowPostponedWhileAPinIsDragged() {
        QFETCH(bool, bumped);
        RoadFixture road(application_);
        // The flag is false for a pin and true for the capture editors in the tests below. Without
        // a parent, the editor belongs to the fixture once it is in the list.
        auto* pin = new ui::Editor(makeSession(QSize(200, 120), 1.0, {0, 0, 200, 120}), false,
                                   nullptr);
        road.probe.editors().push_back(pin);
        pin->resize(200, 120);
        pin->show();
        QVERIFY(QTest::qWaitForWindowExposed(pin));
        // The press has no release yet, which keeps the editor in its gesture until the
        // mouseRelease further down.
        QTest::mousePress(pin, Qt::LeftButton, {}, QPoint(100, 60));
        QVERIFY(pin->isGesturing());

        road.controller.showUpdateResult(0);
        // Longer than the one-second retry, so at least one retry has met the drag and put the
        // window off again.
        QTest::qWait(1300);
        QVERIFY(!road.probe.window());
        if (bumped)
            ++road.probe.generation();
        // Ends the drag without leaving the event loop much to do: the window must still be
        // missing right after it, because the next retry brings it and not the release itself.
        QTest::mouseRelease(pin, Qt::LeftButton, {}, QPoint(110, 60));
        QVERIFY(!pin->isGesturing());
        if (bumped) {
            // Covers at least two retry periods, enough for a request that had not given up to
            // show its window.
            QTest::qWait(2500);
            QVERIFY(!road.probe.window());
            return;
        }
        // The next retry, at most a second away, builds and shows the window.
        QVERIFY(!road.probe.window());
        QVERIFY(QTest::qWaitFor([&] { return bool(road.probe.window()); }, 4000));
        QVERIFY(road.probe.window()->isVisible());
    }

    void commandsDuringACaptureDoNothing() {
        RoadFixture road(application_);
        auto* capture = new ui::Editor(makeSession(QSize(200, 120), 1.0, {0, 0, 200, 120}),
                                       true, nullptr);
        road.probe.editors().push_back(capture);
        // The editor must be both in the list and set as the capture. The list lets the fixture
        // delete it; this pointer marks the capture as running.
        road.probe.captureEditor() = capture;
        const quint64 generation = road.probe.generation();
        const int requests = server_.requestCount();
        road.controller.showUpdates();
        road.controller.retryUpdate();
        // Longer than the retry after a drag. It shows that a command given during a capture is
        // dropped, not postponed.
        QTest::qWait(1300);
        QVERIFY(!road.probe.window());
        QCOMPARE(road.probe.generation(), generation);
        QCOMPARE(road.probe.service().state.stage, UpdateStages::Idle);
        QCOMPARE(server_.requestCount(), requests);
    }

    // "更新并重启" to the exit: the window holds stage 8 while the service prepares, the
    // installer gets the prepared command, the window's place and the ready event, and the
    // ready installer lets the controller commit and leave its loop.
    void wholeRoad() {
        qputenv("SORVANI_FAKE_INSTALLER", "ready-wait");
        RoadFixture road(application_);
        QVERIFY(road.readyThroughWindow());
        UpdateWindow* window = road.probe.window();
        QVERIFY(window);
        QTRY_VERIFY(window->isVisible());
        QPushButton* primary = primaryOf(window);
        QCOMPARE(primary->text(), QStringLiteral("更新并重启"));

        const QString preparingTitle = QStringLiteral("正在准备安装…");
        QStringList titlesDuringInstall;
        // The service has a single callback, so the controller's own is kept and called first. The
        // window then already shows the new state when its title is read.
        const auto hook = road.probe.service().onStateChanged;
        road.probe.service().onStateChanged = [&](const UpdateState& state) {
            hook(state);
            if (road.probe.window())
                titlesDuringInstall.append(titleOf(road.probe.window()));
        };
        QTimer guard;
        guard.setSingleShot(true);
        // Ends a loop that would otherwise hang. The code 7 sets this apart from the controller's
        // regular exit with 0.
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        guard.start(60000);
        // The click is queued to run inside exec(). Done earlier, an exit requested by the
        // controller could come before the loop exists and would be lost.
        QTimer::singleShot(0, primary, [primary] { primary->click(); });
        const int code = QCoreApplication::exec();
        guard.stop();
        QCOMPARE(code, 0);
        QVERIFY(road.probe.quitting());
        // Without a recorded title the loop below would pass without checking anything.
        QVERIFY(!titlesDuringInstall.isEmpty());
        for (const QString& title : titlesDuringInstall)
            QCOMPARE(title, preparingTitle);
        QCOMPARE(titleOf(window), preparingTitle);

        // The installer runs as its own process and may write this line after the event loop here
        // has ended, so the log is polled.
        QTRY_VERIFY_WITH_TIMEOUT(readLines(log_).contains(QStringLiteral("committed")), 20000);
        const QStringList log = readLines(log_);
        QVERIFY(!log.contains(QStringLiteral("cancelled")));
        const QStringList arguments = argumentsIn(log);
        QString program;
        QStringList prepared;
        QString error;
        // Asks the service for its command again, to compare it with what the installer really
        // received.
        QVERIFY2(road.probe.service().installerCommand(application_, &program, &prepared, &error),
                 qPrintable(error));
        // The log must hold ten arguments: these seven, then the window's left and top edge, then
        // the ready event.
        QCOMPARE(prepared.size(), 7);
        QCOMPARE(arguments.mid(0, 7), prepared);
        const QRect frame = window->frameGeometry();
        QCOMPARE(arguments.value(7), QStringLiteral("/UPDATEUIX=%1").arg(frame.left()));
        QCOMPARE(arguments.value(8), QStringLiteral("/UPDATEUIY=%1").arg(frame.top()));
        QVERIFY(arguments.value(9).startsWith(QLatin1String("/UPDATEREADYEVENT=")));
        QCOMPARE(arguments.size(), 10);
    }

    void installTwiceStartsOnePreparation() {
        qputenv("SORVANI_FAKE_INSTALLER", "exit");
        RoadFixture road(application_);
        QVERIFY(road.readyThroughWindow());
        int preparations = 0;
        const auto hook = road.probe.service().onStateChanged;
        road.probe.service().onStateChanged = [&](const UpdateState& state) {
            // The comparison adds 1 or 0, so this counts the reports of the verifying stage, one
            // for each preparation.
            preparations += state.stage == UpdateStages::Verifying;
            hook(state);
        };
        road.controller.installUpdate();
        // The second call comes while the first attempt is still running. It must neither start
        // another preparation nor queue a message.
        road.controller.installUpdate();
        QVERIFY(road.probe.installing());
        QTRY_VERIFY_WITH_TIMEOUT(!road.probe.installing(), 20000);
        QCOMPARE(preparations, 1);
        QCOMPARE(readLines(log_).count(QStringLiteral("started")), 1);
        QVERIFY(road.probe.queuedTexts().isEmpty());
    }

    // Ready while a capture editor is open: quit refuses with its own message, the window
    // keeps the previous version, the installer is told to cancel and the program runs on.
    void readyDuringACaptureKeepsThePreviousVersion() {
        qputenv("SORVANI_FAKE_INSTALLER", "ready-wait");
        RoadFixture road(application_);
        QVERIFY(road.readyThroughWindow());
        QPointer<ui::Editor> capture;
        const auto hook = road.probe.service().onStateChanged;
        road.probe.service().onStateChanged = [&](const UpdateState& state) {
            hook(state);
            // Right after the preparation the installer starts; the capture opens before the
            // first poll can see it ready.
            if (state.stage == UpdateStages::Ready && !capture) {
                capture = new ui::Editor(makeSession(QSize(200, 120), 1.0, {0, 0, 200, 120}),
                                         true, nullptr);
                // Waits until the service's callback has returned. The references stay valid
                // because the call runs in the waits below, while this function's variables still
                // exist.
                QTimer::singleShot(0, &road.controller, [&] {
                    road.probe.editors().push_back(capture);
                    road.probe.captureEditor() = capture;
                });
            }
        };
        road.controller.installUpdate();
        // Checked first because the wait below would succeed at once if the attempt had never
        // begun.
        QVERIFY(road.probe.installing());
        QTRY_VERIFY_WITH_TIMEOUT(!road.probe.installing(), 20000);
        // The pointer turns null when the editor is deleted, so this also proves that the refused
        // quit left the capture open.
        QVERIFY(capture && road.probe.captureEditor() == capture);
        QCOMPARE(road.probe.queuedTexts(),
                 QStringList{QStringLiteral("请先结束当前截图或系统面板，再安装更新。")});
        QVERIFY(!road.probe.quitting());
        QVERIFY(!road.probe.handoff());
        QCOMPARE(titleOf(road.probe.window()), QStringLiteral("更新未完成"));
        QCOMPARE(messageOf(road.probe.window()), notStarted);
        // The controller has finished before the installer notes the cancellation, so the log is
        // awaited separately.
        QTRY_VERIFY_WITH_TIMEOUT(readLines(log_).contains(QStringLiteral("cancelled")), 20000);
        QVERIFY(!readLines(log_).contains(QStringLiteral("committed")));
    }

    void installerEndingFirstKeepsThePreviousVersion() {
        qputenv("SORVANI_FAKE_INSTALLER", "exit");
        RoadFixture road(application_);
        QVERIFY(road.readyThroughWindow());
        // In this mode the installer process ends without becoming ready, so the attempt has to
        // end by itself, with the program still running and its hotkeys enabled.
        road.controller.installUpdate();
        QTRY_VERIFY_WITH_TIMEOUT(!road.probe.installing(), 20000);
        QVERIFY(!road.probe.quitting());
        QVERIFY(!road.probe.handoff());
        QCOMPARE(titleOf(road.probe.window()), QStringLiteral("更新未完成"));
        QCOMPARE(messageOf(road.probe.window()), notStarted);
        QVERIFY(road.probe.queuedTexts().isEmpty());
        // The next attempt starts from there.
        QCOMPARE(primaryOf(road.probe.window())->text(), QStringLiteral("重试"));
        QVERIFY(road.probe.hotkeys().isEnabled());
    }

    // Without a window the installer gets no place of a window, and a failure that no window
    // can show comes as an error.
    void withoutTheWindowTheFailureIsAnError() {
        qputenv("SORVANI_FAKE_INSTALLER", "log");
        RoadFixture road(application_);
        QVERIFY(road.readyWithoutWindow());
        road.controller.installUpdate();
        QVERIFY(road.probe.installing());
        // Hotkeys are off for the length of the attempt and must be on again after the failure.
        QVERIFY(!road.probe.hotkeys().isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!road.probe.installing(), 20000);
        const QStringList arguments = argumentsIn(readLines(log_));
        // The seven prepared arguments and the ready event; the two for the window's position are
        // missing.
        QCOMPARE(arguments.size(), 8);
        for (const QString& argument : arguments)
            QVERIFY2(!argument.startsWith(QLatin1String("/UPDATEUI")) ||
                         argument == QLatin1String("/UPDATEUI=1"),
                     qPrintable(argument));
        QCOMPARE(road.probe.queuedTexts(), QStringList{notStarted});
        QVERIFY(road.probe.hotkeys().isEnabled());
    }

    // Closing the window while the installer is prepared cancels the service; its answer ends
    // the attempt without a message, so the hotkeys and the quit row work again.
    void windowClosedDuringPreparationEndsTheAttempt() {
        qputenv("SORVANI_FAKE_INSTALLER", "log");
        RoadFixture road(application_);
        QVERIFY(road.readyThroughWindow());
        road.controller.installUpdate();
        // Makes sure the preparation is still running, so that the close really falls in the
        // middle of it.
        QVERIFY(road.probe.service().busy);
        QVERIFY(road.probe.installing());
        // The window refuses a close while it shows the installation; the window manager may
        // still take it away, and then its close hook runs.
        UpdateWindow* window = road.probe.window();
        // A copy, so that calling it does not depend on a member of the window.
        const auto closed = window->onClosed;
        closed();
        delete window;
        // The service stops within the close hook itself, while the controller ends its attempt
        // later through the event loop and has to be awaited.
        QVERIFY(!road.probe.service().busy);
        QTRY_VERIFY_WITH_TIMEOUT(!road.probe.installing(), 5000);
        QVERIFY(road.probe.hotkeys().isEnabled());
        QVERIFY(road.probe.queuedTexts().isEmpty());
        // Gives an installer started by mistake time to write its first line; an empty log read at
        // once would prove little.
        QTest::qWait(300);
        QVERIFY(!readLines(log_).contains(QStringLiteral("started")));
        road.probe.quitRow()->trigger();
        QVERIFY(road.probe.quitting());
    }

    void stagesTrackedWithoutStatistics() {
        RoadFixture road(application_);
        QVERIFY(road.readyWithoutWindow());
        // The fixture opened no window, so the controller must have followed the stage from the
        // service's reports alone.
        QCOMPARE(road.probe.lastUpdateStage(), int(UpdateStages::Ready));
    }

    void launcherOfTheInstalledCopy() {
        RoadFixture installed(application_);
        // The expected path is canonical because the temporary folder may be reached through a
        // symbolic link. The launcher lies at the root of the installation.
        QCOMPARE(installed.controller.stableLauncher(),
                 QFileInfo(installation_.path()).canonicalFilePath() +
                     QStringLiteral("/SorvaniLauncher"));
        // This path has no installation layout around it, so the program itself is expected as its
        // own launcher.
        const QString loose = installation_.filePath(QStringLiteral("build/Sorvani"));
        RoadFixture buildTree(loose);
        QCOMPARE(buildTree.controller.stableLauncher(), loose);
    }
};

// The tests create widgets, so they need a full QApplication and not just a core one.
QTEST_MAIN(UpdateOrchestrationTest)
#include "tst_update_orchestration.moc"
