#pragma once

// The native display of one pinned image: host windows of its own above the pin's Qt windows
// that show the pin's pixels. The pinned-image editor owns one per pin and calls it on the GUI
// thread only. When `attach` answers false, or `failed` reports a failure later, the editor
// paints the pin itself with Qt.
//
// Two back ends: the cached composition back end (the default) and the swap-chain back end,
// chosen by SORVANI_PIN_DISPLAY ("", "cached" or "d3d11"; anything else paints with Qt). Both
// need a compositing manager; without one `attach` fails and Qt paints.

#include <QImage>
#include <QPoint>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace sorvani::platform {

class WindowsPinCachedDisplay;

class WindowsPinDisplay {
public:
    /// What the cached back end keeps between frames and the editor brings up to date.
    struct CachedFrame {
        QImage content;
        QImage frame;
        QImage actions;
        QImage selection;
        QSize frameSize{-1, -1};
        QPoint actionsOffset;
        double devicePixelRatio = 1.0;
        bool scaling = false;
    };

    struct State;

    WindowsPinDisplay();
    ~WindowsPinDisplay();
    WindowsPinDisplay(const WindowsPinDisplay&) = delete;
    WindowsPinDisplay& operator=(const WindowsPinDisplay&) = delete;

    bool attach(QWidget* content, QWidget* decoration,
                std::function<bool(QSize, QSize, QImage&, QImage&)> paint,
                std::function<bool(long long)> budget,
                std::function<void(const QString&)> failed,
                std::function<bool(QSize, bool, CachedFrame&)> cachedPaint);
    void request(bool content);
    void suspend();
    void beginInput();
    bool active() const;
    bool cached() const;
    void reset();
    long long workingBytes() const;
    bool restack();
    bool raiseWithOwner();
    bool syncGeometry();
    bool captureFrameReady();

private:
    std::shared_ptr<State> state;
    std::unique_ptr<WindowsPinCachedDisplay> cachedDisplay;
};

} // namespace sorvani::platform
