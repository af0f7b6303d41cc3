/*
 * Picks the device layer the pin display uses, formats its failure texts and delivers its frame
 * events through Qt's queue.
 */
#include "platform/pin_native.h"

#include <QCoreApplication>

namespace sorvani::platform {
namespace {

PinNative* installedPinNative = nullptr;

} // namespace

PinNative* pinNative() {
    return installedPinNative ? installedPinNative : x11::pinNative();
}

// Guards nest: each restores the pointer it found, so they must end in reverse order of creation.
ScopedPinNative::ScopedPinNative(PinNative* native)
    : previous_(installedPinNative) {
    installedPinNative = native;
}

ScopedPinNative::~ScopedPinNative() {
    installedPinNative = previous_;
}

// The unsigned cast keeps a negative result at eight hex digits: pin_result::failed prints as
// 0x80004005, ok as 0x00000000.
QString pinHresultText(const char* step, PinResult result) {
    return QStringLiteral("%1: HRESULT 0x%2")
        .arg(QLatin1String(step))
        .arg(quint32(result), 8, 16, QLatin1Char('0'));
}

QString pinWin32Text(const char* step, std::uint32_t code) {
    return QStringLiteral("%1: Win32 %2").arg(QLatin1String(step)).arg(code);
}

QEvent::Type PinFrameEvents::eventType() {
    static const QEvent::Type type = QEvent::Type(QEvent::registerEventType());
    return type;
}

void PinFrameEvents::post() {
    QCoreApplication::postEvent(this, new QEvent(eventType()), -2);
}

bool PinFrameEvents::event(QEvent* event) {
    if (event->type() != eventType())
        return QObject::event(event);
    // With no handler set, the frame event is still consumed.
    if (onFrame)
        onFrame();
    return true;
}

} // namespace sorvani::platform
