// Downloads a large installer through the update service's transfer routine from the loopback
// HTTPS server, beside a bare QSslSocket read of the same bytes through the same tunnel: the
// rate, the resident memory growth (flat: the transfer streams 64 KiB chunks to disk) and the
// longest stall of the GUI thread meanwhile.

#include "bench_support.h"

#include "testkit/update_fixtures.h"
#include "application/update_service.h"
#include "testkit/fake_update_build.h"
#include "testkit/update_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace sorvani::application {

// Hands a URL, a size limit and a target path straight to the service's transfer routine, so the
// bench times the download by itself. The done callback receives a path and an error text, and is
// moved along rather than copied.
struct UpdateServiceProbe {
    static void fetch(UpdateService& service, const QUrl& url, qint64 limit, const QString& path,
                      std::function<void(QString, QString)> done) {
        service.fetch(url, limit, path, std::move(done));
    }
};

} // namespace sorvani::application

using namespace sorvani;

namespace {

// Shared by the scripted reply, the bare GET and the service's URL. All three must name the same
// path, or the two downloads would not fetch the same bytes.
const QByteArray installerPath = "/releases/windows/Sorvani-1.3.0.exe";

// Resident size of this process in KiB, or -1 when it cannot be read. If every reading fails, the
// start and the peak are both -1 and the growth comes out as 0.
qint64 residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // Files under /proc report a size of 0, so the text is read whole and then split. From "VmRSS:
    // 51234 kB" the first 6 characters are cut, the rest is trimmed, and the part before the space
    // gives 51234.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Watches the event loop with a 2 ms timer: the longest gap beyond the interval, and the
// highest resident size seen.
struct LoopWatch {
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longestGapMs = 0;
    // Set this to the size before the work starts; the ticks only ever raise it, so growth is the
    // peak minus that value.
    qint64 peakKiB = 0;
    void start() {
        // A coarse timer may drift from its interval, and that drift would be counted as a stall.
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(2);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.elapsed();
            // The gap is the full time between two ticks, the 2 ms interval included: ticks at 10,
            // 12 and 40 ms give 28. Work that blocks the thread delays the next tick, which then
            // records the whole delay.
            longestGapMs = std::max(longestGapMs, now - last);
            last = now;
            // Memory is sampled once per tick, so a peak that rises and falls between two ticks is
            // not seen.
            peakKiB = std::max(peakKiB, residentKiB());
        });
        clock.start();
        last = 0;
        timer.start();
    }
};

struct Figures {
    double seconds = 0;
    qint64 growthKiB = 0;
    qint64 longestStallMs = 0;
    bool ok = false;
};

// Runs one transfer to the end in a local event loop. The clock and the watch start just before
// the fetch, and the loop ends when the done callback quits it.
Figures serviceDownload(qint64 size, const QString& target) {
    application::UpdateConfiguration configuration;
    configuration.identity.environment = application::RuntimeIdentity::Release;
    configuration.identity.buildNumber = testing::fakeBuildNumber;
    configuration.feed = QUrl(QStringLiteral("https://updates.sorvani.test/updates/windows/stable/x64.json"));
    configuration.trust = application::UpdateTrustModes::OfficialIntegrity;
    application::UpdateService service(configuration);
    Figures figures;
    QEventLoop loop;
    LoopWatch watch;
    // Read after the service is built, so its own construction is not counted as growth of the
    // transfer.
    const qint64 before = residentKiB();
    watch.peakKiB = before;
    QElapsedTimer clock;
    clock.start();
    watch.start();
    // The limit equals the exact size the server generates, so the body just fits.
    application::UpdateServiceProbe::fetch(
        service, QUrl(QStringLiteral("https://updates.sorvani.test") + installerPath), size,
        target, [&](const QString& path, const QString& error) {
            figures.ok = !path.isEmpty() && error.isEmpty();
            if (!error.isEmpty())
                std::fprintf(stderr, "download failed: %s\n", qPrintable(error));
            loop.quit();
        });
    loop.exec();
    figures.seconds = clock.elapsed() / 1000.0;
    figures.growthKiB = watch.peakKiB - before;
    figures.longestStallMs = watch.longestGapMs;
    // A reported success is not enough: the file on disk must also have exactly the expected
    // length.
    figures.ok = figures.ok && QFileInfo(target).size() == size;
    return figures;
}

Figures bareRead(const testing::UpdateServer& server, qint64 size) {
    // The loop outlives the socket, whose destruction still reports a disconnection.
    QEventLoop loop;
    LoopWatch watch;
    QSslSocket socket;
    socket.setProxy(server.proxy());
    Figures figures;
    const qint64 before = residentKiB();
    watch.peakKiB = before;
    qint64 received = 0;
    bool headerDone = false;
    QByteArray head;
    // Caps what the socket holds unread at 256 KiB, so a fast server cannot inflate the baseline's
    // memory figure.
    socket.setReadBufferSize(262144);
    // The request waits for the end of the TLS handshake. With "Connection: close" the server ends
    // the stream after the body, which the disconnected handler relies on.
    QObject::connect(&socket, &QSslSocket::encrypted, [&] {
        socket.write("GET " + installerPath + " HTTP/1.1\r\nHost: " + server.host().toLatin1() +
                     "\r\nConnection: close\r\n\r\n");
    });
    const auto drain = [&] {
        while (socket.bytesAvailable() > 0) {
            // Chunks are counted and dropped, never written to disk, so the baseline holds the
            // cost of network and TLS only.
            QByteArray chunk = socket.read(65536);
            if (!headerDone) {
                // The head is gathered across chunks, so a blank line split between two reads is
                // still found. The chunk that completes it may already carry body bytes: with 200
                // bytes gathered and the blank line at 150, 200 - 150 - 4 = 46 count as body.
                head += chunk;
                const qsizetype end = head.indexOf("\r\n\r\n");
                if (end < 0)
                    continue;
                headerDone = true;
                received += head.size() - end - 4;
            } else {
                received += chunk.size();
            }
        }
    };
    QObject::connect(&socket, &QSslSocket::readyRead, [&] {
        drain();
        if (received >= size)
            loop.quit();
    });
    // The server closes after the body: what is still buffered counts too.
    QObject::connect(&socket, &QSslSocket::disconnected, [&] {
        drain();
        loop.quit();
    });
    QObject::connect(&socket, &QSslSocket::errorOccurred, [&](QAbstractSocket::SocketError) {
        // An error that arrives while the socket is still connected does not end the loop here;
        // the disconnected handler then drains what is left and quits.
        if (socket.state() != QAbstractSocket::ConnectedState) {
            std::fprintf(stderr, "bare read: %s\n", qPrintable(socket.errorString()));
            loop.quit();
        }
    });
    QElapsedTimer clock;
    clock.start();
    watch.start();
    socket.connectToHostEncrypted(server.host(), 443);
    loop.exec();
    figures.seconds = clock.elapsed() / 1000.0;
    figures.growthKiB = watch.peakKiB - before;
    figures.longestStallMs = watch.longestGapMs;
    // The count must match exactly, so surplus bytes fail the run just as missing ones do.
    figures.ok = received == size;
    if (!figures.ok)
        std::fprintf(stderr, "bare read: %lld of %lld bytes\n", qlonglong(received), qlonglong(size));
    return figures;
}

// The floor on the seconds avoids a division by zero when a run takes less than a millisecond. 256
// MiB in 2 s prints as 128.0 MiB/s.
void print(const char* name, const Figures& figures, qint64 size) {
    std::printf("%-44s %9.1f MiB/s  rss growth %7lld KiB  longest stall %4lld ms%s\n", name,
                size / 1048576.0 / std::max(figures.seconds, 1e-6), qlonglong(figures.growthKiB),
                qlonglong(figures.longestStallMs), figures.ok ? "" : "  FAILED");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    testing::PrivateHome home;
    // Must come before any cache path is asked for: it moves the standard locations to test
    // directories, and the cache directory is deleted whole at the end.
    QStandardPaths::setTestModeEnabled(true);
    const qint64 size = bench::smokeRun(argc, argv) ? 8 * 1048576 : 256 * 1048576;
    testing::ScopedUpdateBuild build(testing::releaseUpdateBuild());
    testing::UpdateServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "server: %s\n", qPrintable(error));
        return 1;
    }
    testing::ScriptedReply reply;
    reply.generatedSize = size;
    server.setReply(installerPath, reply);
    // Declared after the server, so it is destroyed first, while the server it refers to still
    // exists.
    testing::ScopedServerNetwork network(server);
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    // QTemporaryDir does not create missing parent directories, so the cache directory has to
    // exist first.
    QDir().mkpath(cache);
    QTemporaryDir folder(cache + QStringLiteral("/bench-XXXXXX"));

    std::printf("download of %lld MiB through the loopback HTTPS server\n",
                qlonglong(size / 1048576));
    // The two downloads run one after the other, so neither takes bandwidth or processor time from
    // the other, and each takes its own starting memory size.
    const Figures bare = bareRead(server, size);
    print("bare QSslSocket read (baseline)", bare, size);
    const Figures service = serviceDownload(size, folder.filePath(QStringLiteral("installer.exe")));
    print("update service transfer to the staging file", service, size);
    std::printf("%-44s %9.2f\n", "time ratio to baseline", service.seconds / std::max(bare.seconds, 1e-6));
    QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).removeRecursively();
    // Only complete downloads decide the exit code; rate, stalls and memory growth are left to the
    // reader.
    return bare.ok && service.ok ? 0 : 1;
}
