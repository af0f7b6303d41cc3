// The pin road of the built program: the pin shortcut over the clipboard's files and image, and
// files handed to a second start.

#include "testkit/program_fixture.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMap>
#include <QPixmap>
#include <QProcess>
#include <QRegion>
#include <QScreen>
#include <QUrl>
#include <QtTest>

#include <functional>

using sorvani::testing::ProgramFixture;
using sorvani::testing::ProgramRun;

namespace {

const QString program = QStringLiteral(SORVANI_PROGRAM);

QString tool(const QString& name, const QStringList& arguments) {
    QProcess process;
    process.start(name, arguments);
    process.waitForFinished(5000);
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

// Distinct colours in every pixel, so a shifted or scaled read-back cannot match.
QImage pattern(QSize size, int seed) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb((x * 3 + seed) % 256, (y * 5 + seed) % 256, (x + y) % 256));
    }
    return image;
}

// Starts the first instance and waits until its event loop answers commands, by when its
// shortcuts are registered.
QProcess* startInstance(ProgramFixture& fixture) {
    QProcess* first = fixture.start({});
    if (!fixture.waitUntilListening())
        return nullptr;
    QLocalSocket socket;
    socket.connectToServer(fixture.socketPath());
    if (!socket.waitForConnected(2000))
        return nullptr;
    // "pinFiles" without files does nothing: a command that only proves the loop runs.
    socket.write(QJsonDocument(QJsonObject{{"files", QJsonArray()}, {"pinFiles", true}})
                     .toJson(QJsonDocument::Compact) +
                 '\n');
    QDeadlineTimer deadline(10000);
    while (!socket.canReadLine() && !deadline.hasExpired())
        socket.waitForReadyRead(int(deadline.remainingTime()));
    return socket.readLine().contains("\"accepted\":true") ? first : nullptr;
}

// The visible windows of the process that have exactly this size (any size when empty, and
// then only those marked as kept out of captures), as screen rectangles.
QList<QRect> windowsOfSize(QProcess* process, QSize size) {
    QList<QRect> found;
    const QStringList windows =
        tool(QStringLiteral("xdotool"),
             {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
              QString::number(process->processId())})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& window : windows) {
        const QStringList lines =
            tool(QStringLiteral("xdotool"),
                 {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window})
                .split(QLatin1Char('\n'));
        QMap<QString, int> values;
        for (const QString& line : lines)
            values.insert(line.section(QLatin1Char('='), 0, 0),
                          line.section(QLatin1Char('='), 1).toInt());
        const QRect rect(values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")),
                         values.value(QStringLiteral("WIDTH")),
                         values.value(QStringLiteral("HEIGHT")));
        if (size.isEmpty()
                ? tool(QStringLiteral("xprop"),
                       {QStringLiteral("-id"), window, QStringLiteral("SORVANI_CAPTURE_EXCLUDED")})
                      .contains(QStringLiteral("= 1"))
                : rect.size() == size)
            found.append(rect);
    }
    return found;
}

// Pixel for pixel, except the 8 px squares at the corners that the pin rounds off.
bool sameOutsideCorners(const QImage& shown, const QImage& image, const QRegion& covered) {
    if (shown.size() != image.size())
        return false;
    constexpr int corner = 8;
    for (int y = 0; y < image.height(); ++y) {
        const bool cornerRow = y < corner || y >= image.height() - corner;
        for (int x = 0; x < image.width(); ++x) {
            if ((cornerRow && (x < corner || x >= image.width() - corner)) ||
                covered.contains(QPoint(x, y)))
                continue;
            if (shown.pixel(x, y) != image.pixel(x, y))
                return false;
        }
    }
    return true;
}

// Waits until one window of that size shows exactly the image, apart from what lies under
// `covered` (screen coordinates); gives the window's rectangle, or an empty one. What covers
// it is asked anew each time: windows over it may still be appearing or moving.
QRect showsImage(QProcess* process, const QImage& image,
                 const std::function<QRegion()>& covering = {}, int timeoutMs = 10000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QRegion covered = covering ? covering() : QRegion();
        for (const QRect& rect : windowsOfSize(process, image.size())) {
            const QImage shown =
                QGuiApplication::primaryScreen()
                    ->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height())
                    .toImage()
                    .convertToFormat(QImage::Format_RGB32);
            if (sameOutsideCorners(shown, image, covered.translated(-rect.topLeft())))
                return rect;
        }
        QTest::qWait(50);
    }
    return QRect();
}

// Owns the clipboard with one type until the owner is killed.
struct ClipboardOwner {
    QProcess xclip;

    ClipboardOwner(const QString& type, const QByteArray& bytes) {
        xclip.start(QStringLiteral("xclip"),
                    {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                     QStringLiteral("clipboard"), QStringLiteral("-t"), type,
                     QStringLiteral("-i")});
        xclip.waitForStarted(5000);
        xclip.write(bytes);
        xclip.closeWriteChannel();
    }
    ~ClipboardOwner() {
        xclip.kill();
        xclip.waitForFinished(5000);
    }
    bool offers(const QString& type) {
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            if (tool(QStringLiteral("xclip"),
                     {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                      QStringLiteral("-t"), QStringLiteral("TARGETS"), QStringLiteral("-o")})
                    .split(QLatin1Char('\n'))
                    .contains(type))
                return true;
            QTest::qWait(20);
        }
        return false;
    }
};

// The second pin of a batch lies 24 px down and right of the first, over part of it: that part,
// the second pin's frame and shadow around it, and the action bar of the newest pin are left
// out of the first one's check.
QRegion laterPin(QProcess* process, const QImage& image) {
    const QList<QRect> rects = windowsOfSize(process, image.size());
    if (rects.isEmpty())
        return QRegion();
    QRegion covered(rects.front().adjusted(-40, -40, 40, 40));
    for (const QRect& control : windowsOfSize(process, QSize()))
        covered += control;
    return covered;
}

// A large and a small PNG: the small second pin lies over the lower right of the first.
struct TwoFiles {
    QTemporaryDir folder;
    QImage first;
    QImage second;

    explicit TwoFiles(int seed)
        : first(pattern(QSize(160, 120), seed))
        , second(pattern(QSize(40, 30), seed + 1)) {
        first.save(folder.filePath(QStringLiteral("a.png")));
        second.save(folder.filePath(QStringLiteral("b.png")));
    }
    QStringList paths() const {
        return {folder.filePath(QStringLiteral("a.png")), folder.filePath(QStringLiteral("b.png"))};
    }
    bool bothShown(QProcess* instance) const {
        return !showsImage(instance, second).isEmpty() &&
               !showsImage(instance, first, [&] { return laterPin(instance, second); }).isEmpty();
    }
};

bool pressPinShortcut() {
    // Away from where pins appear, so no hover chrome covers the image.
    tool(QStringLiteral("xdotool"),
         {QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("5")});
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("key"), QStringLiteral("alt+q")}) == 0;
}

} // namespace

class PinRoadTest : public QObject {
    Q_OBJECT
private slots:
    void shortcutPinsCopiedFiles();
    void shortcutPinsCopiedImage();
    void secondStartPinsItsFilesInTheFirst();
};

void PinRoadTest::shortcutPinsCopiedFiles() {
    ProgramFixture fixture(program);
    const TwoFiles files(1);
    QProcess* instance = startInstance(fixture);
    QVERIFY(instance);

    QByteArray list;
    for (const QString& path : files.paths())
        list += QUrl::fromLocalFile(path).toEncoded() + "\r\n";
    ClipboardOwner owner(QStringLiteral("text/uri-list"), list);
    QVERIFY(owner.offers(QStringLiteral("text/uri-list")));
    QVERIFY(pressPinShortcut());
    QVERIFY(files.bothShown(instance));
}

void PinRoadTest::shortcutPinsCopiedImage() {
    ProgramFixture fixture(program);
    const QImage image = pattern(QSize(72, 56), 3);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(image.save(&buffer, "PNG"));
    QProcess* instance = startInstance(fixture);
    QVERIFY(instance);

    ClipboardOwner owner(QStringLiteral("image/png"), png);
    QVERIFY(owner.offers(QStringLiteral("image/png")));
    QVERIFY(pressPinShortcut());
    QVERIFY(!showsImage(instance, image).isEmpty());
}

void PinRoadTest::secondStartPinsItsFilesInTheFirst() {
    ProgramFixture fixture(program);
    const TwoFiles files(4);
    QProcess* instance = startInstance(fixture);
    QVERIFY(instance);
    tool(QStringLiteral("xdotool"),
         {QStringLiteral("mousemove"), QStringLiteral("5"), QStringLiteral("5")});

    const ProgramRun forwarded = fixture.run(files.paths());
    QCOMPARE(forwarded.exitCode, 0);
    QVERIFY(files.bothShown(instance));
    QCOMPARE(instance->state(), QProcess::Running);
}

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    PinRoadTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pin_road_x11.moc"
