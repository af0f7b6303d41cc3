#include "platform/native_acrylic/bridge.h"

#include "platform/native_acrylic/backdrop_image.h"
#include "platform/native_acrylic/backdrop_window.h"
#include "platform/native_acrylic/bridge_results.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QWindow>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

namespace sorvani::platform {

namespace {

using namespace hresult;

constexpr int interfaceVersion = 3;
constexpr std::uint32_t sideLimit = 16384;

template <typename T>
struct FreeReply {
    void operator()(T* reply) const { std::free(reply); }
};

// The window directly below the root that holds `window`: the sibling a window of the root
// can be stacked against.
xcb_window_t topLevelOf(xcb_connection_t* connection, xcb_window_t window, xcb_window_t root) {
    xcb_window_t current = window;
    for (int depth = 0; depth < 64; ++depth) {
        std::unique_ptr<xcb_query_tree_reply_t, FreeReply<xcb_query_tree_reply_t>> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, current), nullptr));
        if (!tree)
            return window;
        if (tree->parent == root || tree->parent == XCB_WINDOW_NONE)
            return current;
        current = tree->parent;
    }
    return window;
}

QWindow* qtWindowOf(xcb_window_t window) {
    const QWindowList windows = QGuiApplication::allWindows();
    for (QWindow* candidate : windows) {
        // Only windows that already exist natively: winId() would create the others.
        if (candidate->handle() && candidate->winId() == WId(window))
            return candidate;
    }
    return nullptr;
}

} // namespace

/// One acrylic backdrop for one window of Qt's connection, on the GUI thread.
class AcrylicBridge final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    ~AcrylicBridge() override;

    static std::int32_t create(std::uint64_t window, AcrylicBridge** bridge);
    std::int32_t setEnabled(bool on);
    std::int32_t update(const void* bits, std::uint32_t width, std::uint32_t height,
                        std::int32_t stride);

    const std::thread::id ownerThread = std::this_thread::get_id();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    AcrylicBridge() = default;

    // The backdrop worked out from one grab of the screen behind.
    struct Composition {
        QImage reduced;
        QImage base;
    };

    qreal ratio() const;
    void takeSnapshot();
    bool adoptComposition(bool wait);
    std::int32_t rebuildBase();
    void applyBlurRegion();
    std::int32_t present();
    std::int32_t followMapping();

    acrylic::ClientWindow client;
    xcb_window_t topLevel = XCB_WINDOW_NONE;
    QPointer<QWindow> qtWindow;
    acrylic::BackdropWindow backdrop;
    bool enabled = false;
    bool filtering = false;
    bool compositorBlurs = false;
    bool stale = true; // what the window shows is not the latest backdrop and content
    QImage snapshot; // the screen behind, reduced for the blur
    QImage base;     // the backdrop at the window's size, without content
    QImage content;
    // Composed off the GUI thread while Qt maps and paints the menu.
    std::future<Composition> composing;
};

std::int32_t AcrylicBridge::create(std::uint64_t window, AcrylicBridge** bridge) {
    acrylic::ClientWindow client;
    if (!acrylic::describeClientWindow(acrylic::guiThreadConnection(), window, &client))
        return E_INVALIDARG;
    if (!acrylic::compositingManagerRunning(client.connection, client.screenNumber))
        return E_NOTIMPL;
    // Enabling would refuse a window without alpha; nothing is made for it.
    if (client.depth != 32)
        return E_FAIL;
    std::unique_ptr<AcrylicBridge> made(new AcrylicBridge);
    made->client = client;
    if (!made->backdrop.create(client))
        return E_NOTIMPL;
    made->topLevel = topLevelOf(client.connection, client.window, client.root);
    made->compositorBlurs = acrylic::rootAnnouncesBlur(client.connection, client.root);
    made->qtWindow = qtWindowOf(client.window);
    if (made->qtWindow)
        made->qtWindow->installEventFilter(made.get());
    QCoreApplication::instance()->installNativeEventFilter(made.get());
    made->filtering = true;
    const std::int32_t enabledResult = made->setEnabled(true);
    if (enabledResult < 0)
        return enabledResult;
    *bridge = made.release();
    return S_OK;
}

AcrylicBridge::~AcrylicBridge() {
    if (composing.valid())
        composing.wait();
    if (filtering && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
    if (qtWindow)
        qtWindow->removeEventFilter(this);
    // With the application gone its connection is closed, and the server freed the window.
    if (!acrylic::guiThreadConnection())
        backdrop.abandon();
}

qreal AcrylicBridge::ratio() const {
    return qtWindow ? qtWindow->devicePixelRatio() : 1.0;
}

std::int32_t AcrylicBridge::setEnabled(bool on) {
    if (on == enabled)
        return S_OK;
    if (on) {
        // Without an alpha channel the window would hide the backdrop behind it.
        if (client.depth != 32)
            return E_FAIL;
        if (!acrylic::compositingManagerRunning(client.connection, client.screenNumber))
            return E_NOTIMPL;
    }
    enabled = on;
    const std::int32_t shown = followMapping();
    if (shown < 0)
        enabled = false;
    return shown;
}

std::int32_t AcrylicBridge::update(const void* bits, std::uint32_t width, std::uint32_t height,
                                   std::int32_t stride) {
    if (!bits || width == 0 || height == 0 || width > sideLimit || height > sideLimit ||
        std::int64_t(stride) < 4 * std::int64_t(width))
        return E_INVALIDARG;
    const QSize size{int(width), int(height)};
    if (content.size() != size) {
        content = QImage(size, QImage::Format_ARGB32_Premultiplied);
        if (content.isNull())
            return E_OUTOFMEMORY;
    }
    const auto* source = static_cast<const uchar*>(bits);
    for (int y = 0; y < size.height(); ++y)
        std::memcpy(content.scanLine(y), source + std::ptrdiff_t(y) * stride,
                    std::size_t(width) * 4);
    stale = true;
    // While disabled, or while the window is not mapped, the content waits for the next map.
    return enabled && client.mapped ? present() : S_OK;
}

void AcrylicBridge::takeSnapshot() {
    const QRect geometry = acrylic::windowGeometry(client.connection, client.window, client.root);
    if (!geometry.isEmpty())
        client.geometry = geometry;
    compositorBlurs = acrylic::rootAnnouncesBlur(client.connection, client.root);
    const QImage under = compositorBlurs ? QImage()
                                         : acrylic::grabRoot(client.connection, client.root,
                                                             client.geometry);
    adoptComposition(true);
    snapshot = QImage();
    base = QImage();
    stale = true;
    const QSize size = client.geometry.size();
    const qreal scale = ratio();
    const auto compose = [under, size, scale] {
        Composition composition;
        composition.reduced = acrylic::reducedBackdrop(under);
        composition.base = acrylic::composeBackdrop(size, scale, composition.reduced);
        return composition;
    };
    try {
        composing = std::async(std::launch::async, [this, compose] {
            Composition composition = compose();
            // Handed over on the GUI thread, which may run this before the result is stored:
            // it waits the moment that takes. Dropped if the bridge is gone by then.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    adoptComposition(true);
                    followMapping();
                },
                Qt::QueuedConnection);
            return composition;
        });
    } catch (const std::system_error&) {
        // No thread to spare: compose here.
        const Composition composition = compose();
        snapshot = composition.reduced;
        base = composition.base;
        applyBlurRegion();
    }
}

// Takes the composition from the worker when there is one; with `wait` false only when it is
// done. True when one was taken.
bool AcrylicBridge::adoptComposition(bool wait) {
    if (!composing.valid())
        return false;
    if (!wait && composing.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    Composition composition = composing.get();
    snapshot = composition.reduced;
    base = composition.base;
    applyBlurRegion();
    return true;
}

std::int32_t AcrylicBridge::rebuildBase() {
    base = acrylic::composeBackdrop(client.geometry.size(), ratio(),
                                    compositorBlurs ? QImage() : snapshot);
    if (base.isNull())
        return E_OUTOFMEMORY;
    applyBlurRegion();
    return S_OK;
}

void AcrylicBridge::applyBlurRegion() {
    backdrop.setBlurRegion(compositorBlurs && !base.isNull()
                               ? acrylic::roundedRectangles(base.size(),
                                                            acrylic::cornerRadius * ratio())
                               : std::vector<QRect>());
}

std::int32_t AcrylicBridge::present() {
    adoptComposition(true);
    if (base.isNull() || base.size() != client.geometry.size()) {
        const std::int32_t built = rebuildBase();
        if (built < 0)
            return built;
    }
    if (content.isNull()) {
        backdrop.show(base);
    } else {
        QImage shown = base.copy();
        if (shown.isNull())
            return E_OUTOFMEMORY;
        acrylic::drawContent(shown, ratio(), content);
        backdrop.show(shown);
    }
    stale = false;
    backdrop.flush();
    return S_OK;
}

std::int32_t AcrylicBridge::followMapping() {
    std::int32_t result = S_OK;
    // While the backdrop is being composed the window waits for it, unmapped.
    if (enabled && client.mapped && composing.valid() && !adoptComposition(false))
        return S_OK;
    if (enabled && client.mapped) {
        if (stale || base.size() != client.geometry.size())
            result = present();
        if (result >= 0)
            backdrop.mapBelow(topLevel, client.geometry);
    } else {
        backdrop.unmap();
    }
    backdrop.flush();
    return result;
}

bool AcrylicBridge::eventFilter(QObject* watched, QEvent* event) {
    // Qt sends Show before it maps the window: the screen behind is still free of it.
    if (watched == qtWindow && event->type() == QEvent::Show && enabled) {
        takeSnapshot();
    }
    return QObject::eventFilter(watched, event);
}

bool AcrylicBridge::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t" || !message)
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    switch (event->response_type & 0x7F) {
    case XCB_MAP_NOTIFY: {
        const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event);
        if (map->window == client.window && map->event == map->window) {
            client.mapped = true;
            followMapping();
        }
        break;
    }
    case XCB_UNMAP_NOTIFY: {
        const auto* unmap = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
        if (unmap->window == client.window && unmap->event == unmap->window) {
            client.mapped = false;
            followMapping();
        }
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
        if (destroyed->window == client.window && destroyed->event == destroyed->window) {
            client.mapped = false;
            followMapping();
        }
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        if (configure->window != client.window || configure->event != configure->window)
            break;
        // A window of the root, or a notice sent by a window manager, says where it is on the
        // root; anything else is relative to a frame and has to be asked.
        const bool rootCoordinates =
            topLevel == client.window || (configure->response_type & 0x80) != 0;
        const QRect geometry =
            rootCoordinates ? QRect(configure->x, configure->y, configure->width,
                                    configure->height)
                            : acrylic::windowGeometry(client.connection, client.window,
                                                      client.root);
        if (geometry.isEmpty())
            break;
        client.geometry = geometry;
        followMapping();
        break;
    }
    default:
        break;
    }
    return false;
}

} // namespace sorvani::platform

using sorvani::platform::AcrylicBridge;
using namespace sorvani::platform::hresult;

namespace {

// The bridge behind a handle when the caller is its thread; otherwise the answer to give.
std::int32_t ownedBridge(void* handle, AcrylicBridge** bridge) {
    if (!handle)
        return E_POINTER;
    auto* owned = static_cast<AcrylicBridge*>(handle);
    if (owned->ownerThread != std::this_thread::get_id())
        return RPC_E_WRONG_THREAD;
    *bridge = owned;
    return S_OK;
}

// No exception leaves the interface: each becomes its HRESULT.
template <typename Call>
std::int32_t guarded(Call&& call) noexcept {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

} // namespace

int SorvaniAcrylicAbi() {
    return sorvani::platform::interfaceVersion;
}

std::int32_t SorvaniAcrylicCreate(std::uint64_t window, void** bridge) {
    if (!bridge)
        return E_POINTER;
    *bridge = nullptr;
    return guarded([&] {
        AcrylicBridge* made = nullptr;
        const std::int32_t result = AcrylicBridge::create(window, &made);
        if (result >= 0)
            *bridge = made;
        return result;
    });
}

std::int32_t SorvaniAcrylicDestroy(void* handle) {
    if (!handle)
        return S_OK;
    AcrylicBridge* bridge = nullptr;
    const std::int32_t owned = ownedBridge(handle, &bridge);
    if (owned < 0)
        return owned;
    return guarded([&] {
        delete bridge;
        return S_OK;
    });
}

std::int32_t SorvaniAcrylicSetEnabled(void* handle, int enabled) {
    AcrylicBridge* bridge = nullptr;
    const std::int32_t owned = ownedBridge(handle, &bridge);
    if (owned < 0)
        return owned;
    return guarded([&] { return bridge->setEnabled(enabled != 0); });
}

std::int32_t SorvaniAcrylicUpdate(void* handle, const void* bits, std::uint32_t width,
                                  std::uint32_t height, std::int32_t stride) {
    AcrylicBridge* bridge = nullptr;
    const std::int32_t owned = ownedBridge(handle, &bridge);
    if (owned < 0)
        return owned;
    return guarded([&] { return bridge->update(bits, width, height, stride); });
}

#include "bridge.moc"
