/*
 * Reads properties of X windows through xcb and turns their raw bytes into lists, window ids and
 * margins. The calls form layers: readProperty does the request and the size check, readList32
 * accepts nothing but 32-bit items of the requested type, and the getters above it pick an atom
 * and a fallback. Since those getters pass no error string, a missing property and a failed read
 * look the same to their callers.
 */
#include "platform/x11/x11.h"

#include "platform/x11/x11_reply.h"

#include <cstdlib>
#include <cstring>

namespace sorvani::platform::x11 {
namespace {

// Bytes that do not fill a whole item are dropped: a 10-byte value gives two items. An empty
// vector may have a null data pointer, which memcpy must not be given.
std::vector<std::uint32_t> items32(const Property& property) {
    std::vector<std::uint32_t> items(std::size_t(property.value.size()) / 4);
    if (!items.empty())
        std::memcpy(items.data(), property.value.constData(), items.size() * 4);
    return items;
}

} // namespace

std::optional<Property> readProperty(xcb_connection_t* connection, xcb_window_t window,
                                     xcb_atom_t property, xcb_atom_t type, std::uint32_t maxBytes,
                                     QString* error) {
    if (!requireConnection(connection, error))
        return std::nullopt;
    const QString step = QStringLiteral("Read window property");
    // The length is asked in 32-bit units; one more than the limit tells a value that is too long.
    const std::uint32_t longs = maxBytes / 4 + 1;
    xcb_generic_error_t* refused = nullptr;
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, type, 0, longs), &refused));
    // Owns the malloc'ed error, so it is freed on every return below.
    const Reply<xcb_generic_error_t> failure(refused);
    if (!reply) {
        if (error)
            *error = errorText(step, failure.get());
        return std::nullopt;
    }
    Property result;
    result.type = reply->type;
    result.format = reply->format;
    // A missing property is a successful read with exists false, and error stays untouched. An
    // empty property has exists true and an empty value.
    result.exists = reply->type != XCB_ATOM_NONE;
    const int length = xcb_get_property_value_length(reply.get());
    // Both tests are needed because the request is rounded to whole units. With maxBytes 6 it asks
    // for 8 bytes, so a 7-byte value leaves nothing behind and only its length gives it away.
    if (reply->bytes_after != 0 || std::uint32_t(length) > maxBytes) {
        if (error)
            *error =
                QStringLiteral("%1: the value is larger than %2 bytes.").arg(step).arg(maxBytes);
        return std::nullopt;
    }
    if (result.exists && length > 0)
        result.value =
            QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
    return result;
}

std::optional<std::vector<std::uint32_t>> readList32(xcb_connection_t* connection,
                                                     xcb_window_t window, xcb_atom_t property,
                                                     xcb_atom_t type, QString* error) {
    if (property == XCB_ATOM_NONE)
        return std::nullopt;
    // The limit of 1048576 bytes allows up to 262144 items.
    const std::optional<Property> value =
        readProperty(connection, window, property, type, 1u << 20, error);
    if (!value || !value->exists || value->type != type || value->format != 32)
        return std::nullopt;
    return items32(*value);
}

xcb_window_t readWindow(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
    const auto list = readList32(connection, window, property, XCB_ATOM_WINDOW);
    // Further items are ignored; an empty list counts as no window.
    return list && !list->empty() ? list->front() : xcb_window_t(XCB_WINDOW_NONE);
}

std::optional<std::vector<xcb_window_t>> clientListStacking(xcb_connection_t* connection,
                                                            xcb_window_t root) {
    return readList32(connection, root, atom(connection, "_NET_CLIENT_LIST_STACKING"),
                      XCB_ATOM_WINDOW);
}

xcb_window_t activeWindow(xcb_connection_t* connection, xcb_window_t root) {
    return readWindow(connection, root, atom(connection, "_NET_ACTIVE_WINDOW"));
}

std::vector<xcb_atom_t> windowTypes(xcb_connection_t* connection, xcb_window_t window) {
    return readList32(connection, window, atom(connection, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM)
        .value_or(std::vector<xcb_atom_t>{});
}

std::vector<xcb_atom_t> windowStates(xcb_connection_t* connection, xcb_window_t window) {
    return readList32(connection, window, atom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM)
        .value_or(std::vector<xcb_atom_t>{});
}

std::optional<QMargins> frameExtents(xcb_connection_t* connection, xcb_window_t window) {
    const auto list =
        readList32(connection, window, atom(connection, "_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
    if (!list || list->size() < 4)
        return std::nullopt;
    const auto& v = *list;
    // The property lists left, right, top, bottom, while QMargins takes left, top, right, bottom.
    // Values 1, 2, 30, 4 become QMargins(1, 30, 2, 4).
    return QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3]));
}

xcb_window_t transientFor(xcb_connection_t* connection, xcb_window_t window) {
    // This atom is predefined by the protocol, so it needs no lookup by name.
    return readWindow(connection, window, XCB_ATOM_WM_TRANSIENT_FOR);
}

} // namespace sorvani::platform::x11
