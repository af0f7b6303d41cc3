/*
 * Reads the facts and the stacking order of top-level windows, asks for changes to that order, and
 * reads and writes a few window properties. Stacking has two sources: the list a window manager
 * publishes, or, where there is none, the root's children; both are turned front to back. Changes
 * likewise go either as a message to the manager or as a direct configure request.
 * StackingListWatch waits on a private connection for the published list to change, which tells a
 * caller that the order has moved. Bulk work sends its requests before collecting any answer, so
 * it costs few round trips.
 */
#include "platform/x11/x11_windows.h"

#include "platform/x11/x11_reply.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace sorvani::platform::x11 {
namespace {

// Asks for at most 64 units of 32 bits, 256 bytes, so a longer list arrives cut off. The 0 after
// the connection keeps the property in place after the read.
xcb_get_property_cookie_t askProperty(xcb_connection_t* connection, xcb_window_t window,
                                      xcb_atom_t property, xcb_atom_t type) {
    return xcb_get_property(connection, 0, window, property, type, 0, 64);
}

} // namespace

// A missing reply, another type or another format all give an empty vector, so callers only need
// to test for emptiness.
std::vector<std::uint32_t> items32(const xcb_get_property_reply_t* reply, xcb_atom_t type) {
    if (!reply || reply->type != type || reply->format != 32)
        return {};
    // The length is in bytes for every format: 12 bytes make 3 items.
    const int length = xcb_get_property_value_length(reply);
    std::vector<std::uint32_t> items(std::size_t(std::max(0, length)) / 4);
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!items.empty())
        std::memcpy(items.data(), xcb_get_property_value(reply), items.size() * 4);
    return items;
}

// The result has one entry for each window, in the same order. A window that has gone keeps its
// entry, with `exists` left unset.
std::vector<WindowInfo> windowInfos(xcb_connection_t* connection, xcb_window_t root,
                                    const std::vector<xcb_window_t>& windows,
                                    const std::vector<ExtraProperty>& extra) {
    std::vector<WindowInfo> result(windows.size());
    if (!connection)
        return result;
    // The replies below use these atoms by index, so the order of the names here matters.
    const std::vector<xcb_atom_t> names =
        atoms(connection, {"_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_FRAME_EXTENTS", "WM_STATE",
                           captureExcludedProperty});
    // The pending requests of one window. Each cookie must be redeemed later, or its reply would
    // stay queued in xcb.
    struct Cookies {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t position;
        xcb_get_property_cookie_t types, states, frame, wmState, excluded, transient;
        std::vector<xcb_get_property_cookie_t> extra;
    };
    // Every request goes out before the first reply is read: one round trip for the lot.
    std::vector<Cookies> cookies(windows.size());
    for (std::size_t index = 0; index < windows.size(); ++index) {
        const xcb_window_t window = windows[index];
        Cookies& c = cookies[index];
        c.attributes = xcb_get_window_attributes(connection, window);
        c.geometry = xcb_get_geometry(connection, window);
        // Geometry alone is relative to the parent, which may be a manager's frame, so the
        // window's origin is translated into root coordinates.
        c.position = xcb_translate_coordinates(connection, window, root, 0, 0);
        c.types = askProperty(connection, window, names[0], XCB_ATOM_ATOM);
        c.states = askProperty(connection, window, names[1], XCB_ATOM_ATOM);
        c.frame = askProperty(connection, window, names[2], XCB_ATOM_CARDINAL);
        // WM_STATE is both the name and the type of this property.
        c.wmState = askProperty(connection, window, names[3], names[3]);
        c.excluded = askProperty(connection, window, names[4], XCB_ATOM_CARDINAL);
        c.transient = askProperty(connection, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
        // One 32-bit unit is enough, since only the first item of each extra property is kept.
        for (const ExtraProperty& property : extra)
            c.extra.push_back(
                xcb_get_property(connection, 0, window, property.name, property.type, 0, 1));
    }
    // All replies of a window are fetched before the test that may skip it; an earlier `continue`
    // would leave some of them unclaimed.
    for (std::size_t index = 0; index < windows.size(); ++index) {
        WindowInfo& info = result[index];
        Cookies& c = cookies[index];
        info.window = windows[index];
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection, c.attributes, nullptr));
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(connection, c.geometry, nullptr));
        Reply<xcb_translate_coordinates_reply_t> position(
            xcb_translate_coordinates_reply(connection, c.position, nullptr));
        Reply<xcb_get_property_reply_t> types(xcb_get_property_reply(connection, c.types, nullptr));
        Reply<xcb_get_property_reply_t> states(
            xcb_get_property_reply(connection, c.states, nullptr));
        Reply<xcb_get_property_reply_t> frame(xcb_get_property_reply(connection, c.frame, nullptr));
        Reply<xcb_get_property_reply_t> wmState(
            xcb_get_property_reply(connection, c.wmState, nullptr));
        Reply<xcb_get_property_reply_t> excluded(
            xcb_get_property_reply(connection, c.excluded, nullptr));
        Reply<xcb_get_property_reply_t> transient(
            xcb_get_property_reply(connection, c.transient, nullptr));
        info.extra.resize(extra.size());
        for (std::size_t at = 0; at < extra.size(); ++at) {
            Reply<xcb_get_property_reply_t> value(
                xcb_get_property_reply(connection, c.extra[at], nullptr));
            const std::vector<std::uint32_t> items = items32(value.get(), extra[at].type);
            // Without a value of the expected type the entry keeps its default, so `info.extra`
            // still lines up with `extra`.
            if (!items.empty())
                info.extra[at] = items.front();
        }
        // These three requests fail once the window is destroyed, whereas a missing property is
        // normal and does not count against it.
        if (!attributes || !geometry || !position)
            continue; // gone meanwhile
        info.exists = true;
        info.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        info.overrideRedirect = attributes->override_redirect != 0;
        // The position comes from the translation, the size from the geometry reply.
        info.geometry = QRect(position->dst_x, position->dst_y, geometry->width, geometry->height);
        info.types = items32(types.get(), XCB_ATOM_ATOM);
        info.states = items32(states.get(), XCB_ATOM_ATOM);
        const std::vector<std::uint32_t> extents = items32(frame.get(), XCB_ATOM_CARDINAL);
        // The property lists left, right, top, bottom, while QMargins takes left, top, right,
        // bottom: 1, 2, 30, 4 becomes QMargins(1, 30, 2, 4).
        if (extents.size() >= 4)
            info.frame =
                QMargins(int(extents[0]), int(extents[2]), int(extents[1]), int(extents[3]));
        const std::vector<std::uint32_t> state = items32(wmState.get(), names[3]);
        info.iconic = !state.empty() && state.front() == 3; // IconicState
        const std::vector<std::uint32_t> mark = items32(excluded.get(), XCB_ATOM_CARDINAL);
        info.captureExcluded = !mark.empty() && mark.front() != 0;
        const std::vector<std::uint32_t> owner = items32(transient.get(), XCB_ATOM_WINDOW);
        // A window without the hint gets None, not an error.
        info.transientFor = owner.empty() ? xcb_window_t(XCB_WINDOW_NONE) : owner.front();
    }
    return result;
}

// Makes one attempt for the whole process; after a failure every later call returns null at once.
StackingListWatch* StackingListWatch::instance() {
    static std::unique_ptr<StackingListWatch> watch;
    static bool tried = false;
    if (tried)
        return watch.get();
    tried = true;
    // Held in a local until every check has passed, so an early return closes it and leaves
    // `watch` empty.
    PrivateConnection connection = openPrivateConnection();
    if (!connection)
        return nullptr;
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    if (!checkRequest(connection.get(),
                      xcb_change_window_attributes_checked(connection.get(), connection.root,
                                                           XCB_CW_EVENT_MASK, &mask),
                      QStringLiteral("Watch the window stacking")))
        return nullptr;
    watch.reset(new StackingListWatch);
    watch->list = atom(connection.get(), "_NET_CLIENT_LIST_STACKING");
    watch->connection = std::move(connection);
    return watch.get();
}

// Takes in what has arrived without asking the server; true when the list changed.
bool StackingListWatch::takeChanges() {
    // Goes on after the first match to empty the queue, so several changes are reported as one.
    bool changed = false;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection.get())) {
        Reply<xcb_generic_event_t> event(raw);
        if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY)
            continue;
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(raw);
        if (notify->window == connection.root && notify->atom == list)
            changed = true;
    }
    return changed;
}

// Throws away the changes that have already arrived, so a later wait does not return at once for
// an old one.
void StackingListWatch::drain() {
    takeChanges();
}

// The queue is looked at before the clock, so a change that has already arrived gives true even
// when the deadline has passed. False means time ran out or the connection failed.
bool StackingListWatch::wait(std::chrono::steady_clock::time_point deadline) {
    xcb_connection_t* c = connection.get();
    for (;;) {
        if (takeChanges())
            return true;
        if (xcb_connection_has_error(c))
            return false;
        // Worked out anew each round, so unrelated events that end the poll do not extend the
        // wait. The cast rounds down: with less than a millisecond left, the result is 0 and the
        // wait ends.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // poll watches only the socket, which is enough because takeChanges has just emptied xcb's
        // own queue.
        pollfd descriptor{xcb_get_file_descriptor(c), POLLIN, 0};
        // The cap of 2^30 ms, about 12 days, keeps the value within int; a longer wait simply
        // polls again. An interrupting signal starts another round too.
        if (::poll(&descriptor, 1, int(std::min<long long>(left.count(), 1 << 30))) < 0 &&
            errno != EINTR)
            return false;
    }
}

// Only the presence of the published list counts, not what it holds.
bool windowManagerStacks(xcb_connection_t* connection, xcb_window_t root) {
    return clientListStacking(connection, root).has_value();
}

std::optional<std::vector<xcb_window_t>> topLevelsFrontToBack(xcb_connection_t* connection,
                                                              xcb_window_t root, bool* managed) {
    // Cleared first, so the flag holds a valid answer on every return path, failures included.
    if (managed)
        *managed = false;
    if (!connection)
        return std::nullopt;
    if (auto stacking = clientListStacking(connection, root)) {
        if (managed)
            *managed = true;
        // The manager publishes the list bottom-most first.
        std::reverse(stacking->begin(), stacking->end());
        return stacking;
    }
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (!tree)
        return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    // The end pointer becomes the reverse start, so the copy made here begins with the top-most
    // child; it has to be a copy because `children` points into the reply.
    const int count = xcb_query_tree_children_length(tree.get());
    // The server lists children bottom-most first.
    return std::vector<xcb_window_t>(std::make_reverse_iterator(children + count),
                                     std::make_reverse_iterator(children));
}

namespace {

// Builds the request a window manager listens for. A successful check of the cookie says only that
// the server accepted the event, not that the manager acted on it.
xcb_void_cookie_t sendRestackMessage(xcb_connection_t* connection, xcb_window_t root,
                                     xcb_window_t window, xcb_window_t sibling) {
    // Zeroed as a whole, so the data fields not set below go out as 0.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom(connection, "_NET_RESTACK_WINDOW");
    // Source 2: a pager's request, which managers carry out without focus-stealing rules.
    message.data.data32[0] = 2;
    // With a sibling the window is to go directly below it; with None it is to go above all
    // others.
    message.data.data32[1] = sibling;
    message.data.data32[2] =
        sibling == XCB_WINDOW_NONE ? XCB_STACK_MODE_ABOVE : XCB_STACK_MODE_BELOW;
    // The message names the window but is sent to the root, where these two masks deliver it to
    // the manager.
    return xcb_send_event_checked(connection, 0, root,
                                  XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT |
                                      XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                  reinterpret_cast<const char*>(&message));
}

} // namespace

// The raises are sent in list order, so for A, B the request for B comes last and, if the manager
// follows them in turn, B ends above A.
bool requestRaises(xcb_connection_t* connection, xcb_window_t root,
                   const std::vector<xcb_window_t>& windows, QString* error) {
    const QString step = QStringLiteral("Restore window stacking");
    if (!requireConnection(connection, error))
        return false;
    std::vector<xcb_void_cookie_t> cookies;
    cookies.reserve(windows.size());
    for (const xcb_window_t window : windows)
        cookies.push_back(sendRestackMessage(connection, root, window, XCB_WINDOW_NONE));
    // One round trip answers them all; every cookie is still checked, so none leaks its error.
    bool ok = true;
    // Only the first failure writes to `error`; later ones are still collected but passed a null
    // pointer, so they do not overwrite it.
    for (const xcb_void_cookie_t cookie : cookies) {
        if (!checkRequest(connection, cookie, step, ok ? error : nullptr))
            ok = false;
    }
    return ok;
}

bool requestRestack(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window,
                    xcb_window_t sibling, bool above, bool managed, QString* error) {
    const QString step = QStringLiteral("Restore window stacking");
    if (!requireConnection(connection, error))
        return false;
    // A manager keeps its own idea of the order, so it is asked by message instead of having its
    // windows configured directly.
    if (managed)
        return checkRequest(connection, sendRestackMessage(connection, root, window, sibling), step,
                            error);
    // A stack mode without a sibling applies to all siblings, so this puts the window at the top.
    if (sibling == XCB_WINDOW_NONE) {
        const std::uint32_t mode = XCB_STACK_MODE_ABOVE;
        return checkRequest(
            connection,
            xcb_configure_window_checked(connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &mode),
            step, error);
    }
    // Values follow the mask bits from low to high: the sibling before the stack mode.
    const std::uint32_t values[] = {sibling, above ? XCB_STACK_MODE_ABOVE : XCB_STACK_MODE_BELOW};
    return checkRequest(
        connection,
        xcb_configure_window_checked(
            connection, window, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values),
        step, error);
}

// Sends the requests in list order and returns without waiting, so there is no result to report.
void sendRestackRequests(xcb_connection_t* connection, xcb_window_t root,
                         const std::vector<RestackRequest>& requests) {
    if (!connection)
        return;
    for (const RestackRequest& request : requests) {
        xcb_void_cookie_t cookie{};
        // The direct form needs a true sibling, a window with the same parent; the server refuses
        // the request otherwise.
        if (request.configure) {
            const std::uint32_t values[] = {request.sibling, request.above
                                                                 ? XCB_STACK_MODE_ABOVE
                                                                 : XCB_STACK_MODE_BELOW};
            cookie = xcb_configure_window_checked(
                connection, request.window,
                XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
        } else {
            cookie = sendRestackMessage(connection, root, request.window, request.sibling);
        }
        // Checked so a refusal never reaches Qt's event queue as an error, and dropped unread:
        // the order read later tells whether the request was carried out.
        xcb_discard_reply(connection, cookie.sequence);
    }
    // Nothing here waits for a reply, so without the flush the batch could stay in the output
    // buffer.
    xcb_flush(connection);
}

// None stands for a missing window as well as a missing connection, so the result of one lookup
// can be fed straight into the next.
xcb_window_t windowProperty(xcb_connection_t* connection, xcb_window_t window, const char* name) {
    if (!connection || window == XCB_WINDOW_NONE)
        return XCB_WINDOW_NONE;
    return readWindow(connection, window, atom(connection, name));
}

// Replaces any earlier value with a single item of type WINDOW, and waits for the server's
// verdict.
bool setWindowProperty(xcb_connection_t* connection, xcb_window_t window, const char* name,
                       xcb_window_t value, QString* error) {
    if (!requireAvailable(error) || !connection)
        return false;
    return checkRequest(connection,
                        xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, window,
                                                    atom(connection, name), XCB_ATOM_WINDOW, 32, 1,
                                                    &value),
                        QStringLiteral("Set window property"), error);
}

// Deleting a property the window does not have is no error in X, so removing it twice succeeds.
bool removeWindowProperty(xcb_connection_t* connection, xcb_window_t window, const char* name,
                          QString* error) {
    if (!requireAvailable(error) || !connection)
        return false;
    return checkRequest(connection,
                        xcb_delete_property_checked(connection, window, atom(connection, name)),
                        QStringLiteral("Remove window property"), error);
}

// Writes the mark that windowInfos reads back as `captureExcluded`, where any first item other
// than 0 counts.
bool markCaptureExcluded(xcb_connection_t* connection, xcb_window_t window, QString* error) {
    if (!requireConnection(connection, error))
        return false;
    const std::uint32_t excluded = 1;
    return checkRequest(connection,
                        xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, window,
                                                    atom(connection, captureExcludedProperty),
                                                    XCB_ATOM_CARDINAL, 32, 1, &excluded),
                        QStringLiteral("Exclude control window from capture"), error);
}

// A window without the opacity property counts as visible, and so does any value above 0, however
// faint.
bool fullyTransparent(xcb_connection_t* connection, xcb_window_t window) {
    if (!connection)
        return false;
    const auto opacity = readList32(connection, window, atom(connection, "_NET_WM_WINDOW_OPACITY"),
                                    XCB_ATOM_CARDINAL);
    return opacity && !opacity->empty() && opacity->front() == 0;
}

// Where a manager publishes the stacking list, its active window is the answer; otherwise the
// window holding the input focus stands in for it.
xcb_window_t foregroundWindow(xcb_connection_t* connection, xcb_window_t root) {
    if (!connection)
        return XCB_WINDOW_NONE;
    if (windowManagerStacks(connection, root))
        return activeWindow(connection, root);
    Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    // 0 is None and 1 is PointerRoot: no window holds the focus.
    if (!focus || focus->focus <= 1 || focus->focus == root)
        return XCB_WINDOW_NONE;
    return focus->focus;
}

} // namespace sorvani::platform::x11
