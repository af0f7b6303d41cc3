#pragma once

// The acrylic bridge library as the tests load it, a stand-in for a compositing manager, and
// what another X client sees of the bridge's window.

#include "platform/native_acrylic/bridge_results.h"
#include "platform/x11/x11.h"
#include "platform/x11/x11_reply.h"
#include "platform/x11/x11_shape.h"

#include <QColor>
#include <QImage>
#include <QLibrary>
#include <QRect>
#include <QWidget>
#include <QtTest>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#ifndef SORVANI_ACRYLIC_BRIDGE
#error "SORVANI_ACRYLIC_BRIDGE must name the built bridge library"
#endif

namespace sorvani::test {

using namespace sorvani::platform::hresult;
using sorvani::platform::x11::Reply;

/// The built library, opened as the program's binding opens it.
struct BridgeLibrary {
    using AbiFn = int (*)();
    using CreateFn = std::int32_t (*)(std::uint64_t, void**);
    using DestroyFn = std::int32_t (*)(void*);
    using SetEnabledFn = std::int32_t (*)(void*, int);
    using UpdateFn = std::int32_t (*)(void*, const void*, std::uint32_t, std::uint32_t,
                                      std::int32_t);

    BridgeLibrary() {
        library.setLoadHints(QLibrary::PreventUnloadHint);
        if (!library.load())
            return;
        abi = reinterpret_cast<AbiFn>(library.resolve("SorvaniAcrylicAbi"));
        create = reinterpret_cast<CreateFn>(library.resolve("SorvaniAcrylicCreate"));
        destroy = reinterpret_cast<DestroyFn>(library.resolve("SorvaniAcrylicDestroy"));
        setEnabled = reinterpret_cast<SetEnabledFn>(library.resolve("SorvaniAcrylicSetEnabled"));
        update = reinterpret_cast<UpdateFn>(library.resolve("SorvaniAcrylicUpdate"));
    }
    bool loaded() const { return abi && create && destroy && setEnabled && update; }

    /// Destroys the bridge when the test leaves early; release() it to destroy it in the test.
    struct Destroy {
        DestroyFn destroy;
        void operator()(void* handle) const { destroy(handle); }
    };
    using Handle = std::unique_ptr<void, Destroy>;
    Handle own(void* handle) const { return Handle(handle, Destroy{destroy}); }

    /// Sends `image` as content.
    std::int32_t send(void* bridge, const QImage& image) const {
        const QImage pixels = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        return update(bridge, pixels.constBits(), std::uint32_t(pixels.width()),
                      std::uint32_t(pixels.height()), std::int32_t(pixels.bytesPerLine()));
    }

    QLibrary library{QStringLiteral(SORVANI_ACRYLIC_BRIDGE)};
    AbiFn abi = nullptr;
    CreateFn create = nullptr;
    DestroyFn destroy = nullptr;
    SetEnabledFn setEnabled = nullptr;
    UpdateFn update = nullptr;
};

/// Returns once the server has handled everything the program's connection sent, so that
/// another client sees it.
inline void settle() {
    platform::x11::roundTrip(platform::x11::connection());
}

/// Another client of the display: reads what the server holds, as a compositor would.
class XClient {
public:
    XClient() { server = platform::x11::openPrivateConnection(); }
    explicit operator bool() const { return bool(server); }
    xcb_connection_t* get() const { return server.get(); }
    xcb_window_t root() const { return server.root; }

    /// The root's children, bottom-most first.
    std::vector<xcb_window_t> rootChildren() const {
        std::vector<xcb_window_t> children;
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(get(), xcb_query_tree(get(), root()), nullptr));
        if (tree) {
            const xcb_window_t* list = xcb_query_tree_children(tree.get());
            children.assign(list, list + xcb_query_tree_children_length(tree.get()));
        }
        return children;
    }

    /// The topmost window of a bridge, found by its name; XCB_WINDOW_NONE when there is none.
    xcb_window_t backdropWindow() const {
        xcb_window_t found = XCB_WINDOW_NONE;
        for (xcb_window_t child : rootChildren()) {
            Reply<xcb_get_property_reply_t> name(xcb_get_property_reply(
                get(),
                xcb_get_property(get(), 0, child, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 64),
                nullptr));
            if (name && QByteArray(static_cast<const char*>(xcb_get_property_value(name.get())),
                                   xcb_get_property_value_length(name.get())) ==
                            "Sorvani acrylic backdrop")
                found = child;
        }
        return found;
    }

    struct WindowState {
        bool exists = false;
        bool mapped = false;
        bool overrideRedirect = false;
        int depth = 0;
        QRect geometry;
    };
    WindowState state(xcb_window_t window) const {
        WindowState result;
        Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            get(), xcb_get_window_attributes(get(), window), nullptr));
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(get(), xcb_get_geometry(get(), window), nullptr));
        if (!attributes || !geometry)
            return result;
        result.exists = true;
        result.mapped = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        result.overrideRedirect = attributes->override_redirect;
        result.depth = geometry->depth;
        result.geometry = QRect(geometry->x, geometry->y, geometry->width, geometry->height);
        return result;
    }

    /// A 32-bit list property; empty when missing.
    std::vector<std::uint32_t> cardinals(xcb_window_t window, const char* name) const {
        const auto list = platform::x11::readList32(get(), window,
                                                    platform::x11::atom(get(), name),
                                                    XCB_ATOM_CARDINAL);
        return list ? *list : std::vector<std::uint32_t>();
    }

    /// The pixels `window` holds itself (a redirected window keeps them under a compositor),
    /// as premultiplied ARGB for a 32-bit window and opaque RGB otherwise.
    QImage pixels(xcb_window_t window, const QRect& area) const {
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(get(), xcb_get_geometry(get(), window), nullptr));
        Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
            get(),
            xcb_get_image(get(), XCB_IMAGE_FORMAT_Z_PIXMAP, window, std::int16_t(area.x()),
                          std::int16_t(area.y()), std::uint16_t(area.width()),
                          std::uint16_t(area.height()), 0xFFFFFFFFu),
            nullptr));
        if (!geometry || !image ||
            xcb_get_image_data_length(image.get()) < area.width() * area.height() * 4)
            return {};
        return QImage(xcb_get_image_data(image.get()), area.width(), area.height(),
                      area.width() * 4,
                      geometry->depth == 32 ? QImage::Format_ARGB32_Premultiplied
                                            : QImage::Format_RGB32)
            .copy();
    }

private:
    platform::x11::PrivateConnection server;
};

/// Owns `_NET_WM_CM_S0` as a compositing manager does, without compositing; can also put
/// KWin's announcement of its blur on the root. Both go when the object does.
class StandInCompositor {
public:
    explicit StandInCompositor(bool announceBlur = false) {
        if (!client)
            return;
        owner = xcb_generate_id(client.get());
        xcb_create_window(client.get(), XCB_COPY_FROM_PARENT, owner, client.root(), 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(client.get(), owner,
                                platform::x11::atom(client.get(), "_NET_WM_CM_S0"),
                                XCB_CURRENT_TIME);
        if (announceBlur) {
            const std::uint32_t none = 0;
            xcb_change_property(client.get(), XCB_PROP_MODE_REPLACE, client.root(),
                                platform::x11::atom(client.get(), blurProperty),
                                XCB_ATOM_CARDINAL, 32, 1, &none);
            announced = true;
        }
        platform::x11::roundTrip(client.get());
    }
    ~StandInCompositor() {
        if (announced)
            xcb_delete_property(client.get(), client.root(),
                                platform::x11::atom(client.get(), blurProperty));
        if (owner)
            xcb_destroy_window(client.get(), owner);
        platform::x11::roundTrip(client.get());
    }
    StandInCompositor(const StandInCompositor&) = delete;
    StandInCompositor& operator=(const StandInCompositor&) = delete;

    /// A window of another client than the program.
    xcb_window_t foreignWindow() const { return owner; }

    static constexpr const char* blurProperty = "_KDE_NET_WM_BLUR_BEHIND_REGION";

private:
    XClient client;
    xcb_window_t owner = XCB_WINDOW_NONE;
    bool announced = false;
};

/// A stand-in for the menu: a translucent override-redirect window with dark rows on a
/// transparent ground, as the menu looks over its acrylic.
inline void buildMenu(QWidget& menu, const QRect& geometry, bool translucent = true) {
    menu.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    if (translucent) {
        menu.setAttribute(Qt::WA_TranslucentBackground);
        menu.setAttribute(Qt::WA_NoSystemBackground);
    }
    menu.setGeometry(geometry);
    for (int row = 0; row < 4; ++row) {
        auto* bar = new QWidget(&menu);
        bar->setObjectName(QStringLiteral("row"));
        bar->setAutoFillBackground(true);
        QPalette palette = bar->palette();
        palette.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
        bar->setPalette(palette);
        bar->setGeometry(20, 40 + row * 60, geometry.width() - 40, 16);
    }
}

/// A stand-in menu with a bridge made for it; the bridge goes first.
struct BridgedMenu {
    BridgedMenu(const BridgeLibrary& library, const QRect& geometry)
        : bridge(nullptr, BridgeLibrary::Destroy{library.destroy}) {
        buildMenu(menu, geometry);
        void* handle = nullptr;
        created = library.create(quint64(menu.winId()), &handle);
        bridge.reset(handle);
    }

    QWidget menu;
    std::int32_t created = E_UNEXPECTED;
    BridgeLibrary::Handle bridge;
};

/// Rows of the stand-in menu, in its own coordinates.
inline QRect menuRow(int row, int width) {
    return QRect(20, 40 + row * 60, width - 40, 16);
}

} // namespace sorvani::test
