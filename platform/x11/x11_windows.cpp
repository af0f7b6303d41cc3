#include "platform/x11/x11_windows.h"

#include "platform/x11/x11_reply.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace sorvani::platform::x11 {
namespace {

std::vector<std::uint32_t> items32(const xcb_get_property_reply_t* reply, xcb_atom_t type) {
    if (!reply || reply->type != type || reply->format != 32)
        return {};
    const int length = xcb_get_property_value_length(reply);
    std::vector<std::uint32_t> items(std::size_t(std::max(0, length)) / 4);
    if (!items.empty())
        std::memcpy(items.data(), xcb_get_property_value(reply), items.size() * 4);
    return items;
}

xcb_get_property_cookie_t askProperty(xcb_connection_t* connection, xcb_window_t window,
                                      xcb_atom_t property, xcb_atom_t type) {
    return xcb_get_property(connection, 0, window, property, type, 0, 64);
}

} // namespace

std::vector<WindowInfo> windowInfos(xcb_connection_t* connection, xcb_window_t root,
                                    const std::vector<xcb_window_t>& windows) {
    std::vector<WindowInfo> result(windows.size());
    if (!connection)
        return result;
    const std::vector<xcb_atom_t> names =
        atoms(connection, {"_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_FRAME_EXTENTS", "WM_STATE",
                           captureExcludedProperty});
    struct Cookies {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t position;
        xcb_get_property_cookie_t types, states, frame, wmState, excluded;
    };
    // Every request goes out before the first reply is read: one round trip for the lot.
    std::vector<Cookies> cookies(windows.size());
    for (std::size_t index = 0; index < windows.size(); ++index) {
        const xcb_window_t window = windows[index];
        Cookies& c = cookies[index];
        c.attributes = xcb_get_window_attributes(connection, window);
        c.geometry = xcb_get_geometry(connection, window);
        c.position = xcb_translate_coordinates(connection, window, root, 0, 0);
        c.types = askProperty(connection, window, names[0], XCB_ATOM_ATOM);
        c.states = askProperty(connection, window, names[1], XCB_ATOM_ATOM);
        c.frame = askProperty(connection, window, names[2], XCB_ATOM_CARDINAL);
        c.wmState = askProperty(connection, window, names[3], names[3]);
        c.excluded = askProperty(connection, window, names[4], XCB_ATOM_CARDINAL);
    }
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
        if (!attributes || !geometry || !position)
            continue; // gone meanwhile
        info.exists = true;
        info.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        info.overrideRedirect = attributes->override_redirect != 0;
        info.geometry = QRect(position->dst_x, position->dst_y, geometry->width, geometry->height);
        info.types = items32(types.get(), XCB_ATOM_ATOM);
        info.states = items32(states.get(), XCB_ATOM_ATOM);
        const std::vector<std::uint32_t> extents = items32(frame.get(), XCB_ATOM_CARDINAL);
        if (extents.size() >= 4)
            info.frame =
                QMargins(int(extents[0]), int(extents[2]), int(extents[1]), int(extents[3]));
        const std::vector<std::uint32_t> state = items32(wmState.get(), names[3]);
        info.iconic = !state.empty() && state.front() == 3; // IconicState
        const std::vector<std::uint32_t> mark = items32(excluded.get(), XCB_ATOM_CARDINAL);
        info.captureExcluded = !mark.empty() && mark.front() != 0;
    }
    return result;
}

bool windowManagerStacks(xcb_connection_t* connection, xcb_window_t root) {
    return clientListStacking(connection, root).has_value();
}

std::optional<std::vector<xcb_window_t>> topLevelsFrontToBack(xcb_connection_t* connection,
                                                              xcb_window_t root, bool* managed) {
    if (managed)
        *managed = false;
    if (!connection)
        return std::nullopt;
    if (auto stacking = clientListStacking(connection, root)) {
        if (managed)
            *managed = true;
        std::reverse(stacking->begin(), stacking->end());
        return stacking;
    }
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (!tree)
        return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    // The server lists children bottom-most first.
    return std::vector<xcb_window_t>(std::make_reverse_iterator(children + count),
                                     std::make_reverse_iterator(children));
}

bool requestRestack(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window,
                    xcb_window_t sibling, bool above, bool managed, QString* error) {
    const QString step = QStringLiteral("Restore window stacking");
    if (!connection) {
        if (error)
            *error = unavailableText();
        return false;
    }
    if (managed) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom(connection, "_NET_RESTACK_WINDOW");
        // Source 2: a pager's request, which managers carry out without focus-stealing rules.
        message.data.data32[0] = 2;
        message.data.data32[1] = sibling;
        message.data.data32[2] =
            sibling == XCB_WINDOW_NONE ? XCB_STACK_MODE_ABOVE : XCB_STACK_MODE_BELOW;
        const bool sent =
            checkRequest(connection,
                         xcb_send_event_checked(connection, 0, root,
                                                XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT |
                                                    XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                                reinterpret_cast<const char*>(&message)),
                         step, error);
        return sent;
    }
    if (sibling == XCB_WINDOW_NONE) {
        const std::uint32_t mode = XCB_STACK_MODE_ABOVE;
        return checkRequest(
            connection,
            xcb_configure_window_checked(connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &mode),
            step, error);
    }
    const std::uint32_t values[] = {sibling, above ? XCB_STACK_MODE_ABOVE : XCB_STACK_MODE_BELOW};
    return checkRequest(
        connection,
        xcb_configure_window_checked(
            connection, window, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values),
        step, error);
}

xcb_window_t windowProperty(xcb_connection_t* connection, xcb_window_t window, const char* name) {
    if (!connection || window == XCB_WINDOW_NONE)
        return XCB_WINDOW_NONE;
    const auto list = readList32(connection, window, atom(connection, name), XCB_ATOM_WINDOW);
    return list && !list->empty() ? list->front() : xcb_window_t(XCB_WINDOW_NONE);
}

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

bool removeWindowProperty(xcb_connection_t* connection, xcb_window_t window, const char* name,
                          QString* error) {
    if (!requireAvailable(error) || !connection)
        return false;
    return checkRequest(connection,
                        xcb_delete_property_checked(connection, window, atom(connection, name)),
                        QStringLiteral("Remove window property"), error);
}

bool markCaptureExcluded(xcb_connection_t* connection, xcb_window_t window, QString* error) {
    if (!connection) {
        if (error)
            *error = unavailableText();
        return false;
    }
    const std::uint32_t excluded = 1;
    return checkRequest(connection,
                        xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, window,
                                                    atom(connection, captureExcludedProperty),
                                                    XCB_ATOM_CARDINAL, 32, 1, &excluded),
                        QStringLiteral("Exclude control window from capture"), error);
}

bool fullyTransparent(xcb_connection_t* connection, xcb_window_t window) {
    if (!connection)
        return false;
    const auto opacity = readList32(connection, window, atom(connection, "_NET_WM_WINDOW_OPACITY"),
                                    XCB_ATOM_CARDINAL);
    return opacity && !opacity->empty() && opacity->front() == 0;
}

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
