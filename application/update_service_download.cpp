/*
 * Carries an offered update from download to a locked installer and the command line that starts
 * it. download() fetches into the staging folder, verifyDownloaded() checks the file on a worker
 * thread, prepareInstaller() checks it again, keeps a copy under the data directory and locks it,
 * and installerCommand() hands out the result. Workers receive copies of the values they need and
 * share only the running-task counter with the service. When a worker finishes, its result is
 * dropped if generation_ has moved on since it started. The normal order of stages is Available,
 * Downloading, Verifying, Ready, then Verifying and Ready once more for the preparation.
 */
#include "application/update_service.h"

#include "platform/windows_update_trust.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QSaveFile>
#include <QTimer>
#include <QtConcurrent>

#include <atomic>

namespace sorvani::application {

namespace {

// Bytes copied per step, so the whole installer is never held in memory. A package at
// installerSizeLimit, 268435456 bytes, takes 4096 steps.
constexpr qint64 copyChunk = 65536;

// Also the answer when the file cannot be opened, since verifyPackage() tests both in one
// condition.
const QString lengthMismatchText = QStringLiteral(u"更新包长度不符，已拒绝安装。");
const QString digestMismatchText = QStringLiteral(u"更新包校验失败，已拒绝安装。");
const QString keepFailedText = QStringLiteral(u"无法保留已校验的安装包。");
const QString onlyReleaseText = QStringLiteral(u"只有发行版的已校验更新才能启动安装。");
const QString lockFailedText = QStringLiteral(u"无法锁定已校验的安装包，未启动安装。");

// Counts a task until its body returns. The pool's own thread count drops only after the
// result has reached the GUI thread, so a finished verification would still look running.
template <class F>
auto counted(std::atomic<int>& running, F task) {
    // Raised on the calling thread before the task is queued, so a task still waiting for a pool
    // thread already counts.
    running.fetch_add(1);
    return [&running, task = std::move(task)]() mutable {
        // Lowers the count in a destructor, so it happens after the task's return value is built
        // and also when the task throws. The counter is held by reference and has to outlive the
        // task.
        struct Leave {
            std::atomic<int>& count;
            ~Leave() { count.fetch_sub(1); }
        } leave{running};
        return task();
    };
}

// What the worker hands back. The installer is filled in only when every step succeeded; error
// then is empty.
struct PreparationResult {
    UpdateService::PreparedInstaller installer;
    QString error;
};

// Filled on the service's thread before the task starts, so the worker never reads members that
// may change meanwhile.
struct PreparationInput {
    UpdateConfiguration configuration;
    QString downloadedPath;
    QByteArray sha256;
    qint64 size = 0;
    QString version;
    int build = 0;
    QString installationId;
    QString applicationPath;
    qint64 processId = 0;
};

// Passes false for testMode, so a preparation goes through trust and identity as well as size and
// digest.
QString checkPackage(const PreparationInput& input, const QString& path) {
    return verifyPackage(path, input.size, input.sha256, input.version, input.build,
                         input.installationId, false, input.configuration.trust,
                         input.configuration.publisher);
}

// Copies the verified download to kept through a save file, so a failed copy leaves nothing.
QString keepCopy(const QString& source, const QString& kept) {
    QFile input(source);
    QSaveFile output(kept);
    if (!input.open(QIODevice::ReadOnly) || !output.open(QIODevice::WriteOnly))
        return keepFailedText;
    while (!input.atEnd()) {
        const QByteArray chunk = input.read(copyChunk);
        // An empty read without an error means the source ended early. The loop then stops, and
        // the size check that prepare() makes on the kept copy catches a short file.
        if (chunk.isEmpty()) {
            if (input.error() != QFileDevice::NoError)
                return QStringLiteral(u"安装包复制失败。");
            break;
        }
        if (output.write(chunk) != chunk.size())
            return QStringLiteral(u"安装包复制失败。");
    }
    // commit() renames the temporary file to its final name; until then kept itself is untouched.
    if (!output.flush() || !output.commit())
        return QStringLiteral(u"安装包保留失败。");
    // Read and run by its owner only; the folder is the owner's alone.
    if (!QFile::setPermissions(kept, QFileDevice::ReadOwner | QFileDevice::ExeOwner))
        return QStringLiteral(u"安装包保留失败。");
    return QString();
}

// Runs on a worker thread: checks the download, finds the installation root, reuses or writes the
// kept copy, locks it and builds the command line. It returns at the first step that fails and
// leaves the installer empty.
PreparationResult prepare(const PreparationInput& input) {
    PreparationResult result;
    // The download has lain in the staging folder since its first verification, so it is checked
    // again before it serves as the source of the kept copy.
    result.error = checkPackage(input, input.downloadedPath);
    if (!result.error.isEmpty())
        return result;
    const QString root = installedRootForApplication(
        input.applicationPath, input.configuration.identity, &result.error);
    if (root.isEmpty())
        return result;
    const QString updates = QDir(input.configuration.identity.dataDirectory())
                                .filePath(QStringLiteral("Updates"));
    // mkpath() also succeeds for a folder that exists already, so the permissions are set anew on
    // each preparation.
    if (!QDir().mkpath(updates) ||
        !QFile::setPermissions(updates, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner)) {
        result.error = keepFailedText;
        return result;
    }
    // Named by digest, so a copy of another package is never taken for this one, and a repeated
    // preparation of the same package finds its earlier copy.
    const QString kept = QDir(updates).filePath(QString::fromLatin1(input.sha256) +
                                                QStringLiteral(".exe"));
    std::shared_ptr<void> lock;
    QFileInfo keptInfo(kept);
    // exists() follows links and is false for one whose target is gone. Asking isSymLink() too
    // sends such a link through the check and removal below.
    if (keptInfo.exists() || keptInfo.isSymLink()) {
        // An intact copy of this version is reused; an altered one is replaced from the verified
        // download, or this version could never be installed again.
        lock = lockWindowsInstallerFile(kept);
        if (!lock || !checkPackage(input, lockedInstallerPath(lock)).isEmpty()) {
            // Dropping the lock lets go of the file about to be removed, and the empty pointer
            // leads into the copy branch below.
            lock.reset();
            if (!QFile::remove(kept)) {
                result.error = keepFailedText;
                return result;
            }
        }
    }
    // Entered when there was no copy or an unfit one was removed. A reused copy skips this because
    // it was already checked under its lock.
    if (!lock) {
        result.error = keepCopy(input.downloadedPath, kept);
        if (!result.error.isEmpty())
            return result;
        lock = lockWindowsInstallerFile(kept, &result.error);
        if (!lock)
            return result;
        // Read again through the descriptor: what was verified is what the lock holds.
        result.error = checkPackage(input, lockedInstallerPath(lock));
        if (!result.error.isEmpty())
            return result;
    }
    // On Windows a root of C:/Apps/Sorvani becomes C:\Apps\Sorvani in both path arguments. Each
    // switch is its own list entry, so spaces in the path need no quoting here.
    const QString nativeRoot = QDir::toNativeSeparators(root);
    result.installer.program = kept;
    result.installer.arguments = {QStringLiteral("/VERYSILENT"),
                                  QStringLiteral("/SUPPRESSMSGBOXES"),
                                  QStringLiteral("/NORESTART"),
                                  QStringLiteral("/SORVANIUPDATEUI=1"),
                                  QStringLiteral("/DIR=") + nativeRoot,
                                  QStringLiteral("/EXPECTEDROOT=") + nativeRoot,
                                  QStringLiteral("/UPDATEPARENT=") +
                                      QString::number(input.processId)};
    result.installer.applicationPath = input.applicationPath;
    // The lock travels with the result: the service keeps it in prepared_, and a result that is
    // dropped as stale releases it.
    result.installer.lock = std::move(lock);
    return result;
}

} // namespace

// The cheapest test comes first, so a file of the wrong size is refused without being hashed. The
// digest must be passed in lower case, because toHex() writes lower case and the comparison is
// exact.
QString verifyPackage(const QString& path, qint64 size, const QByteArray& sha256,
                      const QString& version, int build, const QString& installationId,
                      bool testMode, UpdateTrustMode trust, const QByteArray& publisher) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != size)
        return lengthMismatchText;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // addData() reads to the end of the file and returns false on a read error, which is reported
    // like a wrong digest.
    if (!hash.addData(&file) || hash.result().toHex() != sha256)
        return digestMismatchText;
    // The remaining checks work on the path, so this handle is closed before they start.
    file.close();
    if (testMode)
        return QString();
    QString error;
    if (!verifyWindowsPackageTrust(path, trust, publisher, &error))
        return error;
    if (!verifyWindowsInstallerIdentity(path, version, build, installationId, &error))
        return error;
    return QString();
}

// Does nothing unless an offer is waiting and no other work runs. busy stays set through the
// transfer and the verification that follows it.
void UpdateService::download() {
    if (busy || state.stage != UpdateStages::Available)
        return;
    cancel();
    state.receivedBytes = 0;
    state.failure = UpdateFailureStages::None;
    busy = true;
    state.totalBytes = packageSize_;
    // Read after cancel(), so it stands for this attempt. It names the staged file and shows,
    // after change(), whether the service moved on during that call; a transfer started then would
    // belong to an abandoned attempt.
    const quint64 generation = generation_;
    change(UpdateStages::Downloading, QStringLiteral(u"正在下载更新…"));
    if (generation_ != generation)
        return;
    // The expected package size serves as the transfer limit. Whether the length matches exactly
    // is settled later by verifyPackage().
    fetch(packageUrl_, packageSize_,
          staging_.filePath(QStringLiteral("SorvaniSetup-%1.exe").arg(generation)),
          [this](const QString& path, const QString& error) {
              if (!error.isEmpty()) {
                  fail(UpdateFailureStages::Download, error);
                  return;
              }
              downloadedPath_ = path;
              verifyDownloaded(generation_);
          });
}

// Its own timer calls it again, so both guards run on each entry: the generation test ends the
// waiting for an abandoned download, and the stage test announces Verifying just once.
void UpdateService::verifyDownloaded(quint64 generation) {
    if (generation_ != generation)
        return;
    if (state.stage != UpdateStages::Verifying) {
        change(UpdateStages::Verifying, QStringLiteral(u"正在校验更新包…"));
        if (generation_ != generation)
            return;
    }
    // A cancelled task counts until its body returns. Looking again every 50 ms, instead of
    // blocking, keeps the GUI thread responsive while that task ends.
    if (runningTasks_.load() > 0) {
        QTimer::singleShot(50, this, [this, generation] { verifyDownloaded(generation); });
        return;
    }
    auto* watcher = new QFutureWatcher<QString>(this);
    connect(watcher, &QFutureWatcher<QString>::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        // A stale result must not touch busy or the stage, which by now belong to whatever moved
        // the generation on.
        if (generation_ != generation)
            return;
        busy = false;
        const QString error = watcher->result();
        if (!error.isEmpty()) {
            state.failure = UpdateFailureStages::Verification;
            change(UpdateStages::Failed, error);
        } else {
            state.failure = UpdateFailureStages::None;
            change(UpdateStages::Ready, QStringLiteral(u"更新已下载并校验，安装需要你确认重启。"));
        }
    });
    // Started after the connection above, so the finished signal cannot be missed. The lambda
    // captures copies, taken here on the service's thread.
    watcher->setFuture(QtConcurrent::run(
        &workers_, counted(runningTasks_, [path = downloadedPath_, size = packageSize_,
                                           sha256 = packageSha256_, version = state.version,
                                           build = packageBuild_, id = packageInstallationId_,
                                           source = testSource(), trust = configuration_.trust,
                                           publisher = configuration_.publisher] {
            return verifyPackage(path, size, sha256, version, build, id, source, trust, publisher);
        })));
}

// A refusal calls done at once with its reason. Otherwise done waits in preparationDone_ until the
// worker has finished, and an empty text then means success.
void UpdateService::prepareInstaller(const QString& applicationPath,
                                     std::function<void(QString)> done) {
    if (busy) {
        done(QStringLiteral(u"正在处理更新，请稍后再试。"));
        return;
    }
    // A failed preparation for one application path may be repeated for that same path without a
    // new download; a request for a different path is refused in that state.
    const bool eligible =
        productionEnabled() &&
        (state.stage == UpdateStages::Ready ||
         (state.stage == UpdateStages::Failed &&
          state.failure == UpdateFailureStages::Preparation && !preparedFor_.isEmpty() &&
          preparedFor_ == applicationPath));
    if (!eligible) {
        done(onlyReleaseText);
        return;
    }
    // Unlike verifyDownloaded(), this does not wait for a leftover task but asks the caller to try
    // again.
    if (runningTasks_.load() > 0) {
        done(QStringLiteral(u"上一次校验尚未结束，请稍后重试。"));
        return;
    }
    preparedFor_ = applicationPath;
    cancel();
    const quint64 generation = generation_;
    busy = true;
    state.failure = UpdateFailureStages::None;
    // Stored after cancel(), so the cancellation of earlier work cannot reach the new caller.
    preparationDone_ = std::move(done);
    auto* watcher = new QFutureWatcher<PreparationResult>(this);
    change(UpdateStages::Verifying, QStringLiteral(u"正在准备安装并重新校验更新包…"));
    if (generation_ != generation) {
        watcher->deleteLater();
        return;
    }
    connect(watcher, &QFutureWatcher<PreparationResult>::finished, this,
            [this, watcher, generation] {
                watcher->deleteLater();
                if (generation_ != generation)
                    return;
                PreparationResult result = watcher->result();
                // The result holds the lock too: only the service keeps it.
                watcher->setFuture(QFuture<PreparationResult>());
                // Taken out of the member before change() or fail() runs, so nothing that happens
                // during those calls can answer the same caller a second time.
                std::function<void(QString)> done = std::move(preparationDone_);
                preparationDone_ = nullptr;
                if (result.error.isEmpty()) {
                    // Set before Ready is announced, because installerCommand() needs the lock as
                    // soon as that stage is visible.
                    prepared_ = std::move(result.installer);
                    busy = false;
                    change(UpdateStages::Ready, QStringLiteral(u"更新已校验，等待确认重启。"));
                    if (generation_ == generation && done)
                        done(QString());
                } else {
                    fail(UpdateFailureStages::Preparation, result.error);
                    if (generation_ == generation && done)
                        done(result.error);
                }
            });
    PreparationInput input;
    input.configuration = configuration_;
    input.downloadedPath = downloadedPath_;
    input.sha256 = packageSha256_;
    input.size = packageSize_;
    input.version = state.version;
    input.build = packageBuild_;
    input.installationId = packageInstallationId_;
    input.applicationPath = applicationPath;
    input.processId = QCoreApplication::applicationPid();
    watcher->setFuture(
        QtConcurrent::run(&workers_, counted(runningTasks_, [input] { return prepare(input); })));
}

// Writes program and arguments only when it returns true. All three pointers must be valid, as
// they are written without a test.
bool UpdateService::installerCommand(const QString& applicationPath, QString* program,
                                     QList<QString>* arguments, QString* error) const {
    if (state.stage != UpdateStages::Ready || !productionEnabled() || !prepared_.lock ||
        applicationPath != prepared_.applicationPath) {
        *error = onlyReleaseText;
        return false;
    }
    // Linux cannot keep writers out of the kept copy: start it only while its name still
    // names the file that was verified, unchanged.
    if (!installerLockIntact(prepared_.lock, prepared_.program)) {
        *error = lockFailedText;
        return false;
    }
    // The installation may have changed since the preparation, for example by another version
    // becoming active, so its records are compared once more.
    if (installedRootForApplication(applicationPath, configuration_.identity, error).isEmpty())
        return false;
    *program = prepared_.program;
    *arguments = prepared_.arguments;
    return true;
}

} // namespace sorvani::application
