/*
 * Shows a pin as cached bitmap layers in one host window, while the content widget's own window
 * stays almost invisible below it and keeps taking the pointer. A request raises a version number
 * and posts a frame event; the event waits until the last frame is composed, then has the painter
 * fill the layers, uploads what changed, shapes the input and commits. Attaching must succeed
 * before requests count. A failure closes the display, gives both widgets their saved look back
 * and reports it. Capture waits run on helper threads that share one outstanding wait among the
 * pins.
 */
#include "platform/windows_pin_cached_display.h"

#include "platform/application_thread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace sorvani::platform {
namespace {

// Charged to the budget for one capture wait, on top of the layer bytes the wait keeps alive.
constexpr long long captureWaitBytes = 655360;
// Half a second, in the nanoseconds that the native clock counts.
constexpr std::int64_t captureWaitTimeoutNs = 500'000'000;
// 256 MiB. It bounds both the estimate made before painting and the measured sizes afterwards.
constexpr long long layerLimitBytes = 268435456;
constexpr long long frameReserveBytes = 8388608;
constexpr int extentLimit = 8192;
// Bounds the rectangles of an alpha shape and also the number of windows a raise is willing to
// look through.
constexpr std::size_t shapeLimit = 32768;

constexpr const char* displayOwnerProperty = "SorvaniPinDisplayOwner";
constexpr const char* cachedHostProperty = "SorvaniPinCachedHost";

[[noreturn]] void throwFailure(const QString& text) {
    throw std::runtime_error(text.toStdString());
}

QString hresultText(const char* step, PinResult result) {
    return pinHresultText(step, result);
}

QString win32Text(const char* step, std::uint32_t code) {
    return pinWin32Text(step, code);
}

// Negative results are failures; zero and positive ones pass. The exception ends in a guarded
// caller, which closes the display.
void checked(PinResult result, const char* step) {
    if (result < 0)
        throwFailure(hresultText(step, result));
}

bool premultipliedLayer(const QImage& image) {
    return image.format() == QImage::Format_ARGB32_Premultiplied && image.width() <= extentLimit &&
           image.height() <= extentLimit;
}

// Only the upper end is guarded, as the callers add byte counts. A saturated sum stays above the
// limits it is compared with, where a wrapped one could slip below them.
long long saturatingAdd(long long a, long long b) {
    if (b > 0 && a > std::numeric_limits<long long>::max() - b)
        return std::numeric_limits<long long>::max();
    return a + b;
}

// One capture wait: the waiting thread writes `result`, then sets `done`.
struct Fence {
    // Shared, so the device outlives a display that is closed while the thread still waits on it.
    std::shared_ptr<PinDevice> device;
    std::int64_t start = 0;
    long long bytes = 0;
    // Stored with release order after the result; a reader that sees true with acquire order may
    // then read the result without further ordering.
    std::atomic<bool> done{false};
    std::atomic<PinResult> result{pin_result::pending};
};

// The most recently started wait of any cached pin; GUI thread only.
std::weak_ptr<Fence> outstandingFence;

// The saved native state of one Qt window the display restyles.
struct OwnerStyle {
    // Becomes null when the widget is destroyed. Together with the window handle below it tells
    // whether the saved style still belongs to the window the widget has now.
    QPointer<QWidget> widget;
    PinWindow window = 0;
    PinWindowStyle saved;
    bool styled = false;
};

// One composition layer as the display tracks it; the bitmap lives in the device.
struct Texture {
    int layer = 0;
    // A width of -1 means that no bitmap is uploaded, and a cache key of 0 goes with it.
    QSize size{-1, -1};
    qint64 cacheKey = 0;
    // True while the layer may be on screen, so that hiding it costs a device call just once.
    bool bound = false;
};

} // namespace

struct WindowsPinCachedDisplay::State : std::enable_shared_from_this<State> {
    PinFrameEvents events;
    PinNative* native = nullptr;
    QPointer<QWidget> content;
    QPointer<QWidget> decoration;
    OwnerStyle contentStyle;
    OwnerStyle decorationStyle;
    PinWindow host = 0;
    std::function<bool(QSize, bool, WindowsPinDisplay::CachedFrame&)> cachedPaint;
    std::function<bool(long long)> budget;
    std::function<void(const QString&)> failed;
    // Kept from frame to frame and handed to the painter by reference. An image the painter leaves
    // alone keeps its cache key, and that key is how unchanged layers are found.
    WindowsPinDisplay::CachedFrame frame;
    std::shared_ptr<PinDevice> device;
    Texture contentLayer{pinContentLayer};
    Texture actionsLayer{pinActionsLayer};
    Texture selectionLayer{pinSelectionLayer};
    Texture borderLayers[9];
    // In pixels of the scanned content image, whose size is scanSize, not of the size shown on
    // screen.
    std::vector<QRect> alphaShape;
    QSize scanSize{-1, -1};
    // The size, ratio and scan count that the input shape last applied was made from; the shape is
    // rebuilt when one of them differs.
    QSize regionSize{-1, -1};
    double regionScale = 0.0;
    quint64 regionScan = 0;
    qint64 borderKey = 0;
    QRect committedHostRect;
    QRect committedContentRect;
    // Cache keys of the content, frame, actions and selection images, in that order.
    qint64 committedKeys[4] = {0, 0, 0, 0};
    QPoint committedActionsOffset;
    double committedScale = 0.0;
    bool committedScaling = false;
    bool hasCommitted = false;
    bool active = false;
    bool pending = false;
    bool renderContent = true;
    bool suspended = false;
    // True while a wake-up is under way, so that requests and retries do not queue a second one.
    bool posted = false;
    bool placeLater = false; // a host placement waits for the frame being composed
    bool raising = false;
    bool profile = false;
    // Counts requests, while version holds the request number that the latest finished frame
    // answered. They differ while newer requests wait.
    quint64 requestedVersion = 0;
    quint64 version = 0;
    quint64 committedFrames = 0;
    quint64 contentRenders = 0;
    quint64 geometryFrames = 0;
    quint64 alphaScans = 0;
    quint64 duplicateFrames = 0;
    quint64 geometrySyncs = 0;
    qint64 geometryNs = 0;
    qint64 positionNs = 0;
    qint64 paintNs = 0;
    qint64 layersNs = 0;
    qint64 regionNs = 0;
    qint64 commitNs = 0;
    qint64 inputTime = 0;
    qint64 requestTime = 0;
    long long layerBytes = 0;
    QRect contentRect;
    // In physical screen pixels. contentRect is relative to the top left of this rectangle.
    QRect hostRect;
    std::shared_ptr<Fence> fence;
    quint64 fenceFrame = 0;
    qint64 waitStart = 0;

    State() {
        for (int index = 0; index < 9; ++index)
            borderLayers[index].layer = pinBorderLayer + index;
        // Capturing this is enough: events is a member and goes away with the state.
        events.onFrame = [this] { frameEvent(); };
    }
    // The state can outlive its display object while a frame event holds it. A style that was
    // already restored is skipped.
    ~State() {
        restoreStyle(decorationStyle);
        restoreStyle(contentStyle);
    }

    qint64 now() const { return native ? native->nowNs() : 0; }

    // The error code is read right after the failed call; another native call in between could
    // replace it.
    void checkedWindow(bool ok, const char* step) const {
        if (!ok)
            throwFailure(win32Text(step, native->lastError()));
    }

    void property(const char* name, const QVariant& value) {
        if (content)
            content->setProperty(name, value);
        if (decoration)
            decoration->setProperty(name, value);
    }

    // ---- Restyling ----------------------------------------------------------------------------

    void restyle(OwnerStyle& style, QWidget* widget, std::uint32_t alpha) {
        style.widget = widget;
        style.window = native->nativeWindow(widget);
        // The style is saved before anything is changed, and styled is set only once the read has
        // succeeded, so restoring does not write back values that were never read.
        checkedWindow(style.window != 0 && native->readStyle(style.window, &style.saved),
                      "Save cached pin owner region");
        style.styled = true;
        // The multiplication repeats the 8-bit alpha in all four bytes: 1 becomes 0x01010101,
        // about 1/255 of full opacity, and 0 stays 0.
        bool ok = native->setOpacity(style.window, alpha * 0x01010101u);
        // A window that shows nothing takes no pointer either.
        if (ok && alpha == 0)
            ok = native->setInputShape(style.window, std::vector<QRect>{});
        checkedWindow(ok, "Keep cached pin input separate from visible pixels");
    }

    // Does nothing for a widget that is gone or has a new native window, since the saved style
    // belongs to the old one. Clearing window and styled at the end makes a second call harmless.
    void restoreStyle(OwnerStyle& style) {
        if (style.styled && style.widget && native &&
            native->nativeWindow(style.widget) == style.window) {
            bool ok = native->setOpacity(style.window, style.saved.opacity);
            // The shape is set before ok is looked at, so it is restored even when the opacity
            // could not be.
            ok = native->setInputShape(style.window, style.saved.inputShape) && ok;
            PinWindowStyle now;
            // Reads the style back for the property below. A window without an input shape differs
            // from one with an empty shape, hence the comparison of has_value before the contents.
            const bool same = native->readStyle(style.window, &now) &&
                              now.opacity == style.saved.opacity &&
                              now.inputShape.has_value() == style.saved.inputShape.has_value() &&
                              (!now.inputShape || *now.inputShape == *style.saved.inputShape);
            style.widget->setProperty("sorvaniPinDisplayStyleRestored", ok && same);
        }
        style.window = 0;
        style.styled = false;
    }

    // ---- Attach, placement, failure -----------------------------------------------------------

    void attachSteps() {
        PinResult created = pin_result::ok;
        device = native->createDevice(&created);
        // A missing device without a failure code is reported as unsupported.
        if (!device)
            checked(created < 0 ? created : pin_result::unsupported, "Create cached pin GPU device");
        // Alpha 1 keeps the content window practically unseen while it goes on taking the pointer.
        // The decoration gets 0 and with it an empty input shape, because its pixels come from the
        // host.
        restyle(contentStyle, content, 1);
        restyle(decorationStyle, decoration, 0);
        // The window manager may not have echoed a fresh window's keep-above state yet.
        const bool topmost = native->topmost(contentStyle.window) ||
                             content->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        host = native->createHost(contentStyle.window, topmost);
        checkedWindow(host != 0, "Create single cached pin host");
        // The host names its owner and the owner names its host. A later raise checks both
        // directions before it touches the stacking.
        checkedWindow(native->setWindowProperty(host, displayOwnerProperty, contentStyle.window),
                      "Map cached pin logical owner");
        checkedWindow(native->setWindowProperty(contentStyle.window, cachedHostProperty, host),
                      "Map cached pin visible host");
        checked(device->createTarget(host), "Create cached pin target");
        // Must be set before geometry() runs, which returns at once for an inactive display.
        active = true;
        if (content) {
            content->setProperty("sorvaniPinDisplayHostHandle", quint64(host));
            content->setProperty("sorvaniPinDisplayOwnerHandle", quint64(contentStyle.window));
            content->setProperty("sorvaniPinDisplayInputHandle", quint64(contentStyle.window));
        }
        if (decoration)
            decoration->setProperty("sorvaniPinDisplaySharedHostHandle", quint64(host));
        property("sorvaniPinDisplayBackend", QStringLiteral("cached-pending"));
        property("sorvaniPinDisplayStatus",
                 QStringLiteral("single-visible-host-cached-preview-experiment"));
        geometry();
    }

    // Places the host around the two widgets and works out where the content lies in it. Throws
    // when a native call fails, so callers need a handler that ends in fail() or close().
    void geometry() {
        if (!active || !host || !content || !decoration)
            return;
        placeLater = false;
        if (!content->isVisible() || content->isMinimized()) {
            native->hideHost(host);
            return;
        }
        const qint64 started = profile ? now() : 0;
        QRect contentClient;
        QRect decorationClient;
        checkedWindow(native->physicalClient(contentStyle.window, &contentClient) &&
                          native->physicalClient(decorationStyle.window, &decorationClient),
                      "Read cached pin physical rectangle");
        // Normally the host covers the decoration. When the decoration does not enclose the
        // content, for example because the two have not moved together yet, a margin of 64 logical
        // pixels is used: 96 physical ones at ratio 1.5.
        if (decorationClient.contains(contentClient)) {
            hostRect = decorationClient;
        } else {
            const int margin = detail::roundHalfAway(64.0 * content->devicePixelRatioF());
            hostRect = contentClient.adjusted(-margin, -margin, margin, margin);
        }
        contentRect = contentClient.translated(-hostRect.topLeft());
        QRect current;
        bool visible = false;
        checkedWindow(native->hostGeometry(host, &current, &visible), "Place single cached pin host");
        // The host is shown only after a frame has been committed. For the first frame, submit()
        // therefore calls this method again after its commit.
        const bool show = committedFrames > 0 && !visible;
        // An unmoved, visible host is left alone, which spares a placement on each frame that
        // changes only pixels.
        if (show || current != hostRect) {
            const qint64 placing = profile ? now() : 0;
            checkedWindow(native->placeHost(host, hostRect, show), "Place single cached pin host");
            if (profile)
                positionNs += now() - placing;
        }
        property("sorvaniPinDisplayContentRect", contentRect);
        if (profile) {
            ++geometrySyncs;
            geometryNs += now() - started;
        }
    }

    // Closes first and calls back last, so the callback finds the display inactive and both
    // widgets restored. A failure that arrives after closing is dropped.
    void fail(const QString& message) {
        if (!active)
            return;
        close();
        property("sorvaniPinDisplayBackend", QStringLiteral("qt"));
        property("sorvaniPinDisplayError", message);
        if (failed)
            failed(message);
    }

    // Also cleans up after an attach that stopped halfway, and may be called again: the native
    // steps depend on the handles, which are cleared on the way.
    void close() {
        active = false;
        pending = false;
        if (host && native)
            native->hideHost(host);
        // Has to come before restoreStyle, which sets the window handle to 0.
        if (contentStyle.window && native)
            native->removeWindowProperty(contentStyle.window, cachedHostProperty);
        restoreStyle(contentStyle);
        restoreStyle(decorationStyle);
        if (host && native) {
            native->removeWindowProperty(host, displayOwnerProperty);
            native->destroyHost(host);
        }
        host = 0;
        // Only the layer number survives. With size and key forgotten, the next device gets its
        // bitmaps uploaded anew.
        for (Texture* texture : layers())
            *texture = Texture{texture->layer};
        // Drops this display's share only. A thread still waiting holds the fence, and through it
        // the device, until it is done.
        fence.reset();
        device.reset();
        frame = WindowsPinDisplay::CachedFrame();
        alphaShape.clear();
        layerBytes = 0;
        hasCommitted = false;
        if (content) {
            content->setProperty("sorvaniPinDisplayHostHandle", quint64(0));
            content->setProperty("sorvaniPinDisplayInputHandle", quint64(0));
        }
        if (decoration)
            decoration->setProperty("sorvaniPinDisplaySharedHostHandle", quint64(0));
        property("sorvaniPinDisplayPending", false);
    }

    std::vector<Texture*> layers() {
        std::vector<Texture*> result{&contentLayer, &actionsLayer, &selectionLayer};
        for (Texture& border : borderLayers)
            result.push_back(&border);
        return result;
    }

    // ---- Frames -------------------------------------------------------------------------------

    void request(bool withContent) {
        if (!active)
            return;
        // Or-ed, so a request for new content is not lost when a request without content follows
        // before the frame runs.
        renderContent = renderContent || withContent;
        suspended = false;
        // Three requests before the next frame raise the number by three but post one event, and
        // the single frame answers all three.
        ++requestedVersion;
        pending = true;
        requestTime = now();
        property("sorvaniPinDisplayRequestedVersion", requestedVersion);
        property("sorvaniPinDisplayPending", true);
        if (!posted) {
            posted = true;
            events.post();
        }
    }

    bool composing() {
        // A device that does not report its progress counts as not composing, so its frames go out
        // without waiting.
        auto* progress = dynamic_cast<detail::PinCommitProgress*>(device.get());
        return progress && progress->composing();
    }

    bool shown() const { return content && content->isVisible() && !content->isMinimized(); }

    // While the server composes the last frame, the next frame and host placement wait for it
    // here instead of on the server: steps that arrive meanwhile collapse into the newest one.
    void retryWhenComposed() {
        if (posted)
            return;
        posted = true;
        // Asks again after a millisecond. With events as the context object, the timer does not
        // fire into a state that has been destroyed.
        QTimer::singleShot(1, Qt::PreciseTimer, &events, [this] { frameEvent(); });
    }

    void frameEvent() {
        posted = false;
        // The painter or the failure callback may destroy the display object; this reference keeps
        // the state alive until the event has returned.
        const std::shared_ptr<State> keep = shared_from_this();
        // Two things can be due: a frame, or only a host placement put off while the server was
        // composing. A frame covers the placement too, as submit() calls geometry().
        const bool frame = pending && !suspended;
        if (!active || (!frame && !placeLater))
            return;
        if (shown() && composing()) {
            retryWhenComposed();
            return;
        }
        if (!frame) {
            try {
                geometry();
            } catch (const std::exception& failure) {
                fail(QString::fromStdString(failure.what()));
            }
        } else if (shown()) {
            try {
                submit();
            } catch (const std::exception& failure) {
                fail(QString::fromStdString(failure.what()));
            }
        } else {
            // A frame for a hidden or minimised widget is dropped. renderContent stays set, so the
            // request that follows showing it still repaints the content.
            pending = false;
            property("sorvaniPinDisplayPending", false);
        }
    }

    // Uploads an image into a layer unless the layer already holds it. A null image clears the
    // layer, with a device call only if a bitmap was there.
    void pixels(Texture& texture, const QImage& image) {
        if (image.isNull()) {
            if (texture.size.width() > 0)
                checked(device->upload(texture.layer, QImage()), "Clear cached pin layer");
            texture.size = QSize(-1, -1);
            texture.cacheKey = 0;
            texture.bound = false;
            return;
        }
        // QImage changes its cache key when its pixels change, so an equal key means equal pixels.
        if (image.cacheKey() == texture.cacheKey)
            return;
        if (!premultipliedLayer(image))
            throwFailure(QStringLiteral("Unsupported cached pin layer."));
        checked(device->upload(texture.layer, image), "Create cached pin bitmap surface");
        texture.size = image.size();
        texture.cacheKey = image.cacheKey();
        texture.bound = true;
    }

    // Width and height only say whether there is something to show; the scale factors do the
    // sizing. An empty target hides the layer, and a layer already hidden costs no call.
    void place(Texture& texture, int width, int height, double scaleX, double scaleY, double x,
               double y) {
        if (texture.size.width() > 0 && texture.size.height() > 0 && width > 0 && height > 0) {
            checked(device->place(texture.layer, {true, scaleX, scaleY, x, y}),
                    texture.bound ? "Transform cached pin bitmap" : "Show cached pin layer");
            texture.bound = true;
        } else if (texture.bound) {
            checked(device->place(texture.layer, {}), "Hide cached pin layer");
            texture.bound = false;
        }
    }

    void placeImageLayer(Texture& texture, const QImage& image, const QPoint& at) {
        // After this the recorded size is that of the image, so both factors come out as 1. For a
        // null image the layer is already cleared and place() has nothing left to do.
        pixels(texture, image);
        const double scaleX = texture.size.width() > 0 ? double(image.width()) / texture.size.width() : 1.0;
        const double scaleY =
            texture.size.height() > 0 ? double(image.height()) / texture.size.height() : 1.0;
        place(texture, image.width(), image.height(), scaleX, scaleY, at.x(), at.y());
    }

    // Draws the frame around the content as nine pieces, of which the middle ones stretch, so
    // resizing moves and scales uploaded bitmaps and needs no new ones.
    void border() {
        const QImage& image = frame.frame;
        const detail::CachedFrameSlices slices =
            detail::cachedFrameSlices(image.size(), frame.devicePixelRatio, contentRect);
        // Compared for the whole image, because copy() gives each piece a new cache key and
        // pixels() would take it for changed every time.
        const bool changed = image.cacheKey() != borderKey;
        for (int index = 0; index < 9; ++index) {
            Texture& texture = borderLayers[index];
            const QRect& source = slices.source[index];
            const QRect& target = slices.target[index];
            if (changed)
                pixels(texture, source.isEmpty() ? QImage() : image.copy(source));
            const double scaleX = source.width() > 0 ? double(target.width()) / source.width() : 1.0;
            const double scaleY =
                source.height() > 0 ? double(target.height()) / source.height() : 1.0;
            place(texture, target.width(), target.height(), scaleX, scaleY, target.x(), target.y());
        }
        borderKey = image.cacheKey();
    }

    void scanAlpha() {
        std::vector<QRect> shape;
        // Fails when the outline needs more than shapeLimit rectangles. The old shape is replaced
        // only after success.
        if (!detail::cachedAlphaShape(frame.content, &shape))
            throwFailure(QStringLiteral("Cached pin alpha shape exceeds bounded complexity."));
        alphaShape.swap(shape);
        // Doubles as the version of the alpha shape: submit() rebuilds the input region when this
        // number has moved.
        ++alphaScans;
        scanSize = frame.content.size();
    }

    // Bytes of the alpha shape as the region data it stands for: a 32-byte header and 16 bytes
    // per rectangle.
    long long shapeBytes() const { return 32 + 16 * (long long)alphaShape.capacity(); }

    long long imageBytes() const {
        long long sum = 0;
        for (const QImage* image : {&frame.content, &frame.frame, &frame.actions, &frame.selection})
            sum = saturatingAdd(sum, image->sizeInBytes());
        return sum;
    }

    void restackStep() {
        if (!host || !active)
            return;
        QRect current;
        bool visible = false;
        // A hidden host is skipped; it is stacked when submit() calls this after showing it.
        if (!native->hostGeometry(host, &current, &visible) || !visible)
            return;
        // The stacking order is changed only when the host is not already directly above its
        // owner.
        if (native->windowAbove(contentStyle.window) != host)
            checkedWindow(native->stackAbove(host, contentStyle.window),
                          "Keep visible cached pin with its input owner");
    }

    void publishProfile(bool committed) {
        if (profile) {
            property("sorvaniPinDisplayDuplicateFrames", duplicateFrames);
            property("sorvaniPinDisplayGeometrySyncs", geometrySyncs);
            property("sorvaniPinDisplayGeometryNs", geometryNs);
            property("sorvaniPinDisplayPositionNs", positionNs);
            property("sorvaniPinDisplayPaintNs", paintNs);
            property("sorvaniPinDisplayLayersNs", layersNs);
            property("sorvaniPinDisplayRegionNs", regionNs);
            property("sorvaniPinDisplayCommitNs", commitNs);
        }
        // A duplicate frame keeps the input time, so the next real commit still measures from the
        // user's input.
        if (committed)
            inputTime = 0;
    }

    // Answers the newest request with one frame. It runs in a fixed order: device check,
    // placement, limits, painting, comparison with the last commit, upload, input shape, commit.
    // It throws on failure, and frameEvent() then closes the display.
    void submit() {
        const qint64 started = now();
        // Taken before painting, because the painter may make requests itself. Those get higher
        // numbers, and pending then stays true for a further frame.
        const quint64 answered = requestedVersion;
        checked(device->status(), "Cached pin graphics device status");
        geometry();
        // A frame painted at another pixel ratio is repainted anyway; asking for it here keeps
        // the budget's estimate honest.
        const bool repaint = renderContent || frame.content.isNull() ||
                             frame.devicePixelRatio != content->devicePixelRatioF();
        if (QStandardPaths::isTestModeEnabled() &&
            content->property("sorvaniPinDisplayFailNextFrame").toBool()) {
            content->setProperty("sorvaniPinDisplayFailNextFrame", false);
            throwFailure(QStringLiteral("Injected cached pin frame failure."));
        }
        const int width = contentRect.width();
        const int height = contentRect.height();
        if (width < 1 || width > extentLimit || height < 1 || height > extentLimit)
            throwFailure(QStringLiteral("Cached pin extent exceeds the supported limit."));
        // Estimated before anything is painted. For 1000 by 800 pixels a repaint needs 4 * 800,000
        // * 4 + 8,388,608 = 21,188,608 bytes; without a repaint it is 14,788,608.
        const long long need = (repaint ? 4LL : 2LL) * width * height * 4 + frameReserveBytes;
        if (saturatingAdd(layerBytes, need) > layerLimitBytes || (budget && !budget(need)))
            throwFailure(QStringLiteral("Cached pin display resource budget unavailable."));
        // Remembered from before the painting, to see afterwards whether the painter replaced the
        // content image.
        const qint64 contentKey = frame.content.cacheKey();
        const qint64 painting = profile ? now() : 0;
        // The painter must leave a content and a frame image; the actions and selection images may
        // be null, which hides their layers.
        if (!cachedPaint || !cachedPaint(QSize(width, height), repaint, frame) ||
            frame.content.isNull() || frame.frame.isNull())
            throwFailure(QStringLiteral("Cached pin painter did not produce complete layers."));
        if (profile)
            paintNs += now() - painting;
        if (!active)
            return; // the painter closed the display

        const qint64 keys[4] = {frame.content.cacheKey(), frame.frame.cacheKey(),
                                frame.actions.cacheKey(), frame.selection.cacheKey()};
        // The host keeps its pixels when it only moved.
        const bool duplicate = hasCommitted && hostRect.size() == committedHostRect.size() &&
                               contentRect == committedContentRect &&
                               std::equal(keys, keys + 4, committedKeys) &&
                               frame.actionsOffset == committedActionsOffset &&
                               frame.scaling == committedScaling &&
                               frame.devicePixelRatio == committedScale;
        // Nothing visible changed, so uploads and commit are skipped. The request still counts as
        // answered, since a caller waiting for its version would otherwise wait for a commit that
        // does not come.
        if (duplicate) {
            ++duplicateFrames;
            committedHostRect = hostRect;
            version = answered;
            renderContent = false;
            pending = requestedVersion != answered;
            property("sorvaniPinDisplayFrameVersion", version);
            property("sorvaniPinDisplayPending", pending);
            restackStep();
            publishProfile(false);
            return;
        }
        // The images are counted twice: once as held in the frame and once as bitmaps in the
        // device.
        if (saturatingAdd(shapeBytes(), saturatingAdd(imageBytes(), imageBytes())) >
            layerLimitBytes)
            throwFailure(QStringLiteral("Cached pin layers exceed the supported memory limit."));

        const qint64 composing = profile ? now() : 0;
        // Both must hold: the painter kept the image, and the layer really has it uploaded. Then
        // only position and scale change, and the costly alpha scan is skipped.
        if (frame.content.cacheKey() == contentKey && contentLayer.cacheKey == contentKey) {
            ++geometryFrames;
        } else {
            // The format is checked before the scan reads the pixels as 32-bit words.
            if (!premultipliedLayer(frame.content))
                throwFailure(QStringLiteral("Unsupported cached pin layer."));
            ++contentRenders;
            scanAlpha();
            pixels(contentLayer, frame.content);
        }
        // 8.0 times the ratio is half the corner diameter used for the input region, so the
        // visible corners and those that take the pointer follow the same curve.
        checked(device->clip(contentRect.topLeft(), QSize(width, height),
                             8.0 * frame.devicePixelRatio),
                "Position cached pin content");
        // The content image may have another size than the area it fills. An image 400 pixels wide
        // in an area of 600 gets a factor of 1.5.
        place(contentLayer, width, height,
              contentLayer.size.width() > 0 ? double(width) / contentLayer.size.width() : 1.0,
              contentLayer.size.height() > 0 ? double(height) / contentLayer.size.height() : 1.0,
              contentRect.left(), contentRect.top());
        border();
        placeImageLayer(actionsLayer, frame.actions, contentRect.topLeft() + frame.actionsOffset);
        placeImageLayer(selectionLayer, frame.selection, contentRect.topLeft());
        if (profile)
            layersNs += now() - composing;

        if (scanSize.width() <= 0 || scanSize.height() <= 0)
            throwFailure(QStringLiteral("Cached pin input has no pixels."));
        // Moving the pin changes none of the three, so a pure move sends no new input shape.
        if (QSize(width, height) != regionSize || frame.devicePixelRatio != regionScale ||
            alphaScans != regionScan) {
            const qint64 shaping = profile ? now() : 0;
            const std::vector<QRect> region = detail::cachedInputRegion(
                alphaShape, scanSize, QSize(width, height), frame.devicePixelRatio);
            // Set on the content window, not on the host, as that window takes the pointer. The
            // region is in its own coordinates, starting at 0, 0.
            checkedWindow(native->setInputShape(contentStyle.window, region),
                          "Apply cached pin input region");
            regionSize = QSize(width, height);
            regionScale = frame.devicePixelRatio;
            regionScan = alphaScans;
            if (profile)
                regionNs += now() - shaping;
        }

        const qint64 committing = profile ? now() : 0;
        // Makes the layer changes above visible together. The bookkeeping below runs only after it
        // has succeeded, so the committed values describe a frame that was really sent.
        checked(device->commit(hostRect.size()), "Commit cached pin layers");
        if (profile)
            commitNs += now() - committing;
        ++committedFrames;
        committedHostRect = hostRect;
        committedContentRect = contentRect;
        std::copy(keys, keys + 4, committedKeys);
        committedActionsOffset = frame.actionsOffset;
        committedScale = frame.devicePixelRatio;
        committedScaling = frame.scaling;
        hasCommitted = true;
        version = answered;
        renderContent = false;
        pending = requestedVersion != answered;
        property("sorvaniPinDisplayFrameVersion", version);
        property("sorvaniPinDisplayPending", pending);
        // The window was just read: only the first commit has the host to show.
        QRect current;
        bool visible = false;
        checkedWindow(native->hostGeometry(host, &current, &visible), "Place single cached pin host");
        if (!visible)
            geometry();
        restackStep();

        // Used for the limit check of the next frame and reported by workingBytes().
        layerBytes = saturatingAdd(shapeBytes(), saturatingAdd(imageBytes(), imageBytes()));
        const qint64 finished = now();
        property("sorvaniPinDisplayBackend", QStringLiteral("cached-composition"));
        property("sorvaniPinDisplayCommittedFrames", committedFrames);
        property("sorvaniPinDisplayContentRenderCount", contentRenders);
        property("sorvaniPinDisplayGeometryFrameCount", geometryFrames);
        property("sorvaniPinDisplayAlphaScanCount", alphaScans);
        property("sorvaniPinDisplayContentRasterSize", frame.content.size());
        property("sorvaniPinDisplayPreviewActive", frame.scaling);
        property("sorvaniPinDisplaySubmitNs", qint64(finished - started));
        // Measured from the user's input when beginInput() noted one, otherwise from the latest
        // request.
        property("sorvaniPinDisplayInputToSubmitNs",
                 qint64(finished - (inputTime != 0 ? inputTime : requestTime)));
        // Must come after the input time was used above, because it clears it.
        publishProfile(true);
    }

    // ---- Stacking and the capture wait --------------------------------------------------------

    bool linked(PinWindow owner) {
        return native->windowProperty(owner, cachedHostProperty) == host &&
               native->windowProperty(host, displayOwnerProperty) == owner &&
               native->ownerOf(host) == owner;
    }

    // Brings the owner, the host and the visible windows belonging to the owner to the front as
    // one block. It returns true or throws; guarded() turns the exception into a closed display.
    bool raiseGroup() {
        const PinWindow owner = contentStyle.window;
        const bool topmost = native->topmost(owner);
        // Asks the native side afresh on each call, since windows can close or change owner while
        // the group is being raised.
        const auto groupCurrent = [&](const std::vector<PinWindow>& controls) {
            if (!native->participant(owner, topmost) || !native->participant(host, topmost) ||
                !linked(owner))
                return false;
            for (const PinWindow control : controls) {
                if (control == 0 || !native->participant(control, topmost) ||
                    native->ownerOf(control) != owner)
                    return false;
            }
            return true;
        };
        const auto gather = [&](std::vector<PinWindow>& controls) {
            controls.clear();
            // The group is checked before the windows are listed and again with the list, so a
            // list gathered while something changed is rejected.
            if (!groupCurrent(controls))
                return false;
            const std::vector<PinWindow> all = native->windowsFrontToBack();
            if (all.size() > shapeLimit)
                return false;
            // The host is placed separately, and transparent windows such as the decoration are
            // left out.
            for (const PinWindow window : all) {
                if (window != host && native->ownerOf(window) == owner &&
                    native->participant(window, topmost) && !native->fullyTransparent(window))
                    controls.push_back(window);
            }
            return groupCurrent(controls);
        };
        std::vector<PinWindow> controls;
        controls.reserve(16);
        checkedWindow(gather(controls), "Collect cached pin and visible owned controls");
        // A window manager maps a control that was just shown on its own time; one that turns
        // up while the group is raised joins it on another pass.
        for (int pass = 0;; ++pass) {
            if (raiseControls(controls, owner, topmost, groupCurrent))
                return true;
            std::vector<PinWindow> now;
            // At most three attempts. When the set of controls has not changed since the failed
            // one, another attempt would do the same, so the loop ends early.
            if (pass == 2 || !gather(now) || now == controls)
                break;
            controls.swap(now);
        }
        checkedWindow(false, "Raise complete cached pin group after explicit owner activation");
        return true;
    }

    template <typename Current>
    bool raiseControls(const std::vector<PinWindow>& controls, PinWindow owner, bool topmost,
                       const Current& groupCurrent) {
        // Raising can bring an activation back into raiseWithOwner(), which returns at once while
        // this is set.
        raising = true;
        bool ok = groupCurrent(controls) && native->raise(owner) &&
                  native->stackAbove(host, owner);
        // Goes from the rearmost control to the front one, because each raise puts its window on
        // top. Controls A, B are raised as B, then A, which gives A, B, host, owner from front to
        // back.
        for (auto control = controls.rbegin(); ok && control != controls.rend(); ++control)
            ok = native->participant(*control, topmost) && native->ownerOf(*control) == owner &&
                 native->raise(*control);
        if (ok) {
            // Afterwards the group reads controls, host, owner, with nothing between them.
            std::vector<PinWindow> expected = controls;
            expected.push_back(host);
            expected.push_back(owner);
            // Invisible owned windows, which a window manager may keep among the group, are
            // not part of it.
            std::vector<PinWindow> order = native->windowsFrontToBack();
            order.erase(std::remove_if(order.begin(), order.end(),
                                       [&](PinWindow window) {
                                           return native->fullyTransparent(window);
                                       }),
                        order.end());
            const auto first = std::find(order.begin(), order.end(), expected.front());
            // The remaining length is checked before the comparison, which would otherwise run
            // past the end of the window list.
            ok = groupCurrent(controls) && first != order.end() &&
                 std::size_t(order.end() - first) >= expected.size() &&
                 std::equal(expected.begin(), expected.end(), first);
        }
        raising = false;
        return ok;
    }

    // False means not yet, so the caller asks again later; failures and timeouts throw. True means
    // the latest committed frame has been waited for and nothing newer is requested.
    bool captureReady() {
        if (!active || suspended || pending || committedFrames == 0 || frame.scaling)
            return false;
        const qint64 moment = now();
        // A wait belongs to one committed frame. After a further commit the old one says nothing
        // about what is on screen, and a new wait is started.
        if (!fence || fenceFrame != committedFrames) {
            if (const std::shared_ptr<Fence> other = outstandingFence.lock();
                other && !other->done.load(std::memory_order_acquire)) {
                // One wait runs at a time across the pins. An unfinished one holds this pin back
                // for up to half a second, counted from that wait's own start, and is an error
                // after that.
                if (moment - other->start <= captureWaitTimeoutNs)
                    return false;
                throwFailure(QStringLiteral("Previous cached pin capture presentation timed out."));
            }
            if (budget && !budget(captureWaitBytes))
                throwFailure(QStringLiteral("Cached pin capture wait resource budget unavailable."));
            auto started = std::make_shared<Fence>();
            started->device = device;
            started->start = moment;
            started->bytes = layerBytes;
            fence = started;
            fenceFrame = committedFrames;
            waitStart = moment;
            outstandingFence = started;
            // The thread captures the fence and not the display, so closing the display during the
            // wait leaves nothing dangling.
            const bool running = native->startThread([started](const std::atomic<bool>& shutdown) {
                const PinResult result = started->device->waitForCommit(shutdown);
                started->result.store(result, std::memory_order_relaxed);
                started->done.store(true, std::memory_order_release);
            });
            if (!running) {
                const std::uint32_t code = native->lastError();
                started->result.store(pin_result::fromCode(code));
                // Marked done although no thread ran; otherwise the other pins would take it for a
                // running wait until it timed out.
                started->done.store(true, std::memory_order_release);
                throwFailure(win32Text("Start cached pin capture presentation wait", code));
            }
        }
        if (!fence->done.load(std::memory_order_acquire)) {
            if (moment - waitStart <= captureWaitTimeoutNs)
                return false;
            throwFailure(QStringLiteral("Cached pin capture presentation timed out."));
        }
        const PinResult result = fence->result.load(std::memory_order_relaxed);
        checked(result, "Complete cached pin capture");
        property("sorvaniPinDisplayCaptureSerial", quint64(fenceFrame));
        // Checked again, since setting the property above can run code that makes a request.
        return active && !pending && committedFrames == fenceFrame;
    }

    template <typename Work>
    bool guarded(Work&& work) {
        // Runs a step for a public method and turns an exception into fail(), so callers see false
        // and a closed display.
        try {
            return work();
        } catch (const std::exception& failure) {
            fail(QString::fromStdString(failure.what()));
            return false;
        }
    }
};

WindowsPinCachedDisplay::WindowsPinCachedDisplay()
    : state(std::make_shared<State>()) {}

// Closes explicitly instead of leaving it to the state, which may live on for the rest of a frame
// event.
WindowsPinCachedDisplay::~WindowsPinCachedDisplay() {
    state->close();
}

bool WindowsPinCachedDisplay::attach(
    QWidget* content, QWidget* decoration,
    std::function<bool(QSize, bool, WindowsPinDisplay::CachedFrame&)> cachedPaint,
    std::function<bool(long long)> budget, std::function<void(const QString&)> failed) {
    // Nothing has been touched when this or the next check fails, so the widgets go on drawing
    // through Qt.
    if (!content || !decoration || !cachedPaint || !onApplicationThread())
        return false;
    PinNative* native = pinNative();
    if (!native)
        return false;
    State& s = *state;
    s.native = native;
    s.content = content;
    s.decoration = decoration;
    s.cachedPaint = std::move(cachedPaint);
    s.budget = std::move(budget);
    s.failed = std::move(failed);
    s.profile = QStandardPaths::isTestModeEnabled();
    s.device.reset();
    try {
        s.attachSteps();
        return true;
    } catch (const std::exception& failure) {
        // Undoes the steps already taken. The failure callback is not called here, as the caller
        // learns of it from the return value.
        s.close();
        s.property("sorvaniPinDisplayBackend", QStringLiteral("qt"));
        s.property("sorvaniPinDisplayError", QString::fromStdString(failure.what()));
        return false;
    }
}

void WindowsPinCachedDisplay::request(bool content) {
    state->request(content);
}

// Hides the host but keeps device, layers and restyled widgets, so the next request can show the
// pin again without a new attach.
void WindowsPinCachedDisplay::suspend() {
    State& s = *state;
    s.suspended = true;
    s.pending = false;
    if (s.host && s.native)
        s.native->hideHost(s.host);
    s.property("sorvaniPinDisplayPending", false);
}

void WindowsPinCachedDisplay::beginInput() {
    if (state->active)
        state->inputTime = state->now();
}

bool WindowsPinCachedDisplay::active() const {
    return state->active;
}

void WindowsPinCachedDisplay::reset() {
    state->close();
}

long long WindowsPinCachedDisplay::workingBytes() const {
    // Only the pin that started a wait carries its bytes, so pins waiting in turn are not
    // charged once per pin.
    long long bytes = state->layerBytes;
    // With 10,000,000 layer bytes when its wait starts, a pin reports 20,655,360 bytes until the
    // wait is done and 10,000,000 after it, if the layers stay the same.
    if (state->fence && !state->fence->done.load(std::memory_order_acquire))
        bytes = saturatingAdd(bytes, saturatingAdd(state->fence->bytes, captureWaitBytes));
    return bytes;
}

bool WindowsPinCachedDisplay::syncGeometry() {
    State& s = *state;
    if (!s.active)
        return false;
    if (!s.host || !s.content || !s.decoration)
        return true;
    return s.guarded([&] {
        // While the last frame is being composed the placement is only noted; the frame event
        // carries it out later. True is returned all the same.
        if (s.shown() && s.composing()) {
            s.placeLater = true;
            s.retryWhenComposed();
        } else {
            s.geometry();
        }
        return true;
    });
}

bool WindowsPinCachedDisplay::restack() {
    State& s = *state;
    if (!s.active)
        return false;
    if (!s.host)
        return true;
    return s.guarded([&] {
        s.restackStep();
        return true;
    });
}

bool WindowsPinCachedDisplay::raiseWithOwner() {
    State& s = *state;
    if (!s.active)
        return false;
    // The second condition catches calls that arrive from within a raise already under way.
    if (!s.host || s.raising)
        return true;
    QRect current;
    bool visible = false;
    if (!s.native->hostGeometry(s.host, &current, &visible) || !visible)
        return true;
    // A manager raises on its own time: waiting here for it to show the group froze the pin
    // for up to half a second a window. The host follows its owner's frame, and the chrome's
    // pass after an activation stacks the controls without waiting.
    if (s.native->raiseByManager(s.contentStyle.window))
        return true;
    // Reached only when no window manager took over the raise; the group is then stacked here,
    // window by window.
    return s.guarded([&] { return s.raiseGroup(); });
}

// An inactive display answers false without an error.
bool WindowsPinCachedDisplay::captureFrameReady() {
    State& s = *state;
    return s.guarded([&] { return s.captureReady(); });
}

// ---- Pure parts, shared with the tests -----------------------------------------------------------

namespace detail {

int roundHalfAway(double value) {
    return int(std::lround(value));
}

// Cuts the frame image into nine pieces and says where each goes around the content. The four
// corners keep their size, while the band in the middle of each axis takes up the difference.
CachedFrameSlices cachedFrameSlices(const QSize& frameImage, double devicePixelRatio,
                                    const QRect& contentRect) {
    CachedFrameSlices slices;
    const int width = frameImage.width();
    const int height = frameImage.height();
    // At least one pixel wide, so there is something to stretch at small ratios too.
    slices.band = std::max(1, roundHalfAway(devicePixelRatio));
    const int band = slices.band;
    const int cx = (width - band) / 2;
    const int cy = (height - band) / 2;
    slices.margin = roundHalfAway(64.0 * devicePixelRatio);
    const int m = slices.margin;
    const int sourceX[4] = {0, cx, cx + band, width};
    const int sourceY[4] = {0, cy, cy + band, height};
    int targetX[4];
    int targetY[4];
    targetX[0] = contentRect.left() - m;
    targetX[1] = targetX[0] + cx;
    // The right edge of a QRect is inclusive, hence the 1. At ratio 1, an image 201 wide and
    // content from 64 with width 300 give source edges 0, 100, 101, 201 and target edges 0, 100,
    // 328, 428: one column stretches to 228.
    targetX[3] = contentRect.right() + 1 + m;
    targetX[2] = targetX[3] - (width - cx - band);
    targetY[0] = contentRect.top() - m;
    targetY[1] = targetY[0] + cy;
    targetY[3] = contentRect.bottom() + 1 + m;
    targetY[2] = targetY[3] - (height - cy - band);
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            const int index = 3 * row + column;
            // The two-point form takes an inclusive bottom right corner, so 1 is subtracted. A
            // piece without width or height becomes empty and clears its layer.
            slices.source[index] = QRect(QPoint(sourceX[column], sourceY[row]),
                                         QPoint(sourceX[column + 1] - 1, sourceY[row + 1] - 1));
            slices.target[index] = QRect(targetX[column], targetY[row],
                                         targetX[column + 1] - targetX[column],
                                         targetY[row + 1] - targetY[row]);
        }
    }
    return slices;
}

// Covers the pixels that are not fully transparent with rectangles. It reads 32-bit pixels with
// alpha in the top byte, so the caller checks the format first. On false the output is left
// untouched.
bool cachedAlphaShape(const QImage& content, std::vector<QRect>* rectangles) {
    std::vector<QRect> result;
    const int width = content.width();
    const int height = content.height();
    result.reserve(std::min<std::size_t>(8 * std::size_t(std::max(0, height)), shapeLimit));
    std::vector<std::pair<int, int>> previous;
    std::vector<std::pair<int, int>> runs;
    // Index of the first rectangle that belongs to the current block of equal rows.
    std::size_t group = 0;
    for (int y = 0; y < height; ++y) {
        runs.clear();
        const auto* row = reinterpret_cast<const std::uint32_t*>(content.constScanLine(y));
        int x = 0;
        while (x < width) {
            while (x < width && (row[x] >> 24) == 0)
                ++x;
            if (x >= width)
                break;
            const int start = x;
            while (x < width && (row[x] >> 24) != 0)
                ++x;
            runs.emplace_back(start, x);
        }
        // A row with the same runs as the one above only lengthens that block. Rows 0 to 9 filled
        // from 0 to 19 and row 10 from 5 to 14 give two rectangles, not eleven.
        if (y > 0 && runs == previous) {
            for (std::size_t index = group; index < result.size(); ++index)
                result[index].setBottom(y);
        } else {
            // Checked before the runs are added, so the list does not grow beyond the limit.
            if (result.size() + runs.size() > shapeLimit)
                return false;
            group = result.size();
            for (const auto& [from, to] : runs)
                result.emplace_back(QPoint(from, y), QPoint(to - 1, y));
        }
        previous.swap(runs);
    }
    *rectangles = std::move(result);
    return true;
}

int cachedInputCornerDiameter(double devicePixelRatio) {
    return roundHalfAway(16.0 * devicePixelRatio);
}

// Scales the alpha shape to the shown size and cuts the rounded corners out of it. The corners
// belong to the whole area, not to the single rectangles.
std::vector<QRect> cachedInputRegion(const std::vector<QRect>& shape, const QSize& scanned,
                                     const QSize& size, double devicePixelRatio) {
    std::vector<QRect> result;
    if (scanned.width() <= 0 || scanned.height() <= 0)
        return result;
    const double scaleX = double(size.width()) / scanned.width();
    const double scaleY = double(size.height()) / scanned.height();
    const int width = size.width();
    const int height = size.height();
    const int diameter = cachedInputCornerDiameter(devicePixelRatio);
    const double radius = diameter / 2.0;
    // The number of rows at the top and at the bottom that a corner can touch, at most half the
    // height so that the two bands do not run past the middle.
    const int band = std::min((diameter + 1) / 2, (height + 1) / 2);
    // The columns a row keeps inside the rounded corners.
    const auto inset = [&](int y) {
        const int fromEdge = std::min(y, height - 1 - y);
        if (fromEdge >= band || radius <= 0.0)
            return 0;
        // Measured at the middle of the row. With radius 8, row 0 has dy 7.5 and loses 8 -
        // sqrt(7.75), rounded 5 columns on each side; row 7 loses none.
        const double dy = radius - (fromEdge + 0.5);
        const double dx = radius - std::sqrt(std::max(0.0, radius * radius - dy * dy));
        return int(std::lround(dx));
    };
    result.reserve(shape.size());
    for (const QRect& source : shape) {
        const int left = int(std::lround(source.left() * scaleX));
        const int top = int(std::lround(source.top() * scaleY));
        // The exclusive edge is scaled and rounded like a left edge, so neighbours still meet: at
        // factor 1.5 a rectangle ending before 3 ends at 5, and the next one starting at 3 starts
        // at 5.
        const int right = std::min(width, int(std::lround((source.right() + 1) * scaleX)));
        const int bottom = std::min(height, int(std::lround((source.bottom() + 1) * scaleY)));
        // A rectangle that has shrunk to nothing is dropped.
        if (right <= left || bottom <= top)
            continue;
        // Rows in the corner bands are cut row by row; the rows between pass whole.
        const int middleTop = std::max(top, band);
        const int middleBottom = std::min(bottom, height - band);
        for (int y = top; y < bottom; ++y) {
            // The rows between the bands become one rectangle and the loop jumps to their end. A
            // shape filling 100 rows with a band of 8 gives 8 single rows, one rectangle of 84
            // rows and 8 more rows.
            if (y == middleTop && middleTop < middleBottom) {
                result.emplace_back(left, middleTop, right - left, middleBottom - middleTop);
                y = middleBottom - 1;
                continue;
            }
            const int cut = inset(y);
            const int from = std::max(left, cut);
            const int to = std::min(right, width - cut);
            if (to > from)
                result.emplace_back(from, y, to - from, 1);
        }
    }
    return result;
}

namespace {

// Keeps the capture wait threads so that they can be joined. The list has no lock: starting,
// reaping and joining must happen on one thread, while the workers touch only the atomic flags.
struct WaitThreads {
    struct Running {
        std::thread thread;
        // Set as the last act of the thread, so a join after it does not have to wait for the
        // body.
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::atomic<bool> shutdown{false};
    std::vector<Running> threads;
    bool hooked = false;

    void reap() {
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->finished->load(std::memory_order_acquire)) {
                // A std::thread must be joined before it is destroyed, or the program terminates.
                it->thread.join();
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    void joinAll() {
        // Raised before the joins so that the waiting bodies can notice it and return, and lowered
        // afterwards so that threads started later do not stop at once.
        shutdown.store(true, std::memory_order_release);
        for (Running& running : threads)
            running.thread.join();
        threads.clear();
        shutdown.store(false, std::memory_order_release);
    }
    ~WaitThreads() { joinAll(); }
};

WaitThreads& waitThreads() {
    static WaitThreads threads;
    return threads;
}

} // namespace

void joinPinWaitThreads() {
    waitThreads().joinAll();
}

bool startPinWaitThread(std::function<void(const std::atomic<bool>& shutdown)> body,
                        int* errorCode) {
    WaitThreads& threads = waitThreads();
    // Clears out finished threads on each start, which keeps the list from growing with the number
    // of captures.
    threads.reap();
    // Registered once, and only when an application object exists; without one the next start
    // tries again.
    if (!threads.hooked && QCoreApplication::instance()) {
        // The waits read the display connection, which must not close under them.
        threads.hooked = true;
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                         &joinPinWaitThreads);
        // aboutToQuit comes from leaving the event loop, the post routine from destroying the
        // application object. Whichever runs second finds an empty list.
        qAddPostRoutine(&joinPinWaitThreads);
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        // The flag is captured by reference, which holds because the static object joins its
        // threads before it is destroyed.
        std::thread thread([body = std::move(body), finished, &threads] {
            body(threads.shutdown);
            finished->store(true, std::memory_order_release);
        });
        threads.threads.push_back({std::move(thread), finished});
        return true;
    } catch (const std::system_error& failure) {
        // The system refused a new thread; the code is passed on and the caller must treat the
        // wait as not started.
        if (errorCode)
            *errorCode = failure.code().value();
        return false;
    }
}

} // namespace detail

} // namespace sorvani::platform

