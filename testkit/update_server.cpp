/*
 * Runs a scripted HTTP or HTTPS server on the loopback address, on a thread of its own. In HTTPS
 * mode it plays both the proxy and the host behind it: a client sends CONNECT, and the same socket
 * then becomes the TLS server, using a leaf certificate from a CA made with openssl. The test's
 * thread and the connections meet in one Script, where replies and the certificate go in and
 * recorded requests and tunnels come out. Call start before using the proxy or a plain HTTP
 * address, because the port is known only then.
 */
#include "testkit/update_server.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <map>

namespace sorvani::testing {

namespace {

constexpr qint64 sendChunk = 65536;
// Bounds what one connection queues, so a large generated body is never held in memory whole. A
// write begins only below the limit, so the queue can pass it by up to one chunk.
constexpr qint64 sendQueueLimit = 1024 * 1024;
constexpr char wrongHostName[] = "wrong.sorvani.test";

struct Credential {
    QSslCertificate certificate;
    QSslKey key;
};

// One CA per process, and one leaf per subject, made with openssl on first use.
class CertificateAuthority {
public:
    static CertificateAuthority& instance() {
        // Lives until the process exits, when the temporary folder is removed with the keys and
        // certificates in it.
        static CertificateAuthority authority;
        return authority;
    }

    QSslCertificate ca(QString* error) {
        QMutexLocker lock(&mutex_);
        if (!ensureCa(error))
            return QSslCertificate();
        return ca_;
    }

    // subject is "DNS:name" or "IP:address".
    bool leaf(const QString& subject, Credential* credential, QString* error) {
        QMutexLocker lock(&mutex_);
        if (!ensureCa(error))
            return false;
        // A subject made earlier is returned from memory, so openssl runs for it only once.
        const auto found = leaves_.find(subject);
        if (found != leaves_.end()) {
            *credential = found->second;
            return true;
        }
        // The count of finished leaves names the files and sets the serial: the first is leaf0
        // with serial 2, the next leaf1 with serial 3. Certificates of one issuer need distinct
        // serials. A failed attempt adds no entry, so the next one reuses its number and
        // overwrites its files.
        const QString name = QStringLiteral("leaf%1").arg(leaves_.size());
        const QString key = path(name + QStringLiteral(".key"));
        const QString request = path(name + QStringLiteral(".csr"));
        const QString certificate = path(name + QStringLiteral(".pem"));
        const QString extensions = path(name + QStringLiteral(".ext"));
        QFile extensionFile(extensions);
        if (!extensionFile.open(QIODevice::WriteOnly)) {
            *error = QStringLiteral("cannot write %1").arg(extensions);
            return false;
        }
        extensionFile.write("subjectAltName=" + subject.toLatin1() +
                            "\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
        // Closing flushes the text to disk before openssl opens the file.
        extensionFile.close();
        const QString commonName = subject.mid(subject.indexOf(QLatin1Char(':')) + 1);
        // The first command makes a key and a request, the second signs the request with the CA.
        // The key is written without a passphrase because it is read back below without one.
        if (!run({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"),
                  QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                  QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                  QStringLiteral("-keyout"), key, QStringLiteral("-out"), request,
                  QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName},
                 error) ||
            !run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request,
                  QStringLiteral("-CA"), path(QStringLiteral("ca.pem")), QStringLiteral("-CAkey"),
                  path(QStringLiteral("ca.key")), QStringLiteral("-set_serial"),
                  QString::number(leaves_.size() + 2), QStringLiteral("-days"),
                  QStringLiteral("2"), QStringLiteral("-extfile"), extensions,
                  QStringLiteral("-out"), certificate},
                 error))
            return false;
        Credential made;
        made.certificate = readCertificate(certificate);
        QFile keyFile(key);
        if (keyFile.open(QIODevice::ReadOnly))
            made.key = QSslKey(keyFile.readAll(), QSsl::Ec);
        if (made.certificate.isNull() || made.key.isNull()) {
            *error = QStringLiteral("openssl made an unreadable certificate for %1").arg(subject);
            return false;
        }
        // Stored only once both the certificate and the key have parsed, so a cached entry is
        // complete.
        leaves_[subject] = made;
        *credential = made;
        return true;
    }

private:
    QString path(const QString& name) const {
        return QDir(directory_.path()).filePath(name);
    }

    static QSslCertificate readCertificate(const QString& file) {
        const QList<QSslCertificate> list = QSslCertificate::fromPath(file);
        return list.isEmpty() ? QSslCertificate() : list.first();
    }

    // Runs openssl and blocks the caller for up to 30 seconds. A failed start, a timeout, a crash
    // and a nonzero exit code all count as failure. The channels are merged so that what openssl
    // prints to standard error reaches the message. The error pointer must not be null.
    bool run(const QStringList& arguments, QString* error) {
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"), arguments);
        if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
            openssl.exitCode() != 0) {
            *error = QStringLiteral("openssl %1 failed: %2 %3")
                         .arg(arguments.first(), openssl.errorString(),
                              QString::fromLocal8Bit(openssl.readAll()));
            return false;
        }
        return true;
    }

    // Makes the CA on first use; callers hold the mutex, so two threads cannot both make one. A
    // failure leaves ca_ null, and the next call tries again.
    bool ensureCa(QString* error) {
        if (!ca_.isNull())
            return true;
        if (!directory_.isValid()) {
            *error = QStringLiteral("no temporary folder for certificates");
            return false;
        }
        if (!run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                  QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                  QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                  QStringLiteral("-keyout"), path(QStringLiteral("ca.key")),
                  QStringLiteral("-out"), path(QStringLiteral("ca.pem")),
                  QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                  QStringLiteral("/CN=Sorvani Test CA"), QStringLiteral("-addext"),
                  QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                  QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                 error))
            return false;
        ca_ = readCertificate(path(QStringLiteral("ca.pem")));
        if (ca_.isNull()) {
            *error = QStringLiteral("openssl made an unreadable CA certificate");
            return false;
        }
        return true;
    }

    QMutex mutex_;
    QTemporaryDir directory_;
    QSslCertificate ca_;
    std::map<QString, Credential> leaves_;
};

// What the test's thread and the server's thread share.
struct Script {
    // Guards what both threads touch while the server runs: replies, credential, requests and
    // tunnels. The mode and host are set in the UpdateServer constructor, before the thread
    // starts, and stay fixed, which is why some readers take them without the lock.
    mutable QMutex mutex;
    UpdateServer::Mode mode = UpdateServer::Mode::Https;
    QString host;
    QHash<QByteArray, ScriptedReply> replies;
    Credential credential;
    QList<RecordedRequest> requests;
    QList<QByteArray> tunnels;
};

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    // Other codes, 503 for instance, get this filler; clients act on the number.
    default: return "Status";
    }
}

class ServerConnection : public QObject {
    Q_OBJECT

public:
    ServerConnection(qintptr descriptor, std::shared_ptr<Script> script, QObject* parent)
        : QObject(parent), script_(std::move(script)), socket_(new QSslSocket(this)) {
        tunnelled_ = script_->mode == UpdateServer::Mode::Https;
        connect(socket_, &QSslSocket::readyRead, this, &ServerConnection::readable);
        connect(socket_, &QSslSocket::bytesWritten, this, &ServerConnection::pump);
        // Under TLS, bytes leave the plain queue when they are encrypted and the encrypted queue
        // when they reach the network. The pump counts both queues, so it must be woken by both
        // signals or a long body could stop halfway.
        connect(socket_, &QSslSocket::encryptedBytesWritten, this, &ServerConnection::pump);
        // The connection owns its own end: it goes when the socket disconnects, or with the server
        // that is its parent.
        connect(socket_, &QSslSocket::disconnected, this, &QObject::deleteLater);
        if (!socket_->setSocketDescriptor(descriptor))
            deleteLater();
    }

private:
    // Tunnel waits for CONNECT, Request for a request head and body, and Sending lasts until the
    // reply is queued as far as it will go. Held is final: nothing more is parsed or sent, whether
    // the socket is closing or is left open to stall the client.
    enum class Phase { Tunnel, Request, Sending, Held };

    void readable() {
        // Bytes that arrive during a reply stay in the buffer, and the pump has them parsed when
        // the reply is done.
        buffer_ += socket_->readAll();
        process();
    }

    // Takes complete requests off the front of the buffer until one is incomplete or the phase
    // forbids more. An incomplete request stays in the buffer untouched and is parsed again from
    // its start when more bytes arrive.
    void process() {
        while (true) {
            if (phase_ == Phase::Sending || phase_ == Phase::Held)
                return;
            const qsizetype end = buffer_.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer_.left(end);
            const QList<QByteArray> lines = head.split('\n');
            const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
            if (requestLine.size() < 3) {
                socket_->disconnectFromHost();
                phase_ = Phase::Held;
                return;
            }
            RecordedRequest request;
            request.method = requestLine[0];
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon > 0)
                    request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            }
            if (phase_ == Phase::Tunnel) {
                // The head is removed before the socket turns to TLS, so the buffer afterwards
                // receives only decrypted bytes. The return leaves the loop because the handshake
                // comes next, and the socket handles that itself.
                buffer_.remove(0, end + 4);
                openTunnel(request.method, requestLine[1]);
                return;
            }
            // A missing header reads as an empty value and so as length 0. With a head of 200
            // bytes and a length of 50, the request is complete at 254 bytes, counting the blank
            // line's 4.
            const qint64 length = request.header("Content-Length").toLongLong();
            if (buffer_.size() < end + 4 + length)
                return;
            request.body = buffer_.mid(end + 4, length);
            buffer_.remove(0, end + 4 + length);
            QByteArray target = requestLine[1];
            // A proxy request names the whole URL; keep the origin form.
            if (target.startsWith("http://") || target.startsWith("https://")) {
                const qsizetype slash = target.indexOf('/', target.indexOf("//") + 2);
                target = slash < 0 ? QByteArray("/") : target.mid(slash);
            }
            request.path = target;
            respond(request);
        }
    }

    // Answers CONNECT for the scripted host on port 443 and refuses any other method or target
    // with 502. The target is recorded before that check, so refused attempts show up in tunnels()
    // too.
    void openTunnel(const QByteArray& method, const QByteArray& target) {
        Credential credential;
        QString host;
        {
            QMutexLocker lock(&script_->mutex);
            script_->tunnels.append(target);
            // Copied for each tunnel, so a changed certificate applies to tunnels opened later and
            // not to those already encrypted.
            credential = script_->credential;
            host = script_->host;
        }
        if (method != "CONNECT" || target != host.toLatin1() + ":443") {
            socket_->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            socket_->disconnectFromHost();
            phase_ = Phase::Held;
            return;
        }
        // This must be written before encryption starts: the client expects the answer in plain
        // text, and begins its handshake after reading it.
        socket_->write("HTTP/1.1 200 Connection established\r\n\r\n");
        socket_->setLocalCertificate(credential.certificate);
        socket_->setPrivateKey(credential.key);
        socket_->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket_->startServerEncryption();
        phase_ = Phase::Request;
    }

    void respond(const RecordedRequest& request) {
        ScriptedReply reply;
        {
            QMutexLocker lock(&script_->mutex);
            // Recorded before any of the reply is written, so a client that has seen the reply can
            // count on finding its request in the list.
            script_->requests.append(request);
            // The query is ignored for the lookup but kept in the record: "/a.json?v=2" is
            // answered by the reply for "/a.json".
            const qsizetype query = request.path.indexOf('?');
            const QByteArray key = query < 0 ? request.path : request.path.left(query);
            const auto found = script_->replies.constFind(key);
            if (found != script_->replies.cend()) {
                reply = *found;
            } else {
                reply.status = 404;
                reply.body = "not found";
            }
        }
        // Kept as a copy, so a later setReply does not change a reply already being sent.
        reply_ = reply;
        closeAfterReply_ = request.header("Connection").compare("close", Qt::CaseInsensitive) == 0;
        // A generated size of zero or more takes precedence over the body; a negative one selects
        // the body.
        bodySize_ = reply.generatedSize >= 0 ? reply.generatedSize : reply.body.size();
        sent_ = 0;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' +
                          reasonPhrase(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        if (!reply.location.isEmpty())
            head += "Location: " + reply.location + "\r\n";
        if (reply.announceLength)
            head += "Content-Length: " + QByteArray::number(bodySize_) + "\r\n";
        // Without a length, the close of the connection is what marks the end of the body for the
        // client.
        if (!reply.announceLength || closeAfterReply_)
            head += "Connection: close\r\n";
        head += "\r\n";
        socket_->write(head);
        phase_ = Phase::Sending;
        pump();
    }

    // Queues as much of the body as the limit allows and returns; the sockets' written signals
    // call it again until the end is reached. An announced length still names the full body, so
    // with 5000 bytes and closeAfter 1000 the client is promised 5000 and gets 1000.
    void pump() {
        if (phase_ != Phase::Sending)
            return;
        qint64 end = bodySize_;
        if (reply_.stallAfter >= 0)
            end = std::min(end, reply_.stallAfter);
        if (reply_.closeAfter >= 0)
            end = std::min(end, reply_.closeAfter);
        while (sent_ < end &&
               socket_->bytesToWrite() + socket_->encryptedBytesToWrite() < sendQueueLimit) {
            const qint64 piece = std::min(sendChunk, end - sent_);
            if (reply_.generatedSize >= 0) {
                const QByteArray& block = UpdateServer::generatedBlock();
                // Byte n of a generated body is byte n modulo the block size, the same rule
                // generatedBody follows, so a test can compare the two.
                const qint64 offset = sent_ % block.size();
                const qint64 length = std::min(piece, qint64(block.size()) - offset);
                socket_->write(block.constData() + offset, length);
                sent_ += length;
            } else {
                socket_->write(reply_.body.constData() + sent_, piece);
                sent_ += piece;
            }
        }
        if (sent_ < end)
            return;
        // The nearer limit decides: with stallAfter 1000 and closeAfter 2000 the reply stops at
        // 1000 and stays open. If both are equal, it closes. A limit beyond the body's size has no
        // effect, and the reply ends normally.
        if (reply_.closeAfter >= 0 && sent_ >= reply_.closeAfter) {
            phase_ = Phase::Held;
            // The disconnect waits for queued bytes to be written, so the client still receives
            // everything up to this point.
            socket_->disconnectFromHost();
        } else if (reply_.stallAfter >= 0 && sent_ >= reply_.stallAfter) {
            phase_ = Phase::Held;
        } else if (!reply_.announceLength || closeAfterReply_) {
            phase_ = Phase::Held;
            socket_->disconnectFromHost();
        } else {
            // The connection is kept for the next request, which may already be waiting in the
            // buffer; no further readyRead would announce it.
            phase_ = Phase::Request;
            process();
        }
    }

    std::shared_ptr<Script> script_;
    QSslSocket* socket_;
    bool tunnelled_ = false;
    Phase phase_ = Phase::Request;
    QByteArray buffer_;
    ScriptedReply reply_;
    qint64 bodySize_ = 0;
    qint64 sent_ = 0;
    bool closeAfterReply_ = false;

public:
    void begin() {
        phase_ = tunnelled_ ? Phase::Tunnel : Phase::Request;
    }
};

class ServerCore : public QTcpServer {
    Q_OBJECT

public:
    explicit ServerCore(std::shared_ptr<Script> script) : script_(std::move(script)) {}

protected:
    void incomingConnection(qintptr descriptor) override {
        // As a child of the server, the connection is deleted with it, on the server's thread.
        auto* connection = new ServerConnection(descriptor, script_, this);
        connection->begin();
    }

private:
    std::shared_ptr<Script> script_;
};

} // namespace

// Names compare without regard to case and the first match wins; an absent header gives an empty
// value.
QByteArray RecordedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return QByteArray();
}

struct UpdateServer::Impl {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    QThread thread;
    ServerCore* core = nullptr;
    quint16 port = 0;
};

UpdateServer::UpdateServer(Mode mode, QString host) : impl_(std::make_unique<Impl>()) {
    impl_->script->mode = mode;
    impl_->script->host = std::move(host);
    impl_->thread.setObjectName(QStringLiteral("update server"));
}

UpdateServer::~UpdateServer() {
    if (impl_->core) {
        ServerCore* core = impl_->core;
        // The server and its sockets belong to the other thread and must be deleted there. The
        // blocking call finishes this before quit ends the event loop that runs it.
        QMetaObject::invokeMethod(core, [core] { delete core; }, Qt::BlockingQueuedConnection);
    }
    impl_->thread.quit();
    impl_->thread.wait();
}

bool UpdateServer::start(QString* error) {
    QString problem;
    if (impl_->script->mode == Mode::Https) {
        Credential credential;
        // Made before the thread starts, so a failure here leaves no server behind for the
        // destructor to delete.
        if (!CertificateAuthority::instance().leaf(QStringLiteral("DNS:") + impl_->script->host,
                                                   &credential, &problem)) {
            if (error)
                *error = problem;
            return false;
        }
        QMutexLocker lock(&impl_->script->mutex);
        impl_->script->credential = credential;
    }
    impl_->thread.start();
    // Created without a parent, because Qt does not move an object that has one to another thread.
    impl_->core = new ServerCore(impl_->script);
    // Keeps the listener off the application proxy, which ScopedServerNetwork may have pointed at
    // a server like this one.
    impl_->core->setProxy(QNetworkProxy::NoProxy);
    impl_->core->moveToThread(&impl_->thread);
    bool listening = false;
    ServerCore* core = impl_->core;
    quint16 port = 0;
    // Listening has to happen on the server's thread. The blocking call also keeps the locals
    // captured by reference alive until the lambda is done. Port 0 lets the system choose a free
    // port, so servers can run side by side.
    QMetaObject::invokeMethod(
        core,
        [core, &listening, &port, &problem] {
            listening = core->listen(QHostAddress::LocalHost, 0);
            port = core->serverPort();
            if (!listening)
                problem = core->errorString();
        },
        Qt::BlockingQueuedConnection);
    impl_->port = port;
    if (!listening && error)
        *error = problem;
    return listening;
}

quint16 UpdateServer::port() const {
    return impl_->port;
}

QString UpdateServer::host() const {
    return impl_->script->host;
}

QUrl UpdateServer::url(const QString& path) const {
    // The HTTPS address has no port and names the scripted host, so it works only through proxy(),
    // whose CONNECT then carries the host and 443. The plain address goes straight to the
    // listener.
    if (impl_->script->mode == Mode::Https)
        return QUrl(QStringLiteral("https://") + impl_->script->host + path);
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(impl_->port) + path);
}

QNetworkProxy UpdateServer::proxy() const {
    return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), impl_->port);
}

void UpdateServer::setReply(const QByteArray& path, const ScriptedReply& reply) {
    QMutexLocker lock(&impl_->script->mutex);
    // Replaces an earlier reply for the path. The path must have no query, since lookups cut it
    // off and would not find such an entry.
    impl_->script->replies.insert(path, reply);
}

void UpdateServer::setCertificate(ServerCertificate certificate) {
    const QString subject = certificate == ServerCertificate::DownloadHost
                                ? QStringLiteral("DNS:") + impl_->script->host
                            : certificate == ServerCertificate::Loopback
                                ? QStringLiteral("IP:127.0.0.1")
                                : QStringLiteral("DNS:") + QLatin1String(wrongHostName);
    Credential credential;
    QString error;
    // Done before the script's lock is taken, because openssl can take a while and connections
    // need that lock to answer.
    if (!CertificateAuthority::instance().leaf(subject, &credential, &error))
        qFatal("update server: %s", qPrintable(error));
    QMutexLocker lock(&impl_->script->mutex);
    impl_->script->credential = credential;
}

QList<RecordedRequest> UpdateServer::requests() const {
    // Returns a copy taken under the lock, so the caller's list does not change as more requests
    // arrive.
    QMutexLocker lock(&impl_->script->mutex);
    return impl_->script->requests;
}

int UpdateServer::requestCount() const {
    QMutexLocker lock(&impl_->script->mutex);
    return int(impl_->script->requests.size());
}

QList<QByteArray> UpdateServer::tunnels() const {
    QMutexLocker lock(&impl_->script->mutex);
    return impl_->script->tunnels;
}

QSslCertificate UpdateServer::caCertificate(QString* error) {
    QString problem;
    const QSslCertificate ca = CertificateAuthority::instance().ca(&problem);
    if (ca.isNull() && error)
        *error = problem;
    return ca;
}

const QByteArray& UpdateServer::generatedBlock() {
    // Built once, on first use by either thread, and the same in every run because the start value
    // is fixed. The top byte of each step is taken, since the low bits of such a generator repeat
    // after short periods.
    static const QByteArray block = [] {
        QByteArray bytes(int(sendChunk), Qt::Uninitialized);
        quint32 value = 0x9e3779b9u;
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            value = value * 1664525u + 1013904223u;
            bytes[i] = char(value >> 24);
        }
        return bytes;
    }();
    return block;
}

QByteArray UpdateServer::generatedBody(qint64 size) {
    QByteArray body;
    body.reserve(size);
    const QByteArray& block = generatedBlock();
    // Repeats the block and cuts the last piece: 100000 bytes are one block of 65536 and 34464
    // bytes of the next.
    while (body.size() < size)
        body.append(block.constData(), std::min<qint64>(block.size(), size - body.size()));
    return body;
}

ScopedServerNetwork::ScopedServerNetwork(const UpdateServer& server)
    : previousProxy_(QNetworkProxy::applicationProxy()),
      previousConfiguration_(QSslConfiguration::defaultConfiguration()) {
    // The server must be started first, since the proxy setting copies its port here. The scheme
    // of an empty path's URL tells the mode.
    QNetworkProxy::setApplicationProxy(server.url(QString()).scheme() == QLatin1String("https")
                                           ? server.proxy()
                                           : QNetworkProxy(QNetworkProxy::NoProxy));
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The list is replaced and not extended, so code using the default configuration accepts the
    // test CA's leaves and rejects certificates from public CAs until the destructor puts the old
    // settings back.
    configuration.setCaCertificates({UpdateServer::caCertificate()});
    QSslConfiguration::setDefaultConfiguration(configuration);
}

ScopedServerNetwork::~ScopedServerNetwork() {
    QNetworkProxy::setApplicationProxy(previousProxy_);
    QSslConfiguration::setDefaultConfiguration(previousConfiguration_);
}

} // namespace sorvani::testing

#include "update_server.moc"
