/*
 * Checks how clipboard data is turned into images and file lists under a byte budget, and which
 * error text each refusal gives. The stream tests feed a fake stream or a bare length to the
 * copying code. The image tests put formats into a QMimeData and walk the resulting source, where
 * next() prepares a representation and decode() then takes its image once. The file list tests
 * pass raw bytes, single paths or URLs to the parser and compare presence, paths and error. Error
 * texts are mostly compared word for word, so rewording one in the platform code breaks these
 * tests.
 */
#include "fakes/fake_clipboard_stream.h"
#include "platform/clipboard_encoded_data.h"
#include "platform/windows_clipboard_image.h"
#include "support/encoded_image.h"
#include "support/run_test_classes.h"

#include <QMimeData>
#include <QtTest>

using namespace sorvani::platform;
using sorvani::testing::encoded;
using sorvani::testing::FakeClipboardStream;

namespace {

// Streams, known lengths, images and our own URL lists share this text. The parser of raw file
// lists reports its budget with a different one.
const QString budgetText =
    QStringLiteral("Clipboard encoded data exceeds the available resource budget.");

// Colours depend on both coordinates, so flipped or shifted rows show up in a comparison: pixel
// (1, 2) is red 37, green 182, blue 3. Alpha is 255 throughout, so converting to a format without
// alpha loses nothing.
QImage patternImage(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 37 % 256, y * 91 % 256, (x ^ y) % 256, 255));
    }
    return image;
}

// A BMP file whose rows run top to bottom: the header's height is negative.
QByteArray topDownBmp(const QImage& image) {
    // Four bytes a pixel make every row a multiple of four, as BMP requires, so rows need no
    // padding. A 5 × 3 image has rows of 20 bytes and a file of 54 + 60 = 114 bytes.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const int rowBytes = rgb.width() * 4;
    // The pixels start after 54 bytes: a file header of 14 and an info header of 40. Zero filling
    // also sets the header fields not written below, among them the compression field, where zero
    // means uncompressed.
    QByteArray bytes(54 + rowBytes * rgb.height(), '\0');
    auto put32 = [&bytes](int offset, qint32 value) {
        qToLittleEndian(value, bytes.data() + offset);
    };
    auto put16 = [&bytes](int offset, qint16 value) {
        qToLittleEndian(value, bytes.data() + offset);
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put32(2, qint32(bytes.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, rgb.width());
    // The negative height announces that the first stored row is the top one, which is why the
    // loop below copies rows in their natural order.
    put32(22, -rgb.height());
    put16(26, 1);
    put16(28, 32);
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(bytes.data() + 54 + y * rowBytes, rgb.constScanLine(y), std::size_t(rowBytes));
    return bytes;
}

} // namespace

// Copying a stream of unknown length must stop at the budget, and take short reads in stride.
class BufferedStreamTest : public QObject {
    Q_OBJECT
private slots:
    void budgetBoundsTheCopy_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<qint64>("piece");
        QTest::addColumn<qint64>("budget");
        QTest::addColumn<QString>("error");
        // With the budget exactly used up, the copy can tell a finished stream from one that is
        // too long only by asking for one more byte. The next two kinds of row differ in just
        // that: 300 bytes pass a budget of 300, and 301 do not.
        QTest::newRow("exactly the budget, one byte a read")
            << 300 << qint64(1) << qint64(300) << QString();
        QTest::newRow("exactly the budget, odd pieces")
            << 50000 << qint64(4093) << qint64(50000) << QString();
        QTest::newRow("below the budget") << 10 << qint64(3) << qint64(1000) << QString();
        QTest::newRow("one byte over") << 301 << qint64(7) << qint64(300) << budgetText;
        QTest::newRow("far over, large pieces")
            << 100000 << qint64(65536) << qint64(20000) << budgetText;
        QTest::newRow("no budget") << 10 << qint64(10) << qint64(0) << budgetText;
        // An empty stream has an error of its own, although zero bytes would fit the budget.
        QTest::newRow("empty stream")
            << 0 << qint64(10) << qint64(10)
            << QStringLiteral("Clipboard stream contains no encoded data.");
    }
    void budgetBoundsTheCopy() {
        QFETCH(int, length);
        QFETCH(qint64, piece);
        QFETCH(qint64, budget);
        QFETCH(QString, error);
        QByteArray bytes(length, Qt::Uninitialized);
        // The value wraps at 256 and repeats after 256 bytes, so a piece that is lost, doubled or
        // out of place changes the content compared below.
        for (int index = 0; index < length; ++index)
            bytes[index] = char(index * 7);
        FakeClipboardStream stream(bytes, piece);
        QString text;
        std::unique_ptr<QIODevice> device = bufferedStream(stream, budget, &text);
        QCOMPARE(text, error);
        // A device and an error exclude each other: the caller gets a null pointer exactly when a
        // text is set.
        QCOMPARE(device == nullptr, !error.isEmpty());
        if (device)
            QCOMPARE(device->readAll(), bytes);
        // Never more than the room left is asked for (one byte to probe a full budget).
        QVERIFY(stream.largestRequest <= std::max<qint64>(1, std::min<qint64>(budget, 16384)));
        // At most the probing byte is taken beyond the budget. The stream of 100000 bytes with a
        // budget of 20000 must therefore be left at position 20001 or before, rather than read to
        // its end.
        QVERIFY(stream.position <= budget + 1);
    }

    // A failure partway through gives no device at all, so the bytes copied before it are not
    // passed on as if they were the whole content.
    void streamFailuresEndTheCopy() {
        FakeClipboardStream failing(QByteArray(1000, 'x'), 100);
        failing.failAt = 500;
        QString error;
        QVERIFY(!bufferedStream(failing, 10000, &error));
        QCOMPARE(error, QStringLiteral("Clipboard stream Read failed (fake failure)."));

        // A stream may claim a byte count that does not fit the request. The copy has to refuse
        // it, because using such a count would reach past the room it had offered.
        FakeClipboardStream lying(QByteArray(1000, 'x'), 100);
        lying.overDeliver = true;
        QVERIFY(!bufferedStream(lying, 10000, &error));
        QCOMPARE(error, QStringLiteral("Clipboard stream Read returned an invalid byte count."));
    }

    void knownLengthsAreCheckedFirst_data() {
        QTest::addColumn<quint64>("length");
        QTest::addColumn<qint64>("budget");
        QTest::addColumn<QString>("error");
        const QString invalid = QStringLiteral("Clipboard data has an invalid encoded length.");
        QTest::newRow("equal") << quint64(100) << qint64(100) << QString();
        QTest::newRow("one over") << quint64(101) << qint64(100) << budgetText;
        QTest::newRow("zero length") << quint64(0) << qint64(100) << invalid;
        // This length does not fit a signed 64-bit number and would turn negative when converted.
        // It is called invalid, rather than too large for the budget.
        QTest::newRow("beyond 63 bits") << (quint64(1) << 63) << qint64(100) << invalid;
        // Comparing the two as unsigned numbers would turn -5 into a huge budget and let the
        // length through.
        QTest::newRow("negative budget") << quint64(1) << qint64(-5) << budgetText;
    }
    void knownLengthsAreCheckedFirst() {
        QFETCH(quint64, length);
        QFETCH(qint64, budget);
        QFETCH(QString, error);
        QString text;
        QCOMPARE(encodedLengthAllowed(length, budget, &text), error.isEmpty());
        QCOMPARE(text, error);
    }
};

// Our own clipboard's data is read under the same rules as a transfer.
class OwnMimeImageTest : public QObject {
    Q_OBJECT
private slots:
    void corruptPngFallsBackToBmp() {
        const QImage image = patternImage(13, 7);
        QMimeData data;
        // The signature is that of a real PNG but what follows is not, so the format is offered
        // and looks right at first, and fails when it is examined.
        data.setData(QStringLiteral("image/png"), QByteArray("\x89PNG\r\n\x1a\nnot a png at all"));
        data.setData(QStringLiteral("image/bmp"), encoded(image, "BMP"));
        auto source = prepareClipboardImageSource(&data, 1 << 20);
        // A single next() passes over the broken PNG and stops at the BMP. Once a representation
        // is prepared, the failure of the earlier one is no longer reported.
        QVERIFY(source->next());
        QCOMPARE(source->error(), QString());
        QCOMPARE(source->metadata().size, QSize(13, 7));
        QString error;
        const QImage decoded = source->decode(&error);
        QCOMPARE(error, QString());
        // Both sides are converted because the decoded image may have another pixel format than
        // the original, and QImage comparison should depend on the colours here.
        QCOMPARE(decoded.convertToFormat(QImage::Format_RGB32),
                 image.convertToFormat(QImage::Format_RGB32));
        // A prepared representation can be decoded once. The second call returns a null image and
        // leaves its error both in the argument and in the source.
        QCOMPARE(source->decode(&error), QImage());
        QCOMPARE(error, QStringLiteral("Clipboard image representation was already decoded."));
        // The walk is over; the last failure stays readable.
        QVERIFY(!source->next());
        QCOMPARE(source->error(),
                 QStringLiteral("Clipboard image representation was already decoded."));
        // After the walk no representation is current, so the metadata is back to its defaults: an
        // invalid size and zero bytes.
        QCOMPARE(source->metadata().size, QSize(-1, -1));
        QCOMPARE(source->metadata().encodedBytes, qint64(0));
    }

    void lastFailureIsKept() {
        QMimeData data;
        data.setData(QStringLiteral("image/png"), encoded(patternImage(40, 40), "PNG"));
        auto source = prepareClipboardImageSource(&data, 10);
        // Decoding before next() is an error rather than an implicit first step. The failure of
        // next() then replaces that text, as the budget of 10 bytes is smaller than a PNG's
        // signature and first chunk.
        QCOMPARE(source->decode(), QImage());
        QCOMPARE(source->error(),
                 QStringLiteral("No clipboard image representation was prepared."));
        QVERIFY(!source->next());
        QCOMPARE(source->error(), budgetText);

        // A null data object still yields a source that can be asked, so callers learn of the
        // problem through next() and error() without testing a pointer.
        auto none = prepareClipboardImageSource(nullptr, 1000);
        QVERIFY(!none->next());
        QCOMPARE(none->error(), QStringLiteral("Clipboard data object is unavailable."));
        QMimeData text;
        text.setText(QStringLiteral("no image"));
        auto empty = prepareClipboardImageSource(&text, 1000);
        QVERIFY(!empty->next());
        QCOMPARE(empty->error(),
                 QStringLiteral("Clipboard has no supported image representation."));
    }

    void topDownBitmapHasItsPositiveHeight() {
        const QImage image = patternImage(5, 3);
        QMimeData data;
        data.setData(QStringLiteral("image/bmp"), topDownBmp(image));
        auto source = prepareClipboardImageSource(&data, 1 << 20);
        QVERIFY2(source->next(), qPrintable(source->error()));
        // The header says -3, yet callers must see a height of 3. The pixel comparison after it
        // shows that the rows were not turned upside down.
        QCOMPARE(source->metadata().size, QSize(5, 3));
        QCOMPARE(source->decode().convertToFormat(QImage::Format_RGB32),
                 image.convertToFormat(QImage::Format_RGB32));
    }

    // The reader gives no size for a bitmap header past its limits, and says "Unknown error".
    void hugeBitmapIsTooLarge() {
        QByteArray bmp = encoded(patternImage(4, 4), "BMP");
        // Offsets 18 and 22 hold width and height. The file stays small and passes the byte
        // budget, while its header now claims 65535 × 65535, over four thousand million pixels, so
        // the refusal has to come from the dimensions.
        qToLittleEndian(qint32(65535), bmp.data() + 18);
        qToLittleEndian(qint32(65535), bmp.data() + 22);
        QMimeData data;
        data.setData(QStringLiteral("image/bmp"), bmp);
        auto source = prepareClipboardImageSource(&data, 1 << 20);
        QVERIFY(!source->next());
        QCOMPARE(source->error(), QStringLiteral("Clipboard image is too large."));
    }

    void heldImageCountsItsPixelBytes() {
        const QImage image = patternImage(16, 9);
        QMimeData data;
        data.setImageData(image);
        // An image held as an object has no encoded form, so its pixel memory is charged instead:
        // 16 × 9 × 4 = 576 bytes. A budget of 575 is refused and one of 576 is accepted.
        auto refused = prepareClipboardImageSource(&data, image.sizeInBytes() - 1);
        QVERIFY(!refused->next());
        QCOMPARE(refused->error(), budgetText);
        auto source = prepareClipboardImageSource(&data, image.sizeInBytes());
        QVERIFY(source->next());
        QCOMPARE(source->metadata().encodedBytes, qint64(image.sizeInBytes()));
        QCOMPARE(source->decode(), image);
    }

    void offX11TheClipboardIsUnavailable() {
        // These two calls go to the system clipboard instead of a given data object, so the test
        // expects to run on a Qt platform other than X11.
        auto source = clipboardImageSource(1 << 20);
        QVERIFY(!source->next());
        QVERIFY2(source->error().contains(QStringLiteral("not available")),
                 qPrintable(source->error()));
        const ClipboardFileList list = clipboardFileList(1 << 20);
        // An unavailable clipboard is reported as no list plus an error, whereas a list that was
        // found but refused counts as present.
        QVERIFY(!list.present);
        QVERIFY(list.paths.isEmpty());
        QVERIFY(list.error.contains(QStringLiteral("not available")));
    }
};

// A file list holds absolute local paths only, and fails whole.
class FileListParsingTest : public QObject {
    Q_OBJECT
private slots:
    // The column "present" tells whether the bytes count as a file list, apart from whether it
    // could be used: refused lists are present with an error and no paths. The column "gnome"
    // selects the form whose first line is an action, copy or cut.
    void uriLists_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("gnome");
        QTest::addColumn<qint64>("budget");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("error");
        const qint64 plenty = 1 << 20;
        const QString invalidPath =
            QStringLiteral("Clipboard file list contains a relative or invalid path.");
        const QString invalidUtf8 = QStringLiteral("Clipboard file list contains invalid UTF-8.");
        QTest::newRow("crlf and comments")
            << QByteArray("# copied files\r\nfile:///tmp/a.png\r\nfile:///tmp/b%20c.png\r\n")
            << false << plenty << true << QStringList{"/tmp/a.png", "/tmp/b c.png"} << QString();
        // The host name is compared without regard to case, and a bare line feed ends an entry as
        // well as the CRLF pair does.
        QTest::newRow("localhost, utf-8 names")
            << QByteArray("file://localhost/tmp/%E5%9B%BE.png\nfile://LocalHost/x/y.bmp\n") << false
            << plenty << true << QStringList{QString::fromUtf8("/tmp/\xE5\x9B\xBE.png"), "/x/y.bmp"}
            << QString();
        // Dot segments and doubled slashes stay untouched, so the path names precisely what the
        // other program stored.
        QTest::newRow("kept as stored") << QByteArray("file:///tmp/../a//b.png") << false << plenty
                                        << true << QStringList{"/tmp/../a//b.png"} << QString();
        QTest::newRow("remote host")
            << QByteArray("file://server/share/a.png\r\n") << false << plenty << true
            << QStringList{}
            << QStringLiteral("Clipboard file list contains a file of another host.");
        // Web links alone mean that this is not a file list, with no error, so other formats can
        // still be considered. The same link beside a file makes the whole list fail, as the next
        // row shows.
        QTest::newRow("links only") << QByteArray("http://example.com/a.png\r\nhttps://x.org/b\r\n")
                                    << false << plenty << false << QStringList{} << QString();
        QTest::newRow("links and files")
            << QByteArray("file:///tmp/a.png\r\nhttp://example.com/a.png\r\n") << false << plenty
            << true << QStringList{}
            << QStringLiteral("Clipboard file list contains an entry that is not a local file.");
        QTest::newRow("raw invalid utf-8") << QByteArray("file:///tmp/\xff.png\r\n") << false
                                           << plenty << true << QStringList{} << invalidUtf8;
        QTest::newRow("encoded invalid utf-8") << QByteArray("file:///tmp/%FF.png\r\n") << false
                                               << plenty << true << QStringList{} << invalidUtf8;
        QTest::newRow("relative reference") << QByteArray("pictures/a.png\r\n") << false << plenty
                                            << true << QStringList{} << invalidPath;
        QTest::newRow("relative file url") << QByteArray("file:a.png\r\n") << false << plenty
                                           << true << QStringList{} << invalidPath;
        // An encoded NUL would cut the path short at "/tmp/a" wherever it is used as a C string,
        // and so name a different file.
        QTest::newRow("encoded nul") << QByteArray("file:///tmp/a%00b.png") << false << plenty
                                     << true << QStringList{} << invalidPath;
        QTest::newRow("query") << QByteArray("file:///tmp/a.png?x=1") << false << plenty << true
                               << QStringList{} << invalidPath;
        // A list without entries is still a list, unlike one holding links only.
        QTest::newRow("empty list") << QByteArray("# nothing\r\n\r\n") << false << plenty << true
                                    << QStringList{} << QString();
        QTest::newRow("gnome copy")
            << QByteArray("copy\nfile:///tmp/a.png\nfile:///tmp/b.png") << true << plenty << true
            << QStringList{"/tmp/a.png", "/tmp/b.png"} << QString();
        QTest::newRow("gnome cut, no files")
            << QByteArray("cut\n") << true << plenty << true << QStringList{} << QString();
        QTest::newRow("gnome without action")
            << QByteArray("file:///tmp/a.png\n") << true << plenty << true << QStringList{}
            << QStringLiteral("Clipboard file list has no copy or cut action.");
        // 512 + 8 × 61 = 1000: the 61-unit name fits a budget of 1000, the 62-unit one does not.
        const QByteArray name61 = "file:///" + QByteArray(60, 'a');
        const QByteArray name62 = "file:///" + QByteArray(61, 'a');
        const QString overBudget =
            QStringLiteral("Clipboard file list metadata exceeds the available resource budget.");
        QTest::newRow("cost exactly the budget")
            << name61 << false << qint64(1000) << true << QStringList{"/" + QString(60, u'a')}
            << QString();
        QTest::newRow("cost over the budget")
            << name62 << false << qint64(1000) << true << QStringList{} << overBudget;
        // The path "/" would cost 512 + 8 = 520, so a budget of 511 does not even cover the fixed
        // part for one name.
        QTest::newRow("budget of 511") << QByteArray("file:///") << false << qint64(511) << true
                                       << QStringList{} << overBudget;
        // Each line that names no file costs 16 and its length: 100 comment lines "#" cost
        // 1700, so the name after them fits 2700 and not 2699.
        QByteArray comments;
        for (int line = 0; line < 100; ++line)
            comments += "#\n";
        QTest::newRow("comments paid for, name fits")
            << comments + name61 << false << qint64(2700) << true
            << QStringList{"/" + QString(60, u'a')} << QString();
        QTest::newRow("comments paid for, name over")
            << comments + name61 << false << qint64(2699) << true << QStringList{} << overBudget;
        // A thousand comment lines cost 17 each, 17000 in all, one more than the budget. Lines
        // without a file are charged so that a long list of them is bounded too.
        QTest::newRow("comments alone over") << comments.repeated(10) << false << qint64(16999)
                                             << true << QStringList{} << overBudget;
        // The fixed 512 is charged for every name: the first costs 1000 and "/b" costs 512 + 16 =
        // 528, which makes 1528 against 1500. The first path is dropped along with the second.
        QTest::newRow("second name over")
            << QByteArray("file:///" + QByteArray(60, 'a') + "\r\nfile:///b") << false
            << qint64(1500) << true << QStringList{} << overBudget;
    }
    void uriLists() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, gnome);
        QFETCH(qint64, budget);
        QFETCH(bool, present);
        QFETCH(QStringList, paths);
        QFETCH(QString, error);
        const ClipboardFileList list = parseClipboardFileList(bytes, gnome, budget);
        // The error is compared first, since its text explains a failed row better than a
        // difference in the paths.
        QCOMPARE(list.error, error);
        QCOMPARE(list.present, present);
        QCOMPARE(list.paths, paths);
    }

    // Accepted paths begin with exactly one slash and contain no NUL. The check looks at the form
    // alone, so dot segments pass even when they climb above the root.
    void fullyQualifiedPaths_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("absolute") << "/home/u/a.png" << true;
        QTest::newRow("root") << "/" << true;
        QTest::newRow("dot segments") << "/a/./b/../c.png" << true;
        QTest::newRow("above the root") << "/../a.png" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("relative") << "pictures/a.png" << false;
        QTest::newRow("home shorthand") << "~/a.png" << false;
        QTest::newRow("two slashes") << "//server/share/a.png" << false;
        QTest::newRow("three slashes") << "///a.png" << false;
        QTest::newRow("drive path") << "C:/pictures/a.png" << false;
        QTest::newRow("drive backslashes") << "C:\\pictures\\a.png" << false;
        // The explicit length of 8 keeps the NUL inside the string. Without it the string would
        // end at "/a", an acceptable path, and the row would test nothing.
        QTest::newRow("nul") << QString::fromUtf8("/a\0b.png", 8) << false;
    }
    void fullyQualifiedPaths() {
        QFETCH(QString, path);
        QFETCH(bool, accepted);
        QCOMPARE(fullyQualifiedClipboardPath(path), accepted);
    }

    void ownUrlsAreAFileList() {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a b.png")),
                      QUrl::fromLocalFile(QStringLiteral("/tmp/c.jpg"))});
        const ClipboardFileList list = prepareClipboardFileList(&data, 1 << 20);
        QCOMPARE(list.error, QString());
        QVERIFY(list.present);
        // The extra parentheses keep the comma inside the braces from being read as a separator of
        // macro arguments.
        QCOMPARE(list.paths, (QStringList{"/tmp/a b.png", "/tmp/c.jpg"}));
        // A list over its budget remains present, so the caller can report the refusal instead of
        // treating the clipboard as having no files.
        const ClipboardFileList tooSmall = prepareClipboardFileList(&data, 20);
        QCOMPARE(tooSmall.error, budgetText);
        QVERIFY(tooSmall.present);
        QMimeData text;
        // Plain text that happens to look like a path does not make a file list.
        text.setText(QStringLiteral("/tmp/a.png"));
        QVERIFY(!prepareClipboardFileList(&text, 1 << 20).present);
    }
};

int main(int argc, char** argv) {
    // The application object is created once and outlives all three test classes, which run one
    // after another within the same process.
    QGuiApplication application(argc, argv);
    return sorvani::testing::runTestClasses<BufferedStreamTest, OwnMimeImageTest,
                                            FileListParsingTest>(argc, argv);
}

#include "tst_clipboard_reading.moc"
