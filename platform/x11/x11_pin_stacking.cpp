/*
 * Works out the front-to-back window order with pin hosts in their places, and restacks a host
 * above its owner's window. The client list is read first; when a manager is present,
 * mergePinHosts walks the root's children in reverse, swapping a frame for its client and keeping
 * a child that passes the host test. The merge and the restacking both climb parent by parent to
 * the root's child, giving up after 16 levels. No window state is kept between calls, so the order
 * is only as fresh as the last set of replies.
 */
#include "platform/x11/x11_pin_stacking.h"

#include "platform/x11/x11_reply.h"
#include "platform/x11/x11_windows.h"

#include <QHash>
#include <QSet>

namespace sorvani::platform::x11 {
namespace {

constexpr const char* displayOwnerProperty = "SorvaniPinDisplayOwner";

std::vector<xcb_window_t> childrenOf(xcb_connection_t* connection, xcb_window_t window) {
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    if (!tree)
        return {};
    // The ids lie inside the reply's own memory, so they are copied into the vector before the
    // reply goes out of scope. The server lists them bottom-most first.
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(tree.get()));
}

} // namespace

xcb_window_t topLevelOf(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window) {
    // The root itself has no parent, so passing it in ends the loop with none. A client inside a
    // frame takes two queries: the client's parent is the frame, and the frame's parent is the
    // root.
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

bool pinDisplayHost(xcb_connection_t* connection, xcb_window_t window) {
    if (!connection)
        return false;
    Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, window), nullptr));
    return attributes && attributes->override_redirect &&
           windowProperty(connection, window, displayOwnerProperty) != XCB_WINDOW_NONE;
}

std::vector<xcb_window_t> mergePinHosts(xcb_connection_t* connection, xcb_window_t root,
                                        const std::vector<xcb_window_t>& clients,
                                        const std::vector<xcb_window_t>& children,
                                        xcb_atom_t ownerAtom,
                                        QHash<xcb_window_t, xcb_window_t>* frames,
                                        xcb_window_t skip) {
    // Each client's top-level, one batch of tree queries per level of nesting.
    QHash<xcb_window_t, xcb_window_t> clientOfTop;
    std::vector<std::pair<xcb_window_t, xcb_window_t>> walking; // client, window reached
    for (const xcb_window_t client : clients)
        walking.emplace_back(client, client);
    // All queries of a level are sent before the first reply is read, so a level costs one round
    // trip however many clients there are. Clients that reach the root's child leave the walk; the
    // others go on from their parent.
    for (int depth = 0; depth < 16 && !walking.empty(); ++depth) {
        std::vector<xcb_query_tree_cookie_t> cookies;
        cookies.reserve(walking.size());
        for (const auto& entry : walking)
            cookies.push_back(xcb_query_tree(connection, entry.second));
        std::vector<std::pair<xcb_window_t, xcb_window_t>> next;
        for (std::size_t index = 0; index < walking.size(); ++index) {
            Reply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(connection, cookies[index], nullptr));
            // A client whose window is already gone gets no reply and is dropped, without failing
            // the merge for the others.
            if (!tree)
                continue;
            // The key is the top-level and the value the client, because the final pass looks up
            // root children. If two clients share a top-level, the one inserted later stands for
            // both.
            if (tree->parent == root)
                clientOfTop.insert(walking[index].second, walking[index].first);
            else
                next.emplace_back(walking[index].first, tree->parent);
        }
        walking.swap(next);
    }
    if (frames) {
        for (auto found = clientOfTop.cbegin(); found != clientOfTop.cend(); ++found)
            frames->insert(found.value(), found.key());
    }
    // The other children of the root: only override-redirect ones naming an owner are hosts.
    struct Candidate {
        xcb_window_t window;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_property_cookie_t owner;
    };
    std::vector<Candidate> candidates;
    // Both requests for each candidate go out here and are read in the next loop, which again
    // keeps the waiting to one round trip.
    for (const xcb_window_t child : children) {
        if (!clientOfTop.contains(child) && child != skip)
            candidates.push_back({child, xcb_get_window_attributes(connection, child),
                                  xcb_get_property(connection, 0, child, ownerAtom,
                                                   XCB_ATOM_WINDOW, 0, 1)});
    }
    QSet<xcb_window_t> hosts;
    for (const Candidate& candidate : candidates) {
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection, candidate.attributes, nullptr));
        Reply<xcb_get_property_reply_t> owner(
            xcb_get_property_reply(connection, candidate.owner, nullptr));
        // The value length is in bytes, so 4 means that one whole window id is present. A missing
        // property has type none and fails the type test.
        if (attributes && attributes->override_redirect && owner &&
            owner->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(owner.get()) >= 4)
            hosts.insert(candidate.window);
    }
    std::vector<xcb_window_t> result;
    result.reserve(clients.size() + std::size_t(hosts.size()));
    // Walking backwards turns bottom-most first into frontmost first. With children A, F, H, where
    // F frames client C, H is a host and A is neither, the result is H, C.
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
        if (const auto found = clientOfTop.constFind(*child); found != clientOfTop.cend())
            result.push_back(found.value());
        else if (hosts.contains(*child))
            result.push_back(*child);
    }
    return result;
}

std::optional<std::vector<xcb_window_t>>
stackingWithPinHosts(xcb_connection_t* connection, xcb_window_t root, bool* managed) {
    auto clients = topLevelsFrontToBack(connection, root, managed);
    // Without a manager, or when the caller passes no `managed` pointer, the list is returned
    // unmerged.
    if (!clients || !managed || !*managed)
        return clients;
    return mergePinHosts(connection, root, *clients, childrenOf(connection, root),
                         atom(connection, displayOwnerProperty));
}

bool stackPinHostAbove(xcb_connection_t* connection, xcb_window_t host, xcb_window_t owner,
                       QString* error) {
    if (!requireConnection(connection, error))
        return false;
    const QString step = QStringLiteral("Keep pin host above its window");
    // The server accepts a sibling only if it shares the host's parent. A framed owner is a child
    // of its frame, so the frame has to be named instead.
    const xcb_window_t top = topLevelOf(connection, rootWindow(), owner);
    if (top == XCB_WINDOW_NONE) {
        if (error)
            *error = errorText(step, std::uint8_t(XCB_WINDOW));
        return false;
    }
    // The values must follow the order of the mask bits: the sibling comes before the stack mode.
    const std::uint32_t values[] = {top, XCB_STACK_MODE_ABOVE};
    return checkRequest(connection,
                        xcb_configure_window_checked(connection, host,
                                                     XCB_CONFIG_WINDOW_SIBLING |
                                                         XCB_CONFIG_WINDOW_STACK_MODE,
                                                     values),
                        step, error);
}

} // namespace sorvani::platform::x11
