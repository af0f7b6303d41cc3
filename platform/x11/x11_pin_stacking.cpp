#include "platform/x11/x11_pin_stacking.h"

#include "platform/x11/x11_reply.h"
#include "platform/x11/x11_windows.h"

#include <QHash>

namespace sorvani::platform::x11 {
namespace {

constexpr const char* displayOwnerProperty = "SorvaniPinDisplayOwner";

std::vector<xcb_window_t> childrenOf(xcb_connection_t* connection, xcb_window_t window) {
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    if (!tree)
        return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(tree.get()));
}

xcb_window_t topLevelOf(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window) {
    for (int depth = 0; depth < 16 && window != XCB_WINDOW_NONE; ++depth) {
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
        if (!tree)
            return XCB_WINDOW_NONE;
        if (tree->parent == root)
            return window;
        window = tree->parent;
    }
    return XCB_WINDOW_NONE;
}

} // namespace

bool pinDisplayHost(xcb_connection_t* connection, xcb_window_t window) {
    if (!connection)
        return false;
    Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, window), nullptr));
    return attributes && attributes->override_redirect &&
           windowProperty(connection, window, displayOwnerProperty) != XCB_WINDOW_NONE;
}

std::optional<std::vector<xcb_window_t>>
stackingWithPinHosts(xcb_connection_t* connection, xcb_window_t root, bool* managed) {
    auto clients = topLevelsFrontToBack(connection, root, managed);
    if (!clients || !managed || !*managed)
        return clients;
    QHash<xcb_window_t, xcb_window_t> clientOfTop;
    for (const xcb_window_t client : *clients) {
        const xcb_window_t top = topLevelOf(connection, root, client);
        if (top != XCB_WINDOW_NONE)
            clientOfTop.insert(top, client);
    }
    const std::vector<xcb_window_t> children = childrenOf(connection, root);
    std::vector<xcb_window_t> result;
    result.reserve(clients->size() + 4);
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
        if (const auto found = clientOfTop.constFind(*child); found != clientOfTop.cend())
            result.push_back(found.value());
        else if (pinDisplayHost(connection, *child))
            result.push_back(*child);
    }
    return result;
}

bool stackPinHostAbove(xcb_connection_t* connection, xcb_window_t host, xcb_window_t owner,
                       QString* error) {
    if (!requireConnection(connection, error))
        return false;
    const QString step = QStringLiteral("Keep pin host above its window");
    const xcb_window_t top = topLevelOf(connection, rootWindow(), owner);
    if (top == XCB_WINDOW_NONE) {
        if (error)
            *error = errorText(step, std::uint8_t(XCB_WINDOW));
        return false;
    }
    const std::uint32_t values[] = {top, XCB_STACK_MODE_ABOVE};
    return checkRequest(connection,
                        xcb_configure_window_checked(connection, host,
                                                     XCB_CONFIG_WINDOW_SIBLING |
                                                         XCB_CONFIG_WINDOW_STACK_MODE,
                                                     values),
                        step, error);
}

} // namespace sorvani::platform::x11
