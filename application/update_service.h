#pragma once

#include "application/runtime_identity.h"
#include "platform/store_update.h"

#include <QByteArray>
#include <QDate>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QUrl>
#include <QVersionNumber>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;

namespace sorvani::application {

// Stages and failure steps travel as plain ints: the progress window mode and the controller
// write stages the service never does (8 to 13), and stored or passed values outside the named
// ones must stay representable.
using UpdateStage = int;
using UpdateFailureStage = int;

namespace UpdateStages {
inline constexpr UpdateStage Idle = 0; // also: no update road for this build, reason in message
inline constexpr UpdateStage Checking = 1;
inline constexpr UpdateStage UpToDate = 2;
inline constexpr UpdateStage Available = 3;
inline constexpr UpdateStage Downloading = 4;
inline constexpr UpdateStage Verifying = 5; // verifying the download or preparing the installer
inline constexpr UpdateStage Ready = 6;
inline constexpr UpdateStage Failed = 7;
inline constexpr UpdateStage PreparingInstallation = 8;
inline constexpr UpdateStage Installing = 9;
inline constexpr UpdateStage StartingNewVersion = 10;
inline constexpr UpdateStage Succeeded = 11;
inline constexpr UpdateStage PreviousVersionKept = 12;
inline constexpr UpdateStage NewVersionDidNotOpen = 13;
inline constexpr UpdateStage StoreInstalled = 14;
} // namespace UpdateStages

namespace UpdateFailureStages {
inline constexpr UpdateFailureStage None = 0;
inline constexpr UpdateFailureStage Check = 1;
inline constexpr UpdateFailureStage Download = 2;
inline constexpr UpdateFailureStage Verification = 3;
inline constexpr UpdateFailureStage Preparation = 4;
} // namespace UpdateFailureStages

// One snapshot of the updater, as every window and the tray render it.
struct UpdateState {
    UpdateStage stage = UpdateStages::Idle;
    QString version;
    QString notes;   // plain text, at most 16000 characters
    QString message; // user-facing text of the current stage; may be empty
    qint64 receivedBytes = 0;
    qint64 totalBytes = 0; // -1 while the transfer knows no total
    QDate releaseDate;     // invalid when there is none
    UpdateFailureStage failure = UpdateFailureStages::None; // meaningful in stage 7
    int progress = -1; // percent of an installation that reports one, else -1
    int reserved = 0;  // every writer sets 0; compared like every other field
    bool store = false;

    bool operator==(const UpdateState&) const = default;
};

// How installers are trusted: 0 refuses every installer (the Store distribution requires it),
// 1 official integrity, 2 a pinned publisher key.
using UpdateTrustMode = int;
namespace UpdateTrustModes {
inline constexpr UpdateTrustMode None = 0;
inline constexpr UpdateTrustMode OfficialIntegrity = 1;
inline constexpr UpdateTrustMode PinnedPublisher = 2;
} // namespace UpdateTrustModes

struct UpdateConfiguration {
    RuntimeIdentity identity;
    QUrl feed;
    QByteArray publisher; // pinned key digest as hexadecimal text, trust mode 2 only
    QString testSourceDirectory; // development and test builds only
    UpdateTrustMode trust = UpdateTrustModes::None;
    bool microsoftStore = false;
};

UpdateConfiguration productionUpdateConfiguration();

// What a manifest must be checked against, and the offer a valid one makes.
struct ManifestContext {
    RuntimeIdentity identity;
    QUrl feed;
    std::function<bool(const QUrl&)> safeSource;
};

struct ManifestOffer {
    QString version;
    QVersionNumber versionNumber;
    QVersionNumber currentVersionNumber; // the running version, parsed by the same rules
    QString notes;
    QDate releaseDate;
    QUrl url; // resolved against the feed
    QByteArray sha256; // lower case
    qint64 size = 0;
    int build = 0;
    QString installationId;
};

inline constexpr qint64 manifestSizeLimit = 65536;
inline constexpr qint64 installerSizeLimit = 268435456;
inline constexpr int notesLengthLimit = 16000;
inline constexpr int versionLengthLimit = 64;

// Every rule a manifest must pass before anything is downloaded; nothing when one fails.
std::optional<ManifestOffer> validateManifest(const QByteArray& bytes,
                                              const ManifestContext& context);

enum class UpdateOrdering { NotNewer, Newer, Inconsistent };
// Version and build must move in the same direction; an equal version with a higher build is
// newer.
UpdateOrdering orderUpdate(const QVersionNumber& offered, int offeredBuild,
                           const QVersionNumber& current, int currentBuild);

bool versionValue(const QString& text, RuntimeIdentity::Environment environment,
                  QVersionNumber* result);
bool hashValue(const QByteArray& bytes);

// The installation root of the active installed version that applicationPath is, canonical; empty
// with a message in error otherwise.
QString installedRootForApplication(const QString& applicationPath, const RuntimeIdentity& identity,
                                    QString* error = nullptr);

// The package check of the download and of the installer preparation: size, digest, then (not
// for a local test source) trust and identity. Empty when the file passes; safe on any thread.
QString verifyPackage(const QString& path, qint64 size, const QByteArray& sha256,
                      const QString& version, int build, const QString& installationId,
                      bool testMode, UpdateTrustMode trust, const QByteArray& publisher);

// Whether path lies strictly below root, both resolved to existing canonical paths and compared
// exactly (letter case counts).
bool strictChild(const QString& path, const QString& root);

// The service's gates as pure functions of a configuration and the compiled build facts.
bool productionUpdatesEnabled(const UpdateConfiguration& configuration);
bool storeUpdatesEnabled(const UpdateConfiguration& configuration);
bool testUpdateSource(const UpdateConfiguration& configuration);
bool safeUpdateSource(const UpdateConfiguration& configuration, const QUrl& url);

// Keeps the program current: reads the manifest, downloads and verifies the installer, or asks
// the Store. Reports only through onStateChanged; lives on the GUI thread.
class UpdateService : public QObject {
    Q_OBJECT

public:
    using StorePoller = std::function<std::optional<platform::StoreUpdateOutcome>(int&)>;
    using StoreUpdaterFactory = std::function<StorePoller(unsigned long long, int)>;

    struct PreparedInstaller {
        QString program;
        QStringList arguments;
        QString applicationPath;
        std::shared_ptr<void> lock;
    };

    UpdateService(UpdateConfiguration configuration, QObject* parent = nullptr,
                  StoreUpdaterFactory storeUpdater = {});
    ~UpdateService() override;

    std::function<void(const UpdateState&)> onStateChanged;

private:
    UpdateConfiguration configuration_;

public:
    UpdateState state; // written only by the service
    bool busy = false; // written only by the service

    bool updatesEnabled() const;
    bool productionEnabled() const;
    bool storeEnabled() const;
    bool testSource() const;
    bool safeSource(const QUrl& url) const;

    void check(bool autoDownload);
    void retry();
    void cancel();
    void download();
    void prepareInstaller(const QString& applicationPath, std::function<void(QString)> done);
    bool installerCommand(const QString& applicationPath, QString* program,
                          QList<QString>* arguments, QString* error) const;
    bool installStoreUpdate(unsigned long long windowId);

    // The built-in Store poller factory over the Store library beside the program.
    static StorePoller nativeStoreUpdate(unsigned long long windowId, int build);

private:
    // Benchmarks and tests drive the transfer routine and the worker thread directly.
    friend struct UpdateServiceProbe;

    using FetchDone = std::function<void(QString path, QString error)>;

    void change(UpdateStage stage, const QString& message);
    void fail(UpdateFailureStage failure, const QString& message);
    void resetForCheck();
    void fetch(const QUrl& url, qint64 limit, const QString& targetPath, FetchDone done);
    void manifestStep(const QString& path, const QString& error, quint64 generation,
                      bool autoDownload);
    void verifyDownloaded(quint64 generation);
    void runStoreUpdate(unsigned long long windowId);

    QNetworkAccessManager network_;
    QPointer<QNetworkReply> reply_;
    QTemporaryDir staging_;
    QThreadPool workers_;
    // Tasks on workers_ whose body has not returned; cancelled ones count until they end.
    std::atomic<int> runningTasks_{0};
    QUrl packageUrl_;
    QByteArray packageSha256_;
    qint64 packageSize_ = 0;
    int packageBuild_ = 0;
    QString packageInstallationId_;
    QString downloadedPath_;
    QString preparedFor_;
    quint64 generation_ = 0;
    bool storeRunning_ = false;
    StoreUpdaterFactory storeUpdater_;
    PreparedInstaller prepared_;
    // The caller of a running preparation, answered once also when the preparation is cancelled.
    std::function<void(QString)> preparationDone_;
};

} // namespace sorvani::application
