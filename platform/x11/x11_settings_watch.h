#pragma once

// Watches the XSETTINGS manager (the desktop's theme, colours and fonts) of screen 0 on Qt's
// connection, so that its announcements reach Qt's native event filters.

#include <xcb/xcb.h>

#include <cstdint>

namespace sorvani::platform::x11 {

class SettingsWatch {
public:
    /// Starts watching; does nothing off X11.
    SettingsWatch();
    /// Stops listening for what only this watch asked the server to send.
    ~SettingsWatch();

    SettingsWatch(const SettingsWatch&) = delete;
    SettingsWatch& operator=(const SettingsWatch&) = delete;

    /// True when `event` (an event of Qt's connection) says the settings changed: the manager
    /// rewrote them, a new manager took over, or the manager went away. Follows a new manager.
    bool changeAnnounced(const xcb_generic_event_t* event);

private:
    void watchOwner(xcb_window_t owner);
    void release(xcb_window_t window, std::uint32_t added);

    xcb_connection_t* connection = nullptr;
    xcb_window_t root = XCB_WINDOW_NONE;
    xcb_window_t owner = XCB_WINDOW_NONE;
    xcb_atom_t selection = XCB_ATOM_NONE;
    xcb_atom_t settings = XCB_ATOM_NONE;
    xcb_atom_t manager = XCB_ATOM_NONE;
    std::uint32_t rootMaskAdded = 0;
    std::uint32_t ownerMaskAdded = 0;
};

} // namespace sorvani::platform::x11
