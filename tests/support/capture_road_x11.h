#pragma once

// The built program's capture road under X for the tests that drive it from outside: a pattern
// painted on the screen, xdotool for keys and drags, the screen read back, and the program on
// private folders with its capture opened.

#include "support/xdotool.h"
#include "testkit/program_fixture.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <QtTest>

#ifndef SORVANI_PROGRAM
#error "SORVANI_PROGRAM must name the built program"
#endif

namespace sorvani::testing {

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
inline bool activeWindowOf(QProcess* app) {
    const QString active = xdotool({QStringLiteral("getactivewindow")});
    return !active.isEmpty() &&
           xdotool({QStringLiteral("getwindowpid"), active}) == QString::number(app->processId());
}

struct Program {
    ProgramFixture fixture{QStringLiteral(SORVANI_PROGRAM)};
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

} // namespace sorvani::testing
