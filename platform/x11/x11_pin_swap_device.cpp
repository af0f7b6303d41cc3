// The swap-chain pin display's device on X11: per surface two depth-32 pixmaps taking turns
// on the host through X Present, all pins' presents sent as one batch.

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

namespace sorvani::platform::x11 {
namespace {

using namespace std::chrono_literals;

// A swap chain: two depth-32 pixmaps of the capacity's size, shared with the server through
// memfd segments when it offers shared pixmaps (then an upload is a copy into memory), else
// filled by chunked puts. Present events tell when a buffer is free again and when a present
// has been carried out.
class X11SwapChain : public PinSwapChain, public HostPresenter {
public:
    X11SwapChain(xcb_connection_t* connection, xcb_screen_t* screen, PinBatch* batch,
                 xcb_window_t host, const QSize& capacity, bool sharedPixmaps)
        : connection_(connection)
        , screen_(screen)
        , batch_(batch)
        , host_(host)
        , capacity_(capacity) {
        // Four bytes per pixel with no row padding: a capacity of 800 by 600 needs 1,920,000
        // bytes.
        const std::size_t bytes = std::size_t(capacity.width()) * 4 * std::size_t(capacity.height());
        for (Buffer& buffer : buffers_) {
            buffer.pixmap = xcb_generate_id(connection_);
            // If sharing fails, the buffer's segment and memory are still unset, and the pixmap id
            // just generated is used for an ordinary pixmap below.
            if (sharedPixmaps && share(buffer, bytes))
                continue;
            batch_->add(xcb_create_pixmap_checked(connection_, 32, buffer.pixmap, screen_->root,
                                                  std::uint16_t(capacity.width()),
                                                  std::uint16_t(capacity.height())));
        }
        if (!buffers_[0].memory) {
            gc_ = xcb_generate_id(connection_);
            batch_->add(xcb_create_gc_checked(connection_, gc_, buffers_[0].pixmap, 0, nullptr));
        }
        // Idle and completion events get separate ids and therefore separate queues. The capture
        // wait can then drain completions without swallowing an idle event or touching the busy
        // flags.
        idleId_ = xcb_generate_id(connection_);
        completeId_ = xcb_generate_id(connection_);
        batch_->add(xcb_present_select_input_checked(connection_, idleId_, host_,
                                                     XCB_PRESENT_EVENT_MASK_IDLE_NOTIFY));
        batch_->add(xcb_present_select_input_checked(connection_, completeId_, host_,
                                                     XCB_PRESENT_EVENT_MASK_COMPLETE_NOTIFY));
        // Registered events go to their own queue rather than the connection's general one, so the
        // main event loop doesn't see them.
        idleEvents_ = xcb_register_for_special_xge(connection_, &xcb_present_id, idleId_, nullptr);
        completeEvents_ =
            xcb_register_for_special_xge(connection_, &xcb_present_id, completeId_, nullptr);
    }

    ~X11SwapChain() override {
        // The ids and event queues belong to the connection they were made on. If that is no
        // longer the current one, it must not be touched here.
        if (x11::connection() != connection_)
            return;
        xcb_unregister_for_special_event(connection_, idleEvents_);
        xcb_unregister_for_special_event(connection_, completeEvents_);
        for (Buffer& buffer : buffers_) {
            xcb_free_pixmap(connection_, buffer.pixmap);
            if (buffer.segment)
                xcb_shm_detach(connection_, buffer.segment);
            if (buffer.memory)
                munmap(buffer.memory, buffer.bytes);
        }
        if (gc_)
            xcb_free_gc(connection_, gc_);
        // None of these requests waits for a reply, so without the flush they could sit in the
        // output buffer.
        xcb_flush(connection_);
    }

    // False means that the connection is broken, and then `isReady` is left unset. A buffer that
    // is merely busy gives true with `isReady` false, so the caller can try again later.
    bool ready(bool* isReady, std::uint32_t* error) override {
        if (xcb_connection_has_error(connection_)) {
            *error = EPIPE;
            return false;
        }
        // Idle events are read only here, so a buffer stays busy until the next call even if the
        // server has already released it.
        drainIdle();
        *isReady = !buffers_[back_].busy;
        return true;
    }

    // Writes to the back buffer's top-left corner, so the image must fit in the capacity and
    // ready() must have reported the buffer free. Pixels outside the image keep what they held
    // before.
    PinResult upload(const QImage& image) override {
        Buffer& buffer = buffers_[back_];
        const std::size_t rowBytes = std::size_t(image.width()) * 4;
        if (buffer.memory) {
            // Rows are spaced by the capacity's width, not the image's. With a capacity 512 wide
            // and an image 300 wide, each row copies 1200 bytes and the next starts 2048 bytes on.
            const std::size_t stride = std::size_t(capacity_.width()) * 4;
            for (int y = 0; y < image.height(); ++y)
                std::memcpy(buffer.memory + stride * std::size_t(y), image.constScanLine(y),
                            rowBytes);
            return pin_result::ok;
        }
        // The server states its limit in units of four bytes, hence the multiplication.
        const std::size_t maxBytes = std::size_t(xcb_get_maximum_request_length(connection_)) * 4;
        // The request header and 64 spare bytes are taken off the limit first. With a limit of
        // 262,140 bytes and rows of 4000, 65 rows fit, so a 200-row image goes out as 65, 65, 65
        // and 5.
        const int rowsPerPut =
            std::max(1, int((maxBytes - sizeof(xcb_put_image_request_t) - 64) / rowBytes));
        for (int top = 0; top < image.height(); top += rowsPerPut) {
            const int rows = std::min(rowsPerPut, image.height() - top);
            // Premultiplied ARGB32 rows are already 32-bit aligned: one request per chunk.
            batch_->add(xcb_put_image_checked(
                connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, buffer.pixmap, gc_,
                std::uint16_t(image.width()), std::uint16_t(rows), 0, std::int16_t(top), 0, 32,
                std::uint32_t(rowBytes * std::size_t(rows)),
                image.bytesPerLine() == qsizetype(rowBytes) ? image.constScanLine(top)
                                                            : copyRows(image, top, rows)));
        }
        return pin_result::ok;
    }

    // Queues the buffer that upload() filled, then flips between 0 and 1 so the next upload goes
    // to the other one. Nothing is confirmed until the device's commit() finishes the batch.
    PinResult present(const QSize&) override {
        presentBuffer(back_);
        last_ = back_;
        back_ ^= 1;
        return pin_result::ok;
    }

    void presentAgain(xcb_window_t host) override {
        // Does nothing for another host or before the first present, when `last_` is still -1.
        if (host == host_ && last_ >= 0) {
            // The repeat takes a new serial and marks the buffer busy again, so a capture wait
            // made afterwards covers it too.
            presentBuffer(last_);
            xcb_flush(connection_);
        }
    }

    // For the capture wait: the last serial asked for, and whether it has been carried out.
    std::uint32_t presentedSerial() const { return presented_.load(std::memory_order_acquire); }
    xcb_window_t host() const { return host_; }
    bool completed(std::uint32_t serial) {
        drainComplete();
        // The signed difference keeps the test right when serials wrap: completed 1 against serial
        // 4294967295 gives 2, so it counts as done. A chain that never presented has serial 0 and
        // is complete at once.
        return std::int32_t(completed_.load(std::memory_order_acquire) - serial) >= 0;
    }

private:
    struct Buffer {
        xcb_pixmap_t pixmap = 0;
        xcb_shm_seg_t segment = 0;
        std::uint8_t* memory = nullptr;
        std::size_t bytes = 0;
        // Set when the buffer is presented and cleared by its idle event; while set, the server
        // may still be reading the pixels.
        bool busy = false;
    };

    bool share(Buffer& buffer, std::size_t bytes) {
        const SharedMemory shared = createSharedMemory("sorvani-pin-swap", bytes, false);
        if (!shared)
            return false;
        buffer.segment = xcb_generate_id(connection_);
        // xcb takes over the descriptor and closes it after sending, so it isn't closed here. The
        // attach must come before the pixmap that names the segment.
        batch_->add(xcb_shm_attach_fd_checked(connection_, buffer.segment, shared.fd, 0));
        batch_->add(xcb_shm_create_pixmap_checked(
            connection_, buffer.pixmap, screen_->root, std::uint16_t(capacity_.width()),
            std::uint16_t(capacity_.height()), 32, buffer.segment, 0));
        buffer.memory = shared.memory;
        buffer.bytes = shared.bytes;
        return true;
    }

    // Packs rows without padding, as the put request expects. The scratch buffer can be reused for
    // the next chunk because xcb has copied or written the data by the time the request call
    // returns.
    const std::uint8_t* copyRows(const QImage& image, int top, int rows) {
        const std::size_t rowBytes = std::size_t(image.width()) * 4;
        chunk_.resize(rowBytes * std::size_t(rows));
        for (int y = 0; y < rows; ++y)
            std::memcpy(chunk_.data() + rowBytes * std::size_t(y), image.constScanLine(top + y),
                        rowBytes);
        return chunk_.data();
    }

    void presentBuffer(int index) {
        // Serials start at 1, which leaves 0 to mean that nothing has been presented yet.
        const std::uint32_t serial = presented_.load(std::memory_order_relaxed) + 1;
        // The zero regions present the whole pixmap at the host's origin, and the async option
        // lets the server do so without waiting for vertical blank.
        batch_->add(xcb_present_pixmap_checked(connection_, host_, buffers_[index].pixmap, serial,
                                               0, 0, 0, 0, 0, 0, 0, XCB_PRESENT_OPTION_ASYNC, 0,
                                               0, 0, 0, nullptr));
        presented_.store(serial, std::memory_order_release);
        buffers_[index].busy = true;
    }

    void drainIdle() {
        while (xcb_generic_event_t* event = xcb_poll_for_special_event(connection_, idleEvents_)) {
            const auto* idle = reinterpret_cast<const xcb_present_idle_notify_event_t*>(event);
            if (idle->event_type == XCB_PRESENT_EVENT_IDLE_NOTIFY) {
                // The event names only the pixmap, so the buffer is found by comparing ids.
                for (Buffer& buffer : buffers_) {
                    if (buffer.pixmap == idle->pixmap)
                        buffer.busy = false;
                }
            }
            std::free(event);
        }
    }

    // Either thread may read completions; the newest serial seen is kept.
    void drainComplete() {
        while (xcb_generic_event_t* event =
                   xcb_poll_for_special_event(connection_, completeEvents_)) {
            const auto* complete =
                reinterpret_cast<const xcb_present_complete_notify_event_t*>(event);
            if (complete->event_type == XCB_PRESENT_EVENT_COMPLETE_NOTIFY) {
                std::uint32_t seen = completed_.load(std::memory_order_relaxed);
                // A failed exchange reloads `seen`, and the loop ends once another thread has
                // stored an equal or newer serial. With 4 stored, an event for 3 changes nothing.
                while (std::int32_t(complete->serial - seen) > 0 &&
                       !completed_.compare_exchange_weak(seen, complete->serial))
                    ;
            }
            std::free(event);
        }
    }

    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
    // Borrowed from the device, which must outlive any upload or present on this chain.
    PinBatch* batch_;
    xcb_window_t host_;
    QSize capacity_;
    std::array<Buffer, 2> buffers_{};
    int back_ = 0;
    int last_ = -1;
    xcb_gcontext_t gc_ = 0;
    std::vector<std::uint8_t> chunk_;
    xcb_present_event_t idleId_ = 0;
    xcb_present_event_t completeId_ = 0;
    xcb_special_event_t* idleEvents_ = nullptr;
    xcb_special_event_t* completeEvents_ = nullptr;
    std::atomic<std::uint32_t> presented_{0};
    std::atomic<std::uint32_t> completed_{0};
};

// The swap-chain back end's device: one batch for every pin's presents, one round trip a tick.
class X11SwapDevice : public PinSwapDevice {
public:
    X11SwapDevice(xcb_connection_t* connection, xcb_screen_t* screen, bool sharedPixmaps,
                  std::chrono::microseconds refresh,
                  std::function<void(const std::shared_ptr<HostPresenter>&)> track)
        : connection_(connection)
        , screen_(screen)
        , sharedPixmaps_(sharedPixmaps)
        , refresh_(refresh)
        , batch_(connection)
        , track_(std::move(track)) {
        // The compositing manager's selection is named after the screen's number, which is found
        // by counting screens up to the matching root. The first screen gives _NET_WM_CM_S0.
        int index = 0;
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_)); it.rem;
             xcb_screen_next(&it), ++index) {
            if (it.data->root == screen_->root)
                break;
        }
        compositorSelection_ =
            atom(connection_, ("_NET_WM_CM_S" + QByteArray::number(index)).constData());
    }

    PinResult status() override {
        return xcb_connection_has_error(connection_) ? pin_result::removed : pin_result::ok;
    }

    std::shared_ptr<PinSwapChain> createSwapChain(PinWindow host, const QSize& capacity,
                                                  PinResult* result) override {
        // The constructor only queues its checked requests; finishing the batch below tells
        // whether they worked. On failure the chain is dropped here and its destructor releases
        // what it made.
        auto chain = std::make_shared<X11SwapChain>(connection_, screen_, &batch_,
                                                    xcb_window_t(host), capacity, sharedPixmaps_);
        bool compositor = false;
        *result = batch_.finish(compositorSelection_, &compositor);
        if (*result < 0)
            return nullptr;
        // Chains are held weakly so the device doesn't keep closed pins alive; expired entries are
        // swept whenever a new one is added.
        chains_.erase(std::remove_if(chains_.begin(), chains_.end(),
                                     [](const auto& known) { return known.expired(); }),
                      chains_.end());
        chains_.push_back(chain);
        track_(chain);
        return chain;
    }

    PinResult commit() override {
        if (xcb_connection_has_error(connection_))
            return pin_result::removed;
        bool compositor = false;
        const PinResult result = batch_.finish(compositorSelection_, &compositor);
        if (result < 0)
            return result;
        // Even when all requests succeed, a missing compositor is reported as removed, just like a
        // lost connection.
        return compositor ? pin_result::ok : pin_result::removed;
    }

    std::function<PinResult(const std::atomic<bool>& shutdown)> captureWait() override {
        // The chains and serials as they stand now; each is waited for in turn.
        std::vector<std::pair<std::shared_ptr<X11SwapChain>, std::uint32_t>> targets;
        // Taking the serials now means that later presents don't prolong the wait. The strong
        // references keep the chains alive while the returned function exists.
        for (const auto& known : chains_) {
            if (auto chain = known.lock())
                targets.emplace_back(chain, chain->presentedSerial());
        }
        xcb_connection_t* connection = connection_;
        const std::chrono::microseconds refresh = refresh_;
        return [targets = std::move(targets), connection,
                refresh](const std::atomic<bool>& shutdown) {
            // The two seconds start when the function runs, not when it is created, and are shared
            // by all chains and the composition wait that follows.
            const auto deadline = std::chrono::steady_clock::now() + 2s;
            std::vector<xcb_window_t> hosts;
            for (const auto& [chain, serial] : targets) {
                hosts.push_back(chain->host());
                // Completion is tested before shutdown and the deadline, so a chain that is
                // already done passes without sleeping. Shutdown or a broken connection gives
                // removed, and running out of time gives failed.
                while (!chain->completed(serial)) {
                    if (shutdown.load(std::memory_order_acquire) ||
                        xcb_connection_has_error(connection))
                        return pin_result::removed;
                    if (std::chrono::steady_clock::now() > deadline)
                        return pin_result::failed;
                    std::this_thread::sleep_for(1ms);
                }
            }
            // A completed present has reached the host window but not necessarily the composited
            // screen, so the hosts are waited for once more together.
            return waitComposited(hosts, refresh, deadline, shutdown);
        };
    }

private:
    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
    bool sharedPixmaps_;
    std::chrono::microseconds refresh_;
    PinBatch batch_;
    std::function<void(const std::shared_ptr<HostPresenter>&)> track_;
    xcb_atom_t compositorSelection_ = XCB_ATOM_NONE;
    std::vector<std::weak_ptr<X11SwapChain>> chains_;
};

} // namespace

// The connection and screen are kept as plain pointers, so both must outlive the device.
std::shared_ptr<PinSwapDevice>
makeSwapPinDevice(xcb_connection_t* connection, xcb_screen_t* screen, bool sharedPixmaps,
                  std::chrono::microseconds refresh,
                  std::function<void(const std::shared_ptr<HostPresenter>&)> track) {
    return std::make_shared<X11SwapDevice>(connection, screen, sharedPixmaps, refresh,
                                           std::move(track));
}

} // namespace sorvani::platform::x11
