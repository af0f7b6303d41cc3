/*
 * Chooses the tray icon's colour from the palette and desktop theme, and signals when that choice
 * may have changed. Application events arrive through TrayPaletteFilter and X events through the
 * native filter; both end in noteChange, which calls onChanged later. The colour is not kept:
 * iconColor reads the theme afresh on each call.
 */
#include "platform/tray_appearance.h"

#include "platform/tray_appearance_seam.h"
#include "platform/windows_platform.h"
#include "platform/x11/x11.h"
#include "platform/x11/x11_settings_watch.h"
#include "platform/x11/x11_windows.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QTimer>

namespace sorvani::platform {

// Palette and theme changes reach the application object, not the native filter.
class TrayPaletteFilter : public QObject {
    Q_OBJECT
public:
    // Being a child of the owner, the filter dies with it, and Qt drops a destroyed event filter
    // by itself.
    explicit TrayPaletteFilter(TrayAppearance* owner)
        : QObject(owner)
        , owner(owner) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        // A filter on the application sees events for other objects too, so the target is checked
        // as well as the type.
        if (watched == QCoreApplication::instance() &&
            (event->type() == QEvent::ApplicationPaletteChange ||
             event->type() == QEvent::ThemeChange))
            owner->noteChange();
        return false;
    }

private:
    TrayAppearance* owner;
};

DesktopTheme desktopTheme() {
    if (tray_appearance_seam::desktopThemeOverride)
        return tray_appearance_seam::desktopThemeOverride();
    DesktopTheme theme;
    if (qGuiApp)
        theme.buttonText = QGuiApplication::palette().color(QPalette::Active, QPalette::ButtonText);
    else
        theme.buttonText = Qt::black;
    theme.highContrast = highContrastEnabled();
    const QByteArray themeName = x11::xsettingsThemeName(x11::connection());
    // With no theme name, lightTheme is left untouched; a name such as "Adwaita-dark" sets it to
    // false.
    if (!themeName.isEmpty())
        theme.lightTheme = !themeName.toLower().contains("dark");
    return theme;
}

TrayAppearance::TrayAppearance(QObject* parent)
    : QObject(parent)
    , settingsWatch(std::make_unique<x11::SettingsWatch>()) {
    if (QCoreApplication* application = QCoreApplication::instance()) {
        application->installNativeEventFilter(this);
        application->installEventFilter(new TrayPaletteFilter(this));
    }
}

TrayAppearance::~TrayAppearance() {
    // The application object may already be gone when this runs.
    if (QCoreApplication* application = QCoreApplication::instance())
        application->removeNativeEventFilter(this);
}

bool TrayAppearance::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != QByteArrayLiteral("xcb_generic_event_t") || !message)
        return false;
    // The watch follows a new manager even while a notification is already on its way.
    if (settingsWatch->changeAnnounced(static_cast<const xcb_generic_event_t*>(message)))
        noteChange();
    return false;
}

void TrayAppearance::noteChange() {
    if (pending)
        return;
    // A burst of changes in one event loop pass gives one onChanged call.
    pending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the callback, so a change noted inside onChanged schedules another call.
        pending = false;
        if (onChanged)
            onChanged();
    });
}

QColor TrayAppearance::iconColor() const {
    const DesktopTheme theme = desktopTheme();
    QColor base = theme.buttonText;
    base.setAlpha(255);
    // An unknown theme also ends here with the palette's text colour, so lightTheme holds a value
    // when it is dereferenced below.
    if (theme.highContrast || !theme.lightTheme)
        return base;
    return *theme.lightTheme ? QColor(QStringLiteral("#202721")) : QColor(Qt::white);
}

} // namespace sorvani::platform

#include "tray_appearance.moc"
