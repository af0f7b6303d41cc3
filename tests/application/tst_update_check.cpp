/*
 * Drives UpdateService through checks against a scripted server, and once against a feed on disk,
 * and compares the stages, messages and request counts that come out. Before each test init puts
 * back the matching certificate and a manifest offering 1.3.0; the test then scripts its own reply
 * where it needs one, puts a ScopedUpdateBuild in place and only then constructs the service.
 * Outcomes of a transfer arrive through the event loop, so tests wait on service.state after
 * check. The server is shared by the whole class, which is why request counts are compared with a
 * value taken earlier in the same test.
 */
#include "application/update_service.h"
#include "testkit/update_fixtures.h"
#include "testkit/fake_update_build.h"
#include "testkit/update_server.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace sorvani::application;
using namespace sorvani::testing;

namespace {

// Replies are scripted under this exact path, so it has to equal the path the service requests.
const QByteArray feedPath = "/updates/windows/stable/x64.json";
const QString networkFailed = QStringLiteral(u"网络请求失败，当前版本仍可正常使用。");

// Builds a complete manifest in which a test varies only what it is about. The installation id
// follows the environment, for example Sorvani.Windows.test, so the two agree. The digest has the
// right length but belongs to no file, which is enough here because these tests end before a
// download.
QByteArray manifest(const QString& version, int build, const QString& environment = "release",
                    const QString& url = "/releases/windows/Sorvani-1.3.0.exe") {
    QJsonObject object;
    object["schemaVersion"] = 1;
    object["product"] = "Sorvani";
    object["environment"] = environment;
    object["platform"] = "windows";
    object["channel"] = "stable";
    object["installationId"] = "Sorvani.Windows." + environment;
    object["architecture"] = "x64";
    object["build"] = build;
    object["size"] = 4096;
    object["sha256"] = QString(64, QLatin1Char('a'));
    object["version"] = version;
    object["releaseDate"] = "2026-12-01";
    object["notes"] = "Faster pins";
    object["url"] = url;
    return QJsonDocument(object).toJson();
}

// Only the body is set; status, location and the break-off points keep the defaults of
// ScriptedReply until a test changes them.
ScriptedReply ok(const QByteArray& body) {
    ScriptedReply reply;
    reply.body = body;
    return reply;
}

// Every state the service reported, in order.
struct Recorder {
    QList<UpdateState> states;
    // The callback captures this, so the recorder must stay at its address for as long as the
    // service may report. Attaching replaces an earlier callback, and states reported before it
    // are not recorded.
    void attach(UpdateService& service) {
        service.onStateChanged = [this](const UpdateState& state) { states.append(state); };
    }
    QList<int> stages() const {
        QList<int> result;
        for (const UpdateState& state : states)
            result.append(state.stage);
        return result;
    }
};

// Files anywhere in the test-mode cache, where the staging folders live.
QStringList stagedFiles() {
    // Hidden files are included so that a partly written file under a dotted name would count as
    // well. A cache folder that does not exist yields an empty list.
    QStringList files;
    QDirIterator it(QStandardPaths::writableLocation(QStandardPaths::CacheLocation),
                    QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    return files;
}

// Spins the event loop until the stage is reached and returns at once if it already is. A wait for
// a repeated stage is therefore meaningful only after the service has left it, which check does by
// reporting Checking before it returns.
bool waitForStage(const UpdateService& service, int stage, int timeoutMs = 10000) {
    return QTest::qWaitFor([&] { return service.state.stage == stage; }, timeoutMs);
}

} // namespace

class UpdateCheckTest : public QObject {
    Q_OBJECT

    PrivateHome home_;

private slots:
    // Test mode comes first so that the cache paths are redirected before a service uses them. The
    // server must be running before the network scope is built on it.
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QString error;
        QVERIFY2(server_.start(&error), qPrintable(error));
        network_ = std::make_unique<ScopedServerNetwork>(server_);
    }

    void cleanupTestCase() {
        // The network scope ends while its server still exists. The folder removed afterwards is
        // the test-mode cache.
        network_.reset();
        QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).removeRecursively();
    }

    // Runs before each data row too, which undoes the WrongName certificate and whatever reply the
    // previous test left behind.
    void init() {
        server_.setCertificate(ServerCertificate::DownloadHost);
        server_.setReply(feedPath, ok(manifest("1.3.0", 68)));
    }

    void newerVersionIsOffered() {
        ScopedUpdateBuild build(releaseUpdateBuild());
        UpdateService service(productionConfiguration());
        Recorder recorder;
        recorder.attach(service);
        service.check(false);
        // Read before the event loop has had a turn: Checking is reported from inside check, not
        // later.
        QCOMPARE(recorder.stages(), QList<int>{UpdateStages::Checking});
        QCOMPARE(recorder.states.first().message, QStringLiteral(u"正在检查更新…"));
        QVERIFY(service.busy);
        QVERIFY(waitForStage(service, UpdateStages::Available));
        QCOMPARE(recorder.stages(), (QList<int>{UpdateStages::Checking, UpdateStages::Available}));
        QCOMPARE(service.state.message, QStringLiteral(u"发现新版本 1.3.0"));
        QCOMPARE(service.state.version, QStringLiteral("1.3.0"));
        QCOMPARE(service.state.notes, QStringLiteral("Faster pins"));
        QCOMPARE(service.state.releaseDate, QDate(2026, 12, 1));
        QCOMPARE(service.state.failure, UpdateFailureStages::None);
        QVERIFY(!service.busy);
        const QList<RecordedRequest> requests = server_.requests();
        QVERIFY(!requests.isEmpty());
        // The server outlives the tests and keeps its record, so only the last entry can be tied
        // to this check.
        QCOMPARE(requests.last().path, feedPath);
        QCOMPARE(requests.last().method, QByteArray("GET"));
        // The path alone does not tell which host was asked for. The tunnel target does, and port
        // 443 shows that the request was meant for HTTPS.
        QCOMPARE(server_.tunnels().last(), QByteArray("updates.sorvani.test:443"));
    }

    // Both rows are measured against the running build, version 1.2.0 with build number 67: one
    // equals it, the other is lower in both parts.
    void upToDate_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("build");
        QTest::newRow("same version and build") << "1.2.0" << 67;
        QTest::newRow("lower version and build") << "1.1.0" << 60;
    }
    void upToDate() {
        QFETCH(QString, version);
        QFETCH(int, build);
        server_.setReply(feedPath, ok(manifest(version, build)));
        ScopedUpdateBuild scoped(releaseUpdateBuild());
        UpdateService service(productionConfiguration());
        service.check(false);
        QVERIFY(waitForStage(service, UpdateStages::UpToDate));
        QCOMPARE(service.state.message, QStringLiteral(u"当前已是最新可用版本。"));
        // An offer fills in the version, so an empty one shows that the manifest's version is not
        // passed on when there is nothing to install.
        QVERIFY(service.state.version.isEmpty());
    }

    // Each row changes one thing about an otherwise good reply. A closeAfter of -1 means that the
    // connection is not cut early.
    void checkFailures_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<qint64>("closeAfter");
        QTest::addColumn<bool>("wrongName");
        QTest::addColumn<QString>("message");
        const QByteArray valid = manifest("1.3.0", 68);
        // One byte above 64 KiB (65536). The body is no JSON either, so the message tells that the
        // size is what was refused.
        QTest::newRow("65537 bytes") << QByteArray(65537, ' ') << 200 << QByteArray() << qint64(-1)
                                     << false << QStringLiteral(u"更新文件超过大小限制。");
        QTest::newRow("204") << QByteArray() << 204 << QByteArray() << qint64(-1) << false
                             << networkFailed;
        // The body is a valid manifest, so the failure comes from the status alone: the redirect
        // is neither followed nor is its body used.
        QTest::newRow("301") << valid << 301
                             << QByteArray("https://updates.sorvani.test/updates/other.json")
                             << qint64(-1) << false << networkFailed;
        QTest::newRow("404") << valid << 404 << QByteArray() << qint64(-1) << false
                             << networkFailed;
        // The connection closes after 40 bytes of the body, and this must count as a network
        // failure and not as a malformed manifest.
        QTest::newRow("close mid-body") << valid << 200 << QByteArray() << qint64(40) << false
                                        << networkFailed;
        QTest::newRow("wrong-name certificate") << valid << 200 << QByteArray() << qint64(-1)
                                                << true << networkFailed;
        // A version of two parts is malformed, which gives another message than a well-formed
        // version in the wrong order.
        QTest::newRow("invalid manifest") << manifest("1.3", 68) << 200 << QByteArray()
                                          << qint64(-1) << false
                                          << QStringLiteral(u"更新清单校验失败，已拒绝下载。");
        // Version and build must rise together. Here 1.3.0 is above 1.2.0 while build 67 equals
        // the running 67; in the next row 1.1.0 is lower while 68 is higher.
        QTest::newRow("higher version, same build")
            << manifest("1.3.0", 67) << 200 << QByteArray() << qint64(-1) << false
            << QStringLiteral(u"更新版本与构建顺序不一致，已拒绝下载。");
        QTest::newRow("lower version, higher build")
            << manifest("1.1.0", 68) << 200 << QByteArray() << qint64(-1) << false
            << QStringLiteral(u"更新版本与构建顺序不一致，已拒绝下载。");
    }
    // The reply is complete before it is handed to the server, and the server is fully set up
    // before the service exists, so no request can meet a half-scripted answer.
    void checkFailures() {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QByteArray, location);
        QFETCH(qint64, closeAfter);
        QFETCH(bool, wrongName);
        QFETCH(QString, message);
        ScriptedReply reply = ok(body);
        reply.status = status;
        reply.location = location;
        reply.closeAfter = closeAfter;
        server_.setReply(feedPath, reply);
        if (wrongName)
            server_.setCertificate(ServerCertificate::WrongName);
        ScopedUpdateBuild build(releaseUpdateBuild());
        UpdateService service(productionConfiguration());
        Recorder recorder;
        recorder.attach(service);
        service.check(false);
        QVERIFY(waitForStage(service, UpdateStages::Failed));
        QCOMPARE(recorder.stages(), (QList<int>{UpdateStages::Checking, UpdateStages::Failed}));
        QCOMPARE(service.state.message, message);
        QCOMPARE(service.state.failure, UpdateFailureStages::Check);
        QVERIFY(!service.busy);
        QVERIFY(service.state.version.isEmpty());
        // The rows whose manifest arrives whole and is then refused for its content or its order
        // are left out, so this says nothing about their files. For the others the staging folder
        // must hold no file once the failure is reported.
        if (message != QStringLiteral(u"更新清单校验失败，已拒绝下载。") &&
            !message.contains(QStringLiteral(u"顺序")))
            QCOMPARE(stagedFiles(), QStringList());
    }

    // The reply stops after ten bytes with the connection still open, so only a timeout can end
    // it. The lower bound of 29 seconds shows that the service waited instead of failing early,
    // and the 45 seconds leave room for a slow machine.
    void stalledTransferMeetsTheTimeout() {
        ScriptedReply reply = ok(manifest("1.3.0", 68));
        reply.stallAfter = 10;
        server_.setReply(feedPath, reply);
        ScopedUpdateBuild build(releaseUpdateBuild());
        UpdateService service(productionConfiguration());
        QElapsedTimer clock;
        clock.start();
        service.check(false);
        QVERIFY(waitForStage(service, UpdateStages::Failed, 45000));
        QVERIFY2(clock.elapsed() >= 29000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(service.state.message, networkFailed);
    }

    // The hook runs inside check, so cancel is called while check is still on the stack. The
    // service has to notice this on return and open neither a tunnel nor a request.
    void cancelInTheCheckingHookSendsNoRequest() {
        ScopedUpdateBuild build(releaseUpdateBuild());
        UpdateService service(productionConfiguration());
        const int before = server_.requestCount();
        const int tunnelsBefore = int(server_.tunnels().size());
        int calls = 0;
        service.onStateChanged = [&](const UpdateState& state) {
            ++calls;
            if (state.stage == UpdateStages::Checking)
                service.cancel();
        };
        service.check(false);
        // A stray request would go out only once the event loop runs, so the counts mean something
        // only after this pause.
        QTest::qWait(300);
        QCOMPARE(calls, 1);
        // Cancelling reports no state of its own: the stage stays at Checking, and busy is what
        // tells that nothing is running any more.
        QCOMPARE(service.state.stage, UpdateStages::Checking);
        QVERIFY(!service.busy);
        QCOMPARE(server_.requestCount(), before);
        QCOMPARE(server_.tunnels().size(), tunnelsBefore);
    }

    void cancelledTransferChangesNothing() {
        ScriptedReply reply = ok(manifest("1.3.0", 68));
        // Stalling after 20 bytes keeps the transfer open, so the calls below are sure to meet it
        // half-way.
        reply.stallAfter = 20;
        server_.setReply(feedPath, reply);
        ScopedUpdateBuild build(releaseUpdateBuild());
        UpdateService service(productionConfiguration());
        Recorder recorder;
        recorder.attach(service);
        const int before = server_.requestCount();
        service.check(false);
        // Waits until the request has reached the server; a cancel before that would test the case
        // of the previous test again.
        QVERIFY(QTest::qWaitFor([&] { return server_.requestCount() > before; }, 10000));
        // A second check and a retry while the first one runs are ignored.
        service.check(false);
        service.retry();
        QCOMPARE(recorder.states.size(), 1);
        service.cancel();
        QTest::qWait(300);
        QCOMPARE(recorder.states.size(), 1);
        QCOMPARE(service.state.stage, UpdateStages::Checking);
        QVERIFY(!service.busy);
        // Exactly one request: the ignored check and retry did not send another, either at once or
        // after the cancel.
        QCOMPARE(server_.requestCount(), before + 1);
        QCOMPARE(stagedFiles(), QStringList());
    }

    void retryIgnoredAtTheOffer() {
        ScopedUpdateBuild build(releaseUpdateBuild());
        UpdateService service(productionConfiguration());
        service.check(false);
        QVERIFY(waitForStage(service, UpdateStages::Available));
        Recorder recorder;
        // Attached only after the offer, so the list is empty unless retry itself reports
        // something.
        recorder.attach(service);
        const int before = server_.requestCount();
        service.retry();
        QTest::qWait(200);
        QVERIFY(recorder.states.isEmpty());
        QCOMPARE(server_.requestCount(), before);
    }

    // The reply is swapped between the two attempts, so reaching Available proves that retry sent
    // a new request. The failure recorded by the first attempt must be gone afterwards.
    void retryRepeatsAFailedCheck() {
        ScriptedReply missing;
        missing.status = 404;
        server_.setReply(feedPath, missing);
        ScopedUpdateBuild build(releaseUpdateBuild());
        UpdateService service(productionConfiguration());
        service.check(false);
        QVERIFY(waitForStage(service, UpdateStages::Failed));
        server_.setReply(feedPath, ok(manifest("1.3.0", 68)));
        Recorder recorder;
        recorder.attach(service);
        service.retry();
        QVERIFY(waitForStage(service, UpdateStages::Available));
        QCOMPARE(recorder.stages(), (QList<int>{UpdateStages::Checking, UpdateStages::Available}));
        QCOMPARE(service.state.failure, UpdateFailureStages::None);
    }

    void noUpdateRoad_data() {
        QTest::addColumn<int>("environment");
        QTest::addColumn<bool>("withHost");
        QTest::addColumn<QString>("message");
        QTest::newRow("release without a host")
            << int(RuntimeIdentity::Release) << false
            << QStringLiteral(u"发布源尚未配置，当前版本仍可正常使用。");
        QTest::newRow("development without a test source")
            << int(RuntimeIdentity::Development) << true
            << QStringLiteral(u"开发和测试版本不连接生产更新服务。");
    }
    // Both cases end inside check with a single Idle state, without passing through Checking. The
    // reason is carried by the message and not by a failure.
    void noUpdateRoad() {
        QFETCH(int, environment);
        QFETCH(bool, withHost);
        QFETCH(QString, message);
        sorvani::platform::UpdateBuild compiled =
            environment == RuntimeIdentity::Release ? releaseUpdateBuild() : developmentUpdateBuild();
        if (!withHost)
            compiled.downloadHost.clear();
        ScopedUpdateBuild build(compiled);
        // Taken after the build is in place, and then given the identity under test, so that
        // configuration and compiled build name the same environment.
        UpdateConfiguration configuration = productionUpdateConfiguration();
        configuration.identity = updateIdentity(RuntimeIdentity::Environment(environment));
        UpdateService service(configuration);
        Recorder recorder;
        recorder.attach(service);
        const int before = server_.requestCount();
        service.check(false);
        QCOMPARE(recorder.stages(), QList<int>{UpdateStages::Idle});
        QCOMPARE(service.state.message, message);
        QVERIFY(!service.busy);
        // Gives a request sent by mistake time to reach the server before the counts are compared.
        QTest::qWait(100);
        QCOMPARE(server_.requestCount(), before);
    }

    void destructionMidCheckIsSilent() {
        ScriptedReply reply = ok(manifest("1.3.0", 68));
        reply.stallAfter = 20;
        server_.setReply(feedPath, reply);
        ScopedUpdateBuild build(releaseUpdateBuild());
        // Held by pointer so that the service can be destroyed while its transfer is stalled.
        auto service = std::make_unique<UpdateService>(productionConfiguration());
        int calls = 0;
        service->onStateChanged = [&calls](const UpdateState&) { ++calls; };
        const int before = server_.requestCount();
        service->check(false);
        QVERIFY(QTest::qWaitFor([&] { return server_.requestCount() > before; }, 10000));
        service.reset();
        QTest::qWait(200);
        // The single call is the Checking report from check. Neither the destructor nor a late
        // network event may add one, and the partial file must be gone.
        QCOMPARE(calls, 1);
        QCOMPARE(stagedFiles(), QStringList());
    }

    // The test environment reads its feed from a folder. The manifest's url is relative, without a
    // leading slash, and names the file created under src.
    void testSourceRoad() {
        QTemporaryDir root;
        QDir folder(root.path());
        QVERIFY(folder.mkpath("src/releases/windows"));
        // The file is left empty although the manifest says 4096 bytes. The check still offers the
        // version, so the installer's size is no matter for this step.
        QFile installer(root.filePath("src/releases/windows/Sorvani-1.3.0.exe"));
        QVERIFY(installer.open(QIODevice::WriteOnly));
        installer.close();
        QFile feed(root.filePath("src/feed.json"));
        QVERIFY(feed.open(QIODevice::WriteOnly));
        feed.write(manifest("1.3.0-test.2", 68, "test", "releases/windows/Sorvani-1.3.0.exe"));
        feed.close();
        ScopedUpdateBuild build(testUpdateBuild());
        UpdateConfiguration configuration;
        configuration.identity = updateIdentity(RuntimeIdentity::Test);
        configuration.testSourceDirectory = root.filePath("src");
        configuration.feed = QUrl::fromLocalFile(root.filePath("src/feed.json"));
        configuration.trust = UpdateTrustModes::OfficialIntegrity;
        UpdateService service(configuration);
        service.check(false);
        QVERIFY(waitForStage(service, UpdateStages::Available));
        QCOMPARE(service.state.message, QStringLiteral(u"发现新版本 1.3.0-test.2"));

        // A feed above the limit is refused before it is copied.
        QVERIFY(feed.open(QIODevice::WriteOnly | QIODevice::Append));
        // 65536 spaces on top of the manifest exceed 64 KiB whatever its length. Trailing spaces
        // leave the JSON valid, so size is the only reason left to refuse it.
        feed.write(QByteArray(65536, ' '));
        feed.close();
        // Unlike retry, check may be called again while an offer stands.
        service.check(false);
        QVERIFY(waitForStage(service, UpdateStages::Failed));
        QCOMPARE(service.state.message, QStringLiteral(u"更新文件无法读取或超过大小限制。"));
    }

private:
    // Declared before network_, so that if initTestCase stops early the network scope is still
    // destroyed ahead of the server it was given.
    UpdateServer server_;
    std::unique_ptr<ScopedServerNetwork> network_;
};

QTEST_GUILESS_MAIN(UpdateCheckTest)
#include "tst_update_check.moc"
