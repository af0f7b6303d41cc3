/*
 * Speaks xcb directly on Qt's connection, both to question the server and to keep one window of
 * its own there. The free functions send requests and wait for replies, and a missing reply turns
 * into a false, null or empty result. BackdropWindow mostly queues requests without checking them:
 * create makes the server objects, show uploads pixels into a pixmap that becomes the window's
 * background, and mapBelow places and maps the window. The queued requests are certain to leave
 * only on flush. Server ids stay with the object until the destructor frees them, unless abandon
 * has cleared them first.
 */
#include "platform/native_acrylic/backdrop_window.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QThread>
#include <QtEndian>
#include <qguiapplication_platform.h>

#include <xcb/shape.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace sorvani::platform::acrylic {

namespace {

struct FreeReply {
    // xcb hands replies over as malloc'd blocks, so they go back through free, not delete.
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// The mark our own captures look for, shared with the program's X11 layer.
constexpr const char* captureExcludedProperty = "SORVANI_CAPTURE_EXCLUDED";
// Serves two ways: found on the root it announces a blurring compositor, and set on our own window
// it names the area to blur.
constexpr const char* blurRegionProperty = "_KDE_NET_WM_BLUR_BEHIND_REGION";
constexpr const char* windowName = "Sorvani acrylic backdrop";

// Atoms live as long as the server; the bridge asks for the same few at every map and create.
// Only the GUI thread calls this.
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    // The connection is part of the key because atom numbers belong to one server and mean nothing
    // on another.
    static std::map<std::pair<xcb_connection_t*, std::string>, xcb_atom_t> known;
    const auto key = std::make_pair(connection, std::string(name));
    if (const auto found = known.find(key); found != known.end())
        return found->second;
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name),
        nullptr));
    // Failures are not remembered, so the next call asks the server again.
    if (!reply || reply->atom == XCB_ATOM_NONE)
        return XCB_ATOM_NONE;
    known.emplace(key, reply->atom);
    return reply->atom;
}

// Walks the roots in setup order, the order that screen numbers count. A number below zero or past
// the last screen matches nothing and gives null.
xcb_screen_t* screenOfNumber(xcb_connection_t* connection, int number) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int index = 0; it.rem; ++index, xcb_screen_next(&it)) {
        if (index == number)
            return it.data;
    }
    return nullptr;
}

xcb_visualid_t argbVisual(xcb_screen_t* screen) {
    for (xcb_depth_iterator_t depth = xcb_screen_allowed_depths_iterator(screen); depth.rem;
         xcb_depth_next(&depth)) {
        // Only a 32-bit visual has room for alpha beside 24 bits of colour; the root's own visual
        // usually has none.
        if (depth.data->depth != 32)
            continue;
        for (xcb_visualtype_iterator_t visual = xcb_depth_visuals_iterator(depth.data);
             visual.rem; xcb_visualtype_next(&visual)) {
            if (visual.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR)
                return visual.data->visual_id;
        }
    }
    return XCB_NONE;
}

bool serverIsLsbFirst(xcb_connection_t* connection) {
    return xcb_get_setup(connection)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
}

// The server keeps 32-bit pixels in its own byte order; a QImage's are in ours.
void swapPixels(QImage& image) {
    // Reverses the four bytes of each pixel in place: 0xFF102030 becomes 0x302010FF. Callers pass
    // a copy of their own, so the source image keeps its order.
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qbswap(line[x]);
    }
}

// X positions are signed 16-bit. A plain cast would wrap 40000 to -25536, while clamping stops at
// 32767.
std::int16_t clamp16(int value) {
    return std::int16_t(std::clamp(value, -32768, 32767));
}

// X sizes are unsigned 16-bit and a window or pixmap of size 0 is an error, so 0 becomes 1 and
// 70000 becomes 65535 instead of wrapping to 4464.
std::uint16_t clampSize(int value) {
    return std::uint16_t(std::clamp(value, 1, 65535));
}

} // namespace

// The connection is borrowed from Qt and must not be closed by callers. Null covers no
// application, another thread, a platform other than xcb, and a connection already in error, a
// state xcb never leaves.
xcb_connection_t* guiThreadConnection() {
    if (!qGuiApp || QThread::currentThread() != qGuiApp->thread())
        return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return nullptr;
    xcb_connection_t* connection = x11->connection();
    if (!connection || xcb_connection_has_error(connection))
        return nullptr;
    return connection;
}

bool describeClientWindow(xcb_connection_t* connection, std::uint64_t window,
                          ClientWindow* client) {
    // Window ids have 32 bits. Without the upper limit 0x100000005 would be cut to 5 and name some
    // other window.
    if (!connection || window == 0 || window > 0xFFFFFFFFu)
        return false;
    // Only windows of this client: another program's window is not ours to decorate.
    const xcb_setup_t* setup = xcb_get_setup(connection);
    // The server gives each client a base and a mask for its ids. With base 0x04600000 and mask
    // 0x001FFFFF, window 0x04600007 less its masked bits is the base, so it is ours; 0x04800007
    // leaves 0x04800000 and is refused.
    if ((std::uint32_t(window) & ~setup->resource_id_mask) != setup->resource_id_base)
        return false;
    const auto id = xcb_window_t(window);
    const xcb_get_window_attributes_cookie_t attributesCookie =
        xcb_get_window_attributes(connection, id);
    // Both requests go out before either reply is awaited, which costs one round trip instead of
    // two.
    const xcb_get_geometry_cookie_t geometryCookie = xcb_get_geometry(connection, id);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, attributesCookie, &error));
    // An error, such as for a window already destroyed, needs no reading: the reply is then null
    // and tested below. Freeing a null error does nothing.
    std::free(error);
    error = nullptr;
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, geometryCookie, &error));
    std::free(error);
    if (!attributes || !geometry || attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
        return false;
    int screenNumber = 0;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (; it.rem; ++screenNumber, xcb_screen_next(&it)) {
        if (it.data->root == geometry->root)
            break;
    }
    // The iterator ran out, so no screen has this root and screenNumber would point past the last
    // one.
    if (!it.rem)
        return false;
    client->connection = connection;
    client->window = id;
    client->root = geometry->root;
    client->screenNumber = screenNumber;
    client->depth = geometry->depth;
    // Viewable asks more than mapped: a window inside an unmapped parent does not count.
    client->mapped = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    client->geometry = windowGeometry(connection, id, geometry->root);
    // The geometry is asked for separately and can still fail, after the other fields were
    // written. A caller must not use the client when the result is false.
    return !client->geometry.isEmpty();
}

bool compositingManagerRunning(xcb_connection_t* connection, int screenNumber) {
    // The selection is per screen: screen 0 gives _NET_WM_CM_S0.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screenNumber);
    const xcb_atom_t selection = internAtom(connection, name.constData());
    if (selection == XCB_ATOM_NONE)
        return false;
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr));
    return owner && owner->owner != XCB_WINDOW_NONE;
}

bool rootAnnouncesBlur(xcb_connection_t* connection, xcb_window_t root) {
    const xcb_atom_t property = internAtom(connection, blurRegionProperty);
    if (property == XCB_ATOM_NONE)
        return false;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, root, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
        nullptr));
    // Zero bytes of the value were asked for, since only presence matters. A property that does
    // not exist is answered with type None, not with an error.
    return reply && reply->type != XCB_ATOM_NONE;
}

QRect windowGeometry(xcb_connection_t* connection, xcb_window_t window, xcb_window_t root) {
    const xcb_get_geometry_cookie_t geometryCookie = xcb_get_geometry(connection, window);
    // The geometry reply gives a position relative to the parent, which may be a window manager's
    // frame. Translating the window's origin gives root coordinates: at (5, 20) in a frame at
    // (100, 100) it yields (105, 120).
    const xcb_translate_coordinates_cookie_t positionCookie =
        xcb_translate_coordinates(connection, window, root, 0, 0);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, geometryCookie, &error));
    std::free(error);
    error = nullptr;
    Reply<xcb_translate_coordinates_reply_t> position(
        xcb_translate_coordinates_reply(connection, positionCookie, &error));
    std::free(error);
    if (!geometry || !position)
        return {};
    return QRect(position->dst_x, position->dst_y, geometry->width, geometry->height);
}

QImage grabRoot(xcb_connection_t* connection, xcb_window_t root, const QRect& area) {
    if (area.isEmpty())
        return {};
    Reply<xcb_get_geometry_reply_t> rootGeometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, root), nullptr));
    if (!rootGeometry || rootGeometry->depth != 24)
        return {};
    // The server refuses a grab that reaches beyond the screen, so only the overlap is asked for.
    // On a 1920x1080 root, an area at x 1900 and 300 wide leaves 20 columns.
    const QRect visible = area & QRect(0, 0, rootGeometry->width, rootGeometry->height);
    // Wholly off the screen there is nothing to grab, and the result is plain grey at the
    // requested size.
    if (visible.isEmpty()) {
        QImage outside(area.size(), QImage::Format_RGB32);
        outside.fill(QColor(0xF3, 0xF3, 0xF3));
        return outside;
    }
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, std::int16_t(visible.x()),
                      std::int16_t(visible.y()), std::uint16_t(visible.width()),
                      std::uint16_t(visible.height()), 0xFFFFFFFFu),
        nullptr);
    if (!reply)
        return {};
    const int rowBytes = visible.width() * 4;
    // Depth 24 may also be stored in 3 bytes a pixel. A 100x10 grab then brings about 3000 bytes
    // where 4000 are needed, and reading it as 32-bit rows would run past the end.
    if (xcb_get_image_data_length(reply) < rowBytes * visible.height()) {
        std::free(reply);
        return {};
    }
    // The image keeps the reply: the pixels are not copied off the socket's buffer again.
    QImage grabbed(
        xcb_get_image_data(reply), visible.width(), visible.height(), rowBytes,
        QImage::Format_RGB32, [](void* data) { std::free(data); }, reply);
    if (grabbed.isNull()) {
        std::free(reply);
        return {};
    }
    if (!serverIsLsbFirst(connection)) {
        grabbed = grabbed.copy();
        swapPixels(grabbed);
    }
    // Nothing was cut off, so the image backed by the reply is returned as it is.
    if (visible == area)
        return grabbed;
    QImage under(area.size(), QImage::Format_RGB32);
    if (under.isNull())
        return {};
    under.fill(QColor(0xF3, 0xF3, 0xF3));
    // Where the grab starts inside the requested area. For an area at x -30 the overlap starts at
    // 0, so the offset is 30 and each row is written 120 bytes in, leaving grey to its left.
    const QPoint offset = visible.topLeft() - area.topLeft();
    for (int y = 0; y < grabbed.height(); ++y)
        std::memcpy(under.scanLine(offset.y() + y) + offset.x() * 4, grabbed.constScanLine(y),
                    std::size_t(rowBytes));
    return under;
}

BackdropWindow::~BackdropWindow() {
    destroy();
}

bool BackdropWindow::create(const ClientWindow& client) {
    xcb_connection_t* connection = client.connection;
    xcb_screen_t* screen = screenOfNumber(connection, client.screenNumber);
    // Looked up before any id is generated, so a false result leaves the object without server
    // resources.
    const xcb_visualid_t visual = screen ? argbVisual(screen) : xcb_visualid_t(XCB_NONE);
    if (visual == XCB_NONE)
        return false;
    connection_ = connection;
    colormap_ = xcb_generate_id(connection);
    xcb_create_colormap(connection, XCB_COLORMAP_ALLOC_NONE, colormap_, client.root, visual);
    window_ = xcb_generate_id(connection);
    const QRect& geometry = client.geometry;
    // A window of another depth than its parent needs a border pixel and a colormap of its own.
    const std::uint32_t values[] = {XCB_BACK_PIXMAP_NONE, 0, 1, colormap_};
    // The values must stand in ascending order of their mask bits. With no background the server
    // paints nothing until show sets one, and override-redirect keeps the window manager from
    // placing or framing the window.
    xcb_create_window(connection, 32, window_, client.root, clamp16(geometry.x()),
                      clamp16(geometry.y()), clampSize(geometry.width()),
                      clampSize(geometry.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                          XCB_CW_COLORMAP,
                      values);
    // Clicks go through to whatever lies below; the menu above takes its own.
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(connection, &xcb_shape_id);
    // Zero rectangles make the input shape empty. Without the extension the window keeps its
    // normal input area.
    if (shape && shape->present)
        xcb_shape_rectangles(connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                             XCB_CLIP_ORDERING_UNSORTED, window_, 0, 0, 0, nullptr);
    const std::uint32_t excluded = 1;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window_,
                        internAtom(connection, captureExcludedProperty), XCB_ATOM_CARDINAL, 32, 1,
                        &excluded);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, std::uint32_t(std::strlen(windowName)), windowName);
    gc_ = XCB_NONE;
    // The requests are queued unchecked: true does not mean that the server has accepted them.
    return true;
}

void BackdropWindow::show(const QImage& source) {
    if (window_ == XCB_WINDOW_NONE || source.isNull())
        return;
    // Declared outside the branch because image may point to it until the end of the upload.
    QImage swapped;
    const QImage* image = &source;
    if (!serverIsLsbFirst(connection_)) {
        swapped = source.copy();
        swapPixels(swapped);
        image = &swapped;
    }
    // The pixmap is reused while the size stays the same, so a change of content alone costs only
    // the upload.
    if (pixmap_ == XCB_NONE || pixmapSize_ != image->size()) {
        const xcb_pixmap_t old = pixmap_;
        pixmap_ = xcb_generate_id(connection_);
        xcb_create_pixmap(connection_, 32, pixmap_, window_, clampSize(image->width()),
                          clampSize(image->height()));
        pixmapSize_ = image->size();
        // A graphics context fits drawables of the same root and depth, so the one made for the
        // first 32-bit pixmap serves its successors too.
        if (gc_ == XCB_NONE) {
            gc_ = xcb_generate_id(connection_);
            xcb_create_gc(connection_, gc_, pixmap_, 0, nullptr);
        }
        // The id goes at once, but the server keeps the old pixels while the window's background
        // still refers to them.
        if (old != XCB_NONE)
            xcb_free_pixmap(connection_, old);
    }
    // One request carries at most the server's maximum length: send the image in bands.
    const std::uint32_t rowBytes = std::uint32_t(image->bytesPerLine());
    // The limit is counted in units of 4 bytes. At 65535 units it is 262140 bytes, less 256 kept
    // for the request header; rows of 1200 bytes then give bands of 218, and an image 400 high
    // goes as 218 and 182 rows. At least one row keeps the loop moving.
    const std::uint64_t maximumBytes = std::uint64_t(xcb_get_maximum_request_length(connection_)) * 4;
    const int bandRows =
        int(std::max<std::uint64_t>(1, (maximumBytes > 256 ? maximumBytes - 256 : 0) / rowBytes));
    for (int top = 0; top < image->height(); top += bandRows) {
        const int rows = std::min(bandRows, image->height() - top);
        xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap_, gc_,
                      std::uint16_t(image->width()), std::uint16_t(rows), 0, std::int16_t(top), 0,
                      32, rowBytes * std::uint32_t(rows), image->constScanLine(top));
    }
    // Set again after each upload, even for the same pixmap: X leaves open whether the server
    // copied the background when it was set.
    const std::uint32_t background = pixmap_;
    xcb_change_window_attributes(connection_, window_, XCB_CW_BACK_PIXMAP, &background);
    // Repaint what is shown from the new background; an unmapped window paints it when mapped.
    xcb_clear_area(connection_, 0, window_, 0, 0, 0, 0);
}

void BackdropWindow::mapBelow(xcb_window_t sibling, const QRect& geometry) {
    if (window_ == XCB_WINDOW_NONE)
        return;
    // Restacked every time: the menu may have been raised above whatever lay on it.
    const std::uint32_t values[] = {
        std::uint32_t(clamp16(geometry.x())), std::uint32_t(clamp16(geometry.y())),
        clampSize(geometry.width()), clampSize(geometry.height()), sibling, XCB_STACK_MODE_BELOW};
    // The values follow the mask bits in ascending order. The sibling must share our parent, the
    // root, or the server rejects the whole request, move included. Configuring before the map
    // lets the window appear in its place.
    xcb_configure_window(connection_, window_,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_SIBLING |
                             XCB_CONFIG_WINDOW_STACK_MODE,
                         values);
    if (!mapped_) {
        xcb_map_window(connection_, window_);
        // Painted once more after the map: a compositing manager that takes up the window
        // when it sees it mapped may have missed the damage of the map's own painting.
        xcb_clear_area(connection_, 0, window_, 0, 0, 0, 0);
        mapped_ = true;
    }
}

void BackdropWindow::unmap() {
    if (window_ == XCB_WINDOW_NONE || !mapped_)
        return;
    // The pixmap stays as the background, so the next map paints the last image without a new
    // upload.
    xcb_unmap_window(connection_, window_);
    mapped_ = false;
}

void BackdropWindow::setBlurRegion(const std::vector<QRect>& rectangles) {
    if (window_ == XCB_WINDOW_NONE)
        return;
    const xcb_atom_t property = internAtom(connection_, blurRegionProperty);
    // The property is removed rather than written empty, since a property of no length would still
    // be present. The flag spares a request when none was set.
    if (rectangles.empty()) {
        if (hasBlurRegion_)
            xcb_delete_property(connection_, window_, property);
        hasBlurRegion_ = false;
        return;
    }
    // Four numbers a rectangle, in pixels of the window: (8, 0, 284, 1) is one row inset by 8. The
    // count sent below is in 32-bit items, so three rectangles make 12.
    std::vector<std::uint32_t> values;
    values.reserve(rectangles.size() * 4);
    for (const QRect& rect : rectangles) {
        values.push_back(std::uint32_t(rect.x()));
        values.push_back(std::uint32_t(rect.y()));
        values.push_back(std::uint32_t(rect.width()));
        values.push_back(std::uint32_t(rect.height()));
    }
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, property, XCB_ATOM_CARDINAL,
                        32, std::uint32_t(values.size()), values.data());
    hasBlurRegion_ = true;
}

void BackdropWindow::flush() {
    if (connection_)
        xcb_flush(connection_);
}

// Must come before destruction when the connection has been closed: with connection_ null, destroy
// returns before it touches the dead pointer.
void BackdropWindow::abandon() {
    connection_ = nullptr;
    window_ = XCB_WINDOW_NONE;
    colormap_ = XCB_NONE;
    pixmap_ = XCB_NONE;
    gc_ = XCB_NONE;
}

void BackdropWindow::destroy() {
    if (!connection_)
        return;
    if (window_ != XCB_WINDOW_NONE)
        xcb_destroy_window(connection_, window_);
    if (pixmap_ != XCB_NONE)
        xcb_free_pixmap(connection_, pixmap_);
    if (gc_ != XCB_NONE)
        xcb_free_gc(connection_, gc_);
    if (colormap_ != XCB_NONE)
        xcb_free_colormap(connection_, colormap_);
    // Without this the requests could sit in xcb's buffer and the window stay on screen until
    // something else is sent. The ids are then cleared, so a second call does nothing.
    xcb_flush(connection_);
    abandon();
}

} // namespace sorvani::platform::acrylic
