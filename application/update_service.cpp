/*
 * Checks a feed for a newer build and fetches files into a staging folder, reporting each step
 * through one state object and the onStateChanged callback. The configuration and the compiled
 * build together decide which road is open: the production server, a local test folder, the Store
 * updater or none. A check runs through fetch() and manifestStep(), which may go straight on to
 * the download. Asynchronous steps remember the generation number they started with, and cancel()
 * raises it, so late answers from abandoned work are dropped. Listeners are called synchronously
 * and may call back into the service.
 */
#include "application/update_service.h"

#include "platform/update_build.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

namespace sorvani::application {

namespace {

// Bytes moved per step, which bounds the buffer of one read however large the file is.
constexpr qint64 transferChunk = 65536;
// Counts time without any data, not the length of the whole transfer, so a slow but steady
// download goes on.
constexpr int transferTimeoutMs = 30000;
// Used both to build the feed address and to check it, so the two cannot drift apart.
const QString feedPath = QStringLiteral("/updates/windows/stable/x64.json");

const QString sourceUnavailableText = QStringLiteral(u"更新来源或暂存目录不可用。");
const QString sizeLimitText = QStringLiteral(u"更新文件超过大小限制。");
const QString stagingFailedText = QStringLiteral(u"更新文件暂存失败。");
const QString networkFailedText = QStringLiteral(u"网络请求失败，当前版本仍可正常使用。");

// The staging folder lives in the cache, not in /tmp: installers reach 256 MiB and /tmp may be
// held in memory.
QString stagingTemplate() {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    // mkpath() also succeeds for a folder that already exists, so this stops at real failures.
    if (cache.isEmpty() || !QDir().mkpath(cache))
        return QString();
    return QDir(cache).filePath(QStringLiteral("update-XXXXXX"));
}

// Makes an address without a port equal to one that states 443.
int portOr443(const QUrl& url) {
    return url.port(443);
}

// Qt 6.4 commits a save file whose last flush failed: flush first and refuse what did not land.
bool commitSaveFile(QSaveFile& file) {
    if (!file.flush()) {
        // After cancelWriting(), commit() discards the temporary file instead of renaming it, so
        // the target path stays as it was.
        file.cancelWriting();
        file.commit();
        return false;
    }
    return file.commit();
}

RuntimeIdentity::Environment compiledEnvironment(const platform::UpdateBuild& build) {
    return RuntimeIdentity::Environment(build.environment);
}

} // namespace

// Canonical paths resolve symbolic links and ".." parts, so a link inside the root that leads
// outside does not count as a child. Both paths must exist, because a missing one has an empty
// canonical path. The root is not a child of itself.
bool strictChild(const QString& path, const QString& root) {
    const QString canonicalPath = QFileInfo(path).canonicalFilePath();
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalPath.isEmpty() || canonicalRoot.isEmpty())
        return false;
    // The closing slash keeps siblings apart: under /a/src, the file /a/src/f passes and /a/src2/f
    // does not. The root "/" already ends in one.
    const QString prefix = canonicalRoot.endsWith(QLatin1Char('/'))
                               ? canonicalRoot
                               : canonicalRoot + QLatin1Char('/');
    return canonicalPath.size() > prefix.size() && canonicalPath.startsWith(prefix);
}

// Tests the configuration against the compiled build, so a configuration alone cannot turn
// production updates on in a development build.
bool productionUpdatesEnabled(const UpdateConfiguration& configuration) {
    const platform::UpdateBuild build = platform::compiledUpdateBuild();
    const RuntimeIdentity& identity = configuration.identity;
    if (build.microsoftStore || identity.distribution == RuntimeIdentity::MicrosoftStore)
        return false;
    if (compiledEnvironment(build) != RuntimeIdentity::Release ||
        !configuration.testSourceDirectory.isEmpty() ||
        identity.environment != RuntimeIdentity::Release ||
        identity.buildNumber != build.buildNumber)
        return false;
    // An empty host names no server: there is nothing to compare the feed with.
    if (build.downloadHost.isEmpty())
        return false;
    const QUrl& feed = configuration.feed;
    // Compared part by part rather than as one string, so the host's letter case and a stated port
    // 443 make no difference, while a query, a fragment or user info is refused.
    if (!feed.isValid() || feed.scheme() != QLatin1String("https") ||
        feed.host().compare(build.downloadHost, Qt::CaseInsensitive) != 0 ||
        portOr443(feed) != 443 || !feed.userInfo().isEmpty() || feed.hasFragment() ||
        feed.hasQuery() || feed.path(QUrl::FullyDecoded) != feedPath)
        return false;
    if (configuration.trust == UpdateTrustModes::OfficialIntegrity)
        return true;
    // A pinned publisher also needs a value that hashValue() accepts; trust mode None enables
    // nothing.
    return configuration.trust == UpdateTrustModes::PinnedPublisher &&
           hashValue(configuration.publisher);
}

// Cannot be true together with productionUpdatesEnabled(), which refuses a Store build. A test
// folder or any trust mode other than None also rules it out.
bool storeUpdatesEnabled(const UpdateConfiguration& configuration) {
    const platform::UpdateBuild build = platform::compiledUpdateBuild();
    const RuntimeIdentity& identity = configuration.identity;
    return configuration.microsoftStore && build.microsoftStore &&
           compiledEnvironment(build) == RuntimeIdentity::Release &&
           identity.environment == RuntimeIdentity::Release &&
           identity.distribution == RuntimeIdentity::MicrosoftStore &&
           identity.buildNumber == build.buildNumber &&
           configuration.testSourceDirectory.isEmpty() &&
           configuration.trust == UpdateTrustModes::None;
}

// The compiled build, the configured identity and Qt's test mode must all agree, so a release
// build never reads updates from a local folder, whatever its configuration says.
bool testUpdateSource(const UpdateConfiguration& configuration) {
    const platform::UpdateBuild build = platform::compiledUpdateBuild();
    if (compiledEnvironment(build) == RuntimeIdentity::Release ||
        configuration.identity.environment == RuntimeIdentity::Release ||
        !QStandardPaths::isTestModeEnabled())
        return false;
    const QString& directory = configuration.testSourceDirectory;
    // A relative path is refused because its meaning would change with the working folder.
    return QDir::isAbsolutePath(directory) && QFileInfo(directory).isDir() &&
           configuration.feed.isLocalFile();
}

// The configuration picks the rule, not the address: with a test source even a proper https
// address is refused, and without one a local file is.
bool safeUpdateSource(const UpdateConfiguration& configuration, const QUrl& url) {
    if (testUpdateSource(configuration))
        return url.isLocalFile() &&
               strictChild(url.toLocalFile(), configuration.testSourceDirectory);
    if (!productionUpdatesEnabled(configuration))
        return false;
    const QUrl& feed = configuration.feed;
    if (!url.isValid() || url.scheme() != QLatin1String("https") || !url.userInfo().isEmpty() ||
        url.hasFragment() || url.hasQuery() || url.scheme() != feed.scheme() ||
        url.host().compare(feed.host(), Qt::CaseInsensitive) != 0 ||
        portOr443(url) != portOr443(feed))
        return false;
    // The feed's .json path would fail the installer rules below, so it is let through first.
    if (url == feed)
        return true;
    // Decoded first, so that an encoded ".." or backslash is seen for what it is.
    // /releases/windows/1.2.0/setup.exe passes and /releases/windows/../setup.exe fails, while a
    // name such as a..b.exe passes because its dots are not a whole path part.
    const QString path = url.path(QUrl::FullyDecoded);
    if (!path.startsWith(QLatin1String("/releases/windows/")) ||
        !path.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive) ||
        path.contains(QLatin1Char('\\')))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    return !parts.contains(QLatin1String(".."));
}

UpdateConfiguration productionUpdateConfiguration() {
    const platform::UpdateBuild build = platform::compiledUpdateBuild();
    UpdateConfiguration configuration;
    configuration.identity = compiledRuntimeIdentity();
    // With an empty host this makes an address that productionUpdatesEnabled() refuses, so no
    // separate check is needed here.
    configuration.feed =
        QUrl(QStringLiteral("https://") + build.downloadHost + feedPath, QUrl::TolerantMode);
    // An unknown name becomes None, so a misspelt mode turns production updates off instead of
    // relaxing the trust check.
    configuration.trust = build.trustModeName == QLatin1String("official-integrity")
                              ? UpdateTrustModes::OfficialIntegrity
                          : build.trustModeName == QLatin1String("pinned-publisher")
                              ? UpdateTrustModes::PinnedPublisher
                              : UpdateTrustModes::None;
    configuration.microsoftStore = build.microsoftStore;
    return configuration;
}

UpdateService::UpdateService(UpdateConfiguration configuration, QObject* parent,
                             StoreUpdaterFactory storeUpdater)
    : QObject(parent), configuration_(std::move(configuration)), network_(),
      staging_(stagingTemplate()),
      storeUpdater_(storeUpdater ? std::move(storeUpdater) : StoreUpdaterFactory(nativeStoreUpdate)) {
    // With one thread, background jobs never overlap.
    workers_.setMaxThreadCount(1);
    // Redirects end the transfer with their 3xx status; the service follows none.
    network_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    network_.setTransferTimeout(transferTimeoutMs);
}

UpdateService::~UpdateService() {
    // Nobody is answered from a destructor.
    preparationDone_ = nullptr;
    cancel();
    // Waits after cancel(), so that no background job is still running when the members are
    // destroyed.
    workers_.waitForDone();
}

bool UpdateService::updatesEnabled() const {
    return productionEnabled();
}

bool UpdateService::productionEnabled() const {
    return productionUpdatesEnabled(configuration_);
}

bool UpdateService::storeEnabled() const {
    return storeUpdatesEnabled(configuration_);
}

bool UpdateService::testSource() const {
    return testUpdateSource(configuration_);
}

bool UpdateService::safeSource(const QUrl& url) const {
    return safeUpdateSource(configuration_, url);
}

// The listener may call cancel() or start other work from inside this call. Code that goes on
// afterwards therefore has to compare the generation again, as check() and manifestStep() do.
void UpdateService::change(UpdateStage stage, const QString& message) {
    state.stage = stage;
    state.message = message;
    if (onStateChanged)
        onStateChanged(state);
}

// busy is cleared and the failure stored before the listener hears of it, so it can call retry()
// at once and retry() knows which step to repeat.
void UpdateService::fail(UpdateFailureStage failure, const QString& message) {
    busy = false;
    state.failure = failure;
    change(UpdateStages::Failed, message);
}

// Abandons the current work without touching the state or telling onStateChanged; the caller sets
// the next stage. Calling it while idle just raises the generation and drops a prepared installer.
void UpdateService::cancel() {
    ++generation_;
    busy = false;
    prepared_ = PreparedInstaller();
    if (preparationDone_) {
        // The caller waits for an answer: give it once, on the next turn.
        QTimer::singleShot(0, this, [done = std::move(preparationDone_)] {
            done(QStringLiteral(u"已取消更新。"));
        });
        // A moved-from function may still hold something; clearing it keeps the next cancel() from
        // answering again.
        preparationDone_ = nullptr;
    }
    if (reply_) {
        QNetworkReply* reply = reply_;
        // Cleared before abort(), because the finished handler may run inside that call and looks
        // at this member.
        reply_.clear();
        // abort() may report the end at once; the moved generation makes that report harmless.
        reply->abort();
        reply->deleteLater();
    }
}

// Drops the whole earlier offer, so its address, hash or size cannot mix with a new one. Listeners
// are not told; the next change() does that.
void UpdateService::resetForCheck() {
    state = UpdateState();
    packageUrl_.clear();
    packageSha256_.clear();
    packageInstallationId_.clear();
    downloadedPath_.clear();
    preparedFor_.clear();
    packageSize_ = 0;
    packageBuild_ = 0;
}

void UpdateService::check(bool autoDownload) {
    // A request made while work is running is ignored, not queued.
    if (busy || storeRunning_)
        return;
    if (storeEnabled()) {
        runStoreUpdate(0);
        return;
    }
    cancel();
    resetForCheck();
    // Read after cancel(), which has just raised it; taken earlier, the number would already be
    // stale and the answer would be dropped.
    const quint64 generation = generation_;
    // Having no source ends in Idle rather than Failed, so retry() has nothing to repeat.
    if (!productionEnabled() && !testSource()) {
        change(UpdateStages::Idle,
               configuration_.identity.environment == RuntimeIdentity::Release
                   ? QStringLiteral(u"发布源尚未配置，当前版本仍可正常使用。")
                   : QStringLiteral(u"开发和测试版本不连接生产更新服务。"));
        return;
    }
    if (!staging_.isValid()) {
        fail(UpdateFailureStages::Check, QStringLiteral(u"无法创建更新暂存目录。"));
        return;
    }
    busy = true;
    change(UpdateStages::Checking, QStringLiteral(u"正在检查更新…"));
    // The listener may have cancelled or restarted from inside change(); this check is then no
    // longer wanted.
    if (generation_ != generation)
        return;
    // The generation in the file name keeps the feeds of successive checks apart in the staging
    // folder.
    fetch(configuration_.feed, manifestSizeLimit,
          staging_.filePath(QStringLiteral("feed-%1.json").arg(generation)),
          [this, generation, autoDownload](const QString& path, const QString& error) {
              manifestStep(path, error, generation, autoDownload);
          });
}

// The second half of a check. fetch() calls it while the generation still matches, and each path
// through it clears busy, either directly or through fail().
void UpdateService::manifestStep(const QString& path, const QString& error, quint64 generation,
                                 bool autoDownload) {
    if (!error.isEmpty()) {
        fail(UpdateFailureStages::Check, error);
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(UpdateFailureStages::Check, QStringLiteral(u"无法读取更新清单。"));
        return;
    }
    // Reads one byte past the limit, so that an oversized file can be told from one of exactly the
    // allowed size.
    const QByteArray bytes = file.read(manifestSizeLimit + 1);
    file.close();
    ManifestContext context;
    context.identity = configuration_.identity;
    context.feed = configuration_.feed;
    // Gives validation the same source rule that fetch() applies before a transfer.
    context.safeSource = [this](const QUrl& url) { return safeSource(url); };
    const std::optional<ManifestOffer> offer = validateManifest(bytes, context);
    if (!offer) {
        fail(UpdateFailureStages::Check, QStringLiteral(u"更新清单校验失败，已拒绝下载。"));
        return;
    }
    const UpdateOrdering ordering =
        orderUpdate(offer->versionNumber, offer->build, offer->currentVersionNumber,
                    configuration_.identity.buildNumber);
    if (ordering == UpdateOrdering::Inconsistent) {
        fail(UpdateFailureStages::Check,
             QStringLiteral(u"更新版本与构建顺序不一致，已拒绝下载。"));
        return;
    }
    // Cleared before either report below, so a listener can start the next step from its callback.
    busy = false;
    if (ordering == UpdateOrdering::NotNewer) {
        change(UpdateStages::UpToDate, QStringLiteral(u"当前已是最新可用版本。"));
        return;
    }
    // The offer is stored in full before Available is announced; a listener that starts the
    // download at once then finds the address, size and hash in place.
    state.version = offer->version;
    state.notes = offer->notes;
    state.releaseDate = offer->releaseDate;
    packageUrl_ = offer->url;
    packageSha256_ = offer->sha256;
    packageSize_ = offer->size;
    packageBuild_ = offer->build;
    packageInstallationId_ = offer->installationId;
    change(UpdateStages::Available, QStringLiteral(u"发现新版本 ") + offer->version);
    // A listener that cancelled during the announcement has moved the generation, and the
    // automatic download stays off.
    if (autoDownload && generation_ == generation)
        download();
}

// Repeats the step that failed instead of starting over, and does nothing unless the stage is
// Failed.
void UpdateService::retry() {
    if (busy || state.stage != UpdateStages::Failed)
        return;
    if (storeEnabled()) {
        check(false);
        return;
    }
    switch (state.failure) {
    case UpdateFailureStages::None:
    case UpdateFailureStages::Check:
        check(false);
        break;
    case UpdateFailureStages::Download:
    case UpdateFailureStages::Verification:
        // The offer from the last manifest is still held, so the feed is not fetched again. The
        // stage is set directly, without a report to listeners.
        state.stage = UpdateStages::Available;
        download();
        break;
    case UpdateFailureStages::Preparation:
        // Uses the remembered argument and an empty callback, so no caller receives the result
        // text of this attempt.
        prepareInstaller(preparedFor_, [](const QString&) {});
        break;
    default:
        break;
    }
}

namespace {

// What the two handlers of one transfer share.
struct NetworkTransfer {
    explicit NetworkTransfer(const QString& path) : file(path) {}
    // If destroyed without a commit, it removes its temporary file, so an abandoned transfer
    // leaves nothing at the target path.
    QSaveFile file;
    qint64 received = 0;
    // The largest total allowed, in bytes; a transfer of exactly this size passes.
    qint64 limit = 0;
    // Empty while all is well. Once it is set, drainReply() reads no further.
    QString error;
    // Set by the finished handler, so that a later readyRead touches nothing.
    bool finished = false;
};

// Moves what the reply holds into the save file, at most one chunk at a time; false once the
// transfer must stop.
bool drainReply(QNetworkReply* reply, NetworkTransfer& transfer) {
    while (transfer.error.isEmpty() && reply->bytesAvailable() > 0) {
        const QByteArray chunk = reply->read(transferChunk);
        if (chunk.isEmpty())
            break;
        // Counted before the write, so the chunk that crosses the limit never reaches the file.
        // With a limit of 100000, a first chunk of 65536 passes and a second full one makes
        // 131072, which stops the transfer.
        transfer.received += chunk.size();
        if (transfer.received > transfer.limit) {
            transfer.error = sizeLimitText;
            return false;
        }
        // A short write, as on a full disk, counts as a failure.
        if (transfer.file.write(chunk) != chunk.size()) {
            transfer.error = stagingFailedText;
            return false;
        }
    }
    return true;
}

// The test source road: the same bounded, chunked copy as a transfer, from a local file.
QString copyLocalSource(const QString& sourcePath, NetworkTransfer& transfer) {
    QFile source(sourcePath);
    // The size is tested before anything is copied, and the running total again in the loop, in
    // case the file grows meanwhile.
    if (!source.open(QIODevice::ReadOnly) || source.size() > transfer.limit)
        return QStringLiteral(u"更新文件无法读取或超过大小限制。");
    qint64 total = 0;
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(transferChunk);
        // An empty read before the end is either an error, which is returned, or a file that
        // became shorter, which just ends the copy.
        if (chunk.isEmpty()) {
            if (source.error() != QFileDevice::NoError)
                return source.errorString();
            break;
        }
        total += chunk.size();
        if (total > transfer.limit || transfer.file.write(chunk) != chunk.size())
            return QStringLiteral(u"更新文件无法暂存。");
    }
    if (!commitSaveFile(transfer.file))
        return QStringLiteral(u"更新文件无法提交到暂存目录。");
    return QString();
}

} // namespace

// Calls done at most once, with either the target path and an empty error or an empty path and a
// text. If the generation has moved on, done is not called at all, so callers must not rely on it
// for cleanup.
void UpdateService::fetch(const QUrl& url, qint64 limit, const QString& targetPath,
                          FetchDone done) {
    const quint64 generation = generation_;
    auto transfer = std::make_shared<NetworkTransfer>(targetPath);
    transfer->limit = limit;
    // The source test comes first, so a refused address opens no file. The answer waits for the
    // next turn, so done does not run inside fetch().
    if (!safeSource(url) || !transfer->file.open(QIODevice::WriteOnly)) {
        QTimer::singleShot(0, this, [this, generation, done = std::move(done)] {
            if (generation_ == generation)
                done(QString(), sourceUnavailableText);
        });
        return;
    }
    if (url.isLocalFile()) {
        // The copy runs in one go on a later turn, so a cancel() before that turn prevents it
        // entirely.
        QTimer::singleShot(0, this, [this, generation, transfer, targetPath,
                                     done = std::move(done), sourcePath = url.toLocalFile()] {
            if (generation_ != generation)
                return;
            const QString error = copyLocalSource(sourcePath, *transfer);
            if (generation_ == generation)
                done(error.isEmpty() ? targetPath : QString(), error);
        });
        return;
    }

    QNetworkRequest request(url);
    request.setTransferTimeout(transferTimeoutMs);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = network_.get(request);
    // Lets cancel() reach the running transfer.
    reply_ = reply;
    // No read buffer limit on the reply: with one, Qt 6.4 left responses undelivered. The size
    // limit bounds what the reply can hold, and every arrival goes straight to disk.
    connect(reply, &QNetworkReply::readyRead, this, [reply, transfer] {
        if (transfer->finished)
            return;
        if (!drainReply(reply, *transfer))
            reply->abort(); // may run the finished handler right here
    });
    connect(reply, &QNetworkReply::downloadProgress, this,
            [this, generation](qint64 received, qint64 total) {
                // The feed is fetched during Checking, so its bytes are not reported as download
                // progress.
                if (generation_ != generation || state.stage != UpdateStages::Downloading)
                    return;
                // Qt gives a total of -1 when the size is unknown, and that value is passed on as
                // it is.
                state.receivedBytes = std::max<qint64>(received, 0);
                state.totalBytes = total;
                if (onStateChanged)
                    onStateChanged(state);
            });
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, transfer, generation, done = std::move(done), targetPath] {
                if (transfer->finished)
                    return;
                transfer->finished = true;
                // Bytes that came with the end may still sit in the reply; without this last pass
                // the file could lack its tail.
                drainReply(reply, *transfer);
                // After a cancel() this member may already point to a newer transfer, which must
                // not be forgotten.
                if (reply_ == reply)
                    reply_.clear();
                reply->deleteLater();
                if (generation_ != generation)
                    return;
                const int status =
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                // An error already noted is kept: passing the size limit also aborts the reply,
                // and the size text says more than the network one. The status test refuses
                // redirects, which are not followed and can arrive without a network error.
                if (transfer->error.isEmpty() &&
                    (reply->error() != QNetworkReply::NoError || status != 200))
                    transfer->error = networkFailedText;
                // Committing comes last, so the target path appears only after a complete response
                // with status 200.
                if (transfer->error.isEmpty() && !commitSaveFile(transfer->file))
                    transfer->error = stagingFailedText;
                const QString error = transfer->error;
                done(error.isEmpty() ? targetPath : QString(), error);
            });
}

} // namespace sorvani::application
