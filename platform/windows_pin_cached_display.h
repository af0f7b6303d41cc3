#pragma once

// The cached composition back end of a pinned image: one click-through host window above the
// pin's content window shows the pin as composition layers (content, nine frame slices, the
// action bar's shadow, the mark handles) that are uploaded only when their images change. The
// pin's Qt windows stay in place: the content window keeps all input, nearly invisible and cut
// to the content's opaque pixels; the decoration window becomes invisible.

#include "platform/pin_native.h"
#include "platform/windows_pin_display.h"

#include <QPoint>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QWidget;

namespace sorvani::platform {

class WindowsPinCachedDisplay {
public:
    struct State;

    WindowsPinCachedDisplay();
    ~WindowsPinCachedDisplay();
    WindowsPinCachedDisplay(const WindowsPinCachedDisplay&) = delete;
    WindowsPinCachedDisplay& operator=(const WindowsPinCachedDisplay&) = delete;

    bool attach(QWidget* content, QWidget* decoration,
                std::function<bool(QSize, bool, WindowsPinDisplay::CachedFrame&)> cachedPaint,
                std::function<bool(long long)> budget,
                std::function<void(const QString&)> failed);
    void request(bool content);
    void suspend();
    void beginInput();
    bool active() const;
    void reset();
    long long workingBytes() const;
    bool syncGeometry();
    bool restack();
    bool raiseWithOwner();
    bool captureFrameReady();

private:
    std::shared_ptr<State> state;
};

namespace detail {

/// What a device tells of its last commit besides the commit itself.
class PinCommitProgress {
public:
    virtual ~PinCommitProgress() = default;
    /// Whether the last commit is still being composed; never blocks.
    virtual bool composing() = 0;
};

/// Half away from zero, as the display rounds every scaled length.
int roundHalfAway(double value);

/// The nine target rectangles of the frame slices and their source rectangles, row by row.
struct CachedFrameSlices {
    int band = 1;   // the stretched middle band's width
    int margin = 0; // the frame's margin around the content
    QRect source[9];
    QRect target[9];
};
CachedFrameSlices cachedFrameSlices(const QSize& frameImage, double devicePixelRatio,
                                    const QRect& contentRect);

/// The rectangles of an image's non-transparent pixels, identical rows merged into bands;
/// false (nothing written) past 32,768 rectangles.
bool cachedAlphaShape(const QImage& content, std::vector<QRect>* rectangles);

/// The corner diameter of the content window's input region.
int cachedInputCornerDiameter(double devicePixelRatio);

/// The shape scaled from the scanned size to w × h and cut to the rounded corners.
std::vector<QRect> cachedInputRegion(const std::vector<QRect>& shape, const QSize& scanned,
                                     const QSize& size, double devicePixelRatio);

/// Starts a capture-wait thread that is joined when the application quits; `shutdown` is the
/// flag those threads end on. False with errno when no thread can be started.
bool startPinWaitThread(std::function<void(const std::atomic<bool>& shutdown)> body,
                        int* errorCode);
/// Ends every capture-wait thread: sets the shutdown flag and joins them.
void joinPinWaitThreads();

} // namespace detail

} // namespace sorvani::platform
