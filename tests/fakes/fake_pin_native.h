#pragma once

// A device layer for the native pin display that keeps everything in memory: windows are the
// widgets' ids, hosts are numbers of its own, the z-order is a list the test can change, the
// clock moves only when the test moves it, and capture waits finish when the test says so.

#include "platform/pin_native.h"

#include <QHash>
#include <QMap>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace sorvani::testing {

class FakePinNative : public platform::PinNative {
public:
    using PinWindow = platform::PinWindow;
    using PinResult = platform::PinResult;

    struct Window {
        std::optional<std::uint32_t> opacity;
        std::optional<std::vector<QRect>> inputShape;
        std::map<QByteArray, PinWindow> properties;
        QRect rect;
        bool visible = false;
        PinWindow owner = 0;
        bool topmost = false;
        bool host = false;
    };

    struct Layer {
        QSize size{-1, -1};
        int uploads = 0;
        platform::PinLayerPlacement placement;
    };

    FakePinNative();
    ~FakePinNative() override;

    /// Fails the call named `step` (a method name of the device layer, such as "setOpacity")
    /// once, with `code`, after `skip` more successful calls of it.
    void failStep(const QByteArray& step, std::uint32_t code, int skip = 0);
    void clearFailures();
    /// Capture waits end only after `releaseCompletions` while holding is on.
    void holdCompletions(bool hold);
    void releaseCompletions(PinResult result = platform::pin_result::ok);
    void advanceMs(std::int64_t ms) { clock += ms * 1'000'000; }
    int threadsStarted() const { return threads.load(); }
    int liveHosts() const;

    std::int64_t clock = 1'000'000'000;
    std::map<PinWindow, Window> windows;
    std::vector<PinWindow> order; // front to back
    std::function<void(PinWindow)> onRaise; // after each raise, as a window manager acts meanwhile
    std::map<int, Layer> layers;  // of the last device made
    int commits = 0;
    bool composing = false; // the server is still composing the last commit
    QSize committedHost;
    QPoint clipOffset;
    QSize clipSize;
    double clipRadius = 0.0;
    int devicesCreated = 0;
    int devicesAlive = 0;

    // The swap-chain back end's device.
    struct SwapChain {
        PinWindow host = 0;
        QSize capacity;
        bool ready = true; // what the next readiness poll answers
        int notReadyPolls = 0;
        int uploads = 0;
        int presents = 0;
        QSize lastImage;
        bool alive = true;
    };
    std::vector<std::shared_ptr<SwapChain>> swapChains;
    int swapCommits = 0;
    int inputShapeSets = 0;
    int hostPlacements = 0;
    std::shared_ptr<SwapChain> chainOf(PinWindow host) const;

    // platform::PinNative
    std::uint32_t lastError() const override { return error; }
    std::shared_ptr<platform::PinDevice> createDevice(PinResult* result) override;
    std::shared_ptr<platform::PinSwapDevice> createSwapDevice(PinResult* result) override;
    PinWindow nativeWindow(QWidget* widget) override;
    bool readStyle(PinWindow window, platform::PinWindowStyle* style) override;
    bool setOpacity(PinWindow window, std::optional<std::uint32_t> opacity) override;
    bool setInputShape(PinWindow window,
                       const std::optional<std::vector<QRect>>& rectangles) override;
    bool physicalClient(PinWindow window, QRect* rect) override;
    PinWindow createHost(PinWindow owner, bool topmost) override;
    void destroyHost(PinWindow host) override;
    bool hostGeometry(PinWindow host, QRect* rect, bool* visible) override;
    bool placeHost(PinWindow host, const QRect& rect, bool show) override;
    void hideHost(PinWindow host) override;
    bool topmost(PinWindow window) override;
    bool setWindowProperty(PinWindow window, const char* name, PinWindow value) override;
    PinWindow windowProperty(PinWindow window, const char* name) override;
    void removeWindowProperty(PinWindow window, const char* name) override;
    PinWindow windowAbove(PinWindow window) override;
    bool stackAbove(PinWindow host, PinWindow window) override;
    bool raise(PinWindow window) override;
    std::vector<PinWindow> windowsFrontToBack() override;
    PinWindow ownerOf(PinWindow window) override;
    bool participant(PinWindow window, bool topmost) override;
    bool fullyTransparent(PinWindow window) override;
    std::int64_t nowNs() override { return clock; }
    bool startThread(std::function<void(const std::atomic<bool>& shutdown)> body) override;

    // For the fake device.
    bool failing(const QByteArray& step);
    PinResult deviceResult(const QByteArray& step);
    PinResult waitForRelease(const std::atomic<bool>& shutdown);

private:
    struct Failure {
        std::uint32_t code = 0;
        int skip = 0;
    };
    QHash<QByteArray, Failure> failures_;
    std::uint32_t error = 0;
    PinWindow nextHost_ = 0x70000000;
    std::atomic<int> threads{0};
    std::mutex mutex_;
    std::condition_variable released_;
    bool hold_ = false;
    int releases_ = 0;
    PinResult releaseResult_ = platform::pin_result::ok;
    platform::ScopedPinNative installed_;
    void raiseToFront(PinWindow window);
};

} // namespace sorvani::testing
