#pragma once

// A loopback HTTP server for the statistics sender: it keeps every request it receives and
// answers each one with the reply its script gives, or holds it unanswered.

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <functional>

namespace sorvani::testing {

struct ReceivedRequest {
    QByteArray method;
    QByteArray path;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// A whole HTTP/1.1 reply that closes its connection.
inline QByteArray httpReply(int status, const QByteArray& body, const QByteArray& headers = {}) {
    return "HTTP/1.1 " + QByteArray::number(status) + " Scripted\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

class StatsTestServer : public QObject {
    Q_OBJECT
public:
    StatsTestServer() {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                    held.removeAll(socket);
                    buffers.remove(socket);
                    socket->deleteLater();
                });
            }
        });
        server.listen(QHostAddress::LocalHost);
    }

    QUrl url() const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/stats/v1/events").arg(server.serverPort()));
    }

    // The reply to a request; an empty reply holds the request unanswered.
    std::function<QByteArray(const ReceivedRequest&)> answer = [](const ReceivedRequest&) {
        return httpReply(500, "{}");
    };
    QList<ReceivedRequest> requests;
    // The connections of held requests, oldest first, for a test that answers by hand.
    QList<QTcpSocket*> held;

private:
    void read(QTcpSocket* socket) {
        QByteArray& buffer = buffers[socket];
        buffer += socket->readAll();
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        ReceivedRequest request;
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        for (qsizetype index = 1; index < lines.size(); ++index) {
            const qsizetype colon = lines[index].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[index].left(colon).trimmed().toLower(),
                                       lines[index].mid(colon + 1).trimmed());
        }
        const qsizetype length = request.headers.value("content-length").toLongLong();
        if (buffer.size() < headerEnd + 4 + length)
            return;
        request.body = buffer.mid(headerEnd + 4, length);
        buffers.remove(socket);
        requests.append(request);
        const QByteArray reply = answer(request);
        if (reply.isEmpty()) {
            held.append(socket);
            return;
        }
        socket->write(reply);
        socket->disconnectFromHost();
    }

    QHash<QTcpSocket*, QByteArray> buffers;
    // Last, so its connections close while everything they report to is still there.
    QTcpServer server;
};

// Answers 200 "accepted" with the posted event id.
inline QByteArray acceptPosted(const ReceivedRequest& request) {
    const QJsonObject answer{{"status", "accepted"}, {"event_id", request.json().value("event_id")}};
    return httpReply(200, QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

} // namespace sorvani::testing
