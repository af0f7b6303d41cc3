/*
 * Checks how prepareOutput composes an image, encodes it and replaces a target file, and what is
 * left behind when a save is canceled, refused, out of space or killed. A test typically builds an
 * image and a temporary folder, runs a save, then compares the returned result with the bytes and
 * names found in the folder. One shared atomic settles the race between cancellation and commit:
 * it starts at 0, the canceling side moves it to 1, and a finished save leaves it at 2. Two tests
 * need a process they can limit or kill, so main looks for child arguments first and then runs a
 * save helper instead of the suite.
 */
#include "document/output.h"
#include "document/renderer.h"

#include <QtTest>

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

using sorvani::Content;
using sorvani::Rect;
using sorvani::application::OutputResult;
using sorvani::application::outputWorkingBytes;
using sorvani::application::prepareOutput;

namespace {

using State = std::shared_ptr<std::atomic<int>>;

// The state starts at 0, meaning neither side has claimed the save yet. It is shared by pointer,
// so a test can change or read it while prepareOutput holds the same atomic.
State freshState() {
    return std::make_shared<std::atomic<int>>(0);
}

// Builds a selection covering the full image in document units, not pixels: 200 x 100 pixels at
// device pixel ratio 2 give a selection of 100 x 50. With no annotations added, nothing is drawn
// over the image.
Content wholeOf(const QImage& image) {
    Content content;
    content.selection = Rect{0.0, 0.0, image.width() / image.devicePixelRatio(),
                             image.height() / image.devicePixelRatio()};
    return content;
}

// Incompressible pixels, the same for the same seed, so that encoding takes a while and two
// encodings of one seed give the same bytes.
QImage noiseImage(int width, int height, quint32 seed) {
    // A new QImage has uninitialised pixels; the loops below write all of them, so no fill is
    // needed.
    QImage image(width, height, QImage::Format_ARGB32);
    quint32 value = seed;
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Unsigned arithmetic wraps at 2^32, so the sequence is well defined and repeatable.
            // The value runs on from one row to the next, so the picture depends on the width as
            // well as on the seed.
            value = value * 1664525u + 1013904223u;
            // Alpha is forced to 255, so the noise is fully opaque and its colours can be compared
            // exactly after a PNG round trip.
            line[x] = value | 0xff000000u;
        }
    }
    return image;
}

// Left half opaque blue, right half transparent, with a half-transparent red strip between.
QImage halfTransparentImage() {
    // Columns 0 to 15 are blue, 16 to 19 red at alpha 128, and 20 to 39 stay transparent. The
    // tests sample x = 4, 18 and 32, one in each band.
    QImage image(40, 20, QImage::Format_ARGB32);
    // Without this fill the columns from 20 on would hold uninitialised memory, as the loops only
    // write the first 20.
    image.fill(Qt::transparent);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < 16; ++x)
            image.setPixel(x, y, qRgba(0, 0, 255, 255));
        for (int x = 16; x < 20; ++x)
            image.setPixel(x, y, qRgba(255, 0, 0, 128));
    }
    return image;
}

// What a JPEG save must hold: the image laid over white, encoded at quality 92.
QByteArray jpegOnWhite(const QImage& image) {
    // RGB32 has no alpha channel, so drawing onto it blends the image with the white already
    // there.
    QImage flattened(image.size(), QImage::Format_RGB32);
    flattened.fill(Qt::white);
    QPainter painter(&flattened);
    painter.drawImage(0, 0, image);
    // Painting has to be finished before the image is handed to the encoder, as the painter still
    // holds it as its device until then.
    painter.end();
    QBuffer encoded;
    encoded.open(QIODevice::WriteOnly);
    // The format is named explicitly because a buffer has no file suffix to derive it from.
    QImageWriter writer(&encoded, "jpg");
    writer.setQuality(92);
    writer.write(flattened);
    return encoded.data();
}

// A file that cannot be opened reads as empty. The tests compare the answer with non-empty bytes,
// so a missing file fails the comparison instead of passing unnoticed.
QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// A failed check in here marks the running test as failed but, by default, returns only from this
// helper. The file is flushed and closed when it goes out of scope, so the bytes are on the path
// once the call returns.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Hidden and system entries are listed too, so a leftover temporary file shows up even under a
// dotted name. Sorting by name makes two listings comparable as lists.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Bytes this process has passed to write(2) so far, or -1 when the kernel does not say.
qint64 bytesWrittenByProcess() {
    // The counter covers the whole process, so writes from other threads are included. Callers
    // therefore work with the difference between two readings, not with the absolute value.
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = io.readAll().split('\n');
    for (const QByteArray& line : lines) {
        // The six characters of the label are cut off and the rest trimmed: "wchar: 4096" becomes
        // " 4096" and then 4096.
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

// Child modes of this test binary -------------------------------------------------------------

// Saves a large PNG over argv[2]; says "ready" just before it starts and "done" after.
int saveChild(char** argv) {
    // The fixed size and seed make two uninterrupted runs write identical files, which lets the
    // parent compare a killed run with a complete one.
    const QImage image = noiseImage(1024, 768, 7);
    // Printed after the image is generated, so the parent times the save and not the noise. The
    // flush is needed because output to a pipe is fully buffered and would otherwise arrive only
    // at exit.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    const OutputResult result =
        prepareOutput(image, wholeOf(image), 1.0, QString::fromLocal8Bit(argv[2]),
                      QStringLiteral("png"), freshState(), {});
    std::fputs("done\n", stdout);
    std::fflush(stdout);
    // A failed save gives exit code 3, which the parent's check for 0 turns into a test failure.
    return result.saved ? 0 : 3;
}

// Saves a noise square of side argv[5] as argv[3] to argv[2] with files limited to argv[4]
// bytes, as on a full disk.
int fullDiskChild(char** argv) {
    // Writing past the size limit raises SIGXFSZ, which ends the process by default. Ignored, the
    // write fails with an error instead, and that is the path under test.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = static_cast<rlim_t>(QByteArray(argv[4]).toLongLong());
    // The soft and the hard limit are both lowered, and they hold for the rest of this process.
    // That is why the case runs in a child and not in the test process.
    const rlimit bound{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &bound) != 0)
        return 4;
    const int side = QByteArray(argv[5]).toInt();
    const QImage image = noiseImage(side, side, 11);
    const OutputResult result =
        prepareOutput(image, wholeOf(image), 1.0, QString::fromLocal8Bit(argv[2]),
                      QString::fromLocal8Bit(argv[3]), freshState(), {});
    // The parent matches this text by its prefix, so the order and spelling of the fields matter.
    // The report goes to a pipe, which the file size limit does not affect.
    std::printf("saved=%d canceled=%d image=%d error=%s\n", int(result.saved), int(result.canceled),
                int(!result.image.isNull()), result.error.toUtf8().constData());
    // A refused save still exits with 0, because the outcome is in the report. Other codes mean
    // that the set-up failed, such as 4 when the limit could not be set.
    return 0;
}

} // namespace

// Qt Test runs the private slots in the order of declaration. A slot ending in _data supplies the
// rows for the slot of the same name without that ending, which then runs once per row.
class OutputTest : public QObject {
    Q_OBJECT

private slots:
    void cancelledBeforeStartComposesNothing();
    void emptyPathReturnsImageWithoutFileActivity();
    void successReplacesTargetAndClaimsCommit();
    void cancelAfterEncodingLeavesTargetUntouched_data();
    void cancelAfterEncodingLeavesTargetUntouched();
    void cancelDuringEncodingTakesEffectAtCommit();
    void jpegFlattensOntoWhiteAtQuality92_data();
    void jpegFlattensOntoWhiteAtQuality92();
    void opaqueJpegMatchesTheWhiteCanvas();
    void pngKeepsAlpha();
    void compositionFailureWritesNothing();
    void failuresLeaveTargetAndNoTemporaryFile_data();
    void failuresLeaveTargetAndNoTemporaryFile();
    void readOnlyFolderLeavesTargetUntouched();
    void fullDiskLeavesTargetUntouched_data();
    void fullDiskLeavesTargetUntouched();
    void killedWriterLeavesOldOrNewFile();
    void workingBytesCountTheUnitRatioCopy();
};

// The state is already 1 when the save starts. The null image in the result shows that not even
// the composition ran, in contrast to a later cancellation, which still returns the image.
void OutputTest::cancelledBeforeStartComposesNothing() {
    QTemporaryDir folder;
    const QString target = folder.filePath("shot.png");
    const QImage image = noiseImage(8, 8, 1);
    const State state = freshState();
    state->store(1);
    bool written = false;
    const OutputResult result =
        prepareOutput(image, wholeOf(image), 1.0, target, "png", state, [&] { written = true; });
    QVERIFY(result.canceled);
    QVERIFY(!result.saved);
    QVERIFY(result.image.isNull());
    QVERIFY(result.error.isEmpty());
    QVERIFY(!written);
    QCOMPARE(state->load(), 1);
    QVERIFY(entries(folder.path()).isEmpty());
}

// An empty path asks for the composed image alone. The state stays at 0 because there is no commit
// to claim, and the hook stays silent because nothing was encoded to a file.
void OutputTest::emptyPathReturnsImageWithoutFileActivity() {
    QTemporaryDir folder;
    const QImage image = noiseImage(8, 8, 2);
    const State state = freshState();
    bool written = false;
    const OutputResult result =
        prepareOutput(image, wholeOf(image), 1.0, QString(), "png", state, [&] { written = true; });
    QVERIFY(!result.saved);
    QVERIFY(!result.canceled);
    QVERIFY(result.error.isEmpty());
    QCOMPARE(result.image, image);
    QVERIFY(!written);
    QCOMPARE(state->load(), 0);
    QVERIFY(entries(folder.path()).isEmpty());
}

// Follows a complete save from both sides: the hook observes the moment after encoding, and the
// checks afterwards observe the finished commit.
void OutputTest::successReplacesTargetAndClaimsCommit() {
    QTemporaryDir folder;
    const QString target = folder.filePath("shot.png");
    writeAll(target, "old contents");
    const QImage image = noiseImage(32, 16, 3);
    const State state = freshState();
    // Starts at a value the state never takes in this test, so a hook that was not called would
    // fail the later comparison with 0.
    int stateSeenByHook = -1;
    bool targetUntouchedInHook = false;
    const OutputResult result =
        prepareOutput(image, wholeOf(image), 1.0, target, "png", state, [&] {
            stateSeenByHook = state->load();
            targetUntouchedInHook = readAll(target) == "old contents";
        });
    QVERIFY2(result.saved, qPrintable(result.error));
    QVERIFY(!result.canceled);
    QVERIFY(result.error.isEmpty());
    QCOMPARE(result.image, image);
    // The hook runs written but not yet committed: nothing is claimed or replaced.
    QCOMPARE(stateSeenByHook, 0);
    QVERIFY(targetUntouchedInHook);
    // The value 2 means the save claimed the commit. A canceling side that exchanges 0 for 1 can
    // then no longer succeed.
    QCOMPARE(state->load(), 2);
    // The decoder may choose another pixel format than the source, so the loaded image is
    // converted before the comparison.
    QCOMPARE(QImage(target).convertToFormat(QImage::Format_ARGB32), image);
    QCOMPARE(entries(folder.path()), QStringList{"shot.png"});
}

void OutputTest::cancelAfterEncodingLeavesTargetUntouched_data() {
    QTest::addColumn<bool>("existing");
    QTest::newRow("over an old file") << true;
    QTest::newRow("no file yet") << false;
}

// Cancels from inside the hook, which is the last moment before the commit. The encoded data must
// then be dropped, whether or not a file was there before.
void OutputTest::cancelAfterEncodingLeavesTargetUntouched() {
    QFETCH(bool, existing);
    QTemporaryDir folder;
    const QString target = folder.filePath("shot.png");
    if (existing)
        writeAll(target, "old contents");
    const QImage image = noiseImage(32, 16, 4);
    const State state = freshState();
    bool written = false;
    const OutputResult result =
        prepareOutput(image, wholeOf(image), 1.0, target, "png", state, [&] {
            written = true;
            int expected = 0;
            // Exchanges 0 for 1 only if nobody has claimed the state, as a real cancellation must.
            // A plain store could overwrite a commit that had already been claimed.
            QVERIFY(state->compare_exchange_strong(expected, 1));
        });
    QVERIFY(written);
    QVERIFY(result.canceled);
    QVERIFY(!result.saved);
    QVERIFY(result.error.isEmpty());
    // The composition was done before the cancellation, so the caller still gets the image
    // although no file was saved.
    QCOMPARE(result.image, image);
    QCOMPARE(state->load(), 1);
    if (existing) {
        QCOMPARE(readAll(target), QByteArray("old contents"));
        QCOMPARE(entries(folder.path()), QStringList{"shot.png"});
    } else {
        QVERIFY(entries(folder.path()).isEmpty());
    }
}

// Cancels from another thread while the encoder is running. Encoding is expected to run on to its
// end, with the cancellation deciding the outcome only at the commit.
void OutputTest::cancelDuringEncodingTakesEffectAtCommit() {
    if (bytesWrittenByProcess() < 0)
        QSKIP("The kernel does not report the bytes this process writes.");
    QTemporaryDir folder;
    const QString target = folder.filePath("shot.png");
    writeAll(target, "old contents");
    // 1200 x 1000 pixels are 4,800,000 bytes of raw noise, enough for the output to pass the 256
    // KiB mark well before the encoder is done.
    const QImage image = noiseImage(1200, 1000, 5);
    const State state = freshState();

    // Written on the worker thread by the hook, hence atomic. The plain result below is read only
    // after the join, which orders the two threads.
    std::atomic<int> stateSeenByHook{-1};
    std::atomic<bool> done{false};
    OutputResult result;
    // Read before the thread starts, so that none of the encoder's output is missing from the
    // difference.
    const qint64 before = bytesWrittenByProcess();
    std::thread worker([&] {
        result = prepareOutput(image, wholeOf(image), 1.0, target, "png", state,
                               [&] { stateSeenByHook = state->load(); });
        done = true;
    });
    // Cancel once the encoder has written a good part of the file, the way the toast's cancel
    // button does it.
    bool canceledWhileEncoding = false;
    // The loop also ends when the worker is done, so a save that fails early cannot leave the test
    // waiting forever.
    while (!done) {
        if (bytesWrittenByProcess() - before > 256 * 1024) {
            int expected = 0;
            // The exchange fails if the worker has already set the state to 2. The flag then stays
            // false and the check below reports that the cancellation came too late.
            canceledWhileEncoding = state->compare_exchange_strong(expected, 1);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The join comes before any check, because a failing check returns from the function, and
    // destroying a thread that is still joinable terminates the process.
    worker.join();

    QVERIFY2(canceledWhileEncoding, "the encoder finished before the cancellation arrived");
    // The hook saw 1, so it ran after the cancellation: the encoder was not interrupted, and the
    // commit step was the one to give way.
    QCOMPARE(stateSeenByHook.load(), 1);
    QVERIFY(result.canceled);
    QVERIFY(!result.saved);
    QVERIFY(result.error.isEmpty());
    QCOMPARE(result.image.size(), image.size());
    QCOMPARE(readAll(target), QByteArray("old contents"));
    QCOMPARE(entries(folder.path()), QStringList{"shot.png"});
}

// The rows vary only the format string, in case and spelling. The file name stays the same, so the
// format argument is what is being tested.
void OutputTest::jpegFlattensOntoWhiteAtQuality92_data() {
    QTest::addColumn<QString>("format");
    QTest::newRow("jpg") << "jpg";
    QTest::newRow("JPG") << "JPG";
    QTest::newRow("jpeg") << "jpeg";
    QTest::newRow("Jpeg") << "Jpeg";
}

void OutputTest::jpegFlattensOntoWhiteAtQuality92() {
    QFETCH(QString, format);
    QTemporaryDir folder;
    const QString target = folder.filePath("shot.jpg");
    const QImage image = halfTransparentImage();
    const OutputResult result =
        prepareOutput(image, wholeOf(image), 1.0, target, format, freshState(), {});
    QVERIFY2(result.saved, qPrintable(result.error));

    const QImage saved(target);
    QCOMPARE(saved.size(), image.size());
    // JPEG is lossy, so the colours are checked by range before the exact bytes are compared. The
    // ranges show which band went wrong, which a byte comparison cannot.
    const QRgb transparentPart = saved.pixel(32, 10);
    QVERIFY2(qRed(transparentPart) > 245 && qGreen(transparentPart) > 245 &&
                 qBlue(transparentPart) > 245,
             "a transparent area must come out white");
    // Red at alpha 128 over white keeps red at 255 and leaves green at about 255 x 127 / 255 =
    // 127, near the middle of the accepted range of 101 to 154.
    const QRgb halfPart = saved.pixel(18, 10);
    QVERIFY(qRed(halfPart) > 235 && qGreen(halfPart) > 100 && qGreen(halfPart) < 155);
    const QRgb opaquePart = saved.pixel(4, 10);
    QVERIFY(qBlue(opaquePart) > 235 && qRed(opaquePart) < 20);

    // The same bytes as the white canvas written at quality 92, whatever the spelling.
    QCOMPARE(readAll(target), jpegOnWhite(image));
}

void OutputTest::opaqueJpegMatchesTheWhiteCanvas() {
    // A capture has no alpha; its marked composition is encoded without a white canvas and
    // must still give the bytes the canvas would.
    QImage capture(48, 32, QImage::Format_RGB32);
    capture.fill(QColor(20, 120, 200));
    Content content = wholeOf(capture);
    // The annotation forces a real composition. Without one, the source image could be passed on
    // unchanged.
    sorvani::Annotation frame;
    frame.id = 1;
    frame.type = sorvani::Tool::Rectangle;
    frame.points = {{4, 4}, {40, 28}};
    frame.style = sorvani::defaultStyle(sorvani::Tool::Rectangle);
    content.annotations.push_back(frame);

    QTemporaryDir folder;
    const QString target = folder.filePath("shot.jpg");
    const OutputResult result =
        prepareOutput(capture, content, 1.0, target, "jpg", freshState(), {});
    QVERIFY2(result.saved, qPrintable(result.error));
    // The source was RGB32, yet the composition is ARGB32. The format alone therefore does not
    // tell that the pixels are opaque.
    QCOMPARE(result.image.format(), QImage::Format_ARGB32);
    // The expected bytes are made from the returned image and not from the capture, so they
    // include the drawn frame.
    QCOMPARE(readAll(target), jpegOnWhite(result.image));
}

// The counterpart of the JPEG tests: no white canvas may be laid under a PNG. Alpha 0 and 128 must
// come back exactly, which the lossless format allows.
void OutputTest::pngKeepsAlpha() {
    QTemporaryDir folder;
    const QString target = folder.filePath("shot.png");
    const QImage image = halfTransparentImage();
    const OutputResult result =
        prepareOutput(image, wholeOf(image), 1.0, target, "PNG", freshState(), {});
    QVERIFY2(result.saved, qPrintable(result.error));
    QCOMPARE(QImageReader(target).format(), QByteArray("png"));
    const QImage saved = QImage(target).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(saved, image);
    QCOMPARE(qAlpha(saved.pixel(32, 10)), 0);
    QCOMPARE(qAlpha(saved.pixel(18, 10)), 128);
}

void OutputTest::compositionFailureWritesNothing() {
    QTemporaryDir folder;
    const QString target = folder.filePath("shot.png");
    const QImage image = noiseImage(8, 8, 6);
    Content content = wholeOf(image);
    // The image is 8 pixels wide at ratio 1, so a selection of width 9 leaves it by one unit and
    // the composition is refused.
    content.selection.width = 9.0; // beyond the right edge
    const State state = freshState();
    const OutputResult result = prepareOutput(image, content, 1.0, target, "png", state, {});
    QVERIFY(result.image.isNull());
    // The full text is compared, so rewording the message in the implementation also means
    // changing it here.
    QCOMPARE(result.error,
             QStringLiteral("Selection must be finite, positive and inside the source image."));
    QVERIFY(!result.saved);
    QVERIFY(!result.canceled);
    QCOMPARE(state->load(), 0);
    QVERIFY(entries(folder.path()).isEmpty());
}

// The rows fail for different reasons: an unknown format, a parent that cannot hold files, and a
// target that is a folder.
void OutputTest::failuresLeaveTargetAndNoTemporaryFile_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("format");
    // Relative to the test's folder, which holds "shot.png" (old bytes), the regular file
    // "plain" and the folder "occupied" with one file inside.
    QTest::newRow("writer refuses the format") << "shot.png"
                                               << "no-such-format";
    QTest::newRow("parent is a regular file") << "plain/shot.png"
                                              << "png";
    QTest::newRow("commit over a folder") << "occupied"
                                          << "png";
}

void OutputTest::failuresLeaveTargetAndNoTemporaryFile() {
    QFETCH(QString, target);
    QFETCH(QString, format);
    QTemporaryDir folder;
    writeAll(folder.filePath("shot.png"), "old contents");
    writeAll(folder.filePath("plain"), "a file, not a folder");
    QVERIFY(QDir(folder.path()).mkdir("occupied"));
    writeAll(folder.filePath("occupied/inside"), "kept");
    // Listed after the fixture is complete and before the save, so any additional name found later
    // comes from the save.
    const QStringList before = entries(folder.path());

    const QImage image = noiseImage(16, 16, 8);
    bool written = false;
    const OutputResult result = prepareOutput(image, wholeOf(image), 1.0, folder.filePath(target),
                                              format, freshState(), [&] { written = true; });
    QVERIFY(!result.saved);
    QVERIFY(!result.canceled);
    QVERIFY(!result.error.isEmpty());
    // Composition succeeded in all of these rows, so the image is returned along with the error. A
    // failed composition returns a null image instead.
    QCOMPARE(result.image, image);
    // The hook must stay silent in all three rows, so even a target that is a folder has to be
    // refused before the point where the hook would run.
    QVERIFY(!written);
    QCOMPARE(entries(folder.path()), before);
    QCOMPARE(readAll(folder.filePath("shot.png")), QByteArray("old contents"));
    QCOMPARE(readAll(folder.filePath("plain")), QByteArray("a file, not a folder"));
    QCOMPARE(entries(folder.filePath("occupied")), QStringList{"inside"});
}

void OutputTest::readOnlyFolderLeavesTargetUntouched() {
    if (geteuid() == 0)
        QSKIP("Permissions do not bind root; the parent-is-a-file case covers an open failure.");
    QTemporaryDir folder;
    const QString target = folder.filePath("shot.png");
    writeAll(target, "old contents");
    // Without write permission no new file can be created in the folder. Read and search
    // permission stay, so the old file can still be reached and read.
    QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::ExeOwner);
    const QImage image = noiseImage(16, 16, 9);
    const OutputResult result =
        prepareOutput(image, wholeOf(image), 1.0, target, "png", freshState(), {});
    // Restored before the checks, because a failing check returns at once and the temporary folder
    // could then not be emptied and removed.
    QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(!result.saved);
    QVERIFY(!result.error.isEmpty());
    QCOMPARE(readAll(target), QByteArray("old contents"));
    QCOMPARE(entries(folder.path()), QStringList{"shot.png"});
}

void OutputTest::fullDiskLeavesTargetUntouched_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("side");
    // 48 KiB is far below what 600 x 600 noise pixels need, so writing fails midway. In the last
    // row the fixed parts of a PNG (8 bytes of signature, 25 of header, 12 around the data and 12
    // at the end) already take 57 of the 64 bytes, so even an 8 x 8 image does not fit.
    QTest::newRow("png refused while encoding") << "png" << 48 * 1024 << 600;
    QTest::newRow("jpg refused while encoding") << "jpg" << 48 * 1024 << 600;
    // Small enough to stay in the file's buffer until it is flushed before the commit, where
    // a refusal must not be taken for success.
    QTest::newRow("png refused when flushed") << "png" << 64 << 8;
}

void OutputTest::fullDiskLeavesTargetUntouched() {
    QFETCH(QString, format);
    QFETCH(int, limit);
    QFETCH(int, side);
    QTemporaryDir folder;
    const QString target = folder.filePath("shot.img");
    writeAll(target, "old contents");

    QProcess child;
    // Qt's PNG encoder drops a row buffer when a write fails; that leak is not ours to report.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Appended after any existing options, so that it takes effect over an earlier setting of the
    // same option.
    environment.insert("ASAN_OPTIONS",
                       environment.value("ASAN_OPTIONS") + QStringLiteral(":detect_leaks=0"));
    child.setProcessEnvironment(environment);
    // Starts this same test binary again. The five arguments and the program name make the
    // argument count of 6 that main looks for.
    child.start(
        QCoreApplication::applicationFilePath(),
        {"--full-disk-child", target, format, QString::number(limit), QString::number(side)});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    const QByteArray report = child.readAllStandardOutput();
    // The prefix requires a plain failure: not saved, not canceled, and the composed image still
    // returned.
    QVERIFY2(report.startsWith("saved=0 canceled=0 image=1 error="), report.constData());
    // Nothing after "error=" would mean an empty message. The generic text is refused as well, so
    // the cause has to be passed on.
    QVERIFY2(!report.trimmed().endsWith("error="), "the failure must carry a reason");
    QVERIFY2(!report.contains("Unknown error"), report.constData());
    QCOMPARE(readAll(target), QByteArray("old contents"));
    QCOMPARE(entries(folder.path()), QStringList{"shot.img"});
}

// Kills a saving process at several moments and accepts only two outcomes, the complete old file
// or the complete new one. A mixture or a truncated file fails the test.
void OutputTest::killedWriterLeavesOldOrNewFile() {
    QTemporaryDir folder;
    const QString target = folder.filePath("shot.png");
    const QString reference = folder.filePath("reference.png");

    // The complete new file, written by an uninterrupted child, and how long that takes.
    qint64 saveMilliseconds = 1;
    {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"--save-child", reference});
        // Returns once the child has reported "ready", so the clock leaves out process start and
        // image generation.
        QVERIFY(child.waitForReadyRead(30000));
        QElapsedTimer clock;
        clock.start();
        QByteArray said = child.readAllStandardOutput();
        // Both words may arrive in a single read, so the text collected so far is checked before
        // waiting for more.
        while (!said.contains("done") && child.waitForReadyRead(60000))
            said += child.readAllStandardOutput();
        saveMilliseconds = std::max<qint64>(clock.elapsed(), 1);
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }
    const QByteArray newBytes = readAll(reference);
    QVERIFY(!newBytes.isEmpty());
    QVERIFY(QFile::remove(reference));

    QBuffer oldFile;
    oldFile.open(QIODevice::WriteOnly);
    // Another size and seed make the old bytes differ from the new ones, so the two outcomes
    // cannot be confused.
    QVERIFY(noiseImage(64, 64, 99).save(&oldFile, "png"));
    const QByteArray oldBytes = oldFile.data();

    int keptOld = 0;
    int gotNew = 0;
    // Spread over the save and a little beyond, one random point in each slice.
    const int kills = 6;
    for (int kill = 0; kill < kills; ++kill) {
        // Written again in each round, since the round before may have replaced the file with the
        // new one.
        writeAll(target, oldBytes);
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"--save-child", target});
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForReadyRead(30000));
        // A save of 100 ms gives 100 * 6 / 5 / 6 + 1 = 21 ms per slice, so the sixth kill falls
        // between 105 and 125 ms. The added 1 keeps the random bound above zero when the save is
        // very short.
        const qint64 slice = saveMilliseconds * 6 / 5 / kills + 1;
        const qint64 delay = kill * slice + QRandomGenerator::global()->bounded(slice);
        QThread::msleep(static_cast<unsigned long>(delay));
        // On Unix this sends SIGKILL, which the child cannot handle, so no clean-up code runs. The
        // folder listing is therefore not compared in this test.
        child.kill();
        QVERIFY(child.waitForFinished(30000));

        const QByteArray now = readAll(target);
        QVERIFY2(now == oldBytes || now == newBytes,
                 qPrintable(QStringLiteral("kill %1 after %2 ms left %3 bytes")
                                .arg(kill)
                                .arg(delay)
                                .arg(now.size())));
        (now == oldBytes ? keptOld : gotNew) += 1;
    }
    // How the kills divide between old and new depends on timing, so the split is logged and not
    // checked.
    qDebug("killed writers (save %lld ms): %d left the old file, %d the new one",
           static_cast<long long>(saveMilliseconds), keptOld, gotNew);
}

// Compares the predicted extra memory with the buffers a save needs. The image is 200 x 100 pixels
// of 4 bytes, so one full copy counts 80,000 bytes.
void OutputTest::workingBytesCountTheUnitRatioCopy() {
    QImage image = noiseImage(200, 100, 10);
    const QString png = QStringLiteral("png");

    // At ratio 1 the whole image leaves shared and is written as it is: nothing extra.
    QCOMPARE(outputWorkingBytes(image, wholeOf(image), 1.0, png), 0u);

    // At ratio 2 making the result's ratio 1 copies the whole image, and that is counted.
    image.setDevicePixelRatio(2.0);
    const QImage composed =
        prepareOutput(image, wholeOf(image), 2.0, QString(), png, freshState(), {}).image;
    QCOMPARE(composed.devicePixelRatio(), 1.0);
    // Different pixel addresses prove that a copy was really made, so the estimate below is
    // checked against behaviour and not only against a formula.
    QVERIFY(composed.constBits() != image.constBits());
    QCOMPARE(outputWorkingBytes(image, wholeOf(image), 2.0, png),
             std::uint64_t(image.sizeInBytes()));

    // A JPEG adds its white canvas of the selection's size.
    QCOMPARE(outputWorkingBytes(image, wholeOf(image), 2.0, "JPEG"),
             std::uint64_t(image.sizeInBytes()) + 200u * 100u * 4u);

    // Marks: the full canvas, the crop of the selection and the highlighter's tile reserve.
    Content marked;
    marked.selection = Rect{10, 10, 20, 10}; // 40 x 20 pixels at scale 2
    sorvani::Annotation highlight;
    highlight.id = 1;
    highlight.type = sorvani::Tool::Highlighter;
    highlight.points = {{0, 0}, {50, 20}};
    highlight.style = sorvani::defaultStyle(sorvani::Tool::Highlighter);
    marked.annotations.push_back(highlight);
    // Adds up to 80,000 bytes for the canvas and 3,200 for the 40 x 20 crop, plus the reserve
    // reported by the rasteriser for the same content.
    QCOMPARE(outputWorkingBytes(image, marked, 2.0, png),
             200u * 100u * 4u + 40u * 20u * 4u + sorvani::rendering::rasterWorkingBytes(marked));
}

// The child modes are handled before the application object exists, so the helpers run without
// one. The exact argument counts let ordinary test options pass through to Qt Test.
int main(int argc, char** argv) {
    if (argc == 3 && qstrcmp(argv[1], "--save-child") == 0)
        return saveChild(argv);
    if (argc == 6 && qstrcmp(argv[1], "--full-disk-child") == 0)
        return fullDiskChild(argv);
    QGuiApplication app(argc, argv);
    OutputTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_output.moc"
