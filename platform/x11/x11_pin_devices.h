#pragma once

// What the X11 pin display's device layer shares between its parts: the cached back end's
// device (x11_pin_cached_device.cpp), the swap-chain back end's (x11_pin_swap_device.cpp) and
// the window side (x11_pin_native.cpp).

#include "platform/pin_native.h"

#include "platform/x11/x11.h"
#include "platform/x11/x11_reply.h"

#include <xcb/render.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace sorvani::platform::x11 {

bool extensionPresent(xcb_connection_t* connection, xcb_extension_t* extension);
/// A 32-bit TrueColor visual of the screen; 0 when it has none.
xcb_visualid_t argbVisual(xcb_screen_t* screen);

struct PictFormats {
    xcb_render_pictformat_t argb32 = 0;
    xcb_render_pictformat_t a8 = 0;
};
PictFormats pictFormats(xcb_connection_t* connection);

/// The refresh period of the screen's mode, else 60 Hz.
std::chrono::microseconds refreshPeriod(xcb_connection_t* connection, xcb_window_t root);
/// Where the compositor's drawing cannot be watched, the best guess that it showed a completed
/// copy: waits one period, or answers `removed` as soon as `shutdown` is set.
PinResult waitOneRefresh(std::chrono::microseconds refresh, const std::atomic<bool>& shutdown);
/// After the copies to `hosts` completed: until the compositing manager has drawn them on the
/// screen, as its root damage tells, for at most a quarter second and never past `deadline`;
/// where the server cannot tell, one refresh. `removed` as soon as `shutdown` is set.
PinResult waitComposited(const std::vector<xcb_window_t>& hosts,
                         std::chrono::microseconds refresh,
                         std::chrono::steady_clock::time_point deadline,
                         const std::atomic<bool>& shutdown);

class PinBatch {
public:
    explicit PinBatch(xcb_connection_t* connection)
        : connection_(connection) {}
    void add(xcb_void_cookie_t cookie) { cookies_.push_back(cookie); }
    // The HRESULT of the first failed request; a reply is read first, so every check that
    // follows finds its answer already there.
    PinResult finish(xcb_atom_t compositorSelection, bool* compositor) {
        Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, compositorSelection), nullptr));
        const PinResult result = check(cookies_);
        if (xcb_connection_has_error(connection_))
            return pin_result::removed;
        *compositor = owner && owner->owner != XCB_WINDOW_NONE;
        return result;
    }

    // Sends the batch without waiting for it; `answered` and `collect` read its outcome.
    void send(xcb_atom_t compositorSelection) {
        sent_.insert(sent_.end(), cookies_.begin(), cookies_.end());
        cookies_.clear();
        owner_ = xcb_get_selection_owner(connection_, compositorSelection);
        sending_ = true;
        xcb_flush(connection_);
    }
    bool sending() const { return sending_; }
    // Whether the server has processed the sent batch; never blocks.
    bool answered() {
        if (!sending_ || ownerRead_)
            return true;
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (!xcb_poll_for_reply(connection_, owner_.sequence, &reply, &error))
            return xcb_connection_has_error(connection_) != 0;
        std::free(error);
        ownerReply_.reset(static_cast<xcb_get_selection_owner_reply_t*>(reply));
        ownerRead_ = true;
        return true;
    }
    // The sent batch's outcome, as `finish` gives it; waits for the server only when it has
    // not answered yet.
    PinResult collect(bool* compositor) {
        if (!sending_) {
            *compositor = true;
            return pin_result::ok;
        }
        if (!ownerRead_ && !xcb_connection_has_error(connection_)) {
            ownerReply_.reset(xcb_get_selection_owner_reply(connection_, owner_, nullptr));
            ownerRead_ = true;
        }
        const PinResult result = check(sent_);
        sending_ = false;
        ownerRead_ = false;
        const bool owned = ownerReply_ && ownerReply_->owner != XCB_WINDOW_NONE;
        ownerReply_.reset();
        if (xcb_connection_has_error(connection_))
            return pin_result::removed;
        *compositor = owned;
        return result;
    }

private:
    // The first failure among `cookies`, which are then forgotten.
    PinResult check(std::vector<xcb_void_cookie_t>& cookies) {
        PinResult result = pin_result::ok;
        for (const xcb_void_cookie_t cookie : cookies) {
            Reply<xcb_generic_error_t> error(xcb_request_check(connection_, cookie));
            if (error && result == pin_result::ok)
                result = error->error_code == XCB_ALLOC ? pin_result::outOfMemory
                                                        : pin_result::failed;
        }
        cookies.clear();
        return result;
    }

    xcb_connection_t* connection_;
    std::vector<xcb_void_cookie_t> cookies_;
    std::vector<xcb_void_cookie_t> sent_;
    xcb_get_selection_owner_cookie_t owner_{};
    Reply<xcb_get_selection_owner_reply_t> ownerReply_;
    bool sending_ = false;
    bool ownerRead_ = false;
};


// What shows pixels on a host: after the host is mapped again it presents its last frame, which
// an unmapped window lost.
class HostPresenter {
public:
    virtual ~HostPresenter() = default;
    virtual void presentAgain(xcb_window_t host) = 0;
};

/// The cached back end's device of one pin; `presenter` is the same object, for re-presents.
std::shared_ptr<PinDevice> makeCachedPinDevice(xcb_connection_t* connection, xcb_screen_t* screen,
                                               const PictFormats& formats, bool shm,
                                               std::chrono::microseconds refresh,
                                               std::shared_ptr<HostPresenter>* presenter);

/// The swap-chain back end's device; `track` hears of every swap chain it makes.
std::shared_ptr<PinSwapDevice>
makeSwapPinDevice(xcb_connection_t* connection, xcb_screen_t* screen, bool sharedPixmaps,
                  std::chrono::microseconds refresh,
                  std::function<void(const std::shared_ptr<HostPresenter>&)> track);

} // namespace sorvani::platform::x11
