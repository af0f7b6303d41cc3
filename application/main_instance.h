#pragma once

// The single-instance protocol: the command message a start builds from its command line, the
// local server of the running instance and the client of every later start.

#include "application/runtime_identity.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QApplication;
class QLocalServer;
class QLocalSocket;

namespace sorvani::application {

/// The whole message, line feed included, both when sending and when receiving.
inline constexpr qint64 maximumCommandBytes = 262144;
/// Time a running instance gives one connection before it closes it.
inline constexpr int connectionLifetimeMs = 5000;

/// The identity's instance-server prefix and the first 20 hexadecimal digits of the SHA-256 of
/// the data directory as `dataDirectory()` spells it.
QString instanceServerName(const RuntimeIdentity& identity);
/// Where the server of `serverName` listens: a bare name would land in the temporary folder,
/// which the two sides need not agree on.
QString instanceSocketPath(const QString& serverName);

/// The command message of a start: the files (absolute, against `currentDirectory`) and the
/// six flags found among `arguments` (without the program path). Pending-update starts send no
/// files.
QJsonObject commandMessage(const QStringList& arguments, const QString& currentDirectory,
                           bool pendingUpdate);
/// Compact JSON and one line feed.
QByteArray serializedCommand(const QJsonObject& message);

/// The files a received message asks to import: entries that are no string, empty or relative
/// are dropped, since a relative path would resolve against the receiver's working folder.
QStringList commandFiles(const QJsonObject& message);

/// What a command message can ask of the running instance.
struct CommandTarget {
    std::function<void(const QStringList&)> importFiles;
    std::function<void()> retryUpdate;
    std::function<void(const QString&)> capture;
    std::function<void()> showSettings;
    std::function<void()> showMenu;
};

/// Carries out one message; `own` is true for the instance's own command line, which opens the
/// menu only when asked to.
void dispatchCommand(const QJsonObject& message, bool own, const CommandTarget& target);

/// The running instance's side: answers every complete command line with the acceptance reply
/// and hands the message on.
class InstanceServer : public QObject {
    Q_OBJECT
public:
    explicit InstanceServer(QObject* parent = nullptr);
    ~InstanceServer() override;

    /// Listens on `socketPath`, restricted to the current user. A socket file left there is
    /// removed first: call this only while holding the instance lock.
    bool listen(const QString& socketPath, QString* error = nullptr);

    /// Whether messages are accepted yet; until it answers true they are dropped unanswered.
    std::function<bool()> accepting;
    /// Receives each accepted message, after the reply has been sent, on a later event-loop
    /// turn. Nothing is handed on once `context` is gone.
    std::function<void(const QJsonObject&)> onCommand;
    void setContext(QObject* context);

private:
    void acceptConnections();
    void receive(QLocalSocket* socket);

    std::unique_ptr<QLocalServer> server;
    QPointer<QObject> context;
};

/// A later start's side: sends `message` to the server at `socketPath` and waits for the
/// acceptance. True only when the running instance accepted it.
bool forwardCommand(const QString& socketPath, const QByteArray& message);

/// The GUI program after the console and special modes: the single-instance protocol and the
/// start-up sequence. Returns the process exit code.
/// What a pending-update start holds: the start-up event to set and the installer to watch.
struct PendingUpdateStart {
    std::shared_ptr<void> startupEvent;
    std::shared_ptr<void> installer;
};

int runInstance(QApplication& application, const RuntimeIdentity& identity,
                const QElapsedTimer& startClock, const QStringList& arguments, bool pendingUpdate,
                const PendingUpdateStart* pending = nullptr);

} // namespace sorvani::application
