/*
 * Answers whether a compositing manager runs, reads and replaces input shapes, asks for window
 * depths and fills rectangles, as free functions over a caller's xcb connection. The compositor
 * answer comes two ways: a direct query of the selection owner, or a static watch on a private
 * connection that starts with that same query and then lives on notifications. Depth questions are
 * split into a sending and a receiving half joined by the request's sequence number, and the
 * blocking form chains the two. Rectangles are narrowed to the protocol's 16-bit fields before
 * they are sent.
 */
#include "platform/x11/x11_shape.h"

#include "platform/x11/x11_reply.h"

#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include <QtGlobal>

#include <limits>

namespace sorvani::platform::x11 {

namespace {

// Walks the setup data the connection already holds, so no request is sent. A root that belongs to
// no screen gives -1, which both callers treat as failure.
int screenNumberOfRoot(xcb_connection_t* connection, xcb_window_t root) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int index = 0; it.rem; ++index, xcb_screen_next(&it)) {
        if (it.data->root == root)
            return index;
    }
    return -1;
}

bool shapeExtensionPresent(xcb_connection_t* connection) {
    // The first query of an extension waits for the server, later ones come from xcb's cache. The
    // reply belongs to that cache and must not be freed, hence no Reply around it.
    const xcb_query_extension_reply_t* extension =
        xcb_get_extension_data(connection, &xcb_shape_id);
    return extension && extension->present;
}

// Rectangle positions are signed 16-bit on the wire, and a bare cast would wrap: 40000 would turn
// into -25536, while here it becomes 32767.
std::int16_t clamp16(int value) {
    return std::int16_t(qBound(int(std::numeric_limits<std::int16_t>::min()), value,
                               int(std::numeric_limits<std::int16_t>::max())));
}

// Sizes are unsigned 16-bit: 70000 becomes 65535 instead of wrapping to 4464, and a negative size
// becomes 0.
std::uint16_t clampU16(int value) {
    return std::uint16_t(qBound(0, value, int(std::numeric_limits<std::uint16_t>::max())));
}

QByteArray compositorSelectionName(int screen) {
    return "_NET_WM_CM_S" + QByteArray::number(screen);
}

// What compositingManagerWatched keeps between calls. An empty connection with `tried` set means
// that the start failed.
struct CompositorWatch {
    PrivateConnection connection;
    // The server assigns extension event numbers at run time, so the base is stored and compared
    // with incoming events.
    std::uint8_t firstEvent = 0;
    bool running = false;
    bool tried = false;
};

// Selection notifications first, then the owner: a change after the read is never missed.
bool startWatching(CompositorWatch& watch) {
    // Set before anything can fail, so that a failed start is not repeated on every call.
    watch.tried = true;
    watch.connection = openPrivateConnection();
    xcb_connection_t* c = watch.connection.get();
    // A missing connection also gives -1, so the one test below covers it and stops before `c` is
    // used.
    const int screen = c ? screenNumberOfRoot(c, watch.connection.root) : -1;
    if (screen < 0 ||
        !watchSelectionOwner(c, watch.connection.root,
                             atom(c, compositorSelectionName(screen).constData()),
                             &watch.firstEvent, QStringLiteral("Watch the compositing manager"))) {
        watch.connection = {};
        return false;
    }
    watch.running = compositingManagerRunning(c, watch.connection.root);
    return true;
}

} // namespace

bool compositingManagerWatched() {
    static CompositorWatch watch;
    if (!watch.tried && !startWatching(watch))
        return false;
    xcb_connection_t* c = watch.connection.get();
    // An xcb connection never recovers from an error, so the last known answer is dropped in
    // favour of false.
    if (!c || xcb_connection_has_error(c))
        return false;
    // Empties the queue without blocking. Each matching event overwrites `running`, so the newest
    // one decides.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
        Reply<xcb_generic_event_t> event(raw);
        // The top bit only marks events sent by another client with SendEvent, so it is masked off
        // before the comparison.
        if ((event->response_type & 0x7F) != watch.firstEvent + XCB_XFIXES_SELECTION_NOTIFY)
            continue;
        const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(raw);
        // The other two watched subtypes report that the owner's window or client has gone, and a
        // set-owner event naming no window is a release as well.
        watch.running = notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
                        notify->owner != XCB_WINDOW_NONE;
    }
    return watch.running;
}

// Every failure on the way answers false, so false also covers a question that could not be asked.
bool compositingManagerRunning(xcb_connection_t* connection, xcb_window_t root) {
    if (!connection || root == XCB_WINDOW_NONE)
        return false;
    const int screen = screenNumberOfRoot(connection, root);
    if (screen < 0)
        return false;
    const xcb_atom_t selection = atom(connection, compositorSelectionName(screen).constData());
    if (selection == XCB_ATOM_NONE)
        return false;
    Reply<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr));
    return reply && reply->owner != XCB_WINDOW_NONE;
}

bool setInputShape(xcb_connection_t* connection, xcb_window_t window,
                   const std::vector<QRect>& rectangles, QString* error) {
    const QString step = QStringLiteral("Set window input shape");
    if (!requireConnection(connection, error))
        return false;
    if (!shapeExtensionPresent(connection)) {
        if (error)
            *error = step + QStringLiteral(": the X server has no SHAPE extension");
        return false;
    }
    std::vector<xcb_rectangle_t> list;
    list.reserve(rectangles.size());
    // Empty rectangles are skipped; if none remain, the request still goes out with a count of 0
    // and empties the input region.
    for (const QRect& rect : rectangles) {
        if (rect.isEmpty())
            continue;
        list.push_back({clamp16(rect.x()), clamp16(rect.y()), clampU16(rect.width()),
                        clampU16(rect.height())});
    }
    // SET replaces the old region instead of adding to it. UNSORTED makes no promise about the
    // order of the rectangles, so callers may pass them in any order.
    const xcb_void_cookie_t cookie = xcb_shape_rectangles_checked(
        connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0,
        std::uint32_t(list.size()), list.data());
    return checkRequest(connection, cookie, step, error);
}

// An empty vector is a valid answer, a window that takes no pointer input, and differs from
// nullopt, which means the question failed.
std::optional<std::vector<QRect>> inputShape(xcb_connection_t* connection, xcb_window_t window) {
    if (!connection || !shapeExtensionPresent(connection))
        return std::nullopt;
    Reply<xcb_shape_get_rectangles_reply_t> reply(xcb_shape_get_rectangles_reply(
        connection, xcb_shape_get_rectangles(connection, window, XCB_SHAPE_SK_INPUT), nullptr));
    if (!reply)
        return std::nullopt;
    std::vector<QRect> result;
    // Points into the reply's own memory, so the rectangles are copied out while `reply` is alive.
    const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(reply.get());
    const int count = xcb_shape_get_rectangles_rectangles_length(reply.get());
    for (int i = 0; i < count; ++i)
        result.emplace_back(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
    return result;
}

unsigned int askDepth(xcb_connection_t* connection, xcb_window_t window) {
    if (!connection || window == XCB_WINDOW_NONE)
        return 0;
    const xcb_get_geometry_cookie_t cookie = xcb_get_geometry(connection, window);
    // Without the flush the request could sit in xcb's output buffer, and the server would not
    // start on it until something else was sent.
    xcb_flush(connection);
    return cookie.sequence;
}

// Waits if the answer has not arrived yet. Taking the reply removes it from the queue, so a
// request can be redeemed once; 0, which askDepth returns when it asked nothing, gives 0 back.
std::uint8_t askedDepth(xcb_connection_t* connection, unsigned int request) {
    if (!connection || request == 0)
        return 0;
    Reply<xcb_get_geometry_reply_t> reply(
        xcb_get_geometry_reply(connection, xcb_get_geometry_cookie_t{request}, nullptr));
    return reply ? reply->depth : 0;
}

std::uint8_t windowDepth(xcb_connection_t* connection, xcb_window_t window) {
    return askedDepth(connection, askDepth(connection, window));
}

void forgetDepth(xcb_connection_t* connection, unsigned int request) {
    // Works whether the reply has already arrived or is still to come; xcb drops it in both cases.
    if (connection && request != 0)
        xcb_discard_reply(connection, request);
}

// For the colour 0x336699 the pixel is 0xFF336699 at depth 32 and 0x00336699 at depth 24.
bool fillRectangles(xcb_connection_t* connection, xcb_window_t window, std::uint8_t depth,
                    const std::vector<QRect>& rectangles, std::uint32_t rgb) {
    if (!connection || (depth != 24 && depth != 32))
        return false;
    std::vector<xcb_rectangle_t> list;
    list.reserve(rectangles.size());
    for (const QRect& rect : rectangles) {
        if (!rect.isEmpty())
            list.push_back({clamp16(rect.x()), clamp16(rect.y()), clampU16(rect.width()),
                            clampU16(rect.height())});
    }
    if (list.empty())
        return true;
    // Both depths are true colour with 8 bits a channel here; a 32-bit window keeps alpha on top.
    const std::uint32_t pixel = (rgb & 0xFFFFFFu) | (depth == 32 ? 0xFF000000u : 0u);
    const xcb_gcontext_t gc = xcb_generate_id(connection);
    // The values must follow the mask bits from low to high: foreground first, then graphics
    // exposures.
    const std::uint32_t values[] = {pixel, 0};
    xcb_create_gc(connection, gc, window, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    xcb_poly_fill_rectangle(connection, window, gc, std::uint32_t(list.size()), list.data());
    // The server handles requests in order, so the context is freed only after the fill has used
    // it.
    xcb_free_gc(connection, gc);
    xcb_flush(connection);
    return true;
}

} // namespace sorvani::platform::x11
