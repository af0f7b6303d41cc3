/*
 * Shows a pin's two Qt windows through native host windows fed by swap chains, or forwards the
 * calls to the cached back end when attach chooses that one. A request marks a State pending and
 * wakes a Scheduler that the displays share. Its tick runs prepare and submit for the pending
 * states, commits their frames as one batch and then calls committed, which reveals the hosts and
 * hides the Qt pixels. Failures travel as exceptions up to tick, guarded or attach, which close
 * the display and set its properties back to Qt. Window work belongs to the application thread;
 * the capture wait thread shares just a CaptureFence with it.
 */
#include "platform/windows_pin_display.h"

#include "platform/application_thread.h"
#include "platform/pin_native.h"
#include "platform/windows_pin_cached_display.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlatformSurfaceEvent>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QWindow>
#include <QtDebug>

#include <atomic>
#include <exception>
#include <limits>
#include <stdexcept>

namespace sorvani::platform {
namespace {

// Asked of the budget before a capture wait starts, and counted by workingBytes until that wait is
// done.
constexpr long long captureWaitBytes = 655360;
// Timeouts are in nanoseconds, like the native clock they are compared with: half a second here,
// one second for readiness.
constexpr qint64 captureWaitTimeoutNs = 500'000'000;
constexpr qint64 readinessTimeoutNs = 1'000'000'000;
// Limit for both chains of one pin together, 256 MiB. Two capacities of 4096 × 4096 come to
// 134,217,728 bytes each and just pass, since the test is "greater than".
constexpr long long swapChainLimitBytes = 268435456;
constexpr long long frameReserveBytes = 3211424;
// Longest side in pixels of a surface. It is a multiple of 128, so rounding a permitted size up
// can't go past it.
constexpr int extentLimit = 8192;
constexpr const char* displayOwnerProperty = "SorvaniPinDisplayOwner";

// Leaves the current step by exception; callers up the stack turn the text into the display's
// error property.
[[noreturn]] void throwFailure(const QString& text) {
    throw std::runtime_error(text.toStdString());
}

// A negative result throws, with the step's name in the text. Zero and positive results pass, so
// callers holding a null object must substitute a failure code themselves.
void checked(PinResult result, const char* step) {
    if (result < 0)
        throwFailure(pinHresultText(step, result));
}

// Whether this desktop has what the native display needs: X11, or a device layer installed by
// a test.
bool nativePinPlatform() {
    return pinNative() != nullptr;
}

// Either window may be null, as the guarded owner pointers become when their widget is destroyed.
void setBoth(QWidget* content, QWidget* decoration, const char* name, const QVariant& value) {
    if (content)
        content->setProperty(name, value);
    if (decoration)
        decoration->setProperty(name, value);
}

// One capture wait of the swap-chain pins: the waiting thread writes `result`, then `done`.
struct CaptureFence {
    // The scheduler's commitSerial when the wait began. A fence with another serial says nothing
    // about the frame now on screen.
    quint64 serial = 0;
    qint64 start = 0;
    // Stored with release and loaded with acquire, so a reader that sees true also sees the final
    // result.
    std::atomic<bool> done{false};
    std::atomic<PinResult> result{pin_result::pending};
};

// The wait started last by any display in the process; captureReady lets no second one start while
// it runs. It is weak, so it empties once the scheduler and the thread have dropped the fence.
std::weak_ptr<CaptureFence> outstandingCaptureWait;

// Counts eight bytes per pixel: 384 × 256 gives 786,432. The unset capacity of -1 × -1 gives 0.
long long capacityBytes(const QSize& capacity) {
    return capacity.width() > 0 && capacity.height() > 0
               ? 2LL * 4 * capacity.width() * capacity.height()
               : 0;
}

// One four-byte image of the client area: 300 × 200 gives 240,000.
long long clientBytes(const QSize& size) {
    return size.width() > 0 && size.height() > 0 ? 4LL * size.width() * size.height() : 0;
}

} // namespace

struct NativeSurface;

// Counts the pointer events a surface's Qt window receives while its host shows, and notices
// when that window's native window goes away.
class PinOwnerInput : public QObject {
    Q_OBJECT
public:
    // Has no QObject parent because the surface owns it through `input`; the surface therefore
    // outlives the pointer kept here.
    explicit PinOwnerInput(NativeSurface* surface)
        : surface_(surface) {}
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    NativeSurface* surface_;
};

// One Qt window of a swap-chain pin and the host that shows its frames.
struct NativeSurface {
    // Clears itself when the widget is destroyed, which live() then reports.
    QPointer<QWidget> owner;
    PinWindow host = 0;
    // The owner's native window as it was at attach. It becomes 0 on detach or when Qt destroys
    // that window, and live() is false from then on.
    PinWindow ownerWindow = 0;
    // Opacity and input shape read before anything was changed; detach puts them back.
    PinWindowStyle ownerStyle;
    // Set just before the first style change, so that detach also undoes a change that failed
    // halfway.
    bool ownerStyled = false;
    bool isDecoration = false;
    // Set by the first committed frame. Until then sync keeps the host hidden, so an empty host
    // never covers the Qt window.
    bool shown = false;
    quint64 nativeInputMessages = 0;
    // Whether the chain has reported that it can take a frame. Cleared by a present and by a new
    // chain.
    bool ready = false;
    // Allocated size of the chain, which can exceed the client area; -1 × -1 means no chain yet.
    QSize capacity{-1, -1};
    std::shared_ptr<PinSwapChain> swapChain;
    bool regionApplied = false;
    // The input region last applied to the content window, kept to skip applying an equal one
    // again.
    std::vector<QRect> regionRects;
    long long regionBytes = 0;
    std::unique_ptr<PinOwnerInput> input;
    QPointer<QWindow> inputWindow;

    // Owners with a surface; one surface per owner.
    static QHash<PinWindow, NativeSurface*>& owners() {
        // Keyed by the native window; detach and the destroy event remove the entries, so no
        // pointer to a detached surface stays behind.
        static QHash<PinWindow, NativeSurface*> map;
        return map;
    }

    // False when the widget is gone, when Qt has given it a different native window, or off the
    // application thread. Native calls on the owner depend on this check.
    bool live(PinNative* native) const {
        return owner && ownerWindow != 0 && native->nativeWindow(owner) == ownerWindow &&
               onApplicationThread();
    }

    // The `ok` argument is evaluated before the body, so lastError is read right after the call
    // that failed. Nothing native should come between the two.
    void checkedWindow(PinNative* native, bool ok, const char* step) const {
        if (!ok)
            throwFailure(pinWin32Text(step, native->lastError()));
    }

    // Can throw at several points and leave the surface partly attached. The caller then runs
    // close(), whose detach copes with a missing host, filter or map entry.
    void attach(PinNative* native, QWidget* widget, bool decoration) {
        owner = widget;
        isDecoration = decoration;
        ownerWindow = native->nativeWindow(widget);
        // The style must be read before the host exists and before any frame: detach restores from
        // it and hostStyle looks at its opacity.
        checkedWindow(native, live(native) && native->readStyle(ownerWindow, &ownerStyle),
                      "Own pin Qt HWND on the GUI thread");
        host = native->createHost(ownerWindow, native->topmost(ownerWindow));
        if (!host)
            throwFailure(QStringLiteral("Create pin display host: Win32 %1; %2 owner=0x%3 ex=0x%4")
                             .arg(native->lastError())
                             .arg(decoration ? QStringLiteral("decoration")
                                             : QStringLiteral("content"))
                             .arg(ownerWindow, 0, 16)
                             .arg(hostStyle(), 0, 16));
        checkedWindow(native, native->setWindowProperty(host, displayOwnerProperty, ownerWindow),
                      "Mark owned pin display host");
        widget->setProperty(
            "sorvaniPinDisplayNativeStyle",
            QStringLiteral("%1 host=0x%2 owner=0x%3 ownerEX=0x%4 hostEX=0x%5 class=0x%6")
                .arg(decoration ? QStringLiteral("decoration") : QStringLiteral("content"))
                .arg(host, 0, 16)
                .arg(ownerWindow, 0, 16)
                .arg(ownerStyleBits(native), 0, 16)
                .arg(hostStyle(), 0, 16)
                .arg(0x8, 0, 16));
        widget->setProperty("sorvaniPinDisplayHostHandle", quint64(host));
        widget->setProperty("sorvaniPinDisplayOwnerHandle", quint64(ownerWindow));
        // The map stays in this process: an X property naming a surface could be written by
        // any client.
        if (owners().contains(ownerWindow))
            throwFailure(pinWin32Text("Keep one display adapter per pin Qt owner", 0));
        owners().insert(ownerWindow, this);
        input = std::make_unique<PinOwnerInput>(this);
        inputWindow = widget->windowHandle();
        // The widget may have no QWindow; then no filter is installed and neither pointer events
        // nor the destroy event are noticed.
        if (inputWindow)
            inputWindow->installEventFilter(input.get());
        // `shown` is still false, so this only places the host over the client area, hidden.
        sync(native);
    }

    // The extended style bits this surface's host would carry: no-activate, no redirection
    // bitmap, tool window, topmost like its owner, layered and transparent for the decoration.
    quint64 hostStyle() const {
        quint64 bits = 0x08000000 | 0x00200000 | 0x00000080;
        // An owner with no opacity set counts as fully opaque, the same as the value 0xffffffff.
        if (ownerStyle.opacity.value_or(0xffffffffu) != 0xffffffffu)
            bits |= 0x00080000;
        if (isDecoration)
            bits |= 0x00080000 | 0x00000020;
        return bits;
    }
    quint64 ownerStyleBits(PinNative* native) const {
        quint64 bits = 0x00000080;
        if (native->topmost(ownerWindow))
            bits |= 0x00000008;
        if (ownerStyle.opacity)
            bits |= 0x00080000;
        return bits;
    }

    // Undoes attach and the styling of committed. It may run again on a detached surface, because
    // the handles and flags it tests have been cleared by then.
    void detach(PinNative* native) {
        if (host && native) {
            native->hideHost(host);
            native->removeWindowProperty(host, displayOwnerProperty);
            native->destroyHost(host);
        }
        host = 0;
        swapChain.reset();
        capacity = QSize(-1, -1);
        ready = false;
        if (inputWindow && input)
            inputWindow->removeEventFilter(input.get());
        input.reset();
        if (ownerWindow) {
            // The entry may belong to another surface: attach throws on a duplicate owner, and the
            // cleanup after that must leave the first surface's entry in place.
            const auto found = owners().constFind(ownerWindow);
            if (found != owners().cend() && found.value() == this)
                owners().remove(ownerWindow);
        }
        // Runs while ownerWindow is still set, since live() compares it; that is why the field is
        // cleared further down. An owner that is no longer live is left as it is.
        if ((ownerStyled || regionApplied) && native && live(native)) {
            bool restored = native->setOpacity(ownerWindow, ownerStyle.opacity);
            // The call stands before `&& restored`, so the input shape is put back even when
            // restoring the opacity failed.
            restored = native->setInputShape(ownerWindow, ownerStyle.inputShape) && restored;
            PinWindowStyle now;
            // Reads the style back, so the property reports what the window really has and not
            // just what the calls returned.
            restored = restored && native->readStyle(ownerWindow, &now) &&
                       now.opacity == ownerStyle.opacity &&
                       now.inputShape == ownerStyle.inputShape;
            owner->setProperty("sorvaniPinDisplayStyleRestored", restored);
        }
        if (owner)
            owner->setProperty("sorvaniPinDisplayHostHandle", quint64(0));
        ownerStyled = false;
        shown = false;
        regionApplied = false;
        ownerWindow = 0;
        regionRects = {};
        regionBytes = 0;
    }

    // Brings the host to the owner's client rectangle in physical pixels and to the right
    // visibility. Throws if the owner is no longer live, which closes the display in the callers
    // that catch it.
    void sync(PinNative* native) {
        checkedWindow(native, live(native) && host != 0, "Synchronize live pin display host");
        QRect client;
        checkedWindow(native, native->physicalClient(ownerWindow, &client),
                      "Locate physical pin owner");
        QRect current;
        bool visible = false;
        checkedWindow(native, native->hostGeometry(host, &current, &visible),
                      "Read pin display position");
        // A host shows only after a first frame, and only while its owner is visible and not
        // minimized.
        const bool wanted = shown && owner->isVisible() && !owner->isMinimized();
        // An empty client area still gives a rectangle of at least 1 × 1.
        const QRect target(client.topLeft(), client.size().expandedTo(QSize(1, 1)));
        // Called for each frame and each geometry change, so an unchanged host costs no native
        // move.
        if (current == target && visible == wanted)
            return;
        // A host that should be hidden is still moved first, so it has the right place when it is
        // next shown.
        if (!wanted) {
            if (current != target)
                checkedWindow(native, native->placeHost(host, target, false),
                              "Synchronize physical pin display rectangle");
            native->hideHost(host);
            return;
        }
        // The last argument is true only when the host was not visible before.
        checkedWindow(native, native->placeHost(host, target, !visible),
                      "Synchronize physical pin display rectangle");
    }

    // Does nothing for a hidden host or an owner that is not live, so it is harmless before the
    // first frame. Restacks only if some other window lies directly above the owner.
    void placeAbove(PinNative* native) {
        QRect current;
        bool visible = false;
        if (!host || !native->hostGeometry(host, &current, &visible) || !visible || !live(native))
            return;
        if (native->windowAbove(ownerWindow) != host)
            checkedWindow(native, native->stackAbove(host, ownerWindow),
                          "Keep pin host immediately above its Qt owner");
    }

    // Physical pixels, taken anew from the window; the painter's images must match this size
    // exactly.
    QSize clientSize(PinNative* native) const {
        QRect client;
        checkedWindow(native, host != 0 && live(native) &&
                                  native->physicalClient(ownerWindow, &client),
                      "Get pin client rectangle");
        return client.size();
    }
};

bool PinOwnerInput::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
        // Input before the first committed frame, while the Qt window itself is still what the
        // user sees, is not counted.
        if (surface_->shown)
            ++surface_->nativeInputMessages;
        break;
    case QEvent::PlatformSurface:
        if (static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
            QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed) {
            // The window's native window goes: frames stop and the next synchronisation fails.
            NativeSurface::owners().remove(surface_->ownerWindow);
            // With 0 here live() fails, and a later detach skips both the map and the style
            // restore for the window that is gone.
            surface_->ownerWindow = 0;
        }
        break;
    default:
        break;
    }
    // The event is only observed; the base class returns false, so Qt delivers it as usual.
    return QObject::eventFilter(watched, event);
}

struct WindowsPinDisplay::State : std::enable_shared_from_this<State> {
    struct Scheduler;

    PinNative* native = nullptr;
    // Strong, while the scheduler refers to its states weakly: the shared device lives as long as
    // some state holds it, without a reference cycle.
    std::shared_ptr<Scheduler> scheduler;
    NativeSurface content;
    NativeSurface decoration;
    std::function<bool(QSize, QSize, QImage&, QImage&)> paint;
    std::function<bool(long long)> budget;
    std::function<void(const QString&)> failed;
    bool active = false;
    // A frame is wanted. Stays true through ticks in which the chains are not ready, and so drives
    // the retry.
    bool pending = false;
    // Holds frames back until the next request, which clears it.
    bool suspended = false;
    bool profile = false;
    // Counters and times below add up over the ticks that lead to one frame, for instance several
    // prepares that found no ready chain. committed prints them and starts again from zero.
    quint64 prepareCalls = 0;
    qint64 prepareNs = 0, geometryNs = 0, budgetNs = 0, allocateNs = 0, readinessNs = 0,
           paintNs = 0, alphaNs = 0, uploadNs = 0, presentNs = 0, applyRegionNs = 0;
    quint64 submitCalls = 0;
    // Raised by each request; `version` is the request number that the last submitted frame
    // covers. The picture is current when the two are equal.
    quint64 requestedVersion = 0;
    quint64 version = 0;
    quint64 committedFrames = 0;
    quint64 coalescedFrames = 0;
    quint64 backpressure = 0;
    // Moment of beginInput, or 0 when no input is being timed.
    qint64 inputTime = 0;
    qint64 requestTime = 0;
    // When the current run of unready polls began; 0 means there is none.
    qint64 readinessStall = 0;
    qint64 submitStart = 0;
    // The capture wait this display started; only it carries the wait's bytes.
    std::weak_ptr<CaptureFence> startedWait;
    // The region built by the frame being submitted, applied after its presents.
    std::vector<QRect> newRegion;
    bool regionChanged = false;

    ~State() {
        decoration.detach(native);
        content.detach(native);
    }

    // Gives 0 until attach has set the native layer.
    qint64 now() const { return native ? native->nowNs() : 0; }

    void property(const char* name, const QVariant& value) {
        setBoth(content.owner, decoration.owner, name, value);
    }

    void request();
    bool prepare();
    bool submit();
    void committed(qint64 commitNs);
    void close();
    void fail(const QString& message);
    bool captureReady();
    long long workingBytes() const;
};

struct WindowsPinDisplay::State::Scheduler : std::enable_shared_from_this<Scheduler> {
    PinFrameEvents events;
    QTimer timer;
    PinNative* native = nullptr;
    std::shared_ptr<PinSwapDevice> device;
    std::vector<std::weak_ptr<State>> states;
    // The latest capture wait for this device's commits. Dropped by close, so a wait from before
    // the change is not taken for a current one.
    std::shared_ptr<CaptureFence> fence;
    // Number of the current composition, raised by a batch commit and by a close. Fences are
    // matched against it.
    quint64 commitSerial = 0;
    // Never cleared once a commit has failed. Every display sharing this scheduler then fails at
    // its next frame, and attach refuses new ones.
    bool unavailable = false;
    // True while an event is on its way, so many requests lead to one tick.
    bool posted = false;

    static std::shared_ptr<Scheduler> shared(PinNative* native) {
        // Weak, so the scheduler and its device go away with the last state and a later attach
        // builds new ones.
        static std::weak_ptr<Scheduler> previous;
        if (auto live = previous.lock())
            return live;
        auto created = std::make_shared<Scheduler>();
        created->native = native;
        PinResult result = pin_result::ok;
        created->device = native->createSwapDevice(&result);
        if (!created->device)
            checked(result < 0 ? result : pin_result::unsupported, "Create pin D3D11 device");
        created->timer.setSingleShot(true);
        created->timer.setTimerType(Qt::PreciseTimer);
        // The callbacks belong to the scheduler's own members. A shared pointer captured there
        // would keep the scheduler alive for good.
        Scheduler* raw = created.get();
        QObject::connect(&created->timer, &QTimer::timeout, &created->events, [raw] {
            if (!raw->posted) {
                raw->posted = true;
                raw->events.post();
            }
        });
        created->events.onFrame = [raw] {
            // Cleared before the tick, so a request made during it can post the next one.
            raw->posted = false;
            // A callback in the tick may destroy the last display and with it the last owner of
            // this scheduler; this reference keeps it alive until tick returns.
            const std::shared_ptr<Scheduler> keep = raw->shared_from_this();
            raw->tick();
        };
        previous = created;
        return created;
    }

    void post() {
        // A running timer will post by itself when it fires.
        if (!timer.isActive() && !posted) {
            posted = true;
            events.post();
        }
    }

    // One round for the displays: prepare and submit those that are pending, commit them together,
    // tell the committed ones, and arrange a retry for what is left. A failure in one display's
    // frame closes that display and the loop goes on.
    void tick() {
        // Strong references for the whole round. Painters and failure callbacks may destroy or
        // attach displays, which must not disturb the loops below.
        std::vector<std::shared_ptr<State>> live;
        states.erase(std::remove_if(states.begin(), states.end(),
                                    [](const std::weak_ptr<State>& state) {
                                        return state.expired();
                                    }),
                     states.end());
        for (const auto& weak : states) {
            if (auto state = weak.lock())
                live.push_back(state);
        }
        std::vector<std::shared_ptr<State>> batch;
        for (const auto& state : live) {
            if (!state->active || !state->pending || state->suspended)
                continue;
            try {
                if (unavailable)
                    throwFailure(QStringLiteral(
                        "Pin composition device is unavailable; use Qt display."));
                QWidget* owner = state->content.owner;
                if (owner && owner->isVisible() && !owner->isMinimized() &&
                    state->content.live(native)) {
                    checked(device->status(), "Pin display device status");
                    // False from prepare leaves the state pending for the retry at the end of the
                    // tick.
                    if (state->prepare() && state->submit())
                        batch.push_back(state);
                } else {
                    // A hidden or minimized pin drops its frame instead of polling; a new request
                    // is needed once it shows again.
                    state->pending = false;
                    state->property("sorvaniPinDisplayPending", false);
                }
            } catch (const std::exception& failure) {
                state->fail(QString::fromStdString(failure.what()));
            }
        }
        if (!batch.empty()) {
            const bool measure = std::any_of(batch.begin(), batch.end(),
                                             [](const auto& state) { return state->profile; });
            const qint64 started = measure ? native->nowNs() : 0;
            // One commit covers the batch, so frames of several pins, and the two windows of each,
            // appear together.
            const PinResult result = device->commit();
            const qint64 commitNs = measure ? native->nowNs() - started : 0;
            if (result < 0) {
                unavailable = true;
                const QString text = QStringLiteral("Commit pin batch: HRESULT 0x%1")
                                         .arg(quint32(result), 8, 16, QLatin1Char('0'));
                // The device is shared, so a failed commit closes every active display and not
                // just those in the batch.
                for (const auto& state : live) {
                    if (!state->active)
                        continue;
                    state->close();
                    state->property("sorvaniPinDisplayBackend", QStringLiteral("qt"));
                    state->property("sorvaniPinDisplayError", text);
                    if (state->failed)
                        state->failed(text);
                }
            } else {
                ++commitSerial;
                for (const auto& state : batch) {
                    // A failure callback run earlier in this tick may have closed this display
                    // after it was submitted.
                    if (!state->active)
                        continue;
                    try {
                        state->committed(commitNs);
                    } catch (const std::exception& failure) {
                        state->fail(QString::fromStdString(failure.what()));
                    }
                }
            }
        }
        const bool again = std::any_of(live.begin(), live.end(), [](const auto& state) {
            return state->active && state->pending && !state->suspended;
        });
        // Two milliseconds until the next look, for chains that are not ready and for requests
        // that came during painting.
        if (again && !timer.isActive())
            timer.start(2);
    }
};

// ---- Frames -------------------------------------------------------------------------------------

void WindowsPinDisplay::State::request() {
    suspended = false;
    if (pending)
        ++coalescedFrames;
    ++requestedVersion;
    pending = true;
    requestTime = now();
    property("sorvaniPinDisplayRequestedVersion", requestedVersion);
    property("sorvaniPinDisplayPending", true);
    scheduler->post();
}

namespace {

// A capacity only grows, in steps of 128, up to 8192 a side.
QSize grownCapacity(const QSize& current, const QSize& required) {
    // Throws for an empty side or one over the limit, so a pin with an empty client area fails
    // here.
    if (required.width() < 1 || required.width() > extentLimit || required.height() < 1 ||
        required.height() > extentLimit)
        throwFailure(QStringLiteral("Pin display dimensions exceed the bounded surface."));
    // A need of 300 gives 427 / 128 = 3 steps, thus 384. If the need later falls to 100 the step
    // would be 128, but the side stays at 384 and the chain is kept.
    const auto grow = [](int side, int need) { return std::max(side, (need + 127) / 128 * 128); };
    return QSize(grow(current.width(), required.width()), grow(current.height(), required.height()));
}

} // namespace

// Readies hosts, budget and chains for one frame. True means both chains can take a frame, false
// means try again later, and an exception ends the display.
bool WindowsPinDisplay::State::prepare() {
    const qint64 started = profile ? now() : 0;
    if (profile)
        ++prepareCalls;
    content.sync(native);
    decoration.sync(native);
    if (profile)
        geometryNs += now() - started;
    const QSize contentSize = content.clientSize(native);
    const QSize decorationSize = decoration.clientSize(native);
    const qint64 budgeting = profile ? now() : 0;
    const QSize contentCapacity = grownCapacity(content.capacity, contentSize);
    const QSize decorationCapacity = grownCapacity(decoration.capacity, decorationSize);
    const long long chainBytes = capacityBytes(contentCapacity) + capacityBytes(decorationCapacity);
    const QString budgetText = QStringLiteral("Pin display resource budget unavailable; use Qt display.");
    if (chainBytes > swapChainLimitBytes)
        throwFailure(budgetText);
    // Example: first frame, content 300 × 200 and decoration 340 × 240. The images take 240,000 +
    // 326,400 and the reserve 3,211,424. Both capacities become 384 × 256, adding 786,432 each, so
    // 5,350,688 bytes are asked for.
    long long ask = clientBytes(contentSize) + clientBytes(decorationSize) + frameReserveBytes;
    // A changed capacity is asked for in full, because the old chain stays until the new one
    // exists.
    if (contentCapacity != content.capacity)
        ask += capacityBytes(contentCapacity);
    if (decorationCapacity != decoration.capacity)
        ask += capacityBytes(decorationCapacity);
    if (budget && !budget(ask))
        throwFailure(budgetText);
    if (profile)
        budgetNs += now() - budgeting;
    const qint64 allocating = profile ? now() : 0;
    for (auto [surface, capacity] : {std::pair{&content, contentCapacity},
                                     std::pair{&decoration, decorationCapacity}}) {
        if (surface->swapChain && surface->capacity == capacity)
            continue;
        PinResult result = pin_result::ok;
        auto chain = scheduler->device->createSwapChain(surface->host, capacity, &result);
        if (!chain)
            checked(result < 0 ? result : pin_result::failed, "Create bounded pin swap chain");
        // Replaced only after creation succeeded. The new chain has to report readiness before its
        // first frame.
        surface->swapChain = std::move(chain);
        surface->capacity = capacity;
        surface->ready = false;
    }
    if (profile)
        allocateNs += now() - allocating;
    const qint64 polling = profile ? now() : 0;
    // Polls without waiting. A surface found ready keeps that state while the other one catches
    // up.
    for (NativeSurface* surface : {&content, &decoration}) {
        if (surface->ready)
            continue;
        bool isReady = false;
        std::uint32_t error = 0;
        if (!surface->swapChain->ready(&isReady, &error))
            throwFailure(pinWin32Text("Poll pin frame readiness", error));
        surface->ready = isReady;
    }
    if (profile) {
        readinessNs += now() - polling;
        prepareNs += now() - started;
    }
    if (content.ready && decoration.ready) {
        readinessStall = 0;
        return true;
    }
    ++backpressure;
    // The clock starts at the first unready poll and ends when both are ready or the display is
    // suspended. More than a second in between fails the display.
    if (readinessStall == 0)
        readinessStall = now();
    else if (now() - readinessStall > readinessTimeoutNs)
        throwFailure(QStringLiteral("Pin display readiness timed out; use Qt display."));
    return false;
}

// Paints, derives the input region, uploads, presents and applies the region, in that order. True
// puts the state into the batch; nothing counts as shown before the commit.
bool WindowsPinDisplay::State::submit() {
    submitStart = now();
    if (profile)
        ++submitCalls;
    // Taken before painting, since the painter may itself cause a request. If 7 is painted and 8
    // is asked for meanwhile, `pending` stays true and another frame follows.
    const quint64 frameVersion = requestedVersion;
    if (QStandardPaths::isTestModeEnabled() && content.owner &&
        content.owner->property("sorvaniPinDisplayFailNextFrame").toBool()) {
        // Cleared before throwing, so one injected failure hits one frame.
        content.owner->setProperty("sorvaniPinDisplayFailNextFrame", false);
        throwFailure(QStringLiteral("Injected pin display frame failure."));
    }
    const QSize contentSize = content.clientSize(native);
    const QSize decorationSize = decoration.clientSize(native);
    const qint64 painting = profile ? now() : 0;
    QImage contentImage;
    QImage decorationImage;
    // Content and decoration must come from the same paint and fit their windows exactly; half a
    // pair is refused.
    if (!paint || !paint(contentSize, decorationSize, contentImage, decorationImage) ||
        contentImage.size() != contentSize || decorationImage.size() != decorationSize)
        throwFailure(QStringLiteral("Pin painter did not produce a complete paired frame."));
    if (profile)
        paintNs += now() - painting;
    if (!active)
        return false; // the painter closed the display
    if (contentImage.isNull() || contentImage.format() != QImage::Format_ARGB32_Premultiplied ||
        contentImage.width() > extentLimit || contentImage.height() > extentLimit)
        throwFailure(QStringLiteral("Invalid pixels for the pin alpha input region."));
    const qint64 scanning = profile ? now() : 0;
    std::vector<QRect> region;
    if (!detail::cachedAlphaShape(contentImage, &region))
        throwFailure(QStringLiteral(
            "Pin alpha input region exceeds its bounded complexity; use Qt display."));
    // The first frame applies its region even if it is empty; later ones only when the rectangles
    // differ.
    regionChanged = !content.regionApplied || region != content.regionRects;
    newRegion.swap(region);
    if (profile)
        alphaNs += now() - scanning;
    const qint64 uploading = profile ? now() : 0;
    // Both images are uploaded before either is presented, so a bad second image can't leave a
    // mixed pair queued.
    for (auto [surface, image] :
         {std::pair{&content, &contentImage}, std::pair{&decoration, &decorationImage}}) {
        if (image->isNull() || image->format() != QImage::Format_ARGB32_Premultiplied ||
            image->width() > surface->capacity.width() ||
            image->height() > surface->capacity.height())
            throwFailure(QStringLiteral("Invalid pin image; retain the document through Qt fallback."));
        checked(surface->swapChain->upload(*image), "Upload pin frame");
    }
    if (profile)
        uploadNs += now() - uploading;
    const qint64 presenting = profile ? now() : 0;
    for (auto [surface, size] :
         {std::pair{&content, contentSize}, std::pair{&decoration, decorationSize}}) {
        checked(surface->swapChain->present(size), "Present pin frame without waiting");
        // The chain has to report readiness again before the next frame.
        surface->ready = false;
    }
    if (profile)
        presentNs += now() - presenting;
    const qint64 applying = profile ? now() : 0;
    if (regionChanged) {
        // Applied after the presents, and remembered only once the native call succeeded.
        if (!native->setInputShape(content.ownerWindow, newRegion))
            throwFailure(pinWin32Text("Apply exact pin alpha input region", native->lastError()));
        content.regionRects = newRegion;
        content.regionBytes = 64LL * (qint64(newRegion.size()) + 2);
        content.regionApplied = true;
    }
    if (content.owner) {
        content.owner->setProperty("sorvaniPinDisplayAlphaRegionRectangles",
                                   quint64(content.regionRects.size()));
        content.owner->setProperty(
            "sorvaniPinDisplayAlphaRegionBytes",
            qint64(sizeof(QRect) * content.regionRects.capacity()) + content.regionBytes);
    }
    if (profile)
        applyRegionNs += now() - applying;
    version = frameVersion;
    // Stays true if a request arrived while this frame was being made.
    pending = requestedVersion != frameVersion;
    return true;
}

// Runs after a successful commit. Only now may the Qt pixels disappear, because the native frame
// that replaces them is on its way.
void WindowsPinDisplay::State::committed(qint64 commitNs) {
    const qint64 started = now();
    for (NativeSurface* surface : {&content, &decoration}) {
        if (!surface->ownerStyled) {
            surface->checkedWindow(native, surface->live(native),
                                   "Keep a live pin Qt input owner");
            surface->ownerStyled = true;
            // An X window at opacity 0 still takes the pointer: input follows the region set
            // on the content window, the decoration takes none.
            surface->checkedWindow(native, native->setOpacity(surface->ownerWindow, 0u),
                                   "Hide Qt pixels behind native pin display");
            if (surface->isDecoration)
                surface->checkedWindow(
                    native, native->setInputShape(surface->ownerWindow, std::vector<QRect>{}),
                    "Make pin input owner transparent");
        }
        // Must come before sync, which reads it to decide visibility; placeAbove follows because
        // it ignores a hidden host.
        surface->shown = true;
        surface->sync(native);
        surface->placeAbove(native);
    }
    const qint64 hostNs = profile ? now() - started : 0;
    ++committedFrames;
    const qint64 finished = now();
    property("sorvaniPinDisplayBackend", QStringLiteral("d3d11-composition"));
    property("sorvaniPinDisplayFrameVersion", version);
    property("sorvaniPinDisplayCommittedFrames", committedFrames);
    property("sorvaniPinDisplaySubmitNs", qint64(finished - submitStart));
    // Measured from the start of input if one was recorded, otherwise from the latest request.
    property("sorvaniPinDisplayInputToSubmitNs",
             qint64(finished - (inputTime != 0 ? inputTime : requestTime)));
    property("sorvaniPinDisplayCoalescedFrames", coalescedFrames);
    property("sorvaniPinDisplayBackpressure", backpressure);
    property("sorvaniPinDisplayPending", pending);
    property("sorvaniPinDisplayNativeInputMessages", content.nativeInputMessages);
    // An input is timed to its first committed frame only.
    inputTime = 0;
    if (profile) {
        QJsonObject line{{"event", "sorvani-pin-display-frame"},
                         {"owner", QStringLiteral("0x%1").arg(content.ownerWindow, 0, 16)},
                         {"frame", qint64(committedFrames)},
                         {"submitCalls", qint64(submitCalls)},
                         {"version", qint64(version)},
                         {"requestedVersion", qint64(requestedVersion)},
                         {"prepareCalls", qint64(prepareCalls)},
                         {"prepareNs", prepareNs},
                         {"geometryNs", geometryNs},
                         {"budgetNs", budgetNs},
                         {"allocateNs", allocateNs},
                         {"readinessNs", readinessNs},
                         {"paintNs", paintNs},
                         {"alphaNs", alphaNs},
                         {"uploadNs", uploadNs},
                         {"presentNs", presentNs},
                         {"applyRegionNs", applyRegionNs},
                         {"commitNs", commitNs},
                         {"hostNs", hostNs},
                         {"submitNs", qint64(finished - submitStart)}};
        qInfo().noquote() << QJsonDocument(line).toJson(QJsonDocument::Compact);
        prepareCalls = 0;
        // submitCalls is not reset and keeps a running total.
        prepareNs = geometryNs = budgetNs = allocateNs = readinessNs = paintNs = alphaNs =
            uploadNs = presentNs = applyRegionNs = 0;
    }
}

void WindowsPinDisplay::State::close() {
    // Read before the fields are cleared. A display that never attached, or is closed already,
    // causes no commit.
    const bool wasAttached = active || content.host || decoration.host;
    active = false;
    pending = false;
    content.detach(native);
    decoration.detach(native);
    if (scheduler && wasAttached) {
        scheduler->fence.reset();
        // A new serial makes capture waits begun before the close out of date for the other
        // displays as well.
        ++scheduler->commitSerial;
        if (scheduler->device && scheduler->device->commit() < 0)
            scheduler->unavailable = true;
    }
    property("sorvaniPinDisplayPending", false);
}

// An inactive display ignores further failures, so one breakdown is reported once. close comes
// first, so the callback already finds the display inactive and the Qt windows restored.
void WindowsPinDisplay::State::fail(const QString& message) {
    if (!active)
        return;
    close();
    property("sorvaniPinDisplayBackend", QStringLiteral("qt"));
    property("sorvaniPinDisplayError", message);
    if (failed)
        failed(message);
}

// Polled by the caller and doesn't block: false means not yet. The first call for a composition
// starts a wait thread, later calls look at its fence, and a timeout or failed wait throws.
bool WindowsPinDisplay::State::captureReady() {
    if (!active || suspended || pending || committedFrames == 0 || version != requestedVersion)
        return false;
    if (!scheduler || scheduler->unavailable)
        throwFailure(QStringLiteral("Pin capture composition device is unavailable; use Qt display."));
    const qint64 moment = now();
    std::shared_ptr<CaptureFence> fence = scheduler->fence;
    if (!fence || fence->serial != scheduler->commitSerial) {
        // Another wait is still running, perhaps for an older commit or another display. This one
        // holds off for up to half a second from that wait's start, then fails.
        if (const auto other = outstandingCaptureWait.lock();
            other && !other->done.load(std::memory_order_acquire)) {
            if (moment - other->start <= captureWaitTimeoutNs)
                return false;
            throwFailure(QStringLiteral("Pin capture presentation wait timed out; use Qt display."));
        }
        if (budget && !budget(captureWaitBytes))
            throwFailure(
                QStringLiteral("Pin capture wait resource budget unavailable; use Qt display."));
        fence = std::make_shared<CaptureFence>();
        fence->serial = scheduler->commitSerial;
        fence->start = moment;
        scheduler->fence = fence;
        outstandingCaptureWait = fence;
        startedWait = fence;
        auto wait = scheduler->device->captureWait();
        // The thread holds the fence and the wait function but no State, so the display may be
        // destroyed while it runs.
        const bool running = native->startThread([fence, wait](const std::atomic<bool>& shutdown) {
            const PinResult result = wait(shutdown);
            fence->result.store(result, std::memory_order_relaxed);
            fence->done.store(true, std::memory_order_release);
        });
        if (!running) {
            const std::uint32_t code = native->lastError();
            // The fence is marked done with the error, so it doesn't count as an outstanding wait
            // for other displays.
            fence->result.store(pin_result::fromCode(code));
            fence->done.store(true, std::memory_order_release);
            throwFailure(QStringLiteral("Start bounded pin capture wait: Win32 %1").arg(code));
        }
    }
    // Right after starting, the elapsed time is 0, so an unfinished wait returns false here.
    if (!fence->done.load(std::memory_order_acquire)) {
        if (moment - fence->start <= captureWaitTimeoutNs)
            return false;
        throwFailure(QStringLiteral("Pin capture presentation wait timed out; use Qt display."));
    }
    // Relaxed is enough after the acquire load of `done` above.
    checked(fence->result.load(std::memory_order_relaxed), "Complete pin capture presentation");
    property("sorvaniPinDisplayCaptureSerial", quint64(fence->serial));
    return active && !pending && version == requestedVersion &&
           fence->serial == scheduler->commitSerial;
}

// Memory the display holds now: chains, the input region and possibly a wait. Two 384 × 256 chains
// alone give 1,572,864 bytes.
long long WindowsPinDisplay::State::workingBytes() const {
    long long bytes = capacityBytes(content.capacity) + capacityBytes(decoration.capacity) +
                      qint64(sizeof(QRect) * content.regionRects.capacity()) + content.regionBytes;
    // Only the display that started the outstanding wait carries it.
    if (const auto wait = startedWait.lock(); wait && !wait->done.load(std::memory_order_acquire))
        bytes += captureWaitBytes;
    return bytes;
}

// ---- The handle ---------------------------------------------------------------------------------

WindowsPinDisplay::WindowsPinDisplay()
    : state(std::make_shared<State>()) {}

// The state is closed here explicitly because the scheduler may hold a strong reference during a
// tick and delay the State's own destructor.
WindowsPinDisplay::~WindowsPinDisplay() {
    if (cachedDisplay)
        cachedDisplay->reset();
    state->close();
    cachedDisplay.reset();
}

// False means no native display is attached and the caller's Qt painting stays in charge. Needs
// two different windows, the application thread and a native layer; otherwise it returns before
// touching anything.
bool WindowsPinDisplay::attach(QWidget* content, QWidget* decoration,
                               std::function<bool(QSize, QSize, QImage&, QImage&)> paint,
                               std::function<bool(long long)> budget,
                               std::function<void(const QString&)> failed,
                               std::function<bool(QSize, bool, CachedFrame&)> cachedPaint) {
    if (!content || !decoration || content == decoration || !onApplicationThread() ||
        !nativePinPlatform())
        return false;
    // Unset or "cached" picks the cached back end, "d3d11" the swap chains, and any other value
    // plain Qt.
    const QString choice = qEnvironmentVariable("SORVANI_PIN_DISPLAY");
    if (choice.isEmpty() || choice == QLatin1String("cached")) {
        auto display = std::make_unique<WindowsPinCachedDisplay>();
        // Stored before its attach runs, so later calls are forwarded to it whatever that attach
        // returns.
        cachedDisplay = std::move(display);
        return cachedDisplay->attach(content, decoration, std::move(cachedPaint),
                                     std::move(budget), std::move(failed));
    }
    if (choice != QLatin1String("d3d11")) {
        setBoth(content, decoration, "sorvaniPinDisplayBackend", QStringLiteral("qt"));
        setBoth(content, decoration, "sorvaniPinDisplayStatus",
                QStringLiteral("explicit-qt-fallback"));
        return false;
    }
    State& s = *state;
    s.native = pinNative();
    // Profiling needs Qt's test mode as well as the variable, so normal runs skip the extra clock
    // reads.
    s.profile = QStandardPaths::isTestModeEnabled() &&
                qEnvironmentVariableIntValue("SORVANI_PIN_DISPLAY_PROFILE") == 1;
    s.paint = std::move(paint);
    s.budget = std::move(budget);
    s.failed = std::move(failed);
    try {
        auto scheduler = State::Scheduler::shared(s.native);
        if (scheduler->unavailable)
            throwFailure(QStringLiteral("The pin display device is unavailable."));
        s.scheduler = scheduler;
        s.content.attach(s.native, content, false);
        s.decoration.attach(s.native, decoration, true);
        s.active = true;
        // Registered after both surfaces are attached, so a tick doesn't meet a half-built
        // display.
        scheduler->states.push_back(state);
        setBoth(content, decoration, "sorvaniPinDisplayBackend", QStringLiteral("d3d11-pending"));
        return true;
    } catch (const std::exception& failure) {
        // Also undoes the content surface when attaching the decoration failed.
        s.close();
        content->setProperty("sorvaniPinDisplayBackend", QStringLiteral("qt"));
        content->setProperty("sorvaniPinDisplayError", QString::fromStdString(failure.what()));
        return false;
    }
}

// The flag matters only to the cached back end; a swap-chain frame paints both images anyway.
void WindowsPinDisplay::request(bool content) {
    if (cachedDisplay) {
        cachedDisplay->request(content);
        return;
    }
    if (state->active)
        state->request();
}

// Stops new frames but leaves the hosts and their last frame in place. The stall clock is reset so
// the pause doesn't count toward the readiness timeout.
void WindowsPinDisplay::suspend() {
    if (cachedDisplay) {
        cachedDisplay->suspend();
        return;
    }
    state->pending = false;
    state->suspended = true;
    state->readinessStall = 0;
    state->property("sorvaniPinDisplayPending", false);
}

void WindowsPinDisplay::beginInput() {
    if (cachedDisplay)
        cachedDisplay->beginInput();
    else if (state->active)
        state->inputTime = state->now();
}

bool WindowsPinDisplay::active() const {
    return cachedDisplay ? cachedDisplay->active() : state->active;
}

// Unlike active(), false for a running swap-chain display.
bool WindowsPinDisplay::cached() const {
    return cachedDisplay && cachedDisplay->active();
}

void WindowsPinDisplay::reset() {
    if (cachedDisplay)
        cachedDisplay->reset();
    state->close();
}

long long WindowsPinDisplay::workingBytes() const {
    return cachedDisplay ? cachedDisplay->workingBytes() : state->workingBytes();
}

namespace {

// Runs work called from outside the tick. An exception closes the display through fail and comes
// back as false.
template <typename Work>
bool guarded(WindowsPinDisplay::State& state, Work&& work) {
    try {
        return work();
    } catch (const std::exception& failure) {
        state.fail(QString::fromStdString(failure.what()));
        return false;
    }
}

} // namespace

bool WindowsPinDisplay::restack() {
    if (cachedDisplay)
        return cachedDisplay->restack();
    State& s = *state;
    if (!s.active)
        return false;
    return guarded(s, [&] {
        s.content.placeAbove(s.native);
        s.decoration.placeAbove(s.native);
        return true;
    });
}

bool WindowsPinDisplay::raiseWithOwner() {
    // The swap-chain hosts need nothing beyond being put directly above their owners again.
    return cachedDisplay ? cachedDisplay->raiseWithOwner() : restack();
}

// Moves the hosts after their Qt windows without painting; a frame for a changed size needs a
// request.
bool WindowsPinDisplay::syncGeometry() {
    if (cachedDisplay)
        return cachedDisplay->syncGeometry();
    State& s = *state;
    if (!s.active)
        return false;
    return guarded(s, [&] {
        s.content.sync(s.native);
        s.decoration.sync(s.native);
        return true;
    });
}

bool WindowsPinDisplay::captureFrameReady() {
    if (cachedDisplay)
        return cachedDisplay->captureFrameReady();
    // An inactive display simply gives false, but a timeout or failed wait here closes the display
    // and reports it.
    return guarded(*state, [&] { return state->captureReady(); });
}

} // namespace sorvani::platform

#include "windows_pin_display.moc"
