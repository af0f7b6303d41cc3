#pragma once

// The X side of the acrylic bridge, on Qt's connection: what a client window is, whether a
// compositing manager runs, the grab of the screen behind, and the bridge's own backdrop window.

#include <QImage>
#include <QRect>

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

namespace sorvani::platform::acrylic {

/// What the bridge learns of the window it serves when it is a valid one.
struct ClientWindow {
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = XCB_WINDOW_NONE;
    xcb_window_t root = XCB_WINDOW_NONE;
    int screenNumber = -1;
    std::uint8_t depth = 0;
    bool mapped = false;
    QRect geometry; // device pixels, root coordinates
};

/// Qt's connection, when the calling thread is Qt's GUI thread on the xcb platform; else null.
xcb_connection_t* guiThreadConnection();

/// Fills `client` when `window` is a live window created on `connection` (Qt's); false otherwise.
bool describeClientWindow(xcb_connection_t* connection, std::uint64_t window,
                          ClientWindow* client);

/// True when a client owns the `_NET_WM_CM_S<n>` selection of the screen.
bool compositingManagerRunning(xcb_connection_t* connection, int screenNumber);

/// True when the root carries `_KDE_NET_WM_BLUR_BEHIND_REGION`, the announcement of a
/// compositor that blurs behind the windows that ask for it.
bool rootAnnouncesBlur(xcb_connection_t* connection, xcb_window_t root);

/// `window`'s geometry in device pixels, root coordinates; empty when it cannot be read.
QRect windowGeometry(xcb_connection_t* connection, xcb_window_t window, xcb_window_t root);

/// The root's pixels in `area`, opaque; the parts outside the screen are light grey. Null when
/// the server's pixel layout is not 24-bit colour in 32-bit units or the grab fails.
QImage grabRoot(xcb_connection_t* connection, xcb_window_t root, const QRect& area);

/// The bridge's window: override-redirect, 32-bit with alpha, no input, excluded from our
/// captures, showing an image through its background so that every map paints it.
class BackdropWindow {
public:
    BackdropWindow() = default;
    ~BackdropWindow();
    BackdropWindow(const BackdropWindow&) = delete;
    BackdropWindow& operator=(const BackdropWindow&) = delete;

    /// Creates the window on `client`'s screen at its geometry; false when the screen has no
    /// 32-bit visual.
    bool create(const ClientWindow& client);
    xcb_window_t id() const { return window_; }

    /// Puts `image` (premultiplied ARGB32 of the window's size) in place of the shown pixels.
    void show(const QImage& image);
    /// Moves the window to `geometry` directly below `sibling`, then maps it.
    void mapBelow(xcb_window_t sibling, const QRect& geometry);
    void unmap();
    /// Sets `_KDE_NET_WM_BLUR_BEHIND_REGION` to `rectangles`, or removes it when empty.
    void setBlurRegion(const std::vector<QRect>& rectangles);
    /// Sends what was asked so far.
    void flush();
    /// Forgets the server side without a request (the connection is gone).
    void abandon();

private:
    void destroy();

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_colormap_t colormap_ = XCB_NONE;
    xcb_pixmap_t pixmap_ = XCB_NONE;
    xcb_gcontext_t gc_ = XCB_NONE;
    QSize pixmapSize_;
    bool mapped_ = false;
    bool hasBlurRegion_ = false;
};

} // namespace sorvani::platform::acrylic
