// One drag step of the capture editor, from the pointer event to the painted window: a region
// drag, a rectangle drag and a pen drag whose stroke already holds 10,000 samples, at
// 1920x1080 and 3840x2160, scale 1 and 2, each beside one full-screen blit of the frozen image.
// Then a 10,000-sample pen gesture replayed move by move: the cost per move of the first and of
// the last thousand moves.

#include "bench_frozen_screen.h"
#include "bench_support.h"

#include "testkit/offscreen_screens.h"
#include "ui/editor.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

using namespace sorvani;
using Clock = std::chrono::steady_clock;

namespace {

// A screen size in logical pixels and its scale. 1920x1080 at ratio 2.0 has as many device pixels
// as 3840x2160 at 1.0, which lets the two be compared.
struct Case {
    QSize logical;
    double ratio;
};

// Builds what the editor opens on. The frozen image is sized in device pixels, so a 1920x1080
// screen at scale 2 gets a 3840x2160 image, while the geometry stays logical.
std::shared_ptr<ui::Session> sessionFor(QScreen* screen, Rect selection) {
    auto session = std::make_shared<ui::Session>();
    const double ratio = screen->devicePixelRatio();
    session->source = bench::frozenScreen(screen->geometry().size() * ratio);
    session->devicePixelRatio = ratio;
    session->document = std::make_shared<Document>(selection, Origin::ScreenCapture);
    session->screenName = screen->name();
    session->screenGeometry = screen->geometry();
    return session;
}

// sendEvent runs the handler before it returns, which is why the event can live on the stack. The
// held buttons are the state after the event: none for a hover or a release, left for a press or a
// drag.
void send(QWidget* widget, QEvent::Type type, QPointF local, Qt::MouseButtons held) {
    QMouseEvent event(type, local, widget->mapToGlobal(local), Qt::LeftButton, held,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// One move with the button held, then everything it asked to repaint.
void step(QWidget* widget, QPointF to) {
    send(widget, QEvent::MouseMove, to, Qt::LeftButton);
    QCoreApplication::processEvents();
}

double blitMilliseconds(QScreen* screen, int repetitions) {
    const double ratio = screen->devicePixelRatio();
    const QImage source = bench::frozenScreen(screen->geometry().size() * ratio);
    QImage target(source.size(), QImage::Format_RGB32);
    // Source and target carry the same ratio, so the blit copies pixel for pixel with no scaling.
    target.setDevicePixelRatio(ratio);
    QImage shown = source;
    shown.setDevicePixelRatio(ratio);
    return bench::bestMilliseconds(repetitions, [&] {
        QPainter painter(&target);
        painter.drawImage(QPointF(0, 0), shown);
    });
}

enum class Drag { Region, Rectangle, Pen };

// Opens one gesture, brings it to the wanted state untimed, then times further moves inside it;
// the release comes after the measuring. A region drag starts from an empty selection. The other
// two start with a selection inset by 20, so their start point, (384, 216) on a 1920x1080 screen,
// lies inside it.
double dragStepMilliseconds(QScreen* screen, Drag drag, int repetitions, int penSamples) {
    const QSize size = screen->geometry().size();
    const Rect selection = drag == Drag::Region ? Rect{}
                                                : Rect{20, 20, size.width() - 40.0,
                                                       size.height() - 40.0};
    auto* editor = new ui::Editor(sessionFor(screen, selection), true, nullptr);
    editor->show();
    QCoreApplication::processEvents();
    editor->setTool(drag == Drag::Rectangle ? Tool::Rectangle
                                            : drag == Drag::Pen ? Tool::Pen : Tool::None);
    const QPointF start(size.width() * 0.2, size.height() * 0.2);
    send(editor, QEvent::MouseMove, start, Qt::NoButton);
    send(editor, QEvent::MouseButtonPress, start, Qt::LeftButton);
    QPointF at = start;
    if (drag == Drag::Pen) {
        // The samples already in the stroke, on a loop 1.5 px apart.
        const double radius = size.height() * 0.25;
        for (int sample = 0; sample < penSamples; ++sample) {
            // The angle is the arc length over the radius. On a 1080 high screen the radius is 270
            // and a loop takes about 1131 samples, so 10,000 samples go round almost nine times.
            const double t = sample * 1.5 / radius;
            at = QPointF(size.width() / 2 + radius * std::cos(t), size.height() / 2 + radius * std::sin(t));
            send(editor, QEvent::MouseMove, at, Qt::LeftButton);
        }
    } else {
        at = QPointF(size.width() * 0.6, size.height() * 0.6);
        send(editor, QEvent::MouseMove, at, Qt::LeftButton);
    }
    // Handles whatever the set-up moves posted, so the first timed step does not pay for it.
    QCoreApplication::processEvents();
    int moved = 0;
    const double figure = bench::bestMilliseconds(repetitions, [&] {
        ++moved;
        // The target moves on by (2, 1.5), which is 2.5 px, at each step. Repeating one position
        // might leave the editor nothing to change or paint.
        step(editor, at + QPointF(2.0 * moved, 1.5 * moved));
    });
    send(editor, QEvent::MouseButtonRelease, at, Qt::NoButton);
    delete editor;
    return figure;
}

// Times each move of one growing stroke and compares the mean of the first tenth with that of the
// last. A ratio near 1 means the cost of a move does not grow with the samples already held.
void penReplay(QScreen* screen, int moves) {
    const QSize size = screen->geometry().size();
    auto* editor = new ui::Editor(
        sessionFor(screen, Rect{10, 10, size.width() - 20.0, size.height() - 20.0}), true, nullptr);
    editor->show();
    QCoreApplication::processEvents();
    editor->setTool(Tool::Pen);
    const double radius = size.height() * 0.3;
    const auto pointAt = [&](int sample) {
        const double t = sample * 1.5 / radius;
        // The slow sine on the ninth part of the angle varies the width between 0.4 and 1.0 of the
        // radius, so successive loops spread out instead of retracing one circle.
        return QPointF(size.width() / 2 + radius * std::cos(t) * (0.7 + 0.3 * std::sin(t / 9)),
                       size.height() / 2 + radius * std::sin(t));
    };
    send(editor, QEvent::MouseMove, pointAt(0), Qt::NoButton);
    send(editor, QEvent::MouseButtonPress, pointAt(0), Qt::LeftButton);
    // 10,000 moves give 1000 and the smoke run's 300 give 30. Fewer than 10 moves would give 0,
    // and the averages below divide by it.
    const int counted = moves / 10;
    double first = 0.0;
    double last = 0.0;
    // Starts at 1 because sample 0 was the press.
    for (int sample = 1; sample <= moves; ++sample) {
        const auto begin = Clock::now();
        step(editor, pointAt(sample));
        const double spent = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        if (sample <= counted)
            first += spent;
        // With 10,000 moves this takes samples 9001 to 10,000, as many as the first group.
        if (sample > moves - counted)
            last += spent;
    }
    send(editor, QEvent::MouseButtonRelease, pointAt(moves), Qt::NoButton);
    QCoreApplication::processEvents();
    const std::string where = std::to_string(size.width()) + "x" + std::to_string(size.height());
    bench::printRatio("pen replay of " + std::to_string(moves) + " moves, " + where +
                          ", per move, last tenth (first tenth as base)",
                      last / counted, first / counted);
    delete editor;
}

} // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::smokeRun(argc, argv);
    const std::vector<Case> cases =
        smoke ? std::vector<Case>{{{480, 270}, 1.0}, {{480, 270}, 2.0}}
              : std::vector<Case>{{{1920, 1080}, 1.0}, {{3840, 2160}, 1.0}, {{1920, 1080}, 2.0},
                                  {{3840, 2160}, 2.0}};
    std::vector<testing::OffscreenScreen> screens;
    int x = 0;
    for (const Case& each : cases) {
        // The screens stand side by side in logical pixels, so they never overlap. The full list
        // starts at x = 0, 1920, 5760 and 7680.
        screens.push_back({QRect(QPoint(x, 0), each.logical), each.ratio});
        x += each.logical.width();
    }
    QTemporaryDir directory;
    // Has to happen before QApplication is constructed, since that is when the platform sets up
    // its screens. The directory is declared earlier than the application and so outlives it.
    if (!testing::useOffscreenScreens(directory, screens))
        return 1;
    QApplication application(argc, argv);
    const int repetitions = smoke ? 2 : 20;
    // A sanitized build runs the smoke pass; it keeps the strokes short.
    const int penSamples = smoke ? 300 : 10000;
    const QList<QScreen*> all = QGuiApplication::screens();
    for (QScreen* screen : all) {
        const std::string where = std::to_string(screen->geometry().width()) + "x" +
                                  std::to_string(screen->geometry().height()) + ", scale " +
                                  std::to_string(static_cast<int>(screen->devicePixelRatio()));
        // Measured once per screen and shared by the three drags, so their ratios can be compared
        // with each other.
        const double blit = blitMilliseconds(screen, repetitions);

        bench::printRatio("region drag step, " + where,
                          dragStepMilliseconds(screen, Drag::Region, repetitions, penSamples), blit);
        bench::printRatio("rectangle drag step, " + where,
                          dragStepMilliseconds(screen, Drag::Rectangle, repetitions, penSamples), blit);
        bench::printRatio("pen drag step (" + std::to_string(penSamples) + " samples), " + where,
                          dragStepMilliseconds(screen, Drag::Pen, repetitions, penSamples), blit);
    }
    std::printf("baseline: one full-screen blit of the frozen image; a 60 Hz frame is 16.7 ms\n");
    penReplay(all.front(), smoke ? 300 : 10000);
    // The second screen of the full list is 3840x2160 at scale 1. The smoke run replays on its
    // first screen and stops there.
    if (!smoke && all.size() > 1)
        penReplay(all[1], 10000);
    return 0;
}
