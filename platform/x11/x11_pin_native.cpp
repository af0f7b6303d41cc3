// The native pin display's device layer on X11, its window side: hosts are override-redirect
// depth-32 windows that take no input and follow their window in the stacking order; styles
// are the opacity property and SHAPE input regions. The compositing manager blends the hosts
// over the desktop, so without one nothing here is offered.

#include "platform/x11/x11_pin_devices.h"

#include "platform/windows_pin_cached_display.h"

#include "platform/x11/x11_pin_stacking.h"
#include "platform/x11/x11_shape.h"
#include "platform/x11/x11_windows.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QWidget>
#include <QWindow>

#include <xcb/present.h>
#include <xcb/shape.h>
#include <xcb/shm.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cmath>
#include <optional>
#include <thread>

namespace sorvani::platform::x11 {
namespace {

using namespace std::chrono_literals;

// Keeps each shown host directly above its owner's top-level when something else restacks:
// a window manager raising the pin's frame, or a window placed between them. It listens on a
// connection of its own, so asking for the root's restacks changes nothing Qt receives.
class HostFollower {
public:
    struct Followed {
        xcb_window_t host = 0;
        xcb_window_t owner = 0;
        xcb_window_t frame = 0; // the owner's top-level
        QRect rect{0, 0, 1, 1};
        bool shown = false;
        bool stacked = false; // stacked above its owner here since it was last mapped
    };
    std::vector<Followed> hosts;

    Followed* find(xcb_window_t host) {
        for (Followed& followed : hosts) {
            if (followed.host == host)
                return &followed;
        }
        return nullptr;
    }

    void start() {
        if (listener_)
            return;
        // The listener must go before Qt's event dispatcher does.
        static HostFollower* self = nullptr;
        self = this;
        qAddPostRoutine([] {
            self->notifier_.reset();
            self->listener_ = {};
            self->hosts.clear();
        });
        listener_ = openPrivateConnection();
        if (!listener_)
            return;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(listener_.get(), listener_.root, XCB_CW_EVENT_MASK, &mask);
        roundTrip(listener_.get());
        notifier_ = std::make_unique<QSocketNotifier>(
            xcb_get_file_descriptor(listener_.get()), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drain(); });
        drain();
    }

private:
    void drain() {
        xcb_connection_t* qt = connection();
        while (xcb_generic_event_t* event = xcb_poll_for_event(listener_.get())) {
            if ((event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY && qt)
                follow(qt, *reinterpret_cast<const xcb_configure_notify_event_t*>(event));
            else if ((event->response_type & 0x7f) == XCB_REPARENT_NOTIFY)
                reframe(*reinterpret_cast<const xcb_reparent_notify_event_t*>(event));
            std::free(event);
        }
        if (qt)
            xcb_flush(qt);
    }

    // A manager framing an owner after its host was stacked: follow the new frame, which may
    // hold the owner a few levels down. Rare (a window is framed once), so the walk may wait.
    void reframe(const xcb_reparent_notify_event_t& reparent) {
        for (Followed& followed : hosts) {
            if (followed.owner != reparent.window)
                continue;
            const xcb_window_t top =
                x11::topLevelOf(listener_.get(), listener_.root, reparent.window);
            if (top != XCB_WINDOW_NONE)
                followed.frame = top;
        }
    }

    void follow(xcb_connection_t* qt, const xcb_configure_notify_event_t& configure) {
        for (const Followed& followed : hosts) {
            if (!followed.shown || !followed.frame || configure.window == followed.host)
                continue;
            if (configure.window != followed.frame && configure.above_sibling != followed.frame)
                continue;
            const std::uint32_t values[] = {followed.frame, XCB_STACK_MODE_ABOVE};
            // No round trip here; a frame that vanished meanwhile is not worth a warning.
            const xcb_void_cookie_t cookie = xcb_configure_window_checked(
                qt, followed.host, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE,
                values);
            xcb_discard_reply(qt, cookie.sequence);
        }
    }

    PrivateConnection listener_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

class X11PinNative : public PinNative {
public:
    std::uint32_t lastError() const override { return error_; }

    // Whether this desktop can show pins natively; the formats and SHM facts on success.
    bool supported(xcb_connection_t* c, xcb_screen_t* screen, PictFormats* formats) {
        if (!c || !screen)
            return false;
        if (!compositingManagerRunning(c, screen->root) || !argbVisual(screen) ||
            !extensionPresent(c, &xcb_present_id) || !extensionPresent(c, &xcb_shape_id) ||
            !extensionPresent(c, &xcb_render_id) ||
            xcb_get_setup(c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
            return false;
        Reply<xcb_render_query_version_reply_t> render(xcb_render_query_version_reply(
            c, xcb_render_query_version(c, 0, 11), nullptr));
        if (!render || (render->major_version == 0 && render->minor_version < 11))
            return false;
        Reply<xcb_present_query_version_reply_t> present(xcb_present_query_version_reply(
            c, xcb_present_query_version(c, 1, 0), nullptr));
        if (!present)
            return false;
        *formats = pictFormats(c);
        if (!formats->argb32 || !formats->a8)
            return false;
        if (!shmChecked_) {
            shmChecked_ = true;
            if (extensionPresent(c, &xcb_shm_id)) {
                Reply<xcb_shm_query_version_reply_t> shm(
                    xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
                serverShm_ = shm && (shm->major_version > 1 ||
                                     (shm->major_version == 1 && shm->minor_version >= 2));
                serverSharedPixmaps_ = serverShm_ && shm->shared_pixmaps;
            }
            refresh_ = refreshPeriod(c, screen->root);
        }
        // SORVANI_PIN_NO_SHM makes the tests and the benchmark take the chunked puts; a device
        // made after it changed follows it.
        const bool allowed = qEnvironmentVariableIsEmpty("SORVANI_PIN_NO_SHM");
        shm_ = allowed && serverShm_;
        sharedPixmaps_ = allowed && serverSharedPixmaps_;
        return true;
    }

    void track(const std::shared_ptr<HostPresenter>& presenter) {
        presenters_.erase(std::remove_if(presenters_.begin(), presenters_.end(),
                                         [](const auto& known) { return known.expired(); }),
                          presenters_.end());
        presenters_.push_back(presenter);
    }

    std::shared_ptr<PinSwapDevice> createSwapDevice(PinResult* result) override {
        xcb_connection_t* c = connection();
        xcb_screen_t* screen = defaultScreen();
        *result = pin_result::unsupported;
        PictFormats formats;
        if (!supported(c, screen, &formats))
            return nullptr;
        *result = pin_result::ok;
        return makeSwapPinDevice(
            c, screen, sharedPixmaps_, refresh_,
            [this](const std::shared_ptr<HostPresenter>& presenter) { track(presenter); });
    }

    std::shared_ptr<PinDevice> createDevice(PinResult* result) override {
        xcb_connection_t* c = connection();
        xcb_screen_t* screen = defaultScreen();
        *result = pin_result::unsupported;
        PictFormats formats;
        if (!supported(c, screen, &formats))
            return nullptr;
        *result = pin_result::ok;
        std::shared_ptr<HostPresenter> presenter;
        auto device = makeCachedPinDevice(c, screen, formats, shm_, refresh_, &presenter);
        track(presenter);
        return device;
    }

    PinWindow nativeWindow(QWidget* widget) override { return PinWindow(widget->winId()); }

    bool readStyle(PinWindow window, PinWindowStyle* style) override {
        xcb_connection_t* c = connection();
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, xcb_window_t(window)), nullptr));
        if (!geometry)
            return fail(XCB_WINDOW);
        const auto opacity = readList32(c, xcb_window_t(window), atom("_NET_WM_WINDOW_OPACITY"),
                                        XCB_ATOM_CARDINAL);
        style->opacity.reset();
        if (opacity && !opacity->empty())
            style->opacity = opacity->front();
        auto shape = inputShape(c, xcb_window_t(window));
        if (!shape)
            return fail(XCB_WINDOW);
        // The default input shape is the whole window: that is no shape of its own.
        const QRect whole(0, 0, geometry->width, geometry->height);
        if (shape->size() == 1 && shape->front() == whole)
            style->inputShape.reset();
        else
            style->inputShape = std::move(*shape);
        return true;
    }

    bool setOpacity(PinWindow window, std::optional<std::uint32_t> opacity) override {
        xcb_connection_t* c = connection();
        const xcb_atom_t name = atom("_NET_WM_WINDOW_OPACITY");
        const std::uint32_t value = opacity.value_or(0);
        const xcb_void_cookie_t cookie =
            opacity ? xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, xcb_window_t(window),
                                                  name, XCB_ATOM_CARDINAL, 32, 1, &value)
                    : xcb_delete_property_checked(c, xcb_window_t(window), name);
        if (!check(cookie))
            return false;
        mark(invisible_, xcb_window_t(window), opacity == 0u);
        return hideShape(xcb_window_t(window));
    }

    static void mark(std::vector<xcb_window_t>& set, xcb_window_t window, bool member) {
        const auto found = std::find(set.begin(), set.end(), window);
        if (member && found == set.end())
            set.push_back(window);
        else if (!member && found != set.end())
            set.erase(found);
    }

    // A compositing manager still composes a window of opacity 0 on every repaint. A window
    // that shows nothing and takes no input gets an empty bounding shape as well, so it covers
    // no pixels at all; windows with a bounding shape of their own are left as they are.
    bool hideShape(xcb_window_t window) {
        const bool hide =
            std::find(invisible_.begin(), invisible_.end(), window) != invisible_.end() &&
            std::find(inputless_.begin(), inputless_.end(), window) != inputless_.end();
        xcb_connection_t* c = connection();
        const auto hidden = std::find(hiddenShapes_.begin(), hiddenShapes_.end(), window);
        if (!hide) {
            if (hidden == hiddenShapes_.end())
                return true;
            hiddenShapes_.erase(hidden);
            return check(xcb_shape_mask_checked(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window,
                                                0, 0, XCB_PIXMAP_NONE));
        }
        if (hidden != hiddenShapes_.end())
            return true;
        Reply<xcb_shape_query_extents_reply_t> extents(
            xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, window), nullptr));
        if (!extents)
            return fail(XCB_WINDOW);
        if (extents->bounding_shaped)
            return true;
        if (!check(xcb_shape_rectangles_checked(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING,
                                                XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, 0,
                                                nullptr)))
            return false;
        hiddenShapes_.push_back(window);
        return true;
    }

    bool setInputShape(PinWindow window,
                       const std::optional<std::vector<QRect>>& rectangles) override {
        xcb_connection_t* c = connection();
        // A region is set on every zoom step: it is sent, not waited for.
        const bool set =
            rectangles ? sendChecked(shapeInput(xcb_window_t(window), *rectangles))
                       : check(xcb_shape_mask_checked(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                                                      xcb_window_t(window), 0, 0, XCB_PIXMAP_NONE));
        if (!set)
            return false;
        const bool none = rectangles && std::none_of(rectangles->begin(), rectangles->end(),
                                                     [](const QRect& rect) { return !rect.isEmpty(); });
        mark(inputless_, xcb_window_t(window), none);
        return hideShape(xcb_window_t(window));
    }

    bool physicalClient(PinWindow window, QRect* rect) override {
        // A round trip here would queue behind whatever the server composes, so Qt's view is
        // taken once the server has shown it, or once it changed since the server was asked (a
        // geometry asked for, or an echo). Until then the server is asked each time: Qt's view
        // of a freshly managed window can be stale until the manager reports it, and while the
        // manager frames the window the server has it elsewhere for a moment, then puts it
        // back where Qt's view was without Qt seeing any change.
        QWindow* qt = nullptr;
        const std::optional<QRect> tracked = trackedClient(xcb_window_t(window), &qt);
        if (tracked) {
            const auto found = seen_.find(xcb_window_t(window));
            if (found != seen_.end() && found->second.window == qt &&
                (found->second.confirmed || found->second.view != *tracked)) {
                found->second.confirmed = true;
                *rect = *tracked;
                return true;
            }
        }
        xcb_connection_t* c = connection();
        const auto geometryCookie = xcb_get_geometry(c, xcb_window_t(window));
        const auto positionCookie =
            xcb_translate_coordinates(c, xcb_window_t(window), rootWindow(), 0, 0);
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
        Reply<xcb_translate_coordinates_reply_t> position(
            xcb_translate_coordinates_reply(c, positionCookie, nullptr));
        if (!geometry || !position)
            return fail(XCB_WINDOW);
        *rect = QRect(position->dst_x, position->dst_y, geometry->width, geometry->height);
        if (tracked) {
            std::erase_if(seen_, [](const auto& entry) { return entry.second.window.isNull(); });
            seen_[xcb_window_t(window)] = {qt, *tracked, *rect == *tracked};
        }
        return true;
    }

    PinWindow createHost(PinWindow owner, bool topmost) override {
        xcb_connection_t* c = connection();
        xcb_screen_t* screen = defaultScreen();
        const xcb_visualid_t visual = argbVisual(screen);
        if (!visual) {
            error_ = XCB_MATCH;
            return 0;
        }
        const xcb_colormap_t colormap = xcb_generate_id(c);
        xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual);
        const xcb_window_t host = xcb_generate_id(c);
        const std::uint32_t values[] = {0, 0, 1, colormap};
        const xcb_void_cookie_t created = xcb_create_window_checked(
            c, 32, host, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
            XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP,
            values);
        xcb_free_colormap(c, colormap);
        // Every request is sent before any is checked: the first check waits for the server
        // once, and finds the others answered with it.
        const xcb_window_t ownerWindow = xcb_window_t(owner);
        std::vector<xcb_void_cookie_t> requests{created, shapeInput(host, {}),
                                                xcb_change_property_checked(
                                                    c, XCB_PROP_MODE_REPLACE, host,
                                                    XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW,
                                                    32, 1, &ownerWindow)};
        static const char title[] = "Sorvani pinned image";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, host, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            sizeof title - 1, title);
        if (topmost) {
            const xcb_atom_t above = atom("_NET_WM_STATE_ABOVE");
            requests.push_back(xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, host,
                                                           atom("_NET_WM_STATE"), XCB_ATOM_ATOM,
                                                           32, 1, &above));
        }
        bool ok = true;
        for (const xcb_void_cookie_t request : requests) {
            // A failed request's error is taken; the later ones are let go unread.
            if (!ok)
                xcb_discard_reply(c, request.sequence);
            else
                ok = check(request);
        }
        if (!ok) {
            xcb_destroy_window(c, host);
            return 0;
        }
        follow(host, ownerWindow, topLevelOf(ownerWindow));
        return host;
    }

    void destroyHost(PinWindow host) override {
        xcb_destroy_window(connection(), xcb_window_t(host));
        xcb_flush(connection());
        auto& hosts = follower_.hosts;
        hosts.erase(std::remove_if(hosts.begin(), hosts.end(),
                                   [&](const HostFollower::Followed& followed) {
                                       return followed.host == host;
                                   }),
                    hosts.end());
    }

    bool hostGeometry(PinWindow host, QRect* rect, bool* visible) override {
        // Only this process moves its override-redirect hosts: what it did is what they are.
        if (const HostFollower::Followed* followed = follower_.find(xcb_window_t(host))) {
            *rect = followed->rect;
            *visible = followed->shown;
            return true;
        }
        xcb_connection_t* c = connection();
        const auto attributesCookie = xcb_get_window_attributes(c, xcb_window_t(host));
        const auto geometryCookie = xcb_get_geometry(c, xcb_window_t(host));
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
        if (!attributes || !geometry)
            return fail(XCB_WINDOW);
        *rect = QRect(geometry->x, geometry->y, geometry->width, geometry->height);
        *visible = attributes->map_state != XCB_MAP_STATE_UNMAPPED;
        return true;
    }

    bool placeHost(PinWindow host, const QRect& rect, bool show) override {
        xcb_connection_t* c = connection();
        const std::uint32_t values[] = {std::uint32_t(rect.x()), std::uint32_t(rect.y()),
                                        std::uint32_t(std::max(1, rect.width())),
                                        std::uint32_t(std::max(1, rect.height()))};
        // A move is sent, not waited for, as the pin moves on every input step.
        if (!sendChecked(xcb_configure_window_checked(c, xcb_window_t(host),
                                                      XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y |
                                                          XCB_CONFIG_WINDOW_WIDTH |
                                                          XCB_CONFIG_WINDOW_HEIGHT,
                                                      values)))
            return false;
        HostFollower::Followed* followed = follower_.find(xcb_window_t(host));
        if (followed)
            followed->rect = QRect(rect.topLeft(), rect.size().expandedTo(QSize(1, 1)));
        if (!show)
            return true;
        if (!check(xcb_map_window_checked(c, xcb_window_t(host))))
            return false;
        if (followed) {
            followed->shown = true;
            followed->stacked = false; // a mapped window starts on top
        }
        for (const auto& known : presenters_) {
            if (const auto presenter = known.lock())
                presenter->presentAgain(xcb_window_t(host));
        }
        return true;
    }

    void hideHost(PinWindow host) override {
        if (HostFollower::Followed* followed = follower_.find(xcb_window_t(host))) {
            followed->shown = false;
            followed->stacked = false;
        }
        xcb_unmap_window(connection(), xcb_window_t(host));
        xcb_flush(connection());
    }

    bool topmost(PinWindow window) override {
        const std::vector<xcb_atom_t> states = windowStates(connection(), xcb_window_t(window));
        return std::find(states.begin(), states.end(), atom("_NET_WM_STATE_ABOVE")) != states.end();
    }

    bool setWindowProperty(PinWindow window, const char* name, PinWindow value) override {
        QString text;
        if (x11::setWindowProperty(connection(), xcb_window_t(window), name, xcb_window_t(value),
                                   &text))
            return true;
        error_ = XCB_WINDOW;
        return false;
    }
    PinWindow windowProperty(PinWindow window, const char* name) override {
        return x11::windowProperty(connection(), xcb_window_t(window), name);
    }
    void removeWindowProperty(PinWindow window, const char* name) override {
        x11::removeWindowProperty(connection(), xcb_window_t(window), name);
    }

    PinWindow windowAbove(PinWindow window) override {
        // Once stacked here, the follower keeps a shown host above its owner's frame: no need
        // to read the whole stack, which waits behind the server's composition.
        for (const HostFollower::Followed& followed : follower_.hosts) {
            if (followed.owner == xcb_window_t(window) && followed.shown && followed.stacked &&
                settled())
                return followed.host;
        }
        const xcb_window_t top = knownTopLevel(xcb_window_t(window));
        const std::vector<xcb_window_t> children = rootChildren();
        const auto at = std::find(children.begin(), children.end(), top);
        if (at == children.end() || at + 1 == children.end())
            return 0;
        return *(at + 1);
    }

    bool stackAbove(PinWindow host, PinWindow window) override {
        const xcb_window_t top = topLevelOf(xcb_window_t(window));
        if (top == XCB_WINDOW_NONE)
            return fail(XCB_WINDOW);
        HostFollower::Followed* followed = follower_.find(xcb_window_t(host));
        if (followed)
            followed->frame = top; // a manager may have reframed the window
        const std::uint32_t values[] = {top, XCB_STACK_MODE_ABOVE};
        if (!check(xcb_configure_window_checked(
                connection(), xcb_window_t(host),
                XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values)))
            return false;
        if (followed)
            followed->stacked = true;
        return true;
    }

    bool raiseByManager(PinWindow window) override {
        xcb_connection_t* c = connection();
        if (!windowManagerStacks(c, rootWindow()) || overrideRedirect(window))
            return false;
        RestackRequest request;
        request.window = xcb_window_t(window);
        sendRestackRequests(c, rootWindow(), {request});
        return true;
    }

    bool raise(PinWindow window) override {
        xcb_connection_t* c = connection();
        const bool managed = windowManagerStacks(c, rootWindow()) && !overrideRedirect(window);
        QString text;
        StackingListWatch* watch = managed ? StackingListWatch::instance() : nullptr;
        // Forgets the changes so far; one a stacking request of the chrome waits for is still
        // passed on to it.
        if (watch)
            watch->wait(std::chrono::steady_clock::now());
        if (!requestRestack(c, rootWindow(), xcb_window_t(window), XCB_WINDOW_NONE, true, managed,
                            &text))
            return fail(XCB_WINDOW);
        if (!managed)
            return true;
        // The manager raises on its own time and publishes its stacking list once it has. A
        // window already in front proves nothing until then: when the manager comes to the
        // request it restacks the window with its transients once more, over a host placed
        // above it meanwhile. So the raise holds once the window's frame stands above every
        // other managed window of its band after the manager published a list, or after it was
        // seen to get there (reading again every few milliseconds, for a manager that moves
        // frames without publishing).
        const bool band = topmost(window);
        const auto deadline = std::chrono::steady_clock::now() + 500ms;
        bool published = watch == nullptr;
        bool moved = false;
        for (;;) {
            roundTrip(c);
            const bool front = inFront(window, band);
            if (front && (published || moved))
                return true;
            moved = moved || !front;
            if (std::chrono::steady_clock::now() >= deadline) {
                // A manager that publishes nothing for a raise that changed nothing.
                if (front)
                    return true;
                break;
            }
            if (watch)
                published = watch->wait(std::min(deadline, std::chrono::steady_clock::now() + 5ms)) ||
                            published;
            else
                std::this_thread::sleep_for(1ms);
        }
        error_ = 0;
        return false;
    }

    std::vector<PinWindow> windowsFrontToBack() override {
        xcb_connection_t* c = connection();
        const std::vector<xcb_window_t> children = rootChildren();
        const xcb_atom_t wmState = atom("WM_STATE");
        struct Cookies {
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_property_cookie_t state;
        };
        std::vector<Cookies> cookies(children.size());
        for (std::size_t index = 0; index < children.size(); ++index) {
            cookies[index].attributes = xcb_get_window_attributes(c, children[index]);
            cookies[index].state = xcb_get_property(c, 0, children[index], wmState, wmState, 0, 1);
        }
        // Front to back; a manager's frame stands for the client it holds, found below.
        std::vector<xcb_window_t> result;
        std::vector<std::size_t> frames;
        for (std::size_t index = children.size(); index-- > 0;) {
            Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(c, cookies[index].attributes, nullptr));
            Reply<xcb_get_property_reply_t> state(
                xcb_get_property_reply(c, cookies[index].state, nullptr));
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            if (!attributes->override_redirect && !(state && state->type == wmState))
                frames.push_back(result.size());
            result.push_back(children[index]);
        }
        std::vector<xcb_window_t> framed;
        framed.reserve(frames.size());
        for (const std::size_t at : frames)
            framed.push_back(result[at]);
        const std::vector<xcb_window_t> clients = clientsIn(framed);
        for (std::size_t index = 0; index < frames.size(); ++index)
            result[frames[index]] = clients[index];
        std::vector<PinWindow> windows;
        windows.reserve(result.size());
        for (const xcb_window_t window : result) {
            if (window != XCB_WINDOW_NONE)
                windows.push_back(window);
        }
        return windows;
    }

    PinWindow ownerOf(PinWindow window) override {
        return transientFor(connection(), xcb_window_t(window));
    }

    bool participant(PinWindow window, bool topmost) override {
        xcb_connection_t* c = connection();
        if (!ownedByConnection(c, xcb_window_t(window)))
            return false;
        const std::vector<WindowInfo> infos =
            windowInfos(c, rootWindow(), {xcb_window_t(window)});
        const WindowInfo& info = infos.front();
        const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
        const xcb_atom_t above = atom("_NET_WM_STATE_ABOVE");
        const auto has = [&](xcb_atom_t state) {
            return std::find(info.states.begin(), info.states.end(), state) != info.states.end();
        };
        return info.exists && info.viewable && !info.iconic && !has(hidden) &&
               has(above) == topmost;
    }

    bool fullyTransparent(PinWindow window) override {
        return x11::fullyTransparent(connection(), xcb_window_t(window));
    }

    std::int64_t nowNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    bool startThread(std::function<void(const std::atomic<bool>& shutdown)> body) override {
        int code = 0;
        if (detail::startPinWaitThread(std::move(body), &code))
            return true;
        error_ = std::uint32_t(code);
        return false;
    }

private:
    bool fail(std::uint32_t code) {
        error_ = code;
        return false;
    }
    bool check(xcb_void_cookie_t cookie) {
        if (!settled())
            return false;
        std::uint8_t code = 0;
        if (checkRequest(connection(), cookie, QString(), nullptr, &code))
            return true;
        return fail(code);
    }

    // Sends a checked request without waiting for it: an error is reported by a later call
    // that checks, once the server has answered.
    bool sendChecked(xcb_void_cookie_t cookie) {
        xcb_flush(connection());
        sent_.push_back(cookie);
        return settled();
    }

    // False with the first error among the sent requests the server has answered; never
    // waits unless many are still unanswered.
    bool settled() {
        xcb_connection_t* c = connection();
        std::uint8_t code = 0;
        for (auto at = sent_.begin(); at != sent_.end();) {
            void* reply = nullptr;
            xcb_generic_error_t* error = nullptr;
            const bool answered = sent_.size() > 64
                                      ? (error = xcb_request_check(c, *at), true)
                                      : xcb_poll_for_reply(c, at->sequence, &reply, &error) != 0;
            if (!answered) {
                ++at;
                continue;
            }
            std::free(reply);
            if (error && code == 0)
                code = error->error_code;
            std::free(error);
            at = sent_.erase(at);
        }
        return code == 0 || fail(code);
    }

    xcb_void_cookie_t shapeInput(xcb_window_t window, const std::vector<QRect>& rectangles) {
        std::vector<xcb_rectangle_t> list;
        list.reserve(rectangles.size());
        for (const QRect& rect : rectangles) {
            if (!rect.isEmpty())
                list.push_back({std::int16_t(rect.x()), std::int16_t(rect.y()),
                                std::uint16_t(rect.width()), std::uint16_t(rect.height())});
        }
        return xcb_shape_rectangles_checked(connection(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                                            XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
                                            std::uint32_t(list.size()), list.data());
    }

    void follow(xcb_window_t host, xcb_window_t owner, xcb_window_t frame) {
        follower_.start();
        follower_.hosts.push_back({host, owner, frame, QRect(0, 0, 1, 1), false});
    }

    // Where Qt has a top-level of ours, in device pixels of the root: Qt sets it when it asks
    // the server for a geometry and again from each ConfigureNotify. Only a whole ratio maps
    // Qt's logical rectangle back to the pixels exactly; otherwise, and for a window Qt does
    // not show, none.
    static std::optional<QRect> trackedClient(xcb_window_t window, QWindow** qt) {
        for (QWindow* candidate : QGuiApplication::topLevelWindows()) {
            if (!candidate->handle() || candidate->winId() != window || !candidate->isVisible() ||
                !candidate->screen())
                continue;
            *qt = candidate;
            const qreal ratio = candidate->devicePixelRatio();
            const int factor = int(std::lround(ratio));
            if (factor < 1 || std::abs(ratio - factor) > 1e-9)
                return std::nullopt;
            // Qt scales about the screen's origin.
            const QPoint origin = candidate->screen()->geometry().topLeft();
            const QRect logical = candidate->geometry();
            return QRect(origin + (logical.topLeft() - origin) * factor, logical.size() * factor);
        }
        return std::nullopt;
    }

    // The owner's top-level as last found; a manager reframes a window only when it maps it.
    xcb_window_t knownTopLevel(xcb_window_t window) {
        for (const HostFollower::Followed& followed : follower_.hosts) {
            if (followed.owner == window && followed.frame != XCB_WINDOW_NONE)
                return followed.frame;
        }
        return topLevelOf(window);
    }

    // Whether `window` stands above every other managed window of its band; a manager keeps a
    // window's transients above it.
    bool inFront(PinWindow window, bool band) {
        for (const PinWindow other : windowsFrontToBack()) {
            if (other == window)
                return true;
            if (!overrideRedirect(other) && topmost(other) == band && ownerOf(other) != window)
                return false;
        }
        return false;
    }

    bool overrideRedirect(PinWindow window) {
        xcb_connection_t* c = connection();
        Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            c, xcb_get_window_attributes(c, xcb_window_t(window)), nullptr));
        return attributes && attributes->override_redirect;
    }

    std::vector<xcb_window_t> rootChildren() {
        xcb_connection_t* c = connection();
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, rootWindow()), nullptr));
        if (!tree)
            return {};
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        return std::vector<xcb_window_t>(children,
                                         children + xcb_query_tree_children_length(tree.get()));
    }

    xcb_window_t topLevelOf(xcb_window_t window) {
        return x11::topLevelOf(connection(), rootWindow(), window);
    }

    // The client window inside each frame: its nearest descendant that carries WM_STATE, or
    // none. Every frame's level is read at once, so a lookup costs a few round trips however
    // many windows the desktop holds.
    std::vector<xcb_window_t> clientsIn(const std::vector<xcb_window_t>& frames) {
        xcb_connection_t* c = connection();
        const xcb_atom_t wmState = atom("WM_STATE");
        std::vector<xcb_window_t> clients(frames.size(), XCB_WINDOW_NONE);
        std::vector<std::vector<xcb_window_t>> parents(frames.size());
        for (std::size_t frame = 0; frame < frames.size(); ++frame)
            parents[frame] = {frames[frame]};
        for (int depth = 0; depth < 4; ++depth) {
            std::vector<std::vector<xcb_query_tree_cookie_t>> trees(frames.size());
            for (std::size_t frame = 0; frame < frames.size(); ++frame) {
                for (const xcb_window_t parent : parents[frame])
                    trees[frame].push_back(xcb_query_tree(c, parent));
            }
            std::vector<std::vector<xcb_window_t>> level(frames.size());
            std::vector<std::vector<xcb_get_property_cookie_t>> states(frames.size());
            for (std::size_t frame = 0; frame < frames.size(); ++frame) {
                for (const xcb_query_tree_cookie_t cookie : trees[frame]) {
                    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, cookie, nullptr));
                    if (!tree)
                        continue;
                    const xcb_window_t* inside = xcb_query_tree_children(tree.get());
                    level[frame].insert(level[frame].end(), inside,
                                        inside + xcb_query_tree_children_length(tree.get()));
                }
                for (const xcb_window_t child : level[frame])
                    states[frame].push_back(
                        xcb_get_property(c, 0, child, wmState, wmState, 0, 1));
            }
            bool open = false;
            for (std::size_t frame = 0; frame < frames.size(); ++frame) {
                for (std::size_t index = 0; index < states[frame].size(); ++index) {
                    Reply<xcb_get_property_reply_t> state(
                        xcb_get_property_reply(c, states[frame][index], nullptr));
                    if (clients[frame] == XCB_WINDOW_NONE && state && state->type == wmState)
                        clients[frame] = level[frame][index];
                }
                if (clients[frame] != XCB_WINDOW_NONE)
                    level[frame].clear();
                open = open || !level[frame].empty();
            }
            if (!open)
                break;
            parents.swap(level);
        }
        return clients;
    }

    std::uint32_t error_ = 0;
    std::vector<xcb_void_cookie_t> sent_; // checked requests not waited for
    struct Seen {
        QPointer<QWindow> window;
        QRect view;     // Qt's view when the server was last asked
        bool confirmed; // the server has shown Qt's view, or Qt's view has changed since
    };
    std::map<xcb_window_t, Seen> seen_;
    bool shmChecked_ = false;
    bool serverShm_ = false;
    bool serverSharedPixmaps_ = false;
    bool shm_ = false;
    bool sharedPixmaps_ = false;
    std::chrono::microseconds refresh_{16667};
    std::vector<std::weak_ptr<HostPresenter>> presenters_;
    HostFollower follower_;
    std::vector<xcb_window_t> hiddenShapes_;
    std::vector<xcb_window_t> invisible_; // opacity 0, as set here
    std::vector<xcb_window_t> inputless_; // an empty input shape, as set here
};

} // namespace

PinNative* pinNative() {
    if (!available())
        return nullptr;
    static X11PinNative native;
    return &native;
}

} // namespace sorvani::platform::x11
