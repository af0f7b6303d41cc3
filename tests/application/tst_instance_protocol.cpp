/*
 * Tests the protocol by which a newly started process passes its command line to an instance that
 * is already running. The command becomes one JSON object on one line, travels over a local
 * socket, is answered with {"accepted":true} and a line feed, and is then dispatched to callbacks.
 * InstanceMessageTest covers building, reading and dispatching the object without a socket.
 * InstanceServerTest drives the real server with RawClient on the same thread, so its waits must
 * keep the event loop turning. InstanceClientTest drives the blocking forwardCommand against
 * ScriptedPeer, which therefore runs on a thread of its own.
 */
#include "application/main_instance.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>

using namespace sorvani::application;

namespace {

// What a dispatch asked of the running instance, one word per call.
struct RecordingTarget {
    // Holds the calls in the order they were made, with arguments after a colon, so one list
    // comparison checks which calls happened, their order and that there were no others.
    QStringList calls;

    // The callbacks capture this, so the recorder must outlive the target it returns.
    CommandTarget target() {
        CommandTarget target;
        target.importFiles = [this](const QStringList& files) {
            calls.append(QStringLiteral("import:") + files.join(QLatin1Char('|')));
        };
        target.retryUpdate = [this] { calls.append(QStringLiteral("retryUpdate")); };
        target.capture = [this](const QString& trigger) {
            calls.append(QStringLiteral("capture:") + trigger);
        };
        target.showSettings = [this] { calls.append(QStringLiteral("settings")); };
        target.showMenu = [this] { calls.append(QStringLiteral("menu")); };
        return target;
    }
};

// Input that isn't a JSON object gives an empty object, so a typing error in a test row would look
// like "{}" and not fail here.
QJsonObject parsed(const QByteArray& json) {
    return QJsonDocument::fromJson(json).object();
}

// A message whose serialised form, line feed included, is exactly `size` bytes.
QByteArray messageOfSize(qint64 size) {
    // The head takes 12 bytes and the tail 20, so a size of 100 is filled up with 68 letters.
    // Sizes below 32 can't be reached.
    const QByteArray head = QByteArrayLiteral("{\"files\":[\"/");
    const QByteArray tail = QByteArrayLiteral("\"],\"capture\":false}\n");
    return head + QByteArray(size - head.size() - tail.size(), 'a') + tail;
}

// A running instance's server on a private socket, recording what it hands on.
struct ServerFixture {
    // Must stay above path, whose initialiser uses it. Members are destroyed in reverse order, so
    // the server is gone before its folder is removed.
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("instance"));
    QObject context;
    InstanceServer server;
    // Read anew whenever the server asks, so a test can clear it after construction to play an
    // instance that isn't ready yet.
    bool started = true;
    QList<QJsonObject> received;

    ServerFixture() {
        server.setContext(&context);
        server.accepting = [this] { return started; };
        server.onCommand = [this](const QJsonObject& message) { received.append(message); };
    }
};

// Sends raw bytes and collects whatever the server answers until it closes the connection.
struct RawClient {
    QLocalSocket socket;
    QByteArray reply;

    bool connectTo(const QString& path) {
        // Connected before the socket is opened, so no early reply is missed. The socket is also
        // the context object, which ends the connection along with it.
        QObject::connect(&socket, &QLocalSocket::readyRead, &socket,
                         [this] { reply += socket.readAll(); });
        socket.connectToServer(path);
        return socket.waitForConnected(1000);
    }
    void send(const QByteArray& bytes) {
        // flush() writes what the socket takes without blocking. The rest of a large message goes
        // out while closedWithin() runs the event loop.
        socket.write(bytes);
        socket.flush();
    }
    // Polls with qWait instead of waitForDisconnected because the server shares this thread and
    // could not answer during a blocking wait. The last readAll() picks up bytes that arrived with
    // the close.
    bool closedWithin(int milliseconds) {
        QDeadlineTimer deadline(milliseconds);
        while (socket.state() != QLocalSocket::UnconnectedState && !deadline.hasExpired())
            QTest::qWait(10);
        reply += socket.readAll();
        return socket.state() == QLocalSocket::UnconnectedState;
    }
};

// Listens, sends `bytes` as one client and gives what came back before the server closed the
// connection; a connection still open after two seconds gives "<open>".
QByteArray exchange(ServerFixture& fixture, const QByteArray& bytes) {
    // Failures come back as words in angle brackets because QVERIFY can't be used in a function
    // that returns a value. An empty result is thus unambiguous: the server closed the connection
    // without answering.
    if (!fixture.server.listen(fixture.path))
        return QByteArrayLiteral("<not listening>");
    RawClient client;
    if (!client.connectTo(fixture.path))
        return QByteArrayLiteral("<not connected>");
    client.send(bytes);
    if (!client.closedWithin(3000))
        return QByteArrayLiteral("<open>");
    return client.reply;
}

// A server on its own thread that answers every connection with `reply`, split after
// `splitAt` bytes with a pause between the pieces; the blocking client needs a peer that runs
// while it waits.
class ScriptedPeer : public QThread {
public:
    ScriptedPeer(QString path, QByteArray reply, int splitAt, int pauseMs)
        : path(std::move(path))
        , reply(std::move(reply))
        , splitAt(splitAt)
        , pauseMs(pauseMs) {}

    // Set by the peer's thread and polled by the test's, hence atomic. It stays false if listen()
    // fails, so the test stops at its QTRY_VERIFY.
    std::atomic<bool> listening{false};
    // Not protected by a lock: read it only after wait() has returned true.
    QByteArray receivedLine;

protected:
    // The server and socket are created here so that they belong to this thread. It runs no event
    // loop, so each step has to use a blocking waitFor call.
    void run() override {
        QLocalServer server;
        QLocalServer::removeServer(path);
        if (!server.listen(path))
            return;
        listening = true;
        if (!server.waitForNewConnection(5000))
            return;
        QLocalSocket* socket = server.nextPendingConnection();
        // A line may arrive in several reads, so this waits until a line feed is there. It gives
        // up when three seconds pass without data or the client leaves.
        while (!socket->canReadLine() && socket->waitForReadyRead(3000)) {
        }
        receivedLine = socket->readLine();
        socket->write(reply.left(splitAt));
        // Pushes the first piece out before the pause. Without it both pieces could sit in the
        // write buffer and leave together.
        socket->waitForBytesWritten(1000);
        QThread::msleep(pauseMs);
        // Empty when splitAt equals the reply's length, so such a reply goes out in one piece.
        socket->write(reply.mid(splitAt));
        socket->waitForBytesWritten(1000);
        socket->disconnectFromServer();
        // The disconnect may already be complete, and waiting on an unconnected socket is an
        // error.
        if (socket->state() != QLocalSocket::UnconnectedState)
            socket->waitForDisconnected(1000);
    }

private:
    QString path;
    QByteArray reply;
    int splitAt;
    int pauseMs;
};

} // namespace

class InstanceMessageTest : public QObject {
    Q_OBJECT
private slots:
    void serverNameHashesTheDataDirectoryAsSpelled();
    void messageCarriesAbsoluteFilesAndFlags();
    void pendingUpdateMessageCarriesNoFiles();
    void receivedFilesDropUnusableEntries_data();
    void receivedFilesDropUnusableEntries();
    void dispatchFollowsFilesThenFlagOrder_data();
    void dispatchFollowsFilesThenFlagOrder();
};

void InstanceMessageTest::serverNameHashesTheDataDirectoryAsSpelled() {
    // The data directory follows this variable, so the test sets the input of the hash without
    // creating a folder.
    qputenv("XDG_DATA_HOME", "/tmp/sorvani-name-test/Data");
    RuntimeIdentity identity = compiledRuntimeIdentity();
    const QString name = instanceServerName(identity);
    // Twenty hex digits are the first ten bytes of the digest.
    const QByteArray digest =
        QCryptographicHash::hash(identity.dataDirectory().toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(20);
    QCOMPARE(name, identity.instanceServerPrefix() + QString::fromLatin1(digest));
    QCOMPARE(instanceServerName(identity), name);
    // Paths that differ only in letter case are different data directories here.
    qputenv("XDG_DATA_HOME", "/tmp/sorvani-name-test/data");
    QVERIFY(instanceServerName(identity) != name);
    // The variable belongs to the whole process, so it is cleared before later tests run.
    qunsetenv("XDG_DATA_HOME");
    QVERIFY(instanceSocketPath(name).endsWith(QLatin1Char('/') + name));
    QVERIFY(QDir::isAbsolutePath(instanceSocketPath(name)));
}

void InstanceMessageTest::messageCarriesAbsoluteFilesAndFlags() {
    // Mixes options with files. "shot.png" is joined to the working directory, "/abs/b.jpg" stays
    // as it is, and "../up.png" becomes /work/up.png by path arithmetic alone, as /work/here need
    // not exist.
    const QJsonObject message = commandMessage(
        {QStringLiteral("--capture"), QStringLiteral("shot.png"), QStringLiteral("--Menu"),
         QStringLiteral("/abs/b.jpg"), QStringLiteral("../up.png"), QStringLiteral("--pin-files")},
        QStringLiteral("/work/here"), false);
    QCOMPARE(message.value(QStringLiteral("files")).toArray(),
             QJsonArray({QStringLiteral("/work/here/shot.png"), QStringLiteral("/abs/b.jpg"),
                         QStringLiteral("/work/up.png")}));
    QCOMPARE(message.value(QStringLiteral("capture")), QJsonValue(true));
    // Compared with an explicit false, which a missing key would not equal: flags that aren't set
    // are still sent.
    QCOMPARE(message.value(QStringLiteral("pinFiles")), QJsonValue(true));
    // Options compare case-sensitively.
    QCOMPARE(message.value(QStringLiteral("menu")), QJsonValue(false));
    // Adding a flag to the message changes this count.
    QCOMPARE(message.size(), 7);
    const QByteArray line = serializedCommand(message);
    QVERIFY(line.endsWith("}\n"));
    // The line feed ends a message, so it may appear only once, at the end.
    QCOMPARE(line.count('\n'), 1);
    // QJsonObject keeps its keys sorted, which puts "capture" before "files" whatever the order of
    // the options.
    QVERIFY(line.startsWith("{\"capture\":true,\"files\":["));
}

void InstanceMessageTest::pendingUpdateMessageCarriesNoFiles() {
    // "123" would otherwise become the file /123. With a pending update it is dropped, and the
    // final argument of true sets no flag either.
    const QJsonObject message = commandMessage(
        {QStringLiteral("--pending-update=abc"), QStringLiteral("123")}, QStringLiteral("/"), true);
    QVERIFY(message.value(QStringLiteral("files")).toArray().isEmpty());
    for (const QString& key : message.keys()) {
        if (key != QLatin1String("files"))
            QCOMPARE(message.value(key), QJsonValue(false));
    }
}

// The receiver has a different working directory from the sender, so a relative path has no
// certain meaning there and is dropped, not resolved.
void InstanceMessageTest::receivedFilesDropUnusableEntries_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("files");
    QTest::newRow("absolute kept in order")
        << QByteArray(R"({"files":["/b.png","/a.png"]})")
        << QStringList{QStringLiteral("/b.png"), QStringLiteral("/a.png")};
    QTest::newRow("relative dropped")
        << QByteArray(R"({"files":["a.png","./b.png","../c.png","/d.png"]})")
        << QStringList{QStringLiteral("/d.png")};
    // Unusable entries are skipped one at a time, so the good path after them survives.
    QTest::newRow("non-strings and empty dropped")
        << QByteArray(R"({"files":[1,null,true,{},[],"","/e.png"]})")
        << QStringList{QStringLiteral("/e.png")};
    // A single string isn't taken as a list of one.
    QTest::newRow("files not an array") << QByteArray(R"({"files":"/f.png"})") << QStringList{};
    QTest::newRow("files missing") << QByteArray(R"({"capture":true})") << QStringList{};
}

void InstanceMessageTest::receivedFilesDropUnusableEntries() {
    QFETCH(QByteArray, json);
    QFETCH(QStringList, files);
    QCOMPARE(commandFiles(parsed(json)), files);
}

// The rows put two competing entries in one message to fix the precedence: files, then pinFiles or
// loginStartup, which end the dispatch, then retryUpdate, capture, settings and menu. At most one
// call results. "own" marks a command the instance gives itself.
void InstanceMessageTest::dispatchFollowsFilesThenFlagOrder_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("own");
    QTest::addColumn<QStringList>("calls");
    const QStringList menu{QStringLiteral("menu")};
    const QStringList none;
    // Starting the program again without arguments still has a visible effect, whereas an
    // instance's own empty command must stay silent.
    QTest::newRow("nothing forwarded opens the menu") << QByteArray("{}") << false << menu;
    QTest::newRow("nothing of its own does nothing") << QByteArray("{}") << true << none;
    QTest::newRow("own menu") << QByteArray(R"({"menu":true})") << true << menu;
    QTest::newRow("files win over capture")
        << QByteArray(R"({"files":["/a.png"],"capture":true})") << false
        << QStringList{QStringLiteral("import:/a.png")};
    // The capture flag is swallowed too: pinFiles without files ends the dispatch and doesn't fall
    // through to the next flag.
    QTest::newRow("pin files alone changes nothing")
        << QByteArray(R"({"files":[],"pinFiles":true,"capture":true})") << false << none;
    QTest::newRow("login startup changes nothing")
        << QByteArray(R"({"loginStartup":true,"settings":true})") << false << none;
    QTest::newRow("retry before capture") << QByteArray(R"({"retryUpdate":true,"capture":true})")
                                          << false << QStringList{QStringLiteral("retryUpdate")};
    // "system" is the trigger that dispatch supplies; the message carries only a boolean.
    QTest::newRow("capture before settings")
        << QByteArray(R"({"capture":true,"settings":true})") << false
        << QStringList{QStringLiteral("capture:system")};
    QTest::newRow("settings") << QByteArray(R"({"settings":true,"menu":true})") << true
                              << QStringList{QStringLiteral("settings")};
    // Every file entry dropped: the list is empty, so the flags decide.
    QTest::newRow("every file dropped, flags decide")
        << QByteArray(R"({"files":["rel.png",7,""],"capture":true})") << false
        << QStringList{QStringLiteral("capture:system")};
    // "yes" isn't converted to true, so the message counts as empty and, being forwarded, opens
    // the menu.
    QTest::newRow("flag of the wrong type is false")
        << QByteArray(R"({"capture":"yes"})") << false << menu;
}

void InstanceMessageTest::dispatchFollowsFilesThenFlagOrder() {
    QFETCH(QByteArray, json);
    QFETCH(bool, own);
    QFETCH(QStringList, calls);
    RecordingTarget recorder;
    dispatchCommand(parsed(json), own, recorder.target());
    QCOMPARE(recorder.calls, calls);
}

class InstanceServerTest : public QObject {
    Q_OBJECT
private slots:
    void acceptedLineIsAnsweredThenHandedOn();
    void listenReplacesAStaleSocketFile();
    void messageAtTheLimitIsHandled();
    void messageOverTheLimitIsCut();
    void unusableLinesAreCutWithoutReply_data();
    void unusableLinesAreCutWithoutReply();
    void onlyTheFirstOfTwoLinesIsHandled();
    void lineInPiecesIsJoined();
    void silentClientIsCutAfterFiveSeconds();
    void messagesBeforeStartAreDropped();
    void nothingIsHandedOnOnceTheContextIsGone();
};

void InstanceServerTest::acceptedLineIsAnsweredThenHandedOn() {
    ServerFixture fixture;
    QCOMPARE(exchange(fixture, R"({"files":["/a.png"],"capture":true})"
                               "\n"),
             QByteArray("{\"accepted\":true}\n"));
    // The answer may reach the client before the callback has run, so the count is polled.
    QTRY_COMPARE(fixture.received.size(), 1);
    QCOMPARE(commandFiles(fixture.received.constFirst()), QStringList{QStringLiteral("/a.png")});
}

void InstanceServerTest::listenReplacesAStaleSocketFile() {
    ServerFixture fixture;
    {
        // A server that went away without closing leaves its socket file behind.
        QFile stale(fixture.path);
        // An ordinary file is enough to occupy the path, which listen() must clear before it can
        // bind.
        QVERIFY(stale.open(QIODevice::WriteOnly));
    }
    QString error;
    QVERIFY2(fixture.server.listen(fixture.path, &error), qPrintable(error));
    RawClient client;
    // A successful listen() alone wouldn't prove that clients reach the new socket at this path.
    QVERIFY(client.connectTo(fixture.path));
}

void InstanceServerTest::messageAtTheLimitIsHandled() {
    ServerFixture fixture;
    QVERIFY(fixture.server.listen(fixture.path));
    RawClient client;
    QVERIFY(client.connectTo(fixture.path));
    // The limit includes the line feed: a message of exactly maximumCommandBytes passes, and the
    // next test shows that one byte more is refused.
    const QByteArray message = messageOfSize(maximumCommandBytes);
    QCOMPARE(message.size(), maximumCommandBytes);
    client.send(message);
    QVERIFY(client.closedWithin(3000));
    QCOMPARE(client.reply, QByteArray("{\"accepted\":true}\n"));
    QTRY_COMPARE(fixture.received.size(), 1);
}

void InstanceServerTest::messageOverTheLimitIsCut() {
    ServerFixture fixture;
    QCOMPARE(exchange(fixture, messageOfSize(maximumCommandBytes + 1)), QByteArray());
    // A callback that came late would be missed by checking at once, so the event loop gets a
    // little time first. The other tests that expect nothing do the same.
    QTest::qWait(50);
    QVERIFY(fixture.received.isEmpty());
}

void InstanceServerTest::unusableLinesAreCutWithoutReply_data() {
    // The array and the string are valid JSON, so parsing alone isn't enough: the line must hold
    // an object.
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("garbage") << QByteArray("\x01\xffnot json at all\n");
    QTest::newRow("array") << QByteArray("[{\"capture\":true}]\n");
    QTest::newRow("string") << QByteArray("\"menu\"\n");
    QTest::newRow("empty line") << QByteArray("\n");
}

void InstanceServerTest::unusableLinesAreCutWithoutReply() {
    QFETCH(QByteArray, bytes);
    ServerFixture fixture;
    QCOMPARE(exchange(fixture, bytes), QByteArray());
    QTest::qWait(50);
    QVERIFY(fixture.received.isEmpty());
}

void InstanceServerTest::onlyTheFirstOfTwoLinesIsHandled() {
    ServerFixture fixture;
    // Both lines go out in one write, so the second may already be in the server's buffer when the
    // first is handled. It must be neither answered nor handed on.
    QCOMPARE(exchange(fixture, "{\"settings\":true}\n{\"capture\":true}\n"),
             QByteArray("{\"accepted\":true}\n"));
    QTest::qWait(100);
    QCOMPARE(fixture.received.size(), 1);
    QCOMPARE(fixture.received.constFirst().value(QStringLiteral("settings")), QJsonValue(true));
}

void InstanceServerTest::lineInPiecesIsJoined() {
    ServerFixture fixture;
    QVERIFY(fixture.server.listen(fixture.path));
    RawClient client;
    QVERIFY(client.connectTo(fixture.path));
    client.send("{\"sett");
    // The pause lets the server read the fragment by itself. An incomplete line must leave the
    // connection open, not count as bad JSON.
    QTest::qWait(150);
    QCOMPARE(client.socket.state(), QLocalSocket::ConnectedState);
    client.send("ings\":true}\n");
    QVERIFY(client.closedWithin(2000));
    QCOMPARE(client.reply, QByteArray("{\"accepted\":true}\n"));
    QTRY_COMPARE(fixture.received.size(), 1);
}

void InstanceServerTest::silentClientIsCutAfterFiveSeconds() {
    ServerFixture fixture;
    QVERIFY(fixture.server.listen(fixture.path));
    RawClient client;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(client.connectTo(fixture.path));
    // Has no line feed, so the server keeps waiting and only its time limit can end the
    // connection.
    client.send("{\"capture\":");
    // Longer than the lifetime, so the close seen here is the server's and not the helper giving
    // up.
    QVERIFY(client.closedWithin(10000));
    // The clock started before the connection, so the measured time can't come out short on that
    // account; 100 ms are allowed for timer inaccuracy.
    QVERIFY2(clock.elapsed() >= connectionLifetimeMs - 100,
             qPrintable(QString::number(clock.elapsed())));
    QVERIFY(clock.elapsed() < connectionLifetimeMs + 4000);
    QVERIFY(client.reply.isEmpty());
    // The timer of a connection that already ended must not touch it again.
    RawClient quick;
    QVERIFY(quick.connectTo(fixture.path));
    quick.send("{}\n");
    QVERIFY(quick.closedWithin(2000));
    // Waits beyond the time limit of the quick connection, so its timer would have fired by now.
    // The count of one is its "{}"; the silent client's fragment was never handed on.
    QTest::qWait(connectionLifetimeMs + 200);
    QCOMPARE(fixture.received.size(), 1);
}

void InstanceServerTest::messagesBeforeStartAreDropped() {
    ServerFixture fixture;
    fixture.started = false;
    // No reply is sent, so the sender isn't told that a lost command was accepted. forwardCommand
    // treats such a close as a refusal.
    QCOMPARE(exchange(fixture, "{\"menu\":true}\n"), QByteArray());
    QTest::qWait(50);
    QVERIFY(fixture.received.isEmpty());
}

void InstanceServerTest::nothingIsHandedOnOnceTheContextIsGone() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("instance"));
    InstanceServer server;
    int handed = 0;
    // Held by pointer because it has to die before the server, which ServerFixture's member can't
    // do.
    auto context = std::make_unique<QObject>();
    server.setContext(context.get());
    // Always willing, so the destroyed context is the only possible reason for the refusal.
    server.accepting = [] { return true; };
    server.onCommand = [&handed](const QJsonObject&) { ++handed; };
    QVERIFY(server.listen(path));
    context.reset();
    RawClient client;
    QVERIFY(client.connectTo(path));
    client.send("{}\n");
    QVERIFY(client.closedWithin(2000));
    QVERIFY(client.reply.isEmpty());
    QTest::qWait(50);
    QCOMPARE(handed, 0);
}

class InstanceClientTest : public QObject {
    Q_OBJECT
private slots:
    void replyInTwoPiecesIsAccepted();
    void wholeReplyEndsTheWaitAtOnce();
    void negativeOrMissingReplyIsRefused_data();
    void negativeOrMissingReplyIsRefused();
    void noServerIsRefusedAfterTheConnectWindow();
};

void InstanceClientTest::replyInTwoPiecesIsAccepted() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("peer"));
    // Nine bytes split the reply into {"accepte and d":true} with its line feed. The client must
    // keep the first part for 300 ms and not judge it alone.
    ScriptedPeer peer(path, "{\"accepted\":true}\n", 9, 300);
    peer.start();
    QTRY_VERIFY(peer.listening);
    const QByteArray message = serializedCommand(QJsonObject{{QStringLiteral("menu"), true}});
    QVERIFY(forwardCommand(path, message));
    // Joins the thread, which makes receivedLine readable from here.
    QVERIFY(peer.wait(5000));
    QCOMPARE(peer.receivedLine, message);
}

void InstanceClientTest::wholeReplyEndsTheWaitAtOnce() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("peer"));
    // The reply is 18 bytes long, line feed included, so it leaves in one piece.
    ScriptedPeer peer(path, "{\"accepted\":true}\n", 18, 0);
    peer.start();
    QTRY_VERIFY(peer.listening);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(forwardCommand(path, "{}\n"));
    // The client leaves with the reply, not after its 3 s reply wait.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(peer.wait(5000));
}

void InstanceClientTest::negativeOrMissingReplyIsRefused_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("false") << QByteArray("{\"accepted\":false}\n");
    // The number 1 isn't taken as true; only a JSON boolean counts.
    QTest::newRow("not a boolean") << QByteArray("{\"accepted\":1}\n");
    QTest::newRow("closed without a reply") << QByteArray();
    // Complete JSON, but without the line feed the client can't count it as a whole reply.
    QTest::newRow("no line end") << QByteArray("{\"accepted\":true}");
}

void InstanceClientTest::negativeOrMissingReplyIsRefused() {
    QFETCH(QByteArray, reply);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("peer"));
    ScriptedPeer peer(path, reply, int(reply.size()), 0);
    peer.start();
    QTRY_VERIFY(peer.listening);
    QVERIFY(!forwardCommand(path, "{}\n"));
    QVERIFY(peer.wait(5000));
}

void InstanceClientTest::noServerIsRefusedAfterTheConnectWindow() {
    QTemporaryDir dir;
    QElapsedTimer clock;
    clock.start();
    // A connection to a missing socket fails at once, so the lower bound shows that the client
    // keeps trying for about two seconds, which gives an instance that is still starting time to
    // listen. The upper bound shows that the reply wait isn't added on top.
    QVERIFY(!forwardCommand(dir.filePath(QStringLiteral("nobody")), "{}\n"));
    QVERIFY(clock.elapsed() >= 1900);
    QVERIFY(clock.elapsed() < 3500);
}

#include "support/run_test_classes.h"

int main(int argc, char** argv) {
    // Created before any test object, since the sockets and timers need an application's event
    // handling. All three classes share it.
    QCoreApplication application(argc, argv);
    return sorvani::testing::runTestClasses<InstanceMessageTest, InstanceServerTest,
                                            InstanceClientTest>(argc, argv);
}

#include "tst_instance_protocol.moc"
