#include "platform/x11/x11_windows.h"

#include "platform/x11/x11_reply.h"
#include "platform/x11/x11_shared_memory.h"

#include <QtGlobal>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <poll.h>
#include <sys/mman.h>

#include <cerrno>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace sorvani::platform::x11 {
namespace {

const xcb_visualtype_t* visualOf(const xcb_screen_t* screen, xcb_visualid_t id) {
    xcb_depth_iterator_t depths = xcb_screen_allowed_depths_iterator(screen);
    for (; depths.rem; xcb_depth_next(&depths)) {
        xcb_visualtype_iterator_t visuals = xcb_depth_visuals_iterator(depths.data);
        for (; visuals.rem; xcb_visualtype_next(&visuals)) {
            if (visuals.data->visual_id == id)
                return visuals.data;
        }
    }
    return nullptr;
}

const xcb_screen_t* screenOfRoot(xcb_connection_t* connection, xcb_window_t root) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (; it.rem; xcb_screen_next(&it)) {
        if (it.data->root == root)
            return it.data;
    }
    return nullptr;
}

// The root's pixels must already be what Format_RGB32 holds: 32 bits a pixel, in this
// machine's byte order, with 8-bit red, green and blue at the usual places.
bool rootIsRgb32(xcb_connection_t* connection, const xcb_screen_t* screen) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const bool littleEndian = std::endian::native == std::endian::little;
    if (setup->image_byte_order !=
        (littleEndian ? XCB_IMAGE_ORDER_LSB_FIRST : XCB_IMAGE_ORDER_MSB_FIRST))
        return false;
    bool formatFits = false;
    xcb_format_iterator_t formats = xcb_setup_pixmap_formats_iterator(setup);
    for (; formats.rem; xcb_format_next(&formats)) {
        if (formats.data->depth == screen->root_depth)
            formatFits = formats.data->bits_per_pixel == 32;
    }
    const xcb_visualtype_t* visual = visualOf(screen, screen->root_visual);
    return formatFits && visual && visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
           visual->red_mask == 0xFF0000u && visual->green_mask == 0x00FF00u &&
           visual->blue_mask == 0x0000FFu;
}

// Format_RGB32 promises opaque pixels; the root's padding byte may hold anything. Kept out of
// line so the compiler vectorises the loop.
[[gnu::noinline]] void forceOpaque(std::uint32_t* pixels, std::size_t count) {
    for (std::size_t index = 0; index < count; ++index)
        pixels[index] |= 0xFF000000u;
}

// Whether the server offers MIT-SHM with descriptor passing; asked once per connection.
bool serverSharesMemory(xcb_connection_t* connection) {
    static std::mutex mutex;
    static xcb_connection_t* asked = nullptr;
    static bool answer = false;
    const std::lock_guard lock(mutex);
    if (connection != asked) {
        answer = false;
        const xcb_query_extension_reply_t* extension =
            xcb_get_extension_data(connection, &xcb_shm_id);
        if (extension && extension->present) {
            Reply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(
                connection, xcb_shm_query_version(connection), nullptr));
            answer = version && (version->major_version > 1 ||
                                 (version->major_version == 1 && version->minor_version >= 2));
        }
        asked = connection;
    }
    return answer;
}

// The application connection keeps its last segment attached while no image holds it: its
// pages are then already mapped in both processes, and faulting in a fresh screen's worth of
// them costs as much as the plain read saves. The images' cleanups only hand it back, so they
// never talk to a server that may be gone.
struct KeptSegment {
    std::mutex mutex;
    SharedMemory shared;
    xcb_shm_seg_t id = 0;
    bool busy = false;
};

KeptSegment& keptSegment() {
    static KeptSegment kept;
    return kept;
}

struct MappedPixels {
    void* memory;
    std::size_t bytes;
};

void unmapPixels(void* data) {
    const auto* mapped = static_cast<MappedPixels*>(data);
    munmap(mapped->memory, mapped->bytes);
    delete mapped;
}

void returnKeptSegment(void*) {
    KeptSegment& kept = keptSegment();
    const std::lock_guard lock(kept.mutex);
    kept.busy = false;
}

// Reads `area` into `segment` at offset 0; false when the server refuses.
bool readIntoSegment(xcb_connection_t* connection, xcb_window_t root, const QRect& area,
                     xcb_shm_seg_t segment, std::size_t bytes) {
    const xcb_shm_get_image_cookie_t cookie =
        xcb_shm_get_image(connection, root, std::int16_t(area.x()), std::int16_t(area.y()),
                          std::uint16_t(area.width()), std::uint16_t(area.height()), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0);
    xcb_generic_error_t* raw = nullptr;
    const Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(connection, cookie, &raw));
    const Reply<xcb_generic_error_t> refused(raw);
    return reply && reply->size >= bytes;
}

// Attaches a fresh segment of `bytes`; 0 when the system or the server refuses. The attach's
// answer is awaited only after the next reply, so it costs no round trip of its own.
xcb_shm_seg_t attachFresh(xcb_connection_t* connection, std::size_t bytes, SharedMemory* shared,
                          xcb_void_cookie_t* attach) {
    *shared = createSharedMemory("sorvani-capture", bytes);
    if (!*shared)
        return 0;
    const xcb_shm_seg_t segment = xcb_generate_id(connection);
    // The server takes the descriptor; xcb closes ours once it is sent.
    *attach = xcb_shm_attach_fd_checked(connection, segment, std::exchange(shared->fd, -1), 0);
    return segment;
}

bool attachHeld(xcb_connection_t* connection, xcb_void_cookie_t attach) {
    const Reply<xcb_generic_error_t> refused(xcb_request_check(connection, attach));
    return !refused;
}

// The server writes the pixels straight into memory the image then owns: nothing crosses the
// socket and nothing is copied. A null image when the server will not, so the caller reads the
// plain way (and reports that read's error, if any).
QImage captureShared(xcb_connection_t* connection, xcb_window_t root, const QRect& area) {
    const qsizetype bytesPerLine = qsizetype(area.width()) * 4;
    const std::size_t bytes = std::size_t(bytesPerLine) * std::size_t(area.height());
    const std::size_t pixelCount = std::size_t(area.width()) * std::size_t(area.height());
    const auto wrap = [&](std::uint8_t* memory, QImageCleanupFunction cleanup, void* info) {
        forceOpaque(reinterpret_cast<std::uint32_t*>(memory), pixelCount);
        return QImage(memory, area.width(), area.height(), bytesPerLine, QImage::Format_RGB32,
                      cleanup, info);
    };

    KeptSegment& kept = keptSegment();
    std::unique_lock lock(kept.mutex, std::defer_lock);
    if (connection == x11::connection()) {
        lock.lock();
        if (!kept.busy) {
            if (kept.shared && kept.shared.bytes < bytes) {
                xcb_shm_detach(connection, kept.id);
                releaseSharedMemory(kept.shared);
            }
            bool ready = bool(kept.shared);
            if (!ready) {
                xcb_void_cookie_t attach{};
                kept.id = attachFresh(connection, bytes, &kept.shared, &attach);
                const bool read =
                    kept.id && readIntoSegment(connection, root, area, kept.id, bytes);
                if (kept.id && !attachHeld(connection, attach)) {
                    releaseSharedMemory(kept.shared);
                    return {};
                }
                ready = read;
            } else {
                ready = readIntoSegment(connection, root, area, kept.id, bytes);
            }
            if (!ready)
                return {};
            kept.busy = true;
            QImage image = wrap(kept.shared.memory, returnKeptSegment, nullptr);
            if (image.isNull())
                kept.busy = false;
            return image;
        }
        lock.unlock();
    }

    // Another connection, or the kept segment is still some image's: a segment of its own,
    // detached once read.
    SharedMemory shared;
    xcb_void_cookie_t attach{};
    const xcb_shm_seg_t segment = attachFresh(connection, bytes, &shared, &attach);
    if (!segment)
        return {};
    const bool read = readIntoSegment(connection, root, area, segment, bytes);
    const bool attached = attachHeld(connection, attach);
    if (attached) {
        xcb_shm_detach(connection, segment);
        xcb_flush(connection);
    }
    if (!read || !attached) {
        releaseSharedMemory(shared);
        return {};
    }
    auto* mapping = new MappedPixels{shared.memory, shared.bytes};
    QImage image = wrap(shared.memory, unmapPixels, mapping);
    if (image.isNull()) {
        delete mapping;
        releaseSharedMemory(shared);
    }
    return image;
}

} // namespace

bool captureSharesMemory(xcb_connection_t* connection) {
    // SORVANI_CAPTURE_NO_SHM makes the tests and the benchmark take the plain read.
    return connection && qEnvironmentVariableIsEmpty("SORVANI_CAPTURE_NO_SHM") &&
           serverSharesMemory(connection);
}

std::optional<std::vector<Monitor>> monitors(xcb_connection_t* connection, xcb_window_t root,
                                             QString* error) {
    if (!requireConnection(connection, error))
        return std::nullopt;
    const QString step = QStringLiteral("Read the RandR monitors");
    const xcb_query_extension_reply_t* extension =
        xcb_get_extension_data(connection, &xcb_randr_id);
    std::vector<Monitor> result;
    if (extension && extension->present) {
        // Both requests travel together; the monitor list needs the version to be declared.
        const auto versionCookie = xcb_randr_query_version(connection, 1, 5);
        const auto monitorsCookie = xcb_randr_get_monitors(connection, root, 1);
        Reply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(connection, versionCookie, nullptr));
        xcb_generic_error_t* refused = nullptr;
        Reply<xcb_randr_get_monitors_reply_t> reply(
            xcb_randr_get_monitors_reply(connection, monitorsCookie, &refused));
        const Reply<xcb_generic_error_t> failure(refused);
        const bool hasMonitors =
            version && (version->major_version > 1 ||
                        (version->major_version == 1 && version->minor_version >= 5));
        if (hasMonitors && !reply) {
            if (error)
                *error = errorText(step, failure.get());
            return std::nullopt;
        }
        if (hasMonitors && reply) {
            xcb_randr_monitor_info_iterator_t it =
                xcb_randr_get_monitors_monitors_iterator(reply.get());
            for (; it.rem; xcb_randr_monitor_info_next(&it)) {
                Monitor monitor;
                monitor.name = it.data->name;
                monitor.geometry = QRect(it.data->x, it.data->y, it.data->width, it.data->height);
                monitor.primary = it.data->primary != 0;
                result.push_back(monitor);
            }
        }
    }
    if (result.empty()) {
        const xcb_screen_t* screen = screenOfRoot(connection, root);
        if (!screen) {
            if (error)
                *error = errorText(step, std::uint8_t(XCB_WINDOW));
            return std::nullopt;
        }
        result.push_back(
            {XCB_ATOM_NONE, QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels), true});
    }
    return result;
}

QImage captureRoot(xcb_connection_t* connection, xcb_window_t root, const QRect& area,
                   QString* error) {
    const auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return QImage();
    };
    if (!connection)
        return fail(unavailableText());
    const xcb_screen_t* screen = screenOfRoot(connection, root);
    if (!screen || !rootIsRgb32(connection, screen))
        return fail(QStringLiteral("The root window's pixel format is not supported."));
    const QString step = QStringLiteral("Capture monitor pixels");
    if (area.isEmpty() || area.width() > 0x7FFF || area.height() > 0x7FFF || area.x() < -0x8000 ||
        area.y() < -0x8000 || area.x() > 0x7FFF || area.y() > 0x7FFF)
        return fail(errorText(step, std::uint8_t(XCB_VALUE)));
    if (captureSharesMemory(connection)) {
        QImage image = captureShared(connection, root, area);
        if (!image.isNull())
            return image;
    }
    xcb_generic_error_t* raw = nullptr;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, std::int16_t(area.x()),
                      std::int16_t(area.y()), std::uint16_t(area.width()),
                      std::uint16_t(area.height()), ~0u),
        &raw));
    const Reply<xcb_generic_error_t> refused(raw);
    if (!reply) {
        // A reply too large to allocate breaks the connection rather than giving an error.
        const int broken = xcb_connection_has_error(connection);
        const QString text = refused ? errorText(step, refused.get())
                             : broken
                                 ? connectionErrorText(step, broken)
                                 : QStringLiteral("The captured image could not be allocated.");
        return fail(text);
    }
    const qsizetype bytesPerLine = qsizetype(area.width()) * 4;
    if (qsizetype(xcb_get_image_data_length(reply.get())) < bytesPerLine * area.height())
        return fail(QStringLiteral("The root window's pixel format is not supported."));
    // The image takes the reply over, so the pixels are never copied again; the alpha bytes
    // are forced in place while the reply is still warm in the cache.
    auto* pixels = reinterpret_cast<std::uint32_t*>(xcb_get_image_data(reply.get()));
    forceOpaque(pixels, std::size_t(area.width()) * std::size_t(area.height()));
    QImage image(
        reinterpret_cast<uchar*>(pixels), area.width(), area.height(), bytesPerLine,
        QImage::Format_RGB32, [](void* data) { std::free(data); }, reply.get());
    if (image.isNull())
        return fail(QStringLiteral("The captured image could not be allocated."));
    reply.release(); // the image's now
    return image;
}

} // namespace sorvani::platform::x11

namespace sorvani::platform::x11 {
namespace {

// The private connection the capture's hiding step waits on, opened on first use.
struct CaptureHider {
    PrivateConnection connection;
    std::uint8_t damageEvent = 0;
    bool damage = false;
};

CaptureHider* captureHider() {
    static CaptureHider hider;
    static bool tried = false;
    if (!tried) {
        tried = true;
        hider.connection = openPrivateConnection();
        if (hider.connection) {
            xcb_connection_t* c = hider.connection.get();
            const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_damage_id);
            if (extension && extension->present) {
                Reply<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(
                    c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
                    nullptr));
                hider.damage = version != nullptr;
                hider.damageEvent = extension->first_event;
            }
        }
    }
    return hider.connection ? &hider : nullptr;
}

} // namespace

std::vector<xcb_window_t> unmapForCapture(const std::vector<xcb_window_t>& windows,
                                          const std::vector<QRect>& area,
                                          std::chrono::steady_clock::time_point deadline) {
    CaptureHider* hider = windows.empty() ? nullptr : captureHider();
    if (!hider)
        return {};
    xcb_connection_t* c = hider->connection.get();
    const std::uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    for (const xcb_window_t window : windows)
        xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &structure);
    // Damage to the root reports every drawing on the screen, whoever draws.
    xcb_damage_damage_t damage = XCB_NONE;
    if (hider->damage) {
        damage = xcb_generate_id(c);
        xcb_damage_create(c, damage, hider->connection.root,
                          XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    }
    for (const xcb_window_t window : windows)
        xcb_unmap_window(c, window);
    xcb_flush(c);

    std::vector<xcb_window_t> waiting = windows;
    // A shaped window covered only part of its rectangle, so drawing anywhere over it counts.
    std::vector<QRect> undrawn;
    for (const QRect& rectangle : area) {
        if (!rectangle.isEmpty())
            undrawn.push_back(rectangle);
    }
    const auto done = [&] {
        return waiting.empty() && (damage == XCB_NONE || undrawn.empty());
    };
    while (!done() && !xcb_connection_has_error(c)) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
            Reply<xcb_generic_event_t> event(raw);
            const std::uint8_t type = event->response_type & 0x7F;
            if (type == XCB_UNMAP_NOTIFY) {
                const auto* unmap = reinterpret_cast<const xcb_unmap_notify_event_t*>(raw);
                std::erase(waiting, unmap->window);
            } else if (damage != XCB_NONE && type == hider->damageEvent + XCB_DAMAGE_NOTIFY &&
                       waiting.empty()) {
                // Only what is drawn once every window is gone shows what they covered.
                const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(raw);
                const QRect drawn = QRect(notify->area.x, notify->area.y, notify->area.width,
                                          notify->area.height)
                                        .translated(notify->geometry.x, notify->geometry.y);
                std::erase_if(undrawn,
                              [&drawn](const QRect& rectangle) { return drawn.intersects(rectangle); });
            }
        }
        if (done())
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd descriptor{xcb_get_file_descriptor(c), POLLIN, 0};
        if (::poll(&descriptor, 1, int(std::min<long long>(left.count(), 1 << 30))) < 0 &&
            errno != EINTR)
            break;
    }
    if (damage != XCB_NONE)
        xcb_damage_destroy(c, damage);
    xcb_flush(c);
    return windows;
}

void mapAfterCapture(const std::vector<xcb_window_t>& windows) {
    CaptureHider* hider = windows.empty() ? nullptr : captureHider();
    if (!hider)
        return;
    xcb_connection_t* c = hider->connection.get();
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    for (const xcb_window_t window : windows) {
        xcb_map_window(c, window);
        xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &none);
    }
    xcb_flush(c);
    // Forget what arrived for the windows meanwhile.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c))
        std::free(raw);
}

void touchWindow(xcb_connection_t* connection, xcb_window_t window) {
    if (!connection || window == XCB_WINDOW_NONE)
        return;
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, window,
                        atom(connection, "SORVANI_SERVER_TIME"), XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(connection);
}

} // namespace sorvani::platform::x11
