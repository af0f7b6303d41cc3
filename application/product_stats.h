#pragma once

#include "application/product_stats_rules.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace sorvani::application {

struct RuntimeIdentity;
class StatsStoreWriter;

// The fixed description of the running build that every record carries.
struct StatsDimensions {
    QString platform;
    int osMajor = 0;
    QString appVersion;
    QString packageType;

    // Exactly "platform", "os_major" (an integer), "app_version" and "package_type".
    QJsonObject fields() const;
};

// What the installer recorded about the installation being started.
struct StatsStartupEvidence {
    bool freshInstall = false;
    QString previousVersion;
};

// The statistics endpoint compiled into the build (SORVANI_STATS_HOST); empty when the build
// names no statistics host, and then no statistics object is made.
QUrl compiledProductStatsEndpoint();
// The package type of the direct distribution.
QString compiledProductStatsDirectPackage();
// The dimensions of this build on this machine: platform "linux", the kernel's major version.
StatsDimensions productStatsDimensions(const RuntimeIdentity& identity);
// The installer's evidence from its "active.ini", used only when it names the running version.
StatsStartupEvidence productStatsStartupEvidence(const QString& activeIniPath,
                                                 const QString& formalVersion,
                                                 bool settingsExisted);
// "product-stats-v1.json" in the identity's data directory.
QString productStatsStorePath(const RuntimeIdentity& identity);

// Usage statistics kept in one local JSON file and posted one record at a time to the statistics
// endpoint. GUI thread only; it never reports back and never shows anything: failures are silent.
class ProductStats : public QObject {
    Q_OBJECT
public:
    ProductStats(QString path, StatsDimensions dimensions, QUrl endpoint,
                 std::function<QDateTime()> clock);
    ~ProductStats() override;

    void started(const StatsStartupEvidence& evidence, long long startupMs);
    void operation(const QString& operation, const QString& trigger, const QString& outcome,
                   long long durationMs, const QString& reason);
    void fault(const QString& operation, const QString& errorCode);
    void updateStage(const QString& stage, const QString& result, const QString& targetVersion,
                     const QString& reason);

    // For tests and tools; no part of the program calls them.
    void flush();
    QJsonArray pending() const;
    // The interval the sender's timer is armed with, -1 when it is not running.
    int armedInterval() const;
    // A store write is queued or running.
    bool writesPending() const;
    // The whole-answer time cap, beside the 8 s idle time-out of the transfer.
    int answerTimeLimitMs = 60000;

private:
    QDate day() const;
    // One call's change of a copy of the store, committed once.
    void record(const std::function<void(QJsonObject&, const QJsonObject&, QDate)>& change);
    // Adopts `next` as the store and hands it to the writer; `done` hears whether the file now
    // holds it (or a later store built on it).
    bool commit(QJsonObject next, std::function<void(bool)> done = {});
    void written(quint64 generation, bool ok, const QJsonObject& store);
    void pump();
    void post(const QJsonObject& record);
    void finished(QNetworkReply* reply, const QJsonObject& posted, const QByteArray& body,
                  bool overrun);
    void retryLater();

    QString path;
    StatsDimensions dimensions;
    QUrl endpoint;
    std::function<QDateTime()> clock;
    QJsonObject state;
    QNetworkAccessManager* network = nullptr;
    QTimer* timer = nullptr;
    bool usable = true;
    bool sending = false;
    int retryDelay = 1000;

    // The store as the file last confirmed it, and the generations handed to the writer.
    QJsonObject writtenState;
    quint64 generation = 0;
    std::map<quint64, std::function<void(bool)>> waiting;
    std::unique_ptr<StatsStoreWriter> writer;
};

} // namespace sorvani::application
