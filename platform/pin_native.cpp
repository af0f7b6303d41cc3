#include "platform/pin_native.h"

namespace sorvani::platform {
namespace {

PinNative* installedPinNative = nullptr;

} // namespace

PinNative* pinNative() {
    return installedPinNative ? installedPinNative : x11::pinNative();
}

ScopedPinNative::ScopedPinNative(PinNative* native)
    : previous_(installedPinNative) {
    installedPinNative = native;
}

ScopedPinNative::~ScopedPinNative() {
    installedPinNative = previous_;
}

} // namespace sorvani::platform
