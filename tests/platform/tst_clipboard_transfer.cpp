/*
 * Checks how images and file lists are read from the clipboard when another process owns it, by
 * starting a real owner that serves prepared files and comparing what arrives. An image source is
 * a cursor: next() moves to the next offered format and fetches it within the byte budget,
 * metadata() describes it, and decode() yields pixels or an error. File lists come back in a
 * single call. The tests share one directory and one owner, and cleanup() stops that owner so that
 * no selection leaks into the following test. Declaration order matters, because the test on our
 * own clipboard has to run before the rest.
 */
#include "platform/windows_clipboard_image.h"
#include "platform/windows_integration.h"
#include "platform/x11/x11_selection.h"
#include "platform/x11/x11_windows.h"
#include "support/clipboard_owner.h"
#include "support/encoded_image.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

using namespace sorvani::platform;
using sorvani::testing::ClipboardOwner;
using sorvani::testing::encoded;

namespace {

// Image and file list reads share this wording, so both kinds of test compare against it in full.
const QString budgetText =
    QStringLiteral("Clipboard encoded data exceeds the available resource budget.");
// The macro has to expand to a string literal at build time, since QStringLiteral takes nothing
// else.
const QString ownerProgram = QStringLiteral(SORVANI_SELECTION_OWNER);

// A fixed seed makes the pixels repeatable, and noise hardly compresses, so the encoded size grows
// with the pixel count. The mask forces alpha to 255 (0x12345678 becomes 0xff345678); opaque
// pixels survive formats without alpha unchanged.
QImage noiseImage(int width, int height, quint32 seed) {
    QRandomGenerator random(seed);
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = random.generate() | 0xff000000u;
    }
    return image;
}

// QImage equality also compares the pixel format, and a decoder may pick a different one than
// noiseImage() does. Converting both sides leaves just the colours to compare.
QImage rgb(const QImage& image) {
    return image.convertToFormat(QImage::Format_RGB32);
}

} // namespace

// Images and file lists of other clients arrive by real selection transfers, within budget.
class ClipboardTransferTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir directory;
    // Declared after the directory and so destroyed before it: the owner goes away while its files
    // still exist.
    ClipboardOwner owner;

    // Returns the full path, or an empty string if the file cannot be opened or fully written. The
    // file closes on return, which flushes the bytes before an owner process reads them. A name
    // used again by a later data row overwrites the old content.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = directory.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return {};
        return path;
    }

private slots:
    // Runs before every data row; a failure here makes Qt Test skip the row instead of running it
    // without files.
    void init() { QVERIFY(directory.isValid()); }
    // Also runs when a check has made the test return early, so the next row starts without the
    // previous owner.
    void cleanup() { owner.stop(); }

    // First: Qt takes the clipboard with the last server time it has seen, which is older than
    // any later owner's change, and the server would ignore it.
    void ownClipboardIsReadWithoutTransfer() {
        const QImage image = noiseImage(33, 21, 9);
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setImage(image);
        // Taking the selection needs events to be processed, and qWaitFor does that while it
        // polls.
        QVERIFY(QTest::qWaitFor([clipboard] { return clipboard->ownsClipboard(); }, 5000));
        // A transfer to ourselves could not be answered while this thread waits: it would time
        // out instead of giving the image.
        QElapsedTimer timer;
        timer.start();
        auto source = clipboardImageSourceWithTimeout(1 << 20, std::chrono::milliseconds(3000));
        QVERIFY2(source->next(), qPrintable(source->error()));
        QCOMPARE(rgb(source->decode()), rgb(image));
        // The limit lies below the 3000 ms timeout, so a read that first waited for a transfer to
        // expire cannot pass.
        QVERIFY(timer.elapsed() < 2000);

        // No parent and no delete here: setMimeData() hands the object over to the clipboard.
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/own.png"))});
        clipboard->setMimeData(data);
        QVERIFY(QTest::qWaitFor([clipboard] { return clipboard->ownsClipboard(); }, 5000));
        const ClipboardFileList list =
            clipboardFileListWithTimeout(1 << 20, std::chrono::milliseconds(3000));
        QCOMPARE(list.error, QString());
        QCOMPARE(list.paths, QStringList{QStringLiteral("/tmp/own.png")});
        // Later tests need a foreign owner. While Qt still owned the selection, reads would take
        // the local path and no transfer would be tested.
        clipboard->clear();
        QTRY_VERIFY(!clipboard->ownsClipboard());
    }

    void pngFromXclipIsPixelExact_data() {
        QTest::addColumn<int>("side");
        QTest::newRow("small, one reply") << 24;
        // 700 x 700 pixels hold about 1.47 million random colour bytes, which PNG cannot shrink
        // much.
        QTest::newRow("large, incremental") << 700; // over the server's request size: INCR
    }
    void pngFromXclipIsPixelExact() {
        QFETCH(int, side);
        const QImage image = noiseImage(side, side, 7);
        const QByteArray png = encoded(image, "PNG");
        QVERIFY(owner.startXclip(QStringLiteral("image/png"), writeFile("a.png", png)));
        // The budget is exactly the encoded size, so this also pins down that the limit itself is
        // still allowed.
        auto source = clipboardImageSource(png.size());
        QVERIFY2(source->next(), qPrintable(source->error()));
        QCOMPARE(source->metadata().size, image.size());
        QCOMPARE(source->metadata().encodedBytes, qint64(png.size()));
        QString error;
        const QImage decoded = source->decode(&error);
        QCOMPARE(error, QString());
        QCOMPARE(rgb(decoded), rgb(image));
    }

    void corruptPngBesideGoodBmpGivesBmp_data() {
        QTest::addColumn<QByteArray>("png");
        QTest::addColumn<bool>("headerReadable");
        QByteArray truncated = encoded(noiseImage(30, 30, 3), "PNG");
        // Cutting from the end keeps the first two thirds. PNG stores its dimensions in the first
        // chunk, so 30 x 30 can still be read while the pixel data breaks off.
        truncated.chop(truncated.size() / 3); // the header survives, the pixels do not
        // The eight signature bytes are right but no header chunk follows, so next() has to pass
        // over this format without offering it.
        QTest::newRow("garbage") << QByteArray("\x89PNG\r\n\x1a\ngarbage garbage garbage") << false;
        QTest::newRow("truncated body") << truncated << true;
    }
    void corruptPngBesideGoodBmpGivesBmp() {
        QFETCH(QByteArray, png);
        QFETCH(bool, headerReadable);
        // The BMP differs in size from the 30 x 30 PNG, so the metadata tells which of the two the
        // source stands on.
        const QImage image = noiseImage(17, 11, 5);
        QVERIFY(owner.start(ownerProgram,
                            {"image/png=" + writeFile("bad.png", png),
                             "image/bmp=" + writeFile("good.bmp", encoded(image, "BMP"))}));
        auto source = clipboardImageSource(1 << 20);
        // With garbage this first call already lands on the BMP; with the truncated body it stops
        // at the PNG, and the call in the branch below moves on.
        QVERIFY2(source->next(), qPrintable(source->error()));
        if (headerReadable) {
            // The header passes, so the PNG is offered first and fails only when decoded.
            QCOMPARE(source->metadata().size, QSize(30, 30));
            QString error;
            QVERIFY(source->decode(&error).isNull());
            QVERIFY(error.startsWith(QStringLiteral("Clipboard image decode failed: ")));
            QVERIFY2(source->next(), qPrintable(source->error()));
        }
        // A format that failed earlier must leave no error behind once a later one has been found.
        QCOMPARE(source->error(), QString());
        QCOMPARE(source->metadata().size, image.size());
        QCOMPARE(rgb(source->decode()), rgb(image));
    }

    // The rows cross two questions: whether the INCR start announces a size, and whether the data
    // fits. A hint of 0 says nothing useful about the total, so the overrun shows only as the
    // chunks add up.
    void incrementalTransferStopsAtTheBudget_data() {
        QTest::addColumn<QString>("hint");
        QTest::addColumn<int>("slack"); // budget minus the image's byte count
        QTest::newRow("announced size, exactly the budget") << QString() << 0;
        QTest::newRow("announced size, one byte over") << QString() << -1;
        QTest::newRow("no size announced, exactly the budget") << QStringLiteral("0") << 0;
        QTest::newRow("no size announced, one byte over") << QStringLiteral("0") << -1;
    }
    void incrementalTransferStopsAtTheBudget() {
        QFETCH(QString, hint);
        QFETCH(int, slack);
        const QImage image = noiseImage(90, 70, 11);
        const QByteArray png = encoded(image, "PNG");
        // Chunks of an odd size: every read ends inside a 4-byte unit of the property.
        QStringList arguments{"--incr", "--chunk", "4099"};
        // An empty hint leaves the option out, and the owner then announces the size by itself.
        if (!hint.isEmpty())
            arguments << "--hint" << hint;
        arguments << "image/png=" + writeFile("incr.png", png);
        QVERIFY(owner.start(ownerProgram, arguments));
        // With slack -1 the budget is one byte short of the image, the smallest possible overrun.
        auto source = clipboardImageSource(png.size() + slack);
        if (slack < 0) {
            QVERIFY(!source->next());
            QCOMPARE(source->error(), budgetText);
            // A refused image leaves the source as if nothing had been read: QSize(-1, -1) is an
            // invalid size, the byte count stays 0 and decode() gives a null image.
            QCOMPARE(source->metadata().size, QSize(-1, -1));
            QCOMPARE(source->metadata().encodedBytes, qint64(0));
            QVERIFY(source->decode().isNull());
            return;
        }
        QVERIFY2(source->next(), qPrintable(source->error()));
        QCOMPARE(source->metadata().encodedBytes, qint64(png.size()));
        QCOMPARE(rgb(source->decode()), rgb(image));
    }

    void plainReplyOverBudgetIsRefusedUnread() {
        const QByteArray png = encoded(noiseImage(20, 20, 2), "PNG");
        QVERIFY(owner.start(ownerProgram, {"image/png=" + writeFile("plain.png", png)}));
        // Without --incr the owner sends the data in one reply. The same owner then serves the
        // second source, so a refusal must not spoil the next request.
        auto refused = clipboardImageSource(png.size() - 1);
        QVERIFY(!refused->next());
        QCOMPARE(refused->error(), budgetText);
        auto accepted = clipboardImageSource(png.size());
        QVERIFY2(accepted->next(), qPrintable(accepted->error()));
    }

    // The owner falls silent one step later in each row: at the list of formats, at the data, then
    // after the INCR start. The error names the step that waited, which is why the texts differ.
    void stalledOwnerTimesOut_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("error");
        QTest::newRow("no answer at all")
            << QStringLiteral("--stall")
            << QStringLiteral("Clipboard TARGETS failed (timed out after 300 ms).");
        QTest::newRow("no answer for the data")
            << QStringLiteral("--stall-data")
            << QStringLiteral("Clipboard image GetData failed (timed out after 300 ms).");
        QTest::newRow("no chunk after the INCR start")
            << QStringLiteral("--stall-chunks")
            << QStringLiteral("Clipboard stream Read failed (timed out after 300 ms).");
    }
    void stalledOwnerTimesOut() {
        QFETCH(QString, mode);
        QFETCH(QString, error);
        const QByteArray png = encoded(noiseImage(4, 4, 1), "PNG");
        // --incr is passed in all three modes, because the last one needs an incremental transfer
        // to have begun.
        QVERIFY(owner.start(ownerProgram,
                            {mode, "--incr", "image/png=" + writeFile("stall.png", png)}));
        QElapsedTimer timer;
        timer.start();
        auto source = clipboardImageSourceWithTimeout(1 << 20, std::chrono::milliseconds(300));
        QVERIFY(!source->next());
        QCOMPARE(source->error(), error);
        // Far looser than 300 ms to allow for a slow machine, yet it still catches a wait without
        // a limit.
        QVERIFY(timer.elapsed() < 5000);
        const ClipboardFileList list =
            clipboardFileListWithTimeout(1 << 20, std::chrono::milliseconds(300));
        QVERIFY(!list.paths.size());
        // A file list read also begins with TARGETS, so it meets the same timeout in this mode.
        // For the other two modes just the empty path list is checked.
        if (mode == QLatin1String("--stall"))
            QCOMPARE(list.error,
                     QStringLiteral("Clipboard TARGETS failed (timed out after 300 ms)."));
    }

    // Each chunk comes within the wait's limit, but the transfer as a whole does not.
    void tricklingOwnerStopsAtTheTransferDeadline() {
        const QByteArray png = encoded(noiseImage(24, 24, 5), "PNG");
        // Guards the arithmetic of this test: 1600 bytes in chunks of 8 are 200 chunks, and at 100
        // ms apiece they take 20 s.
        QVERIFY(png.size() > 1600);
        QVERIFY(owner.start(ownerProgram, {"--incr", "--chunk", "8", "--trickle", "100",
                                           "image/png=" + writeFile("trickle.png", png)}));
        QElapsedTimer timer;
        timer.start();
        // The 1000 ms apply to a single wait, which a chunk every 100 ms never reaches. The
        // expected message shows the limit for the whole transfer, here four times as long.
        auto source = clipboardImageSourceWithTimeout(1 << 20, std::chrono::milliseconds(1000));
        QVERIFY(!source->next());
        QCOMPARE(source->error(),
                 QStringLiteral("Clipboard stream Read failed (timed out after 4000 ms in all)."));
        // Chunk by chunk the owner would need more than 20 s.
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    }

    void emptyClipboardOffersNothing() {
        // No owner is started, so this relies on cleanup() having stopped the previous one. A
        // missing image is reported as an error, while a missing file list is merely not present.
        auto source = clipboardImageSource(1 << 20);
        QVERIFY(!source->next());
        QCOMPARE(source->error(),
                 QStringLiteral("Clipboard has no supported image representation."));
        const ClipboardFileList list = clipboardFileList(1 << 20);
        QVERIFY(!list.present);
        QCOMPARE(list.error, QString());
    }

    // present tells whether the clipboard holds a file list at all, even a faulty one. A faulty
    // list is present with an error and no paths; a list with nothing but web addresses is not
    // present and has no error.
    void uriListFromXclip_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("error");
        const QString invalidPath =
            QStringLiteral("Clipboard file list contains a relative or invalid path.");
        // Lines starting with # are comments in this format, localhost counts as this machine, and
        // %20 is decoded to a space.
        QTest::newRow("comments and crlf")
            << QByteArray("# from a file "
                          "manager\r\nfile:///tmp/a.png\r\nfile://localhost/tmp/b%20b.jpg\r\n")
            << true << QStringList{"/tmp/a.png", "/tmp/b b.jpg"} << QString();
        QTest::newRow("remote host")
            << QByteArray("file://otherhost/tmp/a.png\r\n") << true << QStringList{}
            << QStringLiteral("Clipboard file list contains a file of another host.");
        QTest::newRow("http only")
            << QByteArray("http://example.com/a.png\r\n") << false << QStringList{} << QString();
        // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, which would have
        // to lie in 0x80 to 0xBF.
        QTest::newRow("invalid utf-8")
            << QByteArray("file:///tmp/%C3%28.png\r\n") << true << QStringList{}
            << QStringLiteral("Clipboard file list contains invalid UTF-8.");
        QTest::newRow("relative path")
            << QByteArray("a.png\r\n") << true << QStringList{} << invalidPath;
    }
    void uriListFromXclip() {
        QFETCH(QByteArray, content);
        QFETCH(bool, present);
        QFETCH(QStringList, paths);
        QFETCH(QString, error);
        QVERIFY(owner.startXclip(QStringLiteral("text/uri-list"), writeFile("list.txt", content)));
        const ClipboardFileList list = clipboardFileList(1 << 20);
        QCOMPARE(list.error, error);
        QCOMPARE(list.present, present);
        QCOMPARE(list.paths, paths);
    }

    void fileListBytesAreBudgeted() {
        // The first line names the operation and must not turn up among the paths. Lines end in a
        // bare newline here, unlike the CRLF of text/uri-list.
        const QByteArray content("copy\nfile:///tmp/a.png\nfile:///tmp/b.png");
        QVERIFY(owner.start(ownerProgram,
                            {"x-special/gnome-copied-files=" + writeFile("gnome.txt", content)}));
        const ClipboardFileList list = clipboardFileList(1 << 20);
        QCOMPARE(list.error, QString());
        QCOMPARE(list.paths, (QStringList{"/tmp/a.png", "/tmp/b.png"}));
        // One byte too few refuses the whole list instead of returning the paths that would fit;
        // present stays true, so a caller can tell this from an empty clipboard.
        const ClipboardFileList refused = clipboardFileList(content.size() - 1);
        QVERIFY(refused.present);
        QCOMPARE(refused.error, budgetText);
        QVERIFY(refused.paths.isEmpty());
    }

    // The count must stay put when merely read and rise both when an owner appears and when it
    // goes away. The selection snapshot has to report the same number.
    void clipboardSequenceCountsOwnerChanges() {
        const quint64 before = x11::clipboardChangeCount();
        QVERIFY(before != 0);
        QCOMPARE(x11::clipboardChangeCount(), before);
        QVERIFY(owner.startXclip(QStringLiteral("text/plain"), writeFile("t.txt", "x")));
        const quint64 owned = x11::clipboardChangeCount();
        QVERIFY(owned > before);
        owner.stop();
        QVERIFY(x11::clipboardChangeCount() > owned);
        QCOMPARE(snapshotSelection(0).clipboardSequence, x11::clipboardChangeCount());
    }
};

// Qt Test runs the slots in declaration order, which is what keeps the own-clipboard test first.
QTEST_MAIN(ClipboardTransferTest)
#include "tst_clipboard_transfer.moc"
