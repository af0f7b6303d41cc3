// The background preview of the capture editor: the time from the release that ends a gesture
// to the new preview adopted and painted, at 3840x2160 over sixty marks and a long pen stroke,
// beside one composite of the same content on the calling thread.

#include "bench_frozen_screen.h"
#include "bench_support.h"

#include "document/renderer.h"
#include "testkit/offscreen_screens.h"
#include "ui/editor.h"

#include <QApplication>
#include <QEventLoop>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>

#include <memory>
#include <string>

using namespace sorvani;

namespace sorvani::ui {
// Lets the benchmark wait for the editor's own completion signal and ask whether the preview
// matches the content, instead of sleeping for a guessed time.
struct EditorProbe {
    static QFutureWatcher<QImage>& watcher(Editor& e) { return e.previewWatcher; }
    static bool previewCurrent(const Editor& e) { return e.previewCurrent(); }
};
} // namespace sorvani::ui

namespace {

// Rectangles, arrows, highlights, mosaics and a long pen stroke spread over the lower half.
std::vector<Annotation> marksOver(const Rect& area) {
    // The marks are the same on every run, since their places come from the index alone.
    // Multiplying by 37 and 53 modulo 90 scatters neighbours: mark 0 starts at the left edge,
    // halfway down, and mark 1 at 0.37 of the width and 0.765 of the height.
    std::vector<Annotation> marks;
    const Tool kinds[] = {Tool::Rectangle, Tool::Arrow, Tool::Highlighter, Tool::Ellipse,
                          Tool::Mosaic,    Tool::Line};
    for (int index = 0; index < 60; ++index) {
        Annotation mark;
        // These ids run from 1000 to 1059, clear of the pen stroke's 2000.
        mark.id = 1000 + static_cast<std::uint64_t>(index);
        mark.type = kinds[index % 6];
        const double x = area.x + area.width * ((index * 37) % 90) / 100.0;
        // The lower half: the timed gestures draw in the upper one, clear of every handle.
        const double y = area.y + area.height * (0.5 + ((index * 53) % 90) / 200.0);
        mark.points = {{x, y}, {x + area.width / 12, y + area.height / 14}};
        mark.style = defaultStyle(mark.type);
        mark.scale = 1.0;
        mark.number = 1;
        marks.push_back(mark);
    }
    Annotation pen;
    pen.id = 2000;
    pen.type = Tool::Pen;
    pen.style = defaultStyle(Tool::Pen);
    pen.scale = 1.0;
    pen.number = 1;
    // The stroke crosses the whole width in about eight waves, between 0.55 and 0.95 of the
    // height, so it runs through the region where the other marks lie.
    for (int sample = 0; sample < 2000; ++sample)
        pen.points.push_back({area.x + area.width * sample / 2000.0,
                              area.y + area.height * (0.75 + 0.2 * std::sin(sample / 40.0))});
    marks.push_back(pen);
    return marks;
}

// The handler has finished when this returns. The timed part relies on that: it asks whether the
// preview is current directly after sending the release.
void send(QWidget* widget, QEvent::Type type, QPointF local, Qt::MouseButtons held) {
    QMouseEvent event(type, local, widget->mapToGlobal(local), Qt::LeftButton, held,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

} // namespace

int main(int argc, char** argv) {
    const bool smoke = bench::smokeRun(argc, argv);
    const QSize logical = smoke ? QSize(480, 270) : QSize(3840, 2160);
    QTemporaryDir directory;
    // Must precede QApplication, which takes its screens from this setup.
    if (!testing::useOffscreenScreens(directory, {{QRect(QPoint(0, 0), logical), 1.0}}))
        return 1;
    QApplication application(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();

    const Rect selection{20, 20, logical.width() - 40.0, logical.height() - 40.0};
    auto session = std::make_shared<ui::Session>();
    session->source = bench::frozenScreen(logical);
    session->document = std::make_shared<Document>(selection, Origin::ScreenCapture);
    // Put in before the editor is built, so the marks are part of its starting content and not
    // gestures to undo.
    session->document->current.annotations = marksOver(selection);
    session->screenName = screen->name();
    session->screenGeometry = screen->geometry();

    QThreadPool pool;
    pool.setMaxThreadCount(2);
    auto* editor = new ui::Editor(session, true, &pool);
    editor->show();
    QCoreApplication::processEvents();
    editor->setTool(Tool::Rectangle);

    QEventLoop waiting;
    // A finished signal may belong to a preview that a later change has already outdated. The loop
    // is left just when the preview matches the current content.
    QObject::connect(&ui::EditorProbe::watcher(*editor), &QFutureWatcher<QImage>::finished,
                     &waiting, [&] {
                         if (ui::EditorProbe::previewCurrent(*editor))
                             waiting.quit();
                     });

    // A preview that never comes must end the run, not hang it.
    bool timedOut = false;
    const auto waitForPreview = [&] {
        // Without this check, a preview that is already current would send no further signal and
        // the loop would sit until the deadline.
        if (ui::EditorProbe::previewCurrent(*editor))
            return;
        // Local to one wait, so the timer is gone on return and cannot break into a later wait.
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &waiting, [&] {
            // Stays set once raised. The figures are still printed, but the run ends with exit
            // code 1.
            timedOut = true;
            waiting.quit();
        });
        deadline.start(20000);
        waiting.exec();
    };

    const int repetitions = smoke ? 2 : 15;
    QPointF end;
    // Each timed gesture draws one rectangle; undoing it untimed keeps the content the same.
    bool drawn = false;
    // Runs untimed before a measured gesture and leaves a rectangle drag open, with just the
    // release missing. On the first call there is nothing to undo. Later calls undo the last
    // rectangle and wait for the preview that follows, so that work does not spill into the next
    // timing.
    const auto prepare = [&] {
        if (drawn) {
            editor->performUndo(false);
            waitForPreview();
        }
        drawn = true;
        const QPointF start(logical.width() * 0.3, logical.height() * 0.1);
        // At 3840x2160 the drag goes from (1152, 216) to (1920, 540), while the marks begin at y =
        // 1080.
        end = start + QPointF(logical.width() * 0.2, logical.height() * 0.15);
        send(editor, QEvent::MouseMove, start, Qt::NoButton);
        send(editor, QEvent::MouseButtonPress, start, Qt::LeftButton);
        send(editor, QEvent::MouseMove, end, Qt::LeftButton);
        // Paints the drag now, so the timed part starts at the release with no earlier events
        // waiting.
        QCoreApplication::processEvents();
    };
    // Shares end with prepare by reference, so prepare must have run first. The figure covers
    // handling the release, the background work and the final paint.
    const double shown = bench::bestMilliseconds(repetitions, [&] {
        send(editor, QEvent::MouseButtonRelease, end, Qt::NoButton);
        waitForPreview();
        editor->repaint(); // the frame that shows it
    }, prepare);

    // A copy taken after the gestures, so the baseline composites the content the document holds
    // at that point.
    const Content content = session->document->current;
    const double composite = bench::bestMilliseconds(repetitions, [&] {
        const QImage image = rendering::composite(session->source, content, 1.0);
        if (image.isNull())
            std::printf("composite failed\n");
    });

    const std::string where = std::to_string(logical.width()) + "x" +
                              std::to_string(logical.height()) + ", " +
                              std::to_string(content.annotations.size()) + " marks";
    bench::printRatio("last gesture to the preview shown, " + where, shown, composite);
    std::printf("baseline: one composite of the same content on the calling thread\n");
    // The editor was given a pointer to the pool and the event loop listens to its watcher, so it
    // goes while both still exist.
    delete editor;
    if (timedOut) {
        std::printf("a preview did not arrive within 20 s\n");
        return 1;
    }
    pool.waitForDone();
    return 0;
}
