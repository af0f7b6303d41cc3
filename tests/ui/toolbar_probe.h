#pragma once

// The toolbar tests' one window into its private state, and small fixtures they share.

#include "ui/toolbar.h"
#include "ui/toolbar_buttons.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace sorvani::ui {

struct ToolbarProbe {
    static Tool tool(const Toolbar& toolbar) { return toolbar.tool; }
    static const Style& style(const Toolbar& toolbar) { return toolbar.style; }
    static int nextNumber(const Toolbar& toolbar) { return toolbar.nextNumber; }
    static bool shapeVariantsOpen(const Toolbar& toolbar) { return toolbar.shapeVariantsOpen; }
    static bool inputRefused(const Toolbar& toolbar) { return toolbar.inputRefused; }
    static bool styleInputActive(const Toolbar& toolbar) { return toolbar.styleInputActive; }
    static bool propertiesAbove(const Toolbar& toolbar) { return toolbar.propertiesAbove; }
    static int margin(const Toolbar& toolbar) { return toolbar.margin; }
    static unsigned long long context(const Toolbar& toolbar) { return toolbar.context; }
    static const std::map<unsigned long long, Toolbar::Dock>& docks(const Toolbar& toolbar) {
        return toolbar.docks;
    }
    static Toolbar::Dock& dock(Toolbar& toolbar, unsigned long long id) {
        return toolbar.docks[id];
    }
    static Toolbar::Dock& dock(Toolbar& toolbar) { return toolbar.currentDock(); }
    static QTimer* summonTimer(const Toolbar& toolbar) { return toolbar.summonTimer; }
    static QWidget* propertiesRow(const Toolbar& toolbar) { return toolbar.propertiesRow; }
    static QHBoxLayout* propertiesLayout(const Toolbar& toolbar) {
        return toolbar.propertiesLayout;
    }
    static void setPropertiesAbove(Toolbar& toolbar, bool above) {
        toolbar.setPropertiesAbove(above);
    }
    static void setHighContrast(Toolbar& toolbar, bool on) {
        toolbar.highContrast = on;
        toolbar.setProperty("highContrast", on);
    }

    // Placement and drag
    static QRect mainPanel(const Toolbar& toolbar) { return toolbar.mainPanelGlobalGeometry(); }
    static QRect panel(const Toolbar& toolbar) { return toolbar.panelGlobalGeometry(); }
    static int propertiesHeight(const Toolbar& toolbar) { return toolbar.propertiesHeight(); }
    static bool dragging(const Toolbar& toolbar) { return toolbar.dragging; }

    // Hints
    static DiscoveryHint* hint(const Toolbar& toolbar) { return toolbar.hint.get(); }
    static bool firstMoveHintVisible(const Toolbar& toolbar) {
        return toolbar.firstMoveHintVisible;
    }
    static void showHint(Toolbar& toolbar) { toolbar.showHint(); }

    // Frosted backdrop
    static const QImage& source(const Toolbar& toolbar) { return toolbar.backdrop->sourceImage; }
    static QRect sourceRect(const Toolbar& toolbar) { return toolbar.backdrop->sourceRect; }
    static const QImage& blurred(const Toolbar& toolbar) { return toolbar.backdrop->blurredImage; }
    static QRect blurredRect(const Toolbar& toolbar) { return toolbar.backdrop->blurredRect; }
    static std::size_t snapshots(const Toolbar& toolbar) { return toolbar.backdropFrames.size(); }
    // The screen's scale moving after the snapshot looks, to the toolbar, like this.
    static void shiftSnapshotRatio(Toolbar& toolbar, std::size_t index, double delta) {
        toolbar.backdropFrames.at(index).devicePixelRatio += delta;
    }
};

} // namespace sorvani::ui

namespace sorvani::testing {

using ui::Toolbar;
using ui::ToolbarProbe;

/// A main-row button by its label, shown or not.
inline ui::toolbar_detail::ToolButton* mainButton(const Toolbar& toolbar, const QString& label) {
    for (auto* button : toolbar.findChildren<ui::toolbar_detail::ToolButton*>()) {
        if (button->property("sorvaniHintMain").toBool() && button->accessibleName() == label)
            return button;
    }
    return nullptr;
}

/// The main-row buttons the toolbar shows, in their order.
inline std::vector<QAbstractButton*> mainButtons(const Toolbar& toolbar) {
    std::vector<QAbstractButton*> buttons;
    for (QAbstractButton* button : toolbar.findChildren<QAbstractButton*>()) {
        if (button->property("sorvaniHintMain").toBool() && button->isVisibleTo(&toolbar))
            buttons.push_back(button);
    }
    return buttons;
}

/// The text field inside a number field.
inline QLineEdit* editOf(QWidget* field) {
    return field->findChild<QLineEdit*>();
}

/// Records what the toolbar reports through its hooks and grants its requests as told.
struct Recorder {
    std::vector<Tool> tools;
    std::vector<ui::Action> actions;
    std::vector<Style> commits;
    std::vector<Style> previews;
    std::vector<int> numbers;
    bool grantCommit = true;
    bool grantPreview = true;
    bool grantNumber = true;

    void attach(Toolbar& toolbar) {
        toolbar.onToolChosen = [this](Tool tool) { tools.push_back(tool); };
        toolbar.onAction = [this](ui::Action action) { actions.push_back(action); };
        toolbar.requestStyleCommit = [this](const Style& style) {
            commits.push_back(style);
            return grantCommit;
        };
        toolbar.requestStylePreview = [this](const Style& style) {
            previews.push_back(style);
            return grantPreview;
        };
        toolbar.requestNextNumber = [this](int number) {
            numbers.push_back(number);
            return grantNumber;
        };
    }
};

/// A control of the toolbar by its accessible name, shown or not.
template <typename Widget = QWidget>
Widget* control(const Toolbar& toolbar, const QString& name) {
    for (Widget* widget : toolbar.findChildren<Widget*>()) {
        if (widget->accessibleName() == name && widget->isVisibleTo(&toolbar)) {
            return widget;
        }
    }
    return nullptr;
}

/// The toolbar as the controller leaves it after choosing a tool.
inline void showTool(Toolbar& toolbar, Tool tool, const Style& style, int nextNumber = 1,
                     bool numberSelected = false, bool hideProperties = false) {
    toolbar.setState(tool, style, true, true, false, nextNumber, numberSelected, hideProperties);
}

inline void showTool(Toolbar& toolbar, Tool tool) {
    showTool(toolbar, tool, defaultStyle(tool));
}

/// Clicks the shape button from another tool, which opens the choice of shape variants; the
/// caller then shows the shape tool as the controller would.
inline void openShapeVariants(Toolbar& toolbar) {
    showTool(toolbar, Tool::Arrow);
    for (auto* button : toolbar.findChildren<ui::toolbar_detail::ToolButton*>()) {
        if (button->key == QStringLiteral("W"))
            button->click();
    }
}

/// Shows the toolbar as the controller does; typed input is flushed only from a shown one.
inline bool exposed(Toolbar& toolbar) {
    toolbar.show();
    return QTest::qWaitForWindowExposed(&toolbar);
}

/// Deletes the controls a rebuild scheduled for deletion.
inline void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace sorvani::testing
