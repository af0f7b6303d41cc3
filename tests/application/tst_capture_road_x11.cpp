// The capture road of the built program under a window manager: the capture shortcut freezes
// the screen into an editor, a drag or a click on a window selects, and Escape leaves nothing.
// The screen is a pattern painted by this process; the editor's pixels are read back from the
// screen after the pattern window is gone, so only a frozen copy can show it.

#include "testkit/program_fixture.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <QtTest>

using sorvani::testing::ProgramFixture;

namespace {

const QString program = QStringLiteral(SORVANI_PROGRAM);

QRgb patternAt(int x, int y) {
    return qRgb(x & 255, y & 255, ((x >> 8) << 4) | ((y >> 8) & 15));
}

class PatternWindow : public QWidget {
public:
    explicit PatternWindow(const QRect& area, QRgb solid = 0, bool pattern = true)
        : QWidget(nullptr, pattern ? Qt::FramelessWindowHint : Qt::Window)
        , solid_(solid)
        , pattern_(pattern) {
        setGeometry(area);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (!pattern_) {
            painter.fillRect(rect(), QColor::fromRgb(solid_));
            return;
        }
        QImage image(size(), QImage::Format_RGB32);
        const QPoint origin = mapToGlobal(QPoint(0, 0));
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                line[x] = patternAt(origin.x() + x, origin.y() + y);
        }
        painter.drawImage(0, 0, image);
    }

private:
    QRgb solid_;
    bool pattern_;
};

QString xdotool(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    process.waitForFinished(5000);
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

int visibleWindowsOf(QProcess* app) {
    const QString found =
        xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                 QString::number(app->processId())});
    return found.isEmpty() ? 0 : int(found.split(QLatin1Char('\n')).size());
}

void moveTo(QPoint point) {
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(point.x()),
             QString::number(point.y())});
}

void drag(QPoint from, QPoint to) {
    moveTo(from);
    xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
    for (int step = 1; step <= 8; ++step) {
        moveTo(from + (to - from) * step / 8);
        QTest::qWait(15);
    }
    xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
}

QImage screenPixels() {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(
        QImage::Format_RGB32);
}

// Where `image` differs from the pattern inside `area` (device pixels), as text; empty if not.
QString patternMismatch(const QImage& image, const QRect& area) {
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb shown = image.pixel(x, y) | 0xff000000u;
            if (shown != patternAt(x, y))
                return QStringLiteral("pixel %1,%2 is %3, not %4")
                    .arg(x)
                    .arg(y)
                    .arg(shown, 8, 16)
                    .arg(patternAt(x, y), 8, 16);
        }
    }
    return QString();
}

// Whether the window that has the keyboard belongs to the process.
bool activeWindowOf(QProcess* app) {
    const QString active = xdotool({QStringLiteral("getactivewindow")});
    return !active.isEmpty() &&
           xdotool({QStringLiteral("getwindowpid"), active}) == QString::number(app->processId());
}

struct Program {
    ProgramFixture fixture{program};
    QProcess* app = nullptr;
    int baseline = 0;

    explicit Program(double scale = 1.0) {
        if (scale != 1.0)
            fixture.environment().insert(QStringLiteral("QT_SCALE_FACTOR"),
                                         QString::number(scale));
        app = fixture.start({});
    }

    // The next test's program grabs the same key: wait until the server has dropped this one,
    // windows and key grab alike.
    ~Program() {
        const QString pid = QString::number(app->processId());
        app->kill();
        app->waitForFinished(5000);
        (void)QTest::qWaitFor(
            [&] {
                return xdotool({QStringLiteral("search"), QStringLiteral("--pid"), pid}).isEmpty();
            },
            5000);
    }

    // Presses the capture key until the editor is up: the key is grabbed once start-up ran.
    bool openCapture() {
        if (!fixture.waitUntilListening())
            return false;
        baseline = visibleWindowsOf(app);
        for (int attempt = 0; attempt < 20; ++attempt) {
            xdotool({QStringLiteral("key"), QStringLiteral("F1")});
            // As a user would, act once the editor has the keyboard.
            if (QTest::qWaitFor([this] { return visibleWindowsOf(app) > baseline; }, 500))
                return QTest::qWaitFor([this] { return activeWindowOf(app); }, 5000);
        }
        return false;
    }

    bool escapeLeavesNothing() {
        xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
        return QTest::qWaitFor([this] { return visibleWindowsOf(app) == baseline; }, 5000);
    }
};

} // namespace

class CaptureRoadX11Test : public QObject {
    Q_OBJECT
private slots:
    void dragShowsTheFrozenScreen_data();
    void dragShowsTheFrozenScreen();
    void clickPicksAWindow();
};

void CaptureRoadX11Test::dragShowsTheFrozenScreen_data() {
    QTest::addColumn<double>("scale");
    QTest::newRow("100 %") << 1.0;
    QTest::newRow("200 %") << 2.0;
}

void CaptureRoadX11Test::dragShowsTheFrozenScreen() {
    QFETCH(double, scale);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    auto pattern = std::make_unique<PatternWindow>(screen);
    pattern->show();
    QVERIFY(QTest::qWaitForWindowExposed(pattern.get()));
    moveTo(QPoint(20, 20));

    Program sorvani(scale);
    QVERIFY(sorvani.openCapture());
    // From here on only the editor's frozen copy can show the pattern.
    pattern.reset();
    QTest::qWait(100);

    // Device pixels: xdotool and the screen read both speak them.
    const QPoint from(120, 90);
    const QPoint to(420, 300);
    drag(from, to);
    // The lower right of the selection: its size label sits at the upper left. Outside it the
    // frozen screen is dimmed, which also shows that the editor has painted: until then the
    // pattern's old pixels stay on the screen under it.
    const QRect inside(QPoint((from.x() + to.x()) / 2, (from.y() + to.y()) / 2),
                       to - QPoint(12, 12));
    const QRect outside(600, 520, 20, 20);
    QString mismatch;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     const QImage shown = screenPixels();
                     mismatch = patternMismatch(shown, inside);
                     if (mismatch.isEmpty() && patternMismatch(shown, outside).isEmpty())
                         mismatch = QStringLiteral("nothing dimmed outside the selection");
                     return mismatch.isEmpty();
                 },
                 10000),
             qPrintable(mismatch));
    QVERIFY(sorvani.escapeLeavesNothing());
}

void CaptureRoadX11Test::clickPicksAWindow() {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    PatternWindow pattern(screen);
    pattern.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pattern));
    const QRgb blue = qRgb(0, 0, 255);
    PatternWindow window(QRect(200, 150, 240, 160), blue, false);
    window.show();
    window.raise();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(200);
    const QRect client(window.mapToGlobal(QPoint(0, 0)), window.size());
    moveTo(QPoint(20, 20));

    Program sorvani;
    QVERIFY(sorvani.openCapture());
    moveTo(client.center());
    QTest::qWait(100);
    xdotool({QStringLiteral("click"), QStringLiteral("1")});
    // Away from the window, so a highlight that follows the pointer cannot pass for the pick.
    moveTo(QPoint(20, 20));
    // The window's own pixels show undimmed, the pattern beside its frame stays dimmed.
    const auto picked = [&] {
        const QImage shown = screenPixels();
        const QRect interior = client.adjusted(20, 20, -20, -20);
        for (const QPoint& p : {interior.topLeft(), interior.center(), interior.bottomRight()}) {
            if ((shown.pixel(p) | 0xff000000u) != blue)
                return false;
        }
        return !patternMismatch(shown, QRect(client.left() - 60, client.center().y(), 4, 4))
                    .isEmpty();
    };
    QVERIFY(QTest::qWaitFor(picked, 3000));
    QVERIFY(sorvani.escapeLeavesNothing());
}

QTEST_MAIN(CaptureRoadX11Test)
#include "tst_capture_road_x11.moc"
