#pragma once

// A scripted web server on 127.0.0.1 for tests and benchmarks that talk HTTP.
//
// Https mode plays a proxy and the download host behind it: a client sends CONNECT host:443
// (set QNetworkProxy::setApplicationProxy, or use ScopedServerNetwork), the server answers 200
// and then speaks TLS on that socket with a certificate of the test CA. URLs therefore stay
// "https://<host>/..." on port 443 and the client's name checks run for real.
// PlainHttp mode answers plain requests on its own port: url() gives "http://127.0.0.1:<port>".
//
// The server runs on a thread of its own, so a client blocking its thread cannot stall it and a
// stall the client sees is the script's. Every member may be called from the test's thread.

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <memory>
#include <utility>

namespace sorvani::testing {

struct ScriptedReply {
    int status = 200;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // At least 0: the body is this many bytes of generatedBody's pattern instead (streamed, so a
    // body of hundreds of MiB costs no memory).
    qint64 generatedSize = -1;
    QByteArray location; // sent as a Location header when set
    // At least 0: after this many body bytes the server stops sending and holds the connection.
    qint64 stallAfter = -1;
    // At least 0: after this many body bytes the server closes the connection.
    qint64 closeAfter = -1;
    bool announceLength = true; // send Content-Length (else the body ends with the connection)
};

struct RecordedRequest {
    QByteArray method;
    QByteArray path; // the origin-form target, "/a/b?c"
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
};

enum class ServerCertificate {
    DownloadHost, // the server's host name
    Loopback,     // IP address 127.0.0.1 only
    WrongName,    // a host name that is not the server's
};

class UpdateServer {
public:
    enum class Mode { Https, PlainHttp };

    explicit UpdateServer(Mode mode = Mode::Https,
                          QString host = QStringLiteral("updates.sorvani.test"));
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // Makes the certificates (once per process, with openssl) and listens on a free port.
    bool start(QString* error = nullptr);
    quint16 port() const;
    QString host() const;
    // The URL a client asks for path with.
    QUrl url(const QString& path) const;
    // What the proxy half accepts: an HTTP proxy on 127.0.0.1:port().
    QNetworkProxy proxy() const;

    // Paths without a reply answer 404. A path matches the request target without its query.
    void setReply(const QByteArray& path, const ScriptedReply& reply);
    void setCertificate(ServerCertificate certificate);

    QList<RecordedRequest> requests() const;
    int requestCount() const;
    // CONNECT targets in arrival order, "host:port".
    QList<QByteArray> tunnels() const;

    // The CA that signs every certificate of the server.
    static QSslCertificate caCertificate(QString* error = nullptr);
    // One 64 KiB block; a generated body repeats it.
    static const QByteArray& generatedBlock();
    static QByteArray generatedBody(qint64 size);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sends every request of the process through the server's proxy and trusts only the test CA,
// for its lifetime; restores both after.
class ScopedServerNetwork {
public:
    explicit ScopedServerNetwork(const UpdateServer& server);
    ~ScopedServerNetwork();
    ScopedServerNetwork(const ScopedServerNetwork&) = delete;
    ScopedServerNetwork& operator=(const ScopedServerNetwork&) = delete;

private:
    QNetworkProxy previousProxy_;
    QSslConfiguration previousConfiguration_;
};

} // namespace sorvani::testing
