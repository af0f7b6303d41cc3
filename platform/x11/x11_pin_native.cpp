// The native pin display's device layer on X11. A pin's layers are server-side pictures
// (depth-32 pixmaps filled through MIT-SHM, else by chunked puts); a commit composes them with
// XRender into one of two host-sized buffers and shows it on the host with X Present. Hosts
// are override-redirect depth-32 windows that take no input; the compositing manager blends
// them over the desktop, so without one nothing here is offered.

#include "platform/pin_native.h"
#include "platform/windows_pin_cached_display.h"

#include "platform/x11/x11.h"
#include "platform/x11/x11_reply.h"
#include "platform/x11/x11_shape.h"
#include "platform/x11/x11_windows.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QSocketNotifier>
#include <QWidget>

#include <xcb/present.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace sorvani::platform::x11 {
namespace {

using namespace std::chrono_literals;

constexpr const char* displayOwnerProperty = "SorvaniPinDisplayOwner";

xcb_render_fixed_t fixed(double value) {
    return xcb_render_fixed_t(std::lround(value * 65536.0));
}

bool extensionPresent(xcb_connection_t* connection, xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, extension);
    return data && data->present;
}

xcb_visualid_t argbVisual(xcb_screen_t* screen) {
    for (xcb_depth_iterator_t depth = xcb_screen_allowed_depths_iterator(screen); depth.rem;
         xcb_depth_next(&depth)) {
        if (depth.data->depth != 32)
            continue;
        for (xcb_visualtype_iterator_t visual = xcb_depth_visuals_iterator(depth.data); visual.rem;
             xcb_visualtype_next(&visual)) {
            if (visual.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR)
                return visual.data->visual_id;
        }
    }
    return 0;
}

struct PictFormats {
    xcb_render_pictformat_t argb32 = 0;
    xcb_render_pictformat_t a8 = 0;
};

PictFormats pictFormats(xcb_connection_t* connection) {
    PictFormats result;
    Reply<xcb_render_query_pict_formats_reply_t> reply(xcb_render_query_pict_formats_reply(
        connection, xcb_render_query_pict_formats(connection), nullptr));
    if (!reply)
        return result;
    for (auto it = xcb_render_query_pict_formats_formats_iterator(reply.get()); it.rem;
         xcb_render_pictforminfo_next(&it)) {
        const xcb_render_pictforminfo_t& info = *it.data;
        if (info.type != XCB_RENDER_PICT_TYPE_DIRECT)
            continue;
        const xcb_render_directformat_t& d = info.direct;
        if (info.depth == 32 && d.alpha_mask == 0xff && d.alpha_shift == 24 && d.red_mask == 0xff &&
            d.red_shift == 16 && d.green_shift == 8 && d.blue_shift == 0)
            result.argb32 = info.id;
        if (info.depth == 8 && d.alpha_mask == 0xff && d.alpha_shift == 0 && d.red_mask == 0 &&
            d.green_mask == 0 && d.blue_mask == 0)
            result.a8 = info.id;
    }
    return result;
}

// Refresh period of the primary output's mode, else 60 Hz.
std::chrono::microseconds refreshPeriod(xcb_connection_t* connection, xcb_window_t root) {
    Reply<xcb_randr_get_screen_info_reply_t> info(xcb_randr_get_screen_info_reply(
        connection, xcb_randr_get_screen_info(connection, root), nullptr));
    const int rate = info && info->rate > 0 ? info->rate : 60;
    return std::chrono::microseconds(1'000'000 / rate);
}

// A batch of checked requests whose errors are collected after one round trip.
class Batch {
public:
    explicit Batch(xcb_connection_t* connection)
        : connection_(connection) {}
    void add(xcb_void_cookie_t cookie) { cookies_.push_back(cookie); }
    // The HRESULT of the first failed request; a reply is read first, so every check that
    // follows finds its answer already there.
    PinResult finish(xcb_atom_t compositorSelection, bool* compositor) {
        Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, compositorSelection), nullptr));
        PinResult result = pin_result::ok;
        for (const xcb_void_cookie_t cookie : cookies_) {
            Reply<xcb_generic_error_t> error(xcb_request_check(connection_, cookie));
            if (error && result == pin_result::ok)
                result = error->error_code == XCB_ALLOC ? pin_result::outOfMemory
                                                        : pin_result::failed;
        }
        cookies_.clear();
        if (xcb_connection_has_error(connection_))
            return pin_result::removed;
        *compositor = owner && owner->owner != XCB_WINDOW_NONE;
        return result;
    }

private:
    xcb_connection_t* connection_;
    std::vector<xcb_void_cookie_t> cookies_;
};

class X11PinNative;

class X11PinDevice : public PinDevice {
public:
    X11PinDevice(xcb_connection_t* connection, xcb_screen_t* screen, const PictFormats& formats,
                 bool shm, std::chrono::microseconds refresh)
        : connection_(connection)
        , screen_(screen)
        , formats_(formats)
        , shm_(shm)
        , refresh_(refresh)
        , batch_(connection) {
        compositorSelection_ = atom(connection, ("_NET_WM_CM_S" + QByteArray::number(screenIndex()))
                                                    .constData());
        // A GC needs a drawable of the depth it will draw on.
        gcPixmap_ = xcb_generate_id(connection_);
        batch_.add(xcb_create_pixmap_checked(connection_, 32, gcPixmap_, screen_->root, 1, 1));
        gc_ = xcb_generate_id(connection_);
        batch_.add(xcb_create_gc_checked(connection_, gc_, gcPixmap_, 0, nullptr));
        maskGcPixmap_ = xcb_generate_id(connection_);
        batch_.add(xcb_create_pixmap_checked(connection_, 8, maskGcPixmap_, screen_->root, 1, 1));
        maskGc_ = xcb_generate_id(connection_);
        batch_.add(xcb_create_gc_checked(connection_, maskGc_, maskGcPixmap_, 0, nullptr));
    }

    ~X11PinDevice() override {
        if (x11::connection() != connection_)
            return; // the display connection is gone, and everything on it
        if (idleEvents_)
            xcb_unregister_for_special_event(connection_, idleEvents_);
        if (completeEvents_)
            xcb_unregister_for_special_event(connection_, completeEvents_);
        for (Layer& layer : layers_)
            freeLayer(layer);
        for (Buffer& buffer : buffers_)
            freeBuffer(buffer);
        freeMask();
        xcb_free_gc(connection_, gc_);
        xcb_free_pixmap(connection_, gcPixmap_);
        xcb_free_gc(connection_, maskGc_);
        xcb_free_pixmap(connection_, maskGcPixmap_);
        freeSegment();
        xcb_flush(connection_);
    }

    PinResult status() override {
        return xcb_connection_has_error(connection_) ? pin_result::removed : pin_result::ok;
    }

    PinResult createTarget(PinWindow host) override {
        host_ = xcb_window_t(host);
        idleId_ = xcb_generate_id(connection_);
        completeId_ = xcb_generate_id(connection_);
        // Two event contexts: idles are read on the GUI thread, completions by the wait.
        batch_.add(xcb_present_select_input_checked(connection_, idleId_, host_,
                                                    XCB_PRESENT_EVENT_MASK_IDLE_NOTIFY));
        batch_.add(xcb_present_select_input_checked(connection_, completeId_, host_,
                                                    XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY));
        idleEvents_ = xcb_register_for_special_xge(connection_, &xcb_present_id, idleId_, nullptr);
        completeEvents_ =
            xcb_register_for_special_xge(connection_, &xcb_present_id, completeId_, nullptr);
        bool compositor = false;
        const PinResult result = batch_.finish(compositorSelection_, &compositor);
        if (result < 0)
            return result;
        return compositor ? pin_result::ok : pin_result::unsupported;
    }

    PinResult upload(int index, const QImage& image) override {
        Layer& layer = layers_[std::size_t(index)];
        if (image.isNull()) {
            freeLayer(layer);
            return pin_result::ok;
        }
        // A fully transparent bitmap (such as the frame's clear middle) adds nothing: it is
        // kept but never composed.
        layer.clear = transparent(image);
        if (layer.size != image.size()) {
            freeLayer(layer);
            layer.pixmap = xcb_generate_id(connection_);
            batch_.add(xcb_create_pixmap_checked(connection_, 32, layer.pixmap, screen_->root,
                                                 std::uint16_t(image.width()),
                                                 std::uint16_t(image.height())));
            layer.picture = xcb_generate_id(connection_);
            const std::uint32_t repeat = XCB_RENDER_REPEAT_PAD;
            batch_.add(xcb_render_create_picture_checked(connection_, layer.picture, layer.pixmap,
                                                         formats_.argb32, XCB_RENDER_CP_REPEAT,
                                                         &repeat));
            static const char bilinear[] = "bilinear";
            batch_.add(xcb_render_set_picture_filter_checked(
                connection_, layer.picture, std::uint16_t(sizeof bilinear - 1), bilinear, 0,
                nullptr));
            layer.size = image.size();
            layer.transformed = false;
        }
        return putPixels(layer.pixmap, gc_, 32, image.constBits(), image.width(), image.height(),
                         image.bytesPerLine());
    }

    PinResult place(int index, const PinLayerPlacement& placement) override {
        layers_[std::size_t(index)].placement = placement;
        return pin_result::ok;
    }

    PinResult clip(const QPoint& offset, const QSize& size, double radius) override {
        clipOffset_ = offset;
        clipSize_ = size;
        // Only the corners are masked, and their shape depends on the radius alone: the mask
        // holds the four of them and is made again only when the radius changes.
        const int corner = int(std::ceil(radius)) + 1;
        if (radius == maskRadius_ && mask_)
            return pin_result::ok;
        freeMask();
        if (radius <= 0.0)
            return pin_result::ok;
        const QSize maskSize(2 * corner, 2 * corner);
        QImage coverage(maskSize, QImage::Format_Alpha8);
        if (coverage.isNull())
            return pin_result::outOfMemory;
        coverage.fill(Qt::transparent);
        {
            QPainter painter(&coverage);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Qt::black);
            painter.drawRoundedRect(QRectF(0, 0, maskSize.width(), maskSize.height()), radius,
                                    radius);
        }
        maskPixmap_ = xcb_generate_id(connection_);
        batch_.add(xcb_create_pixmap_checked(connection_, 8, maskPixmap_, screen_->root,
                                             std::uint16_t(maskSize.width()),
                                             std::uint16_t(maskSize.height())));
        mask_ = xcb_generate_id(connection_);
        batch_.add(xcb_render_create_picture_checked(connection_, mask_, maskPixmap_, formats_.a8,
                                                     0, nullptr));
        maskCorner_ = corner;
        maskRadius_ = radius;
        return putPixels(maskPixmap_, maskGc_, 8, coverage.constBits(), maskSize.width(),
                         maskSize.height(), coverage.bytesPerLine());
    }

    PinResult commit(const QSize& hostSize) override {
        if (xcb_connection_has_error(connection_))
            return pin_result::removed;
        if (hostSize.isEmpty())
            return pin_result::failed;
        drainIdle();
        if (hostSize != bufferSize_) {
            for (Buffer& buffer : buffers_)
                freeBuffer(buffer);
            for (Buffer& buffer : buffers_) {
                buffer.pixmap = xcb_generate_id(connection_);
                batch_.add(xcb_create_pixmap_checked(connection_, 32, buffer.pixmap,
                                                     screen_->root,
                                                     std::uint16_t(hostSize.width()),
                                                     std::uint16_t(hostSize.height())));
                buffer.picture = xcb_generate_id(connection_);
                batch_.add(xcb_render_create_picture_checked(connection_, buffer.picture,
                                                             buffer.pixmap, formats_.argb32, 0,
                                                             nullptr));
                buffer.busy = false;
            }
            bufferSize_ = hostSize;
        }
        Buffer* target = idleBuffer();
        if (!target)
            return pin_result::removed;

        const xcb_render_color_t clear{0, 0, 0, 0};
        const xcb_rectangle_t whole{0, 0, std::uint16_t(hostSize.width()),
                                    std::uint16_t(hostSize.height())};
        batch_.add(xcb_render_fill_rectangles_checked(connection_, XCB_RENDER_PICT_OP_SRC,
                                                      target->picture, clear, 1, &whole));
        for (std::size_t index = 0; index < layers_.size(); ++index) {
            Layer& layer = layers_[index];
            if (!layer.picture || !layer.placement.shown || layer.clear)
                continue;
            setTransform(layer);
            const PinLayerPlacement& p = layer.placement;
            const int x = int(std::lround(p.x));
            const int y = int(std::lround(p.y));
            const int width = std::max(0, int(std::lround(layer.size.width() * p.scaleX)));
            const int height = std::max(0, int(std::lround(layer.size.height() * p.scaleY)));
            if (int(index) != pinContentLayer) {
                composite(XCB_RENDER_PICT_OP_OVER, layer.picture, 0, target->picture,
                          QRect(x, y, width, height), QPoint());
                continue;
            }
            // The content is the lowest layer on a cleared buffer, so it is copied, which the
            // server does fast even when scaled; only its corners go through the rounded mask.
            const QRect content(x, y, width, height);
            composite(XCB_RENDER_PICT_OP_SRC, layer.picture, 0, target->picture, content,
                      QPoint());
            const int corner = maskCorner_;
            const QRect clip(clipOffset_, clipSize_);
            if (!mask_ || clip.width() < 2 * corner || clip.height() < 2 * corner)
                continue;
            const int right = clip.right() + 1 - corner;
            const int bottom = clip.bottom() + 1 - corner;
            const std::pair<QPoint, QPoint> corners[] = {
                {clip.topLeft(), QPoint(0, 0)},
                {QPoint(right, clip.top()), QPoint(corner, 0)},
                {QPoint(clip.left(), bottom), QPoint(0, corner)},
                {QPoint(right, bottom), QPoint(corner, corner)}};
            for (const auto& [at, maskAt] : corners) {
                const QRect square = QRect(at, QSize(corner, corner)) & content;
                if (!square.isEmpty())
                    composite(XCB_RENDER_PICT_OP_SRC, layer.picture, mask_, target->picture,
                              square, maskAt + (square.topLeft() - at));
            }
        }
        present(*target);
        bool compositor = false;
        const PinResult result = batch_.finish(compositorSelection_, &compositor);
        segmentUsed_ = 0;
        if (result < 0)
            return result;
        return compositor ? pin_result::ok : pin_result::removed;
    }

    // Shows the last composed buffer again: a host that was unmapped lost its pixels.
    void presentAgain() {
        if (last_ && last_->pixmap) {
            present(*last_);
            xcb_flush(connection_);
        }
    }

    PinResult waitForCommit(const std::atomic<bool>& shutdown) override {
        const std::uint32_t target = presented_.load(std::memory_order_acquire);
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        waiting_.store(true, std::memory_order_release);
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag.store(false, std::memory_order_release); }
        } done{waiting_};
        while (std::int32_t(completed_.load(std::memory_order_acquire) - target) < 0) {
            if (shutdown.load(std::memory_order_acquire) || xcb_connection_has_error(connection_))
                return pin_result::removed;
            if (std::chrono::steady_clock::now() > deadline)
                return pin_result::failed;
            if (!drainComplete())
                std::this_thread::sleep_for(1ms);
        }
        // The compositor draws the completed copy at its next refresh.
        const auto flushed = std::chrono::steady_clock::now() + refresh_;
        while (std::chrono::steady_clock::now() < flushed) {
            if (shutdown.load(std::memory_order_acquire))
                return pin_result::removed;
            std::this_thread::sleep_for(1ms);
        }
        return pin_result::ok;
    }

private:
    struct Layer {
        xcb_pixmap_t pixmap = 0;
        xcb_render_picture_t picture = 0;
        QSize size{-1, -1};
        PinLayerPlacement placement;
        PinLayerPlacement transform; // what the picture's transform was set for
        bool transformed = false;
        bool clear = false; // every pixel transparent
    };
    struct Buffer {
        xcb_pixmap_t pixmap = 0;
        xcb_render_picture_t picture = 0;
        bool busy = false;
    };

    int screenIndex() const {
        int index = 0;
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_)); it.rem;
             xcb_screen_next(&it), ++index) {
            if (it.data->root == screen_->root)
                return index;
        }
        return 0;
    }

    void freeLayer(Layer& layer) {
        if (layer.picture)
            xcb_render_free_picture(connection_, layer.picture);
        if (layer.pixmap)
            xcb_free_pixmap(connection_, layer.pixmap);
        layer = Layer{};
    }
    void freeBuffer(Buffer& buffer) {
        if (buffer.picture)
            xcb_render_free_picture(connection_, buffer.picture);
        if (buffer.pixmap)
            xcb_free_pixmap(connection_, buffer.pixmap);
        if (last_ == &buffer)
            last_ = nullptr;
        buffer = Buffer{};
        bufferSize_ = QSize();
    }
    void freeMask() {
        if (mask_)
            xcb_render_free_picture(connection_, mask_);
        if (maskPixmap_)
            xcb_free_pixmap(connection_, maskPixmap_);
        mask_ = 0;
        maskPixmap_ = 0;
        maskRadius_ = 0.0;
    }

    // Composes `area` of the destination from the layer at the same place (its transform does
    // the mapping) and, with a mask, from the mask at `maskAt`.
    void composite(std::uint8_t op, xcb_render_picture_t source, xcb_render_picture_t mask,
                   xcb_render_picture_t destination, const QRect& area, const QPoint& maskAt) {
        if (area.isEmpty())
            return;
        batch_.add(xcb_render_composite_checked(
            connection_, op, source, mask, destination, std::int16_t(area.x()),
            std::int16_t(area.y()), std::int16_t(maskAt.x()), std::int16_t(maskAt.y()),
            std::int16_t(area.x()), std::int16_t(area.y()), std::uint16_t(area.width()),
            std::uint16_t(area.height())));
    }

    static bool transparent(const QImage& image) {
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                if (qAlpha(row[x]) != 0)
                    return false;
            }
        }
        return true;
    }

    // XRender's transform maps destination to source: the inverse of the placement.
    void setTransform(Layer& layer) {
        const PinLayerPlacement& p = layer.placement;
        if (layer.transformed && layer.transform.scaleX == p.scaleX &&
            layer.transform.scaleY == p.scaleY && layer.transform.x == p.x &&
            layer.transform.y == p.y)
            return;
        const double x = std::lround(p.x);
        const double y = std::lround(p.y);
        const xcb_render_transform_t transform{fixed(1.0 / p.scaleX), 0, fixed(-x / p.scaleX),
                                               0, fixed(1.0 / p.scaleY), fixed(-y / p.scaleY),
                                               0, 0, fixed(1.0)};
        batch_.add(xcb_render_set_picture_transform_checked(connection_, layer.picture, transform));
        layer.transform = p;
        layer.transformed = true;
    }

    void present(Buffer& buffer) {
        const std::uint32_t serial = presented_.load(std::memory_order_relaxed) + 1;
        batch_.add(xcb_present_pixmap_checked(connection_, host_, buffer.pixmap, serial, 0, 0, 0,
                                              0, 0, 0, 0, XCB_PRESENT_OPTION_ASYNC, 0, 0, 0, 0,
                                              nullptr));
        presented_.store(serial, std::memory_order_release);
        buffer.busy = true;
        last_ = &buffer;
    }

    void drainIdle() {
        while (xcb_generic_event_t* event = xcb_poll_for_special_event(connection_, idleEvents_)) {
            const auto* idle = reinterpret_cast<const xcb_present_idle_notify_event_t*>(event);
            if (idle->event_type == XCB_PRESENT_EVENT_IDLE_NOTIFY) {
                for (Buffer& buffer : buffers_) {
                    if (buffer.pixmap == idle->pixmap)
                        buffer.busy = false;
                }
            }
            std::free(event);
        }
        // Completions pile up while no wait reads them; keep only the newest serial.
        if (!waiting_.load(std::memory_order_acquire))
            drainComplete();
    }

    bool drainComplete() {
        bool any = false;
        while (xcb_generic_event_t* event =
                   xcb_poll_for_special_event(connection_, completeEvents_)) {
            const auto* complete =
                reinterpret_cast<const xcb_present_complete_notify_event_t*>(event);
            if (complete->event_type == XCB_PRESENT_EVENT_COMPLETE_NOTIFY &&
                complete->kind == XCB_PRESENT_COMPLETE_KIND_PIXMAP) {
                std::uint32_t seen = completed_.load(std::memory_order_relaxed);
                while (std::int32_t(complete->serial - seen) > 0 &&
                       !completed_.compare_exchange_weak(seen, complete->serial))
                    ;
                any = true;
            }
            std::free(event);
        }
        return any;
    }

    // A buffer the server no longer reads; the one not shown last is asked first.
    Buffer* idleBuffer() {
        const auto deadline = std::chrono::steady_clock::now() + 100ms;
        for (;;) {
            for (Buffer& buffer : buffers_) {
                if (&buffer != last_ && !buffer.busy)
                    return &buffer;
            }
            for (Buffer& buffer : buffers_) {
                if (!buffer.busy)
                    return &buffer;
            }
            if (std::chrono::steady_clock::now() > deadline ||
                xcb_connection_has_error(connection_))
                return nullptr;
            // Never block on the server: an idle that does not come within the deadline fails
            // the frame instead of the GUI thread.
            xcb_flush(connection_);
            roundTrip(connection_);
            drainIdle();
            if (std::none_of(buffers_.begin(), buffers_.end(),
                             [](const Buffer& buffer) { return !buffer.busy; }))
                std::this_thread::sleep_for(500us);
        }
    }

    void freeSegment() {
        if (segment_) {
            xcb_shm_detach(connection_, segment_);
            segment_ = 0;
        }
        if (mapped_) {
            munmap(mapped_, mappedBytes_);
            mapped_ = nullptr;
            mappedBytes_ = 0;
        }
    }

    // Room for `bytes` more in the shared segment of this frame; a segment that must grow is
    // replaced only after the server has read what the frame already put.
    std::uint8_t* segmentRoom(std::size_t bytes, std::uint32_t* offset) {
        if (segmentUsed_ + bytes > mappedBytes_) {
            if (segmentUsed_ > 0) {
                bool compositor = false;
                if (batch_.finish(compositorSelection_, &compositor) < 0)
                    return nullptr;
            }
            freeSegment();
            segmentUsed_ = 0;
            const std::size_t size = std::max<std::size_t>(bytes, std::size_t(4) << 20);
            const int fd = memfd_create("sorvani-pin", MFD_CLOEXEC);
            if (fd < 0)
                return nullptr;
            if (ftruncate(fd, off_t(size)) != 0) {
                close(fd);
                return nullptr;
            }
            void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (memory == MAP_FAILED) {
                close(fd);
                return nullptr;
            }
            segment_ = xcb_generate_id(connection_);
            // The server takes the descriptor; xcb closes ours once it is sent.
            batch_.add(xcb_shm_attach_fd_checked(connection_, segment_, fd, 1));
            mapped_ = static_cast<std::uint8_t*>(memory);
            mappedBytes_ = size;
        }
        *offset = std::uint32_t(segmentUsed_);
        std::uint8_t* room = mapped_ + segmentUsed_;
        segmentUsed_ += (bytes + 63) & ~std::size_t(63);
        return room;
    }

    PinResult putPixels(xcb_drawable_t drawable, xcb_gcontext_t gc, std::uint8_t depth,
                        const uchar* bits, int width, int height, qsizetype stride) {
        const int pixelBytes = depth == 32 ? 4 : 1;
        const std::size_t rowBytes = std::size_t(width) * pixelBytes;
        const std::size_t paddedRow = (rowBytes + 3) & ~std::size_t(3);
        if (shm_) {
            std::uint32_t offset = 0;
            std::uint8_t* room = segmentRoom(paddedRow * std::size_t(height), &offset);
            if (!room)
                return errno == ENOMEM ? pin_result::outOfMemory : pin_result::failed;
            for (int y = 0; y < height; ++y)
                std::memcpy(room + paddedRow * std::size_t(y), bits + stride * y, rowBytes);
            batch_.add(xcb_shm_put_image_checked(
                connection_, drawable, gc, std::uint16_t(paddedRow / pixelBytes),
                std::uint16_t(height), 0, 0, std::uint16_t(width), std::uint16_t(height), 0, 0,
                depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_, offset));
            return pin_result::ok;
        }
        // Without shared memory: as many rows per request as the server takes.
        const std::size_t maxBytes = std::size_t(xcb_get_maximum_request_length(connection_)) * 4;
        const int rowsPerPut =
            std::max(1, int((maxBytes - sizeof(xcb_put_image_request_t) - 64) / paddedRow));
        std::vector<std::uint8_t> chunk;
        for (int top = 0; top < height; top += rowsPerPut) {
            const int rows = std::min(rowsPerPut, height - top);
            const std::uint8_t* data = bits + stride * top;
            if (std::size_t(stride) != paddedRow) {
                chunk.assign(paddedRow * std::size_t(rows), 0);
                for (int y = 0; y < rows; ++y)
                    std::memcpy(chunk.data() + paddedRow * std::size_t(y), data + stride * y,
                                rowBytes);
                data = chunk.data();
            }
            batch_.add(xcb_put_image_checked(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, gc,
                                             std::uint16_t(width), std::uint16_t(rows), 0,
                                             std::int16_t(top), 0, depth,
                                             std::uint32_t(paddedRow * std::size_t(rows)), data));
        }
        return pin_result::ok;
    }

    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
    PictFormats formats_;
    bool shm_;
    std::chrono::microseconds refresh_;
    Batch batch_;
    xcb_atom_t compositorSelection_ = XCB_ATOM_NONE;
    xcb_window_t host_ = 0;
    xcb_pixmap_t gcPixmap_ = 0;
    xcb_gcontext_t gc_ = 0;
    xcb_pixmap_t maskGcPixmap_ = 0;
    xcb_gcontext_t maskGc_ = 0;
    std::array<Layer, pinLayerCount> layers_{};
    std::array<Buffer, 2> buffers_{};
    Buffer* last_ = nullptr;
    QSize bufferSize_;
    xcb_pixmap_t maskPixmap_ = 0;
    xcb_render_picture_t mask_ = 0;
    int maskCorner_ = 0;
    double maskRadius_ = 0.0;
    QSize clipSize_;
    QPoint clipOffset_;
    xcb_present_event_t idleId_ = 0;
    xcb_present_event_t completeId_ = 0;
    xcb_special_event_t* idleEvents_ = nullptr;
    xcb_special_event_t* completeEvents_ = nullptr;
    std::atomic<std::uint32_t> presented_{0};
    std::atomic<std::uint32_t> completed_{0};
    std::atomic<bool> waiting_{false};
    xcb_shm_seg_t segment_ = 0;
    std::uint8_t* mapped_ = nullptr;
    std::size_t mappedBytes_ = 0;
    std::size_t segmentUsed_ = 0;

    friend class X11PinNative;
};

// Keeps each shown host directly above its owner's top-level when something else restacks:
// a window manager raising the pin's frame, or a window placed between them. It listens on a
// connection of its own, so asking for the root's restacks changes nothing Qt receives.
class HostFollower {
public:
    struct Followed {
        xcb_window_t host = 0;
        xcb_window_t owner = 0;
        xcb_window_t frame = 0; // the owner's top-level
        QRect rect{0, 0, 1, 1};
        bool shown = false;
    };
    std::vector<Followed> hosts;

    Followed* find(xcb_window_t host) {
        for (Followed& followed : hosts) {
            if (followed.host == host)
                return &followed;
        }
        return nullptr;
    }

    void start() {
        if (listener_)
            return;
        // The listener must go before Qt's event dispatcher does.
        static HostFollower* self = nullptr;
        self = this;
        qAddPostRoutine([] {
            self->notifier_.reset();
            self->listener_ = {};
            self->hosts.clear();
        });
        listener_ = openPrivateConnection();
        if (!listener_)
            return;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(listener_.get(), listener_.root, XCB_CW_EVENT_MASK, &mask);
        roundTrip(listener_.get());
        notifier_ = std::make_unique<QSocketNotifier>(
            xcb_get_file_descriptor(listener_.get()), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drain(); });
        drain();
    }

private:
    void drain() {
        xcb_connection_t* qt = connection();
        while (xcb_generic_event_t* event = xcb_poll_for_event(listener_.get())) {
            if ((event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY && qt)
                follow(qt, *reinterpret_cast<const xcb_configure_notify_event_t*>(event));
            std::free(event);
        }
        if (qt)
            xcb_flush(qt);
    }

    void follow(xcb_connection_t* qt, const xcb_configure_notify_event_t& configure) {
        for (const Followed& followed : hosts) {
            if (!followed.shown || !followed.frame || configure.window == followed.host)
                continue;
            if (configure.window != followed.frame && configure.above_sibling != followed.frame)
                continue;
            const std::uint32_t values[] = {followed.frame, XCB_STACK_MODE_ABOVE};
            // No round trip here; a frame that vanished meanwhile is not worth a warning.
            const xcb_void_cookie_t cookie = xcb_configure_window_checked(
                qt, followed.host, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE,
                values);
            xcb_discard_reply(qt, cookie.sequence);
        }
    }

    PrivateConnection listener_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

class X11PinNative : public PinNative {
public:
    std::uint32_t lastError() const override { return error_; }

    std::shared_ptr<PinDevice> createDevice(PinResult* result) override {
        xcb_connection_t* c = connection();
        xcb_screen_t* screen = defaultScreen();
        *result = pin_result::unsupported;
        if (!c || !screen)
            return nullptr;
        if (!compositingManagerRunning(c, screen->root) || !argbVisual(screen) ||
            !extensionPresent(c, &xcb_present_id) || !extensionPresent(c, &xcb_shape_id) ||
            !extensionPresent(c, &xcb_render_id) ||
            xcb_get_setup(c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
            return nullptr;
        Reply<xcb_render_query_version_reply_t> render(xcb_render_query_version_reply(
            c, xcb_render_query_version(c, 0, 11), nullptr));
        if (!render || (render->major_version == 0 && render->minor_version < 11))
            return nullptr;
        Reply<xcb_present_query_version_reply_t> present(xcb_present_query_version_reply(
            c, xcb_present_query_version(c, 1, 0), nullptr));
        if (!present)
            return nullptr;
        const PictFormats formats = pictFormats(c);
        if (!formats.argb32 || !formats.a8)
            return nullptr;
        if (!shmChecked_) {
            shmChecked_ = true;
            if (extensionPresent(c, &xcb_shm_id) && qEnvironmentVariableIsEmpty("SORVANI_PIN_NO_SHM")) {
                Reply<xcb_shm_query_version_reply_t> shm(
                    xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
                shm_ = shm && (shm->major_version > 1 ||
                               (shm->major_version == 1 && shm->minor_version >= 2));
            }
            refresh_ = refreshPeriod(c, screen->root);
        }
        *result = pin_result::ok;
        auto device = std::make_shared<X11PinDevice>(c, screen, formats, shm_, refresh_);
        devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                      [](const auto& known) { return known.expired(); }),
                       devices_.end());
        devices_.push_back(device);
        return device;
    }

    PinWindow nativeWindow(QWidget* widget) override { return PinWindow(widget->winId()); }

    bool readStyle(PinWindow window, PinWindowStyle* style) override {
        xcb_connection_t* c = connection();
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, xcb_window_t(window)), nullptr));
        if (!geometry)
            return fail(XCB_WINDOW);
        const auto opacity = readList32(c, xcb_window_t(window), atom("_NET_WM_WINDOW_OPACITY"),
                                        XCB_ATOM_CARDINAL);
        style->opacity.reset();
        if (opacity && !opacity->empty())
            style->opacity = opacity->front();
        auto shape = inputShape(c, xcb_window_t(window));
        if (!shape)
            return fail(XCB_WINDOW);
        // The default input shape is the whole window: that is no shape of its own.
        const QRect whole(0, 0, geometry->width, geometry->height);
        if (shape->size() == 1 && shape->front() == whole)
            style->inputShape.reset();
        else
            style->inputShape = std::move(*shape);
        return true;
    }

    bool setOpacity(PinWindow window, std::optional<std::uint32_t> opacity) override {
        xcb_connection_t* c = connection();
        const xcb_atom_t name = atom("_NET_WM_WINDOW_OPACITY");
        const std::uint32_t value = opacity.value_or(0);
        const xcb_void_cookie_t cookie =
            opacity ? xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, xcb_window_t(window),
                                                  name, XCB_ATOM_CARDINAL, 32, 1, &value)
                    : xcb_delete_property_checked(c, xcb_window_t(window), name);
        return check(cookie);
    }

    bool setInputShape(PinWindow window,
                       const std::optional<std::vector<QRect>>& rectangles) override {
        xcb_connection_t* c = connection();
        if (!rectangles)
            return check(xcb_shape_mask_checked(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                                                xcb_window_t(window), 0, 0, XCB_PIXMAP_NONE));
        return shapeInput(xcb_window_t(window), *rectangles);
    }

    bool physicalClient(PinWindow window, QRect* rect) override {
        xcb_connection_t* c = connection();
        const auto geometryCookie = xcb_get_geometry(c, xcb_window_t(window));
        const auto positionCookie =
            xcb_translate_coordinates(c, xcb_window_t(window), rootWindow(), 0, 0);
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
        Reply<xcb_translate_coordinates_reply_t> position(
            xcb_translate_coordinates_reply(c, positionCookie, nullptr));
        if (!geometry || !position)
            return fail(XCB_WINDOW);
        *rect = QRect(position->dst_x, position->dst_y, geometry->width, geometry->height);
        return true;
    }

    PinWindow createHost(PinWindow owner, bool topmost) override {
        xcb_connection_t* c = connection();
        xcb_screen_t* screen = defaultScreen();
        const xcb_visualid_t visual = argbVisual(screen);
        if (!visual) {
            error_ = XCB_MATCH;
            return 0;
        }
        const xcb_colormap_t colormap = xcb_generate_id(c);
        xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual);
        const xcb_window_t host = xcb_generate_id(c);
        const std::uint32_t values[] = {0, 0, 1, colormap};
        const xcb_void_cookie_t created = xcb_create_window_checked(
            c, 32, host, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
            XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP,
            values);
        xcb_free_colormap(c, colormap);
        if (!check(created))
            return 0;
        const xcb_window_t ownerWindow = xcb_window_t(owner);
        bool ok = shapeInput(host, {}) &&
                  check(xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, host,
                                                    XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW,
                                                    32, 1, &ownerWindow));
        static const char title[] = "Sorvani pinned image";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, host, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            sizeof title - 1, title);
        if (ok && topmost) {
            const xcb_atom_t above = atom("_NET_WM_STATE_ABOVE");
            ok = check(xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, host,
                                                   atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1,
                                                   &above));
        }
        if (!ok) {
            xcb_destroy_window(c, host);
            return 0;
        }
        follow(host, ownerWindow, topLevelOf(ownerWindow));
        return host;
    }

    void destroyHost(PinWindow host) override {
        xcb_destroy_window(connection(), xcb_window_t(host));
        xcb_flush(connection());
        auto& hosts = follower_.hosts;
        hosts.erase(std::remove_if(hosts.begin(), hosts.end(),
                                   [&](const HostFollower::Followed& followed) {
                                       return followed.host == host;
                                   }),
                    hosts.end());
    }

    bool hostGeometry(PinWindow host, QRect* rect, bool* visible) override {
        // Only this process moves its override-redirect hosts: what it did is what they are.
        if (const HostFollower::Followed* followed = follower_.find(xcb_window_t(host))) {
            *rect = followed->rect;
            *visible = followed->shown;
            return true;
        }
        xcb_connection_t* c = connection();
        const auto attributesCookie = xcb_get_window_attributes(c, xcb_window_t(host));
        const auto geometryCookie = xcb_get_geometry(c, xcb_window_t(host));
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
        if (!attributes || !geometry)
            return fail(XCB_WINDOW);
        *rect = QRect(geometry->x, geometry->y, geometry->width, geometry->height);
        *visible = attributes->map_state != XCB_MAP_STATE_UNMAPPED;
        return true;
    }

    bool placeHost(PinWindow host, const QRect& rect, bool show) override {
        xcb_connection_t* c = connection();
        const std::uint32_t values[] = {std::uint32_t(rect.x()), std::uint32_t(rect.y()),
                                        std::uint32_t(std::max(1, rect.width())),
                                        std::uint32_t(std::max(1, rect.height()))};
        if (!check(xcb_configure_window_checked(c, xcb_window_t(host),
                                                XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y |
                                                    XCB_CONFIG_WINDOW_WIDTH |
                                                    XCB_CONFIG_WINDOW_HEIGHT,
                                                values)))
            return false;
        HostFollower::Followed* followed = follower_.find(xcb_window_t(host));
        if (followed)
            followed->rect = QRect(rect.topLeft(), rect.size().expandedTo(QSize(1, 1)));
        if (!show)
            return true;
        if (!check(xcb_map_window_checked(c, xcb_window_t(host))))
            return false;
        if (followed)
            followed->shown = true;
        for (const auto& known : devices_) {
            if (const auto device = known.lock(); device && device->host_ == host)
                device->presentAgain();
        }
        return true;
    }

    void hideHost(PinWindow host) override {
        if (HostFollower::Followed* followed = follower_.find(xcb_window_t(host)))
            followed->shown = false;
        xcb_unmap_window(connection(), xcb_window_t(host));
        xcb_flush(connection());
    }

    bool topmost(PinWindow window) override {
        const std::vector<xcb_atom_t> states = windowStates(connection(), xcb_window_t(window));
        return std::find(states.begin(), states.end(), atom("_NET_WM_STATE_ABOVE")) != states.end();
    }

    bool setWindowProperty(PinWindow window, const char* name, PinWindow value) override {
        QString text;
        if (x11::setWindowProperty(connection(), xcb_window_t(window), name, xcb_window_t(value),
                                   &text))
            return true;
        error_ = XCB_WINDOW;
        return false;
    }
    PinWindow windowProperty(PinWindow window, const char* name) override {
        return x11::windowProperty(connection(), xcb_window_t(window), name);
    }
    void removeWindowProperty(PinWindow window, const char* name) override {
        x11::removeWindowProperty(connection(), xcb_window_t(window), name);
    }

    PinWindow windowAbove(PinWindow window) override {
        const xcb_window_t top = knownTopLevel(xcb_window_t(window));
        const std::vector<xcb_window_t> children = rootChildren();
        const auto at = std::find(children.begin(), children.end(), top);
        if (at == children.end() || at + 1 == children.end())
            return 0;
        return *(at + 1);
    }

    bool stackAbove(PinWindow host, PinWindow window) override {
        const xcb_window_t top = topLevelOf(xcb_window_t(window));
        if (top == XCB_WINDOW_NONE)
            return fail(XCB_WINDOW);
        if (HostFollower::Followed* followed = follower_.find(xcb_window_t(host)))
            followed->frame = top; // a manager may have reframed the window
        const std::uint32_t values[] = {top, XCB_STACK_MODE_ABOVE};
        return check(xcb_configure_window_checked(
            connection(), xcb_window_t(host),
            XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values));
    }

    bool raise(PinWindow window) override {
        xcb_connection_t* c = connection();
        const bool managed = windowManagerStacks(c, rootWindow()) && !overrideRedirect(window);
        QString text;
        if (!requestRestack(c, rootWindow(), xcb_window_t(window), XCB_WINDOW_NONE, true, managed,
                            &text))
            return fail(XCB_WINDOW);
        if (!managed)
            return true;
        // The manager raises on its own time: wait until its frame stands above every other
        // managed window of its band.
        const bool band = topmost(window);
        const auto deadline = std::chrono::steady_clock::now() + 500ms;
        while (std::chrono::steady_clock::now() < deadline) {
            roundTrip(c);
            for (const PinWindow other : windowsFrontToBack()) {
                if (other == window)
                    return true;
                // A manager keeps a window's transients above it.
                if (!overrideRedirect(other) && topmost(other) == band && ownerOf(other) != window)
                    break;
            }
            std::this_thread::sleep_for(1ms);
        }
        error_ = 0;
        return false;
    }

    std::vector<PinWindow> windowsFrontToBack() override {
        xcb_connection_t* c = connection();
        const std::vector<xcb_window_t> children = rootChildren();
        const xcb_atom_t wmState = atom("WM_STATE");
        struct Cookies {
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_property_cookie_t state;
            xcb_query_tree_cookie_t tree;
        };
        std::vector<Cookies> cookies(children.size());
        for (std::size_t index = 0; index < children.size(); ++index) {
            cookies[index].attributes = xcb_get_window_attributes(c, children[index]);
            cookies[index].state = xcb_get_property(c, 0, children[index], wmState, wmState, 0, 1);
            cookies[index].tree = xcb_query_tree(c, children[index]);
        }
        std::vector<PinWindow> result;
        for (std::size_t index = children.size(); index-- > 0;) {
            Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(c, cookies[index].attributes, nullptr));
            Reply<xcb_get_property_reply_t> state(
                xcb_get_property_reply(c, cookies[index].state, nullptr));
            Reply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(c, cookies[index].tree, nullptr));
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            const xcb_window_t child = children[index];
            if (attributes->override_redirect || (state && state->type == wmState)) {
                result.push_back(child);
                continue;
            }
            // A manager's frame stands for the client it holds.
            if (const xcb_window_t client = clientIn(tree.get()); client != XCB_WINDOW_NONE)
                result.push_back(client);
        }
        return result;
    }

    PinWindow ownerOf(PinWindow window) override {
        return transientFor(connection(), xcb_window_t(window));
    }

    bool participant(PinWindow window, bool topmost) override {
        xcb_connection_t* c = connection();
        if (!ownedByConnection(c, xcb_window_t(window)))
            return false;
        const std::vector<WindowInfo> infos =
            windowInfos(c, rootWindow(), {xcb_window_t(window)});
        const WindowInfo& info = infos.front();
        const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
        const xcb_atom_t above = atom("_NET_WM_STATE_ABOVE");
        const auto has = [&](xcb_atom_t state) {
            return std::find(info.states.begin(), info.states.end(), state) != info.states.end();
        };
        return info.exists && info.viewable && !info.iconic && !has(hidden) &&
               has(above) == topmost;
    }

    bool fullyTransparent(PinWindow window) override {
        return x11::fullyTransparent(connection(), xcb_window_t(window));
    }

    std::int64_t nowNs() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    bool startThread(std::function<void(const std::atomic<bool>& shutdown)> body) override {
        int code = 0;
        if (detail::startPinWaitThread(std::move(body), &code))
            return true;
        error_ = std::uint32_t(code);
        return false;
    }

private:
    bool fail(std::uint32_t code) {
        error_ = code;
        return false;
    }
    bool check(xcb_void_cookie_t cookie) {
        std::uint8_t code = 0;
        if (checkRequest(connection(), cookie, QString(), nullptr, &code))
            return true;
        return fail(code);
    }

    bool shapeInput(xcb_window_t window, const std::vector<QRect>& rectangles) {
        std::vector<xcb_rectangle_t> list;
        list.reserve(rectangles.size());
        for (const QRect& rect : rectangles) {
            if (!rect.isEmpty())
                list.push_back({std::int16_t(rect.x()), std::int16_t(rect.y()),
                                std::uint16_t(rect.width()), std::uint16_t(rect.height())});
        }
        return check(xcb_shape_rectangles_checked(connection(), XCB_SHAPE_SO_SET,
                                                  XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                                                  window, 0, 0, std::uint32_t(list.size()),
                                                  list.data()));
    }

    void follow(xcb_window_t host, xcb_window_t owner, xcb_window_t frame) {
        follower_.start();
        follower_.hosts.push_back({host, owner, frame, QRect(0, 0, 1, 1), false});
    }

    // The owner's top-level as last found; a manager reframes a window only when it maps it.
    xcb_window_t knownTopLevel(xcb_window_t window) {
        for (const HostFollower::Followed& followed : follower_.hosts) {
            if (followed.owner == window && followed.frame != XCB_WINDOW_NONE)
                return followed.frame;
        }
        return topLevelOf(window);
    }

    bool overrideRedirect(PinWindow window) {
        xcb_connection_t* c = connection();
        Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            c, xcb_get_window_attributes(c, xcb_window_t(window)), nullptr));
        return attributes && attributes->override_redirect;
    }

    std::vector<xcb_window_t> rootChildren() {
        xcb_connection_t* c = connection();
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, rootWindow()), nullptr));
        if (!tree)
            return {};
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        return std::vector<xcb_window_t>(children,
                                         children + xcb_query_tree_children_length(tree.get()));
    }

    // The root's child that holds `window`: its frame under a manager, else itself.
    xcb_window_t topLevelOf(xcb_window_t window) {
        xcb_connection_t* c = connection();
        const xcb_window_t root = rootWindow();
        for (int depth = 0; depth < 16 && window != XCB_WINDOW_NONE; ++depth) {
            Reply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
            if (!tree)
                return XCB_WINDOW_NONE;
            if (tree->parent == root)
                return window;
            window = tree->parent;
        }
        return XCB_WINDOW_NONE;
    }

    // The client window inside a frame: the descendant that carries WM_STATE.
    xcb_window_t clientIn(const xcb_query_tree_reply_t* tree, int depth = 0) {
        if (!tree || depth > 3)
            return XCB_WINDOW_NONE;
        xcb_connection_t* c = connection();
        const xcb_atom_t wmState = atom("WM_STATE");
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        for (int index = 0; index < count; ++index) {
            Reply<xcb_get_property_reply_t> state(xcb_get_property_reply(
                c, xcb_get_property(c, 0, children[index], wmState, wmState, 0, 1), nullptr));
            if (state && state->type == wmState)
                return children[index];
        }
        for (int index = 0; index < count; ++index) {
            Reply<xcb_query_tree_reply_t> inner(
                xcb_query_tree_reply(c, xcb_query_tree(c, children[index]), nullptr));
            if (const xcb_window_t client = clientIn(inner.get(), depth + 1))
                return client;
        }
        return XCB_WINDOW_NONE;
    }

    std::uint32_t error_ = 0;
    bool shmChecked_ = false;
    bool shm_ = false;
    std::chrono::microseconds refresh_{16667};
    std::vector<std::weak_ptr<X11PinDevice>> devices_;
    HostFollower follower_;
};

} // namespace

PinNative* pinNative() {
    if (!available())
        return nullptr;
    static X11PinNative native;
    return &native;
}

} // namespace sorvani::platform::x11
