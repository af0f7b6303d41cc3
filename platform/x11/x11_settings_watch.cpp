/*
 * Follows the window that owns the XSETTINGS selection and recognises the events that mean its
 * settings changed. Construction subscribes to the root window and to the current owner. After
 * that changeAnnounced has to see the connection's events, because it also moves the subscription
 * to a new owner and forgets a destroyed one. The event bits added to each window are remembered,
 * so that release can take back those and leave the client's other selections alone.
 */
#include "platform/x11/x11_settings_watch.h"

#include "platform/x11/x11.h"
#include "platform/x11/x11_reply.h"

namespace sorvani::platform::x11 {
namespace {

// Qt selects its own events on the same windows through the same connection, and a client has
// one event mask per window: add to what is there and return only the bits that were missing.
std::uint32_t addEventMask(xcb_connection_t* c, xcb_window_t window, std::uint32_t wanted) {
    const Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    if (!attributes)
        return 0;
    // If the client already listens for property changes and both kinds are wanted, just the
    // structure bit is returned and later withdrawn.
    const std::uint32_t added = wanted & ~attributes->your_event_mask;
    if (added == 0)
        return 0;
    const std::uint32_t mask = attributes->your_event_mask | wanted;
    // The window may vanish after its attributes were read. The checked request notices that, and
    // 0 then records that there is nothing to undo.
    if (!checkRequest(c, xcb_change_window_attributes_checked(c, window, XCB_CW_EVENT_MASK, &mask),
                      QStringLiteral("Watch desktop settings")))
        return 0;
    return added;
}

} // namespace

SettingsWatch::SettingsWatch() {
    connection = x11::connection();
    root = rootWindow();
    if (!connection || root == XCB_WINDOW_NONE)
        return;
    const std::vector<xcb_atom_t> names =
        atoms(connection, {"_XSETTINGS_S0", "_XSETTINGS_SETTINGS", "MANAGER"});
    selection = names[0];
    settings = names[1];
    manager = names[2];
    // A manager that starts later announces itself to the root's structure listeners.
    rootMaskAdded = addEventMask(connection, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    // Asked after the root subscription: a manager that starts in between is announced by message
    // instead of being missed.
    const Reply<xcb_get_selection_owner_reply_t> current(xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr));
    if (current)
        watchOwner(current->owner);
}

SettingsWatch::~SettingsWatch() {
    // Qt's connection closes with the application object, which may already be gone.
    if (!connection || x11::connection() != connection)
        return;
    release(owner, ownerMaskAdded);
    release(root, rootMaskAdded);
}

void SettingsWatch::release(xcb_window_t window, std::uint32_t added) {
    if (window == XCB_WINDOW_NONE || added == 0)
        return;
    const Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, window), nullptr));
    if (!attributes)
        return; // the window is gone
    // The mask is read afresh because other code may have changed it since; writing back an old
    // copy would undo that.
    const std::uint32_t mask = attributes->your_event_mask & ~added;
    xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
}

void SettingsWatch::watchOwner(xcb_window_t newOwner) {
    if (newOwner == owner)
        return;
    // The old owner must be released while owner and ownerMaskAdded still describe it.
    release(owner, ownerMaskAdded);
    owner = newOwner;
    ownerMaskAdded = 0;
    if (owner != XCB_WINDOW_NONE)
        ownerMaskAdded = addEventMask(
            connection, owner, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
}

bool SettingsWatch::changeAnnounced(const xcb_generic_event_t* event) {
    if (!connection || !event)
        return false;
    // The mask strips the SendEvent bit, which client messages such as a manager's announcement
    // carry.
    switch (event->response_type & 0x7f) {
    case XCB_PROPERTY_NOTIFY: {
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        return owner != XCB_WINDOW_NONE && notify->window == owner && notify->atom == settings;
    }
    case XCB_CLIENT_MESSAGE: {
        const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
        // By ICCCM the second item of a MANAGER message is the selection and the third the new
        // owner window. Managers of other selections are ignored.
        if (message->window != root || message->type != manager || message->format != 32 ||
            message->data.data32[1] != selection)
            return false;
        watchOwner(message->data.data32[2]);
        return true;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
        if (owner == XCB_WINDOW_NONE || destroyed->window != owner)
            return false;
        // The window no longer exists, so there is no mask to restore. Forgetting the id also
        // keeps release from touching a later window that reuses it.
        owner = XCB_WINDOW_NONE;
        ownerMaskAdded = 0;
        return true;
    }
    default:
        return false;
    }
}

} // namespace sorvani::platform::x11
