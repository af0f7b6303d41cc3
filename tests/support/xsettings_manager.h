#pragma once

// A desktop settings manager of the tests' own making: a window on a private connection that
// owns the XSETTINGS selection of screen 0 and publishes a theme name.

#include "platform/x11/x11.h"

#include <QByteArray>

namespace sorvani::testing {

/// The _XSETTINGS_SETTINGS bytes for an integer and the theme name, in the host's byte order
/// (little-endian here, which the first byte says).
inline QByteArray xsettingsWithTheme(const QByteArray& theme, quint32 serial = 7) {
    QByteArray data;
    const auto card32 = [&data](quint32 value) {
        data.append(reinterpret_cast<const char*>(&value), 4);
    };
    const auto padded = [&data](const QByteArray& text) {
        data.append(text);
        data.append(QByteArray((4 - text.size() % 4) % 4, '\0'));
    };
    const auto named = [&](char type, const QByteArray& name) {
        data.append(type).append('\0');
        data.append(char(name.size())).append('\0'); // 16-bit length, LSB first
        padded(name);
        card32(0); // last change
    };
    data.append(QByteArray(4, '\0')); // LSB first, padding
    card32(serial);
    card32(2); // settings
    named(0, "Net/DoubleClickTime");
    card32(400);
    named(1, "Net/ThemeName");
    card32(quint32(theme.size()));
    padded(theme);
    return data;
}

class XSettingsManager {
public:
    XSettingsManager()
        : connection_(platform::x11::openPrivateConnection()) {
        xcb_connection_t* c = connection_.get();
        if (!c)
            return;
        window_ = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, connection_.root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        platform::x11::roundTrip(c);
    }
    ~XSettingsManager() { destroy(); }
    XSettingsManager(const XSettingsManager&) = delete;
    XSettingsManager& operator=(const XSettingsManager&) = delete;

    explicit operator bool() const { return window_ != XCB_WINDOW_NONE; }
    xcb_window_t window() const { return window_; }
    xcb_connection_t* connection() const { return connection_.get(); }

    void publish(const QByteArray& theme, bool sync = true) {
        xcb_connection_t* c = connection_.get();
        const xcb_atom_t property = platform::x11::atom(c, "_XSETTINGS_SETTINGS");
        const QByteArray data = xsettingsWithTheme(theme, ++serial_);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, property, property, 8,
                            quint32(data.size()), data.constData());
        if (sync)
            platform::x11::roundTrip(c);
    }

    // Takes the selection and tells the root's listeners, as a starting manager does.
    void takeOver() {
        xcb_connection_t* c = connection_.get();
        const xcb_atom_t selection = platform::x11::atom(c, "_XSETTINGS_S0");
        xcb_set_selection_owner(c, window_, selection, XCB_CURRENT_TIME);
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = connection_.root;
        message.type = platform::x11::atom(c, "MANAGER");
        message.data.data32[0] = XCB_CURRENT_TIME;
        message.data.data32[1] = selection;
        message.data.data32[2] = window_;
        xcb_send_event(c, 0, connection_.root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        platform::x11::roundTrip(c);
    }

    void destroy() {
        if (window_ == XCB_WINDOW_NONE)
            return;
        xcb_destroy_window(connection_.get(), window_);
        platform::x11::roundTrip(connection_.get());
        window_ = XCB_WINDOW_NONE;
    }

private:
    platform::x11::PrivateConnection connection_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    quint32 serial_ = 0;
};

} // namespace sorvani::testing
