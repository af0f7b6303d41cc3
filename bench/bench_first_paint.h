#pragma once

// Timing a window from its construction to its first paint.

#include "bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QWidget>

#include <memory>

namespace sorvani::bench {

/// Notes the first paint event of the object it filters.
class FirstPaint : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

/// Best of `repetitions`: builds, places and shows a window, then runs the event loop until it
/// painted (5 s at most).
template <typename Build>
double untilFirstPaint(int repetitions, Build build) {
    return bestMilliseconds(repetitions, [&] {
        FirstPaint watch;
        std::unique_ptr<QWidget> window = build();
        window->installEventFilter(&watch);
        window->show();
        QElapsedTimer deadline;
        deadline.start();
        while (!watch.painted && deadline.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        window->removeEventFilter(&watch);
        window.reset();
        QCoreApplication::processEvents();
    });
}

} // namespace sorvani::bench
