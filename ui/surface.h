#pragma once

// A small translucent frameless tool window of the editor's own (a pin's decoration, action bar
// and resize handles, the text-entry frame), painted through a function object.

#include <QWidget>

#include <functional>

class QPainter;
class QPaintEngine;

namespace sorvani::ui {

class Surface : public QWidget {
    Q_OBJECT

public:
    /// A passive window lets every click through; a non-focusable one never takes the focus.
    Surface(QWidget* owner, bool passive, bool focusable);
    ~Surface() override;

    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    std::function<void(QPainter&)> paint;
    /// Consulted first on Tab and Shift+Tab; true means handled.
    std::function<bool(bool next)> focusHandler;
    /// Set while a native display owns the window's pixels; `nativePaint` then runs instead.
    bool nativePainting = false;
    std::function<void()> nativePaint;
    /// Runs each time the window is exposed on screen; `mapped` on the first expose since it
    /// was last off screen (the window manager has just mapped it).
    std::function<void(bool mapped)> exposed;
    /// Runs when the native window has been created, before it is first mapped.
    std::function<void()> created;

    QPaintEngine* paintEngine() const override;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    bool onScreen = false;
};

} // namespace sorvani::ui
