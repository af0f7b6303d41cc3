/*
 * Turns a start's command line into one JSON line, carries it over a local socket to the instance
 * already running and acts on it there. forwardCommand() sends the line and blocks for the reply,
 * while InstanceServer parses it, replies, closes the connection and queues onCommand, which
 * runInstance() points at dispatchCommand(). A connection carries one command, and a refusal is
 * shown by closing without a reply. Both sides derive the socket path from the data directory, so
 * they meet only when they spell that directory alike.
 */
#include "application/main_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

namespace sorvani::application {

namespace {

// The line feed belongs to the protocol: forwardCommand() waits for a whole line and would report
// failure without it.
const QByteArray acceptedReply = QByteArrayLiteral("{\"accepted\":true}\n");

// An attempt that uses up its 200 ms and the 50 ms pause takes 250 ms, so such attempts start at
// 0, 250 and so on up to 1750 ms, eight in all; a ninth at 2000 ms falls outside the window.
constexpr int connectWindowMs = 1999;
constexpr int connectAttemptMs = 200;
constexpr int connectPauseMs = 50;
constexpr int writeWaitMs = 2000;
constexpr int replyWaitMs = 3000;

struct Flag {
    const char* option;
    const char* key;
};

// The keys must match the literals dispatchCommand() looks up, since a key it cannot find reads as
// false.
constexpr Flag flags[] = {
    {"--capture", "capture"},
    {"--settings", "settings"},
    {"--menu", "menu"},
    {"--pin-files", "pinFiles"},
    {"--login-startup", "loginStartup"},
    {"--retry-update", "retryUpdate"},
};

bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

} // namespace

QString instanceServerName(const RuntimeIdentity& identity) {
    const QByteArray digest =
        QCryptographicHash::hash(identity.dataDirectory().toUtf8(), QCryptographicHash::Sha256)
            .toHex();
    return identity.instanceServerPrefix() + QString::fromLatin1(digest.left(20));
}

QString instanceSocketPath(const QString& serverName) {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QLatin1Char('/') +
           serverName;
}

// With `/home/u/pics` as the current directory, `a.png ../b.png --menu` gives the files
// `/home/u/pics/a.png` and `/home/u/b.png` and a true `menu`. The other five flags are still
// written, as false, and an unknown `--` option is dropped.
QJsonObject commandMessage(const QStringList& arguments, const QString& currentDirectory,
                           bool pendingUpdate) {
    QJsonArray files;
    if (!pendingUpdate) {
        const QDir base(currentDirectory);
        for (const QString& argument : arguments) {
            if (!argument.startsWith(QLatin1String("--")))
                files.append(QDir::cleanPath(base.absoluteFilePath(argument)));
        }
    }
    QJsonObject message;
    message.insert(QStringLiteral("files"), files);
    for (const Flag& flag : flags)
        message.insert(QLatin1String(flag.key), arguments.contains(QLatin1String(flag.option)));
    return message;
}

QByteArray serializedCommand(const QJsonObject& message) {
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

QStringList commandFiles(const QJsonObject& message) {
    QStringList files;
    const QJsonArray entries = message.value(QStringLiteral("files")).toArray();
    for (const QJsonValue& entry : entries) {
        const QString path = entry.toString();
        if (entry.isString() && !path.isEmpty() && QDir::isAbsolutePath(path))
            files.append(path);
    }
    return files;
}

// Files win over every flag, then retryUpdate, capture, settings and menu follow in that order,
// one action per message. A later start without files or flags opens the menu, unless pinFiles or
// loginStartup ends the dispatch first.
void dispatchCommand(const QJsonObject& message, bool own, const CommandTarget& target) {
    const QStringList files = commandFiles(message);
    if (!files.isEmpty()) {
        target.importFiles(files);
        return;
    }
    const auto flag = [&](const char* key) {
        return message.value(QLatin1String(key)).toBool(false);
    };
    if (flag("pinFiles") || flag("loginStartup"))
        return;
    if (flag("retryUpdate"))
        target.retryUpdate();
    else if (flag("capture"))
        target.capture(QStringLiteral("system"));
    else if (flag("settings"))
        target.showSettings();
    else if (!own || flag("menu"))
        target.showMenu();
}

InstanceServer::InstanceServer(QObject* parent)
    : QObject(parent)
    , server(std::make_unique<QLocalServer>()) {
    // Socket options take effect when listening begins, so they have to be set before listen().
    server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server.get(), &QLocalServer::newConnection, this, &InstanceServer::acceptConnections);
}

InstanceServer::~InstanceServer() {
    server->close();
}

bool InstanceServer::listen(const QString& socketPath, QString* error) {
    // A crashed instance leaves its socket file behind; the lock proves nobody listens there.
    QLocalServer::removeServer(socketPath);
    if (server->listen(socketPath))
        return true;
    return fail(error, server->errorString());
}

void InstanceServer::setContext(QObject* object) {
    context = object;
}

void InstanceServer::acceptConnections() {
    // One newConnection signal can stand for several queued connections, hence the loop.
    while (QLocalSocket* socket = server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { receive(socket); });
        // The socket is the timer's context, so a connection that already ended is not touched.
        QTimer::singleShot(connectionLifetimeMs, Qt::PreciseTimer, socket,
                           [socket] { socket->disconnectFromServer(); });
        // Bytes that came in before readyRead was connected raise no further signal by themselves.
        if (socket->bytesAvailable() > 0)
            receive(socket);
    }
}

void InstanceServer::receive(QLocalSocket* socket) {
    // After the reply the socket is closing, so a second line on the same connection is ignored.
    if (socket->state() != QLocalSocket::ConnectedState)
        return;
    if (socket->bytesAvailable() > maximumCommandBytes) {
        socket->disconnectFromServer();
        return;
    }
    // A partial line waits for the next readyRead; the lifetime timer ends a connection whose line
    // feed does not come.
    if (!socket->canReadLine())
        return;
    const QByteArray line = socket->readLine();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    const bool handled = parseError.error == QJsonParseError::NoError && document.isObject() &&
                         context && accepting && accepting();
    if (handled) {
        // Reply first, so a slow command cannot run the sender out of time.
        socket->write(acceptedReply);
        socket->flush();
    }
    // Closing waits for unsent reply bytes, and deletion is deferred, so the socket outlives this
    // call.
    socket->disconnectFromServer();
    if (!handled)
        return;
    const QJsonObject message = document.object();
    // The context cancels the call if it dies before that turn; the QPointer covers the server
    // going first.
    QTimer::singleShot(0, context.data(), [self = QPointer<InstanceServer>(this), message] {
        if (self && self->onCommand)
            self->onCommand(message);
    });
}

bool forwardCommand(const QString& socketPath, const QByteArray& message) {
    QLocalSocket socket;
    QElapsedTimer clock;
    clock.start();
    bool connected = false;
    while (clock.elapsed() <= connectWindowMs) {
        // Clears what a failed attempt left, since connecting needs an unconnected socket.
        socket.abort();
        socket.connectToServer(socketPath, QIODevice::ReadWrite);
        if (socket.waitForConnected(connectAttemptMs)) {
            connected = true;
            break;
        }
        QThread::msleep(connectPauseMs);
    }
    if (!connected)
        return false;
    if (socket.write(message) != message.size())
        return false;
    QDeadlineTimer written(writeWaitMs);
    // One deadline spans all rounds, so a slow trickle of writes cannot extend the 2000 ms.
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(int(written.remainingTime())))
            return false;
    }
    // The reply may arrive in pieces: keep reading until a whole line is there or time is up.
    QDeadlineTimer replied(replyWaitMs);
    while (!socket.canReadLine() && !replied.hasExpired()) {
        if (!socket.waitForReadyRead(int(replied.remainingTime())))
            break;
    }
    // The server closes right after replying, so the wait can fail although the full line is
    // already buffered.
    if (!socket.canReadLine())
        return false;
    const QJsonDocument reply = QJsonDocument::fromJson(socket.readLine());
    return reply.isObject() && reply.object().value(QStringLiteral("accepted")).toBool(false);
}

} // namespace sorvani::application
