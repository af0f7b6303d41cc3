// Waits until the compositing manager has drawn what the server put on the pin hosts. The
// server completing a copy to a redirected window says nothing of the screen: the compositor
// draws it later, on its own time, which under load is many refreshes later. Its drawing shows
// as damage to the root, and damage added to a host after its copy completed is drawn no
// earlier than the copy; so once the root was drawn over each host after that, a screen
// capture shows the hosts' frames.

#include "platform/x11/x11_pin_devices.h"

#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <QRegion>

#include <poll.h>

#include <algorithm>

namespace sorvani::platform::x11 {

namespace {

using namespace std::chrono_literals;

// A compositor that never reports its drawing as root damage is not waited for longer.
constexpr auto kComposeLimit = 250ms;

struct Watched {
    QRegion undrawn;        // the host's part of the screen not drawn since `added`
    std::uint32_t added = 0; // the request that added damage to the host
};

bool extensions(xcb_connection_t* c, std::uint8_t* damageEvent) {
    xcb_prefetch_extension_data(c, &xcb_damage_id);
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!damage || !damage->present || !fixes || !fixes->present)
        return false;
    const auto damageCookie = xcb_damage_query_version(c, 1, 1);
    const auto fixesCookie = xcb_xfixes_query_version(c, 2, 0);
    Reply<xcb_damage_query_version_reply_t> damageVersion(
        xcb_damage_query_version_reply(c, damageCookie, nullptr));
    Reply<xcb_xfixes_query_version_reply_t> fixesVersion(
        xcb_xfixes_query_version_reply(c, fixesCookie, nullptr));
    // Adding damage came with 1.1; regions with XFixes 2.
    if (!damageVersion || !fixesVersion || fixesVersion->major_version < 2 ||
        (damageVersion->major_version == 1 && damageVersion->minor_version < 1))
        return false;
    *damageEvent = damage->first_event + XCB_DAMAGE_NOTIFY;
    return true;
}

} // namespace

PinResult waitComposited(const std::vector<xcb_window_t>& hosts,
                         std::chrono::microseconds refresh,
                         std::chrono::steady_clock::time_point deadline,
                         const std::atomic<bool>& shutdown) {
    // Its own connection: the root's damage would flood Qt's, and the wait runs off its thread.
    PrivateConnection own = openPrivateConnection();
    std::uint8_t damageEvent = 0;
    if (!own || !extensions(own.get(), &damageEvent))
        return waitOneRefresh(refresh, shutdown);
    xcb_connection_t* c = own.get();
    const QRect screen(0, 0, own.screen->width_in_pixels, own.screen->height_in_pixels);

    const xcb_damage_damage_t rootDamage = xcb_generate_id(c);
    xcb_damage_create(c, rootDamage, own.root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    struct Cookies {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t position;
    };
    std::vector<Cookies> cookies;
    cookies.reserve(hosts.size());
    for (const xcb_window_t host : hosts)
        cookies.push_back({xcb_get_window_attributes(c, host), xcb_get_geometry(c, host),
                           xcb_translate_coordinates(c, host, own.root, 0, 0)});
    std::vector<Watched> watched;
    std::vector<xcb_xfixes_region_t> regions;
    for (std::size_t index = 0; index < hosts.size(); ++index) {
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, cookies[index].attributes, nullptr));
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, cookies[index].geometry, nullptr));
        Reply<xcb_translate_coordinates_reply_t> position(
            xcb_translate_coordinates_reply(c, cookies[index].position, nullptr));
        // A host that is gone or hidden shows nothing to wait for.
        if (!attributes || !geometry || !position ||
            attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        const QRect onScreen =
            QRect(position->dst_x, position->dst_y, geometry->width, geometry->height) & screen;
        if (onScreen.isEmpty())
            continue;
        const xcb_rectangle_t whole{0, 0, geometry->width, geometry->height};
        const xcb_xfixes_region_t region = xcb_generate_id(c);
        xcb_xfixes_create_region(c, region, 1, &whole);
        regions.push_back(region);
        const xcb_void_cookie_t added = xcb_damage_add(c, hosts[index], region);
        watched.push_back({QRegion(onScreen), added.sequence});
    }
    xcb_flush(c);

    PinResult result = pin_result::ok;
    const auto limit = std::min(deadline, std::chrono::steady_clock::now() + kComposeLimit);
    const auto drawn = [&] {
        return std::all_of(watched.begin(), watched.end(),
                           [](const Watched& host) { return host.undrawn.isEmpty(); });
    };
    while (!drawn()) {
        if (shutdown.load(std::memory_order_acquire) || xcb_connection_has_error(c)) {
            result = pin_result::removed;
            break;
        }
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
            Reply<xcb_generic_event_t> event(raw);
            if ((event->response_type & 0x7f) != damageEvent)
                continue;
            const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(raw);
            const QRect area(notify->area.x, notify->area.y, notify->area.width,
                             notify->area.height);
            for (Watched& host : watched) {
                // Only drawing the server did after the damage was added shows the frame.
                if (std::int32_t(event->full_sequence - host.added) >= 0)
                    host.undrawn -= area;
            }
        }
        if (drawn())
            break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= limit)
            break; // as if drawn: the compositor had its time
        pollfd descriptor{xcb_get_file_descriptor(c), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now);
        // Short polls, so a shutdown is seen soon.
        ::poll(&descriptor, 1, int(std::clamp<long long>(left.count(), 1, 5)));
    }
    for (const xcb_xfixes_region_t region : regions)
        xcb_xfixes_destroy_region(c, region);
    xcb_damage_destroy(c, rootDamage);
    xcb_flush(c);
    return result;
}

} // namespace sorvani::platform::x11
