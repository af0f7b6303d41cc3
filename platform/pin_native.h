#pragma once

// The device layer under the native pin display: the windows, the per-pin composition device
// and the clock and thread the capture wait uses. On X11 it is platform/x11/x11_pin_native.cpp
// (XRender layers composed by the server, shown with X Present, hosts as override-redirect
// windows); tests install a fake. Calls report in the two forms of the display's failure texts:
// window calls answer bool with `lastError()` (an X error code or errno), device calls answer
// an HRESULT.

#include <QEvent>
#include <QImage>
#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace sorvani::platform {

using PinResult = std::int32_t; // an HRESULT
using PinWindow = std::uint64_t;

namespace pin_result {
inline constexpr PinResult ok = 0;
inline constexpr PinResult failed = PinResult(0x80004005u);      // an X error
inline constexpr PinResult outOfMemory = PinResult(0x8007000eu); // BadAlloc, no memory
inline constexpr PinResult unsupported = PinResult(0x887a0004u); // no compositor or extension
inline constexpr PinResult removed = PinResult(0x887a0005u);     // connection or compositor lost
inline constexpr PinResult pending = PinResult(0x8000000au);
/// HRESULT_FROM_WIN32 of an errno or X error code.
inline PinResult fromCode(std::uint32_t code) {
    return code == 0 ? ok : PinResult(0x80070000u | (code & 0xffffu));
}
} // namespace pin_result

/// The display's failure texts: "%1: HRESULT 0x%2" and "%1: Win32 %2".
QString pinHresultText(const char* step, PinResult result);
QString pinWin32Text(const char* step, std::uint32_t code);

/// Receives the frame events a display posts to itself (at priority -2, below input and paint).
class PinFrameEvents : public QObject {
    Q_OBJECT
public:
    std::function<void()> onFrame;
    static QEvent::Type eventType();
    void post();
    bool event(QEvent* event) override;
};

/// What restyling takes from a Qt window, so it can be given back exactly.
struct PinWindowStyle {
    std::optional<std::uint32_t> opacity;         // nullopt: the window had none
    std::optional<std::vector<QRect>> inputShape; // nullopt: the window had no input shape
};

/// Where one layer's bitmap lands in the host: shown scaled by (sx, sy), then moved by (tx, ty).
struct PinLayerPlacement {
    bool shown = false;
    double scaleX = 1.0;
    double scaleY = 1.0;
    double x = 0.0;
    double y = 0.0;
};

/// The layers of one pin, bottom to top: the content, the nine frame slices (row by row), the
/// action bar's shadow and the mark handles.
inline constexpr int pinContentLayer = 0;
inline constexpr int pinBorderLayer = 1;
inline constexpr int pinActionsLayer = 10;
inline constexpr int pinSelectionLayer = 11;
inline constexpr int pinLayerCount = 12;

/// One pin's composition device with its target host.
class PinDevice {
public:
    virtual ~PinDevice() = default;

    /// Whether the device still works: the removed code after the connection or the
    /// compositor went away.
    virtual PinResult status() = 0;
    /// Binds the device to its host window; the host shows what `commit` composes.
    virtual PinResult createTarget(PinWindow host) = 0;
    /// Replaces a layer's bitmap by `image` (premultiplied ARGB32); a null image clears it.
    virtual PinResult upload(int layer, const QImage& image) = 0;
    virtual PinResult place(int layer, const PinLayerPlacement& placement) = 0;
    /// The content layer's clip: at `offset` in the host, `size` large, corners of `radius`.
    virtual PinResult clip(const QPoint& offset, const QSize& size, double radius) = 0;
    /// Composes every shown layer for a host of `hostSize` and shows it.
    virtual PinResult commit(const QSize& hostSize) = 0;
    /// On the wait thread: until the last commit has reached the screen, or `shutdown`.
    virtual PinResult waitForCommit(const std::atomic<bool>& shutdown) = 0;
};

/// One swap chain of the swap-chain back end: two buffers of the capacity's size that take
/// turns on the host.
class PinSwapChain {
public:
    virtual ~PinSwapChain() = default;
    /// Whether the back buffer may be written now (the server let go of it); never blocks.
    /// False with an X error code or errno in `error` when it cannot be asked.
    virtual bool ready(bool* isReady, std::uint32_t* error) = 0;
    /// Writes `image` into the back buffer's top-left.
    virtual PinResult upload(const QImage& image) = 0;
    /// Shows the back buffer's top-left `size` on the host without waiting; the buffers swap.
    virtual PinResult present(const QSize& size) = 0;
};

/// The swap-chain back end's device, shared by every swap-chain pin of the process.
class PinSwapDevice {
public:
    virtual ~PinSwapDevice() = default;
    virtual PinResult status() = 0;
    /// Swap chains shown on `host`; null with the HRESULT in `result` on failure.
    virtual std::shared_ptr<PinSwapChain> createSwapChain(PinWindow host, const QSize& capacity,
                                                          PinResult* result) = 0;
    /// Sends everything the batch's presents asked for and collects its errors.
    virtual PinResult commit() = 0;
    /// Made on the GUI thread, run on the wait thread: waits until every present committed so
    /// far has reached the screen, or `shutdown`.
    virtual std::function<PinResult(const std::atomic<bool>& shutdown)> captureWait() = 0;
};

/// The process's windows, clock and threads as the display sees them.
class PinNative {
public:
    virtual ~PinNative() = default;

    /// The X error code or errno of the last failed window call; 0 when it had none.
    virtual std::uint32_t lastError() const = 0;

    /// A per-pin device; null with the HRESULT in `result` when the desktop cannot show pins.
    virtual std::shared_ptr<PinDevice> createDevice(PinResult* result) = 0;
    /// The swap-chain back end's device; null with the HRESULT in `result` when the desktop
    /// cannot show pins.
    virtual std::shared_ptr<PinSwapDevice> createSwapDevice(PinResult* result) = 0;

    virtual PinWindow nativeWindow(QWidget* widget) = 0;
    virtual bool readStyle(PinWindow window, PinWindowStyle* style) = 0;
    /// Opacity in _NET_WM_WINDOW_OPACITY units; nullopt removes the property.
    virtual bool setOpacity(PinWindow window, std::optional<std::uint32_t> opacity) = 0;
    /// Input rectangles in device pixels relative to the window; nullopt removes the shape.
    virtual bool setInputShape(PinWindow window,
                               const std::optional<std::vector<QRect>>& rectangles) = 0;
    /// The window's client area in device pixels of the root.
    virtual bool physicalClient(PinWindow window, QRect* rect) = 0;

    /// A click-through host above `owner`, hidden, 1 × 1; 0 on failure.
    virtual PinWindow createHost(PinWindow owner, bool topmost) = 0;
    virtual void destroyHost(PinWindow host) = 0;
    virtual bool hostGeometry(PinWindow host, QRect* rect, bool* visible) = 0;
    virtual bool placeHost(PinWindow host, const QRect& rect, bool show) = 0;
    virtual void hideHost(PinWindow host) = 0;
    virtual bool topmost(PinWindow window) = 0;

    virtual bool setWindowProperty(PinWindow window, const char* name, PinWindow value) = 0;
    virtual PinWindow windowProperty(PinWindow window, const char* name) = 0;
    virtual void removeWindowProperty(PinWindow window, const char* name) = 0;

    /// The top-level directly above `window`'s own (its frame under a window manager); 0 when
    /// nothing is above it.
    virtual PinWindow windowAbove(PinWindow window) = 0;
    /// Puts `host` directly above `window`'s top-level.
    virtual bool stackAbove(PinWindow host, PinWindow window) = 0;
    /// Raises a top-level to the front of its band and waits until the order shows it.
    virtual bool raise(PinWindow window) = 0;
    /// Asks a window manager to raise a top-level, without waiting; false when no manager
    /// stacks here, and the caller raises and checks the order itself.
    virtual bool raiseByManager(PinWindow) { return false; }
    /// Top-levels front to back, hosts included.
    virtual std::vector<PinWindow> windowsFrontToBack() = 0;
    /// WM_TRANSIENT_FOR; 0 when none.
    virtual PinWindow ownerOf(PinWindow window) = 0;
    /// Visible, not minimized, ours, and topmost exactly when `topmost`.
    virtual bool participant(PinWindow window, bool topmost) = 0;
    virtual bool fullyTransparent(PinWindow window) = 0;

    /// Steady-clock nanoseconds.
    virtual std::int64_t nowNs() = 0;
    /// Runs `body` on a new thread that ends when `shutdown` is set; false with `lastError()`
    /// when none can be started.
    virtual bool startThread(std::function<void(const std::atomic<bool>& shutdown)> body) = 0;
};

/// The device layer in use: the one a test installed, else X11's when the application runs on
/// it, else null (no native pin display here).
PinNative* pinNative();

/// Installs `native` for the life of the returned guard (tests).
class ScopedPinNative {
public:
    explicit ScopedPinNative(PinNative* native);
    ~ScopedPinNative();
    ScopedPinNative(const ScopedPinNative&) = delete;
    ScopedPinNative& operator=(const ScopedPinNative&) = delete;

private:
    PinNative* previous_;
};

namespace x11 {
/// X11's device layer; null off X11.
PinNative* pinNative();
} // namespace x11

} // namespace sorvani::platform
