#pragma once

// Scope timers that add the time of one step to dynamic properties of a widget, for outside
// measuring tools and the pin's profiling tests. They change no behaviour.

#include <QElapsedTimer>
#include <QPointer>
#include <QStandardPaths>
#include <QString>
#include <QWidget>

#include <optional>

namespace sorvani::ui {

/// Active while the widget's "sorvaniReviewRenderTiming" reads true.
class ReviewTiming {
public:
    ReviewTiming(QWidget* widget, const char* property) : widget(widget), property(property) {
        if (widget && widget->property("sorvaniReviewRenderTiming").toBool())
            timer.emplace().start();
    }
    ~ReviewTiming() {
        if (timer && widget)
            widget->setProperty(property,
                                widget->property(property).toLongLong() + timer->nsecsElapsed());
    }
    ReviewTiming(const ReviewTiming&) = delete;
    ReviewTiming& operator=(const ReviewTiming&) = delete;

private:
    QPointer<QWidget> widget;
    const char* property;
    std::optional<QElapsedTimer> timer;
};

/// Active only in test mode on a pin shown by the cached native display.
class CachedPinTiming {
public:
    CachedPinTiming(QWidget* widget, const char* nsProperty, const char* callsProperty)
        : nsProperty(nsProperty), callsProperty(callsProperty) {
        if (widget && QStandardPaths::isTestModeEnabled() &&
            widget->property("sorvaniPinDisplayBackend").toString().startsWith(
                QLatin1String("cached"))) {
            this->widget = widget;
            timer.emplace().start();
        }
    }
    ~CachedPinTiming() {
        if (!timer || !widget)
            return;
        widget->setProperty(nsProperty,
                            widget->property(nsProperty).toLongLong() + timer->nsecsElapsed());
        widget->setProperty(callsProperty, widget->property(callsProperty).toULongLong() + 1);
    }
    CachedPinTiming(const CachedPinTiming&) = delete;
    CachedPinTiming& operator=(const CachedPinTiming&) = delete;

private:
    QPointer<QWidget> widget;
    const char* nsProperty;
    const char* callsProperty;
    std::optional<QElapsedTimer> timer;
};

} // namespace sorvani::ui
