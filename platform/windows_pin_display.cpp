#include "platform/windows_pin_display.h"

#include <QCoreApplication>
#include <QThread>
#include <QWidget>

// No native display back end is built yet: every attach refuses with the Qt fallback, so each
// pin paints itself with Qt, and nothing is ever held or pending.

namespace sorvani::platform {

WindowsPinDisplay::WindowsPinDisplay() = default;
WindowsPinDisplay::~WindowsPinDisplay() = default;

bool WindowsPinDisplay::attach(QWidget* content, QWidget* decoration,
                               std::function<bool(QSize, QSize, QImage&, QImage&)>,
                               std::function<bool(long long)>, std::function<void(const QString&)>,
                               std::function<bool(QSize, bool, CachedFrame&)>) {
    if (!content || !decoration || content == decoration || !QCoreApplication::instance() ||
        QThread::currentThread() != QCoreApplication::instance()->thread())
        return false;
    for (QWidget* window : {content, decoration}) {
        window->setProperty("sorvaniPinDisplayBackend", QStringLiteral("qt"));
        window->setProperty("sorvaniPinDisplayStatus", QStringLiteral("explicit-qt-fallback"));
    }
    return false;
}

void WindowsPinDisplay::request(bool) {}
void WindowsPinDisplay::suspend() {}
void WindowsPinDisplay::beginInput() {}
bool WindowsPinDisplay::active() const { return false; }
bool WindowsPinDisplay::cached() const { return false; }
void WindowsPinDisplay::reset() {}
long long WindowsPinDisplay::workingBytes() const { return 0; }
bool WindowsPinDisplay::restack() { return false; }
bool WindowsPinDisplay::raiseWithOwner() { return false; }
bool WindowsPinDisplay::syncGeometry() { return false; }

// Nothing is shown natively, so a capture sees the pin's Qt pixels at once.
bool WindowsPinDisplay::captureFrameReady() { return true; }

} // namespace sorvani::platform
