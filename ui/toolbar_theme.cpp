// The toolbar's two themes: margins, style sheet, separator colours and the window's shape.

#include "ui/toolbar.h"

#include "platform/windows_platform.h"
#include "ui/design.h"
#include "ui/panel_window.h"
#include "ui/toolbar_buttons.h"

#include <QLayout>
#include <QPainterPath>
#include <QPolygon>
#include <QRegion>

namespace sorvani::ui {

namespace {

// The panel's corner radius, as its painting rounds it.
constexpr double kPanelRadius = 13.0;

// Switches the toolbar between a dark and a light look and fits its input region to the panel. A
// change of appearance flips the shared dark flag, and applyTheme then derives the margins and
// style sheets from it, so the flag has to be set first. Properties, size and position follow,
// since they come after the new margins. Each colour set here fills the numbered places of one
// common style sheet.
struct ThemeColours {
    const char* text;
    const char* fieldBackground;
    const char* fieldBorder;
    const char* step;
    const char* stepHover;
    const char* stepPressed;
};

constexpr ThemeColours kDarkColours{"#F3F5EF", "#161616", "rgba(255,255,255,56)",
                                    "#292929", "#343434", "#515B3D"};
constexpr ThemeColours kLightColours{"#202721", "#FFFFFF", "#C9CEC4",
                                     "#F5F6F1", "#E8EDE1", "#D6E0C4"};

// %1 to %6 take the colours in the order of the ThemeColours fields. %7 sits directly before
// font-size, so a non-empty text there must end with its own semicolon.
constexpr const char* kStyleSheet =
    "QLabel{background:transparent;color:%1;%7font-size:11px;}"
    "QSpinBox{background:%2;color:%1;border:1px solid %3;border-radius:4px;padding:0;"
    "font-size:11px;}"
    "QSpinBox QLineEdit{background:transparent;color:%1;border:0;padding:0;}"
    "QSpinBox::up-button{subcontrol-origin:border;subcontrol-position:top right;width:13px;"
    "height:10px;margin-top:2px;margin-right:2px;border:0;border-top-left-radius:2px;"
    "border-top-right-radius:2px;background:%4;}"
    "QSpinBox::down-button{subcontrol-origin:border;subcontrol-position:bottom right;width:13px;"
    "height:11px;margin-bottom:2px;margin-right:2px;border:0;border-bottom-left-radius:2px;"
    "border-bottom-right-radius:2px;background:%4;}"
    "QSpinBox::up-button:hover,QSpinBox::down-button:hover{background:%5;}"
    "QSpinBox::up-button:pressed,QSpinBox::down-button:pressed{background:%6;}"
    "QSpinBox::up-button:disabled,QSpinBox::down-button:disabled{background:%4;}"
    "QSpinBox::up-arrow,QSpinBox::down-arrow{image:none;width:0;height:0;}";

QString themeStyleSheet(bool dark) {
    const ThemeColours& colours = dark ? kDarkColours : kLightColours;
    // One pass, so a colour text can never be taken for a later placeholder.
    return QString::fromLatin1(kStyleSheet)
        .arg(QString::fromLatin1(colours.text), QString::fromLatin1(colours.fieldBackground),
             QString::fromLatin1(colours.fieldBorder), QString::fromLatin1(colours.step),
             QString::fromLatin1(colours.stepHover), QString::fromLatin1(colours.stepPressed),
             QString::fromLatin1(interfaceFamilyStyle));
}

} // namespace

void Toolbar::setAppearance(const QString& appearance) {
    // Any text other than exactly "light" selects dark, including an empty one.
    const bool newDark = appearance != QStringLiteral("light");
    if (newDark == dark) {
        return;
    }
    cancelHint(false, false);
    finishStyleInput(true, true);
    dark = newDark;
    shapeVariantsOpen = false;
    applyTheme();
    propertiesCurrent = false;
    rebuildProperties();
    adjustSize();
    // Runs after adjustSize, so the position is worked out from the size that the new margins
    // give.
    if (context != 0 && bounds.isValid() && selection.isValid()) {
        resolvePosition();
    }
    refreshBackdrop(false);
    update();
}

void Toolbar::applyTheme() {
    highContrast = platform::highContrastEnabled();
    setProperty("dark", dark);
    setProperty("highContrast", highContrast);
    // The layout adds its own padding to this: dark gives 47 left, right and bottom and 51 on top,
    // light gives 87 and 91.
    margin = dark ? 40 : 80;
    const QString separatorSheet = toolbar_detail::separatorStyleSheet(dark);
    for (QWidget* child : findChildren<QWidget*>()) {
        // A widget without this property yields an invalid QVariant, which reads as false, so it
        // keeps its own sheet.
        if (child->property("sorvaniSeparator").toBool()) {
            child->setStyleSheet(separatorSheet);
        }
    }
    layout()->setContentsMargins(margin + 7, margin + 11, margin + 7, margin + 7);
    setStyleSheet(themeStyleSheet(dark));
    updateInputRegion();
}

// Without a created native window or a valid panel rectangle this returns early and leaves
// inputRegionRatio untouched. Otherwise it records the pixel ratio in force when the region was
// set.
void Toolbar::updateInputRegion() {
    if (!testAttribute(Qt::WA_WState_Created) || windowHandle() == nullptr ||
        !panelGeometry().isValid()) {
        return;
    }
    keepInputToPanel(this, panelGeometry(), kPanelRadius);
    inputRegionRatio = devicePixelRatioF();
}

} // namespace sorvani::ui
