#include "platform/windows_pin_display.h"

#include "platform/application_thread.h"
#include "platform/pin_native.h"
#include "platform/windows_pin_cached_display.h"

#include <QStandardPaths>
#include <QVariant>
#include <QWidget>

#include <exception>

namespace sorvani::platform {

// The swap-chain back end's state. Until that back end exists on this desktop, choosing it ends
// in its failed attach and the pin paints with Qt.
struct WindowsPinDisplay::State {
    bool active = false;
    bool profile = false;
    std::function<bool(QSize, QSize, QImage&, QImage&)> paint;
    std::function<bool(long long)> budget;
    std::function<void(const QString&)> failed;

    void close() { active = false; }
};

namespace {

// Whether this desktop has what the native display needs: X11, or a device layer installed by
// a test.
bool nativePinPlatform() {
    return pinNative() != nullptr;
}

void setBoth(QWidget* content, QWidget* decoration, const char* name, const QVariant& value) {
    content->setProperty(name, value);
    decoration->setProperty(name, value);
}

} // namespace

WindowsPinDisplay::WindowsPinDisplay()
    : state(std::make_shared<State>()) {}

WindowsPinDisplay::~WindowsPinDisplay() {
    if (cachedDisplay)
        cachedDisplay->reset();
    state->close();
    cachedDisplay.reset();
}

bool WindowsPinDisplay::attach(QWidget* content, QWidget* decoration,
                               std::function<bool(QSize, QSize, QImage&, QImage&)> paint,
                               std::function<bool(long long)> budget,
                               std::function<void(const QString&)> failed,
                               std::function<bool(QSize, bool, CachedFrame&)> cachedPaint) {
    if (!content || !decoration || content == decoration || !onApplicationThread() ||
        !nativePinPlatform())
        return false;
    const QString choice = qEnvironmentVariable("SORVANI_PIN_DISPLAY");
    if (choice.isEmpty() || choice == QLatin1String("cached")) {
        auto display = std::make_unique<WindowsPinCachedDisplay>();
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
    state->profile = QStandardPaths::isTestModeEnabled() &&
                     qEnvironmentVariableIntValue("SORVANI_PIN_DISPLAY_PROFILE") == 1;
    state->paint = std::move(paint);
    state->budget = std::move(budget);
    state->failed = std::move(failed);
    state->close();
    content->setProperty("sorvaniPinDisplayBackend", QStringLiteral("qt"));
    content->setProperty("sorvaniPinDisplayError",
                         QStringLiteral("The pin display device is unavailable."));
    return false;
}

void WindowsPinDisplay::request(bool content) {
    if (cachedDisplay)
        cachedDisplay->request(content);
}

void WindowsPinDisplay::suspend() {
    if (cachedDisplay)
        cachedDisplay->suspend();
}

void WindowsPinDisplay::beginInput() {
    if (cachedDisplay)
        cachedDisplay->beginInput();
}

bool WindowsPinDisplay::active() const {
    return cachedDisplay ? cachedDisplay->active() : state->active;
}

bool WindowsPinDisplay::cached() const {
    return cachedDisplay && cachedDisplay->active();
}

void WindowsPinDisplay::reset() {
    if (cachedDisplay)
        cachedDisplay->reset();
    state->close();
}

long long WindowsPinDisplay::workingBytes() const {
    return cachedDisplay ? cachedDisplay->workingBytes() : 0;
}

bool WindowsPinDisplay::restack() {
    return cachedDisplay ? cachedDisplay->restack() : false;
}

bool WindowsPinDisplay::raiseWithOwner() {
    return cachedDisplay ? cachedDisplay->raiseWithOwner() : false;
}

bool WindowsPinDisplay::syncGeometry() {
    return cachedDisplay ? cachedDisplay->syncGeometry() : false;
}

bool WindowsPinDisplay::captureFrameReady() {
    return cachedDisplay ? cachedDisplay->captureFrameReady() : false;
}

} // namespace sorvani::platform
