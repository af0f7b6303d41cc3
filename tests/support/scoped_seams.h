#pragma once

// The program's process-wide test hooks behind one guard: it keeps what each hook held when it
// was made and puts every one back when it goes, so a stand-in one test sets never reaches the
// next test of the process. Hold one for as long as a test sets hooks.
//
// These hooks are the old kind. A new seam is handed to the object it serves when that object
// is constructed, and needs no guard.

#include "application/settings_store_seam.h"
#include "platform/login_startup_seam.h"
#include "platform/stacking_seam.h"
#include "platform/tray_appearance_seam.h"

#include <utility>

namespace sorvani::testing {

class ScopedSeams {
public:
    ScopedSeams() = default;
    ScopedSeams(const ScopedSeams&) = delete;
    ScopedSeams& operator=(const ScopedSeams&) = delete;

private:
    template <typename Hook>
    class Saved {
    public:
        explicit Saved(Hook& hook)
            : hook(hook)
            , value(hook) {}
        ~Saved() { hook = std::move(value); }
        Saved(const Saved&) = delete;
        Saved& operator=(const Saved&) = delete;

    private:
        Hook& hook;
        Hook value;
    };

    Saved<decltype(application::settings_store_seam::beforeFinalComparison)> settingsWrite{
        application::settings_store_seam::beforeFinalComparison};
    Saved<decltype(platform::login_startup_seam::afterEntryWritten)> startupEntry{
        platform::login_startup_seam::afterEntryWritten};
    Saved<decltype(platform::stacking_seam::afterWindowMoved)> windowMoved{
        platform::stacking_seam::afterWindowMoved};
    Saved<decltype(platform::tray_appearance_seam::desktopThemeOverride)> desktopTheme{
        platform::tray_appearance_seam::desktopThemeOverride};
};

} // namespace sorvani::testing
