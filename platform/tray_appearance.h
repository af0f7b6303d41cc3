#pragma once

// Follows the desktop's theme for the tray icon: reports each burst of theme, colour and settings
// changes once, and answers which colour a monochrome tray icon should have. Here the changes
// come from the XSETTINGS manager and from Qt's palette.

#include <QAbstractNativeEventFilter>
#include <QColor>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace sorvani::platform {

namespace x11 {
class SettingsWatch;
}

/// What the tray icon's colour follows.
struct DesktopTheme {
    QColor buttonText;              // the theme's text colour on buttons
    bool highContrast = false;      // a high-contrast theme
    std::optional<bool> lightTheme; // unset when the desktop does not say
};

/// The desktop's theme now, from XSETTINGS and Qt's palette (or the test override).
DesktopTheme desktopTheme();

class TrayAppearance : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit TrayAppearance(QObject* parent = nullptr);
    ~TrayAppearance() override;

    /// Never consumes an event.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    /// The colour for a monochrome tray icon on the current desktop.
    QColor iconColor() const;

    /// Called once per burst of changes.
    std::function<void()> onChanged;

private:
    friend class TrayPaletteFilter;
    void noteChange();

    bool pending = false;
    std::unique_ptr<x11::SettingsWatch> settingsWatch;
};

} // namespace sorvani::platform
