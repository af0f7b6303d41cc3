/*
 * Emulates the window system and the composition devices of a pin display in memory, so a test can
 * read back what was requested and choose which step fails. Window calls work on the `windows`
 * records and the front-to-back `order`. Devices write into the FakePinNative that made them
 * through a raw pointer, so it has to outlive them. Steps that can be made to fail consult
 * failing(), which also sets the code that lastError() reports. Capture waits of both device kinds
 * end in waitForRelease(), where a mutex guards the hold and release fields shared with the test.
 */
#include "fakes/fake_pin_native.h"

#include "platform/windows_pin_cached_display.h"

#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace sorvani::testing {

using platform::PinLayerPlacement;
using platform::PinResult;

namespace {

class FakeDevice : public platform::PinDevice, public platform::detail::PinCommitProgress {
public:
    explicit FakeDevice(FakePinNative* native)
        : native_(native) {
        ++native_->devicesCreated;
        ++native_->devicesAlive;
        // `layers` describes the newest device, so records left by an earlier one must not mix
        // with its uploads and placements.
        native_->layers.clear();
    }
    ~FakeDevice() override { --native_->devicesAlive; }

    PinResult status() override { return native_->deviceResult("status"); }
    PinResult createTarget(platform::PinWindow) override {
        return native_->deviceResult("createTarget");
    }
    // A forced failure returns before anything is recorded, so `uploads` counts successes and the
    // layer keeps its former size.
    PinResult upload(int layer, const QImage& image) override {
        if (const PinResult failed = native_->deviceResult("upload"); failed < 0)
            return failed;
        FakePinNative::Layer& record = native_->layers[layer];
        // A null image is stored as -1 x -1, the same size a fresh Layer has; `uploads` tells a
        // cleared layer from an untouched one.
        record.size = image.isNull() ? QSize(-1, -1) : image.size();
        ++record.uploads;
        return platform::pin_result::ok;
    }
    PinResult place(int layer, const PinLayerPlacement& placement) override {
        if (const PinResult failed = native_->deviceResult("place"); failed < 0)
            return failed;
        native_->layers[layer].placement = placement;
        return platform::pin_result::ok;
    }
    // Unlike upload() and place(), this records the request before asking for a failure, so a
    // failed clip still shows its values.
    PinResult clip(const QPoint& offset, const QSize& size, double radius) override {
        native_->clipOffset = offset;
        native_->clipSize = size;
        native_->clipRadius = radius;
        return native_->deviceResult("clip");
    }
    PinResult commit(const QSize& hostSize) override {
        if (const PinResult failed = native_->deviceResult("commit"); failed < 0)
            return failed;
        ++native_->commits;
        native_->committedHost = hostSize;
        return platform::pin_result::ok;
    }
    PinResult waitForCommit(const std::atomic<bool>& shutdown) override {
        return native_->waitForRelease(shutdown);
    }
    bool composing() override { return native_->composing; }

private:
    FakePinNative* native_;
};

class FakeSwapChain : public platform::PinSwapChain {
public:
    FakeSwapChain(FakePinNative* native, std::shared_ptr<FakePinNative::SwapChain> record)
        : native_(native)
        , record_(std::move(record)) {}
    // The record stays in `swapChains` after the chain is gone: its counters remain readable while
    // chainOf() passes over it.
    ~FakeSwapChain() override { record_->alive = false; }
    // The return value says whether the poll itself worked, and `isReady` carries the answer. A
    // failed poll leaves `isReady` untouched and does not count as a not-ready one.
    bool ready(bool* isReady, std::uint32_t* error) override {
        if (native_->failing("ready")) {
            *error = native_->lastError();
            return false;
        }
        *isReady = record_->ready;
        if (!record_->ready)
            ++record_->notReadyPolls;
        return true;
    }
    // Counts the attempt before the failure check, so failed uploads are included here. The step
    // name is the same as in FakeDevice::upload, so a queued "upload" failure goes to whichever of
    // the two asks first.
    PinResult upload(const QImage& image) override {
        ++record_->uploads;
        record_->lastImage = image.size();
        return native_->deviceResult("upload");
    }
    PinResult present(const QSize&) override {
        ++record_->presents;
        return native_->deviceResult("present");
    }

private:
    FakePinNative* native_;
    std::shared_ptr<FakePinNative::SwapChain> record_;
};

class FakeSwapDevice : public platform::PinSwapDevice {
public:
    explicit FakeSwapDevice(FakePinNative* native)
        : native_(native) {}
    PinResult status() override { return native_->deviceResult("status"); }
    std::shared_ptr<platform::PinSwapChain> createSwapChain(platform::PinWindow host,
                                                            const QSize& capacity,
                                                            PinResult* result) override {
        if (native_->failing("createSwapChain")) {
            *result = PinResult(native_->lastError());
            return nullptr;
        }
        auto record = std::make_shared<FakePinNative::SwapChain>();
        record->host = host;
        record->capacity = capacity;
        native_->swapChains.push_back(record);
        *result = platform::pin_result::ok;
        return std::make_shared<FakeSwapChain>(native_, record);
    }
    PinResult commit() override {
        if (const PinResult failed = native_->deviceResult("swapCommit"); failed < 0)
            return failed;
        ++native_->swapCommits;
        return platform::pin_result::ok;
    }
    std::function<PinResult(const std::atomic<bool>& shutdown)> captureWait() override {
        // The lambda copies this pointer instead of capturing `this`, so the wait can still run
        // after the swap device has been destroyed.
        FakePinNative* native = native_;
        return [native](const std::atomic<bool>& shutdown) {
            return native->waitForRelease(shutdown);
        };
    }

private:
    FakePinNative* native_;
};

} // namespace

// Searches from the newest record back, so a host whose chain was replaced yields the latest
// living one, or null if none is alive.
std::shared_ptr<FakePinNative::SwapChain> FakePinNative::chainOf(PinWindow host) const {
    for (auto it = swapChains.rbegin(); it != swapChains.rend(); ++it) {
        if ((*it)->host == host && (*it)->alive)
            return *it;
    }
    return nullptr;
}

std::shared_ptr<platform::PinSwapDevice> FakePinNative::createSwapDevice(PinResult* result) {
    if (failing("createSwapDevice")) {
        *result = PinResult(error);
        return nullptr;
    }
    *result = platform::pin_result::ok;
    return std::make_shared<FakeSwapDevice>(this);
}

FakePinNative::FakePinNative()
    : installed_(this) {}

FakePinNative::~FakePinNative() {
    // Waits still running talk to this object: end them first.
    platform::detail::joinPinWaitThreads();
}

// Each step name holds one pending failure; queuing another for the same name replaces the code
// and the skip count.
void FakePinNative::failStep(const QByteArray& step, std::uint32_t code, int skip) {
    failures_[step] = {code, skip};
}

void FakePinNative::clearFailures() {
    failures_.clear();
}

// Takes one call off the pending failure of `step`. With a skip of 2, the first two calls lower it
// to 1 and 0 and pass, the third stores the code in `error`, drops the entry and fails, and the
// fourth passes again. Passing calls leave `error` as it was.
bool FakePinNative::failing(const QByteArray& step) {
    auto found = failures_.find(step);
    if (found == failures_.end())
        return false;
    if (found->skip > 0) {
        --found->skip;
        return false;
    }
    error = found->code;
    failures_.erase(found);
    return true;
}

// Callers here stop on a negative result, so the queued code must convert to one. With a code of
// 5, upload() would use up the failure and still record the image and return ok.
PinResult FakePinNative::deviceResult(const QByteArray& step) {
    return failing(step) ? PinResult(error) : platform::pin_result::ok;
}

// Affects waits that begin later. One already blocked does not look at `hold_` again and still
// needs a release or a shutdown.
void FakePinNative::holdCompletions(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
}

// Releases are counted but share one result: after releasing with A and then B, two held waits
// that start later both return B. notify_all wakes every waiter, and those that find the count
// back at zero go on waiting.
void FakePinNative::releaseCompletions(PinResult result) {
    {
        std::lock_guard lock(mutex_);
        ++releases_;
        releaseResult_ = result;
    }
    released_.notify_all();
}

// With holding off, returns the last release result at once and uses up no release. Otherwise it
// blocks in 5 ms slices, because setting `shutdown` need not notify the condition variable.
PinResult FakePinNative::waitForRelease(const std::atomic<bool>& shutdown) {
    std::unique_lock lock(mutex_);
    if (!hold_)
        return releaseResult_;
    // Each release ends one wait, whether it came before the wait began or after.
    while (releases_ == 0 && !shutdown.load())
        released_.wait_for(lock, std::chrono::milliseconds(5));
    // No release at this point means shutdown ended the loop. If both are present, the release
    // wins.
    if (releases_ == 0)
        return platform::pin_result::removed;
    --releases_;
    return releaseResult_;
}

int FakePinNative::liveHosts() const {
    return int(std::count_if(windows.begin(), windows.end(),
                             [](const auto& entry) { return entry.second.host; }));
}

std::shared_ptr<platform::PinDevice> FakePinNative::createDevice(PinResult* result) {
    if (failing("createDevice")) {
        *result = PinResult(error);
        return nullptr;
    }
    *result = platform::pin_result::ok;
    return std::make_shared<FakeDevice>(this);
}

// The first call for a window registers it at the front of `order` and copies its topmost flag;
// later calls leave both alone, even if the widget's flags have changed.
platform::PinWindow FakePinNative::nativeWindow(QWidget* widget) {
    const PinWindow window = PinWindow(widget->winId());
    if (!windows.count(window)) {
        windows[window].topmost = widget->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        order.insert(order.begin(), window);
    }
    return window;
}

bool FakePinNative::readStyle(PinWindow window, platform::PinWindowStyle* style) {
    if (failing("readStyle"))
        return false;
    // Indexing the map adds a default record for an unknown window, but does not enter it in
    // `order`.
    const Window& record = windows[window];
    style->opacity = record.opacity;
    style->inputShape = record.inputShape;
    return true;
}

bool FakePinNative::setOpacity(PinWindow window, std::optional<std::uint32_t> opacity) {
    if (failing("setOpacity"))
        return false;
    windows[window].opacity = opacity;
    return true;
}

bool FakePinNative::setInputShape(PinWindow window,
                                  const std::optional<std::vector<QRect>>& rectangles) {
    if (failing("setInputShape"))
        return false;
    ++inputShapeSets;
    windows[window].inputShape = rectangles;
    return true;
}

bool FakePinNative::physicalClient(PinWindow window, QRect* rect) {
    if (failing("physicalClient"))
        return false;
    const auto found = windows.find(window);
    // A valid rectangle in the record overrides Qt's geometry. A default QRect is invalid, so a
    // widget's window falls through to the calculation below until one is set.
    if (found != windows.end() && found->second.rect.isValid()) {
        *rect = found->second.rect;
        return true;
    }
    QWidget* widget = QWidget::find(WId(window));
    if (!widget)
        return false;
    // Qt geometry is in logical units: at a ratio of 1.5, a widget at (10, 20) sized 100 x 50
    // gives (15, 30) and 150 x 75.
    const double ratio = widget->devicePixelRatioF();
    const QRect logical = widget->geometry();
    *rect = QRect(qRound(logical.x() * ratio), qRound(logical.y() * ratio),
                  qRound(logical.width() * ratio), qRound(logical.height() * ratio));
    return true;
}

platform::PinWindow FakePinNative::createHost(PinWindow owner, bool topmost) {
    if (failing("createHost"))
        return 0;
    // Incremented before use, so the first host is 0x70000001. Zero is kept for failure.
    const PinWindow host = ++nextHost_;
    Window& record = windows[host];
    record.host = true;
    record.owner = owner;
    record.topmost = topmost;
    // A 1 x 1 rectangle is valid, so physicalClient() answers from the record and never looks for
    // a widget with this id.
    record.rect = QRect(0, 0, 1, 1);
    // An engaged but empty list means a shape without rectangles, which differs from nullopt,
    // where no shape is set.
    record.inputShape = std::vector<QRect>{};
    // Inserting before the owner puts the host directly in front of it: with order {A, B} and
    // owner B the result is {A, host, B}. An unknown owner sends the host to the back.
    const auto at = std::find(order.begin(), order.end(), owner);
    order.insert(at, host);
    return host;
}

void FakePinNative::destroyHost(PinWindow host) {
    windows.erase(host);
    order.erase(std::remove(order.begin(), order.end(), host), order.end());
}

bool FakePinNative::hostGeometry(PinWindow host, QRect* rect, bool* visible) {
    const auto found = windows.find(host);
    // The lookup comes first, so a call for an unknown host does not use up a queued failure.
    // placeHost() keeps the same order.
    if (found == windows.end() || failing("hostGeometry"))
        return false;
    *rect = found->second.rect;
    *visible = found->second.visible;
    return true;
}

bool FakePinNative::placeHost(PinWindow host, const QRect& rect, bool show) {
    const auto found = windows.find(host);
    if (found == windows.end() || failing("placeHost"))
        return false;
    ++hostPlacements;
    found->second.rect = rect;
    // `show` can turn visibility on but not off; a false value leaves a visible host visible, and
    // hideHost() is what hides it.
    if (show)
        found->second.visible = true;
    return true;
}

void FakePinNative::hideHost(PinWindow host) {
    const auto found = windows.find(host);
    if (found != windows.end())
        found->second.visible = false;
}

bool FakePinNative::topmost(PinWindow window) {
    return windows[window].topmost;
}

bool FakePinNative::setWindowProperty(PinWindow window, const char* name, PinWindow value) {
    if (failing("setWindowProperty"))
        return false;
    windows[window].properties[name] = value;
    return true;
}

// Returns 0 both for an unknown window and for a missing property, so a stored 0 looks the same as
// none.
platform::PinWindow FakePinNative::windowProperty(PinWindow window, const char* name) {
    const auto found = windows.find(window);
    if (found == windows.end())
        return 0;
    const auto value = found->second.properties.find(name);
    return value == found->second.properties.end() ? 0 : value->second;
}

void FakePinNative::removeWindowProperty(PinWindow window, const char* name) {
    const auto found = windows.find(window);
    if (found != windows.end())
        found->second.properties.erase(name);
}

platform::PinWindow FakePinNative::windowAbove(PinWindow window) {
    const auto at = std::find(order.begin(), order.end(), window);
    // The element before a window is the one in front of it, so the frontmost window and an
    // unknown one both give 0.
    return at == order.end() || at == order.begin() ? 0 : *(at - 1);
}

bool FakePinNative::stackAbove(PinWindow host, PinWindow window) {
    if (failing("stackAbove"))
        return false;
    // The host is taken out before the target is looked up, since erasing shifts positions. From
    // {host, A, B}, stacking above B gives {A, B} and then {A, host, B}; an unknown target leaves
    // the host at the back.
    order.erase(std::remove(order.begin(), order.end(), host), order.end());
    order.insert(std::find(order.begin(), order.end(), window), host);
    return true;
}

void FakePinNative::raiseToFront(PinWindow window) {
    order.erase(std::remove(order.begin(), order.end(), window), order.end());
    order.insert(order.begin(), window);
}

bool FakePinNative::raise(PinWindow window) {
    if (failing("raise"))
        return false;
    raiseToFront(window);
    // Runs after the reordering, so the callback finds the window in front and may change `order`
    // before the caller continues.
    if (onRaise)
        onRaise(window);
    return true;
}

std::vector<platform::PinWindow> FakePinNative::windowsFrontToBack() {
    return order;
}

platform::PinWindow FakePinNative::ownerOf(PinWindow window) {
    const auto found = windows.find(window);
    if (found == windows.end())
        return 0;
    // A recorded owner takes precedence; without one, the top-level window of the widget's Qt
    // parent counts as the owner.
    if (found->second.owner != 0)
        return found->second.owner;
    QWidget* widget = QWidget::find(WId(window));
    QWidget* parent = widget ? widget->parentWidget() : nullptr;
    return parent ? PinWindow(parent->window()->winId()) : 0;
}

// A window takes part if its record matches the requested topmost state and it is shown. Hosts
// have no widget, so their `visible` flag decides; for other windows Qt is asked, and minimized
// ones are left out.
bool FakePinNative::participant(PinWindow window, bool topmost) {
    const auto found = windows.find(window);
    if (found == windows.end() || found->second.topmost != topmost)
        return false;
    if (found->second.host)
        return found->second.visible;
    QWidget* widget = QWidget::find(WId(window));
    return widget && widget->isVisible() && !widget->isMinimized();
}

bool FakePinNative::fullyTransparent(PinWindow window) {
    const auto found = windows.find(window);
    // An empty optional does not equal 0, so a window without an opacity setting is not
    // transparent.
    return found != windows.end() && found->second.opacity == 0u;
}

bool FakePinNative::startThread(std::function<void(const std::atomic<bool>& shutdown)> body) {
    if (failing("startThread"))
        return false;
    // Counted before the real start, so `threads` includes a start that fails below but not one
    // refused by a queued failure.
    ++threads;
    int code = 0;
    if (platform::detail::startPinWaitThread(std::move(body), &code))
        return true;
    // Passes the start error on to lastError(), where forced failures leave their code too.
    error = std::uint32_t(code);
    return false;
}

} // namespace sorvani::testing
