// Copy, save and the colour copy of the built program, driven from outside as a user does:
// the capture key over a painted pattern, a drag, then Ctrl+C, Ctrl+S or C; what arrives on the
// clipboard or in the default folder must be exactly the pattern's pixels.

#include "support/capture_road_x11.h"

#include <QDirIterator>
#include <QRegularExpression>

using namespace sorvani::testing;

namespace {

// Runs xclip to its end; its output, empty when it failed.
QByteArray xclipOut(const QStringList& target) {
    QProcess process;
    process.start(QStringLiteral("xclip"),
                  QStringList{QStringLiteral("-selection"), QStringLiteral("clipboard")} + target +
                      QStringList{QStringLiteral("-o")});
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(3000);
        return {};
    }
    return process.exitCode() == 0 ? process.readAllStandardOutput() : QByteArray();
}

QImage pastedImage() {
    QImage image;
    if (!QTest::qWaitFor(
            [&image] {
                image = QImage::fromData(xclipOut({QStringLiteral("-t"), QStringLiteral("image/png")}));
                return !image.isNull();
            },
            10000))
        return {};
    return image.convertToFormat(QImage::Format_RGB32);
}

// Where the output differs from the pattern it was cut from at `origin` (device pixels).
QString outputMismatch(const QImage& image, QPoint origin, const QRect& skip = QRect()) {
    if (image.isNull())
        return QStringLiteral("no image");
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (skip.contains(x, y))
                continue;
            const QRgb expected = patternAt(origin.x() + x, origin.y() + y);
            if ((image.pixel(x, y) | 0xff000000u) != expected)
                return QStringLiteral("pixel %1,%2 is %3, not %4")
                    .arg(x)
                    .arg(y)
                    .arg(image.pixel(x, y), 8, 16)
                    .arg(expected, 8, 16);
        }
    }
    return QString();
}

const QPoint from(120, 90);
const QPoint to(420, 300);

// Opens the capture over the pattern, which then goes, so only the frozen copy can show it;
// with `select`, drags the selection from `from` to `to`.
bool captureOverPattern(Program& sorvani, bool select) {
    auto pattern = std::make_unique<PatternWindow>(QGuiApplication::primaryScreen()->geometry());
    pattern->show();
    if (!QTest::qWaitForWindowExposed(pattern.get()))
        return false;
    moveTo(QPoint(20, 20));
    if (!sorvani.openCapture())
        return false;
    pattern.reset();
    if (select) {
        drag(from, to);
        QTest::qWait(200);
    }
    return true;
}

} // namespace

class OutputRoadX11Test : public QObject {
    Q_OBJECT
private slots:
    void copyGivesTheDraggedPixels_data();
    void copyGivesTheDraggedPixels();
    void copyShowsARectangleDrawnFirst();
    void saveWritesTheDraggedPixels();
    void colourKeyCopiesTheColourText();
};

void OutputRoadX11Test::copyGivesTheDraggedPixels_data() {
    QTest::addColumn<double>("scale");
    QTest::newRow("100 %") << 1.0;
    QTest::newRow("200 %") << 2.0;
}

void OutputRoadX11Test::copyGivesTheDraggedPixels() {
    QFETCH(double, scale);
    Program sorvani(scale);
    QVERIFY(captureOverPattern(sorvani, true));
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+c")});
    const QImage pasted = pastedImage();
    QCOMPARE(pasted.size(), QSize(to.x() - from.x(), to.y() - from.y()));
    const QString mismatch = outputMismatch(pasted, from);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    // A copied capture closes.
    QVERIFY(QTest::qWaitFor([&] { return visibleWindowsOf(sorvani.app) == sorvani.baseline; },
                            5000));
}

void OutputRoadX11Test::copyShowsARectangleDrawnFirst() {
    Program sorvani;
    QVERIFY(captureOverPattern(sorvani, true));
    xdotool({QStringLiteral("key"), QStringLiteral("w")});
    QTest::qWait(100);
    const QPoint markFrom = from + QPoint(60, 60);
    const QPoint markTo = from + QPoint(200, 150);
    drag(markFrom, markTo);
    QTest::qWait(200);
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+c")});
    const QImage pasted = pastedImage();
    QCOMPARE(pasted.size(), QSize(to.x() - from.x(), to.y() - from.y()));
    // The mark's left edge crosses the pattern; well away from it the pattern is untouched.
    const QPoint edge = markFrom - from + QPoint(0, 40);
    QVERIFY((pasted.pixel(edge) | 0xff000000u) != patternAt(markFrom.x(), markFrom.y() + 40));
    const QString mismatch = outputMismatch(
        pasted, from, QRect(markFrom - from - QPoint(20, 20), markTo - from + QPoint(20, 20)));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

void OutputRoadX11Test::saveWritesTheDraggedPixels() {
    Program sorvani;
    QVERIFY(captureOverPattern(sorvani, true));
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+s")});
    QVERIFY2(QTest::qWaitFor(
                 [] {
                     return !xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                      QStringLiteral("--name"), QStringLiteral("保存图片")})
                                 .isEmpty();
                 },
                 10000),
             sorvani.app->readAllStandardError().constData());
    QTest::qWait(300);
    // The dialog proposes a name in the default folder; Return takes it.
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    QString saved;
    QVERIFY(QTest::qWaitFor(
        [&] {
            QDirIterator files(sorvani.fixture.dataRoot() + QStringLiteral("/.."),
                               {QStringLiteral("Sorvani-*.png")}, QDir::Files,
                               QDirIterator::Subdirectories);
            saved = files.hasNext() ? files.next() : QString();
            return !saved.isEmpty();
        },
        10000));
    QVERIFY2(saved.contains(QStringLiteral("/Pictures/")), qPrintable(saved));
    const QImage written = QImage(saved).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(written.size(), QSize(to.x() - from.x(), to.y() - from.y()));
    const QString mismatch = outputMismatch(written, from);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

void OutputRoadX11Test::colourKeyCopiesTheColourText() {
    Program sorvani;
    QVERIFY(captureOverPattern(sorvani, false));
    const QPoint point(321, 123);
    moveTo(point);
    QTest::qWait(200);
    xdotool({QStringLiteral("key"), QStringLiteral("c")});
    const QString expected = QColor::fromRgb(patternAt(point.x(), point.y())).name().toUpper();
    QByteArray text;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     text = xclipOut({});
                     return QRegularExpression(QStringLiteral("^#[0-9A-F]{6}$"))
                                .match(QString::fromLatin1(text))
                                .hasMatch();
                 },
                 10000),
             text.constData());
    QCOMPARE(QString::fromLatin1(text), expected);
    QVERIFY(QTest::qWaitFor([&] { return visibleWindowsOf(sorvani.app) == sorvani.baseline; },
                            5000));
}

QTEST_MAIN(OutputRoadX11Test)
#include "tst_output_road_x11.moc"
