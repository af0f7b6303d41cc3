// The cached pin display's device on X11. A pin's layers are server-side pictures (depth-32
// pixmaps filled through MIT-SHM, else by chunked puts); a commit composes them with XRender
// into one of two host-sized buffers and shows it on the host with X Present. A commit is sent
// without waiting for the server; its errors are read once the server has answered it.

#include "platform/windows_pin_cached_display.h"
#include "platform/x11/x11_pin_devices.h"
#include "platform/x11/x11_shared_memory.h"

#include <xcb/present.h>
#include <xcb/shm.h>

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

#include <QPainter>

#include <xcb/randr.h>

namespace sorvani::platform::x11 {

// xcb caches this answer and owns the returned data, so it must not be freed. The first query for
// an extension may wait for the server.
bool extensionPresent(xcb_connection_t* connection, xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, extension);
    return data && data->present;
}

// Returns the first TrueColor visual of depth 32, or 0 when the screen offers none.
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

// A format that is not found, or a failed query, leaves its field as PictFormats initialises it.
// If several formats match, the last one is kept.
PictFormats pictFormats(xcb_connection_t* connection) {
    PictFormats result;
    Reply<xcb_render_query_pict_formats_reply_t> reply(xcb_render_query_pict_formats_reply(
        connection, xcb_render_query_pict_formats(connection), nullptr));
    if (!reply)
        return result;
    for (auto it = xcb_render_query_pict_formats_formats_iterator(reply.get()); it.rem;
         xcb_render_pictforminfo_next(&it)) {
        const xcb_render_pictforminfo_t& info = *it.data;
        // Indexed formats have no channel masks, so the direct fields mean nothing for them.
        if (info.type != XCB_RENDER_PICT_TYPE_DIRECT)
            continue;
        const xcb_render_directformat_t& d = info.direct;
        // Alpha sits at bit 24, red at 16, green at 8 and blue at 0, which is the layout of Qt's
        // QRgb. Image rows can therefore be sent without converting pixels.
        if (info.depth == 32 && d.alpha_mask == 0xff && d.alpha_shift == 24 && d.red_mask == 0xff &&
            d.red_shift == 16 && d.green_shift == 8 && d.blue_shift == 0)
            result.argb32 = info.id;
        if (info.depth == 8 && d.alpha_mask == 0xff && d.alpha_shift == 0 && d.red_mask == 0 &&
            d.green_mask == 0 && d.blue_mask == 0)
            result.a8 = info.id;
    }
    return result;
}

// A rate of 60 gives 16666 microseconds and 144 gives 6944. No reply or a rate of 0 counts as 60,
// which also avoids a division by zero.
std::chrono::microseconds refreshPeriod(xcb_connection_t* connection, xcb_window_t root) {
    Reply<xcb_randr_get_screen_info_reply_t> info(xcb_randr_get_screen_info_reply(
        connection, xcb_randr_get_screen_info(connection, root), nullptr));
    const int rate = info && info->rate > 0 ? info->rate : 60;
    return std::chrono::microseconds(1'000'000 / rate);
}

// Sleeps in steps of a millisecond instead of once for the whole period, so a shutdown is noticed
// soon after it is set.
PinResult waitOneRefresh(std::chrono::microseconds refresh, const std::atomic<bool>& shutdown) {
    const auto flushed = std::chrono::steady_clock::now() + refresh;
    while (std::chrono::steady_clock::now() < flushed) {
        if (shutdown.load(std::memory_order_acquire))
            return pin_result::removed;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pin_result::ok;
}

// A batch of checked requests whose errors are collected after one round trip.

namespace {

using namespace std::chrono_literals;

// XRender numbers are 16.16 fixed point: 1.0 becomes 65536 and -12.5 becomes -819200.
xcb_render_fixed_t fixed(double value) {
    return xcb_render_fixed_t(std::lround(value * 65536.0));
}

// Requests are added to batch_ as they are made. commit() sends them with the frame, and settle()
// reads their errors later, so a failure surfaces in a following status(), commit() or upload.
// waitForCommit() may run on another thread than the rest; the two sides share the atomics
// presented_, completed_ and waiting_, plus the queue of completion events. Ids are created on the
// client, so later requests can use a pixmap or picture before the server has confirmed it.
class X11PinDevice : public PinDevice, public HostPresenter, public detail::PinCommitProgress {
public:
    // Nothing is waited for here. Errors of these requests come out when createTarget() finishes
    // the batch.
    X11PinDevice(xcb_connection_t* connection, xcb_screen_t* screen, const PictFormats& formats,
                 bool shm, std::chrono::microseconds refresh)
        : connection_(connection)
        , screen_(screen)
        , formats_(formats)
        , shm_(shm)
        , refresh_(refresh)
        , batch_(connection) {
        // The compositor of a screen owns a selection named after its number, _NET_WM_CM_S0 for
        // the first screen. The batch uses this atom to tell whether a compositor is running.
        compositorSelection_ = atom(connection, ("_NET_WM_CM_S" + QByteArray::number(screenIndex()))
                                                    .constData());
        // A GC needs a drawable of the depth it will draw on.
        gcPixmap_ = xcb_generate_id(connection_);
        batch_.add(xcb_create_pixmap_checked(connection_, 32, gcPixmap_, screen_->root, 1, 1));
        gc_ = xcb_generate_id(connection_);
        batch_.add(xcb_create_gc_checked(connection_, gc_, gcPixmap_, 0, nullptr));
        // This depth-8 pair serves the corner mask in clip(); the depth-32 pair above serves the
        // layers.
        maskGcPixmap_ = xcb_generate_id(connection_);
        batch_.add(xcb_create_pixmap_checked(connection_, 8, maskGcPixmap_, screen_->root, 1, 1));
        maskGc_ = xcb_generate_id(connection_);
        batch_.add(xcb_create_gc_checked(connection_, maskGc_, maskGcPixmap_, 0, nullptr));
    }

    ~X11PinDevice() override {
        if (x11::connection() != connection_)
            return; // the display connection is gone, and everything on it
        // The event queues go first, while the connection that owns them is still usable.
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
        // The frees above are merely queued, and no later request of this object would push them
        // out.
        xcb_flush(connection_);
    }

    // settle() is called only when the answer is there, so asking for the status does not block
    // the caller.
    PinResult status() override {
        if (xcb_connection_has_error(connection_))
            return pin_result::removed;
        // The last commit's failure, once the server has answered it.
        return batch_.answered() ? settle() : pin_result::ok;
    }

    // True between sending a commit and the server's answer to it, the time in which settle()
    // would have to wait.
    bool composing() override { return batch_.sending() && !batch_.answered(); }

    // Finishing the batch waits for the constructor's requests as well as these, so a failed
    // pixmap or GC is reported here. Without a compositor the device declines, since nothing would
    // blend the host's alpha with the desktop.
    PinResult createTarget(PinWindow host) override {
        host_ = xcb_window_t(host);
        idleId_ = xcb_generate_id(connection_);
        completeId_ = xcb_generate_id(connection_);
        // Two event contexts: idles are read on the GUI thread, completions by the wait.
        batch_.add(xcb_present_select_input_checked(connection_, idleId_, host_,
                                                    XCB_PRESENT_EVENT_MASK_IDLE_NOTIFY));
        batch_.add(xcb_present_select_input_checked(connection_, completeId_, host_,
                                                    XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY));
        // Registered events go to queues of their own instead of the connection's main queue. Qt's
        // event loop therefore does not consume them, and idles and completions can be polled
        // independently.
        idleEvents_ = xcb_register_for_special_xge(connection_, &xcb_present_id, idleId_, nullptr);
        completeEvents_ =
            xcb_register_for_special_xge(connection_, &xcb_present_id, completeId_, nullptr);
        bool compositor = false;
        const PinResult result = batch_.finish(compositorSelection_, &compositor);
        if (result < 0)
            return result;
        return compositor ? pin_result::ok : pin_result::unsupported;
    }

    // The index must name an existing layer; it is not checked. A null image drops the layer, and
    // an image of unchanged size reuses the pixmap and picture and just replaces the pixels.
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
            // Samples past the edge repeat the edge pixel. Without it, bilinear scaling would mix
            // transparent into the borders of an enlarged layer.
            const std::uint32_t repeat = XCB_RENDER_REPEAT_PAD;
            batch_.add(xcb_render_create_picture_checked(connection_, layer.picture, layer.pixmap,
                                                         formats_.argb32, XCB_RENDER_CP_REPEAT,
                                                         &repeat));
            static const char bilinear[] = "bilinear";
            // The protocol wants the length of the name without its terminating zero: 9 - 1 = 8.
            batch_.add(xcb_render_set_picture_filter_checked(
                connection_, layer.picture, std::uint16_t(sizeof bilinear - 1), bilinear, 0,
                nullptr));
            layer.size = image.size();
            // A new picture starts with the identity transform, so the one remembered for the old
            // picture must not suppress the next request.
            layer.transformed = false;
        }
        return putPixels(layer.pixmap, gc_, 32, image.constBits(), image.width(), image.height(),
                         image.bytesPerLine());
    }

    // The placement is just stored; it takes effect at the next commit().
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
        // With no radius mask_ stays 0, and commit() then leaves the content's corners square.
        if (radius <= 0.0)
            return pin_result::ok;
        // A radius of 8 gives a corner of 9 and an 18 by 18 mask, whose 9 by 9 quarters are the
        // four corners. The extra pixel leaves room for the end of the curve.
        const QSize maskSize(2 * corner, 2 * corner);
        QImage coverage(maskSize, QImage::Format_Alpha8);
        if (coverage.isNull())
            return pin_result::outOfMemory;
        coverage.fill(Qt::transparent);
        {
            // The inner scope ends the painter before the pixels are read for the upload.
            QPainter painter(&coverage);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            // An Alpha8 image stores coverage alone, so it is black's full opacity that counts,
            // not its colour.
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

    // Composes one frame and sends it: settle the previous commit, make buffers of the host's
    // size, pick an idle one, clear what the content will not cover, draw the layers from the
    // lowest up, present. An ok means the frame was sent; whether the server accepted it is known
    // at the next settle().
    PinResult commit(const QSize& hostSize) override {
        if (xcb_connection_has_error(connection_))
            return pin_result::removed;
        if (hostSize.isEmpty())
            return pin_result::failed;
        // Waits if the server still works on the previous commit, so at most one sent commit is
        // outstanding. Its failure is returned here and the new frame is not composed.
        if (const PinResult previous = settle(); previous < 0)
            return previous;
        drainIdle();
        // Both buffers are replaced together. Idle events for the old pixmaps may still arrive;
        // they match no buffer and are ignored.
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
            // This must follow the frees, because freeBuffer() resets bufferSize_.
            bufferSize_ = hostSize;
        }
        Buffer* target = idleBuffer();
        if (!target)
            return pin_result::removed;

        // The content is copied over its whole rectangle below, so only the rest is cleared.
        const QRect whole(QPoint(0, 0), hostSize);
        QRect copied;
        const Layer& contentLayer = layers_[pinContentLayer];
        if (contentLayer.picture && contentLayer.placement.shown && !contentLayer.clear) {
            const PinLayerPlacement& p = contentLayer.placement;
            // The rounding must equal that of the content's rectangle in the layer loop below. If
            // the two differed, a strip would be neither cleared nor copied and would show an
            // older frame.
            copied = QRect(int(std::lround(p.x)), int(std::lround(p.y)),
                           std::max(0, int(std::lround(contentLayer.size.width() * p.scaleX))),
                           std::max(0, int(std::lround(contentLayer.size.height() * p.scaleY)))) &
                     whole;
        }
        std::vector<xcb_rectangle_t> clearing;
        // A strip is empty when the content touches that side of the host, and is then left out.
        const auto clearRect = [&](const QRect& rect) {
            if (!rect.isEmpty())
                clearing.push_back({std::int16_t(rect.x()), std::int16_t(rect.y()),
                                    std::uint16_t(rect.width()), std::uint16_t(rect.height())});
        };
        if (copied.isEmpty()) {
            clearRect(whole);
        } else {
            // Four strips surround the content. For a 100 by 80 host with content at (10, 5) sized
            // 60 by 40 they are 100 by 5 above, 100 by 35 below from y = 45, 10 by 40 on the left
            // and 30 by 40 on the right from x = 70. The + 1 is needed because bottom() and
            // right() name the last pixel inside a QRect.
            clearRect(QRect(0, 0, whole.width(), copied.top()));
            clearRect(QRect(QPoint(0, copied.bottom() + 1), whole.bottomRight()));
            clearRect(QRect(0, copied.top(), copied.left(), copied.height()));
            clearRect(QRect(QPoint(copied.right() + 1, copied.top()),
                            QPoint(whole.right(), copied.bottom())));
        }
        const xcb_render_color_t clear{0, 0, 0, 0};
        // The Src operator overwrites with transparent; Over with a transparent colour would leave
        // the reused buffer's old pixels in place.
        if (!clearing.empty())
            batch_.add(xcb_render_fill_rectangles_checked(
                connection_, XCB_RENDER_PICT_OP_SRC, target->picture, clear,
                std::uint32_t(clearing.size()), clearing.data()));
        // The index is also the stacking order: later layers are drawn over earlier ones.
        for (std::size_t index = 0; index < layers_.size(); ++index) {
            Layer& layer = layers_[index];
            if (!layer.picture || !layer.placement.shown || layer.clear)
                continue;
            // The server handles requests in order, so the transform must be queued before the
            // composite that relies on it.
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
            // A clip too small for two corners side by side, below 18 pixels for a corner of 9,
            // keeps square corners; the quarters would overlap otherwise.
            if (!mask_ || clip.width() < 2 * corner || clip.height() < 2 * corner)
                continue;
            // A clip covering x = 0 to 99 with a corner of 9 puts the right squares at 91, so they
            // end exactly at 99.
            const int right = clip.right() + 1 - corner;
            const int bottom = clip.bottom() + 1 - corner;
            const std::pair<QPoint, QPoint> corners[] = {
                {clip.topLeft(), QPoint(0, 0)},
                {QPoint(right, clip.top()), QPoint(corner, 0)},
                {QPoint(clip.left(), bottom), QPoint(0, corner)},
                {QPoint(right, bottom), QPoint(corner, corner)}};
            for (const auto& [at, maskAt] : corners) {
                // Where the content does not fill a corner square, the square shrinks and the mask
                // origin moves by the same amount. If 2 columns are cut off on the left, the mask
                // is read from 2 columns further in.
                const QRect square = QRect(at, QSize(corner, corner)) & content;
                if (!square.isEmpty())
                    composite(XCB_RENDER_PICT_OP_SRC, layer.picture, mask_, target->picture,
                              square, maskAt + (square.topLeft() - at));
            }
        }
        // Queued behind the drawing in the same stream, so the server composes the buffer before
        // it presents it.
        present(*target);
        // Waiting here would hold the GUI thread for the server's whole composition.
        const bool sent = segmentUsed_ > 0;
        batch_.send(compositorSelection_);
        // The next frame writes from the start of the segment again. segmentSent_ makes
        // segmentRoom() settle this commit first; otherwise the server could copy pixels that have
        // been overwritten.
        segmentUsed_ = 0;
        segmentSent_ = sent;
        return pin_result::ok;
    }

    // Shows the last composed buffer again: a host that was unmapped lost its pixels.
    void presentAgain(xcb_window_t host) override {
        // Does nothing for another host or when no composed buffer exists, as after the buffers
        // were freed. The buffer counts as busy again until its new idle event arrives.
        if (host == host_ && last_ && last_->pixmap) {
            present(*last_);
            xcb_flush(connection_);
        }
    }

    PinResult waitForCommit(const std::atomic<bool>& shutdown) override {
        // The serial is read once, so frames presented during the wait do not prolong it.
        const std::uint32_t target = presented_.load(std::memory_order_acquire);
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        // While this is set, drainIdle() leaves the completion events to this loop.
        waiting_.store(true, std::memory_order_release);
        // The destructor clears the flag on each return path below.
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag.store(false, std::memory_order_release); }
        } done{waiting_};
        // The signed difference survives the wrap of the serials: completed 0xfffffffe against
        // target 1 gives -3 and keeps waiting, while completed 2 gives 1 and ends the loop. A
        // newer completed frame satisfies the wait too.
        while (std::int32_t(completed_.load(std::memory_order_acquire) - target) < 0) {
            if (shutdown.load(std::memory_order_acquire) || xcb_connection_has_error(connection_))
                return pin_result::removed;
            if (std::chrono::steady_clock::now() > deadline)
                return pin_result::failed;
            // Sleeps only when no completion was read, so a burst of events is worked through
            // without delay.
            if (!drainComplete())
                std::this_thread::sleep_for(1ms);
        }
        // A completed present has reached the host window but not necessarily the screen, which
        // the compositor draws. The same deadline is handed on, so the two waits share the two
        // seconds.
        return waitComposited({host_}, refresh_, deadline, shutdown);
    }

private:
    // The pixmap holds the pixels and the picture is XRender's view of them; they are created and
    // freed together.
    struct Layer {
        xcb_pixmap_t pixmap = 0;
        xcb_render_picture_t picture = 0;
        // No image has this size, so the first upload creates the pixmap and picture.
        QSize size{-1, -1};
        PinLayerPlacement placement;
        PinLayerPlacement transform; // what the picture's transform was set for
        bool transformed = false;
        bool clear = false; // every pixel transparent
    };
    struct Buffer {
        xcb_pixmap_t pixmap = 0;
        xcb_render_picture_t picture = 0;
        // Set when the buffer is presented and cleared by its idle event; drawing in between could
        // alter a frame the server still reads.
        bool busy = false;
    };

    // X names screens by their position in the setup, so the screen is found by its root window
    // and counted. With no match the first screen is assumed.
    int screenIndex() const {
        int index = 0;
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_)); it.rem;
             xcb_screen_next(&it), ++index) {
            if (it.data->root == screen_->root)
                return index;
        }
        return 0;
    }

    // The assignment also drops the stored placement and resets the size, so the next upload
    // creates the server objects anew.
    void freeLayer(Layer& layer) {
        if (layer.picture)
            xcb_render_free_picture(connection_, layer.picture);
        if (layer.pixmap)
            xcb_free_pixmap(connection_, layer.pixmap);
        layer = Layer{};
    }
    // last_ is cleared if it points here, or presentAgain() would show an emptied buffer. The
    // reset size makes the next commit() allocate again.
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
        // A zero mask_ makes clip() build a new mask even if the radius comes back unchanged.
        mask_ = 0;
        maskPixmap_ = 0;
        maskRadius_ = 0.0;
    }

    // Composes `area` of the destination from the layer at the same place (its transform does
    // the mapping) and, with a mask, from the mask at `maskAt`.
    void composite(std::uint8_t op, xcb_render_picture_t source, xcb_render_picture_t mask,
                   xcb_render_picture_t destination, const QRect& area, const QPoint& maskAt) {
        // Layers scaled to nothing or corners outside the content end here without a request.
        if (area.isEmpty())
            return;
        batch_.add(xcb_render_composite_checked(
            connection_, op, source, mask, destination, std::int16_t(area.x()),
            std::int16_t(area.y()), std::int16_t(maskAt.x()), std::int16_t(maskAt.y()),
            std::int16_t(area.x()), std::int16_t(area.y()), std::uint16_t(area.width()),
            std::uint16_t(area.height())));
    }

    // Reads the rows as 32-bit pixels with alpha in the top byte, so the image must have such a
    // format. The scan stops at the first pixel that shows anything.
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
        // An unchanged placement sends nothing, since the picture keeps its transform on the
        // server between frames.
        if (layer.transformed && layer.transform.scaleX == p.scaleX &&
            layer.transform.scaleY == p.scaleY && layer.transform.x == p.x &&
            layer.transform.y == p.y)
            return;
        // The offset is rounded as in commit(), so the destination rectangle's first pixel maps to
        // the layer's origin.
        const double x = std::lround(p.x);
        const double y = std::lround(p.y);
        // With a scale of 2 and x = 10 the first row is 0.5 and -5: destination column 10 reads
        // source column 0, and column 30 reads column 10. The scales must not be zero.
        const xcb_render_transform_t transform{fixed(1.0 / p.scaleX), 0, fixed(-x / p.scaleX),
                                               0, fixed(1.0 / p.scaleY), fixed(-y / p.scaleY),
                                               0, 0, fixed(1.0)};
        batch_.add(xcb_render_set_picture_transform_checked(connection_, layer.picture, transform));
        layer.transform = p;
        layer.transformed = true;
    }

    void present(Buffer& buffer) {
        const std::uint32_t serial = presented_.load(std::memory_order_relaxed) + 1;
        // With the async option and a target count of 0 the server need not wait for a vertical
        // blank. No region is given, so the whole pixmap is shown.
        batch_.add(xcb_present_pixmap_checked(connection_, host_, buffer.pixmap, serial, 0, 0, 0,
                                              0, 0, 0, 0, XCB_PRESENT_OPTION_ASYNC, 0, 0, 0, 0,
                                              nullptr));
        // Published after the request is queued, so waitForCommit() cannot pick a serial that has
        // no present behind it.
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
            // xcb hands over events allocated with malloc, so they are released with free and not
            // delete.
            std::free(event);
        }
        // Completions pile up while no wait reads them; keep only the newest serial.
        if (!waiting_.load(std::memory_order_acquire))
            drainComplete();
    }

    // Returns whether a completion was read. It can run in the wait and in drainIdle() at once,
    // since waiting_ may be set just after it was tested.
    bool drainComplete() {
        bool any = false;
        while (xcb_generic_event_t* event =
                   xcb_poll_for_special_event(connection_, completeEvents_)) {
            const auto* complete =
                reinterpret_cast<const xcb_present_complete_notify_event_t*>(event);
            // Completions of other kinds do not stand for a shown pixmap, so their serials are not
            // counted.
            if (complete->event_type == XCB_PRESENT_EVENT_COMPLETE_NOTIFY &&
                complete->kind == XCB_PRESENT_COMPLETE_KIND_PIXMAP) {
                std::uint32_t seen = completed_.load(std::memory_order_relaxed);
                // The serial only moves forward: a 5 read after another thread stored 7 is
                // dropped. A failed exchange reloads seen and the comparison is made again.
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
            // Sparing last_ keeps the shown frame intact for presentAgain(). It is reused only
            // when the other buffer is still busy.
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
            // Events the server sent before its reply are read along with it, so after the round
            // trip drainIdle() can find them.
            roundTrip(connection_);
            drainIdle();
            // The pause is skipped once a buffer is free, and the next pass then returns it.
            if (std::none_of(buffers_.begin(), buffers_.end(),
                             [](const Buffer& buffer) { return !buffer.busy; }))
                std::this_thread::sleep_for(500us);
        }
    }

    // The outcome of the commit sent last, waiting for it if the server has not answered yet.
    PinResult settle() {
        // Cleared before the early return as well: once the batch is collected, the server has
        // finished reading the segment.
        segmentSent_ = false;
        if (!batch_.sending())
            return pin_result::ok;
        bool compositor = false;
        const PinResult result = batch_.collect(&compositor);
        if (result < 0)
            return result;
        // Losing the compositor counts as losing the device, even if the requests themselves
        // succeeded.
        return compositor ? pin_result::ok : pin_result::removed;
    }

    void freeSegment() {
        if (segment_) {
            // Requests run in order, so puts queued earlier still find the segment attached. The
            // munmap removes just this process's view; the server has its own.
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
        // The server may still be reading what the last commit put there.
        if (segmentSent_ && settle() < 0)
            return nullptr;
        // With 3 MiB of 4 used, 2 MiB more do not fit: the frame's earlier puts are finished and a
        // new segment replaces the old one.
        if (segmentUsed_ + bytes > mappedBytes_) {
            if (segmentUsed_ > 0) {
                bool compositor = false;
                if (batch_.finish(compositorSelection_, &compositor) < 0)
                    return nullptr;
            }
            freeSegment();
            segmentUsed_ = 0;
            // At least 4 MiB are taken, so small uploads do not replace the segment again and
            // again; a larger request gets its own size.
            const std::size_t size = std::max<std::size_t>(bytes, std::size_t(4) << 20);
            SharedMemory shared = createSharedMemory("sorvani-pin", size, false);
            if (!shared)
                return nullptr;
            segment_ = xcb_generate_id(connection_);
            // The server takes the descriptor; xcb closes ours once it is sent.
            batch_.add(xcb_shm_attach_fd_checked(connection_, segment_, shared.fd, 1));
            // The mapping stays valid after the descriptor is closed.
            mapped_ = shared.memory;
            mappedBytes_ = shared.bytes;
        }
        *offset = std::uint32_t(segmentUsed_);
        std::uint8_t* room = mapped_ + segmentUsed_;
        // Pieces start at multiples of 64: 100 bytes advance the position by 128. This may pass
        // the end of the segment, in which case the next request finds no room and replaces it.
        segmentUsed_ += (bytes + 63) & ~std::size_t(63);
        return room;
    }

    // Copies the image through the shared segment when there is one, else sends it inside the
    // requests. The source may be reused after the return, since both ways copy it first.
    PinResult putPixels(xcb_drawable_t drawable, xcb_gcontext_t gc, std::uint8_t depth,
                        const uchar* bits, int width, int height, qsizetype stride) {
        const int pixelBytes = depth == 32 ? 4 : 1;
        const std::size_t rowBytes = std::size_t(width) * pixelBytes;
        // Rows are padded to four bytes: an 18 pixel mask row at depth 8 takes 20, while depth 32
        // needs no padding.
        const std::size_t paddedRow = (rowBytes + 3) & ~std::size_t(3);
        if (shm_) {
            std::uint32_t offset = 0;
            std::uint8_t* room = segmentRoom(paddedRow * std::size_t(height), &offset);
            if (!room)
                return errno == ENOMEM ? pin_result::outOfMemory : pin_result::failed;
            // Copied row by row, because the image's stride can be longer than the padded row.
            for (int y = 0; y < height; ++y)
                std::memcpy(room + paddedRow * std::size_t(y), bits + stride * y, rowBytes);
            // The server steps through the segment by the total width, so that is the padded row
            // in pixels: 20 for an 18 pixel mask row.
            batch_.add(xcb_shm_put_image_checked(
                connection_, drawable, gc, std::uint16_t(paddedRow / pixelBytes),
                std::uint16_t(height), 0, 0, std::uint16_t(width), std::uint16_t(height), 0, 0,
                depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_, offset));
            return pin_result::ok;
        }
        // Without shared memory: as many rows per request as the server takes.
        const std::size_t maxBytes = std::size_t(xcb_get_maximum_request_length(connection_)) * 4;
        // The header and a reserve are taken off first. A limit of 262140 bytes with rows of 4000
        // leaves 262052, so 65 rows go into one put. At least one row is sent, which keeps the
        // loop moving.
        const int rowsPerPut =
            std::max(1, int((maxBytes - sizeof(xcb_put_image_request_t) - 64) / paddedRow));
        std::vector<std::uint8_t> chunk;
        for (int top = 0; top < height; top += rowsPerPut) {
            const int rows = std::min(rowsPerPut, height - top);
            const std::uint8_t* data = bits + stride * top;
            // Rows that already have the right stride are sent straight from the image. Otherwise
            // they are repacked, with the padding bytes set to zero.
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
    PinBatch batch_;
    xcb_atom_t compositorSelection_ = XCB_ATOM_NONE;
    xcb_window_t host_ = 0;
    xcb_pixmap_t gcPixmap_ = 0;
    xcb_gcontext_t gc_ = 0;
    xcb_pixmap_t maskGcPixmap_ = 0;
    xcb_gcontext_t maskGc_ = 0;
    std::array<Layer, pinLayerCount> layers_{};
    std::array<Buffer, 2> buffers_{};
    // Points into buffers_ at the frame presented last, or is null when there is none.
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
    // The serial of the newest present. The serials start at 1, so a wait before the first commit
    // has nothing to wait for.
    std::atomic<std::uint32_t> presented_{0};
    std::atomic<std::uint32_t> completed_{0};
    std::atomic<bool> waiting_{false};
    xcb_shm_seg_t segment_ = 0;
    std::uint8_t* mapped_ = nullptr;
    // Zero while no segment exists, which sends the first request into the branch that creates
    // one.
    std::size_t mappedBytes_ = 0;
    std::size_t segmentUsed_ = 0;
    bool segmentSent_ = false; // the sent commit put pixels through the segment

};

} // namespace

// One object is returned under two interfaces with shared ownership, so it lives until both
// pointers are released. The presenter argument must not be null.
std::shared_ptr<PinDevice> makeCachedPinDevice(xcb_connection_t* connection, xcb_screen_t* screen,
                                               const PictFormats& formats, bool shm,
                                               std::chrono::microseconds refresh,
                                               std::shared_ptr<HostPresenter>* presenter) {
    auto device = std::make_shared<X11PinDevice>(connection, screen, formats, shm, refresh);
    *presenter = device;
    return device;
}

} // namespace sorvani::platform::x11
