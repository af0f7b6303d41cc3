#pragma once

// The program's light pop-up menu: a QMenu that paints its own rounded, shadowed panel inside
// a transparent margin instead of the platform's menu frame. Used as the pinned image's
// context menu and as the drop-down list of the settings window's combo boxes.

#include "ui/design.h"

#include <QFont>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QShowEvent>
#include <QStyleOptionMenuItem>

namespace sorvani::ui {

class OptionsMenu : public QMenu {
    Q_OBJECT
public:
    /// Transparent margin around the visible panel on every side. Show the menu this far up
    /// and left of where the panel's corner belongs; add twice this to a width fitted to a
    /// control.
    static constexpr int panelInset = 36;

    /// The style sheet both users give the menu; its 42 px padding puts the items 6 px inside
    /// the panel.
    static QString styleSheetText() {
        return QStringLiteral("QMenu{background:transparent;border:0;padding:42px;") +
               QLatin1String(interfaceFamilyStyle) +
               QStringLiteral(
                   "font-size:12px;color:#202721;}QMenu::item{padding:7px 10px;border:0;"
                   "border-radius:4px;background:transparent;}QMenu::item:selected{background:"
                   "#D8EB55;color:#202721;}QMenu::item:disabled{color:#767B75;}QMenu::icon{"
                   "margin-left:8px;}QMenu::separator{height:1px;background:#D5D5D5;margin:4px "
                   "0;}");
    }

    /// Applies the standard set-up; the user only names the menu ("pin-context-menu" or
    /// "settings-options-menu").
    explicit OptionsMenu(QWidget* parent = nullptr)
        : QMenu(parent) {
        // No frame or shadow of the system's: the panel draws its own.
        setWindowFlags(windowFlags() | Qt::Popup | Qt::FramelessWindowHint |
                       Qt::NoDropShadowWindowHint);
        setAttribute(Qt::WA_TranslucentBackground);
        QFont menuFont(QStringLiteral("Microsoft YaHei UI"));
        menuFont.setPixelSize(12);
        menuFont.setWeight(QFont::Normal);
        menuFont.setHintingPreference(QFont::PreferFullHinting);
        setFont(menuFont);
        setStyleSheet(styleSheetText());
    }
    ~OptionsMenu() override = default;

    /// The visible panel in widget coordinates; may be empty for a menu under 72 px.
    QRectF panelRect() const {
        return QRectF(rect()).adjusted(panelInset, panelInset, -panelInset, -panelInset);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // The transparent margin belongs to the desktop as far as the user can see, so a
        // press there closes the menu like a press outside it.
        if (panelRect().contains(event->position())) {
            QMenu::mousePressEvent(event);
            return;
        }
        hide();
        event->accept();
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);

        const QRectF panel = panelRect();
        paintBoxShadow(painter, panel, 6.0, {{QPointF(0, 7), 18.0, 0.0, QColor(0, 0, 0, 48)}});
        painter.setBrush(rgba("#F7F7F7"));
        painter.setPen(QPen(rgba("#D5D5D5"), 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        painter.drawRoundedRect(panel.adjusted(0.5, 0.5, -0.5, -0.5), 6.0, 6.0, Qt::AbsoluteSize);

        // Only the items: the base class's frame, tear-off and scroll arrows would draw over
        // the transparent margin.
        const auto menuActions = actions();
        for (QAction* action : menuActions) {
            QStyleOptionMenuItem option;
            initStyleOption(&option, action);
            option.rect = actionGeometry(action);
            if (option.rect.isEmpty())
                continue;
            style()->drawControl(QStyle::CE_MenuItem, &option, &painter, this);
        }
    }

    void showEvent(QShowEvent* event) override {
        QMenu::showEvent(event);
        // Only the panel's own shadow may show.
        setGraphicsEffect(nullptr);
    }
};

} // namespace sorvani::ui
