/*
 * Runs UpdateService against a scripted local server and follows an update from the feed check
 * through download and verification to the installer command. The server, the signing key and the
 * signed installer are made once and shared, while init restores the server's replies and empties
 * the Updates folder before each test. Tests call check, then prepareInstaller, then
 * installerCommand, because each step needs the stage left by the one before. Work finishes on
 * other threads, so results are awaited through the event loop. The remaining tests break this
 * path at one point: a wrong body, a wrong stage, an altered file, a cancel or a destroyed
 * service.
 */
#include "application/update_service.h"
#include "testkit/update_fixtures.h"
#include "testkit/fake_update_build.h"
#include "testkit/signed_installer.h"
#include "testkit/update_server.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

namespace sorvani::application {

// Two signs of a busy service can be moved apart here: its own runningTasks_ counter and the
// thread count of its pool. occupyWorkers raises both, holdPoolThread only the second, so the
// tests can show which of them makes prepareInstaller refuse.
struct UpdateServiceProbe {
    // Keeps the service's worker thread busy until release is raised.
    static void occupyWorkers(UpdateService& service, QSemaphore* started, QSemaphore* release) {
        // Counted before the task is queued, so the service is occupied even while no worker has
        // picked the task up. The task takes the count back as its last step.
        service.runningTasks_.fetch_add(1);
        service.workers_.start([&service, started, release] {
            started->release();
            release->acquire();
            service.runningTasks_.fetch_sub(1);
        });
    }
    // The pool's count without a task of the service's: a thread not yet idle.
    static void holdPoolThread(UpdateService& service) { service.workers_.reserveThread(); }
    // Must follow holdPoolThread: a reserved thread stays in the pool's active count until it is
    // released.
    static void releasePoolThread(UpdateService& service) { service.workers_.releaseThread(); }
};

} // namespace sorvani::application

using namespace sorvani;
using namespace sorvani::application;
using namespace sorvani::testing;

namespace {

const QByteArray feedPath = "/updates/windows/stable/x64.json";
// Used both in the manifest and as the key of the server's reply, so the address offered and the
// address served cannot drift apart.
const QByteArray installerPath = "/releases/windows/Sorvani-1.3.0.exe";
// Says that only a verified update of the release edition can start an installation. Both
// prepareInstaller and installerCommand give it, for a wrong stage as well as for a wrong
// application path.
const QString onlyRelease = QStringLiteral(u"只有发行版的已校验更新才能启动安装。");

// Size and hash are taken from the bytes passed in. A test that later serves a different body
// therefore contradicts the manifest without having to edit it.
QByteArray manifestFor(const QByteArray& installer) {
    QJsonObject object;
    object["schemaVersion"] = 1;
    object["product"] = "Sorvani";
    object["environment"] = "release";
    object["platform"] = "windows";
    object["channel"] = "stable";
    object["installationId"] = "Sorvani.Windows.release";
    object["architecture"] = "x64";
    // Build 68 and version 1.3.0 are repeated in the identity that initTestCase signs into the
    // installer; change them together.
    object["build"] = 68;
    object["size"] = installer.size();
    object["sha256"] = QString::fromLatin1(
        QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex());
    object["version"] = "1.3.0";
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

// Asks for the stage and for not being busy, since a stage alone can be passed while work still
// runs. qWaitFor keeps the event loop turning, which lets results from the worker arrive. It
// returns false once the timeout has passed.
bool waitForStage(const UpdateService& service, int stage, int timeoutMs = 15000) {
    return QTest::qWaitFor([&] { return service.state.stage == stage && !service.busy; },
                           timeoutMs);
}

// The same number before and after a preparation shows that the path still names the same file; 0
// stands for a failed lookup.
ino_t inodeOf(const QString& path) {
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

// The answers a prepareInstaller caller gets.
struct Answers {
    // One entry for each answer, in order of arrival. An empty string means success, any other
    // text is the reason for the refusal or failure.
    QStringList texts;
    // The callback keeps a pointer to this object, so it must stay in place while an answer is
    // still due.
    std::function<void(QString)> callback() {
        return [this](const QString& text) { texts.append(text); };
    }
};

} // namespace

// Each test creates its ScopedUpdateBuild before its UpdateService. Locals are destroyed in
// reverse order, so the service goes while the build is still in force.
class UpdateDownloadTest : public QObject {
    Q_OBJECT

    PrivateHome home_;

private slots:
    void initTestCase() {
        // Must come before any path is asked for: it moves the standard locations to test folders,
        // and cleanupTestCase deletes those locations recursively.
        QStandardPaths::setTestModeEnabled(true);
        QString error;
        QVERIFY2(server_.start(&error), qPrintable(error));
        network_ = std::make_unique<ScopedServerNetwork>(server_);
        key_ = newSigningKey();
        // The key has to exist before the installer is signed, and the same key's public half
        // becomes the build's only signing key below.
        installer_ = signedInstaller(
            fakeInstallerContent(),
            installerIdentity("1.3.0", 68, "Sorvani.Windows.release"), key_);
        build_ = releaseUpdateBuild();
        build_.signingKeys = {key_.publicKey.toHex()};
    }

    void cleanupTestCase() {
        // Ends the redirected network before the folders are removed.
        network_.reset();
        QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).removeRecursively();
        QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
            .removeRecursively();
    }

    // Runs before each data row too, so an altered body served by one row of downloadFailures does
    // not reach the next.
    void init() {
        server_.setReply(feedPath, ok(manifestFor(installer_)));
        server_.setReply(installerPath, ok(installer_));
        QVERIFY(installation_.isValid());
        application_ = makeInstallation(installation_.path(), updateIdentity());
        const QString updates = QDir(updateIdentity().dataDirectory()).filePath("Updates");
        // Deleting entries needs write and execute permission on the folder. If it does not exist
        // yet, the call just returns false and the loop below finds nothing.
        QFile::setPermissions(updates, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner);
        for (const QString& name : QDir(updates).entryList(QDir::Files))
            QFile::setPermissions(updates + "/" + name, QFileDevice::WriteOwner | QFileDevice::ReadOwner);
        // Kept installers are named after their hash, so a leftover from an earlier test would be
        // found under the very name the next one uses.
        QDir(updates).removeRecursively();
    }

    void downloadReachesReady() {
        ScopedUpdateBuild build(build_);
        UpdateService service(productionConfiguration());
        QList<UpdateState> states;
        // Set before check, otherwise the first stage would be missed.
        service.onStateChanged = [&](const UpdateState& state) { states.append(state); };
        // With true the check carries on into the download by itself; preparationRefusals passes
        // false and stops at Available.
        service.check(true);
        QVERIFY(waitForStage(service, UpdateStages::Ready));
        QList<int> stages;
        // Starts below zero so that a first report of 0 bytes passes the comparison.
        qint64 received = -1;
        for (const UpdateState& state : states) {
            // Progress reports repeat the stage, so runs are folded: 4, 4, 4, 5 becomes 4, 5.
            if (stages.isEmpty() || stages.last() != state.stage)
                stages.append(state.stage);
            if (state.stage == UpdateStages::Downloading) {
                QVERIFY(state.receivedBytes >= received);
                received = state.receivedBytes;
            }
        }
        // Written as plain numbers, so renumbering the stage constants fails here. The last one,
        // 6, is Ready.
        QCOMPARE(stages, (QList<int>{1, 3, 4, 5, 6}));
        // The last report within the downloading stage must already carry the full size.
        QCOMPARE(received, installer_.size());
        QCOMPARE(service.state.totalBytes, installer_.size());
        QCOMPARE(service.state.message, QStringLiteral(u"更新已下载并校验，安装需要你确认重启。"));
        QCOMPARE(service.state.failure, UpdateFailureStages::None);

        // Ready, and not busy: another download is ignored.
        const int requests = server_.requestCount();
        service.download();
        // Gives a request that was wrongly started time to reach the server; without the wait the
        // count would match trivially.
        QTest::qWait(100);
        QCOMPARE(server_.requestCount(), requests);
        QCOMPARE(service.state.stage, UpdateStages::Ready);
    }

    void downloadFailures_data() {
        QTest::addColumn<int>("change"); // bytes added (positive), cut (negative) or 0: one flipped
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("message");
        // A surplus byte counts as a download over its size limit, failure 2. A short or altered
        // body is turned down by the verification instead, failure 3, with separate texts for
        // length and content.
        QTest::newRow("a byte over") << 1 << 2 << QStringLiteral(u"更新文件超过大小限制。");
        QTest::newRow("a byte short") << -1 << 3 << QStringLiteral(u"更新包长度不符，已拒绝安装。");
        QTest::newRow("a byte changed") << 0 << 3 << QStringLiteral(u"更新包校验失败，已拒绝安装。");
    }
    void downloadFailures() {
        QFETCH(int, change);
        QFETCH(int, failure);
        QFETCH(QString, message);
        QByteArray body = installer_;
        // For example, -1 chops one byte off the end. With 0 a single bit of byte 100 is flipped,
        // which keeps the length right and leaves only the hash to notice.
        if (change > 0)
            body.append(QByteArray(change, 'x'));
        else if (change < 0)
            body.chop(-change);
        else
            body[100] = char(body[100] ^ 0x20);
        server_.setReply(installerPath, ok(body));
        ScopedUpdateBuild build(build_);
        UpdateService service(productionConfiguration());
        service.check(true);
        QVERIFY(waitForStage(service, UpdateStages::Failed));
        QCOMPARE(service.state.failure, failure);
        QCOMPARE(service.state.message, message);
        // The offer outlives the failure, which is what retry works from.
        QCOMPARE(service.state.version, QStringLiteral("1.3.0"));

        // retry downloads the kept offer again.
        server_.setReply(installerPath, ok(installer_));
        const int requests = server_.requestCount();
        QList<int> stages;
        service.onStateChanged = [&](const UpdateState& state) {
            if (stages.isEmpty() || stages.last() != state.stage)
                stages.append(state.stage);
        };
        service.retry();
        QVERIFY2(waitForStage(service, UpdateStages::Ready),
                 qPrintable(service.state.message + QString(" requests %1 -> %2, tunnels %3, received %4")
                                .arg(requests).arg(server_.requestCount()).arg(server_.tunnels().size()).arg(service.state.receivedBytes)));
        // The stages begin at 4, the download, and not at 1: the feed is not checked again. The
        // single extra request below confirms it.
        QCOMPARE(stages, (QList<int>{4, 5, 6}));
        QCOMPARE(server_.requestCount(), requests + 1);
    }

    void preparationMakesTheCommand() {
        ScopedUpdateBuild build(build_);
        UpdateService service(productionConfiguration());
        service.check(true);
        QVERIFY(waitForStage(service, UpdateStages::Ready));
        Answers answers;
        service.prepareInstaller(application_, answers.callback());
        // busy and the stage change inside the call itself, before the event loop has run.
        QVERIFY(service.busy);
        QCOMPARE(service.state.stage, UpdateStages::Verifying);
        QVERIFY(waitForStage(service, UpdateStages::Ready));
        QCOMPARE(answers.texts, QStringList{QString()});
        QCOMPARE(service.state.message, QStringLiteral(u"更新已校验，等待确认重启。"));

        QString program;
        QList<QString> arguments;
        QString error;
        QVERIFY2(service.installerCommand(application_, &program, &arguments, &error),
                 qPrintable(error));
        const QString sha = QString::fromLatin1(
            QCryptographicHash::hash(installer_, QCryptographicHash::Sha256).toHex());
        const QString updates = QDir(updateIdentity().dataDirectory()).filePath("Updates");
        // The kept file takes its name from the SHA-256 of its content, in lower-case hex.
        QCOMPARE(program, updates + "/" + sha + ".exe");
        // The command carries the resolved folder, so the expected value must be canonical as
        // well; a temporary folder may be reached through a symlink.
        const QString root = QFileInfo(installation_.path()).canonicalFilePath();
        QCOMPARE(arguments,
                 (QList<QString>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                 "/SORVANIUPDATEUI=1", "/DIR=" + root, "/EXPECTEDROOT=" + root,
                                 "/UPDATEPARENT=" + QString::number(QCoreApplication::applicationPid())}));
        struct stat status {};
        QCOMPARE(::stat(QFile::encodeName(program).constData(), &status), 0);
        // The mask drops the file type bits. 0500 lets the owner read and run the file but not
        // write it, and the folder's 0700 shuts out everyone else.
        QCOMPARE(status.st_mode & 07777, mode_t(0500));
        QCOMPARE(::stat(QFile::encodeName(updates).constData(), &status), 0);
        QCOMPARE(status.st_mode & 07777, mode_t(0700));
        QFile kept(program);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), installer_);

        // The stage is still Ready, so only the path differs: a preparation is valid for the
        // application it was made for.
        QVERIFY(!service.installerCommand(application_ + "x", &program, &arguments, &error));
        QCOMPARE(error, onlyRelease);
        // Cancelling withdraws the preparation; the path that was accepted a moment ago is now
        // refused.
        service.cancel();
        QVERIFY(!service.installerCommand(application_, &program, &arguments, &error));
        QCOMPARE(error, onlyRelease);
    }

    void preparationRefusals() {
        ScopedUpdateBuild build(build_);
        UpdateService service(productionConfiguration());
        service.check(false);
        QVERIFY(waitForStage(service, UpdateStages::Available));
        Answers answers;
        service.prepareInstaller(application_, answers.callback());
        // The refusal arrives within the call, without any event loop in between, and leaves the
        // stage alone.
        QCOMPARE(answers.texts, QStringList{onlyRelease});
        QCOMPARE(service.state.stage, UpdateStages::Available);

        service.download();
        QVERIFY(service.busy);
        service.prepareInstaller(application_, answers.callback());
        QCOMPARE(answers.texts.last(), QStringLiteral(u"正在处理更新，请稍后再试。"));
        QCOMPARE(service.state.stage, UpdateStages::Downloading);
        QVERIFY(waitForStage(service, UpdateStages::Ready));

        QSemaphore started;
        QSemaphore release;
        UpdateServiceProbe::occupyWorkers(service, &started, &release);
        // Blocks until the task is really running on a worker, so the next call surely meets an
        // occupied service.
        started.acquire();
        const UpdateState before = service.state;
        service.prepareInstaller(application_, answers.callback());
        // Comes before the comparisons because a failed one leaves the function at once, and the
        // worker would then wait forever while the pool waits for it.
        release.release();
        QCOMPARE(answers.texts.last(), QStringLiteral(u"上一次校验尚未结束，请稍后重试。"));
        QCOMPARE(service.state, before);
        QCOMPARE(answers.texts.size(), 3);
    }

    // The pool counts its thread until that thread has gone idle, after the result reached
    // the service; a preparation asked in that moment must not be refused.
    void preparationWhileThePoolWindsDown() {
        ScopedUpdateBuild build(build_);
        UpdateService service(productionConfiguration());
        service.check(true);
        QVERIFY(waitForStage(service, UpdateStages::Ready));
        // Only the pool's count goes up; runningTasks_ stays as it was after the finished
        // download.
        UpdateServiceProbe::holdPoolThread(service);
        Answers answers;
        service.prepareInstaller(application_, answers.callback());
        // Given back before the wait, since a reserved thread uses up room in the pool that the
        // preparation may need.
        UpdateServiceProbe::releasePoolThread(service);
        // Waits for the answer and not for the stage: a refusal would leave the service Ready and
        // idle, and waitForStage would pass at once.
        QVERIFY(QTest::qWaitFor([&] { return !answers.texts.isEmpty(); }, 15000));
        QCOMPARE(answers.texts, QStringList{QString()});
        QCOMPARE(service.state.stage, UpdateStages::Ready);
    }

    void keptCopyReusedOrReplaced() {
        ScopedUpdateBuild build(build_);
        UpdateService service(productionConfiguration());
        service.check(true);
        QVERIFY(waitForStage(service, UpdateStages::Ready));
        Answers answers;
        service.prepareInstaller(application_, answers.callback());
        QVERIFY(waitForStage(service, UpdateStages::Ready));
        QString program;
        QList<QString> arguments;
        QString error;
        QVERIFY(service.installerCommand(application_, &program, &arguments, &error));
        const ino_t first = inodeOf(program);

        service.prepareInstaller(application_, answers.callback());
        QVERIFY(waitForStage(service, UpdateStages::Ready));
        // The second preparation found the kept copy intact and used it again.
        QCOMPARE(inodeOf(program), first);

        // Altered behind the service's back: replaced from the verified download.
        QVERIFY(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        // The kept file is read-only, hence the permission change above. One flipped bit leaves
        // the size as it was, so only a look at the content can find the change.
        QByteArray altered = installer_;
        altered[64] = char(altered[64] ^ 0x01);
        QVERIFY(writeBytes(program, altered));
        service.prepareInstaller(application_, answers.callback());
        QVERIFY(waitForStage(service, UpdateStages::Ready));
        QCOMPARE(answers.texts, (QStringList{QString(), QString(), QString()}));
        QFile kept(program);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), installer_);
        QVERIFY(service.installerCommand(application_, &program, &arguments, &error));

        // A write after the preparation: the command is refused.
        QVERIFY(QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QVERIFY(writeBytes(program, altered));
        // installerCommand looks at the file again and does not rely on the earlier preparation
        // alone.
        QVERIFY(!service.installerCommand(application_, &program, &arguments, &error));
        QCOMPARE(error, QStringLiteral(u"无法锁定已校验的安装包，未启动安装。"));
    }

    void failedPreparationRetriesForTheSamePath() {
        ScopedUpdateBuild build(build_);
        UpdateService service(productionConfiguration());
        service.check(true);
        QVERIFY(waitForStage(service, UpdateStages::Ready));
        QTemporaryDir portable;
        // A lone program file in a folder that makeInstallation has not set up; the service takes
        // it for a portable copy, which has to be upgraded by hand.
        const QString copy = portable.filePath("Sorvani");
        QVERIFY(writeBytes(copy, "program"));
        Answers answers;
        service.prepareInstaller(copy, answers.callback());
        QVERIFY(waitForStage(service, UpdateStages::Failed));
        const QString portableText = QStringLiteral(u"便携版需通过安装包手动升级。");
        QCOMPARE(answers.texts, QStringList{portableText});
        QCOMPARE(service.state.failure, UpdateFailureStages::Preparation);
        QCOMPARE(service.state.message, portableText);

        service.prepareInstaller(application_, answers.callback());
        // After the failure the service is tied to the path that failed, so another application is
        // refused even though it was installed properly.
        QCOMPARE(answers.texts.last(), onlyRelease);
        service.retry();
        // The stage was Failed already, so without this check the wait below could pass with no
        // work done.
        QVERIFY(service.busy);
        QVERIFY(waitForStage(service, UpdateStages::Failed));
        QCOMPARE(service.state.message, portableText);
        service.prepareInstaller(copy, answers.callback());
        QVERIFY(waitForStage(service, UpdateStages::Failed));
        // The first failure, the refusal and the last call make three; retry repeated the work
        // without calling anyone back.
        QCOMPARE(answers.texts.size(), 3);
    }

    void cancelledPreparationAnswersOnce() {
        ScopedUpdateBuild build(build_);
        UpdateService service(productionConfiguration());
        service.check(true);
        QVERIFY(waitForStage(service, UpdateStages::Ready));
        Answers answers;
        service.prepareInstaller(application_, answers.callback());
        service.cancel();
        // cancel does not answer from inside the call. The answer comes later through the event
        // loop.
        QVERIFY(answers.texts.isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return !answers.texts.isEmpty(); }, 2000));
        // Leaves the abandoned work time to finish, in case it would add a second answer.
        QTest::qWait(300);
        QCOMPARE(answers.texts, QStringList{QStringLiteral(u"已取消更新。")});
        // Cancelling clears busy but leaves the stage where the preparation had put it.
        QCOMPARE(service.state.stage, UpdateStages::Verifying);
        QVERIFY(!service.busy);

        // Destroying the service answers nobody.
        auto second = std::make_unique<UpdateService>(productionConfiguration());
        second->check(true);
        QVERIFY(waitForStage(*second, UpdateStages::Ready));
        Answers late;
        second->prepareInstaller(application_, late.callback());
        second.reset();
        // Runs the event loop after the destruction, so an answer still queued would show up in
        // late.
        QTest::qWait(100);
        QVERIFY(late.texts.isEmpty());
    }

private:
    // Declared before network_, which holds on to it, and so destroyed after it.
    UpdateServer server_;
    std::unique_ptr<ScopedServerNetwork> network_;
    tools::SigningKey key_;
    QByteArray installer_;
    platform::UpdateBuild build_;
    QTemporaryDir installation_;
    QString application_;
};

// The waits need an event loop but no display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(UpdateDownloadTest)
#include "tst_update_download.moc"
